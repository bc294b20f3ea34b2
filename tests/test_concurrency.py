"""Threads waiting for a container, and Python code that calls back into the
container that is running it (provider callables and finalisers)."""

import faulthandler
import sys
import threading
import time
import weakref

import pytest

from _holvek_core import Container

from conftest import HOLDER, me

# What finalisers saw when they called back into the container.
SEEN = []

JOIN_TIMEOUT = 20.0


@pytest.fixture(autouse=True)
def watchdog():
    # A thread that waits for the container's lock while keeping the
    # interpreter lock would freeze every Python thread, the test's own
    # joins included.  Dump the stacks and end the run instead of hanging.
    faulthandler.dump_traceback_later(180, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def held():
    # The shared holder's fixture, clearing what finalisers saw as well.
    HOLDER.clear()
    c = Container()
    HOLDER.append(c)
    SEEN.clear()
    try:
        yield c
    finally:
        HOLDER.clear()
        SEEN.clear()


class Thing:
    """Weak-referenceable instance stand-in."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Thing(%r)" % (self.name,)


def start(target):
    """Run target in a daemon thread; the returned box gets its result or error."""
    box = {}

    def run():
        try:
            box["result"] = target()
        except BaseException as exc:  # reported by finish()
            box["error"] = exc

    t = threading.Thread(target=run, daemon=True)
    box["thread"] = t
    t.start()
    return box


def finish(*boxes):
    deadline = time.monotonic() + JOIN_TIMEOUT
    for box in boxes:
        box["thread"].join(max(0.0, deadline - time.monotonic()))
    alive = [b for b in boxes if b["thread"].is_alive()]
    assert not alive, "%d thread(s) still running: deadlock" % len(alive)
    for box in boxes:
        if "error" in box:
            raise box["error"]
    return [box["result"] for box in boxes]


def call_by(how):
    if how == "resolve":
        return lambda c, key: c.resolve(key)
    return lambda c, key: getattr(c, how)([key])[0]


# --------------------------------------------------------------------------
# Several threads, one container
# --------------------------------------------------------------------------


@pytest.mark.parametrize("how", ["resolve", "resolve_many", "resolve_many_plan"])
def test_threads_racing_for_a_slow_singleton_get_one_instance(held, how):
    get = call_by(how)
    calls = []

    def slow(dep):
        calls.append(threading.get_ident())
        time.sleep(0.2)  # lets the other threads run and reach the lock
        # a nested call from the lock holder is served while the others wait
        return (Thing("s"), dep, me().resolve("leaf"))

    held.register_provider("dep", lambda: Thing("dep"), False, False, [])
    held.register_provider("leaf", lambda: "leaf", False, False, [])
    held.register_provider("s", slow, True, False, ["dep"])

    n = 8
    barrier = threading.Barrier(n)

    def worker():
        barrier.wait(JOIN_TIMEOUT)
        return get(me(), "s")

    results = finish(*[start(worker) for _ in range(n)])

    assert len(calls) == 1
    first = results[0]
    assert all(r is first for r in results)
    assert first[2] == "leaf"
    assert held.get_cached("s") is first


def _wait_register_other(c):
    c.register_provider("other", lambda: "other", False, False, [])


def _check_register_other(c, made, seen):
    assert c.resolve("other") == "other"
    assert c.resolve("s") is made


def _wait_register_same(c):
    c.register_provider("s", lambda: "second", True, False, [])


def _check_register_same(c, made, seen):
    # the slow resolution had cached into the old entry; the new one is empty
    assert c.get_cached("s") is None
    assert c.resolve("s") == "second"


def _check_get_cached(c, made, seen):
    # get_cached waited for the resolution to cache its instance
    assert seen is made


def _wait_set_cached(c):
    c.set_cached("s", "forced")


def _check_set_cached(c, made, seen):
    assert c.resolve("s") == "forced"


def _wait_layer_round_trip(c):
    c.begin_override_layer()
    c.set_override("s", lambda: "layer", False, False, [])
    try:
        return c.resolve("s")
    finally:
        c.end_override_layer()


def _check_layer_round_trip(c, made, seen):
    assert seen == "layer"
    assert c.resolve("s") is made


def _setup_open_layer(c):
    c.begin_override_layer()
    c.set_override("only_in_layer", lambda: "x", False, False, [])


def _check_layer_ended(c, made, seen):
    with pytest.raises(KeyError):
        c.resolve("only_in_layer")
    assert c.resolve("s") is made


def _wait_plan_other(c):
    return c.resolve_many_plan(["plain", "s", "plain"])


def _returns(expected):
    def check(c, made, seen):
        assert seen == expected(made)

    return check


def _setup_cached_seen(c):
    c.register_provider("cfg", lambda: "cfg instance", True, False, [])
    assert c.resolve("cfg") == "cfg instance"  # cached, and the key object seen before


WAITING_CALLS = [
    # name, setup, call made by the second thread, check(container, made, seen)
    ("register_provider", None, _wait_register_other, _check_register_other),
    ("register_provider same key", None, _wait_register_same, _check_register_same),
    ("get_cached", None, lambda c: c.get_cached("s"), _check_get_cached),
    ("get_provider_info", None, lambda c: c.get_provider_info("s")[1:],
     _returns(lambda made: (True, False, []))),
    ("set_cached", None, _wait_set_cached, _check_set_cached),
    ("override layer round trip", None, _wait_layer_round_trip, _check_layer_round_trip),
    ("end_override_layer", _setup_open_layer, lambda c: c.end_override_layer(), _check_layer_ended),
    ("resolve other key", None, lambda c: c.resolve("plain"), _returns(lambda made: "plain")),
    ("resolve a cached singleton seen before", _setup_cached_seen, lambda c: c.resolve("cfg"),
     _returns(lambda made: "cfg instance")),
    ("resolve_many", None, lambda c: c.resolve_many(["plain", "s"]),
     _returns(lambda made: ["plain", made])),
    ("resolve_many_plan", None, _wait_plan_other, _returns(lambda made: ["plain", made, "plain"])),
]


@pytest.mark.parametrize(
    "setup, call, check", [w[1:] for w in WAITING_CALLS], ids=[w[0] for w in WAITING_CALLS]
)
def test_other_thread_waits_for_a_sleeping_provider_then_succeeds(held, setup, call, check):
    entered = threading.Event()
    leaving = threading.Event()

    def slow():
        entered.set()
        time.sleep(0.3)
        leaving.set()
        return Thing("made")

    held.register_provider("s", slow, True, False, [])
    held.register_provider("plain", lambda: "plain", False, False, [])
    if setup is not None:
        setup(held)

    resolver = start(lambda: me().resolve("s"))

    def second():
        assert entered.wait(JOIN_TIMEOUT)
        value = call(me())
        # returning before the provider let go of the lock would mean the
        # call did not wait for it
        return leaving.is_set(), value

    other = start(second)
    made, (waited, seen) = finish(resolver, other)

    assert waited, "the second thread's call ran while the provider held the lock"
    assert made.name == "made"
    check(held, made, seen)


# Calls another thread makes while a batch makes its first key. Each would change what
# the batch gives for its last key, or see the batch half done, if it ran between two
# keys: (name, setup, call, check(container, batch result, call's result, log)).
BATCH = ["first", "second", "last"]


def _between_override_last(c):
    c.begin_override_layer()
    c.set_override("last", lambda: "last from the layer", False, False, [])


def _between_returns(batch, seen):
    def check(c, result, value, log):
        assert result == batch
        assert value == seen

    return check


def _between_check_registered(c, result, value, log):
    assert result == BATCH
    assert c.resolve("last") == "last from the other thread"


def _between_check_cached(c, result, value, log):
    assert result == BATCH
    assert c.resolve("last") == "cached by the other thread"


def _between_check_resolved(c, result, value, log):
    assert result == BATCH
    assert log == BATCH + ["other"]


BETWEEN_KEYS_CALLS = [
    ("register_provider", None,
     lambda c: c.register_provider("last", lambda: "last from the other thread", False, False, []),
     _between_check_registered),
    ("set_cached", None, lambda c: c.set_cached("last", "cached by the other thread"), _between_check_cached),
    ("end_override_layer", _between_override_last, lambda c: c.end_override_layer(),
     _between_returns(["first", "second", "last from the layer"], None)),
    ("get_cached", None, lambda c: c.get_cached("last"), _between_returns(BATCH, "last")),
    ("resolve", None, lambda c: c.resolve("other"), _between_check_resolved),
    ("resolve_many", None, lambda c: c.resolve_many(["other"]), _between_check_resolved),
]


@pytest.mark.parametrize(
    "setup, call, check", [w[1:] for w in BETWEEN_KEYS_CALLS], ids=[w[0] for w in BETWEEN_KEYS_CALLS]
)
@pytest.mark.parametrize("batch", ["resolve_many", "resolve_many_plan"])
def test_no_other_thread_runs_between_two_keys_of_a_batch(held, batch, setup, call, check):
    # The other thread calls while the batch makes its first key, and the first two keys
    # leave it the time to wait for the lock and to ask for its turn: a batch that let go
    # of the lock between its keys would let it in before the last key at the latest.
    log = []
    first_running, other_calling = threading.Event(), threading.Event()

    def first():
        log.append("first")
        first_running.set()
        assert other_calling.wait(JOIN_TIMEOUT)
        time.sleep(0.1)
        return "first"

    def second():
        log.append("second")
        time.sleep(0.1)
        return "second"

    def last():
        log.append("last")
        return "last"

    def other():
        log.append("other")
        return "other"

    held.register_provider("first", first, False, False, [])
    held.register_provider("second", second, False, False, [])
    held.register_provider("last", last, True, False, [])
    held.register_provider("other", other, False, False, [])
    if setup is not None:
        setup(held)

    batch_box = start(lambda: getattr(me(), batch)(BATCH))

    def other_thread():
        assert first_running.wait(JOIN_TIMEOUT)
        other_calling.set()
        return call(me())

    other_box = start(other_thread)
    result, value = finish(batch_box, other_box)
    check(held, result, value, log)


def test_threads_on_different_containers_do_not_wait_for_each_other(held):
    other = Container()
    entered = threading.Event()
    leaving = threading.Event()

    def slow():
        entered.set()
        time.sleep(0.5)
        leaving.set()
        return "slow"

    held.register_provider("k", slow, False, False, [])
    other.register_provider("k", lambda: "quick", False, False, [])

    slow_box = start(lambda: me().resolve("k"))

    def quick():
        assert entered.wait(JOIN_TIMEOUT)
        return other.resolve("k"), leaving.is_set()

    quick_box = start(quick)
    slow_result, (quick_result, slow_was_done) = finish(slow_box, quick_box)
    assert (slow_result, quick_result) == ("slow", "quick")
    assert not slow_was_done, "a call on another container waited for this container's lock"


def test_mixed_calls_from_many_threads_leave_a_consistent_container(held):
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    made = []

    def make_single():
        made.append(1)
        time.sleep(0)
        return Thing("single")

    held.register_provider("single", make_single, True, False, [])
    held.register_provider("fresh", lambda single: (Thing("fresh"), single), False, False, ["single"])
    rounds = 300

    def resolver():
        c = me()
        out = []
        for _ in range(rounds):
            out.append(c.resolve("fresh")[1])
            out.extend(c.resolve_many(["single", "fresh"])[:1])
        return out

    def registrar(tag):
        def run():
            c = me()
            for i in range(rounds):
                c.register_provider("%s-%d" % (tag, i), Thing, False, False, [])
                c.begin_override_layer()
                c.set_override("%s-layer" % tag, Thing, False, False, [])
                c.end_override_layer()
            return None

        return run

    try:
        boxes = [start(resolver) for _ in range(4)]
        boxes += [start(registrar("t%d" % n)) for n in range(3)]
        results = finish(*boxes)
    finally:
        sys.setswitchinterval(old_interval)

    assert made == [1]
    single = held.get_cached("single")
    assert all(s is single for r in results[:4] for s in r)
    # every registration of every thread is present, and no layer is left open
    for n in range(3):
        for i in range(rounds):
            assert held.get_provider_info("t%d-%d" % (n, i))[0] is Thing
        with pytest.raises(KeyError):
            held.get_provider_info("t%d-layer" % n)


# --------------------------------------------------------------------------
# A provider that calls back into its own container
# --------------------------------------------------------------------------


def _nested_set_override(c):
    c.set_override("b", lambda: "b-override", True, False, [])


def _nested_layer_round_trip(c):
    c.begin_override_layer()
    c.set_override("b", lambda: "b-layer", False, False, [])
    try:
        return c.resolve("b")
    finally:
        c.end_override_layer()


def _nested_missing(c):
    with pytest.raises(KeyError) as info:
        c.resolve("nowhere")
    return info.value.args


def _nested_cycle(c):
    with pytest.raises(RuntimeError) as info:
        c.resolve("x")
    return info.value.args


def _nested_plan(c):
    return c.resolve_many_plan(["b", "b"])


NESTED = [
    # name, setup, nested call, value it returns inside the provider,
    # (method, key, value) seen afterwards
    ("resolve", None, lambda c: c.resolve("b"), "b",
     ("get_cached", "b", "b")),
    ("resolve_many", None, lambda c: c.resolve_many(["b", "b"]), ["b", "b"], None),
    ("resolve_many_plan", None, _nested_plan, ["b", "b"], None),
    ("get_cached of the running key", None, lambda c: c.get_cached("a"), None, None),
    ("get_provider_info", None, lambda c: c.get_provider_info("b")[1:], (True, False, []), None),
    ("register_provider", None,
     lambda c: c.register_provider("n", lambda: "new", False, False, []), None,
     ("resolve", "n", "new")),
    ("set_override", lambda c: c.begin_override_layer(), _nested_set_override, None,
     ("resolve", "b", "b-override")),
    ("override layer round trip", None, _nested_layer_round_trip, "b-layer",
     ("resolve", "b", "b")),
    ("set_cached", None, lambda c: c.set_cached("b", "forced"), None,
     ("resolve", "b", "forced")),
    ("missing key", None, _nested_missing, ("No provider registered for key: nowhere",), None),
    ("cycle inside the nested call", None, _nested_cycle, ("Dependency cycle detected at key: x",), None),
]


@pytest.mark.parametrize(
    "setup, nested, expected, check", [n[1:] for n in NESTED], ids=[n[0] for n in NESTED]
)
def test_provider_calling_back_into_its_container(held, setup, nested, expected, check):
    def make_a(d):
        return (Thing("a"), d, nested(me()))

    held.register_provider("d", lambda: "d", False, False, [])
    held.register_provider("b", lambda: "b", True, False, [])
    held.register_provider("x", lambda y: y, False, False, ["y"])
    held.register_provider("y", lambda x: x, False, False, ["x"])
    held.register_provider("a", make_a, True, False, ["d"])
    if setup is not None:
        setup(held)

    a = held.resolve("a")
    assert a[1] == "d"
    assert a[2] == expected
    # the outer resolution completed and cached into its own, unchanged entry
    assert held.get_cached("a") is a
    assert held.resolve("a") is a
    if check is not None:
        method, key, value = check
        assert getattr(held, method)(key) == value


def test_nested_call_gets_its_own_cycle_guard(held):
    """x's provider resolves y, which depends on x: the nested call starts with
    an empty guard, so x is not taken for a cycle there."""
    depth = []

    def make_x():
        depth.append(None)
        if len(depth) == 1:
            return ("x-outer", me().resolve("y"))
        return "x-inner"

    held.register_provider("x", make_x, False, False, [])
    held.register_provider("y", lambda x: ("y", x), False, False, ["x"])
    held.register_provider("top", lambda x: ("top", x), False, False, ["x"])

    assert held.resolve("top") == ("top", ("x-outer", ("y", "x-inner")))
    assert len(depth) == 2


def test_provider_resolving_its_own_key_again_is_served(held):
    depth = []

    def make_a():
        depth.append(None)
        if len(depth) < 20:
            return ("a", me().resolve("a"))
        return "bottom"

    held.register_provider("a", make_a, False, False, [])
    value = held.resolve("a")
    for _ in range(19):
        assert value[0] == "a"
        value = value[1]
    assert value == "bottom"


def test_provider_using_a_second_container_that_calls_back(held):
    other = Container()
    HOLDER.append(other)
    held.register_provider("a", lambda: ("a", HOLDER[1].resolve("b")), False, False, [])
    other.register_provider("b", lambda: ("b", HOLDER[0].resolve("c")), False, False, [])
    held.register_provider("c", lambda: "c", False, False, [])
    assert held.resolve("a") == ("a", ("b", "c"))


# --------------------------------------------------------------------------
# A provider that replaces its own entry while it runs
# --------------------------------------------------------------------------


class SelfReplacing:
    """Provider callable that replaces the entry it was called through."""

    def __init__(self, replace):
        self.replace = replace
        self.calls = 0

    def __call__(self):
        self.calls += 1
        self.replace(me())
        # still usable after its entry let go of it
        return Thing("outer-%d" % self.calls)


def _reregister(c):
    c.register_provider("a", lambda: Thing("new"), True, False, [])


def _reregister_plain(c):
    c.register_provider("a", lambda: Thing("new"), False, False, [])


def _reoverride(c):
    c.set_override("a", lambda: Thing("new"), True, False, [])


def _open_layer_with_a(replace):
    def setup(c):
        c.begin_override_layer()
        c.set_override("a", replace, True, False, [])

    return setup


REPLACING = [
    ("register_provider, singleton", "base", _reregister),
    ("register_provider, not a singleton", "base", _reregister_plain),
    ("set_override in the answering layer", "layer", _reoverride),
]


@pytest.mark.parametrize("where, replace", [r[1:] for r in REPLACING], ids=[r[0] for r in REPLACING])
def test_provider_replacing_its_own_entry_result_is_not_cached(held, where, replace):
    callable_ = SelfReplacing(replace)
    gone = weakref.ref(callable_)
    if where == "base":
        held.register_provider("a", callable_, True, False, [])
    else:
        held.begin_override_layer()
        held.set_override("a", callable_, True, False, [])
    del callable_

    outer = held.resolve("a")
    assert outer.name == "outer-1"
    # the replaced callable went once the call was done with it
    assert gone() is None
    # the new entry is untouched: no instance, and its callable answers next
    assert held.get_cached("a") is None
    new = held.resolve("a")
    assert new.name == "new"
    assert new is not outer
    # the outer instance is held by nothing in the container
    watch = weakref.ref(outer)
    del outer
    assert watch() is None


def test_new_layer_entry_does_not_take_the_instance_of_the_called_base_entry(held):
    """The provider opens a layer with a singleton for its own key: the new
    layer entry was not called, so it must not receive the base's instance."""

    def make_a():
        me().begin_override_layer()
        me().set_override("a", lambda: Thing("layer"), True, False, [])
        return Thing("base")

    held.register_provider("a", make_a, True, False, [])
    base = held.resolve("a")
    assert base.name == "base"
    # whether the base entry kept it or nothing cached it, the layer's slot is empty
    base_cached = held.get_cached("a")
    assert base_cached is None or base_cached is base
    layer = held.resolve("a")
    assert layer.name == "layer"
    assert held.get_cached("a") is layer
    assert held.resolve("a") is layer
    held.end_override_layer()
    assert held.get_cached("a") is base_cached


# --------------------------------------------------------------------------
# Finalisers that call back into the container
# --------------------------------------------------------------------------


class CallsBack:
    """An object whose finaliser calls into the held container and records the
    outcome in SEEN."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        try:
            SEEN.append(("ok", self.action(me())))
        except BaseException as exc:
            SEEN.append(("error", exc))


def _look_at_k(c):
    c.register_provider("from_finaliser", lambda: "registered", False, False, [])
    return c.resolve("k"), c.get_provider_info("k")[0].__name__


def makes_calls_back(*deps):
    return CallsBack(_look_at_k)


def _fin_replaced_callable(c):
    c.register_provider("k", CallsBack(_look_at_k), False, False, [])

    def second():
        return "second"

    return lambda: c.register_provider("k", second, False, False, []), ("second", "second")


def _fin_replaced_by_set_cached(c):
    c.register_provider("k", lambda: "never", True, False, [])
    c.set_cached("k", CallsBack(_look_at_k))
    return lambda: c.set_cached("k", "second"), ("second", "<lambda>")


def _fin_cached_dropped_by_register(c):
    c.register_provider("k", makes_calls_back, True, False, [])
    c.resolve("k")  # caches a CallsBack instance

    def second():
        return "second"

    return lambda: c.register_provider("k", second, True, False, []), ("second", "second")


def _base_k(c):
    def base():
        return "base"

    c.register_provider("k", base, True, False, [])


def _fin_layer_instance(c):
    _base_k(c)
    c.begin_override_layer()
    c.set_override("k", makes_calls_back, True, False, [])
    c.resolve("k")  # its instance is cached in the layer's entry
    return lambda: c.end_override_layer(), ("base", "base")


def _fin_layer_callable(c):
    _base_k(c)
    c.begin_override_layer()
    c.set_override("k", CallsBack(_look_at_k), False, False, [])
    return lambda: c.end_override_layer(), ("base", "base")


def _fin_replaced_override(c):
    _base_k(c)
    c.begin_override_layer()
    c.set_override("k", CallsBack(_look_at_k), False, False, [])

    def layered():
        return "layered"

    return lambda: c.set_override("k", layered, False, False, []), ("layered", "layered")


def _fin_dependency_instance(c):
    _base_k(c)
    c.register_provider("dep", makes_calls_back, False, False, [])
    c.register_provider("top", lambda dep: "top", False, False, ["dep"])
    return lambda: c.resolve("top"), ("base", "base")


def _fin_failed_batch(c):
    _base_k(c)
    c.register_provider("dep", makes_calls_back, False, False, [])

    def trigger():
        with pytest.raises(KeyError):
            c.resolve_many(["dep", "missing"])

    return trigger, ("base", "base")


def _fin_plan_dependency(c):
    _base_k(c)
    c.register_provider("dep", makes_calls_back, False, False, [])
    c.register_provider("top", lambda dep: "top", False, False, ["dep"])
    return lambda: c.resolve_many_plan(["top"]), ("base", "base")


FINALISERS = [
    ("callable replaced by register_provider", _fin_replaced_callable),
    ("instance replaced by set_cached", _fin_replaced_by_set_cached),
    ("cached instance dropped by register_provider", _fin_cached_dropped_by_register),
    ("instance of an ended layer", _fin_layer_instance),
    ("callable of an ended layer", _fin_layer_callable),
    ("callable replaced by set_override", _fin_replaced_override),
    ("dependency released after resolve", _fin_dependency_instance),
    ("instance released by a failed resolve_many", _fin_failed_batch),
    ("dependency released after a plan", _fin_plan_dependency),
]


@pytest.mark.parametrize("prepare", [f[1] for f in FINALISERS], ids=[f[0] for f in FINALISERS])
def test_finaliser_calling_back_sees_the_finished_change(held, prepare):
    trigger, expected = prepare(held)
    SEEN.clear()
    trigger()
    # the finaliser ran during the call, saw the change complete, and its
    # own calls into the container were served
    assert SEEN == [("ok", expected)]
    assert held.resolve("from_finaliser") == "registered"
    assert held.resolve("k") == expected[0]
    held.register_provider("probe", lambda: "probe", False, False, [])
    assert held.resolve_many(["probe"]) == ["probe"]
