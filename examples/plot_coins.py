"""
Coins
=====

The coins of ``skimage.data.coins()``, segmented as scikit-image's own coins
tutorial does it (Sobel elevation map, watershed from dark and bright markers,
holes filled, labelled). The boundary pixels of every region go into one
``fit_many`` call with the region labels as groups: one circle per coin, with
its radius and standard error.
"""
import matplotlib.pyplot as plt
import numpy as np
from scipy import ndimage as ndi
from skimage import data, filters, segmentation

from quirvel import circles

coins = data.coins()
markers = np.zeros_like(coins)
markers[coins < 30] = 1
markers[coins > 150] = 2
regions = segmentation.watershed(filters.sobel(coins), markers)
labels, _ = ndi.label(ndi.binary_fill_holes(regions - 1))
large = np.bincount(labels.ravel()) > 200
large[0] = False
edge = segmentation.find_boundaries(labels, mode="inner") & large[labels]
rows, cols = np.nonzero(edge)

fits = circles.fit_many(np.column_stack((cols, rows)).astype(float), labels=labels[rows, cols])
print(f"{len(fits)} coins; radii {fits.params[:, 2].min():.1f} to {fits.params[:, 2].max():.1f} px")

fig, ax = plt.subplots(figsize=(7, 4.5))
ax.imshow(coins, cmap="gray")
for f in fits[fits.ok]:
    ax.plot(*f.points(200).T, color="C1", lw=1.2)
    ax.plot(*f.center, "+", color="C1")
ax.set_axis_off()
ax.set_title("fit_many: one circle per segmented coin")
plt.show()
