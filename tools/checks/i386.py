#!/usr/bin/env python3
"""Run the whole suite on a 32-bit CPython with the i686 release wheels and with builds of Debian's g++.

    python3 tools/checks/i386.py [--wheel PATH ...] [-- pytest arguments...]

(pytest runs over the whole tests/ folder; choose tests with -k: `-- -q -k plan`.)

Pointers, sizes and the layout of the native structures are 4 bytes narrower there,
which no 64-bit run shows. The interpreter is Debian's python3.13 for i386, in a Debian
root of its own made with debootstrap (tools/debian_python.py, the same machinery as
the 3.14 root; ~/.cache/holvek-debian-root-i386), whose commands run under
`setarch i686`.

The wheels users get: the manylinux2014 i686 wheels of tools/release_wheels.py (zig,
glibc 2.17), the i686 ones among the --wheel arguments, else built here. They are
offered to pip in the root together, which must take the cp312-abi3 one for 3.13; the
suite runs with it, then with the cp310-abi3 and the cp39-abi3 ones (the argument-tuple
convention and the run-time lookups, which 32-bit Windows also gets on 3.9), each
installed by hand. Then the sources are built inside with Debian's g++ and cmake, with
warnings as errors, into a cp312-abi3 and a cp39-abi3 linux_i686 wheel (a native
32-bit GCC, what builds the sdist on a 32-bit system), and the suite runs with each.
Every suite uses .venvs/3.13-i386.

pip inside the root reaches no package index, so the build and test requirements are
downloaded on this machine, for cp313 on i686, and installed inside without an index.
A requirement with no i686 wheel is built inside from its source distribution when it
is named in FROM_SOURCE (greenlet: the re-entry tests need it), and otherwise left out,
so that the tests that need it skip, when it is named in MAY_BE_LEFT_OUT (numpy). Any
other requirement that cannot be had (a download that failed, an index out of reach)
fails the check: its tests would skip and the suite pass without them.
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
import tooling  # noqa: E402

INTERPRETER = "/usr/bin/python3.13"
VERSION = "3.13"
TAG = "cp313"
# The levels built with Debian's g++: cp312, the one pip takes on 3.13, and cp39, which
# enters the methods with an argument tuple and a keyword dict and looks functions up at
# run time (what 32-bit Windows also gets on 3.9): (level, extra pip wheel arguments).
LEVELS = [("cp312", []), ("cp39", ["-C", "wheel.py-api=cp39"])]
# The level of the release wheel that pip must take for the root's interpreter.
PIP_LEVEL = "cp312"
ARCH = "i686"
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
# The release wheels, offered to pip inside the root from here.
OFFERED = os.path.join(BUILD, "release")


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


def release_wheel_set(given):
    """The i686 release wheels, copied into OFFERED (emptied first): those among `given`,
    else the ones tools/release_wheels.py builds. One per stable-ABI level."""
    mine = []
    for wheel in given:
        try:
            if release_wheels.wheel_arch(wheel) == ARCH:
                mine.append(os.path.abspath(wheel))
        except release_wheels.ReleaseError:
            pass
    shutil.rmtree(OFFERED, ignore_errors=True)
    if mine:
        os.makedirs(OFFERED)
        for wheel in mine:
            shutil.copy(wheel, OFFERED)
    else:
        say("no %s release wheel given: building them with tools/release_wheels.py" % ARCH)
        release_wheels.build_release(OFFERED, archs=[ARCH], sdist=False)
    wheels = sorted(glob.glob(os.path.join(OFFERED, "*.whl")))
    levels = {}
    for wheel in wheels:
        level = release_wheels.wheel_level(wheel)
        if level in levels:
            raise release_wheels.ReleaseError("two %s release wheels of cp3%d: %s" % (ARCH, level[1], wheels))
        levels[level] = wheel
    wanted = release_wheels.stable_abi_levels()
    if sorted(levels) != wanted:
        raise release_wheels.ReleaseError("the %s release wheels %s are not one per level of %s"
                                          % (ARCH, [os.path.basename(w) for w in wheels], wanted))
    # The newest level first: it is the one pip takes.
    return [levels[lv] for lv in sorted(levels, reverse=True)]


def wheel_file_tags(wheel):
    """The tags that a wheel's file name stands for."""
    python, abi, platforms = os.path.basename(wheel)[: -len(".whl")].split("-")[-3:]
    return {"%s-%s-%s" % (python, abi, p) for p in platforms.split(".")}


