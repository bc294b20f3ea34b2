#!/usr/bin/env python3
"""Build the extension with ThreadSanitizer for the free-threaded CPython 3.13 built with
ThreadSanitizer too, and run the thread tests against it with the GIL off. Fails on any
report.

    python3 tools/checks/thread_sanitizer.py [--wheel PATH] [pytest arguments...]

The interpreter is the `3.13t-tsan` flavour of tools/freethreaded_python.py (made there,
without root, the first time: about three minutes on 15 cores); the module is the
version-specific build for it, compiled with -fsanitize=thread into build/tsan, where its
venv (the test requirements, CMake and Ninja) lives too. The tests are the ones whose
threads run the module's code at once: tests/test_threads_without_the_gil.py,
tests/test_stress.py, tests/test_concurrency.py and
tests/test_cached_instances_read_without_the_lock.py, with PYTHON_GIL unset and a check
that the GIL is off once the module is imported.

Every process of the run (pytest and the interpreters its tests start) writes its reports
to a file of its own in build/tsan/reports; the run fails when pytest fails or when any
such file exists, so a report in a child process whose exit a test tolerated fails it
too. A report ends its process at once (halt_on_error) with exit code 66. Before the
tests, the check makes sure that the module was compiled for the sanitizer and that a
known race (two threads copying into one buffer) is reported and fails its process.
tools/tsan_suppressions.txt lists the races of the interpreter's own code, each with
why; none names the module. The --wheel arguments of the test runner are accepted and
not used: this check builds from the sources.
"""
from __future__ import annotations

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "tsan")
REPORTS = os.path.join(BUILD, "reports")
SUPPRESSIONS = os.path.join(ROOT, "tools", "tsan_suppressions.txt")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import freethreaded_python  # noqa: E402
import release_wheels  # noqa: E402
import tooling  # noqa: E402

NAME = "thread_sanitizer"
TEST_ENV = tooling.ToolVenv(os.path.join(BUILD, "venv"))
TEST_REQUIREMENTS = release_wheels.load_pyproject()["project"]["optional-dependencies"]["test"] + [
    "cmake>=3.26", "ninja"]
TESTS = ["test_threads_without_the_gil.py", "test_stress.py", "test_concurrency.py",
         "test_cached_instances_read_without_the_lock.py"]
REPORT_EXIT = 66
# Bounds in seconds: the tests took about 85 s where it was measured (the interpreter
# runs several times slower under ThreadSanitizer); pip, the build and the tests are
# each bounded so that a hang ends the check instead of CI's run.
INSTALL_TIMEOUT = 20 * 60
BUILD_TIMEOUT = 20 * 60
TEST_TIMEOUT = 20 * 60

# A race the sanitizer must report (two threads copying into one buffer through the C
# library's memmove, which it watches): run first, so that a run whose options or
# runtime let reports pass unseen fails instead of passing.
KNOWN_RACE = ("import ctypes, threading\n"
              "buf, src = ctypes.create_string_buffer(64), ctypes.create_string_buffer(b'x' * 64)\n"
              "def copy():\n"
              "    for _ in range(20000):\n"
              "        ctypes.memmove(buf, src, 64)\n"
              "threads = [threading.Thread(target=copy) for _ in range(2)]\n"
              "for t in threads: t.start()\n"
              "for t in threads: t.join()\n")

GIL_OFF = ("import sys, _holvek_core\n"
           "assert not sys._is_gil_enabled(), 'the GIL is on once the module is imported'\n"
           "print(_holvek_core.__file__)\n")


def run(cmd, timeout, **kw):
    print("+", " ".join(cmd), flush=True)
    try:
        return subprocess.run(cmd, timeout=timeout, **kw).returncode
    except subprocess.TimeoutExpired:
        print("thread_sanitizer: %s did not finish within %d s" % (cmd[0], timeout), flush=True)
        return None


def compiler():
    """The C++ compiler of the build: GCC's, as the interpreter was built by GCC and both
    must use one ThreadSanitizer runtime; None when it has no such runtime."""
    cxx = os.environ.get("CXX") or shutil.which("g++")
    if not cxx:
        return None
    out = subprocess.run([cxx, "-print-file-name=libtsan.so"], capture_output=True, text=True).stdout.strip()
    return cxx if os.path.isabs(out) and os.path.exists(out) else None


