"""
A tilted hole in 3-D
====================

A scanned hole on a tilted plate: points near a circle on a plane at an angle,
with noise in every direction. ``fit_3d`` fits the plane, the circle in it and
lifts it back, with standard errors of the center, the radius and the normal.
"""
import matplotlib.pyplot as plt
import numpy as np

from quirvel import circles

rng = np.random.default_rng(2)
normal = np.array([1.0, -2.0, 4.0]) / np.sqrt(21.0)
a = np.cross(normal, [0.0, 0.0, 1.0])
a /= np.linalg.norm(a)
b = np.cross(normal, a)
t = rng.uniform(0, 2 * np.pi, 150)
points = np.array([20.0, 10.0, 5.0]) + 3.0 * (np.outer(np.cos(t), a) + np.outer(np.sin(t), b))
points += rng.normal(0, 0.02, points.shape)

c = circles.fit_3d(points)
angle = np.degrees(np.arccos(abs(c.normal @ normal)))
print(f"center {np.round(c.center, 3)}, radius {c.radius:.4f} ± {c.radius_stderr:.4f}")
print(f"normal off by {angle:.3f}° (stderr {np.degrees(c.normal_stderr):.3f}°)")

fig = plt.figure(figsize=(6, 5))
ax = fig.add_subplot(projection="3d")
ax.scatter(*points.T, s=4, color="0.4")
ax.plot(*c.points(200).T, color="C1", lw=2)
ax.quiver(*c.center, *(2 * c.normal), color="C3")
ax.set_box_aspect((1, 1, 1))
ax.set_title("fit_3d: the circle and its normal")
plt.show()
