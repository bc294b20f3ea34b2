"""Override layers and direct access to singleton caches."""

import sys
import weakref

import pytest

import _holvek_core
from conftest import MISSING, NO_CACHE, Thing






def maker(label, calls=None, graveyard=None):
    def provider(*args):
        if calls is not None:
            calls.append(label)
        return Thing(label, graveyard)
    return provider


# Entry kinds in a map, for the precedence table:
#   None  the map has no entry for the key (a layer then holds nothing at all)
#   "X"   a layer that holds only some other key
#   "N"   non-singleton provider
#   "S"   singleton provider, empty cache
#   "S*"  singleton provider whose cache is filled with the object "<name>*"
# Layers are listed oldest first.  Expected values name the map whose callable
# ran ("L1"), whose cached object came back ("L0*"), or None / an exception.
# set_profile is what get_cached shows after set_cached(key, V), with every
# layer open, then after ending each layer from the top in turn (base last);
# None means set_cached is refused.
PRECEDENCE = [
    # base,  layers,              resolve,   cached_before, cached_after, set_profile
    ("S",   [],                   "base",    None,   "base",  ["V"]),
    ("N",   [],                   "base",    None,   None,    None),
    (None,  [],                   KeyError,  None,   None,    None),
    ("S*",  [],                   "base*",   "base*", "base*", ["V"]),
    ("S*",  ["N"],                "L0",      "base*", "base*", ["V", "V"]),
    ("S*",  ["S"],                "L0",      "base*", "L0",    ["V", "base*"]),
    ("S*",  ["S*"],               "L0*",     "L0*",   "L0*",   ["V", "base*"]),
    ("N",   ["S"],                "L0",      None,   "L0",    ["V", None]),
    ("S",   [None],               "base",    None,   "base",  ["V", "V"]),
    ("S*",  ["X"],                "base*",   "base*", "base*", ["V", "V"]),
    ("S*",  ["S", None],          "L0",      "base*", "L0",    ["V", "V", "base*"]),
    ("S",   ["S*", "N"],          "L1",      "L0*",  "L0*",   ["V", "V", None]),
    (None,  ["N"],                "L0",      None,   None,    None),
    (None,  ["S*", "N", None],    "L1",      "L0*",  "L0*",   ["V", "V", "V", None]),
    ("N",   ["N", "S*"],          "L1*",     "L1*",  "L1*",   ["V", None, None]),
    ("S*",  ["N", "N"],           "L1",      "base*", "base*", ["V", "V", "V"]),
    ("N",   ["S", "N", "X"],      "L1",      None,   None,    ["V", "V", "V", None]),
    ("S*",  ["S*", "S"],          "L1",      "L0*",  "L1",    ["V", "L0*", "base*"]),
]


def _label(obj):
    return None if obj is None else obj.label


@pytest.mark.parametrize("base, layers, resolved, cached_before, cached_after, set_profile",
                         PRECEDENCE)
def test_precedence_of_the_three_walks(container, base, layers, resolved, cached_before,
                                       cached_after, set_profile):
    key = "k"
    calls = []

    def put(name, kind, setter):
        if kind in (None, "X"):
            return
        setter(key, maker(name, calls), kind != "N", False, [])
        if kind == "S*":
            # the map just written is the topmost one holding a singleton
            container.set_cached(key, Thing(name + "*"))

    put("base", base, container.register_provider)
    for i, kind in enumerate(layers):
        container.begin_override_layer()
        if kind == "X":
            container.set_override("other", maker("other"), True, False, [])
        put("L%d" % i, kind, container.set_override)

    assert _label(container.get_cached(key)) == cached_before
    if resolved is KeyError:
        with pytest.raises(KeyError) as exc:
            container.resolve(key)
        assert exc.value.args == (MISSING + key,)
    else:
        got = container.resolve(key)
        assert got.label == resolved
        assert calls == ([] if resolved.endswith("*") else [resolved])
    assert _label(container.get_cached(key)) == cached_after

    value = Thing("V")
    if set_profile is None:
        before = sys.getrefcount(value)
        with pytest.raises(RuntimeError) as exc:
            container.set_cached(key, value)
        assert exc.value.args == (NO_CACHE + key,)
        del exc
        assert sys.getrefcount(value) == before
        assert _label(container.get_cached(key)) == cached_after
        return
    assert container.set_cached(key, value) is None
    profile = [_label(container.get_cached(key))]
    for _ in layers:
        container.end_override_layer()
        profile.append(_label(container.get_cached(key)))
    assert profile == set_profile


