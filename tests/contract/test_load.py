"""Many calls in one process: nothing accumulates, and threads change nothing.

Each path runs in a child interpreter of its own, so that the measurements
see only that path, with its failure reports on fd 2 sent to /dev/null.
"""
import json
import os
import textwrap

import pytest

from conftest import run_python

SANITIZED = bool(os.environ.get("QUIRVEL_SANITIZED"))

CALLS = 100_000
# A Nelder-Mead run that iterates takes some 150 microseconds even on three
# points; those paths make fewer calls, which the RSS bound still catches.
ITERATING_CALLS = 20_000
WARM_UP = 5_000
# Bounds on the growth from after the warm-up to after the 100,000 calls.
# The smallest thing a call of ours could leak is one Python object (a float
# of the result, the list, an exception) or one heap block of a converted
# vector: 100,000 calls would leak 100,000 blocks and at least 3 MB
# (a 3-point vector is 24 bytes plus the allocator's 8-byte header and
# rounding), and 20,000 calls at least 640 kB. The interpreter's own caches
# (free lists, the method cache, lazily created exception objects) settle
# during the warm-up; what moves afterwards is a few blocks (2 or 3 measured)
# and no page at all (0 bytes measured on every path), while the heap grows
# in steps of 128 kB or more when it grows. So the bounds sit above that
# noise and well below the smallest leak: a leak of one block in every 1,000
# calls still fails the block bound.
MAX_BLOCK_GROWTH = 100
MAX_RSS_GROWTH = 256 << 10  # 256 kB, against at least 640 kB for a per-call leak

POINTS = "[0.0, 2.0, 0.0], [0.0, 0.0, 2.0]"
NAN_POINTS = "[0.0, float('nan'), 0.0], [0.0, 0.0, 2.0]"
UNEQUAL = "[0.0, 2.0, 0.0, 1.0], [0.0, 0.0, 2.0]"
ARRAYS = "np.array([0.0, 2.0, 0.0]), np.array([0.0, 0.0, 2.0])"

# (function, arguments as source text, what every call ends in[, calls])
PATHS = {
    "taubin_svd ok": ("taubin_svd", POINTS, "list"),
    "taubin_svd arrays": ("taubin_svd", ARRAYS, "list"),
    "taubin_svd xs refused": ("taubin_svd", "None, [1.0]", "TypeError"),
    "taubin_svd item refused after array xs": ("taubin_svd", "np.array([1.0, 2.0]), [1.0, 'x']", "TypeError"),
    "taubin_svd unequal lengths": ("taubin_svd", UNEQUAL, "PanicException"),
    "taubin_svd nan": ("taubin_svd", NAN_POINTS, None),
    "fit_geometrical ok": ("fit_geometrical", POINTS, "list"),
    "fit_geometrical arrays": ("fit_geometrical", ARRAYS, "list"),
    "fit_geometrical item refused": ("fit_geometrical", "[0.0, 'x'], [1.0]", "TypeError"),
    "fit_geometrical item raises": ("fit_geometrical", "[0.0, Raises()], [1.0]", "ValueError"),
    "fit_geometrical signature": ("fit_geometrical", "[0.0]", "TypeError"),
    "fit_geometrical unequal lengths": ("fit_geometrical", UNEQUAL, "list"),
    "fit_geometrical nan": ("fit_geometrical", NAN_POINTS, "list"),
    "lbfgs ok": ("fit_lsq", POINTS, "list"),
    "lbfgs arrays": ("fit_lsq", ARRAYS, "list"),
    "lbfgs method refused": ("fit_lsq", POINTS + ", 5", "TypeError"),
    "lbfgs unequal lengths": ("fit_lsq", UNEQUAL, "list"),
    "lbfgs nan": ("fit_lsq", NAN_POINTS, "PanicException"),
    "unknown method": ("fit_lsq", POINTS + ", 'simplex'", "PanicException"),
    "nelder_mead ok": ("fit_lsq", POINTS + ", 'nelder_mead'", "list", ITERATING_CALLS),
    "nelder_mead settled at the start": ("fit_lsq", "[1.0, 0.0, -1.0, 0.0], [0.0, 1.0, 0.0, -1.0], 'nelder_mead'", "list"),
    "nelder_mead unequal lengths": ("fit_lsq", UNEQUAL + ", 'nelder_mead'", "list", ITERATING_CALLS),
    "nelder_mead nan": ("fit_lsq", NAN_POINTS + ", 'nelder_mead'", "PanicException"),
}

