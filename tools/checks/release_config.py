#!/usr/bin/env python3
"""Check the release configuration that only the release workflow runs.

    python3 tools/checks/release_config.py [--wheel PATH ...]   (the wheels are not used)

In a virtual environment of its own (build/release-config-check/venv) with the
cibuildwheel version that the workflow pins, check-jsonschema and PyYAML from PyPI:

1. the workflow files parse and are valid against the GitHub workflow schema that
   check-jsonschema ships (no network);
2. for every job of the wheel matrix in .github/workflows/wheels.yml (runner platform and
   architecture, stable-ABI level or free-threaded wheel), `cibuildwheel
   --print-build-identifiers` with that job's CIBW_BUILD and CIBW_ARCHS and the
   [tool.cibuildwheel] configuration of pyproject.toml lists what the job builds or
   tests; all jobs together must give exactly the intended identifiers: for each
   platform (manylinux2014 and musllinux_1_2, each x86_64, aarch64 and i686, macOS
   x86_64 and arm64, Windows AMD64 and x86) and each level
   of pyproject.toml, the level's own CPython and the newest that installs that level's
   wheel (the next level's predecessor, the abi3t level's, or the newest classifier),
   each free-threaded CPython whose version-specific wheel the workflow builds
   (release_wheels.FREE_THREADED), and the free-threaded 3.15 that builds the
   abi3.abi3t wheel (release_wheels.ABI3T_WORKFLOW_BUILD);
3. each job's first identifier is its level's CPython: the one that builds the wheel
   which the second reuses and tests; the manylinux images are manylinux2014 and the
   musllinux ones musllinux_1_2, as pyproject.toml states them and as cibuildwheel
   resolves them for each Linux identifier;
4. the test requirements cibuildwheel resolves for each identifier: the test extra, and
   on i686 (where numpy has no wheel) the same list less what tools/checks/i386.py may
   leave out (MAY_BE_LEFT_OUT), given as test-requires, so that the two cannot drift;
5. on an x86_64 machine, pyproject.toml's Linux archs without CIBW_ARCHS (a local run)
   give the x86_64 and i686 identifiers;
6. the abi3.abi3t wheel: pyproject.toml gives the free-threaded CPython of its level the
   py-api that makes it (release_wheels.abi3t_py_api()), cibuildwheel resolves
   tools/abi3t_audit.py as its audit command (abi3audit alone fails on it), and the
   workflow tests it on the GIL CPython of its level on every runner, in a step of the
   abi3t job alone.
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import i386  # noqa: E402

WORK = os.path.join(ROOT, "build", "release-config-check")
TOOLS_ENV = tooling.ToolVenv(os.path.join(WORK, "venv"))
WORKFLOW = os.path.join(ROOT, ".github", "workflows", "wheels.yml")
# Platform of cibuildwheel for each runner image family, and the identifiers' platform
# parts that a runner of that family and architecture should give.
PLATFORMS = {"ubuntu": "linux", "macos": "macos", "windows": "windows"}
INTENDED_PLATFORMS = {
    ("linux", "x86_64"): ["manylinux_x86_64", "musllinux_x86_64"],
    ("linux", "aarch64"): ["manylinux_aarch64", "musllinux_aarch64"],
    ("linux", "i686"): ["manylinux_i686", "musllinux_i686"],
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


def workflow_free_threaded():
    """The ABI tags of the version-specific wheels that the workflow builds (cp314t)."""
    return sorted(abi for (_, abi), where in release_wheels.FREE_THREADED.items() if where == "release workflow")


def intended_identifiers():
    levels = release_wheels.stable_abi_levels()
    newest = newest_python()
    wanted = set()
    abi3t = release_wheels.ABI3T_LEVEL
    for i, level in enumerate(levels):
        last = (3, levels[i + 1][1] - 1) if i + 1 < len(levels) else min(newest, (3, abi3t[1] - 1))
        for py in sorted({level, last}):
            for plats in INTENDED_PLATFORMS.values():
                wanted |= {f"cp3{py[1]}-{p}" for p in plats}
    # Each free-threaded wheel is built and tested on its own interpreter alone, and so is
    # the abi3t one by cibuildwheel (its GIL test is a step of its own, check_abi3t).
    for abi in workflow_free_threaded() + [release_wheels.ABI3T_WORKFLOW_BUILD]:
        for plats in INTENDED_PLATFORMS.values():
            wanted |= {f"{abi}-{p}" for p in plats}
    return wanted


def identifiers(platform, build, archs):
    """cibuildwheel's identifiers for CIBW_BUILD=`build` and CIBW_ARCHS=`archs` (None:
    pyproject.toml's archs)."""
    env = dict(os.environ, CIBW_BUILD=build)
    env.pop("CIBW_SKIP", None)
    env.pop("CIBW_ARCHS", None)
    if archs is not None:
        env["CIBW_ARCHS"] = archs
    r = run([venv_bin("cibuildwheel"), "--print-build-identifiers", "--platform", platform],
            cwd=ROOT, env=env, capture_output=True, text=True)
    return r.stdout.split()


