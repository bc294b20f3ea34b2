#!/usr/bin/env python3
"""CPython 3.14, its debug build and CPython 3.15, from Debian's archive, for the test command.

pyenv cannot provide these interpreters here, and the machine's own Python must stay as it
is, so they live in a Debian root of their own: `debootstrap` makes a trixie system, the
sid suite is added inside it, and apt installs python3.14, python3.14-venv and
python3.14-dbg there; python3.15, python3.15-venv and python3.15-dev are added to a root
that lacks them (a root made before keeps its packages), and so are the compiler and
CMake with which tools/release_wheels.py builds the cp315-abi3.abi3t wheel there. The root is made once per machine, in a cache folder outside the
repository (~/.cache/holvek-debian-root, or $HOLVEK_DEBIAN_ROOT), and made anew when it is
missing, half made or does not run its interpreters. Preparing it is bounded in time and
says plainly when Debian's archive cannot be reached.

Commands run inside the root through `unshare --mount` and `chroot`: /proc, /dev, a fresh
/tmp and the folders they need (the repository, the wheels) are mounted in a mount
namespace of their own, so every mount goes away with the last process, however the run
ends. The repository appears inside at the same path, so the venvs of these targets sit
beside the others, under .venvs/3.14, .venvs/3.14-debug and .venvs/3.15.

pip inside the root cannot reach the package index, so the test requirements are
downloaded on this machine for each of the root's interpreters (cp314, cp315 and their
platform tags, a wheelhouse per Python tag) and installed inside without an index. On
the debug interpreter a requirement without a wheel for it is left out, and the tests that need it skip (pip there takes the cp314 wheels too,
since Debian's debug build loads release extensions, so numpy does install today).

    python3 tools/debian_python.py prepare            # make the root (or check it), timed
    python3 tools/debian_python.py test WHEEL... [-- pytest arguments]
    python3 tools/debian_python.py bench WHEEL... [-- bench/run.py arguments]
    python3 tools/debian_python.py run -- COMMAND...  # any command inside the root

The test command calls run_targets() with the wheels it built. On 3.15 pip must take the
abi3.abi3t wheel, which is the one for the GIL and the free-threaded 3.15 alike.
"""
from __future__ import annotations

import fcntl
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tooling  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIRROR = os.environ.get("HOLVEK_DEBIAN_MIRROR", "http://deb.debian.org/debian").rstrip("/")
SUITE = "trixie"
EXTRA_SUITE = "sid"
PACKAGES = ["python3.14", "python3.14-venv", "python3.14-dbg"]
# Only the benchmark needs these: it compiles its floor module against the interpreter.
BENCH_PACKAGES = ["gcc", "libc6-dev", "libpython3.14-dev"]
# CPython 3.15 (with the GIL), added to the root on first use: its tests, and the build of
# the abi3t wheel with its headers (tools/release_wheels.py, which brings its own compiler
# with its own C library headers; CMake and ninja come from PyPI).
PACKAGES_315 = ["python3.15", "python3.15-venv", "python3.15-dev"]
CHECKS_315 = [["/usr/bin/python3.15", "-c", "import ensurepip, venv, sysconfig; "
               "import os; assert os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h'))"]]


class Recipe:
    """What a root is made of: a Debian suite of one architecture (None: the machine's),
    an optional second suite pinned low for the packages taken from it, the packages,
    the commands that must run inside for the root to count as working, and the
    personality (`setarch`) its commands run under. A root made by another recipe is
    made anew."""

    def __init__(self, folder, packages, checks, arch=None, extra_suite=None, personality=None, suite=SUITE):
        self.folder = folder
        self.suite = suite
        self.packages = list(packages)
        self.checks = [list(c) for c in checks]
        self.arch = arch
        self.extra_suite = extra_suite
        self.personality = personality

    def record(self):
        made = {"version": 1, "suite": self.suite, "extra_suite": self.extra_suite, "packages": self.packages}
        if self.arch:
            made["arch"] = self.arch
        return made


# CPython 3.14 and its debug build, taken from sid.
RECIPE = Recipe("holvek-debian-root", PACKAGES, [
    ["/usr/bin/python3.14", "-c", "import ensurepip, venv, ctypes, _testcapi"],
    ["/usr/bin/python3.14-dbg", "-c", "import sys, ensurepip, _testcapi; sys.gettotalrefcount"],
], extra_suite=EXTRA_SUITE)

