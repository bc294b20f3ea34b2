"""Resolution of keys: resolve and resolve_many."""

import gc
import sys
import time
import weakref

import pytest

import _holvek_core
from conftest import CYCLE, MISSING, async_message, me






class Made:
    """One instance made by a provider: who made it and from what."""

    def __init__(self, key, args):
        self.key = key
        self.args = args

    def __repr__(self):
        return "Made(%r)" % (self.key,)


class Log:
    """Registers providers that record every call and its arguments."""

    def __init__(self, container):
        self.container = container
        self.calls = []
        self.made = {}

    def add(self, key, deps=(), singleton=False, is_async=False):
        def provider(*args):
            self.calls.append((key, args))
            result = Made(key, args)
            self.made.setdefault(key, []).append(weakref.ref(result))
            return result

        self.container.register_provider(key, provider, singleton, is_async, list(deps))
        return provider

    def keys(self):
        return [k for k, _ in self.calls]

    def alive(self, key):
        """How many instances made for key are still alive."""
        return sum(1 for r in self.made.get(key, []) if r() is not None)


@pytest.fixture
def log(container):
    return Log(container)


class TestOrderAndArguments:
    def test_depth_first_in_dep_keys_order(self, container, log):
        log.add("a", ["b", "c"])
        log.add("b", ["d"])
        log.add("c", [])
        log.add("d", [])
        a = container.resolve("a")
        assert log.keys() == ["d", "b", "c", "a"]
        made = {k: args for k, args in log.calls}
        assert made["d"] == () and made["c"] == ()
        (d,) = made["b"]
        b, c = made["a"]
        assert (b.key, c.key, d.key) == ("b", "c", "d")
        assert b.args == (d,)
        assert a.key == "a" and a.args == (b, c)

    def test_arguments_follow_dep_keys_not_registration_order(self, container, log):
        log.add("z")
        log.add("y")
        log.add("top", ["y", "z", "y"])
        top = container.resolve("top")
        assert [v.key for v in top.args] == ["y", "z", "y"]
        assert log.keys() == ["y", "z", "y", "top"]

    def test_provider_gets_positional_arguments_only(self, container):
        seen = []

        def provider(*args, **kwargs):
            seen.append((args, kwargs))
            return "r"

        container.register_provider("one", lambda: 1, False, False, [])
        container.register_provider("p", provider, False, False, ["one", "one"])
        assert container.resolve("p") == "r"
        assert seen == [((1, 1), {})]

    @pytest.mark.parametrize("singleton, calls_of_x", [(False, 2), (True, 1)])
    def test_duplicate_dep_key(self, container, log, singleton, calls_of_x):
        log.add("x", singleton=singleton)
        log.add("a", ["x", "x"])
        first, second = container.resolve("a").args
        assert log.keys().count("x") == calls_of_x
        assert (first is second) is singleton

    @pytest.mark.parametrize("singleton, calls_of_d", [(False, 2), (True, 1)])
    def test_diamond(self, container, log, singleton, calls_of_d):
        log.add("a", ["b", "c"])
        log.add("b", ["d"])
        log.add("c", ["d"])
        log.add("d", singleton=singleton)
        b, c = container.resolve("a").args
        assert log.keys().count("d") == calls_of_d
        assert (b.args[0] is c.args[0]) is singleton
        expected = ["d", "b", "c", "a"] if singleton else ["d", "b", "d", "c", "a"]
        assert log.keys() == expected


