#!/usr/bin/env python3
"""Build the module warning-free with warnings as errors under GCC and Debian's oldest clang.

    python3 tools/checks/compilers.py [--wheel PATH ...]   (the wheels are not used)

For each compiler (the system's g++, and clang++-13, the oldest clang of Debian 12,
installed with apt-get when missing) and each stable-ABI level of pyproject.toml, a plain
CMake build (build/compilers/COMPILER-LEVEL, CMake and Ninja from PyPI in
build/compilers/venv) with -DCMAKE_COMPILE_WARNING_AS_ERROR=ON against the headers of
the level's own CPython; the module it makes is then imported by that CPython and
resolves a small graph. The release wheels are built with zig's clang the same way
(tools/release_wheels.py), so these builds cover the other compilers a user's sdist
build meets.

Then, compile only, for Windows on 64-bit and 32-bit x86: every source file with zig's
clang and its mingw-w64 headers, with the build's warnings as errors, for each level.
The Python headers are those of the newest CPython at hand, limited to the level by
Py_LIMITED_API, with the pyconfig.h of a Windows build in place of this machine's
(WINDOWS_PYCONFIG: the sizes of the target, MS_WINDOWS, the interpreter's functions and
data imported from its DLL), and the flags of CMake's release build (-O2 -DNDEBUG), so
what this checks is the module's own code for that platform (no fork(), the
interpreter's DLL, 32-bit pointers), not a Windows build of it: the release workflow
builds and tests that with MSVC.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import release_wheels  # noqa: E402
import tooling  # noqa: E402

WORK = os.path.join(ROOT, "build", "compilers")
TOOLS_ENV = tooling.ToolVenv(os.path.join(WORK, "venv"))
CLANG = "clang-13"  # the oldest clang that Debian 12 packages
COMPILERS = [("gcc", "g++", None), ("clang13", "clang++-13", CLANG)]
WINDOWS_TARGETS = [("win64", "x86_64-windows-gnu"), ("win32", "x86-windows-gnu")]
ZIG = next(t for t in release_wheels.TOOLS if t.startswith("ziglang"))

SMOKE = textwrap.dedent(
    """
    import sys, _holvek_core
    assert _holvek_core.__file__.startswith(sys.argv[1]), _holvek_core.__file__
    c = _holvek_core.Container()
    c.register_provider("a", lambda: ["a"], True, False, [])
    c.register_provider("b", lambda a, a2: (a, a2), False, False, ["a", "a"])
    b = c.resolve("b")
    assert b[0] is b[1] is c.resolve("a"), b
    print("import ok:", _holvek_core.__file__)
    """
)


run = tooling.run


def ensure_compiler(exe, package):
    """True when `exe` is on PATH (installed with apt-get first when missing, as root);
    None when it is missing and this user cannot install it: a skip, not a failure."""
    if shutil.which(exe) or package is None:
        return shutil.which(exe) is not None
    apt = shutil.which("apt-get")
    if apt and tooling.is_root():
        run([apt, "update", "-qq"])
        run([apt, "install", "-y", "-qq", package])
    elif apt:
        return None
    return shutil.which(exe) is not None


def build_tools():
    if not TOOLS_ENV.ensure(["cmake>=3.26", "ninja"]):
        return None
    return TOOLS_ENV.bin("cmake"), TOOLS_ENV.bin("ninja")


def build_and_import(tools, name, cxx, level, python):
    cmake, ninja = tools
    build = os.path.join(WORK, f"{name}-cp3{level[1]}")
    shutil.rmtree(build, ignore_errors=True)
    configure = [cmake, "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja,
                 "-DCMAKE_CXX_COMPILER=" + cxx, "-DPython_EXECUTABLE=" + python,
                 f"-DHOLVEK_STABLE_ABI={level[0]}.{level[1]}", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"]
    env = dict(os.environ)
    env.pop("CXXFLAGS", None)
    if run(configure, env=env).returncode != 0 or run([cmake, "--build", build], env=env).returncode != 0:
        return False
    r = run([python, "-c", SMOKE, build], cwd=build, env=dict(env, PYTHONPATH=build))
    if r.returncode == 0:
        # Each run configures anew: the tree of a build that passed is not kept.
        shutil.rmtree(build, ignore_errors=True)
    return r.returncode == 0


def cmake_words(pattern):
    """The words that the regex `pattern`'s first group matches in CMakeLists.txt, so that
    the compile lines below take the build's own sources and flags."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(pattern, f.read())
    if m is None:
        raise SystemExit(f"compilers check: CMakeLists.txt has nothing matching {pattern}")
    return [w for line in m.group(1).splitlines() for w in line.split("#", 1)[0].replace(";", " ").split()]


# What the limited API reads of the pyconfig.h of a Windows build (PC/pyconfig.h), for
# either target. This machine's pyconfig.h describes it, not Windows: 8-byte long, 8-byte
# pointers on the 32-bit target, no MS_WINDOWS, no imports from a DLL.
WINDOWS_PYCONFIG = textwrap.dedent(
    """
    #ifndef Py_CONFIG_H
    #define Py_CONFIG_H
    #define MS_WIN32
    #define MS_WINDOWS
    #define NT_THREADS
    #define WITH_THREAD
    #define Py_ENABLE_SHARED 1
    #define HAVE_DECLSPEC_DLL
    #define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
    #define SIZEOF_SHORT 2
    #define SIZEOF_INT 4
    #define SIZEOF_LONG 4
    #define SIZEOF_LONG_LONG 8
    #define SIZEOF_FLOAT 4
    #define SIZEOF_DOUBLE 8
    #define SIZEOF_WCHAR_T 2
    #define SIZEOF__BOOL 1
    #define SIZEOF_TIME_T 8
    #define SIZEOF_OFF_T 4
    #define SIZEOF_FPOS_T 8
    #ifdef _WIN64
    #define MS_WIN64
    typedef long long Py_ssize_t;  /* __int64 */
    #define SIZEOF_VOID_P 8
    #define SIZEOF_SIZE_T 8
    #define SIZEOF_HKEY 8
    #else
    typedef int Py_ssize_t;
    #define SIZEOF_VOID_P 4
    #define SIZEOF_SIZE_T 4
    #define SIZEOF_HKEY 4
    #endif
    #define HAVE_PY_SSIZE_T 1
    #endif
    """
)


