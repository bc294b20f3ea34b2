#!/usr/bin/env python3
"""Build the extension with AddressSanitizer and UndefinedBehaviorSanitizer and run
the whole pytest suite against that build. Fails on any sanitizer report.

    python3 tools/checks/sanitizers.py [--wheel PATH] [--python EXE] [pytest arguments...]

The build goes to build/asan (cmake, -DHOLVEK_SANITIZE=ON), the test environment to
build/asan/venv. The interpreter is not instrumented; the compiler's runtime is
preloaded into it (LD_PRELOAD, with libstdc++ so that the runtime can intercept C++
exceptions), and PYTHONMALLOC=malloc sends every Python object through the checked
allocator. Leaks are looked for once the session is over and before the interpreter
shuts down (tools/checks/asan.supp lists the few allocations the interpreter and numpy keep
at that point); memory errors and undefined behaviour end the run at once. The
--wheel argument of the test runner is accepted and not used: this check builds
from the sources.
"""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "asan")
SUPPRESSIONS = os.path.join(ROOT, "tools", "checks", "asan.supp")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import release_wheels  # noqa: E402
import tooling  # noqa: E402

TEST_ENV = tooling.ToolVenv(os.path.join(BUILD, "venv"))

# The suite's own requirements (the `test` extra), and the tools of the sanitized build.
TEST_REQUIREMENTS = release_wheels.load_pyproject()["project"]["optional-dependencies"]["test"] + [
    "cmake>=3.26", "ninja"]

# Loaded into pytest (-p): after the last test, with the interpreter still whole,
# ask LeakSanitizer for its report. A leak ends the process with LSan's exit code;
# without one, LSan does not check again at exit, when the interpreter's own
# shutdown leftovers would be all it found. Child interpreters that tests start
# inherit the sanitizers but not the leak check.
PLUGIN = '''
import ctypes, gc, os

def pytest_configure(config):
    os.environ["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0")

def pytest_unconfigure(config):
    gc.collect()
    print("\\n[sanitizers] leak check", flush=True)
    ctypes.CDLL(None).__lsan_do_leak_check()
    print("[sanitizers] no leaks", flush=True)
'''


run = tooling.run


def compiler_file(name):
    """Absolute path of a runtime library that the C++ compiler links, or None."""
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not cxx:
        return None
    out = subprocess.run([cxx, "-print-file-name=" + name], capture_output=True, text=True).stdout.strip()
    path = os.path.realpath(out) if out else ""
    return path if os.path.isabs(out) and os.path.exists(path) else None


def ensure_runtime():
    """The sanitizer runtimes of the compiler; installs Debian's packages if missing."""
    libs = [compiler_file(n) for n in ("libasan.so", "libubsan.so", "libstdc++.so")]
    if all(libs):
        return libs
    apt = shutil.which("apt-get")
    if apt and tooling.is_root():
        run([apt, "update", "-qq"])
        run([apt, "install", "-y", "-qq", "g++", "libasan8", "libubsan1"])
        libs = [compiler_file(n) for n in ("libasan.so", "libubsan.so", "libstdc++.so")]
    elif apt:
        tooling.skip("sanitizers", "the compiler's libasan/libubsan runtime is not installed, and installing it "
                     "needs root", "apt-get install g++ libasan8 libubsan1 as root, or " + tooling.AS_ROOT)
        sys.exit(0)
    if not all(libs):
        sys.exit("sanitizers: the compiler's libasan/libubsan runtime was not found")
    return libs


# The file that holds the interpreter's allocator of collected objects (the executable,
# or libpython when the executable links it).
ALLOCATOR_FILE = r"""
import ctypes, os, sys
class Info(ctypes.Structure):
    _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]
info = Info()
address = ctypes.cast(ctypes.pythonapi._PyObject_GC_New, ctypes.c_void_p)
ctypes.CDLL(None).dladdr(address, ctypes.byref(info))
name = info.fname.decode() if info.fname else ""
print(os.path.realpath(name if os.sep in name else sys.executable))
"""


def has_symbols(python):
    """Whether the interpreter keeps the names of its own functions (not stripped): the
    suppressions of asan.supp name the interpreter's allocator, and in a stripped
    interpreter (Debian's python3.X, say) its frames have addresses only, so the leak
    check could not tell the objects that the interpreter keeps from leaks."""
    nm = shutil.which("nm")
    if nm is None:
        return True  # cannot tell: the leak check runs
    where = subprocess.run([python, "-c", ALLOCATOR_FILE], capture_output=True, text=True)
    if where.returncode != 0:
        return False
    symbols = subprocess.run([nm, "--defined-only", where.stdout.strip()], capture_output=True, text=True).stdout
    return any(line.split()[-1:] == ["_PyObject_GC_New"] for line in symbols.splitlines())


