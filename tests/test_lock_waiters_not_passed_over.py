"""A thread waiting for a container's lock gets it while other threads keep calling the
container.

A waiter can take the lock only once it has the interpreter lock back, and the thread
that has just freed the lock still holds the interpreter lock and asks for the container
lock again at once. Without the lock being left to its waiters, a thread that calls in a
loop took it back before the waiter woke, nearly every time: a single call on another
thread waited seconds, without bound."""

import subprocess
import sys
import threading
import time

import pytest

from _holvek_core import Container


def run_child(tmp_path, source, *args, timeout=120):
    """Runs `source` in a child interpreter with `args`; returns its output once it has
    exited 0."""
    script = tmp_path / "child.py"
    script.write_text(source)
    proc = subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, (proc.stdout, proc.stderr[-2000:])
    return proc.stdout


CALLS = 30
# Each call waits for about one provider call of each busy thread; 30 calls take well
# under a second. Passed over, one call alone waited up to seconds.
BUDGET = 15.0


def busy_provider():
    # Runs long enough under the container lock that the interpreter switches threads
    # inside it.
    total = 0
    for i in range(3000):
        total += i
    return total


CALLERS = {
    "resolve": lambda c: c.resolve("work"),
    "resolve by keyword": lambda c: c.resolve(key="work"),
    "resolve_many": lambda c: c.resolve_many(["work"]),
    "resolve_many_plan": lambda c: c.resolve_many_plan(["work"]),
    "get_cached": lambda c: c.get_cached("work"),
    "register_provider": lambda c: c.register_provider("other", object, False, False, []),
}


@pytest.mark.parametrize("busy_threads", [1, 3])
@pytest.mark.parametrize("on_main_thread", [True, False], ids=["main thread", "other thread"])
@pytest.mark.parametrize("caller", sorted(CALLERS))
def test_waiter_is_not_passed_over(caller, on_main_thread, busy_threads):
    c = Container()
    c.register_provider("work", busy_provider, False, False, [])
    stop = threading.Event()
    busy_calls = [0] * busy_threads

    def keep_busy(n):
        while not stop.is_set():
            c.resolve("work")
            busy_calls[n] += 1

    def wait_in_turn(box):
        started = time.monotonic()
        done = 0
        while done < CALLS and time.monotonic() - started < BUDGET:
            CALLERS[caller](c)
            done += 1
        box.append((done, time.monotonic() - started))

    threads = [threading.Thread(target=keep_busy, args=(n,), daemon=True) for n in range(busy_threads)]
    for t in threads:
        t.start()
    try:
        while not all(busy_calls):  # every busy thread is in its loop
            time.sleep(0.001)
        box = []
        if on_main_thread:
            wait_in_turn(box)
        else:
            waiter = threading.Thread(target=wait_in_turn, args=(box,), daemon=True)
            waiter.start()
            waiter.join(BUDGET + 30)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    assert box, "the waiting thread did not finish"
    done, took = box[0]
    assert done == CALLS, "%d of %d calls in %.1f s" % (done, CALLS, took)
    assert not any(t.is_alive() for t in threads)


# The lock is freed while the main thread waits for it, so it is left to the main
# thread; the releasing thread asks for it again at once and waits for the main thread
# to take it. The main thread's call ends in KeyboardInterrupt, raised when the signal is
# handled: in the wait or just after the call. The other thread must get the lock either
# way, not wait for a take that never comes.
GIVEN_UP = """
import os, signal, sys, threading, time
from _holvek_core import Container

# Started in the background, the child inherits SIGINT ignored and Python then leaves
# it so: Ctrl-C's handler is put back here, as an interactive process has it.
signal.signal(signal.SIGINT, signal.default_int_handler)

c = Container()
inside, go, done = threading.Event(), threading.Event(), threading.Event()

def gate():
    inside.set()
    go.wait(20)
    return "gate"

def release_then_come_back():
    c.resolve("gate")  # frees the lock, which is left to the main thread
    os.kill(os.getpid(), signal.SIGINT)  # ends the main thread's wait before it takes it
    c.resolve("free")  # waits for the main thread to take the lock
    done.set()

c.register_provider("gate", gate, False, False, [])
c.register_provider("free", object, False, False, [])
rounds = 0
for attempt in range(50):
    inside.clear(); go.clear(); done.clear()
    t = threading.Thread(target=release_then_come_back, daemon=True)
    t.start()
    assert inside.wait(20)
    threading.Timer(0.05, go.set).start()
    try:
        c.resolve("free")  # waits for the lock held in gate()
    except KeyboardInterrupt:
        rounds += 1
    else:
        try:  # the main thread took the lock first: the signal comes here
            time.sleep(1)
        except KeyboardInterrupt:
            pass
        continue
    finally:
        if not done.wait(10):
            print("the other thread still waits for the lock")
            sys.exit(1)
        t.join(10)
    if rounds >= 3:
        break
print("interrupted", rounds)
"""


