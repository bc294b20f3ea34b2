"""Providers with few dependencies, made without the work stacks until one of their
dependencies needs more, and resolutions that start from the entry remembered for
a key object: cycles, call order, what is released on failure, poisoned containers
and entries that go away while they are being resolved."""

import gc
import sys
import weakref

import pytest

from _holvek_core import Container

from conftest import CYCLE, MISSING, Thing, async_message, failure_type, fresh_key, get_internal_failure, me


# Dependencies added after the first one so that the provider has more than the
# eight dependencies a provider may have to be made without the work stacks.
PAST_FLAT = ["filler%d" % i for i in range(8)]


@pytest.fixture
def calls():
    return []


def leaf(calls, label, value=None):
    def provider():
        calls.append(label)
        return label if value is None else value

    return provider


def collect(calls, label):
    def provider(*args):
        calls.append(label)
        return (label,) + args

    return provider


# --------------------------------------------------------------------------
# The key being resolved, met again after an earlier dependency changed it
# --------------------------------------------------------------------------


def _root_cached(c, calls):
    c.set_cached("root", "forced")


def _root_now_a_leaf(c, calls):
    c.register_provider("root", leaf(calls, "leaf root"), False, False, [])


def _root_now_a_leaf_singleton(c, calls):
    c.register_provider("root", leaf(calls, "leaf root"), True, False, [])


def _root_now_a_leaf_in_a_layer(c, calls):
    c.begin_override_layer()
    c.set_override("root", leaf(calls, "leaf root"), False, False, [])


ROOT_CHANGES = [
    # name, change made by the first dependency's callable
    ("its cache set", _root_cached),
    ("re-registered without dependencies", _root_now_a_leaf),
    ("re-registered as a singleton without dependencies", _root_now_a_leaf_singleton),
    ("shadowed in a new layer by a provider without dependencies", _root_now_a_leaf_in_a_layer),
]


@pytest.mark.parametrize("fillers", [[], PAST_FLAT], ids=["2 dependencies", "10 dependencies"])
@pytest.mark.parametrize("change", [c[1] for c in ROOT_CHANGES], ids=[c[0] for c in ROOT_CHANGES])
def test_key_met_again_on_its_path_after_an_earlier_dependency_changed_it(held, calls, change, fillers):
    """"root" depends on ["first", *fillers, "root"]. While "first" runs, "root" comes
    to give its value at once (a cached instance, or a provider without
    dependencies). "root" is still on its own path when it is met again, so this
    is a cycle, as it is however many dependencies "root" has."""

    def first():
        calls.append("first")
        change(me(), calls)
        return "F"

    held.register_provider("first", first, False, False, [])
    for f in fillers:
        held.register_provider(f, leaf(calls, f), False, False, [])
    held.register_provider("root", collect(calls, "root"), True, False, ["first"] + fillers + ["root"])

    with pytest.raises(RuntimeError) as info:
        held.resolve("root")
    assert info.value.args == (CYCLE + "root",)
    assert calls == ["first"] + fillers  # neither the old nor the new "root" ran


# --------------------------------------------------------------------------
# Cycles found after the work stacks take over, with the maps unchanged or not
# --------------------------------------------------------------------------

CYCLE_GRAPHS = [
    # name, dependencies of each key ("leaf" and "cached" have none), key named in the
    # error, providers called before the cycle is found
    ("leaf then itself", {"root": ["leaf", "root"]}, "root", ["leaf"]),
    ("leaf then a key leading back", {"root": ["leaf", "mid"], "mid": ["root"]}, "root", ["leaf"]),
    (
        "leaves on both levels",
        {"root": ["cached", "leaf", "mid"], "mid": ["leaf", "root"]},
        "root",
        ["leaf", "leaf"],
    ),
    ("loop below the key", {"root": ["leaf", "mid"], "mid": ["mid"]}, "mid", ["leaf"]),
    (
        "second level loop after a finished sibling",
        {"root": ["leaf", "side", "mid"], "side": ["leaf"], "mid": ["leaf", "side", "mid"]},
        "mid",
        ["leaf", "leaf", "side", "leaf", "leaf", "side"],
    ),
]


