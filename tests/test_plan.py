"""Planned batch resolution: one dependency-first order over all requested
keys, checked as a whole before anything runs, each key made once per call."""

import re
import sys
import weakref

import pytest

from _holvek_core import Container
from conftest import CYCLE, MISSING, async_message, null_without_error





class Made:
    """Weak-referenceable instance that remembers what it was made from."""

    def __init__(self, key, args):
        self.key = key
        self.args = args

    def __repr__(self):
        return "Made(%r)" % (self.key,)


class Graph:
    """Registers providers that log every call and keep weak references to
    what they made."""

    def __init__(self, container):
        self.c = container
        self.log = []  # (key, args) per call, in call order
        self.made = {}  # key -> weak references to the instances made
        self.deps = {}

    def add(self, key, deps=(), singleton=False, is_async=False, raises=None, layer=False):
        def provider(*args):
            self.log.append((key, args))
            if raises is not None:
                raise raises
            obj = Made(key, args)
            self.made.setdefault(key, []).append(weakref.ref(obj))
            return obj

        register = self.c.set_override if layer else self.c.register_provider
        register(key, provider, singleton, is_async, list(deps))
        self.deps[key] = list(deps)
        return provider

    def called(self):
        return [k for k, _ in self.log]

    def check_args(self, instances):
        """Every logged call got, by identity, the instances of its deps."""
        for key, args in self.log:
            assert len(args) == len(self.deps[key])
            for dep, arg in zip(self.deps[key], args):
                assert arg is instances[dep], (key, dep)


@pytest.fixture
def graph(container):
    return Graph(container)


def build(graph, layout):
    """layout: key -> (deps, flags); flags: 's' singleton, 'A' async,
    'c' cached slot filled with a sentinel (implies 's')."""
    sentinels = {}
    for key, (deps, flags) in layout.items():
        graph.add(key, deps, singleton="s" in flags or "c" in flags, is_async="A" in flags)
        if "c" in flags:
            sentinels[key] = Made("cached-" + key, ())
            graph.c.set_cached(key, sentinels[key])
    return sentinels


# --------------------------------------------------------------------------
# Order, arguments and one instance per key
# --------------------------------------------------------------------------


def test_empty_request_returns_empty_list_and_calls_nothing(graph):
    graph.add("a")
    result = graph.c.resolve_many_plan([])
    assert type(result) is list and result == []
    assert graph.log == []


def test_str_is_refused_as_key_list(graph):
    graph.add("a")
    graph.add("b")
    with pytest.raises(TypeError) as info:
        graph.c.resolve_many_plan("ab")
    assert info.value.args == (
        "argument 'keys': a str is not accepted as a sequence of keys; pass a list or tuple of str",
    )
    assert graph.log == []


def test_example_order_calls_each_key_once_with_shared_instances(graph):
    graph.add("a", ["c"])
    graph.add("b", ["c", "d"])
    graph.add("c")
    graph.add("d")

    result = graph.c.resolve_many_plan(keys=("a", "b"))

    assert graph.called() == ["c", "a", "d", "b"]
    (_, c_args), (_, a_args), (_, d_args), (_, b_args) = graph.log
    assert c_args == () and d_args == ()
    c_inst = a_args[0]
    assert c_inst.key == "c" and b_args[0] is c_inst
    assert b_args[1].key == "d"
    assert [r.key for r in result] == ["a", "b"]
    assert result[0].args == (c_inst,) and result[1].args == (c_inst, b_args[1])


