"""Keys made for the call they are passed to (`prefix + name`, an f-string): a new key
object each time, which the container finds by its text, and holds afterwards only in
the few slots of its memo of key objects."""

import sys
import tracemalloc

import pytest

import _holvek_core

from conftest import StandIn

PREFIX = "app.services."


def made(name):
    """A key made at run time and passed on at once, held by nothing else."""
    return PREFIX + name


def _container():
    c = _holvek_core.Container()
    c.register_provider(made("Config"), StandIn("config"), True, False, [])
    c.register_provider(made("Plain"), StandIn("plain"), False, False, [])
    c.register_provider(made("Svc"), lambda d: ("svc", d), False, False, [made("Config")])
    c.register_provider(made("Later"), StandIn("later"), True, False, [])
    c.register_provider(made("Async"), StandIn("async"), False, True, [])
    # keys equal in their first 16 bytes and in size, unequal after
    c.register_provider(made("long-name-one-AAAAAAAA"), StandIn("A"), True, False, [])
    c.register_provider(made("long-name-one-BBBBBBBB"), StandIn("B"), True, False, [])
    c.register_provider(made("ключ-ü"), StandIn("non-ascii"), True, False, [])
    return c


@pytest.mark.parametrize(
    "name, check",
    [
        ("Config", lambda c, a, b: a is b and a.label == "config()"),
        ("Later", lambda c, a, b: a is b and c.get_cached(made("Later")) is a),  # made by the first call
        ("Plain", lambda c, a, b: a is not b and a.label == "plain()"),
        ("Svc", lambda c, a, b: a == b == ("svc", c.resolve(made("Config"))) and a is not b),
        ("long-name-one-AAAAAAAA", lambda c, a, b: a is b and a.label == "A()"),
        ("long-name-one-BBBBBBBB", lambda c, a, b: a is b and a.label == "B()"),
        ("ключ-ü", lambda c, a, b: a is b and a.label == "non-ascii()"),
    ],
)
def test_made_keys_resolve_as_the_same_text_does(name, check):
    c = _container()
    first, second = c.resolve(made(name)), c.resolve(made(name))
    assert check(c, first, second)


@pytest.mark.parametrize(
    "name, error, text",
    [
        ("Missing", KeyError, "No provider registered for key: app.services.Missing"),
        ("Async", RuntimeError, "Provider for key 'app.services.Async' is async"),
        ("config", KeyError, "app.services.config"),  # text compared exactly: case matters
        ("Config ", KeyError, "app.services.Config "),
        ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_made_keys_fail_as_the_same_text_does(name, error, text):
    c = _container()
    for _ in range(2):  # the second time after the first made its report
        with pytest.raises(error) as info:
            c.resolve(made(name))
        assert text in str(info.value)


def test_made_keys_are_held_only_by_the_few_slots_of_the_memo():
    # Keys of a megabyte each: the blocks of a megabyte or more that are alive, among
    # those allocated while tracing, are the keys the container still holds. Smaller
    # blocks are left out: other code (a collection, another test's thread) may allocate
    # meanwhile.
    mb = 1 << 20
    name = "x" * mb
    c = _holvek_core.Container()
    c.register_provider(made(name), StandIn(), True, False, [])
    c.register_provider(made(name) + "t", StandIn(), False, False, [])
    others = ["other%d" % i for i in range(200)]
    for k in others:
        c.register_provider(k, StandIn(), True, False, [])

    # A slot holds the key object and, where the stable ABI gives no view of a str's
    # UTF-8 form (3.9's), a bytes copy of its text: the two are told apart by their sizes.
    keys = (made(name), made(name) + "t")
    object_sizes = {sys.getsizeof(k) for k in keys}
    copy_sizes = {sys.getsizeof(k.encode()) for k in keys}
    assert not object_sizes & copy_sizes

    def blocks_alive():
        traces = [t for t in tracemalloc.take_snapshot().traces if t.size >= mb]
        return traces, ["%d bytes at %s" % (t.size, t.traceback) for t in traces]

    tracemalloc.start()
    try:
        for _ in range(32):
            c.resolve(made(name))
            c.resolve(made(name) + "t")
        traces, where = blocks_alive()
        objects = [t for t in traces if t.size in object_sizes]
        copies = [t for t in traces if t.size in copy_sizes]
        assert len(objects) <= 8, where  # eight slots at most
        assert len(copies) <= len(objects), where  # a copy only beside its key
        for k in others:  # other keys take the slots
            c.resolve(k)
        traces, where = blocks_alive()
        assert traces == [], where
        c.resolve(made(name))
        del c
        traces, where = blocks_alive()
        assert traces == [], where
    finally:
        tracemalloc.stop()


def test_a_key_held_elsewhere_is_remembered_and_released_with_the_container():
    c = _container()
    key = made("Config")
    before = sys.getrefcount(key)
    first = c.resolve(key)
    assert sys.getrefcount(key) > before  # remembered for the next call with it
    assert c.resolve(key) is first
    del c
    assert sys.getrefcount(key) == before
