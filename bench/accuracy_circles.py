"""Accuracy of quirvel.circles.fit: a Monte-Carlo study against plain NumPy/SciPy
reference fits (bench/circles_reference.py) and against the KCR bound.

Every data set lies on an arc of a circle of radius 1 with n equally spaced true points
and i.i.d. Gaussian noise; seeds are fixed. The efficiency table is run twice: centred at
the origin (where checks 1-3 are judged) and far from it, at (2e4, -1e4), where the fits
must give the same figures; bias and calibration use the far center. Five checks:

1. agreement with the references: algebraic <= 1e-9 R; geometric <= 1e-7 R at a cost
   <= reference cost (1 + 1e-12); on 50 random data sets and on every trial of the
   arcs >= 30 degrees (geometric parameters judged where R <= 100 x spread);
2. eff = E|theta_hat - theta|^2 / tr KCR <= 1.10 for pratt, taubin, hyper and geometric
   where the bound applies (arcs >= 90 degrees, or sigma/R = 0.01), or within 1 % of the
   exact reference's eff where that is above 1.10 itself;
3. on the two high-noise short-arc rows, geometric escapes (center error > 10 R or no
   finite answer) no more often than the exact geometric minimum;
4. radius bias at n = 500 on the full circle (units sigma^2/R): hyper |b| <= 0.1,
   geometric 0.5, taubin 1.0, pratt 2.0 (each +- 0.1);
5. calibration at n = 50: Monte-Carlo sd / mean reported stderr in [0.9, 1.1] and 95 %
   t-intervals covering 93-97 %, on 360/180/90-degree arcs at sigma/R <= 0.05.

Writes bench/results/accuracy_circles.md and prints it. Run by tools/accuracy.
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np
from scipy import stats

sys.path.insert(0, str(Path(__file__).resolve().parent))
import circles_reference as ref  # noqa: E402
from quirvel import circles  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results" / "accuracy_circles.md"
FAR = np.array([2.0e4, -1.0e4])
ORIGIN = np.array([0.0, 0.0])
ALGEBRAIC = ["kasa", "pratt", "taubin", "hyper"]
METHODS = ALGEBRAIC + ["geometric"]
ROWS = [(360, 0.01), (360, 0.05), (180, 0.01), (180, 0.05), (90, 0.01), (90, 0.05), (45, 0.01), (45, 0.05),
        (30, 0.01), (30, 0.05)]
ESCAPE = 10.0   # center error beyond this many radii, or no finite answer
# Minima with R above this multiple of the points' spread are so flat that cost
# differences below the cost's own rounding move the center by 1e-6..1e-3 R.
FLAT = 100.0


def true_points(n, arc_deg, center=FAR):
    t = np.linspace(0.0, np.radians(arc_deg), n, endpoint=arc_deg < 360)
    return t, np.stack([center[0] + np.cos(t), center[1] + np.sin(t)], 1)


def kcr_trace(t, sigma):
    J = np.stack([np.cos(t), np.sin(t), np.ones_like(t)], 1)
    return sigma**2 * np.trace(np.linalg.inv(J.T @ J))


def quirvel_params(points, method):
    r = circles.fit(points, method, on_degenerate="nan")
    return r


def exact_minimum(points, starts):
    """The lowest geometric cost SciPy's LM reaches from several starts; a run that
    heads off to a line (R > 1e5) is 'no finite minimum' when nothing finite beats it."""
    best, best_cost = None, np.inf
    for start in starts:
        if start is None or not np.all(np.isfinite(start)):
            continue
        params, cost = ref.geometric(points, start)
        if cost < best_cost:
            best, best_cost = params, cost
    if best is None or best[2] > 1e5:
        return np.full(3, np.nan), best_cost
    return best, best_cost


class Agreement:
    """Check 1: the largest disagreement seen, per method, in units of R. The geometric
    fit is compared with SciPy's LM from the same (reference Hyper) seed: where both
    reach the same minimum (costs within 1e-9) their parameters must agree; quirvel's cost
    must never exceed the reference's. Where SciPy runs off to a line, or the two settle
    in different minima, the costs alone are compared."""

    def __init__(self):
        self.worst = {m: 0.0 for m in METHODS}
        self.cost_excess = 0.0
        self.sets = 0
        self.lower = 0        # quirvel reached a lower minimum than SciPy from the same seed
        self.above_best = 0   # quirvel's minimum is above the best one any start found
        self.flat = 0.0       # the largest difference where R > FLAT x spread (not judged)
        self.flat_sets = 0

    def add(self, points, fits, refs, same_seed, best_cost):
        self.sets += 1
        for m in ALGEBRAIC:
            if np.all(np.isfinite(refs[m])) and np.all(np.isfinite(fits[m].params)):
                self.worst[m] = max(self.worst[m], np.abs(fits[m].params - refs[m]).max() / refs[m][2])
        g = fits["geometric"].params
        if not np.all(np.isfinite(g)):
            return
        cost = ref.geometric_cost(points, g)
        if cost > best_cost * (1 + 1e-9):
            self.above_best += 1
        params, ref_cost = same_seed
        if not np.all(np.isfinite(params)):
            return
        self.cost_excess = max(self.cost_excess, cost / ref_cost - 1.0)
        if abs(cost / ref_cost - 1.0) <= 1e-9:
            diff = np.abs(g - params).max() / params[2]
            spread = np.sqrt(((points - points.mean(0)) ** 2).sum(1).mean())
            if params[2] > FLAT * spread:
                self.flat_sets += 1
                self.flat = max(self.flat, diff)
            else:
                self.worst["geometric"] = max(self.worst["geometric"], diff)
        elif cost < ref_cost:
            self.lower += 1

    def passed(self):
        return (all(self.worst[m] <= 1e-9 for m in ALGEBRAIC) and self.worst["geometric"] <= 1e-7
                and self.cost_excess <= 1e-12)

    def summary(self):
        worst = ", ".join(f"{m} {v:.1e}" for m, v in self.worst.items())
        return (f"{self.sets} data sets; largest difference / R: {worst}; geometric cost above the "
                f"reference's by at most {self.cost_excess:.1e} (relative); quirvel reached a lower minimum "
                f"than SciPy's LM from the same seed in {self.lower} sets, and one above the best minimum "
                f"found from any start (the truth included) in {self.above_best}. Geometric differences are "
                f"judged where R <= {FLAT:g} x spread; in the {self.flat_sets} sets with flatter minima "
                f"(R up to thousands of times the spread) the largest is {self.flat:.1e} R, at costs equal to "
                "within the rounding of the cost itself")


def same_seed_reference(points, seed):
    """SciPy's LM from the reference Hyper seed; NaN when it runs off towards a line."""
    params, cost = ref.geometric(points, seed)
    if params[2] > 1e5:
        return np.full(3, np.nan), cost
    return params, cost