def installed_tags(cache):
    """The tags in the WHEEL file of the installed project, inside the root."""
    code = ("import importlib.metadata as m\n"
            "w = m.distribution('holvek-core').read_text('WHEEL')\n"
            "print(' '.join(l.split(':', 1)[1].strip() for l in w.splitlines() if l.startswith('Tag:')))\n")
    return set(cache.root.output([PYTHON, "-c", code], binds=[ROOT]).split())


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--wheel", action="append", default=[],
                    help="a release wheel of the test run; the %s ones are tested, the others not used" % ARCH)
    own, pytest_args = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv else (argv, [])
    args = ap.parse_args(own)
    pytest_args = pytest_args or ["-q"]
    start = time.time()
    if os.uname().machine != "x86_64":
        tooling.skip("i386", "the 32-bit root runs on an x86_64 machine only, this one is %s" % os.uname().machine,
                     "run it on an x86_64 machine")
        return 0
    try:
        debian.require_support()
    except debian.Unsupported as exc:
        tooling.skip("i386", "the 32-bit Debian root: %s" % exc, exc.enable)
        return 0
    shutil.rmtree(BUILD, ignore_errors=True)
    try:
        return run_all(pytest_args, args.wheel, start)
    finally:
        # The CMake trees and wheels of this run: nothing here is reused.
        shutil.rmtree(BUILD, ignore_errors=True)


def run_all(pytest_args, given, start):
    try:
        release = release_wheel_set(given)
    except release_wheels.ReleaseError as exc:
        sys.exit("[i386] no %s release wheels: %s" % (ARCH, exc))
    say("release wheels: %s" % ", ".join(os.path.basename(w) for w in release))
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
    results = []
    try:
        missing = [r for r in build_requirements + test_requirements
                   if r not in usable and debian.requirement_name(r) not in MAY_BE_LEFT_OUT]
        if missing:
            sys.exit("[i386] %s could not be had for i686 (see the downloads above)" % " ".join(missing))
        links = ["--no-index", "--find-links", wheelhouse]
        pip = [PYTHON, "-m", "pip", "install", "-q", "--disable-pip-version-check"] + links
        shutil.rmtree(VENV, ignore_errors=True)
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
        # (label, pip install arguments, the wheel that must be installed)
        runs = [("release %s, pip's choice" % PIP_LEVEL, ["--find-links", OFFERED, "holvek-core"], release[0])]
        if os.path.basename(release[0]).split("-")[2] != PIP_LEVEL:
            sys.exit("[i386] the newest %s release wheel is not of %s: %s" % (ARCH, PIP_LEVEL, release[0]))
        runs += [("release %s" % os.path.basename(w).split("-")[2], [w], w) for w in release[1:]]
        for level, _ in LEVELS:
            built = glob.glob(os.path.join(WHEELS, level, "*.whl"))
            expected = "-%s-abi3-linux_i686.whl" % level
            if len(built) != 1 or not built[0].endswith(expected):
                sys.exit("[i386] expected one wheel ending in %s, got %s" % (expected, built))
            say("built %s with Debian's g++" % os.path.basename(built[0]))
            runs.append(("g++ %s" % level, built, built[0]))
        for label, install, wheel in runs:
            if inside(cache, pip + ["--force-reinstall", "--no-deps"] + install, wheelhouse) != 0:
                sys.exit("[i386] installing %s failed" % " ".join(install))
            tags = installed_tags(cache)
            say("%s: installed %s (%s)" % (label, os.path.basename(wheel), " ".join(sorted(tags))))
            if tags != wheel_file_tags(wheel):
                sys.exit("[i386] %s: pip installed a wheel tagged %s, not %s"
                         % (label, sorted(tags), os.path.basename(wheel)))
            # From the tests folder, so the installed module is the one imported.
            tests = os.path.join(ROOT, "tests")
            t0 = time.time()
            code = inside(cache, [PYTHON, "-m", "pytest", "-p", "no:cacheprovider"] + pytest_args + [tests],
                          wheelhouse, debian.SUITE_TIMEOUT, cwd=tests)
            outcome = "passed" if code == 0 else "did not finish" if code is None else "FAILED"
            say("suite with %s %s (%.0f s)" % (label, outcome, time.time() - t0))
            results.append((label, code == 0))
    finally:
        cache.unlock()
    say("%s in %.0f s" % (", ".join("%s %s" % (lv, "passed" if ok else "FAILED") for lv, ok in results),
                          time.time() - start))
    return 0 if results and all(ok for _, ok in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
