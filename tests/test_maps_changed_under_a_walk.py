"""Resolutions and plans whose provider callables and finalisers change the
container under them: remembered entries, reused work stacks and plans, path
marks and the fall-back lookups after the maps have changed."""

import gc
import sys
import threading
import time
import weakref

import pytest

from conftest import CYCLE, Thing, failure_type, me

JOIN_TIMEOUT = 20.0


def _grow_base(c):
    # enough new keys to move the base registry's entries to new memory
    for j in range(3000):
        c.register_provider("grown-%d" % j, int, False, False, [])


def _grow_and_replace_x(c):
    _grow_base(c)
    c.register_provider("x", lambda: "x-new", False, False, [])


def _layer_over_x(c):
    c.begin_override_layer()
    c.set_override("x", lambda: "x-new", False, False, [])


def _end_layer_holding_x(c):
    c.end_override_layer()


SIBLING_CHANGES = [
    # name, x held by a layer at the start, change made by b's callable, x seen by p
    ("registry grows and x is replaced", False, _grow_and_replace_x, "x-new"),
    ("new layer shadows x", False, _layer_over_x, "x-new"),
    ("layer holding x is ended", True, _end_layer_holding_x, "x-base"),
]


@pytest.mark.parametrize("how", ["resolve", "resolve_many", "resolve_many_plan"])
@pytest.mark.parametrize(
    "x_in_layer, change, seen", [c[1:] for c in SIBLING_CHANGES], ids=[c[0] for c in SIBLING_CHANGES]
)
def test_dependency_looked_up_after_an_earlier_sibling_changed_the_maps(held, how, x_in_layer, change, seen):
    """p depends on b then x. p is resolved once, so where x was found is
    remembered; on the next call b's callable changes the maps. x is looked up
    after b ran, so p must get what the changed maps answer for x."""
    c = held
    c.register_provider("p", lambda b, x: ("p", b, x), False, False, ["b", "x"])
    c.register_provider("x", lambda: "x-base", False, False, [])
    if x_in_layer:
        c.begin_override_layer()
        c.set_override("x", lambda: "x-layer", False, False, [])
    first = "x-layer" if x_in_layer else "x-base"
    state = {"change": False}

    def make_b():
        if state["change"]:
            state["change"] = False
            change(me())
        return "b"

    c.register_provider("b", make_b, False, False, [])
    assert c.resolve("p") == ("p", "b", first)
    state["change"] = True
    call = getattr(c, how)
    result = call("p") if how == "resolve" else call(["p"])[0]
    assert result == ("p", "b", seen)
    assert state["change"] is False
    # and the container answers from the changed maps afterwards
    assert c.resolve("p") == ("p", "b", seen)
    assert c.resolve_many_plan(["p", "x"]) == [("p", "b", seen), seen]


def test_chain_resolves_while_a_provider_deep_inside_regrows_and_rewrites_it(held):
    """A 60-key chain; the provider of k30 registers thousands of keys and
    replaces k10 (already on the path) and k40 (already made). The resolution
    keeps the copies it took: every provider on the path is the one it found."""
    c = held
    n = 60
    for i in range(n):
        deps = ["k%d" % (i + 1)] if i + 1 < n else []
        c.register_provider("k%d" % i, (lambda i: lambda *a: ("k%d" % i,) + a)(i), False, False, deps)
    state = {"done": False}

    def k30(below):
        if not state["done"]:
            state["done"] = True
            _grow_base(me())
            me().register_provider("k10", lambda *a: ("K10",) + a, False, False, ["k11"])
            me().register_provider("k40", lambda *a: ("K40",) + a, False, False, ["k41"])
        return ("k30", below)

    c.register_provider("k30", k30, False, False, ["k31"])

    def names(v):
        out = []
        while v:
            out.append(v[0])
            v = v[1] if len(v) > 1 else None
        return out

    expected = ["k%d" % i for i in range(n)]
    assert names(c.resolve("k0")) == expected
    # the next resolution sees both replacements
    state["done"] = True
    assert names(c.resolve("k0"))[10] == "K10"
    assert names(c.resolve("k0"))[40] == "K40"