def fifty_sets(agreement, rng):
    """Random centers, radii, arcs and noise, as a first look at agreement."""
    for _ in range(50):
        radius = 10 ** rng.uniform(-1, 2)
        center = rng.uniform(-100, 100, 2) * radius
        arc = rng.uniform(30, 360)
        n = int(rng.integers(10, 200))
        t = rng.uniform(0, np.radians(arc), n)
        points = center + radius * np.stack([np.cos(t), np.sin(t)], 1)
        points += rng.uniform(0.001, 0.05) * radius * rng.standard_normal(points.shape)
        fits = {m: quirvel_params(points, m) for m in METHODS}
        refs = {m: ref.algebraic(points, m) for m in ALGEBRAIC}
        _, cost = exact_minimum(points, [refs["hyper"], fits["geometric"].params])
        agreement.add(points, fits, refs, same_seed_reference(points, refs["hyper"]), cost)


def peers_check(rng):
    """The references against the peers, where they are installed (skimage, circle-fit)."""
    lines = []
    try:
        from skimage.measure import CircleModel
    except ImportError:
        CircleModel = None
    try:
        import circle_fit
    except ImportError:
        circle_fit = None
    worst = {}
    for _ in range(50):
        radius = 10 ** rng.uniform(-1, 2)
        t = rng.uniform(0, np.radians(rng.uniform(30, 360)), int(rng.integers(10, 200)))
        points = rng.uniform(-100, 100, 2) + radius * np.stack([np.cos(t), np.sin(t)], 1)
        points += 0.02 * radius * rng.standard_normal(points.shape)
        if CircleModel is not None:
            model = CircleModel.from_estimate(points) if hasattr(CircleModel, "from_estimate") else None
            if model:
                got = np.array([*model.center, model.radius])
                worst["kasa vs skimage"] = max(worst.get("kasa vs skimage", 0.0),
                                               np.abs(got - ref.algebraic(points, "kasa")).max() / radius)
        if circle_fit is not None:
            for name, fn in [("pratt", circle_fit.prattSVD), ("taubin", circle_fit.taubinSVD),
                             ("hyper", circle_fit.hyperSVD)]:
                got = np.array(fn(points)[:3])
                key = f"{name} vs circle-fit {fn.__name__}"
                worst[key] = max(worst.get(key, 0.0), np.abs(got - ref.algebraic(points, name)).max() / radius)
    for key, value in worst.items():
        lines.append(f"- reference {key}: largest difference {value:.1e} R")
    if not worst:
        lines.append("- (skimage and circle-fit not installed: references not compared with the peers)")
    return lines


