"""Registration reads the usual shape of its arguments (five positional arguments, exact
str keys, exact bools, an exact list or tuple of dep_keys) on a path of its own; every
other shape goes through the general binding. Both must store the same description and
hold the same references."""

import sys

import pytest

import _holvek_core

from conftest import FREE_THREADED, StandIn


def make(*args):
    return args


class Text(str):
    pass


class KeyList(list):
    pass


LONG = "a-key-longer-than-any-short-string-buffer-" * 3
MANY = ["dep%d" % i for i in range(40)]

# (id, key, dep_keys as given, dep_keys as stored)
SHAPES = [
    ("no deps", "k", [], []),
    ("one dep", "k", ["d"], ["d"]),
    ("tuple", "k", ("a", "b"), ["a", "b"]),
    ("eight deps", "k", MANY[:8], MANY[:8]),
    ("nine deps", "k", MANY[:9], MANY[:9]),
    ("forty deps", "k", MANY, MANY),
    ("long texts", LONG, [LONG + "x", "", LONG], [LONG + "x", "", LONG]),
    ("non-ASCII", "clé", ["дом", "家", "\U0001f600"], ["дом", "家", "\U0001f600"]),
    ("embedded NUL", "a\0b", ["\0", "x\0"], ["\0", "x\0"]),
    ("duplicate deps", "k", ["d", "d", "k"], ["d", "d", "k"]),
    ("str subclass key", Text("k"), ["d"], ["d"]),
    ("str subclass item", "k", ["a", Text("b")], ["a", "b"]),
    ("list subclass", "k", KeyList(["a", "b"]), ["a", "b"]),
    ("iterable", "k", range(0), []),
]


@pytest.mark.parametrize("key, given, stored", [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES])
@pytest.mark.parametrize("singleton, is_async", [(False, False), (True, False), (False, True), (True, True)])
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keywords"])
def test_every_shape_stores_the_same_description(key, given, stored, singleton, is_async, by_keyword):
    c = _holvek_core.Container()
    if by_keyword:
        c.register_provider(key=key, callable=make, singleton=singleton, is_async=is_async, dep_keys=given)
    else:
        c.register_provider(key, make, singleton, is_async, given)
    assert c.get_provider_info(str(key)) == (make, singleton, is_async, stored)


def test_deps_of_the_usual_shape_resolve_in_order():
    c = _holvek_core.Container()
    for i, dep in enumerate(MANY):
        c.register_provider(dep, lambda i=i: i, False, False, [])
    c.register_provider("all", make, False, False, MANY)
    c.register_provider("some", make, False, False, tuple(MANY[:3]))
    assert c.resolve("all") == tuple(range(len(MANY)))
    assert c.resolve("some") == (0, 1, 2)


@pytest.mark.parametrize(
    "given",
    [["ok", "bad\ud800"], ("bad\udfff",), ["\udc80" * 20] + MANY],
    ids=["list", "tuple", "after many"],
)
def test_a_surrogate_dep_key_fails_as_before_and_changes_nothing(given):
    c = _holvek_core.Container()
    c.register_provider("k", make, False, False, ["old"])
    with pytest.raises(UnicodeEncodeError):
        c.register_provider("k", make, True, False, given)
    assert c.get_provider_info("k") == (make, False, False, ["old"])


def test_a_surrogate_key_fails_as_before():
    c = _holvek_core.Container()
    with pytest.raises(UnicodeEncodeError):
        c.register_provider("k\ud800", make, False, False, ["d"])
    with pytest.raises(LookupError):
        c.get_provider_info("d")


@pytest.mark.parametrize(
    "args, message",
    [
        (("k", make, 1, False, []), "argument 'singleton': 'int' object cannot be converted to 'bool'"),
        (("k", make, False, None, []), "argument 'is_async': 'NoneType' object cannot be converted to 'bool'"),
        (("k", make, False, False, "ab"), "argument 'dep_keys': a str is not accepted as a sequence of keys"),
        (("k", make, False, False, ["a", 1]), "argument 'dep_keys': 'int' object cannot be converted to 'str'"),
        ((1, make, 1, None, 2), "argument 'key': 'int' object cannot be converted to 'str'"),
    ],
    ids=["singleton", "is_async", "str deps", "int item", "first failure wins"],
)
def test_refused_arguments_report_the_first_failure(args, message):
    c = _holvek_core.Container()
    with pytest.raises(TypeError) as info:
        c.register_provider(*args)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("callable_", [make, StandIn("made")], ids=["module-level function", "callable instance"])
def test_references_of_registrations_are_released(callable_):
    if FREE_THREADED and callable_ is make:
        pytest.skip("a module-level function's count is deferred on a free-threaded build (immortal on 3.13 "
                    "once a thread has started): the callable instance is counted exactly")
    before = sys.getrefcount(callable_)
    c = _holvek_core.Container()
    for i in range(300):
        c.register_provider("k%d" % i, callable_, False, False, ["k%d" % (i + 1)])
    assert sys.getrefcount(callable_) == before + 300
    for i in range(0, 300, 2):  # replaced entries let go of their callable at once
        c.register_provider("k%d" % i, None, False, False, [])
    assert sys.getrefcount(callable_) == before + 150
    del c
    assert sys.getrefcount(callable_) == before


def test_keys_and_lists_are_not_held():
    key, deps = "k" + "ey" * 10, ["d" + "ep" * 10]
    key_refs, deps_refs, item_refs = sys.getrefcount(key), sys.getrefcount(deps), sys.getrefcount(deps[0])
    c = _holvek_core.Container()
    c.register_provider(key, make, False, False, deps)
    assert (sys.getrefcount(key), sys.getrefcount(deps), sys.getrefcount(deps[0])) == (key_refs, deps_refs, item_refs)
    del c


def test_metas_freed_with_a_container_serve_the_next_one():
    # The blocks of released metas are taken again: a second container of the same
    # registrations describes its own providers, not the first one's.
    first = _holvek_core.Container()
    for i in range(1000):
        first.register_provider("k%d" % i, make, False, False, ["a%d" % i])
    del first
    second = _holvek_core.Container()
    for i in range(1000):
        second.register_provider("k%d" % i, make, i % 2 == 0, False, ["b%d" % i, "c"])
    assert all(second.get_provider_info("k%d" % i) == (make, i % 2 == 0, False, ["b%d" % i, "c"])
               for i in range(1000))
