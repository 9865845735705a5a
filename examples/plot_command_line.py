"""
The command line's plot
=======================

``quirvel points.csv --plot fit.png`` fits every method to a file of points and
draws the points over every circle, with the residuals of the first method
against the angle below: an ellipse, a dent or a second circle shows as a
pattern rather than noise. Here it runs on the noisy arc that ships with the
package.
"""
import tempfile
from importlib.resources import files
from pathlib import Path

import matplotlib.image
import matplotlib.pyplot as plt

from quirvel.__main__ import main

sample = files("quirvel") / "sample_arc.csv"
with tempfile.TemporaryDirectory() as folder:
    out = Path(folder) / "fit.png"
    main([str(sample), "--method", "geometric,hyper,kasa", "--plot", str(out)])
    picture = matplotlib.image.imread(out)

fig, ax = plt.subplots(figsize=(7, 7))
ax.imshow(picture)
ax.set_axis_off()
plt.show()