class TestNoOps:
    def test_end_without_layer(self, container):
        calls = []
        base = maker("base", calls)
        container.register_provider("k", base, True, False, [])
        first = container.resolve("k")
        assert container.end_override_layer() is None
        assert container.end_override_layer() is None
        assert container.resolve("k") is first
        container.begin_override_layer()
        container.set_override("k", maker("over"), False, False, [])
        container.end_override_layer()
        assert container.end_override_layer() is None     # stack empty again
        assert container.resolve("k") is first
        assert container.get_provider_info("k") == (base, True, False, [])
        assert calls == ["base"]

    def test_set_override_without_layer_is_dropped(self, container):
        base = maker("base")
        container.register_provider("k", base, False, False, [])
        fn = maker("over")
        ref = weakref.ref(fn)
        before = sys.getrefcount(fn)
        assert container.set_override("k", fn, True, True, ["x"]) is None
        assert container.set_override("fresh", fn, True, False, []) is None
        assert sys.getrefcount(fn) == before
        assert container.get_provider_info("k") == (base, False, False, [])
        assert container.resolve("k").label == "base"
        with pytest.raises(KeyError) as exc:
            container.resolve("fresh")
        assert exc.value.args == (MISSING + "fresh",)
        # it was not kept aside for a later layer either
        container.begin_override_layer()
        assert container.resolve("k").label == "base"
        with pytest.raises(KeyError):
            container.get_provider_info("fresh")
        container.end_override_layer()
        del fn
        assert ref() is None


class TestSetOverride:
    def test_second_override_in_same_layer_replaces_first(self, container):
        graveyard = []
        first_calls = []
        first = maker("first", first_calls, graveyard)
        second = maker("second")
        container.register_provider("k", maker("base"), False, False, [])
        container.begin_override_layer()
        container.set_override("k", first, True, False, [])
        ref = weakref.ref(container.resolve("k"))
        assert ref() is not None and graveyard == []
        rc_first = sys.getrefcount(first)
        container.set_override("k", second, False, False, ["d"])
        assert graveyard == ["first"] and ref() is None
        assert sys.getrefcount(first) == rc_first - 1
        assert container.get_provider_info("k") == (second, False, False, ["d"])
        container.register_provider("d", maker("d"), False, False, [])
        assert container.resolve("k").label == "second"
        assert first_calls == ["first"]
        container.end_override_layer()
        assert container.resolve("k").label == "base"

    def test_only_the_top_layer_is_written(self, container):
        container.begin_override_layer()
        container.set_override("k", maker("L0"), False, False, [])
        container.begin_override_layer()
        container.set_override("k", maker("L1"), False, False, [])
        container.end_override_layer()
        assert container.resolve("k").label == "L0"
        container.end_override_layer()
        with pytest.raises(KeyError):
            container.resolve("k")

    def test_override_dep_keys_are_not_checked(self, container):
        container.begin_override_layer()
        assert container.set_override("k", maker("k"), False, False, ["k", "nowhere"]) is None
        with pytest.raises(RuntimeError) as exc:
            container.resolve("k")
        assert exc.value.args == ("Dependency cycle detected at key: k",)

    @pytest.mark.parametrize("args, message", [
        ((1, "F", False, False, []), "argument 'key': 'int' object cannot be converted to 'str'"),
        (("k", "F", 0, False, []), "argument 'singleton': 'int' object cannot be converted to 'bool'"),
        (("k", "F", False, False, "ab"),
         "argument 'dep_keys': a str is not accepted as a sequence of keys; pass a list or tuple of str"),
        (("k", "F", False, False, ("a", None)),
         "argument 'dep_keys': 'NoneType' object cannot be converted to 'str'"),
    ], ids=["key", "singleton", "dep_keys-str", "dep_keys-item"])
    def test_bad_override_changes_nothing(self, container, args, message):
        graveyard = []
        current = maker("L0", None, graveyard)
        container.begin_override_layer()
        container.set_override("k", current, True, False, [])
        cached = container.resolve("k")
        intruder = maker("intruder")
        args = tuple(intruder if a == "F" else a for a in args)
        before = sys.getrefcount(intruder)
        with pytest.raises(TypeError) as exc:
            container.set_override(*args)
        assert str(exc.value) == message
        del exc
        assert sys.getrefcount(intruder) == before
        assert container.get_provider_info("k") == (current, True, False, [])
        assert container.resolve("k") is cached and graveyard == []


