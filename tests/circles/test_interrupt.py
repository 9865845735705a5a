"""Ctrl-C reaches every long quirvel.circles call and leaves the process usable.

Each case is a call that runs for many seconds uninterrupted on a small
input (a loop that does not settle, or a budget that is never used up). One
child process runs them all in turn: it sends itself SIGINT a moment into
each call, notes how long the KeyboardInterrupt took to arrive, and fits
again in the same process."""

import json
import subprocess
import sys
import textwrap

import pytest

# The promise is a fraction of a second; a loaded machine gets this much.
DEADLINE = 2.0

CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time
    import numpy as np
    from quirvel import circles

    # A suite started in the background (`cmd &`) passes SIGINT on ignored,
    # and Python then leaves it so: answer it as an interactive run does.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    rng = np.random.default_rng(19)
    # Noise without a circle: the reweighted Hyper fit under this Cauchy
    # scale cycles and never settles, a consensus within 1e-9 is never
    # found, and a descent in space uses its whole budget.
    cloud = rng.normal(0.0, 1.0, (300, 2))
    groups = rng.normal(0.0, 1.0, (2, 8200, 2))
    cloud_3d = rng.normal(0.0, 1.0, (200_000, 3))
    groups_3d = rng.normal(0.0, 1.0, (2, 8200, 3))
    # Nearly on a line: Levenberg-Marquardt under a Cauchy loss crawls
    # along the valley for tens of thousands of steps.
    x = rng.uniform(-1.0, 1.0, 30_000)
    line = np.column_stack((x, rng.normal(0.0, 1e-3, x.size)))
    t = rng.uniform(0.0, 2.0 * np.pi, 100)
    ring = np.column_stack((np.cos(t), np.sin(t))) + rng.normal(0.0, 0.01, (100, 2))
    never = dict(threshold=1e-9, max_trials=2**31 - 1, confidence=1 - 1e-15)

    CALLS = {
        "fit: Levenberg-Marquardt": lambda: circles.fit(line, loss="cauchy", f_scale=0.1, max_iter=10**8),
        "fit: reweighted Hyper": lambda: circles.fit(cloud, "hyper", loss="cauchy", f_scale=0.1, max_iter=10**8),
        "fit_robust: trials": lambda: circles.fit_robust(cloud, **never),
        "fit_3d": lambda: circles.fit_3d(cloud_3d, loss="cauchy", f_scale=0.1),
        "fit_many: 1 thread": lambda: circles.fit_many(groups, robust="msac", threads=1, **never),
        "fit_many: 2 threads": lambda: circles.fit_many(groups, robust="msac", threads=2, **never),
        "fit_3d: trials": lambda: circles.fit_3d(cloud_3d[:300], robust="msac", **never),
        "fit_many_3d: 2 threads": lambda: circles.fit_many_3d(groups_3d, robust="msac", threads=2, **never),
    }

    for name in sys.argv[1:]:
        sent = []

        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(0.3, interrupt)
        timer.start()
        try:
            CALLS[name]()
            outcome, waited = "finished", None
        except KeyboardInterrupt:
            outcome, waited = "interrupted", time.monotonic() - sent[0]
        timer.cancel()
        timer.join()
        after = circles.fit(ring)
        again = circles.fit_many(np.stack([ring] * 200), threads=2)
        usable = bool(abs(after.radius - 1.0) < 0.01 and np.all(np.abs(again.radius - after.radius) == 0.0))
        print(json.dumps({"name": name, "outcome": outcome, "waited": waited, "usable": usable}), flush=True)
    """
)

CASES = [
    "fit: Levenberg-Marquardt",
    "fit: reweighted Hyper",
    "fit_robust: trials",
    "fit_3d",
    "fit_many: 1 thread",
    "fit_many: 2 threads",
    "fit_3d: trials",
    "fit_many_3d: 2 threads",
]


@pytest.fixture(scope="module")
def interrupted():
    """What the child reports for each case, by name."""
    done = subprocess.run([sys.executable, "-c", CHILD, *CASES], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    reports = [json.loads(line) for line in done.stdout.splitlines()]
    return {report["name"]: report for report in reports}


@pytest.mark.parametrize("name", CASES)
def test_ctrl_c_stops_a_long_call_and_the_process_fits_again(interrupted, name):
    report = interrupted[name]
    assert report["outcome"] == "interrupted"
    assert report["waited"] < DEADLINE
    assert report["usable"]
