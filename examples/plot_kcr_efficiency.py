"""
Efficiency against the KCR bound
================================

How close each method of ``circles.fit`` comes to the best any unbiased fit can
do (the KCR bound; 1.00 is at the bound), per arc and noise level, from the
Monte-Carlo study that ``tools/accuracy`` stores in
``bench/results/accuracy_circles.md`` (50 points, 2,000 trials per row). Hyper
and the geometric fit stay at the bound down to 90° arcs; Kåsa leaves it once
the arc is short. On 30° and 45° arcs at σ/R = 0.05 every method is several
times the bound: the points hardly determine the circle there.
"""
import matplotlib.pyplot as plt
import numpy as np

from _stored import table_after

rows = table_after("accuracy_circles.md", "## Efficiency against the KCR bound")
header, body = rows[0], rows[1:]
methods = header[3:]
labels = [f"{row[0]}\nσ/R={row[1]}" for row in body]


def value(cell: str) -> float:
    return float(cell.split()[0])


fig, ax = plt.subplots(figsize=(8, 4.5))
x = np.arange(len(body))
width = 0.8 / len(methods)
for j, method in enumerate(methods):
    ax.bar(x + (j - len(methods) / 2 + 0.5) * width, [value(row[3 + j]) for row in body], width, label=method)
ax.axhline(1.0, color="k", lw=0.8)
ax.set_yscale("log")
ax.set_xticks(x, labels, fontsize=7)
ax.set_ylabel("E|θ̂ − θ|² / tr KCR")
ax.legend(fontsize=7, ncol=3)
ax.set_title("efficiency per method (1 = at the bound)")
plt.show()
