"""
10,000 contours in one call
===========================

``fit_many`` fits one circle per group on every core, with nothing looping in
Python. Here 10,000 noisy arcs of 20 to 80 points, of every size and arc length,
go in as one list, the way ``cv2.findContours`` or ``skimage.measure.find_contours``
return them; the figure shows how far each fitted center lies from the truth,
in units of its own reported standard error.
"""
import time

import matplotlib.pyplot as plt
import numpy as np

from quirvel import circles

rng = np.random.default_rng(5)
k = 10_000
sizes = rng.integers(20, 81, k)
centers = rng.uniform(0, 1000, (k, 2))
radii = rng.uniform(5, 50, k)
contours = []
for m, c, r in zip(sizes, centers, radii):
    start, span = rng.uniform(0, 2 * np.pi), rng.uniform(np.pi / 2, 2 * np.pi)
    t = start + rng.uniform(0, span, m)
    contours.append(c + r * np.column_stack((np.cos(t), np.sin(t))) + rng.normal(0, 0.01 * r, (m, 2)))

begin = time.perf_counter()
fits = circles.fit_many(contours)
seconds = time.perf_counter() - begin
print(f"{k} circles in {seconds * 1e3:.0f} ms; {int(fits.ok.sum())} OK")

z = (fits.params[:, 0] - centers[:, 0]) / fits.stderr[:, 0]
fig, ax = plt.subplots(figsize=(6, 4))
ax.hist(z, bins=80, range=(-5, 5), density=True, color="C0", alpha=0.7, label="fitted − true cx, in stderr")
grid = np.linspace(-5, 5, 200)
ax.plot(grid, np.exp(-grid**2 / 2) / np.sqrt(2 * np.pi), color="k", label="standard normal")
ax.set_xlabel("error / reported standard error")
ax.legend(fontsize=8)
ax.set_title("10,000 circles: the standard errors are honest")
plt.show()
