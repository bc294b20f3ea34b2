#!/usr/bin/env python3
"""Build the release wheels once and run the test suite with them on every interpreter at hand.

The wheels are the ones `tools/release_wheels.py` makes: one manylinux2014 abi3 wheel per
stable-ABI level and architecture, built with the zig toolchain with warnings as errors,
repaired and audited. Every CPython from 3.9 on that is at hand (named with --python or
$HOLVEK_PYTHONS, from pyenv, or `python3.X` on PATH: tools/interpreters.py) is a test
target: it gets a virtual environment of its own (under .venvs/), the test requirements,
and the wheel of this machine's architecture that pip picks for it from the set (the
highest level it accepts, which is checked); the suite then runs in each. CPython 3.14,
its debug build and CPython 3.15 run from a Debian root (tools/debian_python.py), where
the cp315-abi3.abi3t wheel is built too: pip on 3.15 must take it. Then every script in
tools/checks/ runs once, given every abi3 wheel.

What cannot run here (no interpreter of a supported version, no root for the Debian
roots, ...) is a SKIPPED row of the summary, with its reason and what would run it; the
run passes without it, unless --strict is given, which fails on every skip (CI uses it).
Exits non-zero if the build, any target or any check fails.

Arguments that are not the options below (and all after `--`) go to pytest.
"""
from __future__ import annotations

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import interpreters
import release_wheels
import tooling
from tooling import Result

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST = os.path.join(ROOT, "build", "wheel")
VENVS = os.path.join(ROOT, ".venvs")
QUICK_BUILD = os.path.join(ROOT, "build", "quick")


def run(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, **kw)


def test_requirements():
    """The `test` extra of pyproject.toml: the one list of what the suite needs."""
    return release_wheels.load_pyproject()["project"]["optional-dependencies"]["test"]


def supported_versions():
    """(3, X) of every CPython version that pyproject.toml's classifiers name."""
    found = []
    for c in release_wheels.load_pyproject()["project"]["classifiers"]:
        m = re.fullmatch(r"Programming Language :: Python :: 3\.(\d+)", c)
        if m:
            found.append((3, int(m.group(1))))
    return sorted(found)


class Skips:
    """A file that the scripts started meanwhile record their skips in (tooling.skip)."""

    def __init__(self):
        fd, self.path = tempfile.mkstemp(prefix="holvek-skips-", suffix=".jsonl")
        os.close(fd)

    def __enter__(self):
        self._before = os.environ.get(tooling.SKIPS_ENV)
        os.environ[tooling.SKIPS_ENV] = self.path
        return self

    def __exit__(self, *exc):
        if self._before is None:
            os.environ.pop(tooling.SKIPS_ENV, None)
        else:
            os.environ[tooling.SKIPS_ENV] = self._before
        with open(self.path, encoding="utf-8") as f:
            self.records = [json.loads(line) for line in f if line.strip()]
        os.remove(self.path)
        return False


def build_wheels():
    """The release wheels and the build's result rows."""
    start = time.time()
    with Skips() as skips:
        try:
            wheels = release_wheels.build_release(DIST, sdist=False)
            error = None
        except release_wheels.ReleaseError as exc:
            wheels, error = [], str(exc)
    rows = [Result("build wheels", "FAILED" if error else "passed", time.time() - start, error or "")]
    rows += [Result("build " + r["part"], "SKIPPED", 0, r["reason"], r["enable"]) for r in skips.records]
    return wheels, rows


def build_abi3t_wheel():
    """The cp315-abi3.abi3t wheel (None when it cannot be made here) and its result rows."""
    start = time.time()
    label = "build %s wheel" % "-".join(release_wheels.ABI3T)
    with Skips() as skips:
        try:
            wheel, error = release_wheels.build_abi3t(DIST), None
        except release_wheels.ReleaseError as exc:
            wheel, error = None, str(exc)
    if skips.records and not error:
        return None, [Result(label, "SKIPPED", 0, r["reason"], r["enable"]) for r in skips.records]
    return wheel, [Result(label, "FAILED" if error else "passed", time.time() - start, error or "")]