class TestCycles:
    @pytest.mark.parametrize("graph, start, named", [
        ({"a": ["a"]}, "a", "a"),
        ({"a": ["b"], "b": ["a"]}, "a", "a"),
        ({"a": ["b"], "b": ["a"]}, "b", "b"),
        ({"a": ["b"], "b": ["c"], "c": ["b"]}, "a", "b"),
        ({"a": ["ok", "b"], "ok": [], "b": ["ok", "a"]}, "a", "a"),
        ({"": [""]}, "", ""),
    ], ids=["self", "a-b-a", "b-a-b", "tail-loop", "after-siblings", "empty-key"])
    def test_cycle_names_first_key_met_again(self, container, log, graph, start, named):
        for key, deps in graph.items():
            log.add(key, deps)
        with pytest.raises(RuntimeError) as exc:
            container.resolve(start)
        assert exc.value.args == (CYCLE + named,)
        # only providers off the cycle ran; nothing on the cycle was called
        assert set(log.keys()) <= {"ok"}

    def test_container_usable_after_cycle(self, container, log):
        log.add("a", ["b"])
        log.add("b", ["a"])
        with pytest.raises(RuntimeError):
            container.resolve("a")
        log.add("b", [])
        assert container.resolve("a").args[0].key == "b"

    def test_shared_dependency_is_not_a_cycle(self, container, log):
        log.add("s", singleton=True)
        log.add("a", ["s", "b", "s"])
        log.add("b", ["s"])
        a = container.resolve("a")
        assert a.args[0] is a.args[2] is a.args[1].args[0]


class TestMissingProvider:
    def test_missing_top_level_key(self, container):
        with pytest.raises(KeyError) as exc:
            container.resolve("nope")
        assert exc.value.args == (MISSING + "nope",)

    def test_missing_dependency_is_named_and_singletons_stay_cached(self, container, log):
        log.add("a", ["s", "b"])
        log.add("b", ["t", "deep"])
        log.add("s", singleton=True)
        log.add("t", singleton=True)
        with pytest.raises(KeyError) as exc:
            container.resolve("a")
        assert exc.value.args == (MISSING + "deep",)
        assert log.keys() == ["s", "t"]
        s, t = container.get_cached("s"), container.get_cached("t")
        assert s.key == "s" and t.key == "t"

        log.add("deep")
        a = container.resolve("a")
        assert log.keys() == ["s", "t", "deep", "b", "a"]
        assert a.args[0] is s and a.args[1].args[0] is t

    def test_values_of_the_failed_call_are_released(self, container, log):
        log.add("a", ["n", "m"])
        log.add("n")
        with pytest.raises(KeyError):
            container.resolve("a")
        assert log.calls == [("n", ())]
        # the instance made for n went with the failed call
        assert log.alive("n") == 0


class TestAsync:
    def test_async_provider_is_refused_before_its_dependencies(self, container, log):
        log.add("a", ["b"], is_async=True)
        log.add("b")
        with pytest.raises(RuntimeError) as exc:
            container.resolve("a")
        assert exc.value.args == (async_message("a"),)
        assert log.calls == []

    @pytest.mark.parametrize("singleton", [False, True])
    def test_async_dependency_is_named(self, container, log, singleton):
        log.add("top", ["ok", "mid"])
        log.add("ok", singleton=True)
        log.add("mid", ["x"])
        log.add("x", ["never"], singleton=singleton, is_async=True)
        log.add("never")
        with pytest.raises(RuntimeError) as exc:
            container.resolve("top")
        assert exc.value.args == (async_message("x"),)
        assert log.keys() == ["ok"]
        assert container.get_cached("ok").key == "ok"

    def test_cached_async_singleton_is_returned(self, container, log):
        log.add("a", ["not-registered"], singleton=True, is_async=True)
        value = object()
        container.set_cached("a", value)
        assert container.resolve("a") is value
        log.add("user", ["a"])
        assert container.resolve("user").args == (value,)
        assert log.keys() == ["user"]

    def test_cycle_through_async_provider_names_the_async_key(self, container, log):
        log.add("a", ["b"])
        log.add("b", ["a"], is_async=True)
        with pytest.raises(RuntimeError) as exc:
            container.resolve("a")
        assert exc.value.args == (async_message("b"),)
        assert log.calls == []