ORDERS = [
    # name, {key: (deps, flags)}, requested, expected call order
    ("same key requested twice", {"a": ([], "")}, ["a", "a"], ["a"]),
    ("dep_keys name d twice", {"a": (["d", "d"], ""), "d": ([], "")}, ["a"], ["d", "a"]),
    ("requested key is also a dependency",
     {"a": (["d"], ""), "d": ([], "")}, ["a", "d"], ["d", "a"]),
    ("dependency requested first",
     {"a": (["d"], ""), "d": ([], "")}, ["d", "a"], ["d", "a"]),
    ("diamond",
     {"a": (["b", "c"], ""), "b": (["d"], ""), "c": (["d"], ""), "d": ([], "")},
     ["a"], ["d", "b", "c", "a"]),
    ("shared dependency across requested keys",
     {"a": (["x", "y"], ""), "b": (["y", "x"], ""), "x": ([], ""), "y": (["x"], "")},
     ["b", "a", "b"], ["x", "y", "b", "a"]),
    ("singletons and non-singletons mixed",
     {"a": (["s", "n"], ""), "b": (["n", "s"], "s"), "s": (["n"], "s"), "n": ([], "")},
     ["a", "b"], ["n", "s", "a", "b"]),
    ("cached singleton as a dependency",
     {"a": (["s"], ""), "s": (["x"], "c"), "x": ([], "")}, ["a", "s"], ["x", "a"]),
]


@pytest.mark.parametrize(
    "layout, requested, order", [o[1:] for o in ORDERS], ids=[o[0] for o in ORDERS]
)
def test_each_key_made_once_and_shared_by_identity(graph, layout, requested, order):
    sentinels = build(graph, layout)
    result = graph.c.resolve_many_plan(requested)

    assert graph.called() == order
    instances = dict(sentinels)
    for key, _ in graph.log:
        (ref,) = graph.made[key]  # one instance per called key
        instances[key] = ref()
    graph.check_args(instances)
    assert len(result) == len(requested)
    for key, obj in zip(requested, result):
        assert obj is instances[key]


def test_plan_shares_what_resolve_many_makes_twice(graph):
    graph.add("a", ["d"])
    graph.add("b", ["d"])
    graph.add("d")
    a, b = graph.c.resolve_many_plan(["a", "b"])
    assert a.args[0] is b.args[0]
    a2, b2 = graph.c.resolve_many(["a", "b"])
    assert a2.args[0] is not b2.args[0]


def test_cached_singleton_dependencies_are_executed_and_released(graph):
    graph.add("s", ["x", "t"], singleton=True)
    graph.add("x")  # not a singleton
    graph.add("t", singleton=True)
    sentinel = Made("sentinel", ())
    graph.c.set_cached("s", sentinel)

    result = graph.c.resolve_many_plan(["s"])

    assert result == [sentinel] and result[0] is sentinel
    assert graph.called() == ["x", "t"]  # s's own provider is not called
    (x_ref,) = graph.made["x"]
    assert x_ref() is None, "x's instance outlived the plan"
    # a singleton below the cached one was made and is now cached
    (t_ref,) = graph.made["t"]
    assert graph.c.get_cached("t") is t_ref()
    assert graph.c.get_cached("s") is sentinel
    # resolve takes the cached singleton without looking below it
    del graph.log[:]
    assert graph.c.resolve("s") is sentinel
    assert graph.log == []


def test_cached_singleton_over_missing_key_fails_but_resolve_returns_it(graph):
    graph.add("s", ["nowhere"], singleton=True)
    sentinel = Made("sentinel", ())
    graph.c.set_cached("s", sentinel)
    before = sys.getrefcount(sentinel)

    with pytest.raises(KeyError) as info:
        graph.c.resolve_many_plan(["s"])
    assert info.value.args == (MISSING + "nowhere",)
    assert sys.getrefcount(sentinel) == before
    assert graph.c.resolve("s") is sentinel
    assert graph.log == []


# --------------------------------------------------------------------------
# Checks before anything runs
# --------------------------------------------------------------------------


