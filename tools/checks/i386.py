#!/usr/bin/env python3
"""Build the module for 32-bit x86 Linux and run the whole suite on a 32-bit CPython.

    python3 tools/checks/i386.py [--wheel PATH ...] [-- pytest arguments...]

(pytest runs over the whole tests/ folder; choose tests with -k: `-- -q -k plan`.)

Pointers, sizes and the layout of the native structures are 4 bytes narrower there,
which no 64-bit run shows. The interpreter is Debian's python3.13 for i386, in a Debian
root of its own made with debootstrap (tools/debian_python.py, the same machinery as
the 3.14 root; ~/.cache/holvek-debian-root-i386), whose commands run under
`setarch i686`. Inside it the module is built from the sources with Debian's g++ and
cmake, with warnings as errors, into a cp312-abi3 linux_i686 wheel (the level pip
takes for 3.13) and a cp39-abi3 one (the argument-tuple convention); each in turn is
installed into .venvs/3.13-i386 and the suite runs with it.

pip inside the root reaches no package index, so the build and test requirements are
downloaded on this machine, for cp313 on i686, and installed inside without an index.
A requirement with no i686 wheel is built inside from its source distribution when it
is named in FROM_SOURCE (greenlet: the re-entry tests need it), and otherwise left out,
so that the tests that need it skip, when it is named in MAY_BE_LEFT_OUT (numpy). Any
other requirement that cannot be had (a download that failed, an index out of reach)
fails the check: its tests would skip and the suite pass without them. The --wheel arguments of the test runner
are accepted and not used: the wheels it built are 64-bit.
"""
from __future__ import annotations

import argparse
import glob
import os
import shutil
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import debian_python as debian  # noqa: E402
import release_wheels  # noqa: E402

INTERPRETER = "/usr/bin/python3.13"
VERSION = "3.13"
TAG = "cp313"
# The levels built and tested: cp312, the one pip takes on 3.13, and cp39, which enters
# the methods with an argument tuple and a keyword dict and looks functions up at run
# time (what 32-bit Windows also gets on 3.9): (level, extra pip wheel arguments).
LEVELS = [("cp312", []), ("cp39", ["-C", "wheel.py-api=cp39"])]
RECIPE = debian.Recipe(
    "holvek-debian-root-i386",
    ["python3.13", "python3.13-venv", "python3.13-dev", "g++", "cmake", "make", "ninja-build"],
    [[INTERPRETER, "-c",
      "import ensurepip, venv, ctypes, struct, sysconfig\n"
      "assert struct.calcsize('P') == 4, struct.calcsize('P')\n"
      "assert sysconfig.get_platform() == 'linux-i686', sysconfig.get_platform()"]],
    # trixie keeps i386 packages; the 3.14 root may move to a later suite without this one.
    arch="i386", personality="i686", suite="trixie")
FROM_SOURCE = {"greenlet"}
# Requirements without an i686 wheel whose tests skip on 32-bit x86 Linux.
MAY_BE_LEFT_OUT = {"numpy"}
# What building a source distribution of FROM_SOURCE takes.
SOURCE_BUILD_REQUIREMENTS = ["setuptools", "wheel"]

VENV = os.path.join(ROOT, ".venvs", VERSION + "-i386")
PYTHON = os.path.join(VENV, "bin", "python")
BUILD = os.path.join(ROOT, "build", "i386")
WHEELS = os.path.join(BUILD, "wheel")


def say(text):
    print("[i386] " + text, flush=True)


def platform_tags(root):
    """The platform tags the root's interpreter accepts, best first."""
    code = ("import platform\n"
            "major, minor = (int(x) for x in platform.libc_ver()[1].split('.')[:2])\n"
            "tags = ['manylinux_%d_%d_i686' % (major, m) for m in range(minor, 4, -1)]\n"
            "print(' '.join(tags + ['linux_i686']))\n")
    return root.output([INTERPRETER, "-c", code]).split()


def download(root, wheelhouse, requirements):
    """Wheels of `requirements` for cp313 on i686 (sources for FROM_SOURCE without one)
    into `wheelhouse`. Returns the requirements that can be installed inside."""
    os.makedirs(wheelhouse, exist_ok=True)
    pip = [sys.executable, "-m", "pip", "download", "-q", "--disable-pip-version-check", "-d", wheelhouse]
    binary = pip + ["--only-binary=:all:", "--python-version", VERSION, "--implementation", "cp",
                    "--abi", TAG, "--abi", "abi3", "--abi", "none"]
    for tag in platform_tags(root):
        binary += ["--platform", tag]
    usable = []
    for req in requirements:
        if debian.run_bounded(binary + [req], debian.INSTALL_TIMEOUT) == 0:
            usable.append(req)
        elif debian.requirement_name(req) in FROM_SOURCE and debian.run_bounded(
                pip + ["--no-binary=:all:", "--no-deps", req], debian.INSTALL_TIMEOUT) == 0 and debian.run_bounded(
                binary + SOURCE_BUILD_REQUIREMENTS, debian.INSTALL_TIMEOUT) == 0:
            say("no i686 wheel of %s: it is built inside from its source distribution" % req)
            usable.append(req)
        elif debian.requirement_name(req) in MAY_BE_LEFT_OUT:
            say("no i686 wheel of %s: left out, the tests that need it skip" % req)
        else:
            say("%s could not be downloaded for i686" % req)
    return usable