class TestSingletons:
    def test_singleton_is_made_once(self, container, log):
        log.add("s", singleton=True)
        first = container.resolve("s")
        assert container.resolve("s") is first
        assert container.resolve_many(["s", "s"]) == [first, first]
        assert log.keys() == ["s"]

    def test_none_is_cached(self, container):
        calls = []
        container.register_provider("s", lambda: calls.append(1), True, False, [])
        assert container.resolve("s") is None
        assert container.resolve("s") is None
        assert calls == [1]

    def test_raising_singleton_caches_nothing(self, container):
        attempts = []
        error = ValueError("not yet")

        def flaky():
            attempts.append(1)
            if len(attempts) == 1:
                raise error
            return Made("s", ())

        container.register_provider("s", flaky, True, False, [])
        with pytest.raises(ValueError) as exc:
            container.resolve("s")
        assert exc.value is error
        assert container.get_cached("s") is None
        made = container.resolve("s")
        assert container.resolve("s") is made
        assert len(attempts) == 2

    def test_non_singleton_makes_a_new_instance_each_time(self, container, log):
        log.add("n")
        assert container.resolve("n") is not container.resolve("n")
        assert container.get_cached("n") is None
        assert log.keys() == ["n", "n"]


@pytest.mark.parametrize("obj", [object(), 5, "text", None], ids=["object", "int", "str", "None"])
def test_non_callable_fails_after_its_dependencies(container, log, obj):
    try:
        obj(1, 2)
    except TypeError as e:
        expected = str(e)
    log.add("s", singleton=True)
    log.add("n")
    container.register_provider("k", obj, False, False, ["s", "n"])
    with pytest.raises(TypeError) as exc:
        container.resolve("k")
    assert str(exc.value) == expected
    del exc
    assert log.keys() == ["s", "n"]
    assert container.get_cached("s").key == "s"
    assert log.alive("n") == 0


def test_provider_exception_releases_arguments(container, log):
    log.add("dep")
    graveyard = []

    def boom(dep):
        graveyard.append(weakref.ref(dep))
        raise LookupError("boom")

    container.register_provider("k", boom, False, False, ["dep"])
    with pytest.raises(LookupError):
        container.resolve("k")
    assert graveyard[0]() is None


class TestReferences:
    def test_non_singleton_result_is_owned_by_the_caller_only(self, container):
        container.register_provider("dep", lambda: Made("dep", ()), False, False, [])
        container.register_provider("n", lambda d: Made("n", (d,)), False, False, ["dep"])
        result = container.resolve("n")
        ref_result, ref_dep = weakref.ref(result), weakref.ref(result.args[0])
        del result
        assert ref_result() is None and ref_dep() is None

    def test_singleton_result_has_one_extra_holder(self, container):
        inst = Made("s", ())
        container.register_provider("s", lambda: inst, True, False, [])
        base = sys.getrefcount(inst)
        got = container.resolve("s")
        assert got is inst
        assert sys.getrefcount(inst) == base + 2     # ours and the cache's
        del got
        assert sys.getrefcount(inst) == base + 1
        for _ in range(10):
            container.resolve("s")
        assert sys.getrefcount(inst) == base + 1

    def test_resolution_keeps_no_extra_reference_to_callables(self, container, log):
        dep = log.add("dep", singleton=True)
        top = log.add("top", ["dep"])
        before = (sys.getrefcount(dep), sys.getrefcount(top))
        for _ in range(10):
            container.resolve("top")
        container.resolve_many(["top", "dep"])
        with pytest.raises(KeyError):
            container.resolve_many(["top", "missing"])
        assert (sys.getrefcount(dep), sys.getrefcount(top)) == before

    def test_cached_dependency_value_has_fixed_count(self, container):
        inst = Made("s", ())
        container.register_provider("s", lambda: inst, True, False, [])
        container.register_provider("u", lambda s: None, False, False, ["s"])
        container.resolve("s")
        base = sys.getrefcount(inst)
        for _ in range(10):
            container.resolve("u")
        assert sys.getrefcount(inst) == base