@pytest.mark.parametrize("cyclic", [True, False], ids=["cycle", "no cycle"])
def test_cycle_guard_after_the_maps_changed_on_a_long_path(held, cyclic):
    """Fifty keys on the path when a dependency's callable registers a key:
    from then on keys on the path are compared by text, and a cycle back to
    c20 must still be found, while an acyclic graph must not report one."""
    c = held
    n = 50
    for i in range(n):
        if i + 1 < n:
            deps = ["c%d" % (i + 1)]
        else:
            deps = ["c20"] if cyclic else []
        c.register_provider("c%d" % i, lambda *a: a, False, False, deps)
    c.register_provider("bump", lambda: me().register_provider("late", int, False, False, []), False, False, [])
    c.register_provider("c45", lambda *a: a, False, False, ["bump", "c46"])
    if cyclic:
        with pytest.raises(RuntimeError) as info:
            c.resolve("c0")
        assert info.value.args == (CYCLE + "c20",)
    else:
        depth = 0
        v = c.resolve("c0")
        while v:
            depth += 1
            v = v[-1]
        assert depth == n - 1  # c49 has no dependencies: its instance is the empty tuple
    # a plan over the same graph reports the same
    if cyclic:
        with pytest.raises(RuntimeError) as info:
            c.resolve_many_plan(["c0"])
        assert info.value.args == (CYCLE + "c20",)
    else:
        assert len(c.resolve_many_plan(["c0", "c49"])) == 2


def test_shared_dependencies_on_a_long_path_after_the_maps_changed_are_no_cycle(held):
    """After a change, keys leave the path (text index) as their resolution
    ends; a shared dependency met again later on another branch is not a cycle."""
    c = held
    width = 30
    for k in range(width):
        deps = ["x%d" % (k + 1)] if k + 1 < width else ["bump", "d0"]
        c.register_provider("x%d" % k, lambda *a: a, False, False, deps)
    c.register_provider("bump", lambda: me().begin_override_layer(), False, False, [])
    n = 14
    calls = {}
    for i in range(n):
        deps = ["d%d" % j for j in range(i + 1, min(n, i + 3))]

        def make(*a, i=i):
            calls[i] = calls.get(i, 0) + 1
            return i

        c.register_provider("d%d" % i, make, False, False, deps)
    c.resolve("x0")
    # every d key was made once per use (no singletons): d13 as often as the
    # number of paths from d0 to it, which is the 14th Fibonacci number
    assert calls[0] == 1
    assert calls[n - 1] == 377


class CallsPlan:
    """Its finaliser runs a plan on the held container and records the result."""

    seen = []

    def __del__(self):
        try:
            CallsPlan.seen.append(me().resolve_many_plan(["top2", "leaf"]))
        except BaseException as exc:  # recorded and checked by the test
            CallsPlan.seen.append(exc)


def test_plans_and_resolutions_nested_in_plans_and_in_their_finalisers(held):
    c = held
    CallsPlan.seen = []
    c.register_provider("leaf", lambda: "leaf", False, False, [])
    c.register_provider("mid", lambda leaf: CallsPlan(), False, False, ["leaf"])
    c.register_provider("top2", lambda leaf: ("top2", me().resolve_many_plan(["leaf"])), False, False, ["leaf"])
    c.register_provider(
        "top",
        lambda mid, leaf: ("top", me().resolve_many_plan(["top2"]), me().resolve("top2")),
        False,
        False,
        ["mid", "leaf"],
    )
    top2 = ("top2", ["leaf"])
    # mid's instance goes when the plan releases what it made, still under the lock
    assert c.resolve_many_plan(["top", "top2"]) == [("top", [top2], top2), top2]
    assert CallsPlan.seen == [[top2, "leaf"]]
    assert c.resolve("top") == ("top", [top2], top2)
    assert CallsPlan.seen == [[top2, "leaf"], [top2, "leaf"]]
    assert c.resolve_many(["top", "leaf"]) == [("top", [top2], top2), "leaf"]
    assert len(CallsPlan.seen) == 3


