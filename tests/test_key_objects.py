"""Resolving again with the same key object.

The container remembers which entry answered for a recently used key object. These
tests change the container between two resolutions with one key object and check
that the second one sees the change, that the remembered objects are released, and
that a nested call reusing the memory for other keys does not disturb the outer one.
"""

import sys
import threading
import weakref

import pytest

import _holvek_core

from conftest import StandIn, fresh_key


def _reregister(c, key):
    c.register_provider(key, lambda: "new", True, False, [])
    return "new"


def _reregister_other_text_object(c, key):
    c.register_provider(fresh_key(key), lambda: "new", True, False, [])
    return "new"


def _override(c, key):
    c.begin_override_layer()
    c.set_override(key, lambda: "layer", True, False, [])
    return "layer"


def _end_layer(c, key):
    c.end_override_layer()
    return "base"


def _set_cached(c, key):
    c.set_cached(key, "forced")
    return "forced"


def _other_keys_added(c, key):
    for i in range(200):  # the entry arrays grow and move
        c.register_provider("filler%d" % i, lambda: None, False, False, [])
    return "base"


CHANGES = [
    # name, setup before the first resolution, change, expected second result
    ("re-registered", None, _reregister),
    ("re-registered by an equal str", None, _reregister_other_text_object),
    ("overridden in a new layer", None, _override),
    ("layer ended", lambda c, key: _override(c, key), _end_layer),
    ("cache replaced", None, _set_cached),
    ("other keys added", None, _other_keys_added),
]