class TestResolveMany:
    def test_empty(self, container, log):
        log.add("a")
        assert container.resolve_many([]) == []
        assert container.resolve_many(()) == []
        assert log.calls == []

    def test_order_and_list_type(self, container, log):
        log.add("a")
        log.add("b", ["a"])
        result = container.resolve_many(("b", "a"))
        assert type(result) is list
        assert [m.key for m in result] == ["b", "a"]
        assert log.keys() == ["a", "b", "a"]

    def test_each_key_gets_its_own_cycle_guard(self, container, log):
        log.add("a", ["b"])
        log.add("b")
        a1, b, a2 = container.resolve_many(["a", "b", "a"])
        assert a1 is not a2 and a1.key == a2.key == "a"

    @pytest.mark.parametrize("singleton", [False, True])
    def test_same_key_twice(self, container, log, singleton):
        log.add("a", singleton=singleton)
        first, second = container.resolve_many(["a", "a"])
        assert (first is second) is singleton
        assert log.keys() == (["a"] if singleton else ["a", "a"])

    def test_failure_in_the_middle(self, container, log):
        log.add("s", singleton=True)
        log.add("n")
        log.add("b")
        with pytest.raises(KeyError) as exc:
            container.resolve_many(["s", "n", "m", "b"])
        assert exc.value.args == (MISSING + "m",)
        del exc
        assert log.keys() == ["s", "n"]
        s = container.get_cached("s")
        assert s.key == "s"
        # the value made for n was released with the failed batch
        assert log.alive("n") == 0
        assert container.resolve("s") is s
        assert log.keys() == ["s", "n"]

    def test_failure_releases_earlier_results(self, container):
        made = []

        def factory():
            obj = Made("a", ())
            made.append(weakref.ref(obj))
            return obj

        def fails():
            raise ArithmeticError("late")

        container.register_provider("a", factory, False, False, [])
        container.register_provider("bad", fails, False, False, [])
        with pytest.raises(ArithmeticError):
            container.resolve_many(["a", "a", "bad"])
        assert len(made) == 2 and all(r() is None for r in made)

    def test_results_are_owned_by_the_list_only(self, container):
        container.register_provider("a", lambda: Made("a", ()), False, False, [])
        container.register_provider("b", lambda a: Made("b", (a,)), False, False, ["a"])
        result = container.resolve_many(["a", "b"])
        refs = [weakref.ref(x) for x in result] + [weakref.ref(result[1].args[0])]
        del result
        assert all(r() is None for r in refs)

    def test_str_is_refused_and_nothing_resolves(self, container, log):
        log.add("a")
        log.add("b")
        with pytest.raises(TypeError) as exc:
            container.resolve_many("ab")
        assert str(exc.value) == ("argument 'keys': a str is not accepted as a sequence "
                                  "of keys; pass a list or tuple of str")
        assert log.calls == []

    def test_bad_item_resolves_nothing(self, container, log):
        log.add("a")
        with pytest.raises(TypeError) as exc:
            container.resolve_many(["a", 1])
        assert str(exc.value) == "argument 'keys': 'int' object cannot be converted to 'str'"
        assert log.calls == []


def test_long_chain_resolves_without_recursion_limit():
    n = 1000000
    container = _holvek_core.Container()
    keys = ["k%d" % i for i in range(n)]
    deps = [[keys[i + 1]] for i in range(n - 1)]
    deps.append([])

    def step(x):
        return x + 1

    register = container.register_provider
    started = time.monotonic()
    for i in range(n - 1):
        register(keys[i], step, False, False, deps[i])
    register(keys[-1], int, False, False, deps[-1])
    assert container.resolve(keys[0]) == n - 1

    # closing the chain into a loop is found at the far end
    register(keys[-1], step, False, False, [keys[0]])
    with pytest.raises(RuntimeError) as exc:
        container.resolve(keys[0])
    assert exc.value.args == (CYCLE + keys[0],)
    # the container still works after unwinding the long failed path
    register(keys[-1], int, False, False, [])
    assert container.resolve(keys[-3]) == 2
    assert time.monotonic() - started < 120


