"""
Speed against the peers
=======================

How many times faster one ``circles.fit`` call is than what users would
otherwise write, per number of points, from the run that ``tools/bench`` stores
in ``bench/results/circles_single.md`` (CPU time of the calling thread, medians
of interleaved rounds, every ratio from one run). Above 1 means quirvel is
faster.
"""
import re

import matplotlib.pyplot as plt

from _stored import table_after

rows = table_after("circles_single.md", "| quirvel call")
header, body = rows[0], rows[1:]
sizes = header[2:]
fig, ax = plt.subplots(figsize=(7, 4.5))
call = ""
for row in body:
    call = row[0] or call
    if row[1].startswith("("):
        continue
    ratios = []
    for cell in row[2:]:
        found = re.match(r"([\d.]+)×", cell)
        ratios.append(float(found.group(1)) if found else float("nan"))
    ax.plot(range(len(sizes)), ratios, "o-", label=f"{call.strip('`')} vs {row[1]}")
ax.axhline(1.0, color="k", lw=0.8)
ax.set_yscale("log")
ax.set_xticks(range(len(sizes)), sizes)
ax.set_ylabel("peer time / quirvel time")
ax.legend(fontsize=7)
ax.set_title("circles.fit against its peers")
plt.show()
