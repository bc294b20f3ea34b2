#!/usr/bin/env python3
"""Build the wheel once and run the test suite with it on every interpreter at hand.

Every CPython from 3.9 on that `pyenv versions` lists gets a virtual environment of
its own (under .venvs/), the same abi3 wheel and the test requirements; the suite then
runs in each. Without pyenv the default python3 is used. Then every script in
tools/checks/ runs once with the same wheel (builds and checks that need only one
interpreter). Exits non-zero if the build, any interpreter or any check fails.

    python3 tools/run_tests.py [pytest arguments...]
"""
from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST = os.path.join(ROOT, "build", "wheel")
VENVS = os.path.join(ROOT, ".venvs")
TEST_REQUIREMENTS = ["pytest", "numpy", "hypothesis", "greenlet"]


def run(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, **kw)


def interpreters():
    """(label, path) of every CPython >= 3.9 that pyenv knows, else the default python3."""
    found = []
    pyenv = shutil.which("pyenv")
    if pyenv:
        out = subprocess.run([pyenv, "versions", "--bare"], capture_output=True, text=True).stdout
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
        for name in out.split():
            parts = name.split(".")
            if len(parts) < 2 or not (parts[0].isdigit() and parts[1].isdigit()):
                continue
            if (int(parts[0]), int(parts[1])) < (3, 9):
                continue
            exe = os.path.join(root, "versions", name, "bin", "python")
            if os.path.exists(exe):
                found.append((name, exe))
    if not found:
        exe = shutil.which("python3") or sys.executable
        found.append(("python3", exe))
    return found


def build_wheel():
    shutil.rmtree(DIST, ignore_errors=True)
    os.makedirs(DIST)
    r = run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-w", DIST, ROOT])
    if r.returncode != 0:
        sys.exit("wheel build failed")
    wheels = glob.glob(os.path.join(DIST, "*.whl"))
    if len(wheels) != 1:
        sys.exit(f"expected one wheel, found {wheels}")
    return wheels[0]


def test_on(label, exe, wheel, pytest_args):
    venv = os.path.join(VENVS, label)
    py = os.path.join(venv, "bin", "python")
    if not os.path.exists(py):
        if run([exe, "-m", "venv", venv]).returncode != 0:
            return False
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    if run(pip + TEST_REQUIREMENTS).returncode != 0:
        return False
    if run(pip + ["--force-reinstall", "--no-deps", wheel]).returncode != 0:
        return False
    # Run from the tests folder so the installed module is imported, not the source tree.
    r = run([py, "-m", "pytest", "-p", "no:cacheprovider", *pytest_args, os.path.join(ROOT, "tests")],
            cwd=os.path.join(ROOT, "tests"))
    return r.returncode == 0


def run_checks(wheel):
    """Every script in tools/checks/ runs once with the wheel: checks that need one interpreter."""
    results = {}
    for script in sorted(glob.glob(os.path.join(ROOT, "tools", "checks", "*.py"))):
        name = os.path.splitext(os.path.basename(script))[0]
        start = time.time()
        print(f"\n=== check {name} ===", flush=True)
        ok = run([sys.executable, script, "--wheel", wheel], cwd=ROOT).returncode == 0
        results[f"check {name}"] = (ok, time.time() - start)
    return results


def main():
    pytest_args = sys.argv[1:] or ["-q"]
    wheel = build_wheel()
    results = {}
    for label, exe in interpreters():
        start = time.time()
        print(f"\n=== {label} ({exe}) ===", flush=True)
        results[label] = (test_on(label, exe, wheel, pytest_args), time.time() - start)
    # CPython 3.14 and its debug build, from a Debian root of their own (tools/debian_python.py).
    import debian_python
    results.update(debian_python.run_targets(wheel, TEST_REQUIREMENTS, pytest_args))
    results.update(run_checks(wheel))
    print("\n=== summary ===")
    for label, (ok, secs) in results.items():
        print(f"{label:24} {'passed' if ok else 'FAILED'} ({secs:.0f}s)")
    sys.exit(0 if all(ok for ok, _ in results.values()) else 1)


if __name__ == "__main__":
    main()
