"""A container in the child of os.fork(): its lock is free whatever other threads
were doing in the parent, and it holds what the parent held at the fork.

Each test forks; the child runs its checks, reports a failure through a pipe and
leaves with os._exit, so it never returns into pytest. Both sides are bounded by
timeouts: a child that hangs is killed and the test fails.
"""

import gc
import os
import signal
import subprocess
import sys
import threading
import time
import traceback
import warnings

import pytest

from _holvek_core import Container

from conftest import CYCLE, HOLDER, me

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="the platform has no fork()")

CHILD_TIMEOUT = 20  # seconds a child may run
WAIT_TIMEOUT = 20.0  # seconds the parent waits for its threads


THREADS_OF_THE_PROCESS = "/proc/self/task"  # Linux: one entry per thread


def another_thread_runs():
    """Whether a thread of the process other than the caller is running or ready to
    run, not blocked; False where the threads cannot be listed."""
    me = threading.get_native_id()
    try:
        threads = os.listdir(THREADS_OF_THE_PROCESS)
    except OSError:
        return False
    for tid in threads:
        if int(tid) == me:
            continue
        try:
            with open(os.path.join(THREADS_OF_THE_PROCESS, tid, "stat")) as f:
                stat = f.read()
        except OSError:
            continue  # it has ended meanwhile
        if stat.rpartition(")")[2].split()[0] == "R":
            return True
    return False


def wait_for_other_threads_to_block(limit=1.0):
    """Waits, `limit` seconds at most, until no other thread runs: each test's other
    threads are about to block (in a gate, in a wait for the lock) or to end, and while
    one still runs it may hold a lock of the allocator. The sanitizers' allocator has no
    fork handler: a child forked meanwhile hung in its first allocation or thread start
    (seen with a thread that Python had finished with, freeing its memory)."""
    deadline = time.monotonic() + limit
    while another_thread_runs() and time.monotonic() < deadline:
        time.sleep(0.001)


def fork_quietly():
    wait_for_other_threads_to_block()
    # From 3.12 the interpreter warns when a process with threads forks.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return os.fork()