@pytest.mark.parametrize("setup, change", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_second_resolution_sees_the_change(setup, change):
    c = _holvek_core.Container()
    key = fresh_key("svc")
    c.register_provider(key, lambda: "base", True, False, [])
    if setup is not None:
        setup(c, key)
    first = c.resolve(key)
    expected = change(c, key)
    assert first != expected or change is _end_layer or change is _other_keys_added
    assert c.resolve(key) == expected
    assert c.resolve(fresh_key("svc")) == expected


@pytest.mark.parametrize("singleton", [False, True], ids=["transient", "singleton"])
def test_dependency_changes_reach_a_remembered_key(singleton):
    c = _holvek_core.Container()
    key = fresh_key("svc")
    c.register_provider("dep", lambda: "base dep", False, False, [])
    c.register_provider(key, lambda d: ("svc", d), False, False, ["dep"])
    assert c.resolve(key) == ("svc", "base dep")
    c.begin_override_layer()
    c.set_override("dep", lambda: "layer dep", singleton, False, [])
    assert c.resolve(key) == ("svc", "layer dep")
    c.end_override_layer()
    assert c.resolve(key) == ("svc", "base dep")


def test_missing_then_registered():
    c = _holvek_core.Container()
    key = fresh_key("late")
    with pytest.raises(KeyError, match="No provider registered for key: late"):
        c.resolve(key)
    c.register_provider("late", lambda: "here", False, False, [])
    assert c.resolve(key) == "here"


def test_str_subclass_keys_resolve_by_text():
    class Key(str):
        pass

    c = _holvek_core.Container()
    c.register_provider("k", StandIn("k"), True, False, [])
    key = Key("k")
    first = c.resolve(key)
    assert c.resolve(key) is first
    assert c.resolve("k") is first


def test_key_objects_are_released_with_the_container():
    c = _holvek_core.Container()
    keys = [fresh_key("key%d" % i) for i in range(300)]
    for k in keys:
        c.register_provider(k, lambda: None, True, False, [])
    del k
    before = [sys.getrefcount(k) for k in keys]
    for _ in range(3):
        for k in keys:
            c.resolve(k)
    del k
    held = [a - b for a, b in zip([sys.getrefcount(k) for k in keys], before)]
    # a few recent key objects may be held, never all of those seen
    assert min(held) >= 0 and max(held) <= 2
    assert 0 < sum(1 for h in held if h) < len(keys) // 4
    del c
    assert [sys.getrefcount(k) for k in keys] == before


def test_nested_calls_taking_over_the_memory_leave_the_outer_resolution_intact():
    """The outer key object was seen before, so its resolution starts from what was
    remembered; the dependency's provider then resolves and registers many other keys.
    The outer singleton must still be cached under its own key."""
    c = _holvek_core.Container()
    key = fresh_key("outer")
    calls = []

    def dep():
        calls.append(1)
        if len(calls) == 1:
            raise LookupError("first attempt fails")
        for i in range(64):
            k = fresh_key("nested%d" % i)
            c.register_provider(k, lambda: i, False, False, [])
            c.resolve(k)
        return "dep"

    c.register_provider(key, lambda d: StandIn("outer:" + d), True, False, ["dep"])
    c.register_provider("dep", dep, False, False, [])
    with pytest.raises(LookupError):
        c.resolve(key)  # remembered, nothing cached
    made = c.resolve(key)
    assert made.label == "outer:dep"
    assert c.get_cached("outer") is made
    assert c.resolve(key) is made
    assert c.resolve("outer") is made


def test_cycle_through_a_remembered_key_is_reported():
    c = _holvek_core.Container()
    key = fresh_key("a")
    c.register_provider(key, lambda: "a", False, False, [])
    assert c.resolve(key) == "a"
    c.register_provider(key, lambda b: b, False, False, ["b"])
    c.register_provider("b", lambda a: a, False, False, ["a"])
    with pytest.raises(RuntimeError, match="Dependency cycle detected at key: a"):
        c.resolve(key)
    with pytest.raises(RuntimeError, match="Dependency cycle detected at key: a"):
        c.resolve(key)


# --- what a provider does while a remembered key is resolved ------------------
#
# The first resolution remembers the key object; the second, made with the same
# object, takes the memo's path: the lock taken without a wait, and for a transient
# without dependencies no key text at all. Each case acts during that second call.


def _replaces_its_own_entry(c, key, calls):
    # The registry drops its reference to the running callable.
    c.register_provider(key, lambda: "replacement", False, False, [])
    return "first"


def _resolves_other_keys(c, key, calls):
    c.register_provider("nested", lambda: "nested", False, False, [])
    return ("first", c.resolve("nested"), c.resolve(fresh_key("nested")))


def _raises(c, key, calls):
    raise LookupError("provider failed")


DURING_A_REMEMBERED_CALL = [
    # name, action of the provider's second call, result of that call, result after
    ("replaces its own entry", _replaces_its_own_entry, "first", "replacement"),
    ("resolves other keys", _resolves_other_keys, ("first", "nested", "nested"), None),
    ("raises", _raises, LookupError, None),
]


def _resolved_in_another_thread(c, key):
    out = []
    t = threading.Thread(target=lambda: out.append(c.resolve(key)))
    t.start()
    t.join(10)
    assert not t.is_alive(), "the container's lock stayed held"
    return out[0]


@pytest.mark.parametrize("dep_keys", [[], ["dep"]], ids=["no dependencies", "a dependency"])
@pytest.mark.parametrize(
    "action, during, after", [c[1:] for c in DURING_A_REMEMBERED_CALL], ids=[c[0] for c in DURING_A_REMEMBERED_CALL]
)
def test_provider_acting_during_a_remembered_resolution(dep_keys, action, during, after):
    c = _holvek_core.Container()
    key = fresh_key("svc")
    calls = []

    def make(*deps):
        calls.append(deps)
        if len(calls) == 1:
            return "warm-up"
        return action(c, key, calls)

    c.register_provider("dep", lambda: "d", False, False, [])
    c.register_provider(key, make, False, False, dep_keys)
    assert c.resolve(key) == "warm-up"  # remembered from here on
    alive = weakref.ref(make)
    count = sys.getrefcount(make)
    if isinstance(during, type):
        with pytest.raises(during):
            c.resolve(key)
    else:
        assert c.resolve(key) == during
    assert calls[1] == tuple("d" for _ in dep_keys)
    if after is None:
        assert sys.getrefcount(make) == count  # the callable held for the call is released
        calls.clear()  # the next call is a warm-up again
        after = "warm-up"
    del make
    # The lock is free: another thread is not kept waiting.
    assert _resolved_in_another_thread(c, key) == after
    assert _resolved_in_another_thread(c, "dep") == "d"
    if action is _replaces_its_own_entry:
        assert alive() is None  # released once the call that held it returned
