#!/usr/bin/env python3
"""Check that the project ships as a proper package.

    python3 tools/checks/package.py [--wheel PATH ...]

The --wheel arguments are the release wheels that the test run built (tools/release_wheels.py:
one per stable-ABI level and Linux architecture); without them this check builds them.
From the repository root, in a virtual environment of its own (build/package-check/venv,
with build and mypy from PyPI; auditwheel and abi3audit run from release_wheels' tools):

1. builds the sdist and then a wheel from that sdist (not from the work tree), with the
   system's compiler and the default flags, as `pip install` of the sdist would;
2. checks the sdist holds what a build needs, and that every wheel is tagged with the
   stable-ABI level its interpreter takes (cp39-abi3 before 3.12, cp312-abi3 from it),
   holds the binary module, the stub package and the licence, and carries the metadata:
   version, licence, classifiers for CPython 3.9 to 3.13 and Typing :: Typed (the same
   of the cp315-abi3.abi3t and cp313-cp313t wheels that the test command builds beside
   the release wheels, each with its own module and ABI tags);
3. builds the sdist with the oldest CMake and scikit-build-core that pyproject.toml
   admits (pinned below, and compared with pyproject.toml and CMakeLists.txt), on the
   oldest interpreter at hand and on one from 3.12 on: each gives its own level's wheel;
4. for each release wheel: there must be one per level and architecture, tagged
   manylinux2014 / manylinux_2_17; `auditwheel show` must say manylinux_2_17 with no
   libstdc++ or libgcc_s, the module may need only the C library's own parts, and
   abi3audit must find no symbol outside the stable ABI of the wheel's own level;
5. installs the release wheel that pip picks for this interpreter and runs
   `python -m mypy.stubtest _holvek_core` against it, `mypy --strict` on examples/, and
   `mypy --strict` on a probe that uses the typed API both rightly and wrongly, so that
   stubs which are missing or too loose fail too.

Exits non-zero on the first failed step and says which one it was.
"""
from __future__ import annotations

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import release_wheels  # noqa: E402
import tooling  # noqa: E402

WORK = os.path.join(ROOT, "build", "package-check")
TOOLS_ENV = tooling.ToolVenv(os.path.join(WORK, "venv"))
TOOLS = ["build", "mypy"]
PYTHONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
STUB = "_holvek_core-stubs/__init__.pyi"
# The oldest build tools that pyproject.toml admits; the sdist must build with them.
OLDEST_SCIKIT_BUILD_CORE = "0.11.0"
OLDEST_CMAKE = "3.26.0"


class CheckFailed(Exception):
    pass


def run(cmd, **kw):
    # The tools of the venv come first on PATH.
    return tooling.run(cmd, error=CheckFailed, tools=TOOLS_ENV, **kw)


def venv_bin(name):
    return TOOLS_ENV.bin(name)


def make_venv():
    TOOLS_ENV.ensure(TOOLS, upgrade=True, error=CheckFailed)


def project_version():
    """The version from pyproject.toml, the one place it is written."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    project = text.split("[project]", 1)[1].split("\n[", 1)[0]
    m = re.search(r'^version\s*=\s*"([^"]+)"', project, re.M)
    if not m:
        raise CheckFailed("pyproject.toml: no static version in [project]")
    return m.group(1)


def build_sdist_then_wheel():
    dist = os.path.join(WORK, "dist")
    shutil.rmtree(dist, ignore_errors=True)
    # With neither --sdist nor --wheel, build makes the sdist and then the wheel from it.
    run([venv_bin("python"), "-m", "build", "--outdir", dist, ROOT])
    sdists = glob.glob(os.path.join(dist, "*.tar.gz"))
    wheels = glob.glob(os.path.join(dist, "*.whl"))
    if len(sdists) != 1 or len(wheels) != 1:
        raise CheckFailed(f"expected one sdist and one wheel in {dist}, found {sdists + wheels}")
    return sdists[0], wheels[0]


def check_sdist(sdist, version):
    base = f"holvek_core-{version}"
    if os.path.basename(sdist) != base + ".tar.gz":
        raise CheckFailed(f"sdist name {os.path.basename(sdist)!r}, expected {base}.tar.gz")
    with tarfile.open(sdist) as tf:
        names = set(tf.getnames())
    needed = ["pyproject.toml", "CMakeLists.txt", "LICENSE", "README.md", "src/lib.cpp", STUB, "PKG-INFO"]
    missing = [n for n in needed if f"{base}/{n}" not in names]
    if missing:
        raise CheckFailed(f"sdist lacks {missing}")
    print(f"sdist ok: {os.path.basename(sdist)}, {len(names)} entries")


def wheel_tags(wheel):
    """(python, abi, platforms) from the wheel's file name."""
    name = os.path.basename(wheel)[: -len(".whl")]
    parts = name.split("-")
    if len(parts) not in (5, 6):
        raise CheckFailed(f"not a wheel file name: {name}")
    return parts[-3], parts[-2], parts[-1].split(".")


