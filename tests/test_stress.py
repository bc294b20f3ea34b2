"""Many threads calling every method of one container at once.

Providers sleep (letting other threads run while the container is locked),
raise, switch threads, call back into the container and into a second
container.  Afterwards no thread hung, only the exceptions that the calls are
documented to raise were seen, every singleton entry was made at most once,
and the container answers as it did before."""

import faulthandler
import random
import sys
import threading
import time

import pytest

from _holvek_core import Container

THREADS = 8
OPS_PER_THREAD = 300
TIME_LIMIT = 15.0  # seconds for all threads together; loops stop early when it is reached
JOIN_TIMEOUT = 60.0

# Providers reach the containers through these holders (no closures over a
# container: it does not take part in cyclic GC).  Cleared by the fixture.
MAIN = []
OTHER = []


class Boom(Exception):
    pass


class Made:
    def __init__(self, label, *args):
        self.label = label
        self.args = args


class CountedFactory:
    """A provider callable that counts its calls; used for singletons."""

    registry = []
    registry_lock = threading.Lock()

    def __init__(self, label, sleep=0.0):
        self.label = label
        self.sleep = sleep
        self.calls = 0
        with CountedFactory.registry_lock:
            CountedFactory.registry.append(self)

    def __call__(self, *args):
        self.calls += 1
        if self.sleep:
            time.sleep(self.sleep)
        return Made(self.label, *args)


def slow_plain(*args):
    time.sleep(0.0005)
    return Made("slow", *args)


def switches(*args):
    time.sleep(0)
    return Made("switch", *args)


def raises(*args):
    time.sleep(0.0002)
    raise Boom("boom")


def calls_back(*args):
    c = MAIN[0]
    assert c.resolve("single") is c.get_cached("single")
    made = c.resolve("base")
    pair = c.resolve_many_plan(["base", "base"])
    assert pair[0] is pair[1]
    c.get_provider_info("chain")
    try:
        c.resolve("raises")
    except Boom:
        pass
    return Made("reenter", made, *args)


def calls_other(*args):
    return Made("other", OTHER[0].resolve("o-slow"), OTHER[0].resolve("o-single"), *args)


# The threads that are inside a call of the second container without a hold on the
# first (kind 9 below). On a free-threaded build, an object whose last reference
# another thread dropped is finalised later by the thread that made it, wherever that
# thread is then (biased reference counting): a finaliser that calls the first
# container from inside a provider of the second would take the two locks in the
# order opposite to calls_other (first, then second), a deadlock of the test's own
# making. Such a finaliser leaves the first container alone.
ONLY_IN_OTHER = threading.local()


class CallsBackWhenReleased:
    def __del__(self):
        if MAIN and not getattr(ONLY_IN_OTHER, "inside", False):  # the last ones go with the container
            MAIN[0].get_cached("single")
            MAIN[0].resolve("base")


# Messages that the calls below may legitimately raise.
ALLOWED = {
    KeyError: {"No provider registered for key: nowhere", "No provider registered for key: ov-only"},
    RuntimeError: {
        "Dependency cycle detected at key: cyc-a",
        "Provider for key 'async' is async and requires async resolution",
        "Cannot set cache for non-singleton or unknown key: base",
    },
    Boom: {"boom"},
}

SAFE_KEYS = ["base", "single", "slow-single", "slow", "switch", "reenter", "other", "chain", "gen"]
FAILING_KEYS = ["raises", "missing-dep", "cyc-a", "async", "ov-only", "needs-raise"]


def populate(c, o):
    c.register_provider("base", lambda: Made("base"), False, False, [])
    c.register_provider("single", CountedFactory("single"), True, False, [])
    c.register_provider("slow-single", CountedFactory("slow-single", sleep=0.002), True, False, ["base"])
    c.register_provider("slow", slow_plain, False, False, ["single"])
    c.register_provider("switch", switches, False, False, ["slow-single", "base"])
    c.register_provider("reenter", calls_back, False, False, ["single"])
    c.register_provider("other", calls_other, False, False, [])
    c.register_provider("chain", lambda *a: Made("chain", *a), False, False,
                        ["reenter", "slow", "switch", "other", "single", "slow"])
    c.register_provider("gen", CountedFactory("gen-0"), True, False, [])
    c.register_provider("scratch", CountedFactory("scratch"), True, False, [])
    c.register_provider("raises", raises, False, False, ["base"])
    c.register_provider("needs-raise", lambda *a: Made("x"), False, False, ["single", "raises"])
    c.register_provider("missing-dep", lambda *a: Made("x"), False, False, ["base", "nowhere"])
    c.register_provider("cyc-a", lambda *a: Made("x"), False, False, ["cyc-b"])
    c.register_provider("cyc-b", lambda *a: Made("x"), False, False, ["base", "cyc-a"])
    c.register_provider("async", lambda *a: Made("x"), False, True, [])
    o.register_provider("o-slow", slow_plain, False, False, ["o-single"])
    o.register_provider("o-single", CountedFactory("o-single", sleep=0.001), True, False, [])


def check_answers(c, single):
    """What the container answers for its stable keys."""
    assert c.resolve("single") is single
    assert c.get_cached("single") is single
    assert c.resolve("base").label == "base"
    made = c.resolve("chain")
    assert made.label == "chain"
    assert [a.label for a in made.args] == ["reenter", "slow", "switch", "other", "single", "slow"]
    assert made.args[4] is single
    plan = c.resolve_many_plan(["chain", "slow", "single"])
    assert plan[2] is single and plan[0].args[1] is plan[1]
    info = c.get_provider_info("slow-single")
    assert info[1:] == (True, False, ["base"])
    with pytest.raises(KeyError) as exc:
        c.resolve("ov-only")  # every layer that was begun has been ended
    assert exc.value.args == ("No provider registered for key: ov-only",)
    with pytest.raises(Boom):
        c.resolve_many(["single", "needs-raise"])