# A provider met while resolving "svc" (dependencies "a", "b") changes the container;
# the dependencies after it are looked up as they are reached.
def _b_needs_x(c):
    c.register_provider("x", lambda: "X", False, False, [])
    c.register_provider("b", lambda x: ("B2", x), False, False, ["x"])


def _b_needs_svc(c):
    c.register_provider("b", lambda s: ("B2", s), False, False, ["svc"])


def _b_async(c):
    c.register_provider("b", lambda: "B2", False, True, [])


def _b_other_leaf(c):
    c.register_provider("b", lambda: "B2", False, False, [])


def _b_cached_singleton(c):
    c.register_provider("b", lambda: "B2", True, False, [])
    c.set_cached("b", "B cached")


def _svc_replaced(c):
    c.register_provider("svc", lambda a, b: ("new svc", a, b), False, False, ["a", "b"])


def _layer_ended(c):
    c.end_override_layer()


NESTED_CHANGES = [
    # name, change made by "a", expected result or (exception class, message)
    ("later dependency gains a dependency", _b_needs_x, ("svc", "A", ("B2", "X"))),
    ("later dependency needs the key being resolved", _b_needs_svc, (RuntimeError, CYCLE + "svc")),
    ("later dependency turns async", _b_async, (RuntimeError, async_message("b"))),
    ("later dependency replaced by another leaf", _b_other_leaf, ("svc", "A", "B2")),
    ("later dependency replaced by a cached singleton", _b_cached_singleton, ("svc", "A", "B cached")),
    ("later dependency gone with its layer", _layer_ended, (KeyError, MISSING + "b")),
    ("requested key replaced", _svc_replaced, ("svc", "A", "B")),
]


@pytest.mark.parametrize("change, expected", [c[1:] for c in NESTED_CHANGES], ids=[c[0] for c in NESTED_CHANGES])
@pytest.mark.parametrize("b_kind", ["leaf", "cached singleton"])
def test_dependency_changing_the_container_mid_resolution(container, change, expected, b_kind):
    calls = []

    def a():
        calls.append("a")
        change(container)
        return "A"

    container.register_provider("svc", lambda a, b: ("svc", a, b), False, False, ["a", "b"])
    container.register_provider("a", a, False, False, [])
    if change is _layer_ended:
        container.begin_override_layer()
        register = container.set_override
    else:
        register = container.register_provider
    register("b", lambda: "B", b_kind != "leaf", False, [])
    if b_kind != "leaf":
        container.resolve("b")

    if isinstance(expected, tuple) and isinstance(expected[0], type):
        with pytest.raises(expected[0]) as info:
            container.resolve("svc")
        assert info.value.args[0] == expected[1]
    else:
        assert container.resolve("svc") == expected
    assert calls == ["a"]  # each dependency is made once, even where the resolution changes course


def test_replaced_singleton_is_not_cached_under_its_successor(container):
    def a():
        container.register_provider("svc", lambda a, b: "successor", True, False, ["a", "b"])
        return "A"

    container.register_provider("svc", lambda a, b: ("svc", a, b), True, False, ["a", "b"])
    container.register_provider("a", a, False, False, [])
    container.register_provider("b", lambda: "B", False, False, [])
    assert container.resolve("svc") == ("svc", "A", "B")
    assert container.get_cached("svc") is None
    assert container.resolve("svc") == "successor"


@pytest.mark.parametrize("count", [1, 8, 9, 40])
def test_many_dependencies_in_order(container, log, count):
    deps = ["d%d" % i for i in range(count)]
    for i, d in enumerate(deps):
        log.add(d, singleton=i % 3 == 0)
    log.add("root", deps)
    container.resolve(deps[0])  # one of them cached beforehand
    log.calls.clear()
    made = container.resolve("root")
    assert [m.key for m in made.args] == deps
    # the cached one is not called again; the rest are made in order, then the root
    assert log.keys() == deps[1:] + ["root"]