class TestLayerLifetime:
    def test_nested_layers(self, container):
        container.register_provider("k", maker("base"), False, False, [])
        container.begin_override_layer()
        container.set_override("k", maker("A"), True, False, [])
        a = container.resolve("k")
        container.begin_override_layer()
        container.set_override("k", maker("B"), False, False, [])
        assert container.resolve("k").label == "B"
        container.end_override_layer()
        assert container.resolve("k") is a
        container.end_override_layer()
        assert container.resolve("k").label == "base"

    def test_base_singleton_survives_a_layer(self, container):
        calls = []
        container.register_provider("k", maker("base", calls), True, False, [])
        before = container.resolve("k")
        container.begin_override_layer()
        container.set_override("k", maker("over", calls), True, False, [])
        during = container.resolve("k")
        assert during.label == "over" and container.resolve("k") is during
        container.end_override_layer()
        assert container.resolve("k") is before
        assert calls == ["base", "over"]

    def test_closed_layer_takes_its_instance_with_it(self, container):
        graveyard = []
        calls = []
        fn = maker("over", calls, graveyard)
        container.begin_override_layer()
        container.set_override("k", fn, True, False, [])
        first = weakref.ref(container.resolve("k"))
        rc = sys.getrefcount(fn)
        assert graveyard == []
        container.end_override_layer()
        # finalised by end_override_layer itself, without a collection
        assert graveyard == ["over"] and first() is None
        assert sys.getrefcount(fn) == rc - 1
        container.begin_override_layer()
        container.set_override("k", fn, True, False, [])
        second = container.resolve("k")
        assert calls == ["over", "over"] and second.label == "over"

    def test_override_without_base_key(self, container):
        container.begin_override_layer()
        container.set_override("only", maker("o"), False, False, [])
        assert container.resolve("only").label == "o"
        assert container.get_provider_info("only")[1] is False
        container.end_override_layer()
        with pytest.raises(KeyError) as exc:
            container.resolve("only")
        assert exc.value.args == (MISSING + "only",)
        with pytest.raises(KeyError) as exc:
            container.get_provider_info("only")
        assert exc.value.args == (MISSING + "only",)
        assert container.get_cached("only") is None

    def test_register_while_layered_shows_after_the_layer(self, container):
        graveyard = []
        old, new, over = maker("old", None, graveyard), maker("new"), maker("over")
        container.register_provider("k", old, True, False, [])
        container.resolve("k")
        container.begin_override_layer()
        container.set_override("k", over, False, True, ["x"])
        container.register_provider("k", new, True, False, [])
        # the base entry was replaced at once, its cached instance with it
        assert graveyard == ["old"]
        assert container.get_provider_info("k") == (over, False, True, ["x"])
        with pytest.raises(RuntimeError):
            container.resolve("k")                   # still the async override
        container.end_override_layer()
        assert container.get_provider_info("k") == (new, True, False, [])
        assert container.resolve("k").label == "new"

    def test_register_new_key_while_layered_is_visible_at_once(self, container):
        container.begin_override_layer()
        container.set_override("other", maker("o"), False, False, [])
        container.register_provider("k", maker("base"), False, False, [])
        assert container.resolve("k").label == "base"

    def test_info_follows_the_top_entry(self, container):
        base = maker("base")
        over = maker("over")
        container.register_provider("k", base, True, False, ["a"])
        container.begin_override_layer()
        container.set_override("k", over, False, True, ("b", "c"))
        container.begin_override_layer()               # empty: hides nothing
        assert container.get_provider_info("k") == (over, False, True, ["b", "c"])
        container.end_override_layer()
        container.end_override_layer()
        assert container.get_provider_info("k") == (base, True, False, ["a"])

    def test_dependencies_resolve_through_the_layers(self, container):
        container.register_provider("a", lambda b: ("a", b.label), False, False, ["b"])
        container.register_provider("b", maker("b-base"), False, False, [])
        container.register_provider("top", lambda a: a, False, False, ["a"])
        container.begin_override_layer()
        container.set_override("b", maker("b-L0"), False, False, [])
        container.begin_override_layer()
        container.set_override("a", lambda b: ("a-L1", b.label), False, False, ["b"])
        assert container.resolve("top") == ("a-L1", "b-L0")
        container.end_override_layer()
        assert container.resolve("top") == ("a", "b-L0")
        container.end_override_layer()
        assert container.resolve("top") == ("a", "b-base")

    def test_layers_never_touch_base_cache(self, container):
        container.register_provider("k", maker("base"), True, False, [])
        base = container.resolve("k")
        container.begin_override_layer()
        container.set_override("k", maker("over"), True, False, [])
        container.set_cached("k", Thing("set-in-layer"))
        assert container.resolve("k").label == "set-in-layer"
        container.end_override_layer()
        assert container.get_cached("k") is base


