"""An application that embeds Python may end the interpreter (Py_FinalizeEx) and
start it again (Py_Initialize). Each new interpreter imports a module that works
as the first did: a new Container type, calls with arguments and keywords, failures
reported with their texts, and container locks freed in a fork child in every
interpreter. Threads of an ended interpreter that wait for a container lock stay out of the
next one. A small host program, built here against the running interpreter's
library, runs the same script in several interpreters one after another."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import _holvek_core

HOST = r"""
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int rounds = atoi(argv[2]);
  for (int round = 0; round < rounds; ++round) {
    Py_Initialize();
    int failed = PyRun_SimpleString(argv[1]);
    printf("round %d %s\n", round, failed ? "failed" : "passed");
    fflush(stdout);
    if (Py_FinalizeEx() < 0) return 3;
  }
  return 0;
}
"""

ROUND = """
import os, signal, threading, warnings
import _holvek_core
Container = _holvek_core.Container
assert isinstance(Container, type), Container
# A type made by this interpreter: a mark set on the type of an interpreter before is
# not there.
assert "made_in_an_earlier_round" not in vars(Container), "the type of an ended interpreter"
Container.made_in_an_earlier_round = True
# So is the InternalFailure class (made at import). Those of the interpreters before
# may still be listed as subclasses, marked.
failure_classes = [k for k in BaseException.__subclasses__()
                   if k.__module__ == "_holvek_core" and "made_in_an_earlier_round" not in vars(k)]
assert [k.__name__ for k in failure_classes] == ["InternalFailure"], failure_classes
failure_classes[0].made_in_an_earlier_round = True
c = Container()
c.register_provider("leaf", lambda: [1], False, False, [])
c.register_provider("mid", lambda leaf: ("mid", leaf), True, False, ["leaf"])
c.register_provider("top", lambda mid, leaf: ("top", mid, leaf), False, False, ["mid", "leaf"])
assert c.resolve(key="top") == ("top", ("mid", [1]), [1])
assert c.resolve_many_plan(["mid", "leaf"]) == [("mid", [1]), [1]]
try:
    c.resolve("nowhere")
except KeyError as exc:
    assert str(exc) == "'No provider registered for key: nowhere'", str(exc)
else:
    raise AssertionError("no KeyError")
try:
    Container(1)
except TypeError as exc:
    assert "Container.__new__()" in str(exc), str(exc)
else:
    raise AssertionError("no TypeError")

if hasattr(os, "fork"):
    # Another thread is inside a provider below "gated" when the process forks: in
    # the child, the lock is free and the walk's marks gone.
    inside, release = threading.Event(), threading.Event()

    def gate():
        inside.set()
        release.wait(20)
        return "gated"

    c.register_provider("gated", gate, True, False, [])
    c.register_provider("over", lambda g: ("over", g), False, False, ["gated"])
    holder = threading.Thread(target=c.resolve, args=("over",))
    holder.start()
    assert inside.wait(20)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        release.set()  # the child's own call of gate returns at once
        try:
            ok = c.resolve("over") == ("over", "gated") and c.resolve("top")[2] == [1]
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    release.set()
    holder.join()
    _, status = os.waitpid(pid, 0)
    assert status == 0, "the fork child failed: status %d" % status
"""


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("host")
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    library_dir = sysconfig.get_config_var("LIBDIR")
    library = sysconfig.get_config_var("LDLIBRARY")
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_python_version()
    if sys.platform == "win32" or not compiler or not library_dir or not library:
        pytest.skip("no C compiler or no interpreter library to embed")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED") or not os.path.exists(os.path.join(library_dir, library)):
        pytest.skip("the interpreter has no shared library to embed")
    source = tmp_path / "host.c"
    source.write_text(HOST)
    host = tmp_path / "host"
    command = [
        compiler,
        str(source),
        "-o",
        str(host),
        "-I" + sysconfig.get_paths()["include"],
        "-L" + library_dir,
        "-lpython" + version,
        "-Wl,-rpath," + library_dir,
    ]
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("the host program does not build here: " + built.stderr[-500:])
    return host


def run_rounds(host, script, rounds):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(_holvek_core.__file__))
    env.pop("PYTHONHOME", None)
    proc = subprocess.run(
        [str(host), textwrap.dedent(script), str(rounds)], capture_output=True, text=True, timeout=120, env=env
    )
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert proc.stdout.splitlines() == ["round %d passed" % r for r in range(rounds)], proc.stderr[-2000:]


def test_each_new_interpreter_imports_a_working_module(host):
    run_rounds(host, ROUND, 3)


# Each round leaves daemon threads behind: one blocked for good in a provider, holding
# the container's lock, and eight waiting for that lock. Once the interpreter has ended
# their thread states are gone; a waiter that asked for the interpreter lock again,
# woken by a timer, would run on a freed thread state in the next interpreter.
WAITERS = """
import threading, time
import _holvek_core
c = _holvek_core.Container()
inside = threading.Event()
never = threading.Lock()
never.acquire()

def blocked():
    inside.set()
    never.acquire()

c.register_provider("blocked", blocked, True, False, [])
c.register_provider("free", object, False, False, [])
threading.Thread(target=c.{method}, args=({holder},), daemon=True).start()
assert inside.wait(20)
for _ in range(8):
    threading.Thread(target=c.{method}, args=({waiter},), daemon=True).start()
time.sleep(0.1)  # the waiters left by the rounds before stay asleep meanwhile
"""


@pytest.mark.parametrize(
    "method, holder, waiter",
    [
        ("resolve", "'blocked'", "'free'"),
        ("resolve_many_plan", "['free', 'blocked']", "['free']"),
    ],
)
def test_lock_waiters_of_an_ended_interpreter_stay_out_of_the_next(host, method, holder, waiter):
    run_rounds(host, WAITERS.format(method=method, holder=holder, waiter=waiter), 10)
