"""The references the module takes and gives back leave an object's count where it was,
for the objects that CPython 3.12 and later make immortal (None, the booleans, small
ints, the empty tuple and str, static types) as for any other.

Those interpreters skip the counting of an immortal object: they hand it out without
an increment and take it back without a decrement. A module that counted such an object
in place without the same check would move its count by one on every call: down for
each reference it is given and drops (a dependency's value), up for each one it takes
and hands over (a cached instance, a provider's callable). On 3.12 and 3.13 the first
shows in the count, on 3.14 both do. On older interpreters these objects are mortal and
the counts are simply balanced."""

import gc
import re
import sys

import pytest

from _holvek_core import Container


def installed_level():
    """The stable-ABI level of the installed wheel (its WHEEL tag), or None."""
    try:
        from importlib import metadata

        wheel = metadata.distribution("holvek-core").read_text("WHEEL") or ""
    except Exception:
        return None
    found = re.search(r"^Tag: cp3(\d+)-abi3", wheel, re.M)
    return (3, int(found.group(1))) if found else None


# A build for a stable ABI older than 3.12 counts references in place, as the headers of
# that level do, like every abi3 module of that level; pip installs such a wheel only on
# interpreters without immortal objects. Run on a newer one (a test of the wheel alone),
# its counts of immortal objects move on 32-bit builds, where the interpreter does not
# pull them back.
pytestmark = pytest.mark.skipif(
    sys.version_info >= (3, 12) and (installed_level() or (3, 12)) < (3, 12),
    reason="a wheel of an older stable-ABI level counts immortal objects in place",
)

ROUNDS = 1000
WARMUP = 20

VALUES = [None, True, 7, (), "", tuple]
VALUE_IDS = ["None", "True", "small_int", "empty_tuple", "empty_str", "static_type"]


def cached_by_resolve(c, v):
    c.register_provider("s", object, True, False, [])
    c.set_cached("s", v)
    return lambda: c.resolve("s")


def cached_by_get_cached(c, v):
    c.register_provider("s", object, True, False, [])
    c.set_cached("s", v)
    return lambda: c.get_cached("s")


def cached_dependency(c, v):
    # The cached value is passed to the provider that needs it, then let go of.
    c.register_provider("s", object, True, False, [])
    c.set_cached("s", v)
    c.register_provider("user", lambda x: 0, False, False, ["s"])
    return lambda: c.resolve("user")


def made_dependency(c, v):
    # A transient's value, given to the module by its provider and dropped after use.
    c.register_provider("value", lambda: v, False, False, [])
    c.register_provider("user", lambda x: 0, False, False, ["value"])
    return lambda: c.resolve("user")


def made_dependency_planned(c, v):
    c.register_provider("value", lambda: v, False, False, [])
    c.register_provider("user", lambda x, y: 0, False, False, ["value", "value"])
    return lambda: c.resolve_many_plan(["user", "value"])


def made_and_returned(c, v):
    c.register_provider("value", lambda: v, False, False, [])
    return lambda: c.resolve_many(["value", "value"])


def cache_replaced(c, v):
    c.register_provider("s", object, True, False, [])
    return lambda: c.set_cached("s", v)


def provider_info(c, v):
    # The callable is handed out; the flags are the booleans.
    c.register_provider("p", v, True, False, [])
    return lambda: c.get_provider_info("p")


def provider_called(c, v):
    # The callable itself, held by the container and called for every resolve.
    c.register_provider("p", tuple, False, False, [])
    c.register_provider("q", v if callable(v) else (lambda: v), False, False, [])
    return lambda: (c.resolve("p"), c.resolve("q"))


def provider_replaced(c, v):
    # The old entry's callable is released when the new one is in place.
    return lambda: c.register_provider("p", v, False, False, [])


def override_layer(c, v):
    def op():
        c.begin_override_layer()
        c.set_override("o", v, True, False, [])
        c.set_cached("o", v)
        c.resolve("o")
        c.end_override_layer()
    return op


PATHS = [cached_by_resolve, cached_by_get_cached, cached_dependency, made_dependency,
         made_dependency_planned, made_and_returned, cache_replaced, provider_info,
         provider_called, provider_replaced, override_layer]


def count_after(op, v, rounds):
    for _ in range(rounds):
        op()
    return sys.getrefcount(v)


@pytest.mark.parametrize("path", PATHS, ids=[p.__name__ for p in PATHS])
@pytest.mark.parametrize("value", VALUES, ids=VALUE_IDS)
def test_calls_leave_the_count_where_it_was(path, value):
    c = Container()
    op = path(c, value)
    gc.collect()
    gc.disable()
    try:
        before = count_after(op, value, WARMUP)
        after = count_after(op, value, ROUNDS)
    finally:
        gc.enable()
    assert after == before, "the count moved by %d over %d calls" % (after - before, ROUNDS)