def check_wheel(wheel, version, level, want_abi="abi3"):
    """Contents and metadata of a wheel of `level`: an abi3 one, with want_abi "abi3.abi3t"
    the one that the GIL and the free-threaded builds share, or with want_abi "cp313t" a
    version-specific one."""
    py, abi, platforms = wheel_tags(wheel)
    want = f"cp{level[0]}{level[1]}"
    if (py, abi) != (want, want_abi):
        raise CheckFailed(f"{os.path.basename(wheel)}: tagged {py}-{abi}, expected {want}-{want_abi}")
    if want_abi in ("abi3", "abi3.abi3t"):
        module = "_holvek_core.%s.so" % want_abi.split(".")[-1]
    else:  # the interpreter's own suffix (cpython-313t-x86_64-linux-gnu), which names its platform too
        prefix = f"_holvek_core.cpython-{want_abi[2:]}-"
        with zipfile.ZipFile(wheel) as zf:
            found = [n for n in zf.namelist() if n.startswith(prefix) and n.endswith(".so")]
        module = found[0] if len(found) == 1 else f"one {prefix}*.so (found {found})"
    dist_info = f"holvek_core-{version}.dist-info"
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
        wheel_meta = zf.read(f"{dist_info}/WHEEL").decode()
        metadata = zf.read(f"{dist_info}/METADATA").decode()
        stub = zf.read(STUB).decode() if STUB in names else ""
    problems = []
    for n in [module, STUB, f"{dist_info}/licenses/LICENSE"]:
        if n not in names:
            problems.append(f"missing {n}")
    if "class Container" not in stub or "def resolve_many_plan" not in stub:
        problems.append("the stub does not describe Container.resolve_many_plan")
    for one_abi in want_abi.split("."):
        for plat in platforms:
            if f"Tag: {want}-{one_abi}-{plat}" not in wheel_meta.splitlines():
                problems.append(f"WHEEL lacks Tag: {want}-{one_abi}-{plat}")
    if "Root-Is-Purelib: false" not in wheel_meta:
        problems.append("WHEEL does not say Root-Is-Purelib: false")
    fields = [line.split(": ", 1) for line in metadata.split("\n\n", 1)[0].splitlines() if ": " in line]
    meta = {}
    for k, v in fields:
        meta.setdefault(k, []).append(v)
    expect = {
        "Name": ["holvek-core"],
        "Version": [version],
        "License-Expression": ["MIT"],
        "Requires-Python": [">=3.9"],
    }
    for k, v in expect.items():
        if meta.get(k) != v:
            problems.append(f"METADATA {k}: {meta.get(k)}, expected {v}")
    if not meta.get("Summary", [""])[0].strip():
        problems.append("METADATA has no Summary")
    classifiers = set(meta.get("Classifier", []))
    wanted = {f"Programming Language :: Python :: {v}" for v in PYTHONS}
    wanted |= {"Typing :: Typed", "Programming Language :: Python :: Implementation :: CPython"}
    if wanted - classifiers:
        problems.append(f"METADATA lacks classifiers {sorted(wanted - classifiers)}")
    if problems:
        raise CheckFailed(f"{os.path.basename(wheel)}: " + "; ".join(problems))
    print(f"wheel ok: {os.path.basename(wheel)}")