@pytest.mark.parametrize("how", ["resolve", "resolve_many_plan"])
def test_dependency_ending_the_layer_of_its_parent(held, how):
    """p and d2 are held by a layer; p's first dependency ends that layer."""
    c = held
    c.register_provider("p", lambda *a: ("base-p",) + a, False, False, ["d1", "d2"])
    c.register_provider("d2", lambda: "base-d2", False, False, [])
    c.begin_override_layer()
    c.set_override("p", lambda *a: ("layer-p",) + a, False, False, ["d1", "d2"])
    c.set_override("d2", lambda: "layer-d2", False, False, [])
    for j in range(100):
        c.set_override("filler-%d" % j, int, False, False, [])

    def d1():
        me().end_override_layer()
        return "d1"

    c.register_provider("d1", d1, False, False, [])
    if how == "resolve":
        # p's entry was copied before its dependencies ran; d2 is looked up after
        assert c.resolve("p") == ("layer-p", "d1", "base-d2")
    else:
        # the plan looks every later step up again once the maps changed
        assert c.resolve_many_plan(["p", "d2"]) == [("base-p", "d1", "base-d2"), "base-d2"]
    assert c.get_provider_info("p")[3] == ["d1", "d2"]
    assert c.resolve("d2") == "base-d2"


def test_plan_failing_after_a_change_releases_what_it_made(held):
    """Step b changes the maps, step f raises: every instance the plan made and
    every callable it copied is released; the container stays usable."""
    c = held
    made = []

    def make_a():
        t = Thing("a")
        made.append(weakref.ref(t))
        return t

    def make_b(a):
        _grow_base(me())
        me().register_provider("a", lambda: "a-new", False, False, [])
        t = Thing("b")
        made.append(weakref.ref(t))
        return t

    def fail(a, b):
        raise LookupError("f")

    c.register_provider("a", make_a, False, False, [])
    c.register_provider("b", make_b, False, False, ["a"])
    c.register_provider("f", fail, False, False, ["a", "b"])
    counts = sys.getrefcount(make_b), sys.getrefcount(fail)
    assert failure_type(c.resolve_many_plan, ["f"]) is LookupError
    assert [w() for w in made] == [None, None]
    assert (sys.getrefcount(make_b), sys.getrefcount(fail)) == counts
    assert c.resolve("a") == "a-new"


def test_singleton_made_after_its_map_grew_is_cached_in_its_own_entry(held):
    """s's callable regrows the registry: s's entry moved, and the instance is
    cached in it (found again, not through a stale place)."""
    c = held

    def make_s(d):
        _grow_base(me())
        return Thing("s")

    c.register_provider("d", lambda: "d", False, False, [])
    c.register_provider("s", make_s, True, False, ["d"])
    s = c.resolve("s")
    assert c.get_cached("s") is s
    assert c.resolve_many_plan(["s"]) == [s]
    c.register_provider("t", lambda: (_grow_base(me()), Thing("t"))[1], True, False, [])
    t = c.resolve_many_plan(["t"])[0]
    assert c.get_cached("t") is t


def test_waiting_thread_and_nested_changes_from_the_holder(held):
    """The holder's provider lets other threads run and rewrites the container
    re-entrantly; a second thread waits for the lock and sees the result."""
    c = held
    started = threading.Event()
    results = []

    def slow(d):
        started.set()
        time.sleep(0.2)  # the interpreter lock is released; the other thread waits
        _grow_base(me())
        me().register_provider("d", lambda: "d2", False, False, [])
        return ("slow", d)

    c.register_provider("d", lambda: "d1", False, False, [])
    c.register_provider("slow", slow, True, False, ["d"])

    def other():
        started.wait(JOIN_TIMEOUT)
        results.append(me().resolve_many_plan(["slow", "d"]))

    t = threading.Thread(target=other)
    t.start()
    first = c.resolve("slow")
    t.join(JOIN_TIMEOUT)
    assert not t.is_alive()
    assert first == ("slow", "d1")
    assert results == [[first, "d2"]]
    assert c.get_cached("slow") is first
    gc.collect()