class TestCacheAccess:
    @pytest.mark.parametrize("singleton", [False, True])
    def test_get_cached_calls_nothing(self, container, singleton):
        calls = []
        container.register_provider("k", maker("k", calls), singleton, False, ["nowhere"])
        assert container.get_cached("k") is None
        assert container.get_cached("unregistered") is None
        assert calls == []

    def test_get_cached_returns_the_resolved_object(self, container):
        container.register_provider("k", maker("k"), True, False, [])
        got = container.resolve("k")
        assert container.get_cached("k") is got
        base = sys.getrefcount(got)
        for _ in range(5):
            container.get_cached("k")
        assert sys.getrefcount(got) == base

    @pytest.mark.parametrize("is_async", [False, True])
    def test_set_cached_replaces_resolution(self, container, is_async):
        calls = []
        container.register_provider("k", maker("k", calls), True, is_async, ["nowhere"])
        value = Thing("v")
        assert container.set_cached("k", value) is None
        assert container.resolve("k") is value
        assert container.get_cached("k") is value
        assert calls == []

    def test_set_cached_none(self, container):
        calls = []
        container.register_provider("k", maker("k", calls), True, False, [])
        container.set_cached("k", None)
        assert container.resolve("k") is None
        assert container.get_cached("k") is None
        assert calls == []

    @pytest.mark.parametrize("register", [True, False], ids=["non-singleton", "unknown"])
    def test_set_cached_refused(self, container, register):
        calls = []
        if register:
            container.register_provider("k", maker("k", calls), False, False, [])
        value = Thing("v")
        before = sys.getrefcount(value)
        with pytest.raises(RuntimeError) as exc:
            container.set_cached("k", value)
        assert exc.value.args == (NO_CACHE + "k",)
        del exc
        assert sys.getrefcount(value) == before
        assert container.get_cached("k") is None
        assert calls == []

    def test_set_cached_holds_one_reference_and_releases_the_old(self, container):
        graveyard = []
        container.register_provider("k", maker("k"), True, False, [])
        first, second = Thing("first", graveyard), Thing("second", graveyard)
        rc1, rc2 = sys.getrefcount(first), sys.getrefcount(second)
        container.set_cached("k", first)
        assert sys.getrefcount(first) == rc1 + 1
        container.set_cached("k", second)
        assert sys.getrefcount(first) == rc1
        assert sys.getrefcount(second) == rc2 + 1
        del first
        assert graveyard == ["first"]
        assert container.resolve("k") is second

    def test_replaced_resolved_instance_is_released(self, container):
        graveyard = []
        container.register_provider("k", maker("made", None, graveyard), True, False, [])
        ref = weakref.ref(container.resolve("k"))
        container.set_cached("k", Thing("v"))
        assert graveyard == ["made"] and ref() is None

    def test_bad_key_keeps_value_unreferenced(self, container):
        container.register_provider("k", maker("k"), True, False, [])
        value = Thing("v")
        before = sys.getrefcount(value)
        with pytest.raises(TypeError) as exc:
            container.set_cached(1, value)
        assert str(exc.value) == "argument 'key': 'int' object cannot be converted to 'str'"
        del exc
        assert sys.getrefcount(value) == before
        assert container.get_cached("k") is None