class Child:
    """The forked child's side and the parent's view of it."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        self.pid = fork_quietly()
        if self.pid == 0:
            os.close(self.read_end)
            signal.alarm(CHILD_TIMEOUT)  # the default action ends a child that hangs
        else:
            os.close(self.write_end)

    @property
    def in_child(self):
        return self.pid == 0

    def run_and_exit(self, checks):
        """In the child: run checks(), exit 0 if it returns, 1 with its traceback if not."""
        code = 1
        try:
            checks()
            code = 0
        except BaseException:
            try:
                os.write(self.write_end, traceback.format_exc().encode())
            except BaseException:
                pass
        finally:
            os._exit(code)

    def outcome(self):
        """In the parent: (exit code or -signal, what the child reported)."""
        deadline = time.monotonic() + CHILD_TIMEOUT + 5
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                _, status = os.waitpid(self.pid, 0)
                break
            time.sleep(0.01)
        chunks = []
        while True:
            chunk = os.read(self.read_end, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        os.close(self.read_end)
        if os.WIFSIGNALED(status):
            return -os.WTERMSIG(status), b"".join(chunks).decode()
        return os.WEXITSTATUS(status), b"".join(chunks).decode()

    def assert_exited_cleanly(self):
        code, report = self.outcome()
        assert code == 0, "child ended with %d (a negative code is a signal, 14: timeout)\n%s" % (code, report)


def fork_and_check(checks):
    """Fork; the child runs checks(); the parent asserts that it exited with 0."""
    child = Child()
    if child.in_child:
        child.run_and_exit(checks)
    child.assert_exited_cleanly()


class Gate:
    """A provider that, in the parent, announces that it runs and blocks until opened.
    In a fork child (a later process) it returns at once. Each value it makes names
    the process that made it."""

    def __init__(self, label):
        self.label = label
        self.parent = os.getpid()
        self.inside = threading.Event()
        self.opened = threading.Event()
        self.calls = []

    def __call__(self, *args):
        self.calls.append(os.getpid())
        if os.getpid() == self.parent:
            self.inside.set()
            assert self.opened.wait(WAIT_TIMEOUT), "gate never opened"
        return (self.label, os.getpid()) + args


def start(target):
    box = {}

    def run():
        try:
            box["result"] = target()
        except BaseException as exc:
            box["error"] = exc

    box["thread"] = t = threading.Thread(target=run, daemon=True)
    t.start()
    return box


def finish(box):
    box["thread"].join(WAIT_TIMEOUT)
    assert not box["thread"].is_alive(), "thread still running: deadlock"
    if "error" in box:
        raise box["error"]
    return box["result"]


def works_normally(c, gate_keys=()):
    """What every child checks: the container serves every method, a thread of the
    child can wait for its lock, and the child exits.

    `gate_keys` are singletons whose providers were running in the parent at the fork:
    not cached in the child, and made there by the child's own call."""
    pid = os.getpid()
    for key in gate_keys:
        assert c.get_cached(key) is None
        made = c.resolve(key)
        assert made[1] == pid
        assert c.resolve(key) is made

    c.register_provider("child.new", lambda: ("new", os.getpid()), True, False, [])
    made = c.resolve("child.new")
    assert made == ("new", pid) and c.get_cached("child.new") is made

    c.begin_override_layer()
    c.set_override("child.new", lambda: "override", False, False, [])
    assert c.resolve("child.new") == "override"
    c.end_override_layer()
    assert c.resolve("child.new") is made

    assert c.resolve_many_plan(["child.new", "child.new"]) == [made, made]
    c.set_cached("child.new", "set")
    assert c.get_cached("child.new") == "set"

    # A thread of the child waits for the lock the child's main thread holds.
    waiter = {}

    def hold():
        waiter["box"] = start(lambda: c.resolve("child.new"))
        time.sleep(0.05)
        return "held"

    c.register_provider("child.hold", hold, False, False, [])
    assert c.resolve("child.hold") == "held"
    assert finish(waiter["box"]) == "set"
    # `hold` refers to the container: replaced, so that the container can be freed.
    c.register_provider("child.hold", str, False, False, [])


@pytest.fixture
def c():
    HOLDER.clear()
    container = Container()
    HOLDER.append(container)
    try:
        yield container
    finally:
        HOLDER.clear()


def test_fork_with_the_lock_idle(c):
    c.register_provider("a", lambda: ("a", os.getpid()), True, False, [])
    c.register_provider("b", lambda a: ("b", a), False, False, ["a"])
    before = c.resolve("b")

    def checks():
        # The singleton the parent cached is the child's too.
        assert c.resolve("b") == before and c.resolve("a") is before[1]
        works_normally(c)

    fork_and_check(checks)
    assert c.resolve("b") == before
    assert c.get_cached("child.new") is None, "the child's registration reached the parent"


def register_chain(c, gate):
    """top -> mid -> gated, where gated's provider is `gate` (a singleton)."""
    c.register_provider("gated", gate, True, False, [])
    c.register_provider("mid", lambda g: ("mid", g), False, False, ["gated"])
    c.register_provider("top", lambda m: ("top", m), False, False, ["mid"])


def hold_in_the_gate(c):
    """Registers the chain and "other" (a transient), and starts a thread that resolves
    top: when this returns, that thread holds the lock inside the gate."""
    gate = Gate("gated")
    register_chain(c, gate)
    c.register_provider("other", lambda: ("other", os.getpid()), False, False, [])
    holder = start(lambda: c.resolve("top"))
    assert gate.inside.wait(WAIT_TIMEOUT)
    return gate, holder


def calls_back(key):
    """A provider that resolves `key` from its own container, on its own thread."""
    return lambda: ("outer", me().resolve(key))