FAILING = [
    # name, {key: (deps, flags)}, requested, exception class, message
    ("requested key missing", {"a": ([], "s")}, ["a", "m"], KeyError, MISSING + "m"),
    ("missing deep down", {"a": (["b"], "s"), "b": (["c"], "s"), "c": (["zz"], "s")},
     ["a"], KeyError, MISSING + "zz"),
    ("empty key missing", {"a": ([""], "s")}, ["a"], KeyError, MISSING),
    ("first failure in walk order",
     {"a": (["ok", "m1"], "s"), "b": (["m2"], "s"), "ok": ([], "s")},
     ["a", "b"], KeyError, MISSING + "m1"),
    ("async before missing in dep order",
     {"a": (["x", "m"], "s"), "x": ([], "sA")}, ["a"], RuntimeError, async_message("x")),
    ("own key as dependency", {"a": (["a"], "s")}, ["a"], RuntimeError, CYCLE + "a"),
    ("two-key cycle", {"a": (["b"], "s"), "b": (["a"], "s")}, ["a"], RuntimeError, CYCLE + "a"),
    ("cycle entered from below",
     {"r": (["a"], "s"), "a": (["b"], "s"), "b": (["c"], "s"), "c": (["a"], "s")},
     ["r"], RuntimeError, CYCLE + "a"),
    ("cycle in a later requested key",
     {"ok": ([], "s"), "a": (["b"], "s"), "b": (["a"], "s")},
     ["ok", "b"], RuntimeError, CYCLE + "b"),
    ("cycle below a cached singleton",
     {"s": (["x"], "c"), "x": (["y"], "s"), "y": (["x"], "s")}, ["s"], RuntimeError, CYCLE + "x"),
    ("async requested", {"a": ([], "A")}, ["a"], RuntimeError, async_message("a")),
    ("async deep down", {"a": (["b"], "s"), "b": (["c"], "s"), "c": ([], "A")},
     ["a"], RuntimeError, async_message("c")),
    ("async singleton with a cached slot", {"a": ([], "cA")}, ["a"], RuntimeError, async_message("a")),
    ("async cached singleton as dependency",
     {"a": (["b"], "s"), "b": ([], "cA")}, ["a"], RuntimeError, async_message("b")),
    ("async below a cached singleton",
     {"s": (["b"], "c"), "b": ([], "A")}, ["s"], RuntimeError, async_message("b")),
    ("cycle through an async provider",
     {"a": (["b"], "s"), "b": (["a"], "A")}, ["a"], RuntimeError, async_message("b")),
]


@pytest.mark.parametrize(
    "layout, requested, exc, message", [f[1:] for f in FAILING], ids=[f[0] for f in FAILING]
)
def test_graph_is_checked_before_any_provider_runs(graph, layout, requested, exc, message):
    sentinels = build(graph, layout)
    refs = {k: sys.getrefcount(v) for k, v in sentinels.items()}

    with pytest.raises(exc) as info:
        graph.c.resolve_many_plan(requested)

    assert type(info.value) is exc
    assert info.value.args == (message,)
    assert graph.log == []
    for key in layout:
        assert graph.c.get_cached(key) is sentinels.get(key)
    assert {k: sys.getrefcount(v) for k, v in sentinels.items()} == refs


def test_provider_failure_midway_keeps_earlier_singletons_and_releases_the_rest(graph):
    boom = ValueError("d failed")
    graph.add("a", ["c"], singleton=True)
    graph.add("b", ["c", "d"])
    graph.add("c", singleton=True)
    graph.add("d", raises=boom)
    graph.add("e", ["n"])  # neither e nor n is a singleton
    graph.add("n")
    graph.add("s", ["t"], singleton=True)
    graph.add("t", singleton=True)
    sentinel = Made("sentinel", ())
    graph.c.set_cached("s", sentinel)

    with pytest.raises(ValueError) as info:
        graph.c.resolve_many_plan(["s", "a", "e", "b"])

    assert info.value is boom
    frames = []
    tb = info.tb
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames[-1] == "provider"
    assert graph.called() == ["t", "c", "a", "n", "e", "d"]  # b never called
    del graph.log[:]
    assert graph.made["n"][0]() is None, "n's instance outlived the failed plan"
    assert graph.made["e"][0]() is None, "e's instance outlived the failed plan"
    c_inst = graph.made["c"][0]()
    a_inst = graph.made["a"][0]()
    assert c_inst is not None and graph.c.get_cached("c") is c_inst
    assert a_inst is not None and graph.c.get_cached("a") is a_inst
    assert a_inst.args == (c_inst,)
    # a singleton that only the cached s needed stays cached too
    assert graph.c.get_cached("t") is graph.made["t"][0]()
    assert graph.c.get_cached("s") is sentinel

    # with d fixed, the next plan reuses every cached singleton
    graph.c.register_provider("d", lambda: "fixed", False, False, [])
    s, a, e, b = graph.c.resolve_many_plan(["s", "a", "e", "b"])
    assert s is sentinel and a is a_inst
    assert b.args == (c_inst, "fixed")
    assert e.args[0].key == "n"
    assert graph.called() == ["n", "e", "b"]