class TestReleaseCounts:
    def _populate(self, container):
        """Base entries and two open layers, some with cached instances.

        Returns every callable and instance the container should hold once."""
        held = []

        def provide(setter, key, singleton, cache):
            fn = maker(key)
            setter(key, fn, singleton, False, [])
            held.append(fn)
            if cache == "resolve":
                held.append(container.resolve(key))
            elif cache == "set":
                inst = Thing(key + "-set")
                container.set_cached(key, inst)
                held.append(inst)

        provide(container.register_provider, "a", True, "resolve")
        provide(container.register_provider, "b", False, None)
        provide(container.register_provider, "c", True, "set")
        provide(container.register_provider, "d", True, None)
        container.begin_override_layer()
        provide(container.set_override, "a", True, "resolve")
        provide(container.set_override, "b", True, "set")
        container.begin_override_layer()
        provide(container.set_override, "c", True, "resolve")
        provide(container.set_override, "e", False, None)
        return held

    def test_death_of_a_container_releases_everything_once(self):
        container = _holvek_core.Container()
        held = self._populate(container)
        before = [sys.getrefcount(o) for o in held]
        del container
        after = [sys.getrefcount(o) for o in held]
        assert [b - a for b, a in zip(before, after)] == [1] * len(held)

    def test_end_of_a_layer_releases_only_that_layer(self):
        container = _holvek_core.Container()
        held = self._populate(container)
        top = held[-3:]          # c's callable and instance, e's callable
        middle = held[-7:-3]     # a and b of the first layer, with instances
        rest = held[:-7]
        before = [sys.getrefcount(o) for o in held]
        container.end_override_layer()
        after_top = [sys.getrefcount(o) for o in held]
        assert [b - a for b, a in zip(before, after_top)] == [0] * (len(rest) + len(middle)) + [1] * len(top)
        container.end_override_layer()
        after_middle = [sys.getrefcount(o) for o in held]
        assert [b - a for b, a in zip(before, after_middle)] == [0] * len(rest) + [1] * (len(middle) + len(top))
        container.end_override_layer()           # nothing left to end
        assert [sys.getrefcount(o) for o in held] == after_middle
        assert container.resolve("a") is held[1]
        assert container.get_cached("c") is held[4]


class Witness:
    """Looks the key up in the container while it is being finalised."""

    def __init__(self, holder, seen):
        self.holder = holder
        self.seen = seen

    def __del__(self):
        container = self.holder[0]
        self.seen.append((container.get_provider_info("k")[0],
                          container.get_cached("k")))


@pytest.mark.parametrize("release", ["end_override_layer", "set_override", "register_provider"])
def test_finaliser_sees_the_container_after_the_change(release):
    # the container is held in a list that is cleared at the end, so no
    # provider or instance closes over it
    holder = [_holvek_core.Container()]
    seen = []
    container = holder[0]
    base, new = maker("base"), maker("new")
    container.register_provider("k", base, True, False, [])
    if release == "register_provider":
        container.set_cached("k", Witness(holder, seen))
        container.register_provider("k", new, True, False, [])
        expected = [(new, None)]
    else:
        container.set_cached("k", Thing("base-instance"))
        base_instance = container.get_cached("k")
        container.begin_override_layer()
        container.set_override("k", maker("over"), True, False, [])
        container.set_cached("k", Witness(holder, seen))
        if release == "set_override":
            container.set_override("k", new, False, False, [])
            expected = [(new, base_instance)]
        else:
            container.end_override_layer()
            expected = [(base, base_instance)]
    assert seen == expected
    del container
    holder.clear()