def windows_headers(include):
    """A copy of the Python headers of `include` with WINDOWS_PYCONFIG as pyconfig.h.
    Python.h includes "pyconfig.h" from its own folder, which no -I comes before."""
    headers = os.path.join(WORK, "windows-include")
    shutil.rmtree(headers, ignore_errors=True)
    shutil.copytree(include, headers, ignore=shutil.ignore_patterns("pyconfig.h"))
    with open(os.path.join(headers, "pyconfig.h"), "w", encoding="utf-8") as f:
        f.write(WINDOWS_PYCONFIG)
    return headers


def windows_compile(zig, label, target, level, python):
    """Compiles every source of the module for `target`; True when none has a diagnostic."""
    include = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    include = windows_headers(include)
    sources = [w for w in cmake_words(r"set\(HOLVEK_SOURCES\s([^)]*)\)") if w.endswith(".cpp")]
    if not sources:
        raise SystemExit("compilers check: CMakeLists.txt's HOLVEK_SOURCES names no source")
    warnings = cmake_words(r"target_compile_options\(_holvek_core PRIVATE\s+(-Wall[^)]*)\)")
    thread_end = cmake_words(r"thread_end\.cpp PROPERTIES COMPILE_OPTIONS\s+\"([^\"]*)\"")
    objects = os.path.join(WORK, f"{label}-cp3{level[1]}")
    shutil.rmtree(objects, ignore_errors=True)
    os.makedirs(objects)
    ok = True
    for source in sources:
        extra = thread_end if source.endswith("thread_end.cpp") else []
        cmd = [zig, "c++", "-target", target, "-std=c++17", "-O2", "-DNDEBUG", "-c", "-Werror", *warnings, *extra,
               f"-DPy_LIMITED_API=0x{level[0]:02X}{level[1]:02X}0000", f'-DHOLVEK_SOURCE_DIR="{ROOT}"',
               "-I", os.path.join(ROOT, "src"), "-isystem", include,
               "-o", os.path.join(objects, os.path.basename(source) + ".obj"), os.path.join(ROOT, source)]
        ok = run(cmd).returncode == 0 and ok
    if ok:
        shutil.rmtree(objects, ignore_errors=True)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheel", action="append", default=[], help="accepted and not used")
    parser.parse_args()
    os.makedirs(WORK, exist_ok=True)
    tools = build_tools()
    if tools is None:
        print("compilers check FAILED: no CMake and Ninja", file=sys.stderr)
        return 1
    available = release_wheels.interpreters(headers=True)
    results = []
    for name, cxx, package in COMPILERS:
        have = ensure_compiler(cxx, package)
        if have is None:
            tooling.skip(cxx, f"{cxx} is not installed, and installing it ({package}) needs root",
                         f"apt-get install {package} as root, or {tooling.AS_ROOT}")
            continue
        if not have:
            results.append((f"{name}", False))
            print(f"compilers check: {cxx} is not available", file=sys.stderr)
            continue
        for level in release_wheels.stable_abi_levels():
            builder = release_wheels.builder_for(level, available)
            if builder is None:
                tooling.skip(f"{cxx} cp3{level[1]}", f"no CPython {level[0]}.{level[1]} or newer with its headers "
                             "at hand", release_wheels.how_to_get(level) + " (with its headers)")
                continue
            print(f"\n--- {cxx}, stable ABI {level[0]}.{level[1]}, CPython {builder[0]} ---", flush=True)
            results.append((f"{name} cp3{level[1]}", build_and_import(tools, name, cxx, level, builder[1])))
    # The zig of the release tools (tools/release_wheels.py), not a copy of its own.
    zig = release_wheels.TOOLS_ENV.bin("python")
    if release_wheels.TOOLS_ENV.ensure([ZIG]):
        zig = os.path.join(subprocess.run([zig, "-c", "import ziglang, os; print(os.path.dirname(ziglang.__file__))"],
                                          capture_output=True, text=True, check=True).stdout.strip(), "zig")
        newest = available[-1]
        for label, target in WINDOWS_TARGETS:
            for level in release_wheels.stable_abi_levels():
                if newest[0] < level:
                    # The headers of an older version do not declare the level's functions.
                    tooling.skip(f"{label} cp3{level[1]}", f"no CPython {level[0]}.{level[1]} or newer with its "
                                 "headers at hand", release_wheels.how_to_get(level) + " (with its headers)")
                    continue
                print(f"\n--- zig c++ -target {target}, compile only, stable ABI {level[0]}.{level[1]}, "
                      f"headers of CPython {newest[1]} ---", flush=True)
                results.append((f"{label} cp3{level[1]}", windows_compile(zig, label, target, level, newest[2])))
    else:
        results.append(("zig", False))
    print()
    for label, ok in results:
        print(f"{label:16} {'ok' if ok else 'FAILED'}")
    if not results or not all(ok for _, ok in results):
        print("compilers check FAILED", file=sys.stderr)
        return 1
    print("compilers check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
