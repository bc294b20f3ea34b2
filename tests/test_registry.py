"""Provider registry: register_provider and get_provider_info."""

import sys
import weakref

import pytest

import _holvek_core
from conftest import MISSING, Thing






class KeySeq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, index):
        return self._items[index]


def make():
    return Thing("made")


@pytest.mark.parametrize("singleton, is_async", [
    (False, False), (True, False), (False, True), (True, True),
])
@pytest.mark.parametrize("dep_keys, expected", [
    ([], []),
    (["a", "b"], ["a", "b"]),
    (("a", "b"), ["a", "b"]),
    (KeySeq("x", "y", "z"), ["x", "y", "z"]),
    (["d", "d", ""], ["d", "d", ""]),
], ids=["empty", "list", "tuple", "custom-seq", "dup-and-empty"])
def test_info_reports_what_was_registered(container, singleton, is_async, dep_keys, expected):
    assert container.register_provider("k", make, singleton, is_async, dep_keys) is None
    info = container.get_provider_info("k")
    assert type(info) is tuple and len(info) == 4
    assert info[0] is make
    assert info[1] is singleton
    assert info[2] is is_async
    assert type(info[3]) is list
    assert info[3] == expected
    assert all(type(k) is str for k in info[3])


def test_info_list_is_fresh_and_detached(container):
    deps = ["a", "b"]
    container.register_provider("k", make, False, False, deps)
    deps.append("late")                      # the registry copied the keys
    first = container.get_provider_info("k")[3]
    second = container.get_provider_info("k")[3]
    assert first == ["a", "b"] and first is not second
    first.append("x")
    first[0] = "changed"
    assert container.get_provider_info("k")[3] == ["a", "b"]


def test_keyword_registration_in_any_order(container):
    container.register_provider(dep_keys=("d",), is_async=False, callable=make,
                                key="k", singleton=True)
    assert container.get_provider_info(key="k") == (make, True, False, ["d"])


@pytest.mark.parametrize("obj", [None, 42, "not callable", [1, 2], object()],
                         ids=["None", "int", "str", "list", "object"])
def test_non_callable_is_stored_and_returned_by_identity(container, obj):
    container.register_provider("k", obj, False, False, [])
    assert container.get_provider_info("k")[0] is obj


def test_registration_takes_one_reference_to_the_callable(container):
    fn = lambda: None  # noqa: E731
    before = sys.getrefcount(fn)
    container.register_provider("k", fn, False, False, [])
    assert sys.getrefcount(fn) == before + 1
    info = container.get_provider_info("k")
    del info
    assert sys.getrefcount(fn) == before + 1


def test_dep_keys_are_not_checked_at_registration(container):
    container.register_provider("a", make, False, False, ["nowhere", "a"])
    assert container.get_provider_info("a")[3] == ["nowhere", "a"]
    with pytest.raises(KeyError) as exc:
        container.resolve("a")
    assert exc.value.args == (MISSING + "nowhere",)
    container.register_provider("nowhere", make, False, False, [])
    with pytest.raises(RuntimeError) as exc:
        container.resolve("a")
    assert exc.value.args == ("Dependency cycle detected at key: a",)


