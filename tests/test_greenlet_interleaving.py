"""Greenlets that switch inside providers interleave several resolutions of one
container on one thread. Each resolution must still see only its own path (no false
cycle, no missed cycle), and a singleton must have one instance for every caller.

Every interleaving here is driven explicitly: providers hand control back to the
test's own greenlet (the hub), which decides who runs next. Every greenlet is run to
completion (or unwound) before a test ends: one left suspended inside a provider
would keep the container's lock on this thread."""

import gc
import os
import signal
import subprocess
import sys
import weakref

import pytest

if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip(
        "greenlet saves a switched-out C stack by copying it, red zones included, which "
        "AddressSanitizer reports as an out-of-bounds read in greenlet itself",
        allow_module_level=True,
    )
# Imported as each test sets up, not at collection: on a free-threaded interpreter the
# import turns the GIL on for the rest of the process (conftest.py runs these tests last
# there, after the tests that mean something only without it).
greenlet = None


@pytest.fixture(autouse=True)
def greenlet_imported():
    global greenlet
    greenlet = pytest.importorskip("greenlet")


pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from _holvek_core import Container  # noqa: E402
from conftest import CYCLE, me  # noqa: E402
from test_model import Made, Model  # noqa: E402

# More pauses than any scenario here needs: a build that walks round a cycle for ever
# is stopped with this error instead of hanging the suite.
PAUSE_LIMIT = 400
RUNAWAY = "runaway interleaving: more pauses than the scenario can make"


class Hub:
    """Runs workers in greenlets of their own, switching between them only where a
    provider calls `pause()`."""

    def __init__(self):
        self.greenlet = greenlet.getcurrent()
        self.names = {}
        self.pauses = []  # (who, where) of every pause so far

    def current(self):
        return self.names.get(greenlet.getcurrent(), "hub")

    def pause(self, where):
        """Hands control to the hub; a no-op when called outside a worker."""
        if greenlet.getcurrent() is self.greenlet:
            return
        if len(self.pauses) >= PAUSE_LIMIT:
            raise RuntimeError(RUNAWAY)
        self.pauses.append((self.current(), where))
        self.greenlet.switch()

    def run(self, workers, script=()):
        """Runs `workers` ({name: callable}) until every one has returned.

        Each turn resumes one worker until it pauses or returns: the worker named by
        the next item of `script` (a name, or an int choosing among the live workers
        in name order); once `script` is used up, the live workers in turn."""
        glets = {}
        for name, fn in sorted(workers.items()):
            g = greenlet.greenlet(fn)
            self.names[g] = name
            glets[name] = g
        script = list(script)
        turn = 0
        try:
            while True:
                live = [name for name, g in glets.items() if not g.dead]
                if not live:
                    return
                if script:
                    pick = script.pop(0)
                    name = live[pick % len(live)] if isinstance(pick, int) else pick
                    assert name in live, (name, "has already returned")
                else:
                    name = live[turn % len(live)]
                    turn += 1
                glets[name].switch()
        finally:
            # Only after a failure of the test itself: unwind the workers still
            # suspended inside a provider, so that the container's lock is given back.
            for g in glets.values():
                if not g.dead:
                    g.throw()
            self.names.clear()


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - every failure is a result to compare
        return ("raised", type(exc), exc.args)


def worker(outcomes, name, call):
    def run():
        outcomes[name] = outcome(call)

    return run


def resolve_in_turns(hub, key_a, key_b, script):
    """Greenlet A resolves `key_a` and greenlet B `key_b` on the container at hand (me()),
    taking turns as `script` says (Hub.run): the outcome of each, by name."""
    outcomes = {}
    hub.run(
        {
            "A": worker(outcomes, "A", lambda: me().resolve(key_a)),
            "B": worker(outcomes, "B", lambda: me().resolve(key_b)),
        },
        script,
    )
    return outcomes


# --- A false cycle: marks left by one walk seen by another ---------------------------

X = ("x", ("y", "z"))
EXPECTED = {
    "z": "z",
    "y": ("y", "z"),
    "x": X,
    "p": "p",
    "top": ("top", X, "p", X),
    "top2": ("top2", "p", X),
}


def build_acyclic(c, hub):
    def pausing(value):
        def provider():
            hub.pause(value)
            return value

        return provider

    # x's frame stays on the walk while z's provider pauses (y is made at once from z).
    c.register_provider("z", pausing("z"), False, False, [])
    c.register_provider("y", lambda z: ("y", z), False, False, ["z"])
    c.register_provider("x", lambda y: ("x", y), False, False, ["y"])
    c.register_provider("p", pausing("p"), False, False, [])
    c.register_provider("top", lambda *a: ("top",) + a, False, False, ["x", "p", "x"])
    c.register_provider("top2", lambda *a: ("top2",) + a, False, False, ["p", "x"])