def test_a_wait_given_up_leaves_the_lock_to_the_other_waiters(tmp_path):
    stdout = run_child(tmp_path, GIVEN_UP)
    assert stdout.split() == ["interrupted", "3"], stdout



# The main thread waits for the lock held in gate(); the worker frees it, so that it is
# left to the main thread, makes a signal pending and calls again, waiting for the main
# thread to take the lock. The main thread runs the handler at some point of its call.
# A handler run while the lock is left to the main thread, and so held back from every
# other thread, would keep a handler that waits for the worker (a shutdown handler that
# joins it) waiting for good, and a handler that calls the container (not a nested call:
# the main thread does not hold the lock) waiting a whole slice for a take that only it
# could make.
HANDLER_IN_WAIT = """
import os, signal, sys, threading, time
from _holvek_core import Container

HANDLER = sys.argv[1]
c = Container()
inside, go, stop = threading.Event(), threading.Event(), threading.Event()

def gate():
    inside.set()
    go.wait(20)
    return "gate"

def worker():
    c.resolve("gate")
    os.kill(os.getpid(), signal.SIGUSR1)
    while not stop.is_set():
        c.resolve("free")

seen = []
def on_signal(signum, frame):
    started = time.perf_counter()
    if HANDLER == "joins the worker":
        stop.set()
        t.join(3)
        seen.append(not t.is_alive())
    else:
        stop.set()
        assert c.resolve("free") is not None
        seen.append(time.perf_counter() - started)

signal.signal(signal.SIGUSR1, on_signal)
c.register_provider("gate", gate, False, False, [])
c.register_provider("free", object, False, False, [])
for _ in range(5):
    stop.clear(); inside.clear(); go.clear()
    t = threading.Thread(target=worker, daemon=True)
    t.start()
    assert inside.wait(20)
    threading.Timer(0.05, go.set).start()
    c.resolve("free")
    time.sleep(0.01)  # the handler has run by now, in the call or after it
    stop.set()
    t.join(10)
    assert not t.is_alive(), "the worker still waits for the lock"
print(seen)
if HANDLER == "joins the worker":
    sys.exit(0 if seen == [True] * 5 else 1)
# One slice is 20 ms; no handler's call should have waited one (at least one of the five
# is allowed to be slow on a loaded machine).
sys.exit(0 if len(seen) == 5 and min(seen) < 0.015 else 1)
"""


@pytest.mark.skipif(not hasattr(__import__("signal"), "SIGUSR1"), reason="needs SIGUSR1")
@pytest.mark.parametrize("handler", ["joins the worker", "calls the container"])
def test_a_handler_run_during_a_wait_holds_no_lock_back(tmp_path, handler):
    run_child(tmp_path, HANDLER_IN_WAIT, handler)


# Two threads other than the main thread: one calls from C (map) with no bytecode
# between its calls, the other waits for the lock and runs a finaliser that calls the
# container. On 3.12 and later a collection that an allocation scheduled runs when a
# thread next looks for pending signals, which a waiter does when it has the
# interpreter lock back: a finaliser run there while the lock was left to that waiter
# waited, without a timeout, for the waiter to take it, and so did the other thread.
FINALISER_IN_WAIT = """
import collections, gc, itertools, sys, threading, time
from _holvek_core import Container

FINALISER = sys.argv[1]
c = Container()
# The provider's last allocation (a function) may schedule a collection that its own
# frame does not run before it returns.
c.register_provider("work", lambda: (lambda: None), False, False, [])
c.register_provider("other", object, False, False, [])
waiter = None
progress = [0, 0, 0]

def callback(phase, info):
    if phase == "start" and threading.current_thread() is waiter:
        c.resolve("other")
        progress[2] += 1

class Finalised:
    def __del__(self):
        if threading.current_thread() is waiter:
            c.resolve("other")
            progress[2] += 1

if FINALISER == "gc callback":
    gc.callbacks.append(callback)
gc.set_threshold(1)
stop = False

def from_c():
    while not stop:
        collections.deque(map(c.resolve, itertools.repeat("work", 1000)), maxlen=0)
        progress[0] += 1

def wait_in_turn():
    while not stop:
        if FINALISER == "__del__ of cyclic garbage":
            f = Finalised(); f.me = f; del f
        c.resolve("work")
        progress[1] += 1

t = threading.Thread(target=from_c, daemon=True)
waiter = threading.Thread(target=wait_in_turn, daemon=True)
t.start(); waiter.start()
last = None
for _ in range(3):
    time.sleep(1)
    now = tuple(progress[:2])
    if now == last:
        print("no call ended in 1 s", progress, flush=True)
        import os; os._exit(1)
    last = now
stop = True
t.join(10); waiter.join(10)
print(progress)
"""


@pytest.mark.parametrize("finaliser", ["__del__ of cyclic garbage", "gc callback"])
def test_a_finaliser_run_during_a_wait_can_call_the_container(tmp_path, finaliser):
    run_child(tmp_path, FINALISER_IN_WAIT, finaliser)