PYTHON_TAG = "cp314"
# (label, interpreter inside the root, its flags, whether wheels may be missing for it,
# the ABI tag that the installed wheel must carry, or None)
TARGETS = [
    ("3.14", "/usr/bin/python3.14", [], False, None),
    ("3.14-debug", "/usr/bin/python3.14-dbg", ["-X", "dev"], True, None),
    ("3.15", "/usr/bin/python3.15", [], False, "abi3t"),
]


def python_tag(interpreter):
    """cp314 for /usr/bin/python3.14 and its debug build, cp315 for /usr/bin/python3.15."""
    version = os.path.basename(interpreter)[len("python"):].split("-")[0]
    return "cp" + version.replace(".", "")

# Bounds in seconds. Preparing took about three minutes where it was measured.
PREPARE_BOUND = 30 * 60
PROBE_TIMEOUT = 30
INSTALL_TIMEOUT = 10 * 60
SUITE_TIMEOUT = 40 * 60
LOCK_WAIT = PREPARE_BOUND + 5 * 60

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Unavailable(Exception):
    """The root cannot be prepared or used; the message says why."""


class Unsupported(Unavailable):
    """The root cannot be made or entered on this machine or by this user at all (not a
    failure of the run: its targets are skipped); `enable` says what would make it."""

    def __init__(self, reason, enable):
        super().__init__(reason)
        self.enable = enable


def require_support():
    """Unsupported unless this process can make and enter a root: it runs as root, and
    the machine has unshare, chroot and either debootstrap or apt-get to install it."""
    if os.geteuid() != 0:
        raise Unsupported("making and entering a Debian root needs root (debootstrap, chroot and mounts)",
                          tooling.AS_ROOT)
    for name in ("unshare", "chroot"):
        if not find_tool(name):
            raise Unsupported("%s is not installed" % name, "install util-linux and coreutils")
    if not (find_tool("debootstrap") or find_tool("apt-get")):
        raise Unsupported("debootstrap is not installed and there is no apt-get to install it with",
                          "install debootstrap")


def cache_dir(recipe=RECIPE):
    """The cache folder of a recipe's root: $HOLVEK_DEBIAN_ROOT for the 3.14 root and a
    folder of the recipe's name beside it for any other; else under ~/.cache."""
    explicit = os.environ.get("HOLVEK_DEBIAN_ROOT")
    if explicit:
        explicit = os.path.abspath(explicit)
        return explicit if recipe is RECIPE else os.path.join(os.path.dirname(explicit), recipe.folder)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, recipe.folder)


def say(text):
    print("[debian-root] " + text, flush=True)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_bounded(cmd, timeout, log=None, **kw):
    """Run cmd in a process group of its own, killed whole when the time is up.

    Output goes to the open file `log` when given, else to ours. Returns the exit code,
    or None when the time ran out. `shown` is how the command is written out."""
    shown = kw.pop("shown", None) or " ".join(shlex.quote(c) for c in cmd)
    if log is not None:
        log.write("+ " + shown + "\n")
        log.flush()
        kw.setdefault("stdout", log)
        kw.setdefault("stderr", subprocess.STDOUT)
    else:
        print("+", shown, flush=True)
    proc = subprocess.Popen(cmd, start_new_session=True, stdin=subprocess.DEVNULL, **kw)
    try:
        return proc.wait(timeout=max(1, timeout))
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        proc.wait()
        return None
    except BaseException:
        _kill_group(proc)
        proc.wait()
        raise