# How the thread that is inside the gate got there: each leaves the lock held, with
# frames of a walk (and their marks on the entries) that the child never finishes.
SCENARIOS = {
    "plain": lambda c: c.resolve("gated"),
    "chain": lambda c: c.resolve("top"),
    "nested": lambda c: c.resolve("outer"),
    "plan": lambda c: c.resolve_many_plan(["top", "mid"]),
}


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_fork_while_another_thread_is_inside_a_provider(c, scenario):
    gate = Gate("gated")
    register_chain(c, gate)
    c.register_provider("outer", calls_back("top"), False, False, [])
    c.register_provider("remembered", lambda: "remembered", True, False, [])
    key_object = "".join(["remem", "bered"])
    assert c.resolve(key_object) == "remembered"  # the entry is remembered for this object

    holder = start(lambda: SCENARIOS[scenario](c))
    assert gate.inside.wait(WAIT_TIMEOUT)

    def checks():
        # The walk of the thread that held the lock left its marks on top, mid and the
        # gate; resolving them again is no cycle.
        works_normally(c, gate_keys=["gated"])
        assert c.resolve(key_object) == "remembered"
        made = c.resolve("gated")
        assert c.resolve("top") == ("top", ("mid", made))
        assert c.resolve("outer") == ("outer", ("top", ("mid", made)))
        assert c.resolve_many_plan(["top", "mid"]) == [("top", ("mid", made)), ("mid", made)]
        # The same after the maps changed, where the path is compared by text.
        c.register_provider("mid", lambda g: ("mid2", g), False, False, ["gated"])
        assert c.resolve("top") == ("top", ("mid2", made))
        c.register_provider("gated", lambda t: t, False, False, ["top"])
        with pytest.raises(RuntimeError) as info:
            c.resolve("top")
        assert info.value.args[0] == CYCLE + "top"

    fork_and_check(checks)

    # The parent's thread finishes as if nothing happened.
    gate.opened.set()
    result = finish(holder)
    parent_made = ("gated", os.getpid())
    expected = {
        "plain": parent_made,
        "chain": ("top", ("mid", parent_made)),
        "nested": ("outer", ("top", ("mid", parent_made))),
        "plan": [("top", ("mid", parent_made)), ("mid", parent_made)],
    }[scenario]
    assert result == expected
    assert c.get_cached("gated") == parent_made
    assert gate.calls == [os.getpid()]
    assert c.get_cached("child.new") is None


def test_fork_while_a_thread_waits_for_the_lock(c):
    gate, holder = hold_in_the_gate(c)
    about_to_wait = threading.Event()

    def wait_for_lock():
        about_to_wait.set()
        return c.resolve("other")

    waiter = start(wait_for_lock)
    assert about_to_wait.wait(WAIT_TIMEOUT)
    time.sleep(0.1)  # the waiter is now blocked in the lock
    assert waiter["thread"].is_alive() and "result" not in waiter

    def checks():
        works_normally(c, gate_keys=["gated"])
        assert c.resolve("other") == ("other", os.getpid())

    fork_and_check(checks)

    gate.opened.set()
    assert finish(holder) == ("top", ("mid", ("gated", os.getpid())))
    assert finish(waiter) == ("other", os.getpid())


def test_fork_in_a_signal_handler_run_while_the_main_thread_waits(c):
    # The main thread waits for a lock that another thread holds and runs signal
    # handlers meanwhile; one forks. In the child the wait goes on, for a holder that
    # did not live on: the lock is free there, and the call takes it.
    gate, holder = hold_in_the_gate(c)
    children = []

    def fork_in_handler(signum, frame):
        children.append(Child())

    def poke():
        time.sleep(0.1)  # the main thread is now waiting for the lock
        os.kill(gate.parent, signal.SIGUSR1)
        time.sleep(0.2)
        gate.opened.set()

    previous = signal.signal(signal.SIGUSR1, fork_in_handler)
    try:
        threading.Thread(target=poke, daemon=True).start()
        result = c.resolve("other")
    finally:
        if os.getpid() == gate.parent:
            signal.signal(signal.SIGUSR1, previous)
    child = children[-1]
    if child.in_child:

        def checks():
            assert result == ("other", os.getpid())
            works_normally(c, gate_keys=["gated"])

        child.run_and_exit(checks)
    child.assert_exited_cleanly()
    assert result == ("other", os.getpid())
    assert finish(holder) == ("top", ("mid", ("gated", os.getpid())))