LOAD = """
import gc, json, os, sys
import numpy as np
import quirvel

class Raises:
    def __float__(self):
        raise ValueError("no")

function = quirvel.{function}
args = ({args},)
ends = set()

def run(count):
    for _ in range(count):
        try:
            result = function(*args)
        except BaseException as error:
            ends.add(type(error).__name__)
        else:
            ends.add(type(result).__name__)

def measure():
    gc.collect()
    with open("/proc/self/statm") as statm:
        resident = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    return resident, sys.getallocatedblocks()

# Failure reports and warnings go to fd 2 on every call; keep them out of the pipe.
saved = os.dup(2)
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
run({warm_up})
rss0, blocks0 = measure()
run({calls})
rss1, blocks1 = measure()
os.dup2(saved, 2)
print(json.dumps({{"rss": rss1 - rss0, "blocks": blocks1 - blocks0, "ends": sorted(ends)}}))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine and malloc allocator hide the plateau")
@pytest.mark.parametrize("path", PATHS)
def test_memory_plateau(path):
    """100,000 calls of one path (20,000 for an iterating Nelder-Mead); resident memory and the interpreter's
    allocated blocks stay on the plateau reached after the warm-up (bounds:
    MAX_RSS_GROWTH, MAX_BLOCK_GROWTH, reasoned above)."""
    function, args, end, *calls = PATHS[path]
    calls = calls[0] if calls else CALLS
    result = run_python(
        LOAD.format(function=function, args=args, warm_up=WARM_UP, calls=calls), timeout=600
    )
    assert result.returncode == 0, result.stderr
    growth = json.loads(result.stdout)
    if end is not None:
        assert growth["ends"] == [end]
    assert growth["blocks"] <= MAX_BLOCK_GROWTH, growth
    assert growth["rss"] <= MAX_RSS_GROWTH, growth


THREADS = """
import struct, sys, threading
import numpy as np
import quirvel

class Slow:
    # Python code inside a call: the interpreter may switch threads here.
    def __init__(self, value):
        self.value = value
    def __float__(self):
        return self.value

def workload():
    arc = [3.0 + np.cos(t / 7.0) for t in range(12)], [-1.0 + np.sin(t / 7.0) for t in range(12)]
    slow = [Slow(x) for x in arc[0]], [Slow(y) for y in arc[1]]
    calls = []
    for xs, ys in (arc, slow, (np.array(arc[0]), np.array(arc[1]))):
        calls += [
            (quirvel.taubin_svd, (xs, ys)),
            (quirvel.fit_geometrical, (xs, ys)),
            (quirvel.fit_lsq, (xs, ys)),
            (quirvel.fit_lsq, (xs, ys, "nelder_mead")),
        ]
    calls += [
        (quirvel.fit_lsq, ([0.0, float("nan")], [1.0, 2.0])),
        (quirvel.fit_lsq, ([0.0, float("nan")], [1.0, 2.0], "nelder_mead")),
        (quirvel.fit_lsq, (arc[0], arc[1], "other")),
        (quirvel.taubin_svd, ([1.0, 2.0], [1.0])),
        (quirvel.fit_geometrical, ([Slow(1.0), "x"], [1.0])),
    ]
    return calls

def outcome(function, args):
    try:
        return tuple(struct.pack("<d", v) for v in function(*args))
    except BaseException as error:
        return (type(error).__name__, str(error))

calls = workload()
expected = [outcome(f, a) for f, a in calls]
sys.setswitchinterval(1e-6)
barrier = threading.Barrier(8)
mismatches = []

def worker(index):
    barrier.wait()
    for round in range({rounds}):
        # Each thread walks the calls from its own starting point.
        for k in range(len(calls)):
            i = (k + index * 3) % len(calls)
            got = outcome(*calls[i])
            if got != expected[i]:
                mismatches.append((index, i, got, expected[i]))

threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(calls), len(mismatches), mismatches[:3])
"""


def test_threads_give_the_sequential_results():
    """8 threads call all three functions at once, with Python code running
    inside the calls (so the interpreter switches threads mid-call), on every
    kind of ending; each result equals the one the same call gave alone."""
    result = run_python(THREADS.format(rounds=10 if SANITIZED else 40), timeout=600)
    assert result.returncode == 0, result.stderr[-5000:]
    count, mismatches, examples = result.stdout.split(maxsplit=2)
    assert int(count) > 0
    assert int(mismatches) == 0, examples