def test_targets(wheels):
    """The host's test targets: (label, interpreter, wheel) for every interpreter that a
    wheel of this machine's architecture installs on (the wheel of the highest level it
    accepts); and the Results of what is not run: a skip for every supported version
    that none serves, a failure for a named interpreter that cannot be used."""
    host = os.uname().machine
    by_level = {release_wheels.wheel_level(w): w for w in wheels if release_wheels.wheel_arch(w) == host}
    found, problems = interpreters.discover()
    targets, skips, served = [], [], set()
    # An interpreter named on purpose that cannot be used fails the run.
    skips += [Result(path, "FAILED", 0, f"named with --python or ${interpreters.ENV}, {problem}")
              for path, problem in problems]
    lacking = {}
    for interp in found:
        missing = interp.lacks()
        if missing:
            lacking.setdefault(interp.version, []).append(f"{interp.path} ({interp.label}) lacks {missing}")
            continue
        served.add(interp.version)
        level = release_wheels.level_for(interp.version, sorted(by_level))
        if level is None:
            skips.append(Result(f"CPython {interp.label}", "SKIPPED", 0,
                                f"no wheel was built that installs on {interp.path}", "see the build's skips above"))
            continue
        targets.append((interp.label, interp.path, by_level[level]))
    import debian_python
    elsewhere = {tuple(int(x) for x in label.split("-")[0].split(".")[:2]) for label, *_ in debian_python.TARGETS}
    for version in supported_versions():
        if version in served or version in elsewhere or version < interpreters.OLDEST:
            continue
        v = "%d.%d" % version
        if version in lacking:
            reason = "; ".join(lacking[version])
            enable = f"install its venv module (Debian: apt-get install python{v}-venv), or " \
                     + interpreters.how_to_get(version)
        else:
            reason = f"no CPython {v} found (named, in pyenv or as python{v} on PATH)"
            enable = interpreters.how_to_get(version)
        skips.append(Result(f"CPython {v}", "SKIPPED", 0, reason, enable))
    return targets, skips


def pip_choice(py):
    """The file pip takes from the wheel folder for the project on interpreter `py`."""
    r = run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--dry-run", "--no-index",
             "--no-deps", "--ignore-installed", "--find-links", DIST, "--report", "-", "holvek-core"],
            capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stdout + r.stderr, flush=True)
        return None
    report = json.loads(r.stdout)
    return os.path.basename(report["install"][0]["download_info"]["url"])


def prepare_venv(label, exe):
    """The venv of a target under .venvs/, made on first use, with the test requirements."""
    venv = os.path.join(VENVS, label)
    py = os.path.join(venv, "bin", "python")
    if not os.path.exists(py):
        if run([exe, "-m", "venv", venv]).returncode != 0:
            return None
        # --dry-run --report needs pip 22.2.
        if run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--upgrade", "pip"]).returncode:
            return None
    if run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check"] + test_requirements()).returncode:
        return None
    return py


def run_suite(py, pytest_args):
    # Run from the tests folder so the installed module is imported, not the source tree.
    r = run([py, "-m", "pytest", "-p", "no:cacheprovider", *pytest_args, os.path.join(ROOT, "tests")],
            cwd=os.path.join(ROOT, "tests"))
    return r.returncode == 0


def test_on(label, exe, wheel, pytest_args):
    py = prepare_venv(label, exe)
    if py is None:
        return False
    chosen = pip_choice(py)
    if chosen != os.path.basename(wheel):
        print(f"pip picks {chosen} for CPython {label}, not {os.path.basename(wheel)}", flush=True)
        return False
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    if run(pip + ["--force-reinstall", "--no-deps", wheel]).returncode != 0:
        return False
    return run_suite(py, pytest_args)


def run_checks(wheels):
    """Every script in tools/checks/ runs once with the wheels: checks that need one interpreter."""
    rows = []
    wheel_args = [arg for w in wheels for arg in ("--wheel", w)]
    for script in sorted(glob.glob(os.path.join(ROOT, "tools", "checks", "*.py"))):
        name = os.path.splitext(os.path.basename(script))[0]
        start = time.time()
        print(f"\n=== check {name} ===", flush=True)
        with Skips() as skips:
            ok = run([sys.executable, script, *wheel_args], cwd=ROOT).returncode == 0
        secs = time.time() - start
        whole = [r for r in skips.records if r["part"] == name]
        if ok and whole:
            rows.append(Result(f"check {name}", "SKIPPED", secs, whole[0]["reason"], whole[0]["enable"]))
        else:
            rows.append(Result(f"check {name}", "passed" if ok else "FAILED", secs))
        rows += [Result(f"check {name}: {r['part']}", "SKIPPED", 0, r["reason"], r["enable"])
                 for r in skips.records if r["part"] != name]
    return rows


def quick(pytest_args):
    """One interpreter, the module built from the sources once (incrementally, in
    build/quick), the suite; no release wheels, no Debian roots, no checks."""
    found, _ = interpreters.discover()
    usable = [i for i in found if i.lacks(headers=True) is None]
    running = [i for i in usable if os.path.realpath(i.path) == os.path.realpath(sys.executable)]
    if not (running or usable):
        print("--quick: no CPython 3.9 or later with its headers and venv module at hand", flush=True)
        return [Result("quick", "FAILED", 0, "no usable interpreter", interpreters.how_to_get(interpreters.OLDEST))]
    interp = (running or usable)[-1]
    start = time.time()
    label = interp.label
    print(f"\n=== quick: {label} ({interp.path}), the module built from the sources ===", flush=True)
    py = prepare_venv(label, interp.path)
    ok = py is not None and run(
        [py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--force-reinstall", "--no-deps",
         "-C", "build-dir=" + os.path.join(QUICK_BUILD, label), ROOT]).returncode == 0
    ok = ok and run_suite(py, pytest_args)
    return [Result(f"CPython {label} (quick)", "passed" if ok else "FAILED", time.time() - start)]