def test_fork_from_inside_a_provider(c):
    # The thread that forks holds the lock: its call goes on in the child, which then
    # releases the lock as the parent does.
    children = []

    def forking():
        children.append(Child())
        return ("forked", os.getpid())

    c.register_provider("forking", forking, True, False, [])
    c.register_provider("top", lambda f: ("top", f), False, False, ["forking"])
    c.register_provider("outer", calls_back("top"), False, False, [])
    result = c.resolve("outer")
    child = children[-1]
    if child.in_child:

        def checks():
            assert result == ("outer", ("top", ("forked", os.getpid())))
            assert c.get_cached("forking") == ("forked", os.getpid())
            works_normally(c)

        child.run_and_exit(checks)
    child.assert_exited_cleanly()
    assert result == ("outer", ("top", ("forked", os.getpid())))
    works_normally(c)


def test_fork_keeps_the_layers_and_the_cache(c):
    c.register_provider("s", lambda: ("base", os.getpid()), True, False, [])
    c.begin_override_layer()
    c.set_override("s", lambda: ("layer", os.getpid()), True, False, [])
    in_layer = c.resolve("s")
    gate = Gate("gated")
    c.set_override("gated", gate, True, False, [])
    holder = start(lambda: c.resolve("gated"))
    assert gate.inside.wait(WAIT_TIMEOUT)

    def checks():
        assert c.resolve("s") is in_layer
        assert c.get_cached("gated") is None
        c.end_override_layer()
        assert c.resolve("s") == ("base", os.getpid())
        with pytest.raises(KeyError):
            c.resolve("gated")
        works_normally(c)

    fork_and_check(checks)
    gate.opened.set()
    assert finish(holder) == ("gated", os.getpid())
    assert c.resolve("s") is in_layer
    c.end_override_layer()
    assert c.resolve("s") == ("base", os.getpid())


def test_fork_frees_the_lock_of_every_container(c):
    # Two containers held by two threads, a third idle: all three work in the child.
    others = [Container(), Container()]
    gates = [Gate("g0"), Gate("g1")]
    boxes = []
    for container, gate in zip([c, others[0]], gates):
        container.register_provider("gated", gate, True, False, [])
        boxes.append(start(lambda container=container: container.resolve("gated")))
        assert gate.inside.wait(WAIT_TIMEOUT)

    def checks():
        for container in [c] + others:
            works_normally(container)
        assert c.resolve("gated")[:2] == ("g0", os.getpid())
        assert others[0].resolve("gated")[:2] == ("g1", os.getpid())

    fork_and_check(checks)
    for gate, box in zip(gates, boxes):
        gate.opened.set()
        assert finish(box) == (gate.label, os.getpid())


