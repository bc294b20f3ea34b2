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
# to take it. The main thread's wait ends instead in KeyboardInterrupt: the other thread
# must get the lock then, not wait for a take that never comes.
GIVEN_UP = """
import os, signal, sys, threading, time
from _holvek_core import Container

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
    script = tmp_path / "given_up.py"
    script.write_text(GIVEN_UP)
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, (proc.stdout, proc.stderr[-2000:])
    assert proc.stdout.split() == ["interrupted", "3"], proc.stdout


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
