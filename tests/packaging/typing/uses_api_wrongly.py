"""Mistakes that mypy --strict must catch; each line marked `# E: code` must
get exactly that error, and no other line may get one."""

import quirvel
from quirvel import fit_geometrical, fit_lsq, taubin_svd

xs = [1.0, 0.0, -1.0]
ys = [0.0, 1.0, 0.0]

taubin_svd("1 2 3", ys)  # E: arg-type
fit_geometrical({1.0, 2.0}, ys)  # E: arg-type
fit_geometrical((x for x in xs), ys)  # E: arg-type
fit_geometrical(["1", "2"], ys)  # E: list-item
fit_geometrical(xs)  # E: call-arg
fit_geometrical(xs, ys, "lbfgs")  # E: call-arg
fit_lsq(xs, ys, method="nelder-mead")  # E: arg-type
fit_lsq(xs, ys, 5)  # E: arg-type
fit_lsq(xs, ys, metod="lbfgs")  # E: call-arg
radius: float = fit_lsq(xs, ys)  # E: assignment
center: tuple[float, float] = fit_geometrical(xs, ys)  # E: assignment
quirvel.PanicException  # E: attr-defined
quirvel.fit_circle(xs, ys)  # E: attr-defined

from quirvel import circles  # noqa: E402

circles.fit(xs, method="least_squares")  # E: arg-type
circles.fit(xs, "hyper", "huber")  # E: call-arg
circles.fit(xs, loss="l2")  # E: arg-type
circles.fit(xs).radius = 2.0  # E: misc
circles.fit(xs, nan_policy="ignore")  # E: arg-type
circles.fit_robust(xs, "msac")  # E: call-arg
circles.fit_robust(xs, estimator="lsq")  # E: arg-type
circles.fit_robust(xs, seed=1.5)  # E: arg-type
circles.fit_many(xs, [0, 4], robust="hough")  # E: arg-type
circles.fit_many(xs, [0, 4], None, labels=None)  # E: misc
circles.fit_frame(xs, inliers=True)  # E: call-overload
circles.fit_frame(xs, x=0)  # E: call-overload
fits = circles.fit_many([[0.0, 0.0]], [0, 1])
one: circles.CircleFit = fits[0:1]  # E: assignment
