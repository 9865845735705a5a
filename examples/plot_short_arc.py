"""
A short arc: where Kåsa's fit fails and the geometric one holds
===============================================================

On a 45° arc of 200 points with 1 % noise, Kåsa's algebraic fit shrinks the circle (its radius
is biased towards the points' own curvature), while the Hyper fit and the
geometric fit, which starts from Hyper and minimises the orthogonal distances,
stay on the true circle. The geometric fit also says how well the points
determine it: its ``stderr``.
"""
import matplotlib.pyplot as plt
import numpy as np

from quirvel import circles

rng = np.random.default_rng(2)
t = rng.uniform(np.radians(67.5), np.radians(112.5), 200)
xy = np.column_stack((10 * np.cos(t), 10 * np.sin(t))) + rng.normal(0, 0.1, (200, 2))

fig, ax = plt.subplots(figsize=(6, 5))
ax.plot(*xy.T, ".", color="0.3", label="points")
truth = np.linspace(0, 2 * np.pi, 400)
ax.plot(10 * np.cos(truth), 10 * np.sin(truth), color="0.7", lw=4, label="true circle")
for method, style in (("kasa", "--"), ("hyper", "-."), ("geometric", "-")):
    r = circles.fit(xy, method)
    ax.plot(*r.points(400).T, style, label=f"{method}: r = {r.radius:.2f} ± {r.stderr[2]:.2f}")
    print(f"{method:9} center = ({r.center[0]:6.2f}, {r.center[1]:6.2f})  radius = {r.radius:6.2f}")
ax.set_xlim(-14, 14)
ax.set_ylim(-6, 14)
ax.set_aspect("equal")
ax.legend(loc="lower center", fontsize=8)
ax.set_title("45° arc, σ = 1 % of R")
plt.show()