class Worker:
    def __init__(self, index, deadline):
        self.rng = random.Random(1000 + index)
        self.index = index
        self.deadline = deadline
        self.unexpected = []
        self.singles = set()
        self.done = 0

    def op(self, c):
        rng = self.rng
        kind = rng.randrange(12)
        if kind == 0:
            c.resolve(rng.choice(SAFE_KEYS + FAILING_KEYS))
        elif kind == 1:
            c.resolve_many([rng.choice(SAFE_KEYS) for _ in range(rng.randrange(4))] +
                           rng.sample(FAILING_KEYS, rng.randrange(2)))
        elif kind == 2:
            keys = [rng.choice(SAFE_KEYS) for _ in range(rng.randrange(1, 5))]
            if rng.random() < 0.3:
                keys.insert(rng.randrange(len(keys) + 1), rng.choice(FAILING_KEYS))
            results = c.resolve_many_plan(keys + keys[:1])
            assert results[0] is results[-1]  # one instance per key and call
        elif kind == 3:
            self.singles.add(id(c.resolve("single")))
            self.singles.add(id(c.get_cached("single")))
        elif kind == 4:
            info = c.get_provider_info(rng.choice(SAFE_KEYS))
            assert isinstance(info[3], list)
        elif kind == 5:
            c.set_cached("scratch", CallsBackWhenReleased() if rng.random() < 0.5 else Made("set"))
            c.get_cached("scratch")
        elif kind == 6:
            c.set_cached("base", 1)
        elif kind == 7:
            # A new singleton entry for "gen": each is made at most once.
            c.register_provider("gen", CountedFactory("gen-%d" % self.index, sleep=0.0003), True, False,
                                ["single"])
            c.resolve("gen")
        elif kind == 8:
            c.begin_override_layer()
            c.set_override("ov-only", CountedFactory("ov-%d" % self.index), True, False, ["base"])
            c.set_override("base", lambda: Made("base"), False, False, [])
            time.sleep(0.0002)
            try:
                c.resolve_many_plan(["ov-only", "switch"])
            finally:
                c.end_override_layer()
        elif kind == 9:
            ONLY_IN_OTHER.inside = True
            try:
                OTHER[0].resolve_many(["o-slow", "o-single"])
            finally:
                ONLY_IN_OTHER.inside = False
        elif kind == 10:
            c.resolve_many_plan(["chain", "gen", "single"])
        else:
            c.register_provider("scratch-%d" % rng.randrange(4), CountedFactory("scratch-n"), True, False,
                                ["base"])

    def run(self):
        c = MAIN[0]
        for _ in range(OPS_PER_THREAD):
            if time.monotonic() > self.deadline:
                break
            try:
                self.op(c)
            except BaseException as exc:
                text = exc.args[0] if len(exc.args) == 1 else None
                if text not in ALLOWED.get(type(exc), ()):
                    self.unexpected.append(repr(exc))
            self.done += 1


@pytest.fixture
def containers():
    faulthandler.dump_traceback_later(JOIN_TIMEOUT * 2, exit=True)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    CountedFactory.registry = []
    c, o = Container(), Container()
    MAIN.append(c)
    OTHER.append(o)
    try:
        populate(c, o)
        yield c, o
    finally:
        MAIN.clear()
        OTHER.clear()
        sys.setswitchinterval(old_interval)
        faulthandler.cancel_dump_traceback_later()


def test_many_threads_on_one_container(containers):
    c, o = containers
    single = c.resolve("single")
    check_answers(c, single)

    deadline = time.monotonic() + TIME_LIMIT
    workers = [Worker(i, deadline) for i in range(THREADS)]
    threads = [threading.Thread(target=w.run, daemon=True) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, deadline + JOIN_TIMEOUT - time.monotonic()))
    hung = [t.name for t in threads if t.is_alive()]
    assert not hung, "threads still running: %s" % hung

    assert [w.unexpected for w in workers] == [[] for _ in workers]
    assert sum(w.done for w in workers) > THREADS * 20  # the threads did get to work
    assert set().union(*(w.singles for w in workers)) == {id(single)}
    made_twice = [(f.label, f.calls) for f in CountedFactory.registry if f.calls > 1]
    assert made_twice == []
    check_answers(c, single)
    assert o.resolve("o-single") is o.get_cached("o-single")


def test_threads_racing_on_fresh_singletons(containers):
    """Every round registers new singletons; all threads ask for them at once."""
    c, _ = containers
    rounds = 30
    results = [[None] * THREADS for _ in range(rounds)]
    factories = []
    barrier = threading.Barrier(THREADS, timeout=JOIN_TIMEOUT)
    errors = []

    def run(i):
        try:
            for r in range(rounds):
                if i == 0:
                    f = CountedFactory("race-%d" % r, sleep=0.001)
                    factories.append(f)
                    c.register_provider("race", f, True, False, ["slow-single"])
                barrier.wait()
                how = (i + r) % 3
                if how == 0:
                    results[r][i] = c.resolve("race")
                elif how == 1:
                    results[r][i] = c.resolve_many(["race", "race"])[1]
                else:
                    results[r][i] = c.resolve_many_plan(["race"])[0]
                barrier.wait()
        except BaseException as exc:
            errors.append(repr(exc))
            barrier.abort()

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    assert not [t for t in threads if t.is_alive()]
    assert errors == []
    assert [f.calls for f in factories] == [1] * rounds
    for row in results:
        assert len(set(map(id, row))) == 1