class Root:
    """A Debian root folder and the way to run commands in it."""

    def __init__(self, path, personality=None):
        self.path = path
        self.personality = personality

    def command(self, argv, binds=(), env=None, cwd="/"):
        """The host command that runs argv inside the root.

        A private mount namespace holds /proc, /dev, a fresh /tmp and every folder of
        `binds` (mounted at its own path); chroot then enters the root with a clean
        environment, under the root's personality if it has one (`setarch i686` makes
        the machine name that a 32-bit root's tools see i686)."""
        environment = {"HOME": "/root", "PATH": SYSTEM_PATH, "LANG": "C.UTF-8", "TERM": "dumb"}
        # Set on some processors here because older OpenBLAS builds misbehave on them.
        for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
            if name in os.environ:
                environment[name] = os.environ[name]
        environment.update(env or {})
        lines = [
            "set -e",
            'R="$1"; shift',
            'mount -t proc proc "$R/proc"',
            'mount --rbind /dev "$R/dev"',
            'mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"',
        ]
        for folder in binds:
            q = shlex.quote(folder)
            lines.append('mkdir -p "$R"%s && mount --bind %s "$R"%s' % (q, q, q))
        lines.append('cd "$R" && exec chroot "$R" /bin/sh -c %s "$@"' % shlex.quote('cd "$0" && exec "$@"'))
        script = "\n".join(lines)
        env_args = ["/usr/bin/env", "-i"] + ["%s=%s" % kv for kv in sorted(environment.items())]
        personality = ["setarch", self.personality] if self.personality else []
        return personality + ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                              self.path, cwd] + env_args + list(argv)

    def run(self, argv, timeout, log=None, binds=(), env=None, cwd="/", **kw):
        shown = "(in %s) %s" % (self.path, " ".join(shlex.quote(a) for a in argv))
        return run_bounded(self.command(argv, binds, env, cwd), timeout, log=log, shown=shown, **kw)

    def output(self, argv, timeout=120, binds=()):
        """stdout of argv run inside the root; Unavailable when it fails."""
        r = subprocess.run(self.command(argv, binds), capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise Unavailable("%s failed inside the root: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()[-800:]))
        return r.stdout

    def apt_install(self, packages, log, timeout, suite=EXTRA_SUITE):
        target = ["-t", suite] if suite else []
        code = self.run(["apt-get", "install", "-y"] + target + list(packages), timeout, log=log,
                        env={"DEBIAN_FRONTEND": "noninteractive"})
        if code != 0:
            raise Unavailable("apt-get install %s inside the root %s (log: %s)"
                              % (" ".join(packages), "timed out" if code is None else "failed", log.name))


def mounts_below(path):
    """Mount points at or below path, as this process's mount table lists them."""
    prefix = path.rstrip("/") + "/"
    found = []
    with open("/proc/self/mounts") as f:
        for line in f:
            point = line.split()[1].encode().decode("unicode_escape")
            if point == path or point.startswith(prefix):
                found.append(point)
    return found


def remove_tree(path):
    """Remove a root folder, never through a mount that was left in it."""
    if not os.path.lexists(path):
        return
    left = mounts_below(path)
    if left:
        raise Unavailable("cannot remove %s: still mounted there: %s (unmount them first)" % (path, ", ".join(left)))
    subprocess.run(["rm", "-rf", "--one-file-system", path], check=True)


def find_tool(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + os.pathsep + SYSTEM_PATH)


def ensure_debootstrap(log, deadline):
    tool = find_tool("debootstrap")
    if tool:
        return tool
    apt = find_tool("apt-get")
    if not apt:
        raise Unavailable("debootstrap is not installed and there is no apt-get to install it with")
    say("installing debootstrap with apt-get")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for cmd in ([apt, "update"], [apt, "install", "-y", "--no-install-recommends", "debootstrap"]):
        code = run_bounded(cmd, min(INSTALL_TIMEOUT, deadline - time.time()), log=log, env=env)
        if code != 0:
            raise Unavailable("%s %s (log: %s)" % (" ".join(cmd), "timed out" if code is None else "failed", log.name))
    tool = find_tool("debootstrap")
    if not tool:
        raise Unavailable("apt-get installed debootstrap but it is not on PATH")
    return tool


def probe_archive(suites):
    """Unavailable, naming the archive, when its release files cannot be fetched."""
    for suite in suites:
        url = "%s/dists/%s/InRelease" % (MIRROR, suite)
        try:
            with urllib.request.urlopen(url, timeout=PROBE_TIMEOUT) as r:
                r.read(1)
        except (urllib.error.URLError, OSError) as exc:
            raise Unavailable("Debian's archive cannot be reached: %s: %s (set HOLVEK_DEBIAN_MIRROR to use "
                              "another mirror)" % (url, getattr(exc, "reason", exc)))


def build_root(target, log, deadline, recipe=RECIPE):
    """Make a root at target: debootstrap of the recipe's suite, its extra suite added, the packages."""
    require_support()
    debootstrap = ensure_debootstrap(log, deadline)
    probe_archive((recipe.suite, recipe.extra_suite) if recipe.extra_suite else (recipe.suite,))
    arch = ["--arch=" + recipe.arch] if recipe.arch else []
    say("debootstrap %s%s from %s into %s"
        % (recipe.suite, " (%s)" % recipe.arch if recipe.arch else "", MIRROR, target))
    code = run_bounded([debootstrap, "--variant=minbase"] + arch + [recipe.suite, target, MIRROR],
                       deadline - time.time(), log=log)
    if code != 0:
        raise Unavailable("debootstrap %s (log: %s)" % ("timed out" if code is None else "failed", log.name))
    apt = os.path.join(target, "etc", "apt")
    with open(os.path.join(apt, "sources.list"), "w") as f:
        f.write("deb %s %s main\n" % (MIRROR, recipe.suite))
        if recipe.extra_suite:
            # sid's release file may be past its validity date on the mirror reached.
            f.write("deb [check-valid-until=no] %s %s main\n" % (MIRROR, recipe.extra_suite))
    if recipe.extra_suite:
        with open(os.path.join(apt, "preferences.d", "holvek-extra-suite"), "w") as f:
            f.write("Package: *\nPin: release n=%s\nPin-Priority: 100\n" % recipe.extra_suite)
    with open(os.path.join(apt, "apt.conf.d", "90holvek"), "w") as f:
        f.write('APT::Install-Recommends "false";\nAPT::Install-Suggests "false";\n'
                'Acquire::Retries "3";\nAcquire::http::Timeout "60";\n')
    root = Root(target, recipe.personality)
    say("apt-get update; apt-get install%s %s"
        % (" -t " + recipe.extra_suite if recipe.extra_suite else "", " ".join(recipe.packages)))
    code = root.run(["apt-get", "update"], min(INSTALL_TIMEOUT, deadline - time.time()), log=log)
    if code != 0:
        raise Unavailable("apt-get update inside the root %s (log: %s)" % ("timed out" if code is None else "failed", log.name))
    root.apt_install(recipe.packages, log, min(INSTALL_TIMEOUT, deadline - time.time()), recipe.extra_suite)
    root.run(["apt-get", "clean"], 120, log=log)
    check_root(root, recipe)


def check_root(root, recipe=RECIPE):
    """Unavailable unless every check of the recipe runs inside the root."""
    for argv in recipe.checks:
        root.output(argv)


class Cache:
    """The cache folder: the root, its record, the downloaded wheels, a lock and a log.

    The lock is held exclusively while the root is checked, made or changed, and shared
    while it is used, so test runs of several clones can share one root."""

    def __init__(self, path=None, recipe=RECIPE):
        self.recipe = recipe
        self.path = path or cache_dir(recipe)
        self.root = Root(os.path.join(self.path, "root"), recipe.personality)
        self.record = os.path.join(self.path, "root.json")
        self.wheelhouse = self.wheelhouse_for(PYTHON_TAG)
        self.log_path = os.path.join(self.path, "prepare.log")
        self._lock = None

    def wheelhouse_for(self, tag):
        """The folder of downloaded wheels for the interpreters of Python tag `tag` (cp314)."""
        return os.path.join(self.path, "wheelhouse-" + tag)

    def lock(self, exclusive):
        os.makedirs(self.path, exist_ok=True)
        if self._lock is None:
            self._lock = open(os.path.join(self.path, "lock"), "w")
        tooling.lock_folder(self._lock, self.path, exclusive=exclusive, wait=LOCK_WAIT, say=say,
                            error=Unavailable)

    def unlock(self):
        if self._lock is not None:
            fcntl.flock(self._lock, fcntl.LOCK_UN)

    def recorded(self):
        try:
            with open(self.record) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def prepare(self):
        """Make sure the root is ready; returns (how, seconds): 'reused' or 'made'.

        Call with the exclusive lock held."""
        start = time.time()
        record = self.recorded()
        if record and record.get("recipe") == self.recipe.record() and os.path.isdir(self.root.path):
            try:
                check_root(self.root, self.recipe)
                return "reused", time.time() - start
            except (Unavailable, subprocess.TimeoutExpired) as exc:
                say("the root at %s does not work (%s): making it anew" % (self.root.path, exc))
        elif os.path.lexists(self.root.path):
            say("the root at %s was made by another recipe or not finished: making it anew" % self.root.path)
        if os.path.exists(self.record):
            os.remove(self.record)
        remove_tree(self.root.path)
        building = self.root.path + ".building"
        remove_tree(building)
        deadline = start + PREPARE_BOUND
        with open(self.log_path, "w") as log:
            try:
                build_root(building, log, deadline, self.recipe)
            except Unavailable:
                self._tell_log()
                raise
        os.rename(building, self.root.path)
        version = self.root.output([self.recipe.checks[0][0], "-VV"]).strip()
        with open(self.record, "w") as f:
            json.dump({"recipe": self.recipe.record(), "python": version, "made": time.strftime("%Y-%m-%d %H:%M:%S"),
                       "seconds": round(time.time() - start)}, f, indent=1)
        say("made in %.0f s: %s" % (time.time() - start, version))
        return "made", time.time() - start

    def _tell_log(self):
        try:
            with open(self.log_path) as f:
                tail = f.readlines()[-15:]
        except OSError:
            return
        if not tail:
            return
        say("last lines of %s:" % self.log_path)
        sys.stdout.write("".join("    " + line for line in tail))
        sys.stdout.flush()

    def ensure_packages(self, packages):
        """Install more packages into the root (exclusive lock held)."""
        missing = []
        for name in packages:
            r = subprocess.run(self.root.command(["dpkg-query", "-W", "-f", "${Status}", name]),
                               capture_output=True, text=True)
            if "install ok installed" not in r.stdout:
                missing.append(name)
        if missing:
            say("installing %s into the root" % " ".join(missing))
            with open(self.log_path, "a") as log:
                code = self.root.run(["apt-get", "update"], INSTALL_TIMEOUT, log=log)
                if code != 0:
                    raise Unavailable("apt-get update inside the root failed (log: %s)" % self.log_path)
                self.root.apt_install(missing, log, INSTALL_TIMEOUT, self.recipe.extra_suite)

    def platform_tags(self, interpreter="/usr/bin/python3.14"):
        """The platform tags that `interpreter` in the root accepts, best first."""
        code = ("import importlib.machinery as m, sysconfig, platform\n"
                "arch = sysconfig.get_platform().split('-', 1)[1].replace('-', '_')\n"
                "libc, ver = platform.libc_ver()\n"
                "major, minor = (int(x) for x in ver.split('.')[:2])\n"
                "tags = ['manylinux_%d_%d_%s' % (major, m, arch) for m in range(minor, 16, -1)]\n"
                "tags += ['manylinux2014_' + arch, 'linux_' + arch]\n"
                "print(' '.join(tags))\n")
        return self.root.output([interpreter, "-c", code]).split()

    def download(self, requirements, interpreter="/usr/bin/python3.14"):
        """Fetch wheels of requirements (and theirs) for `interpreter` (cp314 by default)
        into the wheelhouse of its Python tag, which is returned.

        When the index cannot be reached, the wheels already there are used."""
        tag = python_tag(interpreter)
        wheelhouse = self.wheelhouse_for(tag)
        os.makedirs(wheelhouse, exist_ok=True)
        version = "%s.%s" % (tag[2], tag[3:])
        cmd = [sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check",
               "--only-binary=:all:", "--python-version", version, "--implementation", "cp",
               "--abi", tag, "--abi", "abi3", "--abi", "none", "-d", wheelhouse]
        for platform in self.platform_tags(interpreter):
            cmd += ["--platform", platform]
        if run_bounded(cmd + list(requirements), INSTALL_TIMEOUT) == 0:
            return wheelhouse
        # One by one, so that a package without a wheel for the tag costs only itself.
        failed = [req for req in requirements if run_bounded(cmd + [req], INSTALL_TIMEOUT) != 0]
        if len(failed) == len(requirements) and not os.listdir(wheelhouse):
            raise Unavailable("pip download of %s for %s failed" % (" ".join(requirements), tag))
        say("no wheel downloaded for %s: %s (the wheels already in %s are used)"
            % (tag, " ".join(failed), wheelhouse))
        return wheelhouse


def requirement_name(req):
    for sep in "<>=!~;[ ":
        req = req.split(sep, 1)[0]
    return req


def distribution_of(wheel):
    return os.path.basename(wheel).split("-", 1)[0]


class Target:
    """One interpreter of the root, with its venv under the repository's .venvs/."""

    def __init__(self, cache, label, interpreter, flags, may_lack_wheels, repo=REPO, abi=None):
        self.cache = cache
        self.label = label
        self.interpreter = interpreter
        self.flags = flags
        self.may_lack_wheels = may_lack_wheels
        self.abi = abi
        self.wheelhouse = cache.wheelhouse_for(python_tag(interpreter))
        self.repo = repo
        self.venv = os.path.join(repo, ".venvs", label)
        self.python = os.path.join(self.venv, "bin", "python")

    def run(self, argv, binds, timeout=INSTALL_TIMEOUT, cwd=None):
        binds = [self.repo, self.wheelhouse] + [b for b in binds if not b.startswith(self.repo + os.sep)]
        return self.cache.root.run(argv, timeout, binds=binds, cwd=cwd or self.repo,
                                   env={"PATH": os.path.join(self.venv, "bin") + ":" + SYSTEM_PATH,
                                        "PYTHONUNBUFFERED": "1"})

    def make_venv(self):
        # A venv made by an earlier root or interpreter that no longer runs is made anew.
        probe = subprocess.run(self.cache.root.command([self.python, "-c", "import pip"], binds=[self.repo]),
                               capture_output=True, stdin=subprocess.DEVNULL)
        if probe.returncode == 0:
            return True
        shutil.rmtree(self.venv, ignore_errors=True)
        return self.run([self.interpreter, "-m", "venv", self.venv], []) == 0

    def pip_install(self, args, binds):
        return self.run([self.python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                         "--no-index"] + args, binds) == 0

    def install_requirements(self, requirements):
        links = ["--find-links", self.wheelhouse]
        if self.pip_install(links + list(requirements), []):
            return True
        if not self.may_lack_wheels:
            return False
        # One by one: a requirement without a wheel for this interpreter is left out.
        for req in requirements:
            if not self.pip_install(links + [req], []):
                print("%s: no wheel of %s for this interpreter; the tests that need it skip"
                      % (self.label, requirement_name(req)), flush=True)
        return True

    def install_wheel(self, wheels):
        """Install the project from the given wheels as pip would choose among them.

        They are offered in a folder of their own, so nothing else beside them counts."""
        offered = tempfile.mkdtemp(prefix="offered-", dir=self.cache.path)
        try:
            for wheel in wheels:
                shutil.copy(wheel, offered)
            name = distribution_of(wheels[0])
            args = ["--force-reinstall", "--no-deps", "--find-links", offered, name]
            if not self.pip_install(args, [offered]):
                return False
        finally:
            shutil.rmtree(offered, ignore_errors=True)
        code = ("import importlib.metadata as m\n"
                "w = m.distribution(%r).read_text('WHEEL')\n"
                "print(' '.join(l.split(':', 1)[1].strip() for l in w.splitlines() if l.startswith('Tag:')))\n" % name)
        tag = self.cache.root.output([self.python, "-c", code], binds=[self.repo]).strip()
        print("%s: installed %s, wheel tag %s" % (self.label, name, tag), flush=True)
        if self.abi and not any(t.split("-")[1] == self.abi for t in tag.split()):
            print("%s: pip took a wheel without the %s ABI tag" % (self.label, self.abi), flush=True)
            return False
        return True

    def test(self, wheels, requirements, pytest_args):
        if not self.make_venv():
            return False
        if not self.install_requirements(requirements):
            return False
        if not self.install_wheel(wheels):
            return False
        # Run from the tests folder so the installed module is imported, not the source tree.
        tests = os.path.join(self.repo, "tests")
        argv = [self.python] + self.flags + ["-m", "pytest", "-p", "no:cacheprovider"] + list(pytest_args) + [tests]
        code = self.run(argv, [], timeout=SUITE_TIMEOUT, cwd=tests)
        if code is None:
            print("%s: the suite did not finish within %d s" % (self.label, SUITE_TIMEOUT), flush=True)
        return code == 0


def _as_list(wheels):
    return [wheels] if isinstance(wheels, str) else list(wheels)


def open_cache(requirements, extra_packages=(), interpreters=("/usr/bin/python3.14",)):
    """The cache with a ready root, CPython 3.15 in it, and the wheelhouse of each of
    `interpreters`, its lock held shared; (cache, how, seconds)."""
    cache = Cache()
    cache.lock(exclusive=True)
    how, secs = cache.prepare()
    cache.ensure_packages(PACKAGES_315 + list(extra_packages))
    check_root(cache.root, Recipe(cache.recipe.folder, (), CHECKS_315))
    for interpreter in sorted(set(interpreters)):
        cache.download(requirements, interpreter)
    cache.lock(exclusive=False)
    return cache, how, secs


def run_targets(wheels, requirements, pytest_args, repo=REPO):
    """Run the suite on 3.14, 3.14-debug and 3.15 with the wheels given (pip picks among them).

    Returns a tooling.Result per target for the test command's summary. A root that
    cannot be made here (Unsupported) skips every target, one that fails to be prepared
    fails them, and the reason is printed."""
    wheels = _as_list(wheels)
    results = []
    start = time.time()
    names = " and ".join(t[0] for t in TARGETS)
    print("\n=== Debian root for %s ===" % ", ".join(t[0] for t in TARGETS), flush=True)
    try:
        require_support()
        cache, how, secs = open_cache(requirements, interpreters=[t[1] for t in TARGETS])
    except Unsupported as exc:
        say("cannot run %s here: %s" % (names, exc))
        return [tooling.Result(label, "SKIPPED", 0, str(exc), exc.enable) for label, *_ in TARGETS]
    except (Unavailable, subprocess.SubprocessError, OSError) as exc:
        say("cannot run %s: %s" % (names, exc))
        return [tooling.Result(label, "FAILED", time.time() - start, "the Debian root: %s" % exc)
                for label, *_ in TARGETS]
    say("%s at %s (%.0f s)" % ("made" if how == "made" else "ready", cache.root.path, secs))
    try:
        for label, interpreter, flags, may_lack, abi in TARGETS:
            t0 = time.time()
            print("\n=== %s (%s %s, Debian root) ===" % (label, interpreter, " ".join(flags)), flush=True)
            target = Target(cache, label, interpreter, flags, may_lack, repo, abi)
            reason = ""
            try:
                ok = target.test(wheels, requirements, pytest_args)
            except (Unavailable, subprocess.SubprocessError, OSError) as exc:
                print("%s: %s" % (label, exc), flush=True)
                ok, reason = False, str(exc)
            results.append(tooling.Result(label, "passed" if ok else "FAILED", time.time() - t0, reason))
    finally:
        cache.unlock()
    return results


def _split(argv):
    if "--" in argv:
        i = argv.index("--")
        return argv[:i], argv[i + 1:]
    return argv, []


def main(argv):
    if not argv or argv[0] not in ("prepare", "test", "bench", "run"):
        sys.exit(__doc__)
    verb, (args, rest) = argv[0], _split(argv[1:])
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    if verb == "prepare":
        cache = Cache()
        cache.lock(exclusive=True)
        try:
            how, secs = cache.prepare()
        except Unavailable as exc:
            sys.exit("[debian-root] %s" % exc)
        say("%s: %s in %.0f s" % (cache.root.path, how, secs))
        return 0
    if verb == "run":
        cache = Cache()
        cache.lock(exclusive=True)
        cache.prepare()
        cache.lock(exclusive=False)
        return cache.root.run(rest, SUITE_TIMEOUT, binds=[REPO, cache.wheelhouse], cwd=REPO) or 0
    if not args:
        sys.exit("give the wheel(s) to install")
    if verb == "test":
        from run_tests import test_requirements
        results = run_targets(args, test_requirements(), rest or ["-q"])
        for r in results:
            print("%-24s %s (%.0fs)%s" % (r.label, r.status, r.seconds, ": " + r.reason if r.reason else ""))
        return 0 if all(r.status == "passed" for r in results) else 1
    # bench: the release interpreter, the module's wheel and the peers of pyproject's bench extra.
    requirements = bench_requirements()
    cache, how, secs = open_cache(requirements, BENCH_PACKAGES)
    label, interpreter, flags, _, _ = TARGETS[0]
    target = Target(cache, label + "-bench", interpreter, flags, True)
    if not (target.make_venv() and target.install_requirements(requirements) and target.install_wheel(args)):
        return 1
    return target.run([target.python, os.path.join(REPO, "bench", "run.py")] + rest, [],
                      timeout=SUITE_TIMEOUT) or 0


def bench_requirements():
    try:
        import tomllib
    except ImportError:  # before 3.11
        import tomli as tomllib
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
        extras = tomllib.load(f)["project"]["optional-dependencies"]
    return extras["bench"]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