def test_fork_in_a_child_from_a_thread_given_the_identity_of_the_parents_holder(c):
    # A thread started in a fork child may be given the identity of a thread that did
    # not live on (glibc reuses its stack and thread descriptor). If that thread forks
    # before the child uses the container, the grandchild must still find the lock,
    # held in the parent by the thread that identity belonged to, free.
    gate = Gate("gated")
    c.register_provider("gated", gate, True, False, [])
    c.register_provider("other", lambda: ("other", os.getpid()), False, False, [])
    holder_ident = []

    def hold():
        holder_ident.append(threading.get_ident())
        return c.resolve("gated")

    holder = start(hold)
    assert gate.inside.wait(WAIT_TIMEOUT)

    def in_grandchild():
        pid = os.getpid()
        waiter = start(lambda: c.resolve("other"))
        waiter["thread"].join(5)
        assert "result" in waiter, "a thread of the grandchild waits for a lock no one holds"
        assert waiter["result"] == ("other", pid)
        assert c.resolve("gated")[1] == pid

    def checks():
        # Threads are started, and kept alive, until one is given the holder's identity;
        # that one forks, without the child having used the container.
        release = threading.Event()

        def candidate(box):
            if threading.get_ident() == holder_ident[0]:
                grandchild = Child()
                if grandchild.in_child:
                    grandchild.run_and_exit(in_grandchild)
                box["outcome"] = grandchild.outcome()
            box["done"].set()
            release.wait(WAIT_TIMEOUT)

        try:
            for _ in range(32):
                box = {"done": threading.Event()}
                threading.Thread(target=candidate, args=(box,), daemon=True).start()
                assert box["done"].wait(WAIT_TIMEOUT)
                if "outcome" in box:
                    break
        finally:
            release.set()
        if "outcome" not in box:
            os._exit(3)  # no thread was given the holder's identity here
        code, report = box["outcome"]
        assert code == 0, "grandchild ended with %d\n%s" % (code, report)

    child = Child()
    if child.in_child:
        child.run_and_exit(checks)
    code, report = child.outcome()
    gate.opened.set()
    assert finish(holder) == ("gated", os.getpid())
    if code == 3:
        pytest.skip("the platform gave no thread of the child the identity of the parent's holder")
    assert code == 0, "child ended with %d (a negative code is a signal, 14: timeout)\n%s" % (code, report)


# Python code can run in the child before anything of the module's would: hooks given
# to os.register_at_fork before the module was imported run first (threading's own is
# one; a finaliser collected in it is another). Such code finds the container as the
# parent left it: here its lock is held by a thread that did not live on. The script
# runs in a process of its own, so that the hook is registered before the import.
EARLY_HOOK = r"""
import os, signal, sys, threading, warnings

box = {}

def early_hook():
    signal.alarm(20)  # the default action ends a child that hangs
    try:
        box["early"] = box["use"]()
    except BaseException as exc:
        box["early"] = exc

os.register_at_fork(after_in_child=early_hook)

from _holvek_core import Container

c = Container()
inside, opened = threading.Event(), threading.Event()

def gate():
    if os.getpid() == parent:
        inside.set()
        opened.wait(20)
    return ("gated", os.getpid())

parent = os.getpid()
c.register_provider("gated", gate, True, False, [])
c.register_provider("top", lambda g: ("top", g), False, False, ["gated"])
c.register_provider("other", lambda: ("other", os.getpid()), False, False, [])
box["use"] = {
    "resolve": lambda: c.resolve("other"),
    "chain": lambda: c.resolve("top"),
    "plan": lambda: c.resolve_many_plan(["other", "top"]),
    "register": lambda: c.register_provider("late", str, False, False, []),
}[sys.argv[1]]
holder = threading.Thread(target=c.resolve, args=("top",), daemon=True)
holder.start()
assert inside.wait(20)
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    pid = os.fork()
if pid == 0:
    me = os.getpid()
    expected = {
        "resolve": ("other", me),
        "chain": ("top", ("gated", me)),
        "plan": [("other", me), ("top", ("gated", me))],
        "register": None,
    }[sys.argv[1]]
    ok = box["early"] == expected and c.resolve("top") == ("top", ("gated", me))
    if not ok:
        sys.stderr.write("child: %r\n" % (box["early"],))
    os._exit(0 if ok else 1)
opened.set()
holder.join(20)
_, status = os.waitpid(pid, 0)
sys.exit(0 if status == 0 else 1)
"""


@pytest.mark.parametrize("use", ["resolve", "chain", "plan", "register"])
def test_fork_hook_that_runs_before_the_modules_code(use):
    proc = subprocess.run([sys.executable, "-c", EARLY_HOOK, use], capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT + 20)
    assert proc.returncode == 0, proc.stderr


