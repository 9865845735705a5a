"""
Every coin at once: ``find``
============================

The raw Canny edges of ``skimage.data.coins()``: the coins' outlines among the
relief inside them, no segmentation, no labels. ``find`` returns every circle in
the point set, each refitted on its own points; points on no circle are drawn
grey.
"""
import time

import matplotlib.pyplot as plt
import numpy as np
from skimage import data, feature

from quirvel import circles

xy = np.argwhere(feature.canny(data.coins(), sigma=3))[:, ::-1].astype(float)
begin = time.perf_counter()
found = circles.find(xy, seed=1)
seconds = time.perf_counter() - begin
print(f"{len(xy)} edge points: {len(found)} circles in {seconds * 1e3:.0f} ms, "
      f"{int((found.assignment < 0).sum())} points on none")

fig, ax = plt.subplots(figsize=(7, 4.5))
ax.imshow(data.coins(), cmap="gray", alpha=0.35)
none = found.assignment < 0
ax.plot(*xy[none].T, ".", color="0.55", markersize=1)
for i in range(len(found)):
    circle = found[i]
    ax.plot(*xy[circle.inliers].T, ".", markersize=1.5)
    ax.plot(*circle.points(200).T, color="k", lw=0.6)
ax.set_axis_off()
ax.set_title("find on the Canny edges of the coins")
plt.show()
