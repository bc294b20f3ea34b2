#!/usr/bin/env python3
"""A free-threaded CPython 3.13 (and one built for ThreadSanitizer), made from Debian's source.

No package that these machines reach ships a free-threaded interpreter, so it is built
here from CPython's source as Debian trixie has it, without root: apt runs with a private
state (an APT_CONFIG file whose state, cache, source list and configuration folders all
lie in the cache folder, the source list holding one `deb-src` line for trixie main
signed by Debian's archive keyring), `apt-get source --download-only python3.13/trixie`
fetches the source package, and its `.orig.tar.xz` is unpacked and built:

    ./configure --disable-gil --prefix=PREFIX --with-ensurepip=install
    make -j && make install

Each flavour has a prefix of its own in the cache folder (~/.cache/holvek-freethreaded, or
$HOLVEK_FREETHREADED_CACHE): "3.13t", and "3.13t-tsan", configured with
--with-thread-sanitizer as well, for ThreadSanitizer runs. A flavour is made once and
reused while its record matches and its interpreter passes the checks (free-threaded,
the GIL off after start-up, pip, venv, ctypes, ssl); one that is missing, half made or
broken is made anew. Making one is bounded in time and reports plainly what stopped it
(Debian's archive out of reach, a missing build dependency, a failed step, with the last
lines of its log). A lock in the cache folder keeps two runs from making the same
flavour at once.

    python3 tools/freethreaded_python.py prepare [--tsan]   # make (or check) it, timed
    python3 tools/freethreaded_python.py path [--tsan]      # print the interpreter's path
    python3 tools/freethreaded_python.py bench [--gil EXE] [-- bench/run.py arguments]
        # workloads 1 to 4 and the threads rows on 3.13t beside a CPython 3.13 with the
        # GIL, into bench/results/freethreaded-3.13 and the table of bench/README.md

interpreter() gives ("3.13t", path) or (None, reason); the test command calls
test_targets() for its 3.13t target and the cp313t wheel.
"""
from __future__ import annotations

import fcntl
import glob
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tooling  # noqa: E402
from debian_python import MIRROR, run_bounded  # noqa: E402

SUITE = "trixie"
SOURCE_PACKAGE = "python3.13"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

# Bounds in seconds. Fetching the source and building took 44 s (151 s for the
# ThreadSanitizer flavour) on 15 cores where it was measured; the bound leaves room for
# a machine of two cores.
PREPARE_BOUND = 40 * 60
APT_TIMEOUT = 5 * 60
CHECK_TIMEOUT = 60
LOCK_WAIT = PREPARE_BOUND + 5 * 60

# What the interpreter must do for the suite: run without the GIL from start-up (with
# PYTHON_GIL unset), make venvs with pip, load ctypes, and reach the package index (ssl).
CHECK = (
    "import sys, sysconfig, ensurepip, venv, ctypes, ssl, zlib, lzma, bz2, sqlite3\n"
    "assert sysconfig.get_config_var('Py_GIL_DISABLED') == 1, 'not a free-threaded build'\n"
    "assert not sys._is_gil_enabled(), 'the GIL is on after start-up'\n"
    "print(sys.version)\n"
)


class Flavour:
    """One build of the interpreter: its label (also the name of its prefix in the cache
    folder) and the configure options beyond the prefix."""

    def __init__(self, label, options):
        self.label = label
        self.options = list(options)

    def record(self):
        return {"version": 1, "suite": SUITE, "source": SOURCE_PACKAGE, "options": self.options}


FREETHREADED = Flavour("3.13t", ["--disable-gil", "--with-ensurepip=install"])
THREAD_SANITIZER = Flavour("3.13t-tsan", ["--disable-gil", "--with-ensurepip=install", "--with-thread-sanitizer"])
FLAVOURS = {f.label: f for f in (FREETHREADED, THREAD_SANITIZER)}


class Unavailable(Exception):
    """The interpreter cannot be made or used; the message says why."""


def say(text):
    print("[freethreaded] " + text, flush=True)