# (key A resolves, key B resolves, the turns, where each paused). In both, x is taken
# onto one walk, then onto the other, left by the first, then by the second, and the
# walk that lives on steps on x again afterwards.
FALSE_CYCLE_CASES = {
    # A: top, x ... pauses in z; B: x ... pauses in z; A: leaves x, pauses in p;
    # B: leaves x and returns; A: steps on x again.
    "the walk begun first outlives the other": (
        "top", "x", "ABAB", [("A", "z"), ("B", "z"), ("A", "p"), ("A", "z")]),
    # A: pauses in p before any frame; B: top, x ... pauses in z; A: top2, x ...
    # pauses in z; B: leaves x, pauses in p; A: leaves x and returns; B: steps on x
    # again.
    "the walk begun later outlives the other": (
        "top2", "top", "ABABA", [("A", "p"), ("B", "z"), ("A", "z"), ("B", "p"), ("B", "z")]),
}


@pytest.mark.parametrize("case", list(FALSE_CYCLE_CASES))
def test_interleaved_walks_of_an_acyclic_graph_find_no_cycle(held, case):
    key_a, key_b, script, pauses = FALSE_CYCLE_CASES[case]
    hub = Hub()
    build_acyclic(held, hub)
    outcomes = resolve_in_turns(hub, key_a, key_b, script)
    assert outcomes == {"A": ("ok", EXPECTED[key_a]), "B": ("ok", EXPECTED[key_b])}
    assert hub.pauses == pauses
    # Nothing is left behind: every key resolves, alone, in a batch and in a plan,
    # and the same interleaving once more gives the same results.
    for key, value in EXPECTED.items():
        assert held.resolve(key) == value
    assert held.resolve_many(list(EXPECTED)) == list(EXPECTED.values())
    assert held.resolve_many_plan(list(EXPECTED)) == list(EXPECTED.values())
    outcomes = resolve_in_turns(hub, key_a, key_b, script)
    assert outcomes == {"A": ("ok", EXPECTED[key_a]), "B": ("ok", EXPECTED[key_b])}
    assert hub.pauses == pauses * 2


# --- A real cycle under interleaving ------------------------------------------------


def build_cycle(c, hub):
    def z():
        hub.pause("z")
        return "z"

    # c1 -> c2 -> c1; m is made (pausing in z) at every step round the cycle.
    c.register_provider("z", z, False, False, [])
    c.register_provider("m", lambda z: ("m", z), False, False, ["z"])
    c.register_provider("c1", lambda m, c2: ("c1",), False, False, ["m", "c2"])
    c.register_provider("c2", lambda m, c1: ("c2",), False, False, ["m", "c1"])


CYCLE_CASES = {
    # (key A resolves, key B resolves, turns: alternating once the script is used up)
    "round the cycle from either end, alternating": ("c1", "c2", ""),
    "round the cycle from the same key, alternating": ("c1", "c1", ""),
    "the second walk entirely inside the first": ("c1", "c2", "ABBB"),
    "the first walk finishing inside the second": ("c1", "c2", "ABAA"),
}


@pytest.mark.parametrize("case", list(CYCLE_CASES))
def test_a_real_cycle_is_reported_to_both_greenlets(held, case):
    key_a, key_b, script = CYCLE_CASES[case]
    hub = Hub()
    build_cycle(held, hub)
    outcomes = resolve_in_turns(hub, key_a, key_b, script)
    assert outcomes == {
        "A": ("raised", RuntimeError, (CYCLE + key_a,)),
        "B": ("raised", RuntimeError, (CYCLE + key_b,)),
    }
    # Each walk paused in z twice (at m below c1 and at m below c2), no more.
    assert sorted(hub.pauses) == [("A", "z"), ("A", "z"), ("B", "z"), ("B", "z")]
    for key in ("c1", "c2"):
        with pytest.raises(RuntimeError) as caught:
            held.resolve(key)
        assert caught.value.args == (CYCLE + key,)
    assert held.resolve("m") == ("m", "z")


# --- One singleton instance for every greenlet --------------------------------------

# How the singleton "s" is reached (each takes another path through the module): its
# dependencies, and the call that returns its instance.
SINGLETON_SHAPES = {
    "no dependencies": ([], lambda c: c.resolve("s")),
    "a dependency made at once": (["leaf"], lambda c: c.resolve("s")),
    "a dependency with dependencies": (["mid"], lambda c: c.resolve("s")),
    "below the requested key": (["mid"], lambda c: c.resolve("top")[0]),
    "in a plan": (["mid"], lambda c: c.resolve_many_plan(["leaf", "s"])[1]),
}

