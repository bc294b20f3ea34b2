"""Cached instances that resolve() hands out without the container's lock.

On a build that may run without the GIL, resolve() of a key object it has seen, whose
entry holds an instance, returns that instance without taking the lock while the lock
is free. Every change that may change the answer withdraws what such reads find first,
and an instance withdrawn is released only once no read can still be handing it out.
These tests check that what is handed out is never an instance already released, that
a replaced instance is still released (at once when nobody reads), and that the reads
keep the lock's guarantees: a call made while another thread holds the lock waits for
it, and a poisoned container refuses. On a build with the GIL the same calls take the
lock, and the same results hold."""

import gc
import os
import subprocess
import sys
import sysconfig
import threading
import time
import weakref

import pytest

from _holvek_core import Container
from conftest import get_internal_failure

JOIN_TIMEOUT = 60.0
TIME_LIMIT = 3.0


class Instance:
    """An instance whose finaliser records its serial number. The finaliser takes no
    lock: it may run on any thread, at any point of its code (a free-threaded interpreter
    finalises an object on the thread that made it), one that holds a lock too."""

    finalised = set()  # set.add and `in` are atomic on every build

    def __init__(self, serial):
        self.serial = serial
        self.items = [serial] * 4

    def whole(self):
        return self.items == [self.serial] * 4

    def __del__(self):
        Instance.finalised.add(self.serial)


# Each way to replace the instance that resolve("s") answers with: (name, setup, change).
# The change makes the instance in place before it unanswerable by resolve("s").
def _set_cached(c, made):
    c.set_cached("s", made())


def _register_again(c, made):
    c.register_provider("s", made, True, False, [])


def _layer_ended(c, made):
    c.end_override_layer()


def _open_layer(c, made):
    c.begin_override_layer()
    c.set_override("s", made, True, False, [])


def _override_replaced(c, made):
    c.set_override("s", made, True, False, [])


REPLACEMENTS = [
    ("set_cached", None, _set_cached),
    ("register_provider", None, _register_again),
    ("end_override_layer", _open_layer, _layer_ended),
    ("set_override in the open layer", _open_layer, _override_replaced),
]


SERIALS = iter(range(10**12))  # one sequence for the process: Instance.finalised is shared
SERIALS_GUARD = threading.Lock()


def counter():
    """A provider callable that makes a new Instance with a serial of its own at each call."""

    def made():
        with SERIALS_GUARD:
            return Instance(next(SERIALS))

    return made


@pytest.mark.parametrize("setup, change", [r[1:] for r in REPLACEMENTS], ids=[r[0] for r in REPLACEMENTS])
def test_replaced_instance_released_at_once_when_nobody_reads(setup, change):
    c = Container()
    made = counter()
    c.register_provider("s", made, True, False, [])
    if setup is not None:
        setup(c, made)
    key = "s"
    first = c.resolve(key)
    assert c.resolve(key) is first  # the second read is the one without the lock
    gone = weakref.ref(first)
    del first
    change(c, made)
    assert gone() is None
    again = c.resolve(key)
    assert type(again) is Instance and again.whole()
    assert c.resolve(key) is again
    del again
    # The container lets go of what it still holds with it.
    last = weakref.ref(c.get_cached("s"))
    del c
    gc.collect()
    assert last() is None


def test_singleton_made_by_another_call_is_read_afterwards():
    c = Container()
    c.register_provider("s", counter(), True, False, [])
    first = c.resolve("s")
    assert [c.resolve("s") for _ in range(3)] == [first] * 3
    assert c.get_cached("s") is first and c.resolve_many(["s"]) == [first]