# The main thread calls in a loop while other threads run pure Python code, so that a
# waiter woken to the lock left to it often needs more than a slice to get the
# interpreter lock back: the main thread then takes the lock itself. The waiter is
# awake all the same, and the lock is left to it again at the next release; left to no
# waiter until one took it, the waiter was passed over again as if nothing were left to
# it, one call waiting seconds.
PASSED_OVER_AFTER_A_LAPSE = """
import threading, time
from _holvek_core import Container

c = Container()
def busy():
    total = 0
    for i in range(3000):
        total += i
    return total
c.register_provider("work", busy, False, False, [])
stop = False
def spin():
    x = 0
    while not stop:
        x += 1
spinners = [threading.Thread(target=spin, daemon=True) for _ in range(3)]
for t in spinners:
    t.start()
box = []
def waiter():
    time.sleep(0.3)  # the main thread is in its loop by then
    worst = 0.0
    for _ in range(150):
        started = time.monotonic()
        c.resolve("work")
        worst = max(worst, time.monotonic() - started)
    box.append(worst)
w = threading.Thread(target=waiter, daemon=True)
w.start()
deadline = time.monotonic() + 100
while w.is_alive() and time.monotonic() < deadline:
    c.resolve("work")
stop = True
# Joined before the interpreter ends: a daemon thread still asking for the interpreter
# lock while the interpreter is freed crashed 3.10 at exit (about once in 150 runs).
for t in spinners:
    t.join(10)
print(box[0] if box else "unfinished")
"""


def test_a_waiter_late_for_its_turn_is_not_passed_over_after_it(tmp_path):
    stdout = run_child(tmp_path, PASSED_OVER_AFTER_A_LAPSE, timeout=150)
    assert stdout.strip() != "unfinished", "the waiting thread did not finish"
    worst = float(stdout)
    # Each call waits about one round of the interpreter lock among five threads (well
    # under a second); passed over, single calls waited 1.5 to 10 s.
    assert worst < 1.5, "a single call waited %.1f s" % worst



def holds_the_lock_5_ms():
    end = time.perf_counter() + 0.005
    while time.perf_counter() < end:
        pass


def test_a_waiter_off_the_main_thread_asks_for_its_turn_while_it_sleeps():
    # A thread other than the main one sleeps until a release wakes it, and by the time
    # it looks, the releasing thread (which kept the interpreter lock) has taken the lock
    # again. Waiting without the interpreter lock, it never got to ask for its turn: it
    # got the lock only when it happened to look between a release and the next take,
    # passed over by 24 to 215 provider calls of 5 ms in 20 calls. Asking while it sleeps,
    # it waits for about three.
    c = Container()
    c.register_provider("work", holds_the_lock_5_ms, False, False, [])
    stop = threading.Event()
    busy_calls = [0]

    def keep_busy():
        while not stop.is_set():
            c.resolve("work")
            busy_calls[0] += 1

    passed_over = []

    def wait_in_turn():
        for _ in range(20):
            time.sleep(0.003)  # so that each call comes while the busy thread holds the lock
            before = busy_calls[0]
            c.resolve("work")
            passed_over.append(busy_calls[0] - before)

    busy = threading.Thread(target=keep_busy, daemon=True)
    busy.start()
    try:
        while not busy_calls[0]:
            time.sleep(0.001)
        waiter = threading.Thread(target=wait_in_turn, daemon=True)
        waiter.start()
        waiter.join(60)
    finally:
        stop.set()
        busy.join(30)
    assert len(passed_over) == 20, "the waiting thread did not finish"
    assert max(passed_over) <= 12, "passed over by %s calls" % sorted(passed_over)

def per_call_seconds(c, threads, calls):
    def loop():
        resolve = c.resolve
        for _ in range(calls):
            resolve("work")

    workers = [threading.Thread(target=loop) for _ in range(threads)]
    started = time.perf_counter()
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    return (time.perf_counter() - started) / (threads * calls)


def short_provider():
    total = 0
    for i in range(5):
        total += i
    return total


def longer_provider():
    total = 0
    for i in range(50):
        total += i
    return total


@pytest.mark.parametrize("provider", [short_provider, longer_provider])
def test_threads_calling_in_turn_do_not_switch_for_every_call(provider):
    # The interpreter switches threads inside these providers, under the container lock.
    # Leaving the lock to its waiters at every release made four threads that resolve in
    # a loop take turns through thread switches: 11 to 23 times the time per call of one
    # thread alone. Waiters ask for their turn only once they have waited a while.
    c = Container()
    c.register_provider("work", provider, False, False, [])
    calls = 20000
    alone = min(per_call_seconds(c, 1, calls) for _ in range(3))
    together = min(per_call_seconds(c, 4, calls) for _ in range(3))
    assert together < 5 * alone, "%.0f ns per call in four threads, %.0f ns alone" % (together * 1e9, alone * 1e9)