def test_singleton_made_by_a_plan_is_returned_later(graph):
    graph.add("s", ["x"], singleton=True)
    graph.add("x")
    (s,) = graph.c.resolve_many_plan(["s"])
    assert graph.called() == ["x", "s"]
    assert graph.c.get_cached("s") is s
    assert graph.c.resolve("s") is s
    assert graph.c.resolve_many(["s", "s"]) == [s, s]
    assert graph.called() == ["x", "s"]


def test_override_layer_entries_answer_and_cache_in_the_layer(graph):
    c = graph.c
    graph.add("k", ["base_only"], singleton=True)  # base_only exists nowhere
    graph.add("dep")
    c.begin_override_layer()
    graph.add("k", ["dep", "ld"], singleton=True, layer=True)
    graph.add("dep", layer=True)
    graph.add("ld", layer=True)
    layer_dep_provider = c.get_provider_info("dep")[0]

    (k,) = c.resolve_many_plan(["k"])

    assert graph.called() == ["dep", "ld", "k"]
    assert c.get_cached("k") is k
    assert c.get_provider_info("dep")[0] is layer_dep_provider
    # a fresh empty layer on top hides nothing
    c.begin_override_layer()
    assert c.resolve_many_plan(["k"]) == [k]
    c.end_override_layer()
    c.end_override_layer()
    # the base entry was neither used nor filled
    assert c.get_cached("k") is None
    with pytest.raises(KeyError) as info:
        c.resolve_many_plan(["k"])
    assert info.value.args == (MISSING + "base_only",)


def test_non_singleton_override_over_cached_base_singleton(graph):
    c = graph.c
    graph.add("k", singleton=True)
    base_k = c.resolve("k")
    c.begin_override_layer()
    graph.add("k", layer=True)
    first, second = c.resolve_many_plan(["k"]), c.resolve_many_plan(["k"])
    assert first[0] is not base_k and second[0] is not first[0]
    assert c.get_cached("k") is base_k
    c.end_override_layer()
    assert c.resolve_many_plan(["k"]) == [base_k]


# --------------------------------------------------------------------------
# References
# --------------------------------------------------------------------------


def test_references_are_balanced(graph):
    c = graph.c
    providers = {k: graph.add(k, deps, singleton=s) for k, deps, s in [
        ("s", [], True), ("n", [], False), ("top", ["s", "n", "n"], False)]}
    before = {k: sys.getrefcount(p) for k, p in providers.items()}

    result = c.resolve_many_plan(["top", "s", "top", "n"])

    assert {k: sys.getrefcount(p) for k, p in providers.items()} == before
    top, s, top2, n = result
    assert top is top2 and top.args == (s, n, n)
    del top, s, top2, n
    del graph.log[:]  # the log holds the argument tuples
    s_ref = graph.made["s"][0]
    n_ref = graph.made["n"][0]
    top_ref = graph.made["top"][0]
    s_obj = s_ref()
    count_with_list = sys.getrefcount(s_obj)
    del result
    # the list and top (which held s in its args) are gone; the slot stays
    assert top_ref() is None and n_ref() is None
    assert sys.getrefcount(s_obj) == count_with_list - 2
    c.set_cached("s", None)
    del s_obj
    assert s_ref() is None


def test_failed_plans_release_what_they_took(graph):
    c = graph.c
    sentinel = Made("sentinel", ())
    graph.add("s", ["x"], singleton=True)
    graph.add("x")
    # a C callable that refuses its argument: no Python frame keeps x alive
    c.register_provider("bad", int, False, False, ["x"])
    c.set_cached("s", sentinel)
    before = sys.getrefcount(sentinel)
    for _ in range(3):
        with pytest.raises(TypeError):
            c.resolve_many_plan(["s", "bad"])
    assert sys.getrefcount(sentinel) == before
    assert all(ref() is None for ref in graph.made["x"])
    assert len(graph.made["x"]) == 3