@pytest.mark.parametrize("change", ["cached meanwhile", "re-registered without dependencies"])
def test_key_on_the_path_made_ready_by_a_provider_below_is_a_cycle(container, change):
    # "mid" is resolved below "top"; while it is made, its first dependency turns "top"
    # into a key that gives its value at once. "top" is still on the path.
    def leaf():
        if change == "cached meanwhile":
            container.set_cached("top", "X")
        else:
            container.register_provider("top", lambda: "leaf top", False, False, [])
        return "L"

    container.register_provider("top", lambda m: ("top", m), True, False, ["mid"])
    container.register_provider("mid", lambda l, t: ("mid", l, t), False, False, ["leaf", "top"])
    container.register_provider("leaf", leaf, False, False, [])
    with pytest.raises(RuntimeError) as info:
        container.resolve("top")
    assert info.value.args == (CYCLE + "top",)


def test_inner_provider_with_ready_dependencies_keeps_order_and_sharing(container, log):
    log.add("s", singleton=True)
    log.add("t")
    log.add("mid", ["s", "t", "s"])
    log.add("root", ["t", "mid", "mid"])
    container.resolve("s")
    log.calls.clear()
    root = container.resolve("root")
    assert log.keys() == ["t", "t", "mid", "t", "mid", "root"]
    t, mid1, mid2 = root.args
    assert mid1 is not mid2 and mid1.args[0] is mid1.args[2] is mid2.args[0]


# Dependency lists of a provider resolved on the work stacks (below the root), mixing
# the kinds its walk meets: "s" a cached singleton, "t" a transient leaf, "n" a provider
# with a dependency of its own (a frame of its own), "x" a key without a provider.
@pytest.mark.parametrize("kinds", ["n t n s", "s n", "n n n", "t s n", "n s s s", "s t t n t",
                                   "n x", "s n x n", "t n n x"])
def test_mixed_dependencies_below_the_root(container, log, kinds):
    deps = []
    for i, kind in enumerate(kinds.split()):
        key = "%s%d" % (kind, i)
        deps.append(key)
        if kind == "s":
            log.add(key, singleton=True)
        elif kind == "t":
            log.add(key)
        elif kind == "n":
            log.add(key, ["leaf"])
    log.add("leaf")
    log.add("p", deps)
    log.add("root", ["p"])
    cached = {key: container.resolve(key) for key in deps if key[0] == "s"}
    log.calls.clear()
    expected_calls = []
    for key in deps:
        if key[0] == "x":
            break
        expected_calls += {"s": [], "t": [key], "n": ["leaf", key]}[key[0]]
    if "x" in kinds:
        with pytest.raises(KeyError) as info:
            container.resolve("root")
        missing = next(key for key in deps if key[0] == "x")
        assert info.value.args == (MISSING + missing,)
        assert log.keys() == expected_calls
        # the values made for p went with the failed walk (the log keeps the leaves)
        assert all(log.alive(key) == 0 for key in deps if key[0] in "tn")
        return
    root = container.resolve("root")
    assert log.keys() == expected_calls + ["p", "root"]
    (p,) = root.args
    assert [m.key for m in p.args] == deps
    for key, made in zip(deps, p.args):
        if key[0] == "s":
            assert made is cached[key]
        elif key[0] == "n":
            assert [m.key for m in made.args] == ["leaf"]
        else:
            assert made.args == ()


class KeepsItsArguments(Exception):
    """Keeps the argument tuple it was called with, as its args."""