class ForksWhenCollected:
    """Cyclic garbage whose finaliser forks, on `thread` only."""

    def __init__(self, thread_box, children, in_child):
        self.me = self
        self.thread_box = thread_box
        self.children = children
        self.in_child = in_child

    def __del__(self):
        if threading.current_thread() is not self.thread_box["box"]["thread"]:
            self.children.append(None)  # collected elsewhere: the case is not reached
            return
        child = Child()
        self.children.append(child)
        if child.in_child:
            self.in_child()


@pytest.mark.skipif(sys.version_info < (3, 12), reason="a waiter runs a collection only from 3.12")
def test_fork_in_a_finaliser_run_by_a_waiter_that_is_not_the_main_thread(c):
    # A thread other than the main thread waits for the lock without looking at signals:
    # they are not its to handle. A collection it runs while it waits (3.12 and later)
    # calls a finaliser that forks, and in the child that thread is the main thread. A
    # thread of the child takes the lock before the finaliser returns and keeps it until
    # a signal handler has run: the waiter, now the one that runs them, must run them
    # while it waits.
    parent = os.getpid()
    children = []
    handled = threading.Event()
    seen = {}
    blocker_inside = threading.Event()

    def blocker():
        if os.getpid() != parent:
            blocker_inside.set()
            time.sleep(0.2)  # the waiter is back in its wait by then
            os.kill(os.getpid(), signal.SIGUSR1)
            seen["handled in time"] = handled.wait(5)
        return "blocker"

    def in_child():
        # Run by the finaliser in the child, on the waiter, now the main thread.
        signal.signal(signal.SIGUSR1, lambda signum, frame: handled.set())
        seen["blocker"] = start(lambda: c.resolve("blocker"))
        assert blocker_inside.wait(WAIT_TIMEOUT)

    waiter_box = {}

    def wait_for_lock():
        result = c.resolve("other")
        child = children[-1] if children else None
        if child is not None and child.in_child:

            def checks():
                assert result == ("other", os.getpid())
                assert finish(seen["blocker"]) == "blocker"
                assert seen["handled in time"], "the child's main thread ran no signal handler while it waited"
                works_normally(c)

            child.run_and_exit(checks)
        return result

    def hold():
        # The waiter starts and blocks in the lock while this provider holds it.
        waiter_box["box"] = start(wait_for_lock)
        time.sleep(0.1)
        return "held"

    def slow():
        # The collection is scheduled by an allocation after the last check of this
        # thread, and runs on the waiter, which has the interpreter lock next.
        gc.enable()
        scheduled = [None]
        time.sleep(0.5)
        return ("slow", len(scheduled))

    c.register_provider("hold", hold, False, False, [])
    c.register_provider("slow", slow, False, False, [])
    c.register_provider("blocker", blocker, False, False, [])
    c.register_provider("other", lambda: ("other", os.getpid()), False, False, [])

    old_interval = sys.getswitchinterval()
    old_threshold = gc.get_threshold()
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    gc.set_threshold(1)
    sys.setswitchinterval(30)  # this thread keeps the interpreter lock while it spins
    try:
        ForksWhenCollected(waiter_box, children, in_child)
        assert c.resolve("hold") == "held"
        # The lock is free; the waiter wakes to it and asks for the interpreter lock.
        end = time.monotonic() + 0.1
        while time.monotonic() < end:
            pass
        assert c.resolve("slow") == ("slow", 1)
    finally:
        sys.setswitchinterval(old_interval)
        gc.set_threshold(*old_threshold)
        if was_enabled:
            gc.enable()
        else:
            gc.disable()
    assert finish(waiter_box["box"]) == ("other", parent)
    gc.collect()
    if not children or children[-1] is None:
        pytest.skip("the finaliser did not run on the waiting thread")
    children[-1].assert_exited_cleanly()