def summary(rows, strict):
    """Prints the table, then the reasons of the skips and failures; True when it passed."""
    strict_note = " (--strict: a skip fails the run)"
    if strict:
        rows = [r._replace(status="FAILED", reason=r.reason + strict_note) if r.status == "SKIPPED" else r
                for r in rows]
    width = max(24, *(len(r.label) for r in rows)) + 2
    print("\n=== summary ===")
    for r in rows:
        if r.status == "SKIPPED":
            secs = ""
        elif r.reason.endswith(strict_note):
            secs = " (not run: --strict)"
        else:
            secs = f" ({r.seconds:.0f}s)"
        print(f"{r.label:{width}}{r.status}{secs}")
    skipped = [r for r in rows if r.status == "SKIPPED"]
    failed = [r for r in rows if r.status == "FAILED"]
    if skipped:
        print("\nSkipped, and what would run each:")
        for r in skipped:
            print(f"  {r.label}: {r.reason}\n      to run it: {r.enable}")
    if failed:
        print("\nFailed:")
        for r in failed:
            why = r.reason or f"see its output above (the section '=== {r.label.split(':')[0]}')"
            print(f"  {r.label}: {why}" + (f"\n      to run it: {r.enable}" if r.enable else ""))
    passed = sum(r.status == "passed" for r in rows)
    verdict = "FAILED" if failed else "passed"
    print(f"\nrun {verdict}: {passed} of {len(rows)} parts passed, {len(failed)} failed, {len(skipped)} skipped"
          + ("" if strict or not skipped else " (--strict makes a skip fail)"))
    return not failed


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="python3 tools/run_tests.py", allow_abbrev=False,
        description=__doc__.split("\n\n")[0],
        epilog="Interpreters: besides --python, $HOLVEK_PYTHONS names interpreters (separated by ':'); "
               "pyenv's versions and python3.X on PATH are found by themselves. The Debian roots live in "
               "~/.cache (or $HOLVEK_DEBIAN_ROOT) and need root. Arguments that are not options of this "
               "script, and everything after `--`, are given to pytest (default: -q). "
               "docs/development.md tells the parts and what each needs.")
    parser.add_argument("--strict", action="store_true",
                        help="fail on every part that is skipped (CI: the whole run or nothing)")
    parser.add_argument("--quick", action="store_true",
                        help="one interpreter, the module built from the sources once, no checks: a few minutes")
    parser.add_argument("--python", action="append", default=[], metavar="EXE",
                        help="an interpreter to test on as well (repeat for each)")
    if "--" in argv:
        i = argv.index("--")
        args, rest = parser.parse_known_args(argv[:i])
        rest += argv[i + 1:]
    else:
        args, rest = parser.parse_known_args(argv)
    return args, rest


def main(argv=None):
    args, pytest_args = parse(sys.argv[1:] if argv is None else argv)
    pytest_args = pytest_args or ["-q"]
    if args.python:
        named = [os.path.abspath(p) if os.sep in p else p for p in args.python]
        os.environ[interpreters.ENV] = os.pathsep.join(interpreters.named() + named)
    if args.quick:
        ok = summary(quick(pytest_args), strict=False)
        print("(--quick: the release wheels, the other interpreters, the Debian roots and the checks were not run)")
        sys.exit(0 if ok else 1)
    wheels, rows = build_wheels()
    if not wheels:
        if rows[0].status == "passed":
            rows[0] = rows[0]._replace(status="FAILED", reason="no wheel could be built here: nothing to test")
        sys.exit(0 if summary(rows, args.strict) else 1)
    abi3t_wheel, abi3t_rows = build_abi3t_wheel()
    rows += abi3t_rows
    targets, skips = test_targets(wheels)
    # The free-threaded CPython 3.13, made from Debian's source, with its cp313t wheel.
    import freethreaded_python
    free_threaded = freethreaded_python.test_targets(DIST, test_requirements(), VENVS)
    targets += free_threaded
    if not free_threaded:
        skips.append(Result("CPython 3.13t", "SKIPPED", 0,
                            "the free-threaded CPython 3.13 or its cp313t wheel could not be made (its output above says why)",
                            "python3 tools/freethreaded_python.py prepare"))
    for label, exe, wheel in targets:
        start = time.time()
        print(f"\n=== CPython {label} ({exe}) with {os.path.basename(wheel)} ===", flush=True)
        rows.append(Result(f"CPython {label}", "passed" if test_on(label, exe, wheel, pytest_args) else "FAILED",
                           time.time() - start))
    rows += skips
    # CPython 3.14, its debug build and 3.15, from a Debian root of their own
    # (tools/debian_python.py), with the wheels of this machine's architecture and the
    # abi3t one: pip there picks among them.
    import debian_python
    host = os.uname().machine
    native = [w for w in wheels if release_wheels.wheel_arch(w) == host] + ([abi3t_wheel] if abi3t_wheel else [])
    rows += debian_python.run_targets(native, test_requirements(), pytest_args)
    rows += run_checks(wheels)
    sys.exit(0 if summary(rows, args.strict) else 1)


if __name__ == "__main__":
    main()