class TestReplacement:
    def test_second_registration_wins(self, container):
        first, second = (lambda: "first"), (lambda: "second")
        container.register_provider("k", first, True, False, ["x"])
        container.register_provider("k", second, False, True, [])
        assert container.get_provider_info("k") == (second, False, True, [])

    def test_old_callable_is_released(self, container):
        graveyard = []

        class Factory:
            def __call__(self):
                return "x"

            def __del__(self):
                graveyard.append("factory")

        old = Factory()
        ref = weakref.ref(old)
        before = sys.getrefcount(old)
        container.register_provider("k", old, False, False, [])
        assert sys.getrefcount(old) == before + 1
        container.register_provider("k", make, False, False, [])
        assert sys.getrefcount(old) == before
        del old
        assert ref() is None and graveyard == ["factory"]

    def test_old_cached_instance_is_released_and_new_callable_used(self, container):
        graveyard = []
        calls = []

        def old_factory():
            calls.append("old")
            return Thing("old-instance", graveyard)

        def new_factory():
            calls.append("new")
            return Thing("new-instance", graveyard)

        container.register_provider("k", old_factory, True, False, [])
        ref = weakref.ref(container.resolve("k"))
        assert ref() is not None              # held by the cache only
        container.register_provider("k", new_factory, True, False, [])
        # released by the replacement itself, no collection needed
        assert graveyard == ["old-instance"] and ref() is None
        assert container.get_cached("k") is None
        got = container.resolve("k")
        assert got.label == "new-instance" and container.resolve("k") is got
        assert calls == ["old", "new"]

    # Key sizes around the ways a text is copied and stored (up to 3, 7, 16 bytes, the
    # blocks kept for reuse up to 256), and a key of non-ASCII text.
    @pytest.mark.parametrize("key", ["", "k", "abc", "abcdefg", "abcdefgh", "a" * 16, "a" * 17, "k" * 300,
                                     "cl\u00e9-\u5bb6"])
    def test_replaced_key_is_found_after_the_memory_of_its_first_entry_is_reused(self, container, key):
        container.register_provider(key, make, False, False, ["first-dep"])
        container.register_provider(key, Thing, True, False, ["second", "deps"])
        # Providers of the same size, with other texts, take the memory the first
        # description left.
        others = ["#%02d" % i for i in range(64)]
        dep = "y" * (len(key.encode()) + len("first-dep") - 3)
        for other in others:
            container.register_provider(other, make, False, False, [dep])
        assert container.get_provider_info(key) == (Thing, True, False, ["second", "deps"])
        for other in others:
            assert container.get_provider_info(other)[3] == [dep]
        container.register_provider(key, lambda: "third", False, False, [])
        assert container.resolve(key) == "third"
        with pytest.raises(KeyError) as exc:
            container.get_provider_info(key + "?")
        assert exc.value.args == (MISSING + key + "?",)

    def test_replacement_at_every_fill_of_a_growing_registry(self):
        # Up to and past the sizes at which the maps grow (7 and 28 keys, then every
        # doubling from 112): each key replaced while the maps are as full as they get.
        c = _holvek_core.Container()
        keys = ["key-%d" % i for i in range(130)]
        for n, key in enumerate(keys, 1):
            c.register_provider(key, make, False, False, [])
            replaced = keys[n // 2]
            c.register_provider(replaced, Thing, False, False, [str(n)])
            assert c.get_provider_info(replaced) == (Thing, False, False, [str(n)])
        for n, key in enumerate(keys, 1):
            info = c.get_provider_info(key)
            assert info[0] is (Thing if n - 1 <= len(keys) // 2 else make), key

    def test_release_of_the_replaced_callable_finds_the_new_entry(self, container):
        seen = []

        class Factory:
            def __call__(self):
                return "old"

            def __del__(self):
                # Runs while the replacement releases the old provider.
                seen.append(container.get_provider_info("k"))
                seen.append(container.resolve("k"))
                container.register_provider("from-release", make, False, False, ["k"])

        new = lambda: "new"  # noqa: E731
        container.register_provider("k", Factory(), False, False, ["a"])
        container.register_provider("k", new, False, False, [])
        assert seen == [(new, False, False, []), "new"]
        assert container.get_provider_info("from-release") == (make, False, False, ["k"])
        assert container.resolve("k") == "new"

    def test_replacing_with_the_same_callable_keeps_one_reference(self, container):
        fn = lambda: Thing("x")  # noqa: E731
        before = sys.getrefcount(fn)
        for _ in range(5):
            container.register_provider("k", fn, True, False, [])
        assert sys.getrefcount(fn) == before + 1


class TestKeys:
    def test_empty_key(self, container):
        container.register_provider("", make, False, False, [""])
        assert container.get_provider_info("")[3] == [""]
        with pytest.raises(KeyError) as exc:
            container.get_provider_info("x")
        assert exc.value.args == (MISSING + "x",)

    def test_empty_key_is_unknown_until_registered(self, container):
        with pytest.raises(KeyError) as exc:
            container.get_provider_info("")
        assert exc.value.args == (MISSING,)

    @pytest.mark.parametrize("stored, other", [
        ("Key", "key"),
        ("key", "KEY"),
        ("a\0b", "a"),
        ("a\0b", "a\0c"),
        ("a", "a\0"),
        ("\0", ""),
        ("caf\u00e9", "cafe\u0301"),          # no normalisation
        ("k", "k "),                          # no trimming
    ])
    def test_keys_are_compared_exactly(self, container, stored, other):
        f_stored, f_other = (lambda: "s"), (lambda: "o")
        container.register_provider(stored, f_stored, False, False, [])
        with pytest.raises(KeyError) as exc:
            container.get_provider_info(other)
        assert exc.value.args == (MISSING + other,)
        container.register_provider(other, f_other, False, False, [])
        assert container.get_provider_info(stored)[0] is f_stored
        assert container.get_provider_info(other)[0] is f_other
        assert container.resolve(stored) == "s"
        assert container.resolve(other) == "o"

    @pytest.mark.parametrize("key", ["a\0b", "\0", "\u043a\u043b\u044e\u0447", "\U0001f600", "x" * 10000])
    def test_key_text_survives_round_trip(self, container, key):
        container.register_provider("top", make, False, False, [key])
        assert container.get_provider_info("top")[3] == [key]
        with pytest.raises(KeyError) as exc:
            container.resolve("top")
        assert exc.value.args == (MISSING + key,)

    def test_str_subclass_key_finds_plain_key(self, container):
        class S(str):
            pass

        container.register_provider(S("k"), make, False, False, [S("d")])
        info = container.get_provider_info("k")
        assert info[0] is make
        assert type(info[3][0]) is str and info[3] == ["d"]


def test_unknown_key_leaves_container_usable(container):
    container.register_provider("k", make, False, False, [])
    with pytest.raises(KeyError) as exc:
        container.get_provider_info("missing")
    assert exc.value.args == (MISSING + "missing",)
    assert str(exc.value) == repr(MISSING + "missing")
    assert container.get_provider_info("k")[0] is make


def test_info_calls_nothing(container):
    calls = []
    container.register_provider("k", lambda: calls.append(1), True, False, ["nowhere"])
    container.get_provider_info("k")
    assert calls == []
    assert container.get_cached("k") is None


@pytest.mark.parametrize("args, message", [
    ((1, "CALLABLE", False, False, []),
     "argument 'key': 'int' object cannot be converted to 'str'"),
    (("k", "CALLABLE", 1, False, []),
     "argument 'singleton': 'int' object cannot be converted to 'bool'"),
    (("k", "CALLABLE", False, None, []),
     "argument 'is_async': 'NoneType' object cannot be converted to 'bool'"),
    (("k", "CALLABLE", False, False, "abc"),
     "argument 'dep_keys': a str is not accepted as a sequence of keys; pass a list or tuple of str"),
    (("k", "CALLABLE", False, False, {"a"}),
     "argument 'dep_keys': 'set' object cannot be converted to 'Sequence'"),
    (("k", "CALLABLE", False, False, ["a", 2]),
     "argument 'dep_keys': 'int' object cannot be converted to 'str'"),
    (("k", "CALLABLE", False, False, b"ab"),
     "argument 'dep_keys': 'int' object cannot be converted to 'str'"),
], ids=["key", "singleton", "is_async", "dep_keys-str", "dep_keys-set", "dep_keys-item", "dep_keys-bytes"])
def test_bad_registration_changes_nothing(container, args, message):
    graveyard = []
    original = lambda d: Thing("orig", graveyard)  # noqa: E731
    container.register_provider("k", original, True, False, ["d"])
    container.register_provider("d", make, False, False, [])
    cached = container.resolve("k")

    intruder = lambda: "intruder"  # noqa: E731
    args = tuple(intruder if a == "CALLABLE" else a for a in args)
    before = sys.getrefcount(intruder)
    with pytest.raises(TypeError) as exc:
        container.register_provider(*args)
    assert str(exc.value) == message
    del exc
    assert sys.getrefcount(intruder) == before
    assert container.get_provider_info("k") == (original, True, False, ["d"])
    assert container.resolve("k") is cached
    assert graveyard == []


def test_containers_do_not_share_providers():
    one, two = _holvek_core.Container(), _holvek_core.Container()
    f1, f2 = (lambda: Thing("one")), (lambda: Thing("two"))
    one.register_provider("k", f1, True, False, [])
    with pytest.raises(KeyError):
        two.get_provider_info("k")
    two.register_provider("k", f2, True, False, [])
    a, b = one.resolve("k"), two.resolve("k")
    assert (a.label, b.label) == ("one", "two")
    assert one.get_cached("k") is a and two.get_cached("k") is b