# What greenlet B does while A is paused inside s's provider, the turns, and which
# instance every caller must hold afterwards: made by A ("A") or B ("B"), or the one
# B put in place ("put").
SINGLETON_RACES = {
    "B resolves s and returns first": ("resolve", "ABBA", "B"),
    "B resolves s and returns last": ("resolve", "ABAB", "A"),
    "B sets the cached instance": ("set_cached", "ABA", "put"),
}


@pytest.mark.parametrize("race", list(SINGLETON_RACES))
@pytest.mark.parametrize("shape", list(SINGLETON_SHAPES))
def test_a_singleton_has_one_instance_for_interleaved_greenlets(held, shape, race):
    deps, reach = SINGLETON_SHAPES[shape]
    action, script, winner = SINGLETON_RACES[race]
    hub = Hub()
    made = {}  # the greenlet whose call made it -> weak reference to the instance
    put = Made("put", ())

    def provider(*args):
        instance = Made(hub.current(), args)
        made[hub.current()] = weakref.ref(instance)
        hub.pause("s")
        return instance

    held.register_provider("leaf", lambda: "leaf", False, False, [])
    held.register_provider("mid", lambda leaf: ("mid", leaf), False, False, ["leaf"])
    held.register_provider("s", provider, True, False, deps)
    held.register_provider("top", lambda s: (s, "top"), False, False, ["s"])

    outcomes = {}
    if action == "resolve":
        b = worker(outcomes, "B", lambda: reach(me()))
    else:
        b = worker(outcomes, "B", lambda: me().set_cached("s", put))
    hub.run({"A": worker(outcomes, "A", lambda: reach(me())), "B": b}, script)

    assert outcomes["A"][0] == "ok", outcomes
    first = outcomes["A"][1]
    assert first.label == winner
    if action == "resolve":
        assert outcomes["B"] == ("ok", first)
        assert sorted(made) == ["A", "B"]
    else:
        assert first is put
        assert sorted(made) == ["A"]
    assert hub.pauses == [(who, "s") for who in sorted(made)]
    assert held.get_cached("s") is first
    assert held.resolve("s") is first
    assert held.resolve("top")[0] is first
    assert held.resolve_many_plan(["s"]) == [first]
    assert len(made) == (2 if action == "resolve" else 1)  # no call since
    del outcomes
    gc.collect()
    for who, ref in made.items():
        if who != winner:
            assert ref() is None, "the instance made by %s was not released" % who


# --- Random interleavings against the model -----------------------------------------

KEYS = ["a", "b", "c", "d", "e"]
UNKNOWN = "f"  # a dependency nobody provides
METHODS = ["resolve", "resolve_many", "resolve_many_plan"]


@st.composite
def graphs(draw):
    """{key: (singleton, pauses, fails, deps)}: acyclic unless the draw allows any edge."""
    any_edge = draw(st.integers(0, 3)) == 0
    graph = {}
    for i, key in enumerate(KEYS):
        targets = KEYS if any_edge else KEYS[i + 1:]
        deps = draw(st.lists(st.sampled_from(targets), max_size=4)) if targets else []
        if draw(st.integers(0, 11)) == 0:
            deps.append(UNKNOWN)
        graph[key] = (
            draw(st.booleans()),
            draw(st.integers(0, 3)) > 0,
            draw(st.integers(0, 11)) == 0,
            deps,
        )
    return graph


requested = st.sampled_from(KEYS + [UNKNOWN])
calls = st.one_of(
    st.tuples(st.just("resolve"), requested),
    st.tuples(st.sampled_from(METHODS[1:]), st.lists(requested, min_size=1, max_size=3)),
)
scenarios = st.tuples(
    graphs(),
    st.lists(st.lists(calls, min_size=1, max_size=4), min_size=2, max_size=3),
    st.lists(st.integers(0, 2), max_size=40),
)


class InterleavedModel(Model):
    """The model, storing a singleton's new instance as the container does: an
    instance put in place while the provider ran stays and is returned instead."""

    def call(self, key, entry, args):
        made = entry.fn(*args)
        if entry.singleton:
            target = self.singleton_entry(key)
            if target is not None:
                if target.has_cached:
                    return target.cached
                target.has_cached, target.cached = True, made
        return made