@pytest.mark.parametrize("leaf_changes_maps", [False, True], ids=["maps unchanged", "maps changed by the leaf"])
@pytest.mark.parametrize(
    "graph, named, called", [g[1:] for g in CYCLE_GRAPHS], ids=[g[0] for g in CYCLE_GRAPHS]
)
def test_cycle_after_the_hand_over_to_the_work_stacks(held, calls, graph, named, called, leaf_changes_maps):
    def leaf_provider():
        calls.append("leaf")
        if leaf_changes_maps:
            me().register_provider(fresh_key("unrelated"), int, False, False, [])
        return "L"

    held.register_provider("leaf", leaf_provider, False, False, [])
    held.register_provider("cached", lambda: "C", True, False, [])
    assert held.resolve("cached") == "C"
    for key, deps in graph.items():
        held.register_provider(key, collect(calls, key), False, False, deps)

    # the second time, if the maps are unchanged, from the entry remembered for "root"
    for attempt in range(2):
        calls.clear()
        with pytest.raises(RuntimeError) as info:
            held.resolve("root")
        assert info.value.args == (CYCLE + named,), attempt
        assert calls == called, attempt


def test_shared_dependencies_after_the_hand_over_are_no_cycle(held, calls):
    held.register_provider("leaf", leaf(calls, "leaf"), False, False, [])
    held.register_provider("side", collect(calls, "side"), False, False, ["leaf"])
    held.register_provider("mid", collect(calls, "mid"), False, False, ["leaf", "side"])
    held.register_provider("root", collect(calls, "root"), False, False, ["leaf", "mid", "side", "leaf"])
    assert held.resolve("root") == (
        "root",
        "leaf",
        ("mid", "leaf", ("side", "leaf")),
        ("side", "leaf"),
        "leaf",
    )
    assert calls == ["leaf", "leaf", "leaf", "side", "mid", "leaf", "side", "leaf", "root"]


# --------------------------------------------------------------------------
# Order and single calls wherever the work stacks take over
# --------------------------------------------------------------------------


# (position, whether d0 changes the maps): the change is made before the take-over
TAKE_OVERS = [(p, False) for p in range(8)] + [(p, True) for p in range(1, 8)]


@pytest.mark.parametrize(
    "position, earlier_changes_maps",
    TAKE_OVERS,
    ids=["at %d%s" % (p, ", maps changed before" if c else "") for p, c in TAKE_OVERS],
)
def test_each_dependency_made_once_in_order_whichever_needs_the_work_stacks(
    held, calls, position, earlier_changes_maps
):
    """Eight dependencies; the one at `position` has a dependency of its own, the
    others have none (every third is a singleton, the second one already cached)."""
    deps = ["d%d" % i for i in range(8)]
    held.register_provider("sub", leaf(calls, "sub"), False, False, [])
    for i, d in enumerate(deps):
        if i == position:
            held.register_provider(d, collect(calls, d), False, False, ["sub"])
        elif i == 0 and earlier_changes_maps:

            def first(d=d):
                calls.append(d)
                me().register_provider(fresh_key("unrelated"), int, False, False, [])
                return d

            held.register_provider(d, first, False, False, [])
        else:
            held.register_provider(d, leaf(calls, d), i % 3 == 1, False, [])
    if position != 1:
        held.resolve("d1")  # cached beforehand: not called again
    held.register_provider("root", collect(calls, "root"), False, False, deps)
    calls.clear()

    made = held.resolve("root")

    expected_args = [(d, "sub") if i == position else d for i, d in enumerate(deps)]
    assert made == ("root", *expected_args)
    expected_calls = []
    for i, d in enumerate(deps):
        if i == 1 and position != 1:
            continue
        expected_calls += ["sub", d] if i == position else [d]
    assert calls == expected_calls + ["root"]


# --------------------------------------------------------------------------
# Failures: the exception itself, everything made for the call released
# --------------------------------------------------------------------------


class Raised(LookupError):
    pass


def _failure_graph(c, graveyard, fail, deep, dep_count):
    """"root" depends on d0..d{n-1}; d{deep} (if any) depends on "sub", the others
    on nothing. The provider named `fail` raises; the others make Things."""

    def thing(label):
        def provider(*args):
            if label == fail:
                raise Raised(label)
            return Thing(label, graveyard)

        return provider

    deps = ["d%d" % i for i in range(dep_count)]
    c.register_provider("sub", thing("sub"), False, False, [])
    for i, d in enumerate(deps):
        c.register_provider(d, thing(d), False, False, ["sub"] if i == deep else [])
    c.register_provider("root", thing("root"), False, False, deps)


