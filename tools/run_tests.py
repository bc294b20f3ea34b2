#!/usr/bin/env python3
"""Build the release wheels once and run the test suite with them on every interpreter at hand.

The wheels are the ones `tools/release_wheels.py` makes: one manylinux2014 abi3 wheel per
stable-ABI level (cp39-abi3, cp312-abi3) and architecture, built with the zig toolchain
with warnings as errors, repaired and audited. Every CPython from 3.9 on that `pyenv
versions` lists (without pyenv, the default python3) is a test target: it gets a virtual
environment of its own (under .venvs/), the test requirements, and the wheel of this
machine's architecture that pip picks for it from the set (the highest level it accepts,
which is checked); the suite then runs in each. Then every script in tools/checks/ runs
once, given every wheel (builds and checks that need only one interpreter). Exits
non-zero if the build, any interpreter or any check fails.

    python3 tools/run_tests.py [pytest arguments...]
"""
from __future__ import annotations

import glob
import json
import os
import subprocess
import sys
import time

import release_wheels

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST = os.path.join(ROOT, "build", "wheel")
VENVS = os.path.join(ROOT, ".venvs")


def run(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, **kw)


def test_requirements():
    """The `test` extra of pyproject.toml: the one list of what the suite needs."""
    return release_wheels.load_pyproject()["project"]["optional-dependencies"]["test"]


def build_wheels():
    try:
        return release_wheels.build_release(DIST, sdist=False)
    except release_wheels.ReleaseError as exc:
        sys.exit(f"wheel build failed: {exc}")


def test_targets(wheels):
    """(label, interpreter, wheel) for every interpreter that a wheel of this machine's
    architecture installs on: the wheel of the highest level it accepts."""
    host = os.uname().machine
    by_level = {release_wheels.wheel_level(w): w for w in wheels if release_wheels.wheel_arch(w) == host}
    targets = []
    for version, label, exe in release_wheels.interpreters():
        level = release_wheels.level_for(version, sorted(by_level))
        if level is None:
            print(f"no wheel installs on CPython {label}", flush=True)
            continue
        targets.append((label, exe, by_level[level]))
    return targets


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


def test_on(label, exe, wheel, pytest_args):
    venv = os.path.join(VENVS, label)
    py = os.path.join(venv, "bin", "python")
    if not os.path.exists(py):
        if run([exe, "-m", "venv", venv]).returncode != 0:
            return False
        # --dry-run --report needs pip 22.2.
        if run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--upgrade", "pip"]).returncode:
            return False
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    if run(pip + test_requirements()).returncode != 0:
        return False
    chosen = pip_choice(py)
    if chosen != os.path.basename(wheel):
        print(f"pip picks {chosen} for CPython {label}, not {os.path.basename(wheel)}", flush=True)
        return False
    if run(pip + ["--force-reinstall", "--no-deps", wheel]).returncode != 0:
        return False
    # Run from the tests folder so the installed module is imported, not the source tree.
    r = run([py, "-m", "pytest", "-p", "no:cacheprovider", *pytest_args, os.path.join(ROOT, "tests")],
            cwd=os.path.join(ROOT, "tests"))
    return r.returncode == 0


def run_checks(wheels):
    """Every script in tools/checks/ runs once with the wheels: checks that need one interpreter."""
    results = {}
    wheel_args = [arg for w in wheels for arg in ("--wheel", w)]
    for script in sorted(glob.glob(os.path.join(ROOT, "tools", "checks", "*.py"))):
        name = os.path.splitext(os.path.basename(script))[0]
        start = time.time()
        print(f"\n=== check {name} ===", flush=True)
        ok = run([sys.executable, script, *wheel_args], cwd=ROOT).returncode == 0
        results[f"check {name}"] = (ok, time.time() - start)
    return results


def main():
    pytest_args = sys.argv[1:] or ["-q"]
    start = time.time()
    wheels = build_wheels()
    results = {"build wheels": (True, time.time() - start)}
    # The free-threaded CPython 3.13, made from Debian's source, with its cp313t wheel:
    # only when asked for (HOLVEK_FREE_THREADED=1), until the module runs there without
    # the interpreter lock.
    extra = []
    if os.environ.get("HOLVEK_FREE_THREADED") == "1":
        import freethreaded_python
        extra = freethreaded_python.test_targets(DIST, test_requirements(), VENVS)
    for label, exe, wheel in test_targets(wheels) + extra:
        start = time.time()
        print(f"\n=== {label} ({exe}) with {os.path.basename(wheel)} ===", flush=True)
        results[label] = (test_on(label, exe, wheel, pytest_args), time.time() - start)
    # CPython 3.14 and its debug build, from a Debian root of their own (tools/debian_python.py),
    # with the wheels of this machine's architecture: pip there picks among them.
    import debian_python
    host = os.uname().machine
    native = [w for w in wheels if release_wheels.wheel_arch(w) == host]
    results.update(debian_python.run_targets(native, test_requirements(), pytest_args))
    results.update(run_checks(wheels))
    print("\n=== summary ===")
    for label, (ok, secs) in results.items():
        print(f"{label:24} {'passed' if ok else 'FAILED'} ({secs:.0f}s)")
    sys.exit(0 if all(ok for ok, _ in results.values()) else 1)


if __name__ == "__main__":
    main()