def check_matrix():
    runners, levels = wheel_matrix()
    abi_levels = ({f"cp3{lv[1]}" for lv in release_wheels.stable_abi_levels()} | set(workflow_free_threaded())
                  | {release_wheels.ABI3T_WORKFLOW_BUILD})
    if {lv["abi"] for lv in levels} != abi_levels:
        raise CheckFailed(f"the workflow's levels {[lv['abi'] for lv in levels]} are not pyproject's stable-ABI "
                          f"levels and the free-threaded wheels {sorted(abi_levels)}")
    seen = {}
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
            for ident in ids:
                seen.setdefault(platform, set()).add(ident)
    every = set().union(*seen.values())
    wanted = intended_identifiers()
    if every != wanted:
        raise CheckFailed(f"identifiers: missing {sorted(wanted - every)}, unintended {sorted(every - wanted)}")
    print(f"cibuildwheel identifiers ok: {len(every)}", flush=True)
    return seen


def check_images():
    config = release_wheels.load_pyproject()["tool"]["cibuildwheel"]
    linux = config.get("linux", {})
    for arch in ("x86_64", "aarch64", "i686"):
        if linux.get(f"manylinux-{arch}-image") != "manylinux2014":
            raise CheckFailed(f"[tool.cibuildwheel.linux] manylinux-{arch}-image is not manylinux2014")
        if linux.get(f"musllinux-{arch}-image") != "musllinux_1_2":
            raise CheckFailed(f"[tool.cibuildwheel.linux] musllinux-{arch}-image is not musllinux_1_2")
    if "test" not in config.get("test-extras", []):
        raise CheckFailed("[tool.cibuildwheel] does not install the test extra")


# Run by the tool venv's interpreter: what cibuildwheel resolves for each identifier.
RESOLVE = """
import dataclasses, json, os, sys
from pathlib import Path
from cibuildwheel.options import CommandLineArguments, compute_options
platform, idents = sys.argv[1], sys.argv[2:]
args = dataclasses.replace(CommandLineArguments.defaults(), platform=platform, package_dir=Path("."))
env = dict(os.environ, CIBW_BUILD=" ".join(idents))
for name in ("CIBW_SKIP", "CIBW_ARCHS", "CIBW_TEST_REQUIRES", "CIBW_TEST_EXTRAS"):
    env.pop(name, None)
options = compute_options(platform, args, env)
out = {}
for ident in idents:
    b = options.build_options(ident)
    arch = ident.split("_", 1)[1] if "linux_" in ident else None
    out[ident] = {"extras": b.test_extras, "requires": list(b.test_requires),
                  "manylinux": b.manylinux_images.get(arch) if arch and b.manylinux_images else None,
                  "musllinux": b.musllinux_images.get(arch) if arch and b.musllinux_images else None}
print(json.dumps(out))
"""


def check_resolved(seen):
    """Images and test requirements as cibuildwheel resolves them for every identifier."""
    extra = release_wheels.load_pyproject()["project"]["optional-dependencies"]["test"]
    less = [r for r in extra if i386.debian.requirement_name(r) not in i386.MAY_BE_LEFT_OUT]
    script = os.path.join(WORK, "resolve_options.py")
    with open(script, "w", encoding="utf-8") as f:
        f.write(RESOLVE)
    for platform, idents in sorted(seen.items()):
        r = run([venv_bin("python"), script, platform, *sorted(idents)], cwd=ROOT, capture_output=True, text=True)
        for ident, got in sorted(json.loads(r.stdout).items()):
            if ident.endswith("linux_i686"):
                want = {"extras": "", "requires": less}
            else:
                want = {"extras": "[test]", "requires": []}
            if {k: got[k] for k in want} != want:
                raise CheckFailed(f"{ident}: cibuildwheel installs extras {got['extras']!r} and {got['requires']}"
                                  f" for the tests, expected {want['extras']!r} and {want['requires']}")
            if "-manylinux_" in ident and "/manylinux2014_" not in (got["manylinux"] or ""):
                raise CheckFailed(f"{ident}: image {got['manylinux']}, not manylinux2014")
            if "-musllinux_" in ident and "/musllinux_1_2_" not in (got["musllinux"] or ""):
                raise CheckFailed(f"{ident}: image {got['musllinux']}, not musllinux_1_2")
    print(f"test requirements ok: the test extra, and on i686 {less}", flush=True)