@pytest.mark.parametrize("how", [r[0] for r in REPLACEMENTS])
def test_reads_racing_replacements_never_hand_out_a_released_instance(how):
    """Readers resolve one key while a writer replaces its instance in one way, resolving
    after each change so that there is always a new instance to read. Every instance a
    reader gets is whole and not finalised while it holds it; once the threads are done
    and one more call has run, every replaced instance is released."""
    _, setup, change = [r for r in REPLACEMENTS if r[0] == how][0]
    c = Container()
    made = counter()
    c.register_provider("s", made, True, False, [])
    if setup is not None:
        setup(c, made)
    replaced = []
    stop = threading.Event()
    errors = []
    readers_count = 6

    def writer():
        deadline = time.monotonic() + TIME_LIMIT
        n = 0
        while time.monotonic() < deadline and n < 20000:
            current = c.resolve("s")
            replaced.append(weakref.ref(current))
            del current
            change(c, made)
            if how == "end_override_layer":
                _open_layer(c, made)
            n += 1
        stop.set()

    def reader():
        try:
            while not stop.is_set():
                got = c.resolve("s")
                if type(got) is not Instance or not got.whole():
                    errors.append(repr(got))
                    return
                if got.serial in Instance.finalised:
                    errors.append("finalised instance %d handed out" % got.serial)
                    return
        except BaseException as exc:
            errors.append(repr(exc))

    threads = [threading.Thread(target=writer, daemon=True)]
    threads += [threading.Thread(target=reader, daemon=True) for _ in range(readers_count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not [t for t in threads if t.is_alive()]
    assert errors == []
    assert len(replaced) > 0
    # A locked call made once nobody reads releases what reads held back.
    c.get_cached("s")
    gc.collect()
    alive = [w for w in replaced if w() is not None]
    assert alive == []


def test_a_read_waits_while_another_thread_changes_the_instance_in_a_batch():
    """A batch whose provider sets the cache and then blocks is one unit: a read of the
    instance published before it waits for the batch, then gets the new instance."""
    c = Container()
    c.register_provider("cfg", lambda: "old", True, False, [])
    assert c.resolve("cfg") == "old" and c.resolve("cfg") == "old"
    entered, leave = threading.Event(), threading.Event()

    def changes():
        c.set_cached("cfg", "new")
        entered.set()
        assert leave.wait(JOIN_TIMEOUT)
        return "batch"

    c.register_provider("changes", changes, False, False, [])
    # register_provider withdrew what reads find: read once more, so that "old" is
    # published again before the batch begins.
    assert c.resolve("cfg") == "old" and c.resolve("cfg") == "old"
    batch = []
    t = threading.Thread(target=lambda: batch.append(c.resolve_many_plan(["changes", "cfg"])), daemon=True)
    t.start()
    assert entered.wait(JOIN_TIMEOUT)
    seen = []
    reader = threading.Thread(target=lambda: seen.append(c.resolve("cfg")), daemon=True)
    reader.start()
    reader.join(0.3)
    try:
        assert seen == []  # waiting for the batch
    finally:
        leave.set()
    t.join(JOIN_TIMEOUT)
    reader.join(JOIN_TIMEOUT)
    assert batch == [["batch", "new"]] and seen == ["new"]


def test_poisoned_container_refuses_an_instance_read_before():
    internal_failure = get_internal_failure()
    c = Container()
    c.register_provider("fine", lambda: "instance", True, False, [])
    assert c.resolve("fine") == "instance" and c.resolve("fine") == "instance"

    def give_up():
        raise internal_failure("provider gave up")

    c.register_provider("poison", give_up, False, False, [])
    assert c.resolve("fine") == "instance" and c.resolve("fine") == "instance"
    with pytest.raises(internal_failure):
        c.resolve("poison")
    with pytest.raises(internal_failure) as info:
        c.resolve("fine")
    assert info.value.args == ("Container lock is poisoned by an earlier internal failure",)


def test_instance_read_before_the_container_released_outlives_it_only_in_its_holder():
    c = Container()
    c.register_provider("s", counter(), True, False, [])
    first = c.resolve("s")
    assert c.resolve("s") is first
    before = sys.getrefcount(first)
    del c
    gc.collect()
    assert sys.getrefcount(first) == before - 1  # the container's cache let go


# A child of os.fork() whose threads read a published instance before the container's
# first locked call there: the counts of those readers must survive that call, or a
# stripe counted down past zero keeps every replaced instance from being released (and
# a record could be freed under a reader). Run in a process of its own, which forks
# ROUNDS children; each child fails when the replaced instances outlive their rounds.
FORK_CHILD_READERS = r"""
import os, sys, threading, time, weakref
from _holvek_core import Container

c = Container()


class Inst:
    pass


c.register_provider("k", Inst, True, False, [])
c.resolve("k")
c.resolve("k")  # published


def child():
    stop = []

    def reader():
        k = "k"
        while not stop:
            c.resolve(k)

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    c.set_cached("k", Inst())  # the first locked call in the child, while they read
    stop.append(True)
    for t in threads:
        t.join()
    replaced = []
    for _ in range(200):
        c.resolve("k")  # published again
        replaced.append(weakref.ref(c.get_cached("k")))
        c.set_cached("k", Inst())  # withdrawn: released once nobody reads
    c.resolve("k")
    alive = sum(r() is not None for r in replaced)
    os._exit(3 if alive > 1 else 0)


failed = 0
for _ in range(int(sys.argv[1])):
    pid = os.fork()
    if pid == 0:
        try:
            child()
        finally:
            os._exit(4)
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        print("child exit", code)
        failed += 1
print("failed", failed)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the platform has no fork()")
def test_readers_in_a_fork_child_keep_their_counts_through_its_first_locked_call():
    # The readers' counts exist on a free-threaded build (with the GIL turned on there too);
    # on a build with the GIL a few children show that fork and reading threads still go
    # together.
    rounds = 40 if sysconfig.get_config_var("Py_GIL_DISABLED") else 4
    r = subprocess.run([sys.executable, "-c", FORK_CHILD_READERS, str(rounds)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "failed 0", r.stdout