def interpreter_version(python):
    out = subprocess.run([python, "-c", "import sys; print(*sys.version_info[:2])"],
                         capture_output=True, text=True, check=True).stdout.split()
    return (int(out[0]), int(out[1]))


def check_oldest_pins():
    """The pins above are the lower bounds that pyproject.toml and CMakeLists.txt give."""
    data = release_wheels.load_pyproject()
    requires = data["build-system"]["requires"]
    skbuild = data["tool"]["scikit-build"]
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        cmake_min = re.search(r"cmake_minimum_required\(VERSION ([\d.]+)\)", f.read())
    short = lambda v: ".".join(v.split(".")[:2])  # noqa: E731
    problems = []
    if requires != [f"scikit-build-core>={short(OLDEST_SCIKIT_BUILD_CORE)}"]:
        problems.append(f"build-system.requires is {requires}, the pin is {OLDEST_SCIKIT_BUILD_CORE}")
    if skbuild.get("minimum-version") != short(OLDEST_SCIKIT_BUILD_CORE):
        problems.append(f"tool.scikit-build.minimum-version is {skbuild.get('minimum-version')!r}")
    if skbuild.get("cmake", {}).get("version") != f">={short(OLDEST_CMAKE)}":
        problems.append(f"tool.scikit-build.cmake.version is {skbuild.get('cmake', {}).get('version')!r}")
    if not cmake_min or cmake_min.group(1) != short(OLDEST_CMAKE):
        problems.append("CMakeLists.txt: cmake_minimum_required is not the pinned oldest CMake")
    if problems:
        raise CheckFailed("the oldest-tool pins and the project disagree: " + "; ".join(problems))


def build_with_oldest_tools(sdist, version):
    """The sdist builds with the oldest admitted CMake and scikit-build-core, on the
    oldest interpreter at hand and on one from 3.12 on; each wheel has its level."""
    check_oldest_pins()
    available = release_wheels.interpreters()
    chosen = [available[0]]
    later = [t for t in available if t[0] >= (3, 12)]
    if later and later[0] != available[0]:
        chosen.append(later[0])
    elif not later:
        tooling.skip("sdist with the oldest tools on CPython 3.12 or later",
                     "no CPython 3.12 or later at hand (only %s)" % ", ".join(t[1] for t in available),
                     release_wheels.how_to_get((3, 12)))
    for ver, label, exe in chosen:
        venv = os.path.join(WORK, f"oldest-tools-{label}")
        py = os.path.join(venv, "bin", "python")
        if not os.path.exists(py):
            run([exe, "-m", "venv", venv])
            run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--upgrade", "pip"])
        run([py, "-m", "pip", "install", "-q", "--disable-pip-version-check",
             f"scikit-build-core=={OLDEST_SCIKIT_BUILD_CORE}", f"cmake=={OLDEST_CMAKE}", "ninja"])
        out = os.path.join(WORK, f"oldest-{label}")
        shutil.rmtree(out, ignore_errors=True)
        # Without build isolation the venv's own scikit-build-core and cmake do the build.
        env = dict(os.environ, PATH=os.path.join(venv, "bin") + os.pathsep + os.environ.get("PATH", ""))
        r = subprocess.run([py, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-v",
                            "--disable-pip-version-check", "-w", out, sdist], env=env,
                           capture_output=True, text=True)
        log = r.stdout + r.stderr
        if r.returncode != 0:
            print(log[-6000:])
            raise CheckFailed(f"the sdist does not build with the oldest tools on CPython {label}")
        used = re.search(r"scikit-build-core (\S+) using CMake (\S+) \(wheel\)", log)
        if not used or used.groups() != (OLDEST_SCIKIT_BUILD_CORE, OLDEST_CMAKE):
            raise CheckFailed(f"the build on {label} did not run scikit-build-core {OLDEST_SCIKIT_BUILD_CORE}"
                              f" with CMake {OLDEST_CMAKE}: {used.group(0) if used else 'no such line'}")
        wheels = glob.glob(os.path.join(out, "*.whl"))
        if len(wheels) != 1:
            raise CheckFailed(f"expected one wheel in {out}, found {wheels}")
        check_wheel(wheels[0], version, release_wheels.level_for(ver))
        print(f"oldest tools ok on CPython {label}: {os.path.basename(wheels[0])}", flush=True)