# --------------------------------------------------------------------------
# Failures taken over from the providers
# --------------------------------------------------------------------------


def test_c_callable_failing_without_exception(graph):
    c = graph.c
    c.register_provider("a", null_without_error(), False, False, [])
    with pytest.raises(SystemError):
        c.resolve_many_plan(["a"])
    c.register_provider("a", lambda: "a", False, False, [])
    assert c.resolve_many_plan(["a"]) == ["a"]


def test_internal_failure_from_a_provider_poisons_the_container(graph, internal_failure, capsys):
    c = graph.c
    graph.add("ok")

    def explode():
        raise internal_failure("provider gave up")

    c.register_provider("bad", explode, False, False, [])
    with pytest.raises(BaseException) as info:
        c.resolve_many_plan(["ok", "bad"])
    assert type(info.value) is internal_failure
    assert str(info.value) == "provider gave up"
    assert "Python stack trace below:" in capsys.readouterr().err

    with pytest.raises(BaseException) as info:
        c.resolve_many_plan([])
    assert type(info.value) is internal_failure
    assert str(info.value) == "Container lock is poisoned by an earlier internal failure"
    with pytest.raises(TypeError):
        c.resolve_many_plan("ok")
    fresh = Container()
    fresh.register_provider("ok", lambda: 1, False, False, [])
    assert fresh.resolve_many_plan(["ok"]) == [1]


# --------------------------------------------------------------------------
# Providers that call back into their container during a plan
# --------------------------------------------------------------------------

HOLDER = []


@pytest.fixture
def held(graph):
    HOLDER.append(graph.c)
    try:
        yield graph
    finally:
        HOLDER.clear()


def _reg(key, deps=(), value=None, is_async=False):
    def do(c):
        c.register_provider(key, lambda *a: (value or key, a), False, is_async, list(deps))

    return do


def _nested_plan(c):
    assert c.resolve_many_plan(["x", "d"]) == [("x", ()), ("d", ())]


def _layer_with_d(c):
    c.begin_override_layer()
    c.set_override("d", lambda: ("d-layer", ()), False, False, [])


def _b_and_w_in_a_layer(c):
    c.begin_override_layer()
    c.set_override("b", lambda c_, w: ("b-layer", (c_, w)), False, False, ["c", "w"])
    c.set_override("w", lambda: ("w", ()), False, False, [])


# The plan below requests a and b: a needs c; b needs c and d; c runs first
# and makes the nested calls.  "done": the plan must complete.  Otherwise
# the container changed under the plan: it may complete, or fail with a
# clear error naming one of the given keys.
REENTRANT = [
    ("resolve an independent key", None, lambda c: c.resolve("x"), "done"),
    ("nested plan", None, _nested_plan, "done"),
    ("resolve a key later in the order", None, lambda c: c.resolve("d"), "done"),
    ("register a new key", None, _reg("new"), "done"),
    ("override in a new layer left open", None, _layer_with_d, {"d"}),
    ("re-register a later key, same deps", None, _reg("d", value="d2"), {"d"}),
    ("re-register a later key with a dependency outside the plan", None,
     _reg("b", ["c", "z"]), {"z", "b"}),
    ("re-register a key with a dependency not yet made", None, _reg("a", ["b"]), {"b", "a"}),
    ("set_cached on a later singleton", None,
     lambda c: c.set_cached("b", ("b-set", ())), {"b"}),
    ("make a later key async", None, _reg("b", ["c", "d"], "b-async", True), {"b"}),
    ("end the layer that holds later keys", _b_and_w_in_a_layer,
     lambda c: c.end_override_layer(), {"w", "b"}),
]


def _names_one_of(message, keys):
    return any(re.search(r"(^|\W)%s(\W|$)" % re.escape(k), message) for k in keys)