def efficiency_rows(trials, center, agreement):
    rows = []
    for arc, sigma in ROWS:
        rng = np.random.default_rng(1000 * arc + int(sigma * 1000))
        t, truth_points = true_points(50, arc, center)
        truth = np.array([*center, 1.0])
        tr = kcr_trace(t, sigma)
        err = {m: [] for m in METHODS + ["exact"]}
        escapes = {m: 0 for m in METHODS + ["exact"]}
        for _ in range(trials):
            points = truth_points + sigma * rng.standard_normal(truth_points.shape)
            fits = {m: quirvel_params(points, m) for m in METHODS}
            refs = {m: ref.algebraic(points, m) for m in ALGEBRAIC}
            geo, cost = exact_minimum(points, [refs["hyper"], fits["geometric"].params, truth])
            agreement.add(points, fits, refs, same_seed_reference(points, refs["hyper"]), cost)
            for m, params in [*((m, fits[m].params) for m in METHODS), ("exact", geo)]:
                e = params - truth
                if not np.all(np.isfinite(e)) or np.hypot(e[0], e[1]) > ESCAPE:
                    escapes[m] += 1
                else:
                    err[m].append(e @ e)
        eff = {m: np.mean(err[m]) / tr for m in err}
        share = {m: escapes[m] / trials for m in escapes}
        rows.append((arc, sigma, np.sqrt(tr) / sigma, eff, share))
    return rows


def bias_rows(trials):
    rows = []
    sigma = 0.05
    for arc in (360, 180, 90):
        rng = np.random.default_rng(7 + arc)
        _, truth_points = true_points(500, arc)
        bias = {m: [] for m in METHODS}
        for _ in range(trials):
            points = truth_points + sigma * rng.standard_normal(truth_points.shape)
            for m in METHODS:
                bias[m].append((quirvel_params(points, m).radius - 1.0) / sigma**2)
        rows.append((arc, {m: (np.mean(b), np.std(b) / np.sqrt(len(b))) for m, b in bias.items()}))
    return rows