# The wheels the test command builds beside the release wheels, of the ABIs that the
# abi3 levels do not serve: (Python tag, ABI tag, level, what makes it).
OTHER_WHEELS = [
    (release_wheels.ABI3T[0], release_wheels.ABI3T[1], release_wheels.ABI3T_LEVEL,
     "the test command builds it in a Debian root"),
] + [(py, abi, (3, int(py[3:])), "the test command builds it with the free-threaded CPython it makes")
     for (py, abi), where in sorted(release_wheels.FREE_THREADED.items()) if where == "here"]


def wheels_beside(wheels, py, abi):
    """The wheels tagged py-abi in the folders of the release wheels given: the test
    command builds them there, and passes only the abi3 ones to the checks."""
    folders = sorted({os.path.dirname(w) for w in wheels})
    pattern = "holvek_core-*-%s-%s-*.whl" % (py, abi)
    return sorted(w for folder in folders for w in glob.glob(os.path.join(folder, pattern)))


def check_other_wheels(wheels, version):
    """Contents and metadata of the abi3t and cp313t wheels, as of the abi3 ones (their
    builds audit their symbols and tags)."""
    for py, abi, level, made in OTHER_WHEELS:
        found = wheels_beside(wheels, py, abi)
        if not found:
            tooling.skip(f"the {py}-{abi} wheel's contents", f"no such wheel beside the release wheels ({made})",
                         "python3 tools/run_tests.py")
        for wheel in found:
            check_wheel(wheel, version, level, want_abi=abi)


def check_release_wheels(wheels, version):
    """One repaired wheel per stable-ABI level and architecture, each audited."""
    levels = release_wheels.stable_abi_levels()
    found = {}
    for wheel in wheels:
        key = (release_wheels.wheel_level(wheel), release_wheels.wheel_arch(wheel))
        if key in found:
            raise CheckFailed(f"two release wheels for {key}: {found[key]}, {wheel}")
        found[key] = wheel
    built = {lv for lv, _ in found}
    for lv in levels:
        # A level that no interpreter here could build is a skip of the build already.
        if lv not in built and release_wheels.builder_for(lv, release_wheels.interpreters(headers=True)) is None:
            tooling.skip(f"release wheels of cp3{lv[1]}-abi3", f"none was built: no CPython {lv[0]}.{lv[1]} or "
                         "newer with its headers at hand", release_wheels.how_to_get(lv) + " (with its headers)")
    missing = [(lv, a) for lv in levels if lv in built or release_wheels.builder_for(
        lv, release_wheels.interpreters(headers=True)) is not None for a in release_wheels.ARCHS if (lv, a) not in found]
    if missing:
        raise CheckFailed(f"no release wheel for {missing}")
    for (level, _arch), wheel in sorted(found.items()):
        check_wheel(wheel, version, level)
        try:
            release_wheels.check_wheel(wheel)
        except release_wheels.ReleaseError as exc:
            raise CheckFailed(str(exc)) from None
    return found