@pytest.mark.parametrize(
    "setup, nested, outcome", [r[1:] for r in REENTRANT], ids=[r[0] for r in REENTRANT]
)
def test_provider_changing_the_container_during_a_plan(held, setup, nested, outcome):
    c = held.c
    calls = []

    def make_c():
        calls.append("c")
        nested(HOLDER[0])
        return ("c", ())

    c.register_provider("c", make_c, True, False, [])
    c.register_provider("a", lambda c_: ("a", (c_,)), False, False, ["c"])
    c.register_provider("b", lambda c_, d: ("b", (c_, d)), True, False, ["c", "d"])
    c.register_provider("d", lambda: ("d", ()), False, False, [])
    c.register_provider("x", lambda: ("x", ()), False, False, [])
    c.register_provider("z", lambda: ("z", ()), False, False, [])
    if setup is not None:
        setup(c)

    try:
        a, b = c.resolve_many_plan(["a", "b"])
    except KeyError as exc:
        assert outcome != "done", exc
        assert exc.args in [(MISSING + k,) for k in outcome], exc
    except RuntimeError as exc:
        assert outcome != "done", exc
        message = exc.args[0]
        assert message in ["Internal error: key %s missing after plan execution" % k
                           for k in ("a", "b")] or _names_one_of(message, outcome), message
    else:
        assert calls == ["c"]
        assert a[0] == "a" and b[0].startswith("b")
        if outcome == "done":
            assert a[1][0] is b[1][0], "a and b got different instances of c"
            assert b[1] == (("c", ()), ("d", ()))

    # the container stays usable
    assert calls == ["c"]
    c.register_provider("probe", lambda x: ("probe", x), False, False, ["x"])
    assert c.resolve_many_plan(["probe", "x"]) == [("probe", ("x", ())), ("x", ())]
    assert c.resolve("probe") == ("probe", ("x", ()))
    assert c.resolve_many(["x"]) == [("x", ())]


def test_running_key_re_registered_is_not_cached_by_the_plan(held):
    c = held.c

    def make_c():
        HOLDER[0].register_provider("c", lambda: "c2", True, False, [])
        return "c1"

    c.register_provider("c", make_c, True, False, [])
    c.register_provider("a", lambda c_: ("a", c_), False, False, ["c"])
    assert c.resolve_many_plan(["a", "c"]) == [("a", "c1"), "c1"]
    assert c.get_cached("c") is None
    assert c.resolve("c") == "c2"


@pytest.mark.parametrize("nested_keys", [["top"], ["mid"], ["leaf", "top"]])
def test_plan_inside_a_resolution_leaves_its_path_as_it_was(held, nested_keys):
    """A plan compiled while a resolution is on its way down (top -> mid -> leaf)
    walks keys of that path; the resolution still finds the cycle back to top
    exactly where it is, with the path it took."""
    c = held.c
    nested = []

    def make_leaf():
        if not nested:
            nested.append("running")
            try:
                nested.append(HOLDER[0].resolve_many_plan(nested_keys))
            except RuntimeError as exc:
                nested.append((exc.args[0], exc.path))
        return "leaf"

    c.register_provider("top", lambda m, b: ("top", m, b), False, False, ["mid", "back"])
    c.register_provider("mid", lambda leaf: ("mid", leaf), False, False, ["leaf"])
    c.register_provider("leaf", make_leaf, False, False, [])
    c.register_provider("back", lambda t: ("back", t), False, False, ["top"])

    with pytest.raises(RuntimeError) as info:
        c.resolve("top")
    assert info.value.args == (CYCLE + "top",)
    assert info.value.path == ("top", "back", "top")
    if "top" in nested_keys:
        assert nested == ["running", (CYCLE + "top", ("top", "back", "top"))]
    else:
        # mid -> leaf only: the plan completes
        assert nested == ["running", [("mid", "leaf")]]
    assert c.resolve_many_plan(["mid"]) == [("mid", "leaf")]


# --------------------------------------------------------------------------
# The same batch again
# --------------------------------------------------------------------------


def _replace_leaf(c):
    c.register_provider("leaf", lambda: "leaf2", False, False, [])


def _leaf_in_a_layer(c):
    c.begin_override_layer()
    c.set_override("leaf", lambda: "leaf-layer", False, False, [])


def _mid_needs_other(c):
    c.register_provider("mid", lambda o: ("mid", o), False, False, ["other"])
    c.register_provider("other", lambda: "other", False, False, [])


def _empty_layer(c):
    c.begin_override_layer()


