"""A thread waiting for the container's lock, which another thread holds for a long
provider call, runs signal handlers while it waits: Ctrl-C (or any handler that
raises) ends the wait with the handler's exception, the container untouched. That
holds for the main thread also when the module was first imported on another one."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import _holvek_core

from conftest import assert_container_works
from lock_holder import hold_in_provider


class Interrupt(Exception):
    pass


def raise_interrupt(signum, frame):
    raise Interrupt(signum)


def count_only(signum, frame):
    HANDLED.append(signum)


HANDLED = []

# (handler, what the waiting call ends with)
CASES = {
    "KeyboardInterrupt": (signal.default_int_handler, KeyboardInterrupt),
    "handler raising": (raise_interrupt, Interrupt),
    "handler returning": (count_only, None),
}


@pytest.fixture
def holder_in_provider(container):
    """A thread inside the provider of "slow" on `container` until `release` is set."""
    thread, release = hold_in_provider(container)
    try:
        yield release
    finally:
        release.set()
        thread.join(10)


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
@pytest.mark.parametrize("case", list(CASES))
def test_signal_handler_runs_while_waiting_for_the_lock(container, holder_in_provider, case):
    handler, raised = CASES[case]
    HANDLED.clear()
    previous = signal.signal(signal.SIGINT, handler)
    main = threading.get_ident()
    release = holder_in_provider
    # The signal arrives 0.2 s into the wait; for the handler that returns, the
    # holder finishes 0.4 s later and the wait goes on to succeed.
    threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT)).start()
    if raised is None:
        threading.Timer(0.6, release.set).start()
    start = time.monotonic()
    try:
        if raised is None:
            assert container.resolve("quick") == "quick"
            assert HANDLED == [signal.SIGINT]
        else:
            with pytest.raises(raised):
                container.resolve("quick")
            waited = time.monotonic() - start
            assert waited < 2.0, "the wait was not interrupted (%.2f s)" % waited
    finally:
        signal.signal(signal.SIGINT, previous)
    release.set()
    # The holder's call completes and caches as usual; the container works.
    deadline = time.monotonic() + 10
    while container.get_cached("slow") is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert container.resolve("slow") == "slow"
    assert_container_works(container)


# The module imported for the first time on a thread other than the main one, before
# threading (which, before 3.13, takes the thread that imports it for its main thread):
# the main thread still runs signal handlers while it waits for the lock.
OFF_MAIN_IMPORT = """
import _thread, signal, sys, time
# Started in the background, the child inherits SIGINT ignored and Python then leaves
# it so: Ctrl-C's handler is put back here, as an interactive process has it.
signal.signal(signal.SIGINT, signal.default_int_handler)
assert "threading" not in sys.modules
imported = _thread.allocate_lock()
imported.acquire()

def importer():
    for name in {names!r}:
        __import__(name)
    imported.release()

_thread.start_new_thread(importer, ())
imported.acquire()
import threading, _holvek_core
from lock_holder import hold_in_provider
c = _holvek_core.Container()
thread, release = hold_in_provider(c, daemon=True)
threading.Timer(0.2, signal.pthread_kill, (threading.get_ident(), signal.SIGINT)).start()
start = time.monotonic()
try:
    c.resolve("quick")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start)
release.set()
"""


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
@pytest.mark.parametrize("names", [["_holvek_core"], ["threading", "_holvek_core"]], ids=["module", "threading first"])
def test_main_thread_interrupted_when_the_module_was_imported_on_another_thread(names):
    # The module's folder and this one (lock_holder), as -S leaves out site-packages.
    path = [os.path.dirname(os.path.abspath(_holvek_core.__file__)), os.path.dirname(os.path.abspath(__file__))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    # -S: no site, which on some interpreters imports threading at startup.
    proc = subprocess.run([sys.executable, "-S", "-c", OFF_MAIN_IMPORT.format(names=names)],
                          capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    # The signal arrives 0.2 s into the wait; the holder would free the lock after 10 s.
    said = proc.stdout.split()
    assert said[:1] == ["interrupted"], (proc.stdout, proc.stderr[-2000:])
    assert float(said[1]) < 2.0, "the wait was not interrupted (%s s)" % said[1]