def cache_dir():
    explicit = os.environ.get("HOLVEK_FREETHREADED_CACHE")
    if explicit:
        return os.path.abspath(explicit)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "holvek-freethreaded")


def clean_env(extra=None):
    """The environment of the build and the checks: no PYTHON* variable of ours leaks in
    (PYTHON_GIL would change what the check sees, PYTHONPATH what the build imports)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON") and k != "APT_CONFIG"}
    env.update(extra or {})
    return env


class Cache:
    """The cache folder: the private apt state, the source, one prefix per flavour with
    its record and log, and the lock."""

    def __init__(self, path=None):
        self.path = path or cache_dir()
        self.apt = os.path.join(self.path, "apt")
        self.source = os.path.join(self.path, "source")
        self._lock = None

    def prefix(self, flavour):
        return os.path.join(self.path, flavour.label)

    def python(self, flavour):
        return os.path.join(self.prefix(flavour), "bin", "python3.13t")

    def record_path(self, flavour):
        return os.path.join(self.path, flavour.label + ".json")

    def log_path(self, flavour):
        return os.path.join(self.path, flavour.label + ".log")

    def lock(self):
        os.makedirs(self.path, exist_ok=True)
        if self._lock is None:
            self._lock = open(os.path.join(self.path, "lock"), "w")
        tooling.lock_folder(self._lock, self.path, wait=LOCK_WAIT, say=say, error=Unavailable)

    def unlock(self):
        if self._lock is not None:
            fcntl.flock(self._lock, fcntl.LOCK_UN)

    # -- checking --------------------------------------------------------------------

    def check(self, flavour):
        """The interpreter's version line; Unavailable when it fails the checks."""
        python = self.python(flavour)
        if not os.path.exists(python):
            raise Unavailable("%s is missing" % python)
        try:
            r = subprocess.run([python, "-c", CHECK], capture_output=True, text=True, timeout=CHECK_TIMEOUT,
                               env=clean_env(), stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise Unavailable("%s did not finish its checks within %d s" % (python, CHECK_TIMEOUT))
        if r.returncode != 0:
            lines = (r.stderr or r.stdout).strip().splitlines()
            raise Unavailable("%s fails its checks: %s" % (python, lines[-1] if lines else "exit %d" % r.returncode))
        return r.stdout.strip()

    def recorded(self, flavour):
        try:
            with open(self.record_path(flavour)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    # -- making ----------------------------------------------------------------------

    def apt_config(self):
        """The APT_CONFIG file of the private state, with its folders made."""
        for sub in ("state/lists/partial", "cache/archives/partial", "etc/apt.conf.d", "etc/preferences.d",
                    "etc/sources.list.d", "etc/trusted.gpg.d"):
            os.makedirs(os.path.join(self.apt, sub), exist_ok=True)
        status = os.path.join(self.apt, "state", "status")
        if not os.path.exists(status):
            open(status, "w").close()
        sources = os.path.join(self.apt, "etc", "sources.list")
        with open(sources, "w") as f:
            f.write("deb-src [signed-by=%s] %s %s main\n" % (KEYRING, MIRROR, SUITE))
        config = os.path.join(self.apt, "apt.conf")
        a = self.apt
        with open(config, "w") as f:
            f.write('Dir::State "%s/state";\n' % a)
            f.write('Dir::State::status "%s/state/status";\n' % a)
            f.write('Dir::Cache "%s/cache";\n' % a)
            f.write('Dir::Etc "%s/etc";\n' % a)
            f.write('Dir::Etc::SourceList "%s/etc/sources.list";\n' % a)
            f.write('Dir::Etc::SourceParts "%s/etc/sources.list.d";\n' % a)
            f.write('Dir::Etc::Parts "%s/etc/apt.conf.d";\n' % a)
            f.write('Dir::Etc::Preferences "%s/etc/preferences";\n' % a)
            f.write('Dir::Etc::PreferencesParts "%s/etc/preferences.d";\n' % a)
            f.write('Dir::Etc::TrustedParts "%s/etc/trusted.gpg.d";\n' % a)
            # An archive snapshot's release file may be past its validity date.
            f.write('Acquire::Check-Valid-Until "false";\n')
            f.write('Acquire::Retries "3";\nAcquire::http::Timeout "60";\n')
            # Without root there is no user to drop to for the downloads.
            if os.geteuid() != 0:
                f.write('APT::Sandbox::User "";\n')
        return config

    def fetch_source(self, log, deadline):
        """The path of CPython's .orig.tar.xz, fetched with apt-get source when missing."""
        found = sorted(glob.glob(os.path.join(self.source, SOURCE_PACKAGE + "_*.orig.tar.xz")))
        if found:
            return found[-1]
        if not os.path.exists(KEYRING):
            raise Unavailable("Debian's archive keyring %s is missing (package debian-archive-keyring)" % KEYRING)
        if not shutil.which("apt-get"):
            raise Unavailable("apt-get is not installed: Debian's source cannot be fetched")
        env = clean_env({"APT_CONFIG": self.apt_config(), "LANG": "C.UTF-8"})
        say("apt-get update and apt-get source --download-only %s/%s from %s" % (SOURCE_PACKAGE, SUITE, MIRROR))
        code = run_bounded(["apt-get", "update"], min(APT_TIMEOUT, deadline - time.time()), log=log, env=env)
        if code != 0:
            raise Unavailable("apt-get update of %s %s %s: Debian's archive cannot be reached? (log: %s)"
                              % (MIRROR, SUITE, "timed out" if code is None else "failed", log.name))
        partial = self.source + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        os.makedirs(partial)
        code = run_bounded(["apt-get", "source", "--download-only", "%s/%s" % (SOURCE_PACKAGE, SUITE)],
                           min(APT_TIMEOUT, deadline - time.time()), log=log, env=env, cwd=partial)
        if code != 0:
            raise Unavailable("apt-get source %s/%s %s (log: %s)"
                              % (SOURCE_PACKAGE, SUITE, "timed out" if code is None else "failed", log.name))
        shutil.rmtree(self.source, ignore_errors=True)
        os.rename(partial, self.source)
        found = sorted(glob.glob(os.path.join(self.source, SOURCE_PACKAGE + "_*.orig.tar.xz")))
        if not found:
            raise Unavailable("apt-get source left no %s_*.orig.tar.xz in %s" % (SOURCE_PACKAGE, self.source))
        return found[-1]

    def build(self, flavour, log, deadline):
        tarball = self.fetch_source(log, deadline)
        work = os.path.join(self.path, "build-" + flavour.label)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        say("unpacking %s" % os.path.basename(tarball))
        try:
            with tarfile.open(tarball) as tar:
                if hasattr(tarfile, "data_filter"):
                    tar.extractall(work, filter="data")
                else:
                    tar.extractall(work)
        except (tarfile.TarError, EOFError) as exc:
            # A damaged download is fetched again next time.
            shutil.rmtree(self.source, ignore_errors=True)
            raise Unavailable("%s does not unpack (%s): removed" % (tarball, exc))
        tops = [d for d in os.listdir(work) if os.path.isdir(os.path.join(work, d))]
        if len(tops) != 1:
            raise Unavailable("%s unpacked into %s, not one folder" % (os.path.basename(tarball), tops))
        src = os.path.join(work, tops[0])
        prefix = self.prefix(flavour)
        env = clean_env({"LANG": "C.UTF-8"})
        jobs = str(os.cpu_count() or 2)
        steps = [
            ["./configure", "--prefix=" + prefix] + flavour.options,
            ["make", "-j" + jobs],
            ["make", "install"],
        ]
        for argv in steps:
            say(" ".join(argv))
            code = run_bounded(argv, deadline - time.time(), log=log, env=env, cwd=src)
            if code != 0:
                raise Unavailable("%s %s in %s (log: %s)"
                                  % (" ".join(argv[:2]), "ran out of time" if code is None else "failed",
                                     src, log.name))
        shutil.rmtree(work, ignore_errors=True)

    def prepare(self, flavour):
        """Make sure the flavour is ready; (how, seconds, version): how is 'reused' or
        'made'. Call with the lock held."""
        start = time.time()
        record = self.recorded(flavour)
        if record and record.get("recipe") == flavour.record():
            try:
                return "reused", time.time() - start, self.check(flavour)
            except Unavailable as exc:
                say("%s: making it anew" % exc)
        elif os.path.lexists(self.prefix(flavour)):
            say("%s was made by another recipe or not finished: making it anew" % self.prefix(flavour))
        if os.path.exists(self.record_path(flavour)):
            os.remove(self.record_path(flavour))
        shutil.rmtree(self.prefix(flavour), ignore_errors=True)
        with open(self.log_path(flavour), "w") as log:
            try:
                self.build(flavour, log, start + PREPARE_BOUND)
                version = self.check(flavour)
            except Unavailable:
                self._tell_log(flavour)
                raise
        seconds = time.time() - start
        with open(self.record_path(flavour), "w") as f:
            json.dump({"recipe": flavour.record(), "python": version, "made": time.strftime("%Y-%m-%d %H:%M:%S"),
                       "seconds": round(seconds)}, f, indent=1)
        say("%s made in %.0f s: %s" % (flavour.label, seconds, version))
        return "made", seconds, version

    def _tell_log(self, flavour):
        try:
            with open(self.log_path(flavour), errors="replace") as f:
                tail = f.readlines()[-15:]
        except OSError:
            return
        if tail:
            say("last lines of %s:" % self.log_path(flavour))
            sys.stdout.write("".join("    " + line for line in tail))
            sys.stdout.flush()


def interpreter(flavour=FREETHREADED, cache=None):
    """(label, path of the interpreter) of a ready flavour, made first if need be, or
    (None, why it cannot be had)."""
    cache = cache or Cache()
    try:
        cache.lock()
        try:
            how, seconds, version = cache.prepare(flavour)
        finally:
            cache.unlock()
    except (Unavailable, OSError, subprocess.SubprocessError) as exc:
        return None, "no free-threaded CPython %s: %s" % (flavour.label, exc)
    say("%s %s at %s (%.0f s): %s" % (flavour.label, how, cache.python(flavour), seconds, version.split()[0]))
    return flavour.label, cache.python(flavour)


def test_targets(dist, requirements, venvs):
    """The test command's extra target: [("3.13t", interpreter, its cp313t wheel)], the
    wheel built into `dist` beside the others; [] with the reason printed when the
    interpreter or the wheel cannot be had.

    Its venv (`venvs`/3.13t) is made here with the requirements as wheels only: the
    newest releases of some have no wheel for 3.13t yet, and their sources need a Rust
    toolchain; the test command's own install then finds them there. PYTHON_GIL is
    unset for the run, so that the interpreter decides: without the GIL from start-up,
    with it once a module that does not declare it can run without it is imported."""
    import release_wheels
    label, python = interpreter()
    if label is None:
        print(python, flush=True)
        return []
    os.environ.pop("PYTHON_GIL", None)
    venv = os.path.join(venvs, label)
    venv_python = os.path.join(venv, "bin", "python")
    pip = [venv_python, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    # A venv of an interpreter that was made anew, or half made, is made again.
    if not os.path.exists(venv_python) or run_bounded(
            [venv_python, "-m", "pip", "--version"], CHECK_TIMEOUT, env=clean_env(),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
        shutil.rmtree(venv, ignore_errors=True)
        steps = [[python, "-m", "venv", venv], pip + ["--upgrade", "pip"]]
    else:
        steps = []
    steps.append(pip + ["--only-binary=:all:"] + list(requirements))
    for argv in steps:
        if run_bounded(argv, APT_TIMEOUT, env=clean_env()) != 0:
            print("%s: %s failed" % (label, " ".join(argv)), flush=True)
            return []
    try:
        wheel = release_wheels.build_free_threaded(dist, python)
    except release_wheels.ReleaseError as exc:
        print("no cp313t wheel: %s" % exc, flush=True)
        return []
    return [(label, python, wheel)]


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_OUT = os.path.join(ROOT, "bench", "results", "freethreaded-3.13")
BENCH_ARGS = ["--only", "1", "--only", "2", "--only", "3", "--only", "4"]
BENCH_TIMEOUT = 30 * 60


def gil_python():
    """A CPython 3.13 with the GIL (not free-threaded, not a debug build) at hand, or None."""
    import interpreters
    found, _problems = interpreters.discover()
    for interp in found:
        if interp.version == (3, 13) and interp.key[1] == "" and not interp.lacks(headers=True):
            return interp.path
    return None


def bench_on(label, python, args, out):
    """Install the module from the sources into a venv of `python` (build/bench-LABEL: pip
    gives the version-specific build on a free-threaded interpreter, the stable-ABI one
    elsewhere) and run bench/run.py ARGS --out OUT there, with PYTHON_GIL unset."""
    venv = os.path.join(ROOT, "build", "bench-" + label)
    py = os.path.join(venv, "bin", "python")
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    steps = [] if os.path.exists(py) else [[python, "-m", "venv", venv], pip + ["--upgrade", "pip"]]
    steps.append(pip + ["--force-reinstall", "--no-deps", "-C", "build-dir=" + os.path.join(venv, "cmake"), ROOT])
    # Run from the output folder so that the installed module is imported, not the source tree.
    os.makedirs(out, exist_ok=True)
    steps.append([py, os.path.join(ROOT, "bench", "run.py")] + args + ["--out", out])
    for argv in steps:
        if run_bounded(argv, BENCH_TIMEOUT, env=clean_env(), cwd=out) != 0:
            raise Unavailable("%s failed" % " ".join(argv[:4]))


def bench(argv):
    """bench [--gil EXE] [-- bench/run.py arguments]: workloads 1 to 4 (or the arguments
    given) on the free-threaded 3.13 with the GIL off, then on a CPython 3.13 with the GIL,
    one run after the other, into bench/results/freethreaded-3.13 and its folder gil/; then
    the side-by-side table of bench/README.md."""
    rest = argv[argv.index("--") + 1:] if "--" in argv else []
    own = argv[:argv.index("--")] if "--" in argv else argv
    gil = own[own.index("--gil") + 1] if "--gil" in own else gil_python()
    if gil is None:
        sys.exit("[freethreaded] bench: no CPython 3.13 with the GIL at hand (name one with --gil EXE)")
    if not shutil.which(gil):
        sys.exit("[freethreaded] bench: %s is not an interpreter that runs here" % gil)
    label, python = interpreter(FREETHREADED)
    if label is None:
        sys.exit("[freethreaded] " + python)
    args = rest or BENCH_ARGS
    # A quick run (a smoke test) leaves the published results and bench/README.md alone.
    quick = "--quick" in args
    out = os.path.join(tempfile.gettempdir(), "holvek-bench-freethreaded") if quick else BENCH_OUT
    try:
        bench_on(label, python, args, out)
        bench_on("3.13", gil, args, os.path.join(out, "gil"))
    except Unavailable as exc:
        sys.exit("[freethreaded] bench: %s" % exc)
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    from holvek_bench import threads
    if quick:
        print(threads.side_by_side(out, os.path.join(out, "gil")))
    else:
        print(threads.publish(out, os.path.join(out, "gil"), os.path.join(ROOT, "bench", "README.md")))
    return 0


def main(argv):
    if argv and argv[0] == "bench":
        return bench(argv[1:])
    if not argv or argv[0] not in ("prepare", "path") or set(argv[1:]) - {"--tsan"}:
        sys.exit(__doc__)
    flavour = THREAD_SANITIZER if "--tsan" in argv[1:] else FREETHREADED
    label, found = interpreter(flavour)
    if label is None:
        sys.exit("[freethreaded] " + found)
    if argv[0] == "path":
        print(found)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