def venv_python(python):
    """The venv of the check, made by the ThreadSanitizer interpreter with the test
    requirements (wheels only, as for the 3.13t target); reinstalled only when the
    interpreter or the requirements changed, since pip runs slowly under the sanitizer."""
    stamp = os.path.join(BUILD, "venv.json")
    want = {"python": os.path.realpath(python), "requirements": TEST_REQUIREMENTS}
    try:
        with open(stamp) as f:
            have = json.load(f)
    except (OSError, ValueError):
        have = None
    py = TEST_ENV.bin("python")
    if have == want and os.path.exists(py):
        return py
    shutil.rmtree(BUILD, ignore_errors=True)  # the build of another interpreter goes too
    os.makedirs(BUILD)
    env = freethreaded_python.clean_env()
    if run([python, "-m", "venv", TEST_ENV.path], INSTALL_TIMEOUT, env=env) != 0:
        sys.exit("thread_sanitizer: making the venv failed")
    pip = [py, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--only-binary=:all:"]
    if run(pip + TEST_REQUIREMENTS, INSTALL_TIMEOUT, env=env) != 0:
        sys.exit("thread_sanitizer: installing the test requirements failed")
    with open(stamp, "w") as f:
        json.dump(want, f)
    return py


def build(py, cxx):
    bindir = os.path.dirname(py)
    flags = "-fsanitize=thread -fno-omit-frame-pointer"
    configure = [
        os.path.join(bindir, "cmake"), "-S", ROOT, "-B", BUILD, "-G", "Ninja",
        "-DCMAKE_MAKE_PROGRAM=" + os.path.join(bindir, "ninja"), "-DCMAKE_CXX_COMPILER=" + cxx,
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON",
        "-DHOLVEK_STABLE_ABI=none", "-DPython_EXECUTABLE=" + py, "-DPython_FIND_VIRTUALENV=FIRST",
        "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread",
    ]
    env = freethreaded_python.clean_env()
    if run(configure, BUILD_TIMEOUT, env=env) != 0 or \
            run([os.path.join(bindir, "cmake"), "--build", BUILD], BUILD_TIMEOUT, env=env) != 0:
        sys.exit("thread_sanitizer: the build with ThreadSanitizer failed")
    built = glob.glob(os.path.join(BUILD, "_holvek_core*.so"))
    if len(built) != 1:
        sys.exit("thread_sanitizer: expected one built module in %s, found %s" % (BUILD, built))


def reports(folder=REPORTS):
    return sorted(glob.glob(os.path.join(folder, "report*")))


def tsan_env(folder):
    """The environment of a run whose processes write their reports into `folder`."""
    return freethreaded_python.clean_env({
        "PYTHONPATH": BUILD,
        "TSAN_OPTIONS": ":".join([
            "suppressions=" + SUPPRESSIONS,
            "halt_on_error=1",
            "exitcode=%d" % REPORT_EXIT,
            "second_deadlock_stack=1",
            "log_path=" + os.path.join(folder, "report"),
        ]),
    })


def instrumented(module):
    """Whether the built module calls the sanitizer's runtime (compiled with -fsanitize=thread)."""
    with open(module, "rb") as f:
        return b"__tsan_func_entry" in f.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wheel", action="append", help="ignored; this check builds from the sources")
    args, pytest_args = parser.parse_known_args()
    start = time.time()

    cxx = compiler()
    if cxx is None:
        tooling.skip(NAME, "the C++ compiler (g++) or its ThreadSanitizer runtime libtsan is not installed",
                     "apt-get install g++ libtsan2 as root")
        return 0
    label, python = freethreaded_python.interpreter(freethreaded_python.THREAD_SANITIZER)
    if label is None:
        tooling.skip(NAME, python, "python3 tools/freethreaded_python.py prepare --tsan (its output says what "
                     "it lacks)")
        return 0
    py = venv_python(python)
    build(py, cxx)

    module = glob.glob(os.path.join(BUILD, "_holvek_core*.so"))[0]
    if not instrumented(module):
        sys.exit("thread_sanitizer: %s was built without -fsanitize=thread" % module)
    known = os.path.join(BUILD, "known-race")
    shutil.rmtree(known, ignore_errors=True)
    os.makedirs(known)
    code = run([py, "-c", KNOWN_RACE], TEST_TIMEOUT, env=tsan_env(known), stdout=subprocess.DEVNULL)
    if code != REPORT_EXIT or not reports(known):
        sys.exit("thread_sanitizer: a known race went unreported (exit %s, %d report files): the options or the "
                 "runtime do not work" % (code, len(reports(known))))
    shutil.rmtree(known)
    shutil.rmtree(REPORTS, ignore_errors=True)
    os.makedirs(REPORTS)
    env = tsan_env(REPORTS)
    tests = os.path.join(ROOT, "tests")
    where = subprocess.run([py, "-c", GIL_OFF], env=env, capture_output=True, text=True, cwd=tests)
    if where.returncode != 0 or not where.stdout.strip().startswith(BUILD):
        sys.exit("thread_sanitizer: the module does not load from %s with the GIL off: %s%s"
                 % (BUILD, where.stdout, where.stderr))
    code = run([py, "-m", "pytest", "-p", "no:cacheprovider", *(pytest_args or ["-q"]),
                *[os.path.join(tests, t) for t in TESTS]], TEST_TIMEOUT, env=env, cwd=tests)
    found = reports()
    for path in found:
        print("\n=== ThreadSanitizer: %s ===" % os.path.basename(path), flush=True)
        with open(path, errors="replace") as f:
            sys.stdout.write(f.read())
    print("thread_sanitizer: pytest exited with %s after %.0fs; %d report file(s)"
          % (code, time.time() - start, len(found)), flush=True)
    if code == REPORT_EXIT and not found:
        print("thread_sanitizer: exit code %d is ThreadSanitizer's: a report whose file is missing" % REPORT_EXIT)
    return 0 if code == 0 and not found else 1


if __name__ == "__main__":
    sys.exit(main())