# Between two plans of ["top", "leaf"] (top -> mid -> leaf), the change made, and
# what the second plan returns or raises.
BETWEEN_PLANS = [
    ("nothing", lambda c: None, [("top", ("mid", "leaf")), "leaf"]),
    ("an unrelated key registered", lambda c: c.register_provider("x", int, False, False, []),
     [("top", ("mid", "leaf")), "leaf"]),
    ("leaf replaced", _replace_leaf, [("top", ("mid", "leaf2")), "leaf2"]),
    ("leaf overridden", _leaf_in_a_layer, [("top", ("mid", "leaf-layer")), "leaf-layer"]),
    ("an empty layer begun", _empty_layer, [("top", ("mid", "leaf")), "leaf"]),
    ("mid given another dependency", _mid_needs_other, [("top", ("mid", "other")), "leaf"]),
    ("mid replaced by a missing dependency",
     lambda c: c.register_provider("mid", tuple, False, False, ["gone"]), KeyError(MISSING + "gone")),
    ("leaf made async", lambda c: c.register_provider("leaf", lambda: 1, False, True, []),
     RuntimeError(async_message("leaf"))),
    ("a cycle through mid", lambda c: c.register_provider("leaf", tuple, False, False, ["mid"]),
     RuntimeError(CYCLE + "mid")),
]


@pytest.mark.parametrize("change, expected", [r[1:] for r in BETWEEN_PLANS],
                         ids=[r[0] for r in BETWEEN_PLANS])
def test_a_repeated_batch_sees_every_change_made_between_the_calls(container, change, expected):
    c = container
    c.register_provider("top", lambda m: ("top", m), False, False, ["mid"])
    c.register_provider("mid", lambda leaf: ("mid", leaf), False, False, ["leaf"])
    c.register_provider("leaf", lambda: "leaf", False, False, [])
    first = [("top", ("mid", "leaf")), "leaf"]
    assert c.resolve_many_plan(["top", "leaf"]) == first
    change(c)
    for _ in range(2):  # and again, with the maps unchanged since the last call
        if isinstance(expected, Exception):
            with pytest.raises(type(expected)) as info:
                c.resolve_many_plan(["top", "leaf"])
            assert info.value.args == expected.args
        else:
            assert c.resolve_many_plan(["top", "leaf"]) == expected
    # other batches over the same keys answer for themselves
    if not isinstance(expected, Exception):
        assert c.resolve_many_plan(["leaf"]) == [expected[1]]
        assert c.resolve_many_plan(["leaf", "top"]) == [expected[1], expected[0]]


def test_a_failed_compilation_is_not_kept(container):
    c = container
    c.register_provider("top", lambda m: ("top", m), False, False, ["mid"])
    for _ in range(2):
        with pytest.raises(KeyError) as info:
            c.resolve_many_plan(["top"])
        assert info.value.args == (MISSING + "mid",)
    c.register_provider("mid", lambda: "mid", False, False, [])
    assert c.resolve_many_plan(["top"]) == [("top", "mid")]


def test_a_repeated_batch_makes_its_keys_again_and_keeps_only_singletons(graph):
    c = graph.c
    graph.add("s", singleton=True)
    graph.add("n", ["s"])
    first = c.resolve_many_plan(["n", "s"])
    second = c.resolve_many_plan(["n", "s"])
    assert first[0] is not second[0]
    assert first[1] is second[1] is c.get_cached("s")
    assert graph.called() == ["s", "n", "n"]
    # a value put in the cache between the calls is taken
    sentinel = Made("set", ())
    c.set_cached("s", sentinel)
    third = c.resolve_many_plan(["n", "s"])
    assert third[1] is sentinel and third[0].args == (sentinel,)


class WeakProvider:
    """A weak-referenceable provider callable."""

    def __call__(self, *args):
        return Made("made", args)


def _plan_then_replace(c, first, second):
    c.register_provider("leaf", first, False, False, [])
    c.register_provider("top", second, False, False, ["leaf"])
    made = c.resolve_many_plan(["top"])
    assert made[0].args[0].key == "made"
    c.register_provider("leaf", int, False, False, [])
    c.register_provider("top", tuple, False, False, [])