def run_world(target, graph, programs, script):
    """Runs the scenario on `target` (the container or the model): what every
    greenlet's calls gave, the providers called (by whom), what plain resolves give
    afterwards, and the singleton instances still alive (with the cached ones)."""
    hub = Hub()
    log, made = [], []

    def provider_for(key, pauses, fails):
        def provider(*args):
            log.append((hub.current(), key))
            if pauses:
                hub.pause(key)
            if fails:
                raise LookupError(key)
            instance = Made(key, args)
            made.append(weakref.ref(instance))
            return instance

        return provider

    for key, (singleton, pauses, fails, deps) in graph.items():
        target.register_provider(key, provider_for(key, pauses, fails), singleton, False, deps)

    results = {}

    def program(name, steps):
        def run():
            mine = results.setdefault(name, [])
            for method, arg in steps:
                mine.append(outcome(lambda: getattr(target, method)(arg)))

        return run

    hub.run({"g%d" % i: program("g%d" % i, steps) for i, steps in enumerate(programs)}, script)
    later = [outcome(lambda: target.resolve(key)) for key in KEYS]
    canon = Canon()
    seen = (canon(sorted(results.items())), list(log), canon(later))
    # Nothing made here is in a reference cycle: what is no longer held is gone now.
    del results, later, canon
    singletons = {key for key, entry in graph.items() if entry[0]}
    alive = [r() for r in made]
    alive = [m for m in alive if m is not None and m.label in singletons]
    cached = [target.get_cached(key) for key in sorted(singletons)]
    return seen, alive, [m for m in cached if m is not None]


class Canon:
    """What results are made of, with shared objects numbered by first appearance:
    equal canonical forms mean the same values and the same sharing."""

    def __init__(self):
        self.numbers = {}
        self.keep = []  # the objects numbered stay alive, so their ids stay theirs

    def __call__(self, obj):
        if isinstance(obj, (list, tuple)):
            return type(obj)(self(o) for o in obj)
        if isinstance(obj, Made):
            if id(obj) not in self.numbers:
                self.numbers[id(obj)] = len(self.numbers)
                self.keep.append(obj)
            return ("made", self.numbers[id(obj)], obj.label, self(obj.args))
        return obj


@settings(max_examples=500, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(scenarios)
def test_random_interleavings_agree_with_the_model(scenario):
    graph, programs, script = scenario
    real_seen, real_alive, real_cached = run_world(Container(), graph, programs, script)
    model_seen, model_alive, model_cached = run_world(InterleavedModel(), graph, programs, script)
    assert real_seen[1] == model_seen[1], "providers called in another order"
    assert real_seen[0] == model_seen[0], "greenlets got other results"
    assert real_seen[2] == model_seen[2], "plain resolves afterwards differ"
    # One instance per singleton across all greenlets: every other instance made was
    # released, and the one alive is the cached one.
    assert sorted(map(id, real_alive)) == sorted(map(id, real_cached))
    assert sorted(map(id, model_alive)) == sorted(map(id, model_cached))


# --- A wait for the lock that another greenlet of the thread ends -------------------

# The main greenlet waits for the lock, held by another thread. A signal handler run
# during the wait switches to a second greenlet, which takes the lock once the thread
# frees it and switches back from inside its provider, lock held. The main greenlet's
# call is then a nested one on its own thread, and goes on: waiting on, it would wait
# for good for a lock that only it can let be freed.
WAIT_ENDED_BY_OWN_THREAD = """
import signal, sys, threading, time
import greenlet
from _holvek_core import Container

c = Container()
started = threading.Event()

def slow():
    started.set()
    time.sleep(0.3)
    return "slow"

main = greenlet.getcurrent()
held_by_other = []

def back_to_main():
    held_by_other.append(True)
    main.switch()  # back to the main greenlet with the lock held
    return "y"

c.register_provider("slow", slow, False, False, [])
c.register_provider("x", lambda: "x", True, False, [])
c.register_provider("y", back_to_main, False, False, [])
other = greenlet.greenlet(lambda: c.resolve("y"))
fired = []

def handler(signum, frame):
    if not fired:
        fired.append(True)
        other.switch()

signal.signal(signal.SIGALRM, handler)
t = threading.Thread(target=c.resolve, args=("slow",))
t.start()
assert started.wait(20)
signal.setitimer(signal.ITIMER_REAL, 0.05)
got = {call}
assert held_by_other, "the main greenlet's call did not wait for the other greenlet"
assert got == {expected}, got
assert other.switch() == "y"
t.join(20)
assert c.resolve("slow") == "slow" and c.resolve("x") == "x"  # the lock was freed
print("ok")
"""


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")
@pytest.mark.parametrize(
    "call, expected",
    [
        ('c.resolve("x")', '"x"'),
        ('c.resolve(key="x")', '"x"'),
        ('c.resolve_many(["x", "x"])', '["x", "x"]'),
        ('c.resolve_many_plan(["x"])', '["x"]'),
        ('c.get_cached("x")', "None"),
    ],
)
def test_a_wait_ended_by_another_greenlet_of_the_thread_goes_on_nested(tmp_path, call, expected):
    script = tmp_path / "wait.py"
    script.write_text(WAIT_ENDED_BY_OWN_THREAD.format(call=call, expected=expected))
    try:
        proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the main greenlet still waits for the lock its own thread holds")
    assert proc.returncode == 0 and proc.stdout.split() == ["ok"], proc.stderr[-2000:]
