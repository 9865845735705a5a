import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PACKAGING = Path(__file__).resolve().parent / "packaging"
FUZZ_TEST = "test_fuzz_finds_nothing"
EDITABLE_TEST = "test_editable_install_finds_its_native_part"


def pytest_collection_modifyitems(items):
    """The tests under packaging/ build, install or type-check the package: slow, and
    marked so that a quick local run can leave them out (`-m "not packaging"`).
    The tests that wait for background work (the probes, the editable install, the
    fuzz run) go last, so that the rest of the run overlaps it, and after them those
    that start a cluster of processes, whose start-up is slowest on a busy machine."""
    for item in items:
        if PACKAGING in Path(item.path).parents:
            item.add_marker(pytest.mark.packaging)

    def waits(item) -> int:
        if item.get_closest_marker("cluster"):
            return 3
        if item.name == FUZZ_TEST:
            return 2
        return 1 if item.name == EDITABLE_TEST or "probes" in getattr(item, "fixturenames", ()) else 0

    items.sort(key=waits)


class Started:
    """A command begun as soon as the run knows its tests, in a process of its
    own, its output kept in a file. Most tests keep one core busy at a time;
    the fuzz run and the probes' build fill the other one meanwhile, and the
    tests that need them wait here."""

    def __init__(self, command: list[str], log: Path, env: dict | None = None):
        self.log = log
        # A session of its own, so that stop() reaches the compilers a build starts too.
        with open(log, "wb") as out:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def wait(self) -> tuple[int, str]:
        """The command's exit status and output."""
        status = self.process.wait()
        return status, self.log.read_text(errors="replace")

    def stop(self) -> None:
        """Ends the command if a stopped run left it going."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait()


def fuzz_command(out: Path) -> list[str]:
    """The suite's fuzz run: the first QUIRVEL_FUZZ_CASES cases (default 60,000, no fewer than
    the minute-long run that came before it covered on the reference machine) of seed
    QUIRVEL_FUZZ_SEED (default 0), the same every run; the time cap only keeps a stalled
    machine from holding the suite forever. QUIRVEL_FUZZ_SECONDS asks for a run of that
    many seconds instead, as the sanitized run does (60 s by default there): its calls
    are several times slower, and its limits three times as wide, since the promise
    is about the library, not about the sanitizers."""
    command = [sys.executable, str(ROOT / "tools" / "fuzz.py"), "--out", str(out),
               "--seed", os.environ.get("QUIRVEL_FUZZ_SEED", "0"), "--shrink-seconds", "30"]
    seconds = os.environ.get("QUIRVEL_FUZZ_SECONDS")
    if os.environ.get("QUIRVEL_SANITIZED"):
        command += [seconds or "60", "--slowdown", "3"]
    elif seconds:
        command += [seconds]
    else:
        command += ["900", "--cases", os.environ.get("QUIRVEL_FUZZ_CASES", "60000")]
    return command


def start_fuzz() -> tuple[Started, Path]:
    scratch = Path(tempfile.mkdtemp(prefix="quirvel-fuzz-"))
    out = scratch / "findings"
    return Started(fuzz_command(out), scratch / "log.txt"), out


def start_editable() -> tuple[Started, Path]:
    """The editable install of tests/packaging/editable_install.py, begun in a scratch folder."""
    scratch = Path(tempfile.mkdtemp(prefix="quirvel-editable-"))
    script = PACKAGING / "editable_install.py"
    return Started([sys.executable, str(script), str(scratch)], scratch / "log.txt", env=plain_env()), scratch


FUZZ = pytest.StashKey[tuple]()
EDITABLE = pytest.StashKey[tuple]()
PROBES = pytest.StashKey["Probes"]()


def pytest_collection_finish(session):
    """Starts the long background work the chosen tests will wait for."""
    if session.config.option.collectonly:
        return
    names = {name for item in session.items for name in getattr(item, "fixturenames", ())}
    if "probes" in names:
        probes = Probes()
        probes.start_all()
        session.config.stash[PROBES] = probes
    if any(item.name == FUZZ_TEST for item in session.items):
        session.config.stash[FUZZ] = start_fuzz()
    if any(item.name == EDITABLE_TEST for item in session.items):
        session.config.stash[EDITABLE] = start_editable()


def pytest_sessionfinish(session):
    """Ends what a stopped run left going and removes its scratch folders (a
    fuzz run's findings stay)."""
    probes = session.config.stash.get(PROBES, None)
    if probes is not None:
        probes.stop()
    editable = session.config.stash.get(EDITABLE, None)
    if editable is not None:
        started, scratch = editable
        started.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    fuzz = session.config.stash.get(FUZZ, None)
    if fuzz is not None:
        started, out = fuzz
        started.stop()
        if not any(out.glob("*")):
            shutil.rmtree(out.parent, ignore_errors=True)


class CoreProbe:
    """Runs requests through tests/cpp/core_probe.cpp; see that file for the format."""

    def __init__(self, executable: Path):
        self.executable = executable

    def run(self, *requests: str) -> list[str]:
        completed = subprocess.run(
            [str(self.executable)],
            input="\n".join(requests) + "\n",
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert completed.returncode == 0, completed.stderr
        return completed.stdout.splitlines()

    def ask(self, op: str, xs=(), ys=(), p=()) -> str:
        def numbers(values):
            return " ".join(v.hex() if isinstance(v, float) else str(v) for v in values)

        [line] = self.run(f"{op} | {numbers(xs)} | {numbers(ys)} | {numbers(p)}")
        return line

    def floats(self, op: str, xs=(), ys=(), p=()) -> list[float]:
        line = self.ask(op, xs, ys, p)
        assert not line.startswith("failure"), line
        return [float.fromhex(token) for token in line.split()]


def _cmake() -> str:
    cmake = shutil.which("cmake")
    assert cmake, "CMake is needed to build the test probes"
    return cmake


# Runs a shell script holding the lock file named first, so that test runs on
# several interpreters at once take turns in one build folder.
LOCKED = """
import fcntl, subprocess, sys
with open(sys.argv[1], "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    sys.exit(subprocess.call(["sh", "-c", sys.argv[2]]))
"""


class Probes:
    """The programs of tests/cpp, built by CMake against the cores' own libraries
    (tests/cpp/CMakeLists.txt) in build/probes/, which stays from one run to the
    next: CMake and its build tool rebuild what changed since, sources and flags
    alike, so a run after the first compiles nothing it already has (and runs on
    each interpreter in turn, as CI's, build the probes once). The run's usual
    kind is built in the background; another is built when a test first asks for
    it. Under tools/test-sanitized a probe is checked like the module unless
    `sanitized` is False; the compiler itself never is."""

    def __init__(self, root: Path = ROOT / "build" / "probes"):
        self.root = root
        self.root.mkdir(parents=True, exist_ok=True)
        self.lock = root / "lock"
        self.env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        self.configured: set[Path] = set()
        self.everything: Started | None = None
        self.scratch: Path | None = None

    def start_all(self) -> None:
        """Configures and builds every probe of the run's usual kind in the background."""
        build = self._folder(True)
        self._forget_elsewhere(build)
        self.configured.add(build)
        script = " && ".join(shlex.join(command) for command in (self._configure(build), self._build(build)))
        self.scratch = Path(tempfile.mkdtemp(prefix="quirvel-probes-"))
        self.everything = Started([sys.executable, "-c", LOCKED, str(self.lock), script],
                                  self.scratch / "background.log", env=self.env)

    def stop(self) -> None:
        if self.everything is not None:
            self.everything.stop()
        if self.scratch is not None:
            shutil.rmtree(self.scratch, ignore_errors=True)

    @staticmethod
    def _forget_elsewhere(build: Path) -> None:
        """Removes a build folder configured for a checkout that has since moved,
        which CMake would refuse to use."""
        cache = build / "CMakeCache.txt"
        home = f"CMAKE_HOME_DIRECTORY:INTERNAL={ROOT / 'tests' / 'cpp'}\n"
        if cache.is_file() and home not in cache.read_text(errors="replace"):
            shutil.rmtree(build)

    @staticmethod
    def _configure(build: Path) -> list[str]:
        sanitize = "ON" if build.name == "sanitized" else "OFF"
        return [_cmake(), "-S", str(ROOT / "tests" / "cpp"), "-B", str(build), f"-DQUIRVEL_SANITIZE={sanitize}"]

    @staticmethod
    def _build(build: Path, *target: str) -> list[str]:
        return [_cmake(), "--build", str(build), *target, "--parallel", "2"]

    def run(self, command: list[str]) -> None:
        with open(self.lock, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            done = subprocess.run(command, capture_output=True, text=True, timeout=600, env=self.env)
        assert done.returncode == 0, done.stdout + done.stderr

    def _folder(self, sanitized: bool) -> Path:
        sanitize = sanitized and bool(os.environ.get("QUIRVEL_SANITIZED"))
        return self.root / ("sanitized" if sanitize else "plain")

    def __call__(self, name: str, sanitized: bool = True) -> Path:
        build = self._folder(sanitized)
        if self.everything is not None and build == self._folder(True):
            # The background build made every probe of this kind.
            status, output = self.everything.wait()
            assert status == 0, output
            return build / name
        if build not in self.configured:
            self._forget_elsewhere(build)
            self.run(self._configure(build))
            self.configured.add(build)
        self.run(self._build(build, "--target", name))
        return build / name


@pytest.fixture(scope="session")
def probes(request) -> Probes:
    started = request.config.stash.get(PROBES, None)
    return started if started is not None else Probes()


@pytest.fixture(scope="session")
def core_probe(probes) -> CoreProbe:
    return CoreProbe(probes("core_probe"))


def plain_env():
    """The environment without anything that could lead the loader or Python to another copy."""
    hidden = {"LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME"}
    return {k: v for k, v in os.environ.items() if k not in hidden}


def run_python(code: str, *, timeout: float = 120, env: dict | None = None, stdin: str | None = None):
    """Runs code in a fresh interpreter, for cases that could crash or hang."""
    return subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        input=stdin,
    )
