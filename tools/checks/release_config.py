#!/usr/bin/env python3
"""Check the release configuration that only the release workflow runs.

    python3 tools/checks/release_config.py [--wheel PATH ...]   (the wheels are not used)

In a virtual environment of its own (build/release-config-check/venv) with the
cibuildwheel version that the workflow pins, check-jsonschema and PyYAML from PyPI:

1. the workflow files parse and are valid against the GitHub workflow schema that
   check-jsonschema ships (no network);
2. for every job of the wheel matrix in .github/workflows/wheels.yml (runner platform and
   architecture, stable-ABI level), `cibuildwheel --print-build-identifiers` with that
   job's CIBW_BUILD and CIBW_ARCHS and the [tool.cibuildwheel] configuration of
   pyproject.toml lists what the job builds or tests; all jobs together must give
   exactly the intended identifiers: for each platform (manylinux2014 and
   musllinux_1_2, each x86_64 and aarch64, macOS x86_64 and arm64, Windows AMD64 and x86) and each level
   of pyproject.toml, the level's own CPython and the newest that installs that level's
   wheel (the next level's predecessor, or the newest classifier);
3. each job's first identifier is its level's CPython: the one that builds the wheel
   which the second reuses and tests; the manylinux images are manylinux2014.
"""
from __future__ import annotations

import argparse
import glob
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import release_wheels  # noqa: E402
import tooling  # noqa: E402

WORK = os.path.join(ROOT, "build", "release-config-check")
TOOLS_ENV = tooling.ToolVenv(os.path.join(WORK, "venv"))
WORKFLOW = os.path.join(ROOT, ".github", "workflows", "wheels.yml")
# Platform of cibuildwheel for each runner image family, and the identifiers' platform
# parts that a runner of that family and architecture should give.
PLATFORMS = {"ubuntu": "linux", "macos": "macos", "windows": "windows"}
INTENDED_PLATFORMS = {
    ("linux", "x86_64"): ["manylinux_x86_64", "musllinux_x86_64"],
    ("linux", "aarch64"): ["manylinux_aarch64", "musllinux_aarch64"],
    ("macos", "x86_64"): ["macosx_x86_64"],
    ("macos", "arm64"): ["macosx_arm64"],
    ("windows", "AMD64"): ["win_amd64"],
    ("windows", "x86"): ["win32"],
}


class CheckFailed(Exception):
    pass


def run(cmd, **kw):
    return tooling.run(cmd, error=CheckFailed, **kw)


def venv_bin(name):
    return TOOLS_ENV.bin(name)


def cibuildwheel_pin():
    with open(WORKFLOW, encoding="utf-8") as f:
        m = re.search(r"pip install cibuildwheel==([\w.]+)", f.read())
    if not m:
        raise CheckFailed(f"{WORKFLOW}: no pinned `pip install cibuildwheel==X`")
    return m.group(1)


def make_venv():
    TOOLS_ENV.ensure([f"cibuildwheel=={cibuildwheel_pin()}", "check-jsonschema", "pyyaml"], error=CheckFailed)


def lint_workflows():
    files = sorted(glob.glob(os.path.join(ROOT, ".github", "workflows", "*.yml")))
    if WORKFLOW not in files:
        raise CheckFailed(f"{WORKFLOW} is missing")
    code = "import sys, yaml\nfor p in sys.argv[1:]:\n    assert isinstance(yaml.safe_load(open(p)), dict), p\n"
    run([venv_bin("python"), "-c", code, *files])
    run([venv_bin("check-jsonschema"), "--builtin-schema", "vendor.github-workflows", *files], cwd=ROOT)


def wheel_matrix():
    code = ("import json, sys, yaml\n"
            "m = yaml.safe_load(open(sys.argv[1]))['jobs']['wheels']['strategy']['matrix']\n"
            "print(json.dumps(m))\n")
    out = run([venv_bin("python"), "-c", code, WORKFLOW], capture_output=True, text=True).stdout
    matrix = json.loads(out)
    return matrix["runner"], matrix["level"]


def newest_python():
    classifiers = release_wheels.load_pyproject()["project"]["classifiers"]
    versions = [int(m.group(1)) for c in classifiers
                if (m := re.fullmatch(r"Programming Language :: Python :: 3\.(\d+)", c))]
    return (3, max(versions))


def intended_identifiers():
    levels = release_wheels.stable_abi_levels()
    newest = newest_python()
    wanted = set()
    for i, level in enumerate(levels):
        last = (3, levels[i + 1][1] - 1) if i + 1 < len(levels) else newest
        for py in sorted({level, last}):
            for plats in INTENDED_PLATFORMS.values():
                wanted |= {f"cp3{py[1]}-{p}" for p in plats}
    return wanted


def identifiers(platform, build, archs):
    env = dict(os.environ, CIBW_BUILD=build, CIBW_ARCHS=archs)
    env.pop("CIBW_SKIP", None)
    r = run([venv_bin("cibuildwheel"), "--print-build-identifiers", "--platform", platform],
            cwd=ROOT, env=env, capture_output=True, text=True)
    return r.stdout.split()


def check_matrix():
    runners, levels = wheel_matrix()
    abi_levels = {f"cp3{lv[1]}" for lv in release_wheels.stable_abi_levels()}
    if {lv["abi"] for lv in levels} != abi_levels:
        raise CheckFailed(f"the workflow's levels {[lv['abi'] for lv in levels]} are not pyproject's {sorted(abi_levels)}")
    seen = set()
    for runner in runners:
        family = runner["os"].split("-")[0]
        platform = PLATFORMS.get(family)
        if platform is None or (platform, runner["arch"]) not in INTENDED_PLATFORMS:
            raise CheckFailed(f"runner {runner} is not one of the intended platforms")
        for level in levels:
            ids = identifiers(platform, level["build"], runner["arch"])
            print(f"{runner['os']} {runner['arch']} {level['abi']}: {' '.join(ids)}", flush=True)
            if not ids or not ids[0].startswith(level["abi"] + "-"):
                raise CheckFailed(f"{runner} {level['abi']}: the first identifier does not build the level's wheel")
            seen |= set(ids)
    wanted = intended_identifiers()
    if seen != wanted:
        raise CheckFailed(f"identifiers: missing {sorted(wanted - seen)}, unintended {sorted(seen - wanted)}")
    print(f"cibuildwheel identifiers ok: {len(seen)}", flush=True)


def check_images():
    config = release_wheels.load_pyproject()["tool"]["cibuildwheel"]
    linux = config.get("linux", {})
    for arch in ("x86_64", "aarch64"):
        if linux.get(f"manylinux-{arch}-image") != "manylinux2014":
            raise CheckFailed(f"[tool.cibuildwheel.linux] manylinux-{arch}-image is not manylinux2014")
    if "test" not in config.get("test-extras", []):
        raise CheckFailed("[tool.cibuildwheel] does not install the test extra")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheel", action="append", default=[], help="accepted and not used")
    parser.parse_args()
    os.makedirs(WORK, exist_ok=True)
    step = "setup"
    try:
        step = "tool venv"
        make_venv()
        step = "workflow files parse and match the workflow schema"
        lint_workflows()
        step = "cibuildwheel images and test extra"
        check_images()
        step = "cibuildwheel identifiers of the workflow matrix"
        check_matrix()
    except CheckFailed as exc:
        print(f"release configuration check FAILED at step '{step}': {exc}", file=sys.stderr)
        return 1
    print("release configuration check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