def check_local_archs():
    """pyproject.toml's Linux archs, without CIBW_ARCHS, on this machine."""
    if os.uname().machine != "x86_64":
        print(f"local Linux archs not checked on {os.uname().machine}", flush=True)
        return
    ids = set(identifiers("linux", "cp39-*", None))
    want = {f"cp39-{p}" for arch in ("x86_64", "i686") for p in INTENDED_PLATFORMS[("linux", arch)]}
    if ids != want:
        raise CheckFailed(f"pyproject.toml's Linux archs give {sorted(ids)} on x86_64, expected {sorted(want)}")
    print(f"local Linux archs ok: {' '.join(sorted(ids))}", flush=True)


def check_abi3t():
    """The abi3.abi3t wheel's configuration in pyproject.toml, cibuildwheel and the workflow."""
    level = release_wheels.ABI3T_LEVEL
    ident = release_wheels.ABI3T_WORKFLOW_BUILD
    skbuild = release_wheels.load_pyproject()["tool"]["scikit-build"]
    makes = [o for o in skbuild.get("overrides", []) if o.get("wheel", {}).get("py-api") == release_wheels.abi3t_py_api()]
    if len(makes) != 1 or makes[0]["if"] != {"python-version": ">=%d.%d" % level, "abi-flags": "t"}:
        raise CheckFailed(f"pyproject.toml: no single override that gives the free-threaded CPython {level[0]}.{level[1]}"
                          f" and later wheel.py-api = {release_wheels.abi3t_py_api()!r}: {makes}")
    code = ("import dataclasses, json, sys\n"
            "from pathlib import Path\n"
            "from cibuildwheel.options import CommandLineArguments, compute_options\n"
            "args = dataclasses.replace(CommandLineArguments.defaults(), platform='linux', package_dir=Path('.'))\n"
            "o = compute_options('linux', args, {'CIBW_BUILD': sys.argv[1] + '*'})\n"
            "print(json.dumps({i: o.build_options(i).audit_command for i in sys.argv[2:]}))\n")
    idents = [f"{ident}-manylinux_x86_64", f"cp3{level[1]}-manylinux_x86_64"]
    r = run([venv_bin("python"), "-c", code, f"cp3{level[1]}", *idents], cwd=ROOT, capture_output=True, text=True)
    audit = json.loads(r.stdout)
    if audit[idents[0]] != ["python {project}/tools/abi3t_audit.py {wheel}"]:
        raise CheckFailed(f"{idents[0]}: cibuildwheel audits with {audit[idents[0]]}, not tools/abi3t_audit.py")
    if audit[idents[1]] != ["abi3audit --strict --report {abi3_wheel}"]:
        raise CheckFailed(f"{idents[1]}: cibuildwheel audits with {audit[idents[1]]}, not abi3audit")
    code = ("import json, sys, yaml\n"
            "print(json.dumps(yaml.safe_load(open(sys.argv[1]))['jobs']['wheels']['steps']))\n")
    steps = json.loads(run([venv_bin("python"), "-c", code, WORKFLOW], capture_output=True, text=True).stdout)
    guard = f"matrix.level.abi == '{ident}'"
    gil = [st for st in steps if guard in str(st.get("if", "")) and "pytest" in st.get("run", "")]
    families = {"Linux": any("runner.os == 'Linux'" in st["if"] for st in gil),
                "other": any("runner.os != 'Linux'" in st["if"] for st in gil)}
    if not all(families.values()):
        raise CheckFailed(f"{WORKFLOW}: the abi3.abi3t wheel is not tested on the GIL CPython {level[0]}.{level[1]} "
                          f"on every runner (steps guarded by {guard!r} that run pytest: {families})")
    for st in gil:
        if f"3.{level[1]}" not in st["run"] + json.dumps(steps):
            raise CheckFailed(f"{WORKFLOW}: step {st.get('name')!r} names no CPython 3.{level[1]}")
    print(f"abi3t configuration ok: {release_wheels.abi3t_py_api()} on the free-threaded {level[0]}.{level[1]}, "
          f"tools/abi3t_audit.py, GIL tests in {len(gil)} steps", flush=True)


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
        seen = check_matrix()
        step = "images and test requirements that cibuildwheel resolves"
        check_resolved(seen)
        step = "pyproject.toml's Linux archs without CIBW_ARCHS"
        check_local_archs()
        step = "the abi3.abi3t wheel's configuration"
        check_abi3t()
    except CheckFailed as exc:
        print(f"release configuration check FAILED at step '{step}': {exc}", file=sys.stderr)
        return 1
    print("release configuration check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