def _plan_in_a_layer_then_end_it(c, first, second):
    c.register_provider("leaf", int, False, False, [])
    c.register_provider("top", tuple, False, False, [])
    c.begin_override_layer()
    c.set_override("leaf", first, False, False, [])
    c.set_override("top", second, False, False, ["leaf"])
    c.resolve_many_plan(["top"])
    c.end_override_layer()


def _failed_plan_then_replace(c, first, second):
    # the order is left half made: "leaf" is placed before "gone" is found missing
    c.register_provider("leaf", first, False, False, [])
    c.register_provider("top", second, False, False, ["leaf", "gone"])
    with pytest.raises(KeyError):
        c.resolve_many_plan(["leaf", "top"])
    c.register_provider("leaf", int, False, False, [])
    c.register_provider("top", tuple, False, False, [])


def _replaced_while_the_plan_runs(c, first, second):
    def replace_leaf(leaf):
        c.register_provider("leaf", int, False, False, [])
        c.register_provider("top", tuple, False, False, [])
        return ("top", leaf)

    c.register_provider("leaf", first, False, False, [])
    c.register_provider("top", second, False, False, [])
    c.resolve_many_plan(["top"])  # compiled with `second`, kept for the next call
    c.register_provider("top", replace_leaf, False, False, ["leaf"])
    assert c.resolve_many_plan(["leaf", "top"])[1][0] == "top"


# How a plan's providers get replaced once the plan compiled their entries.
REPLACED_AFTER_A_PLAN = [
    ("registered over", _plan_then_replace),
    ("their override layer ended", _plan_in_a_layer_then_end_it),
    ("registered over after a failed compilation", _failed_plan_then_replace),
    ("registered over while the plan runs", _replaced_while_the_plan_runs),
]


@pytest.mark.parametrize("replace", [r[1] for r in REPLACED_AFTER_A_PLAN], ids=[r[0] for r in REPLACED_AFTER_A_PLAN])
def test_the_kept_plan_keeps_no_replaced_provider_alive(container, replace):
    first, second = WeakProvider(), WeakProvider()
    first_ref, second_ref = weakref.ref(first), weakref.ref(second)
    replace(container, first, second)
    del first, second
    assert first_ref() is None and second_ref() is None
    assert container.resolve_many_plan(["top"])[0] in ((), 0)


def test_a_repeated_batch_keeps_no_instance_alive(container):
    container.register_provider("leaf", WeakProvider(), False, False, [])
    container.register_provider("top", WeakProvider(), False, False, ["leaf"])
    made = container.resolve_many_plan(["top"])
    made_ref = weakref.ref(made[0])
    del made
    assert made_ref() is None


def test_a_batch_made_of_equal_texts_in_new_objects(container):
    container.register_provider("k" * 40, lambda: "long", False, False, [])
    container.register_provider("k", lambda: "short", False, False, [])
    for _ in range(3):
        keys = ["".join(["k"] * 40), "".join(["k"])]
        assert container.resolve_many_plan(keys) == ["long", "short"]
        del keys


# --------------------------------------------------------------------------
# Size
# --------------------------------------------------------------------------

N = 1000000


def test_chain_of_a_million_keys(container):
    keys = ["k%d" % i for i in range(N)]
    increment = (1).__add__
    for i in range(N - 1):
        container.register_provider(keys[i], increment, False, False, [keys[i + 1]])
    container.register_provider(keys[-1], int, False, False, [])

    assert container.resolve_many_plan([keys[0], keys[-1]]) == [N - 1, 0]


def test_graph_of_a_million_keys_executes_each_key_once(container):
    """Key i needs keys i+1 and i+2: resolving without sharing would make an
    exponential number of calls; the plan makes each key exactly once, the
    requested key last."""
    counter = []

    def provider(*args):
        counter.append(None)
        return len(counter) - 1

    keys = ["g%d" % i for i in range(N)]
    for i in range(N):
        container.register_provider(keys[i], provider, False, False, keys[i + 1:i + 3])

    assert container.resolve_many_plan([keys[0], keys[N // 2]]) == [N - 1, N // 2 - 1]
    assert len(counter) == N