def inside(cache, argv, wheelhouse, timeout=debian.INSTALL_TIMEOUT, cwd=ROOT):
    """Runs argv in the root, with the repository and the wheelhouse mounted."""
    env = {"PATH": os.path.join(VENV, "bin") + ":" + debian.SYSTEM_PATH, "PYTHONUNBUFFERED": "1"}
    return cache.root.run(argv, timeout, binds=[ROOT, wheelhouse], env=env, cwd=cwd)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--wheel", action="append", default=[], help="accepted and not used")
    own, pytest_args = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv else (argv, [])
    ap.parse_args(own)
    pytest_args = pytest_args or ["-q"]
    start = time.time()
    cache = debian.Cache(recipe=RECIPE)
    wheelhouse = os.path.join(cache.path, "wheelhouse-%s-i686" % TAG)
    try:
        cache.lock(exclusive=True)
        how, secs = cache.prepare()
        say("root %s at %s (%.0f s)" % (how, cache.root.path, secs))
        pyproject = release_wheels.load_pyproject()
        build_requirements = pyproject["build-system"]["requires"]
        test_requirements = pyproject["project"]["optional-dependencies"]["test"]
        usable = download(cache.root, wheelhouse, build_requirements + test_requirements)
        cache.lock(exclusive=False)
    except (debian.Unavailable, OSError) as exc:
        sys.exit("[i386] cannot prepare the 32-bit root: %s" % exc)
    try:
        missing = [r for r in build_requirements + test_requirements
                   if r not in usable and debian.requirement_name(r) not in MAY_BE_LEFT_OUT]
        if missing:
            sys.exit("[i386] %s could not be had for i686 (see the downloads above)" % " ".join(missing))
        links = ["--no-index", "--find-links", wheelhouse]
        pip = [PYTHON, "-m", "pip", "install", "-q", "--disable-pip-version-check"] + links
        shutil.rmtree(VENV, ignore_errors=True)
        shutil.rmtree(BUILD, ignore_errors=True)
        steps = [
            ([INTERPRETER, "-m", "venv", VENV], debian.INSTALL_TIMEOUT),
            (pip + [r for r in usable if r in test_requirements], debian.INSTALL_TIMEOUT),
        ]
        for level, level_args in LEVELS:
            steps.append(([PYTHON, "-m", "pip", "wheel", "-q", "--disable-pip-version-check", "--no-deps"] + links
                          + level_args + ["-w", os.path.join(WHEELS, level),
                                          "-C", "cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON",
                                          "-C", "build-dir=" + os.path.join(BUILD, "cmake-" + level), ROOT],
                          debian.INSTALL_TIMEOUT))
        for cmd, timeout in steps:
            if inside(cache, cmd, wheelhouse, timeout) != 0:
                sys.exit("[i386] failed inside the root: %s" % " ".join(cmd))
        results = []
        for level, _ in LEVELS:
            built = glob.glob(os.path.join(WHEELS, level, "*.whl"))
            expected = "-%s-abi3-linux_i686.whl" % level
            if len(built) != 1 or not built[0].endswith(expected):
                sys.exit("[i386] expected one wheel ending in %s, got %s" % (expected, built))
            say("built %s" % os.path.basename(built[0]))
            if inside(cache, pip + ["--force-reinstall", "--no-deps", built[0]], wheelhouse) != 0:
                sys.exit("[i386] installing %s failed" % built[0])
            # From the tests folder, so the installed module is the one imported.
            tests = os.path.join(ROOT, "tests")
            code = inside(cache, [PYTHON, "-m", "pytest", "-p", "no:cacheprovider"] + pytest_args + [tests],
                          wheelhouse, debian.SUITE_TIMEOUT, cwd=tests)
            outcome = "passed" if code == 0 else "did not finish" if code is None else "FAILED"
            say("suite with the %s wheel %s" % (level, outcome))
            results.append((level, code == 0))
    finally:
        cache.unlock()
    say("%s in %.0f s" % (", ".join("%s %s" % (lv, "passed" if ok else "FAILED") for lv, ok in results),
                          time.time() - start))
    return 0 if all(ok for _, ok in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