# A class defined in Python is called with a kept tuple at every stable-ABI level up to
# CPython 3.13 (from 3.14 on, a call with arguments takes the argument array, and the
# interpreter makes the tuple), a built-in one only where the level has no vectorcall.
@pytest.mark.parametrize("count", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("how", ["resolve", "work stacks", "plan"])
@pytest.mark.parametrize("cls", [ValueError, KeepsItsArguments])
def test_callee_keeping_its_argument_tuple_sees_it_unchanged(container, how, count, cls):
    # An exception class keeps the argument tuple it was called with as its args (where
    # calls take a tuple); later calls of the same length must not reuse or change it.
    deps = ["d%d" % i for i in range(count)]
    for i, key in enumerate(deps):
        container.register_provider(key, (lambda i=i: ("value", i)), False, False, [])
    container.register_provider("kept", cls, False, False, deps)
    container.register_provider("other", lambda *a: a, False, False, deps)
    container.register_provider("deep", lambda e: e, False, False, ["kept"])

    def make():
        if how == "plan":
            return container.resolve_many_plan(["kept"])[0]
        return container.resolve("deep" if how == "work stacks" else "kept")

    first = make()
    expected = tuple(("value", i) for i in range(count))
    assert first.args == expected
    for _ in range(3):
        assert container.resolve("other") == expected
        second = make()
        assert second is not first and second.args == expected
    assert first.args == expected


class Node:
    pass


@pytest.mark.parametrize("count", [1, 2, 4])
@pytest.mark.parametrize("how", ["resolve", "work stacks", "plan"])
def test_argument_tuple_kept_in_a_reference_cycle_is_collected(container, how, count):
    # Where calls take a tuple, one kept between calls holds only None, and a collection
    # made meanwhile stops tracking it. Refilled for the next call and kept by the
    # callee, it may then close a reference cycle, which the collector must still see.
    deps = ["n%d" % i for i in range(count)]
    for key in deps:
        container.register_provider(key, Node, False, False, [])
    container.register_provider("sink", lambda *a: None, False, False, deps)
    container.register_provider("kept", KeepsItsArguments, False, False, deps)
    container.register_provider("deep", lambda e: e, False, False, ["kept"])
    container.resolve("sink")
    gc.collect()
    if how == "plan":
        made = container.resolve_many_plan(["kept"])[0]
    else:
        made = container.resolve("deep" if how == "work stacks" else "kept")
    nodes = made.args
    assert len(nodes) == count and all(type(n) is Node for n in nodes)
    nodes[0].back = made  # node -> exception -> its args -> node
    gone = [weakref.ref(n) for n in nodes]
    del made, nodes
    gc.collect()
    assert [ref() for ref in gone] == [None] * count


@pytest.mark.parametrize("count", [1, 2, 3, 4])
@pytest.mark.parametrize("how", ["resolve", "work stacks", "plan"])
def test_provider_re_entering_with_calls_of_its_own_length(held, how, count):
    # While a provider runs, the argument tuple of its call is in use: the calls it
    # makes back into the container, of the same length, must neither take that tuple
    # nor leave it behind as a spare, whether their callees keep theirs or not.
    deps = ["d%d" % i for i in range(count)]
    for i, key in enumerate(deps):
        held.register_provider(key, (lambda i=i: ("value", i)), False, False, [])
    expected = tuple(("value", i) for i in range(count))

    def outer(*args):
        kept = me().resolve("kept")
        passed = me().resolve("passes")
        return args, kept, passed

    held.register_provider("outer", outer, False, False, deps)
    held.register_provider("kept", KeepsItsArguments, False, False, deps)
    held.register_provider("passes", lambda *a: a, False, False, deps)
    held.register_provider("deep", lambda o: o, False, False, ["outer"])
    made = []
    for _ in range(3):
        if how == "plan":
            made.append(held.resolve_many_plan(["outer"])[0])
        else:
            made.append(held.resolve("deep" if how == "work stacks" else "outer"))
    for args, kept, passed in made:
        assert args == passed == kept.args == expected
    assert len({id(kept.args) for _, kept, _ in made}) == 3