PROBE = '''\
"""Uses of the typed API: the right ones must pass, each wrong one must fail as marked."""
from typing import TYPE_CHECKING, Any, Callable, List, Tuple, cast

import _holvek_core

if TYPE_CHECKING:
    from _holvek_core import ResolutionFailure


class Service:
    def __init__(self, name: str) -> None:
        self.name = name


def make_name() -> str:
    return "db"


c = _holvek_core.Container()
c.register_provider("name", make_name, True, False, [])
c.register_provider("service", Service, False, False, ("name",))
info: Tuple[Callable[..., object], bool, bool, List[str]] = c.get_provider_info("service")
one: Any = c.resolve("service")
many: List[Any] = c.resolve_many(["service", "name"])
planned: List[Any] = c.resolve_many_plan(("service",))
c.begin_override_layer()
c.set_override("name", make_name, singleton=False, is_async=False, dep_keys=[])
c.end_override_layer()
c.set_cached("name", None)
cached: object = c.get_cached("name")
try:
    c.resolve("nowhere")
except KeyError as exc:
    failure = cast("ResolutionFailure", exc)
    missing: str = failure.key
    chain: Tuple[str, ...] = failure.path
    length: int = failure.path_length
    failure.key = "other"  # type: ignore[misc]
    wrong: int = failure.path_length + failure.key  # type: ignore[operator]

c.resolve(1)  # type: ignore[arg-type]
c.resolve_many([b"service"])  # type: ignore[list-item]
c.register_provider("x", make_name, 1, False, [])  # type: ignore[arg-type]
c.register_provider("x", make_name, True, False, [1])  # type: ignore[list-item]
c.register_provider("x", make_name, True, False)  # type: ignore[call-arg]
c.register_provider("x", 42, True, False, [])  # type: ignore[arg-type]
c.begin_override_layer(1)  # type: ignore[call-arg]
c.set_cached(key="name")  # type: ignore[call-arg]
c.resolve(keys="name")  # type: ignore[call-arg]
_holvek_core.Container(1)  # type: ignore[call-arg]
c.unknown_method()  # type: ignore[attr-defined]
flag: str = c.get_provider_info("name")[1]  # type: ignore[assignment]


class Sub(_holvek_core.Container):  # type: ignore[misc]
    pass
'''


def check_types(wheel):
    run([venv_bin("python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
         "--force-reinstall", "--no-deps", wheel])
    # From the check's own folder, so that only the installed module and stubs are seen.
    run([venv_bin("python"), "-m", "mypy.stubtest", "_holvek_core"], cwd=WORK)
    probe = os.path.join(WORK, "typing_probe.py")
    with open(probe, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(PROBE))
    # --strict includes --warn-unused-ignores: a wrong use that type-checks is an error.
    run([venv_bin("mypy"), "--strict", "--no-incremental", probe], cwd=WORK)
    run([venv_bin("mypy"), "--strict", "--no-incremental", os.path.join(ROOT, "examples")], cwd=WORK)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheel", action="append", default=[],
                        help="a release wheel that the test run built (repeat for each)")
    args = parser.parse_args()
    os.makedirs(WORK, exist_ok=True)
    step = "setup"
    try:
        version = project_version()
        step = "tool venv"
        make_venv()
        step = "sdist and wheel from the sdist"
        sdist, wheel = build_sdist_then_wheel()
        step = "sdist contents"
        check_sdist(sdist, version)
        step = "wheel tags, contents and metadata"
        check_wheel(wheel, version, release_wheels.level_for(interpreter_version(venv_bin("python"))))
        step = "sdist with the oldest CMake and scikit-build-core"
        build_with_oldest_tools(sdist, version)
        step = "release wheels: auditwheel and abi3audit"
        wheels = [os.path.abspath(w) for w in args.wheel]
        if not wheels:
            wheels = release_wheels.build_release(os.path.join(WORK, "release"), sdist=False)
        found = check_release_wheels(wheels, version)
        step = "the abi3t and cp313t wheels: contents and metadata"
        check_other_wheels(wheels, version)
        step = "stubtest and mypy --strict"
        level = release_wheels.level_for(interpreter_version(venv_bin("python")))
        check_types(found[(level, os.uname().machine)])
    except (CheckFailed, release_wheels.ReleaseError) as exc:
        print(f"package check FAILED at step '{step}': {exc}", file=sys.stderr)
        return 1
    print("package check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