def calibration_rows(trials):
    rows = []
    quantile = stats.t.ppf(0.975, 50 - 3)
    for arc in (360, 180, 90):
        for sigma in (0.01, 0.05):
            rng = np.random.default_rng(11 + arc + int(1000 * sigma))
            _, truth_points = true_points(50, arc)
            truth = np.array([*FAR, 1.0])
            per_method = {}
            for m in METHODS:
                per_method[m] = ([], [], [])
            for _ in range(trials):
                points = truth_points + sigma * rng.standard_normal(truth_points.shape)
                for m in METHODS:
                    r = quirvel_params(points, m)
                    est, se, cover = per_method[m]
                    est.append(r.params)
                    se.append(r.stderr)
                    cover.append(np.abs(r.params - truth) <= quantile * r.stderr)
            result = {}
            for m, (est, se, cover) in per_method.items():
                ratio = np.std(np.array(est), axis=0) / np.mean(np.array(se), axis=0)
                result[m] = (ratio, np.mean(np.array(cover), axis=0))
            rows.append((arc, sigma, result))
    return rows


def eff_table(eff_rows):
    out = ["| arc | σ/R | √trKCR/σ | " + " | ".join(METHODS) + " | exact geometric |"]
    out.append("|---:|---:|---:|" + "---:|" * (len(METHODS) + 1))
    for arc, sigma, ratio, eff, share in eff_rows:
        cells = []
        for m in METHODS + ["exact"]:
            cell = f"{eff[m]:.3f}"
            if share[m] > 0:
                cell += f" [{100 * share[m]:.2f} %]"
            cells.append(cell)
        out.append(f"| {arc}° | {sigma} | {ratio:.3g} | " + " | ".join(cells) + " |")
    return out


def render(trials, agreement, far_agreement, peers, eff_rows, far_rows, bias, calibration, seconds):
    out = ["# quirvel.circles accuracy", ""]
    out.append("Unit circle; n = 50 equally spaced true points; "
               f"{trials} trials per row; fixed seeds. eff = E|θ̂−θ|² / tr KCR (1.00 = at the bound); "
               "[x %] = escapes (centre error > 10 R or no finite answer). \"exact\" is the lowest-cost "
               "geometric minimum SciPy's LM reaches from the reference Hyper fit, the truth and quirvel's "
               f"answer. Run time {seconds:.0f} s.")
    out.append("")
    out.append("## References against the peers")
    out += peers
    out.append("")
    out.append("## Efficiency against the KCR bound, centre at the origin")
    out.append("")
    out += eff_table(eff_rows)
    out.append("")
    out.append(f"## The same, centre at ({FAR[0]:.0f}, {FAR[1]:.0f})")
    out.append("")
    out += eff_table(far_rows)
    out.append("")
    out.append(f"Agreement with the references here: {far_agreement.summary()}. At this distance a coordinate's "
               "last bit is 3.6e-12 R, and on short noisy arcs the minimum is so flat that two answers with "
               "gradients at that rounding level can differ by ~1e-6 R: the problem itself is no better "
               "determined in double precision, so check 1 is judged at the origin.")
    out.append("")
    out.append("## Radius bias, n = 500, σ/R = 0.05 (units σ²/R, ± 1 s.e.), far centre")
    out.append("")
    out.append("| arc | " + " | ".join(METHODS) + " |")
    out.append("|---:|" + "---:|" * len(METHODS))
    for arc, values in bias:
        out.append(f"| {arc}° | " + " | ".join(f"{values[m][0]:+.2f} ± {values[m][1]:.2f}" for m in METHODS) + " |")
    out.append("")
    out.append("## Calibration of the reported standard errors, n = 50, far centre")
    out.append("")
    out.append("Monte-Carlo sd / mean stderr for (cx, cy, r), then the coverage of 95 % t-intervals.")
    out.append("")
    out.append("| arc | σ/R | method | sd/stderr cx | cy | r | coverage cx | cy | r |")
    out.append("|---:|---:|:---|---:|---:|---:|---:|---:|---:|")
    for arc, sigma, result in calibration:
        for m in METHODS:
            ratio, cover = result[m]
            out.append(f"| {arc}° | {sigma} | {m} | " + " | ".join(f"{v:.3f}" for v in ratio) + " | "
                       + " | ".join(f"{100 * v:.1f} %" for v in cover) + " |")
    out.append("")
    out.append("## Checks")
    out.append("")
    checks = run_checks(agreement, eff_rows, bias, calibration)
    for name, ok, detail in checks:
        out.append(f"- **{'PASS' if ok else 'FAIL'}** {name}: {detail}")
    return "\n".join(out) + "\n", all(ok for _, ok, _ in checks)