def choose_python(given):
    """The interpreter of the run: the one given; else the running one when it has its
    symbols, else the first at hand that has them (and its headers); else the running
    one, without the leak check. Returns (interpreter, whether leaks are checked)."""
    if given:
        return given, has_symbols(given)
    if has_symbols(sys.executable):
        return sys.executable, True
    for _version, label, exe in release_wheels.interpreters(headers=True):
        if has_symbols(exe):
            print(f"sanitizers: {sys.executable} is stripped of its symbols; CPython {label} ({exe}) runs the check",
                  flush=True)
            return exe, True
    return sys.executable, False


def venv_python(python):
    py = TEST_ENV.bin("python")
    if not TEST_ENV.ensure(TEST_REQUIREMENTS, python=python):
        sys.exit("sanitizers: making the venv or installing the test requirements failed")
    # The tests must import the sanitized build, never an installed wheel.
    run([py, "-m", "pip", "uninstall", "-q", "-y", "holvek-core"], capture_output=True)
    return py


def build(py):
    bindir = os.path.join(os.path.dirname(py))
    cmake = os.path.join(bindir, "cmake")
    ninja = os.path.join(bindir, "ninja")
    configure = [
        cmake, "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" + ninja,
        "-DHOLVEK_SANITIZE=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        "-DPython_EXECUTABLE=" + py, "-DPython_FIND_VIRTUALENV=FIRST",
    ]
    if run(configure).returncode != 0 or run([cmake, "--build", BUILD]).returncode != 0:
        sys.exit("sanitizers: the sanitized build failed")
    built = [f for f in os.listdir(BUILD) if f.startswith("_holvek_core") and f.endswith(".so")]
    if len(built) != 1:
        sys.exit("sanitizers: expected one built module in %s, found %s" % (BUILD, built))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wheel", help="ignored; this check builds from the sources")
    parser.add_argument("--python", help="interpreter to build for and test with (default: the running one, "
                        "or one with its symbols)")
    args, pytest_args = parser.parse_known_args()
    start = time.time()

    asan, ubsan, libstdcxx = ensure_runtime()
    python, leaks = choose_python(args.python)
    if not leaks:
        tooling.skip("leak check", f"no interpreter at hand keeps its symbols ({python} is stripped), so "
                     "the objects it keeps cannot be told from leaks; memory errors and undefined behaviour are "
                     "still checked", "a CPython that is not stripped, such as one built by pyenv, on PATH or "
                     "named with --python")
    if os.path.exists(TEST_ENV.bin("python")):
        made_by = subprocess.run([TEST_ENV.bin("python"), "-c", "import sys; print(sys._base_executable)"],
                                 capture_output=True, text=True).stdout.strip()
        if os.path.realpath(made_by) != os.path.realpath(python):
            shutil.rmtree(BUILD, ignore_errors=True)  # made by another interpreter: made anew
    py = venv_python(python)
    build(py)
    with open(os.path.join(BUILD, "holvek_lsan.py"), "w") as f:
        f.write(PLUGIN)

    env = dict(os.environ)
    env.update(
        LD_PRELOAD=" ".join([asan, ubsan, libstdcxx]),
        PYTHONMALLOC="malloc",
        PYTHONPATH=BUILD,
        ASAN_OPTIONS=":".join([
            "detect_leaks=%d" % leaks,
            "halt_on_error=1",
            "detect_stack_use_after_return=0",
            "strict_init_order=1",
        ]),
        # LeakSanitizer reads its suppressions from its own options.
        LSAN_OPTIONS="suppressions=" + SUPPRESSIONS + ":print_suppressions=0",
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
    )
    env.pop("PYTHONHOME", None)
    where = subprocess.run([py, "-c", "import _holvek_core; print(_holvek_core.__file__)"],
                           env=env, capture_output=True, text=True, cwd=os.path.join(ROOT, "tests"))
    if where.returncode != 0 or not where.stdout.strip().startswith(BUILD):
        sys.exit("sanitizers: the sanitized module does not load: %s%s" % (where.stdout, where.stderr))

    cmd = [py, "-m", "pytest", "-p", "no:cacheprovider", *(["-p", "holvek_lsan"] if leaks else []),
           *(pytest_args or ["-q"]),
           os.path.join(ROOT, "tests")]
    r = run(cmd, env=env, cwd=os.path.join(ROOT, "tests"))
    print("sanitizers: pytest exited with %d after %.0fs" % (r.returncode, time.time() - start), flush=True)
    sys.exit(0 if r.returncode == 0 else 1)


if __name__ == "__main__":
    main()