FAILURES = [
    # name, provider that raises, dependency with a dependency, instances released in
    # order ("sub" goes as soon as d1 is made from it: d1 does not keep it)
    ("first dependency", "d0", None, []),
    ("a dependency after made ones", "d2", None, ["d0", "d1"]),
    ("dependency of the one that took over", "sub", 1, ["d0"]),
    ("a dependency after the take-over", "d3", 1, ["sub", "d0", "d1", "d2"]),
]


@pytest.mark.parametrize("dep_count", [4, 10], ids=["4 dependencies", "10 dependencies"])
@pytest.mark.parametrize("fail, deep, released", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failure_releases_what_was_made_first_to_last(fail, deep, released, dep_count):
    c = Container()
    graveyard = []
    _failure_graph(c, graveyard, fail, deep, dep_count)
    key = fresh_key("root")
    key_refs = sys.getrefcount(key)
    for attempt in range(2):  # the second time from the remembered entry
        del graveyard[:]
        assert failure_type(c.resolve, key) is Raised
        assert graveyard == released, attempt
    del c
    assert sys.getrefcount(key) == key_refs


@pytest.mark.parametrize("dep_count", [4, 10], ids=["4 dependencies", "10 dependencies"])
def test_root_failure_releases_every_argument_and_keeps_cached_ones(dep_count):
    c = Container()
    cached = Thing("cached")
    c.register_provider("cached", lambda: cached, True, False, [])
    c.resolve("cached")
    made = []

    def transient():
        t = Thing("t")
        made.append(weakref.ref(t))
        return t

    c.register_provider("t", transient, False, False, [])
    c.register_provider("sub", transient, False, False, [])
    c.register_provider("deep", lambda s: s, False, False, ["sub"])

    def root(*args):
        raise Raised("root")

    deps = (["cached", "t", "deep", "t"] * 3)[:dep_count]
    c.register_provider("root", root, False, False, deps)
    cached_refs = sys.getrefcount(cached)
    assert failure_type(c.resolve, "root") is Raised
    gc.collect()
    assert made and all(r() is None for r in made)
    assert sys.getrefcount(cached) == cached_refs
    assert c.get_cached("cached") is cached


# --------------------------------------------------------------------------
# Singletons made on the way, whose entry their own callable replaced
# --------------------------------------------------------------------------


@pytest.mark.parametrize("dep_count", [2, 10], ids=["2 dependencies", "10 dependencies"])
def test_dependency_singleton_replaced_by_its_own_callable_is_passed_on_not_cached(held, dep_count):
    def replacing():
        me().register_provider("s", lambda: "successor", True, False, [])
        return "first s"

    held.register_provider("s", replacing, True, False, [])
    for k in ["x"] + PAST_FLAT:
        held.register_provider(k, lambda: "x", False, False, [])
    deps = (["s", "x"] + PAST_FLAT)[:dep_count]
    held.register_provider("root", lambda *a: a, False, False, deps)
    assert held.resolve("root")[0] == "first s"
    assert held.get_cached("s") is None
    assert held.resolve("s") == "successor"
    assert held.get_cached("s") == "successor"


# --------------------------------------------------------------------------
# Remembered key objects
# --------------------------------------------------------------------------


@pytest.mark.parametrize("singleton", [True, False], ids=["cached singleton", "transient"])
def test_poisoned_container_refuses_a_remembered_key(singleton, capsys):
    internal_failure = get_internal_failure()
    c = Container()
    key = fresh_key("svc")
    made = Thing("svc")
    c.register_provider(key, lambda: made, singleton, False, [])
    assert c.resolve(key) is made
    assert c.resolve(key) is made  # from the remembered entry

    def give_up():
        raise internal_failure("provider gave up")

    c.register_provider("poison", give_up, False, False, [])
    assert c.resolve(key) is made  # remembered again after the registration
    assert failure_type(c.resolve, "poison") is internal_failure
    capsys.readouterr()
    for _ in range(2):
        with pytest.raises(internal_failure) as info:
            c.resolve(key)
        assert info.value.args == ("Container lock is poisoned by an earlier internal failure",)


@pytest.mark.parametrize("dep_count", [1, 9], ids=["1 dependency", "9 dependencies"])
@pytest.mark.parametrize("remembered", [False, True], ids=["first resolution", "remembered key"])
def test_entry_in_a_layer_ended_by_its_dependency(held, calls, remembered, dep_count):
    """"svc" (a singleton) is answered for by a layer; its first dependency ends the
    layer, which releases the entry being resolved. The instance is returned but
    cached nowhere, and the base entry answers afterwards."""
    key = fresh_key("svc")
    held.register_provider("svc", leaf(calls, "base svc"), True, False, [])
    attempts = []

    def ender():
        calls.append("ender")
        if remembered and not attempts:
            attempts.append(1)
            raise Raised("first attempt")  # leaves the maps as they are
        me().end_override_layer()
        return "E"

    held.register_provider("ender", ender, False, False, [])
    held.register_provider("plain", int, False, False, [])
    held.begin_override_layer()
    held.set_override("svc", collect(calls, "layer svc"), True, False, (["ender"] + ["plain"] * 8)[:dep_count])
    if remembered:
        assert failure_type(held.resolve, key) is Raised  # the entry is remembered, nothing cached
        assert held.get_cached(key) is None
    calls.clear()

    assert held.resolve(key)[:2] == ("layer svc", "E")
    assert calls == ["ender", "layer svc"]
    assert held.get_cached(key) is None
    for _ in range(2):
        assert held.resolve(key) == "base svc"
    assert calls == ["ender", "layer svc", "base svc"]
    assert held.get_cached("svc") == "base svc"


def _missing(c):
    pass


def _cycle(c):
    c.register_provider("svc", lambda x: x, False, False, ["x"])
    c.register_provider("x", lambda k: k, False, False, ["svc"])


def _async(c):
    c.register_provider("svc", lambda: None, False, True, [])


def _async_dependency(c):
    c.register_provider("a", lambda: None, False, True, [])
    c.register_provider("svc", lambda a: a, False, False, ["a"])


def _raises(c):
    def provider(leaf):
        raise Raised("svc")

    c.register_provider("leaf", lambda: Thing("leaf"), False, False, [])
    c.register_provider("svc", provider, False, False, ["leaf"])


KEY_FAILURES = [
    # name, setup, exception class, its message (None: not checked)
    ("missing", _missing, KeyError, MISSING + "svc"),
    ("cycle", _cycle, RuntimeError, CYCLE + "svc"),
    ("async", _async, RuntimeError, async_message("svc")),
    ("async dependency", _async_dependency, RuntimeError, async_message("a")),
    ("provider raises", _raises, Raised, None),
]


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize(
    "setup, error, message", [f[1:] for f in KEY_FAILURES], ids=[f[0] for f in KEY_FAILURES]
)
def test_key_object_of_a_failing_resolution_is_released_with_the_container(setup, error, message, by_keyword):
    c = Container()
    setup(c)
    key = fresh_key("svc")
    before = sys.getrefcount(key)
    for _ in range(3):
        with pytest.raises(error) as info:
            c.resolve(key=key) if by_keyword else c.resolve(key)
        if message is not None:
            assert info.value.args == (message,)
        del info
    # the object itself and, where the text is not copied, once more as its text
    assert 0 <= sys.getrefcount(key) - before <= 2
    del c
    assert sys.getrefcount(key) == before


@pytest.mark.parametrize("key", ["\ud800", "k\udfff"], ids=["lone surrogate", "trailing surrogate"])
def test_key_without_utf8_text_fails_every_time_and_is_not_held(key):
    c = Container()
    key = "".join(list(key))
    before = sys.getrefcount(key)
    for _ in range(3):
        with pytest.raises(UnicodeEncodeError):
            c.resolve(key)
    assert sys.getrefcount(key) == before


def test_remembered_key_sees_a_cache_set_by_a_nested_call_of_the_same_resolution(held):
    """The outer resolution starts from the remembered entry of a singleton; its
    dependency sets the cache of another remembered singleton, which the next
    lock-free read must return."""
    other = fresh_key("other")
    svc = fresh_key("svc")
    held.register_provider(other, lambda: "first other", True, False, [])

    def dep():
        me().set_cached("other", "forced other")
        return "D"

    held.register_provider("dep", dep, False, False, [])
    held.register_provider(svc, lambda d: ("svc", d), False, False, ["dep"])
    assert held.resolve(other) == "first other"
    assert held.resolve(other) == "first other"  # lock-free, from the remembered entry
    assert held.resolve(svc) == ("svc", "D")
    assert held.resolve(other) == "forced other"
    assert held.resolve(svc) == ("svc", "D")  # from the remembered entry
    assert held.resolve(other) == "forced other"