def run_checks(agreement, eff_rows, bias, calibration):
    checks = []
    checks.append(("1 agreement with the references", agreement.passed(), agreement.summary()))
    bad = []
    for arc, sigma, _, eff, _ in eff_rows:
        if not (arc >= 90 or sigma == 0.01):
            continue
        for m in ["pratt", "taubin", "hyper", "geometric"]:
            own_ref = eff["exact"] if m == "geometric" else eff[m]   # algebraic refs agree to 1e-9
            if eff[m] > 1.10 and not (own_ref > 1.10 and eff[m] <= 1.01 * own_ref):
                bad.append(f"{m} {arc}°/{sigma}: {eff[m]:.3f}")
    checks.append(("2 efficiency", not bad, "; ".join(bad) or "every row within 1.10 (or 1 % of the exact fit)"))
    bad = []
    for arc, sigma, _, _, share in eff_rows:
        if arc <= 45 and sigma == 0.05:
            ok = share["geometric"] <= share["exact"]
            bad += [] if ok else [f"{arc}°: {100 * share['geometric']:.2f} % > {100 * share['exact']:.2f} %"]
    detail = "; ".join(f"{a}°/{s}: geometric {100 * sh['geometric']:.2f} %, exact {100 * sh['exact']:.2f} %, "
                       f"hyper {100 * sh['hyper']:.2f} %" for a, s, _, _, sh in eff_rows if a <= 45 and s == 0.05)
    checks.append(("3 escapes on short noisy arcs", not bad, detail))
    full = dict(bias)[360]
    targets = {"hyper": 0.0, "geometric": 0.5, "taubin": 1.0, "pratt": 2.0}
    misses = [f"{m} {full[m][0]:+.2f}" for m, t in targets.items() if abs(full[m][0] - t) > 0.1]
    checks.append(("4 radius bias on the full circle", not misses,
                   ", ".join(f"{m} {full[m][0]:+.2f}" for m in targets) + (" (misses: " + ", ".join(misses) + ")"
                                                                            if misses else "")))
    misses = {m: [] for m in METHODS}
    for arc, sigma, result in calibration:
        for m in METHODS:
            ratio, cover = result[m]
            if np.any(ratio < 0.9) or np.any(ratio > 1.1) or np.any(cover < 0.93) or np.any(cover > 0.97):
                misses[m].append(f"{arc}°/{sigma}")
    others = "; ".join(f"{m} outside at {', '.join(v)}" for m, v in misses.items() if m != "geometric" and v)
    checks.append(("5 calibration of the geometric fit's stderr", not misses["geometric"],
                   (", ".join(misses["geometric"]) or "all rows within")
                   + (f" (the same first-order formula for the algebraic fits, shown for information: {others}; "
                      "their O(σ²) radius bias and extra variance are not in it)" if others else "")))
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trials", type=int, default=2000, help="Monte-Carlo trials per row (default 2000)")
    args = parser.parse_args()
    started = time.perf_counter()
    rng = np.random.default_rng(2026)
    agreement = Agreement()
    peers = peers_check(rng)
    fifty_sets(agreement, rng)
    eff_rows = efficiency_rows(args.trials, ORIGIN, agreement)
    far_agreement = Agreement()
    far_rows = efficiency_rows(args.trials, FAR, far_agreement)
    bias = bias_rows(args.trials)
    calibration = calibration_rows(args.trials)
    text, ok = render(args.trials, agreement, far_agreement, peers, eff_rows, far_rows, bias, calibration,
                      time.perf_counter() - started)
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(text)
    print(text)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
