"""A singleton whose instance is put in place while its provider runs (by a nested
resolution of the same key, or by set_cached) keeps that instance: the caller whose
provider call finishes later gets it too, and the instance it made is released."""

import gc
import weakref

import pytest

from conftest import HOLDER, me


class Made:
    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return "Made(%r)" % (self.label,)


def nested_resolve(c, key):
    return c.resolve(key)


def nested_resolve_many(c, key):
    return c.resolve_many([key])[0]


def nested_plan(c, key):
    return c.resolve_many_plan([key])[0]


NESTED_CALLS = [nested_resolve, nested_resolve_many, nested_plan]

# How the singleton "s" is reached and what it depends on: each row takes another
# path through the module (made without dependencies, dependencies taken at once,
# dependencies on the work stacks, more dependencies than the flat path takes, a plan).
SHAPES = {
    "no dependencies, resolve": ([], lambda c: c.resolve("s")),
    "ready dependency, resolve": (["leaf"], lambda c: c.resolve("s")),
    "dependency with dependencies, resolve": (["mid"], lambda c: c.resolve("s")),
    "many dependencies, resolve": (["leaf"] * 12, lambda c: c.resolve("s")),
    "below the requested key": (["mid"], lambda c: c.resolve("top")[0]),
    "resolve_many": (["mid"], lambda c: c.resolve_many(["s"])[0]),
    "resolve_many_plan": (["mid"], lambda c: c.resolve_many_plan(["s"])[0]),
}


def build(c, deps, provider):
    c.register_provider("leaf", lambda: "leaf", False, False, [])
    c.register_provider("mid", lambda leaf: ("mid", leaf), False, False, ["leaf"])
    c.register_provider("s", provider, True, False, deps)
    c.register_provider("top", lambda s: (s, "top"), False, False, ["s"])


@pytest.mark.parametrize("nested", NESTED_CALLS)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_nested_resolution_of_the_singleton_wins(held, shape, nested):
    deps, outer = SHAPES[shape]
    made = []

    def provider(*args):
        instance = Made(len(made))
        made.append(weakref.ref(instance))
        if len(made) == 1:
            # The first call resolves its own key again, which makes and caches
            # the instance that stays.
            inner = nested(me(), "s")
            assert inner.label == 1
        return instance

    build(held, deps, provider)
    first = outer(held)
    assert first.label == 1
    assert held.get_cached("s") is first
    assert held.resolve("s") is first
    assert held.resolve_many_plan(["s"]) == [first]
    gc.collect()
    assert made[0]() is None, "the instance made by the outer call was not released"
    assert len(made) == 2


@pytest.mark.parametrize("shape", list(SHAPES))
def test_set_cached_inside_the_provider_wins(held, shape):
    deps, outer = SHAPES[shape]
    put = Made("put")
    returned = []

    def provider(*args):
        me().set_cached("s", put)
        instance = Made("returned")
        returned.append(weakref.ref(instance))
        return instance

    build(held, deps, provider)
    assert outer(held) is put
    assert held.get_cached("s") is put
    assert held.resolve("s") is put
    gc.collect()
    assert returned[0]() is None


def test_set_cached_called_directly_still_replaces(held):
    held.register_provider("s", lambda: Made("made"), True, False, [])
    first = held.resolve("s")
    ref = weakref.ref(first)
    del first
    held.set_cached("s", "replaced")
    assert held.resolve("s") == "replaced"
    gc.collect()
    assert ref() is None


def test_dependency_resolving_the_singleton_first(held):
    # s depends on t; the first time t's provider runs it resolves s, which makes
    # S#1 (with a second call of t) and caches it. The outer resolution of s then
    # gets S#1 as well: every caller holds the same instance.
    calls = []

    def make_t():
        calls.append("t")
        if len(calls) == 1:
            me().resolve("s")
        return "t%d" % len(calls)

    held.register_provider("t", make_t, False, False, [])
    held.register_provider("s", lambda t: Made(t), True, False, ["t"])
    s = held.resolve("s")
    assert s.label == "t2"
    assert held.resolve("s") is s
    assert held.get_cached("s") is s


def test_released_instance_may_call_back(held):
    # Releasing the instance that lost runs its finaliser, which may use the
    # container: it sees the instance that stayed.
    seen = []

    class CallsBack:
        def __del__(self):
            seen.append(HOLDER[0].get_cached("s"))

    def provider():
        if not seen and me().get_cached("s") is None:
            HOLDER[0].set_cached("s", "kept")
        return CallsBack()

    held.register_provider("s", provider, True, False, [])
    assert held.resolve("s") == "kept"
    gc.collect()
    assert seen == ["kept"]


@pytest.mark.parametrize("shape", [s for s in SHAPES if SHAPES[s][0]])
def test_arguments_released_after_the_instance_is_cached(held, shape):
    # The values a singleton's provider was called with are released once its
    # instance is cached: a finaliser of one that resolves the key gets that
    # instance, and the provider runs once.
    deps, outer = SHAPES[shape]
    seen = []
    calls = []

    class Leaf:
        def __del__(self):
            if not seen:
                seen.append(None)
                seen[0] = HOLDER[0].resolve("s")

    def provider(*args):
        calls.append(len(args))
        return Made(len(calls))

    build(held, deps, provider)
    held.register_provider("leaf", Leaf, False, False, [])
    first = outer(held)
    gc.collect()
    assert calls == [len(deps)]
    assert seen == [first]
    assert held.get_cached("s") is first
