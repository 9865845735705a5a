"""
Gross outliers: ``fit_robust``
==============================

A third of the points are clutter. A least-squares fit is pulled off the circle;
``fit_robust`` draws circles through three points, keeps the one most points
agree with, and refits its inliers. Without a ``threshold`` it finds one from
the data; ``result.inliers`` marks the points it used.
"""
import matplotlib.pyplot as plt
import numpy as np

from quirvel import circles

rng = np.random.default_rng(11)
t = rng.uniform(0, 1.5 * np.pi, 120)
xy = np.column_stack((4 + 5 * np.cos(t), -2 + 5 * np.sin(t))) + rng.normal(0, 0.05, (120, 2))
junk = rng.uniform([-3, -9], [11, 5], (60, 2))
points = np.vstack((xy, junk))

plain = circles.fit(points)
robust = circles.fit_robust(points, seed=1)
print(f"least squares: center ({plain.center[0]:.2f}, {plain.center[1]:.2f}), radius {plain.radius:.2f}")
print(f"fit_robust:    center ({robust.center[0]:.3f}, {robust.center[1]:.3f}), radius {robust.radius:.3f}, "
      f"{robust.inliers.sum()} inliers, threshold {robust.threshold:.3f}")

fig, ax = plt.subplots(figsize=(6, 5.5))
ax.plot(*points[~robust.inliers].T, ".", color="0.65", label="left out")
ax.plot(*points[robust.inliers].T, ".", color="C0", label="inliers")
ax.plot(*plain.points(400).T, "--", color="C3", label="fit (least squares)")
ax.plot(*robust.points(400).T, "-", color="C2", label="fit_robust")
ax.set_aspect("equal")
ax.legend(loc="upper right", fontsize=8)
plt.show()
