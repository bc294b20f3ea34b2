"""Shared fixtures and helpers for the _holvek_core tests."""

import sys
import sysconfig

import pytest

import _holvek_core


class StandIn:
    """A plain object that can be weakly referenced.

    Calling it returns a new StandIn, so it can serve both as a provider
    callable and as the instance a provider makes.
    """

    def __init__(self, label=""):
        self.label = label

    def __call__(self, *args):
        return StandIn(self.label + "()")

    def __repr__(self):
        return "StandIn(%r)" % (self.label,)


# Providers reach the container under test through this holder, never through a
# closure: the container has no cyclic GC support, so a closure over it would keep it
# alive for ever. The `held` fixture fills and clears it.
HOLDER = []


def me():
    """The container of the `held` fixture."""
    return HOLDER[0]


@pytest.fixture
def held():
    HOLDER.clear()
    c = _holvek_core.Container()
    HOLDER.append(c)
    try:
        yield c
    finally:
        HOLDER.clear()


def fresh_key(text):
    """A str equal to `text` made at run time, so no other code shares the object."""
    return "".join(list(text))


# sys.gettotalrefcount exists only in debug builds of the interpreter.
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")

# A free-threaded build counts some objects in ways that sys.getrefcount does not follow
# one reference at a time: module-level functions, classes and modules use deferred
# counting, and the free-threaded 3.13 makes every such object immortal (a fixed count)
# once a second thread has started. Exact counts hold there only for other objects.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def pytest_collection_modifyitems(config, items):
    """On a free-threaded interpreter, the tests that use greenlet run last: greenlet
    declares no support for running without the GIL, so its import turns the GIL on for
    the rest of the process, and every other test runs before that without it."""
    if FREE_THREADED:
        items.sort(key=lambda item: "greenlet" in item.nodeid)


def null_without_error():
    """A C function that returns NULL without setting an exception, or a skip.

    A debug build of the interpreter checks the result of every call and ends the
    process with a fatal error when a function does this, before its caller sees the
    NULL: tests of how the module takes such a result can only run on a release build."""
    if DEBUG_BUILD:
        pytest.skip("a debug build of the interpreter ends the process (fatal error in "
                    "_Py_CheckFunctionResult) when a C function returns NULL without an exception")
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "return_null_without_error"):
        pytest.skip("_testcapi has no return_null_without_error")
    return testcapi.return_null_without_error


try:
    import numpy
except ImportError as exc:
    numpy = None
    NO_NUMPY = "numpy does not import on this interpreter (%s)" % exc


def numpy_case(make, id, arity=2):
    """One parametrize case whose values `make(numpy)` builds; where numpy does not
    import (it has no wheels for some builds of the interpreter), the case is skipped
    with the reason."""
    if numpy is None:
        return pytest.param(*([None] * arity), id=id, marks=pytest.mark.skip(reason=NO_NUMPY))
    return pytest.param(*make(numpy), id=id)


def make_stand_in(label=""):
    return StandIn(label)


def find_internal_failure_classes():
    return [
        cls
        for cls in BaseException.__subclasses__()
        if cls.__module__ == "_holvek_core" and cls.__name__ == "InternalFailure"
    ]


def get_internal_failure():
    """Return the module's InternalFailure class, made when the module is initialised.

    A take-over of an exception raised by Python code is provoked first (on a
    throw-away container), so the lookup also shows that it made no second class.
    """
    container = _holvek_core.Container()

    def provoke():
        raise LookupError("provoking an exception take-over")

    container.register_provider("provoke", provoke, False, False, [])
    try:
        container.resolve("provoke")
    except LookupError:
        pass
    found = find_internal_failure_classes()
    assert len(found) == 1, found
    return found[0]


def failure_type(call, *args):
    """Call and return the class of what it raised (None if nothing).

    The exception is dropped before returning, together with its traceback
    and the frames (and their locals) that it holds, so reference counts
    taken afterwards see only what the call itself kept.
    """
    try:
        call(*args)
    except BaseException as exc:
        return type(exc)
    return None


def assert_container_works(container, key="__works_probe__"):
    """Register and resolve a fresh provider: the container is still usable."""
    made = StandIn(key)
    container.register_provider(key, lambda: made, False, False, [])
    assert container.resolve(key) is made
    info = container.get_provider_info(key)
    assert info[1:] == (False, False, [])


# The messages of the module's reported failures.
MISSING = "No provider registered for key: "
CYCLE = "Dependency cycle detected at key: "
NO_CACHE = "Cannot set cache for non-singleton or unknown key: "


def async_message(key):
    return "Provider for key '" + key + "' is async and requires async resolution"


class Thing:
    """A weak-referenceable stand-in that records its own finalisation."""

    def __init__(self, label, graveyard=None):
        self.label = label
        self.graveyard = graveyard

    def __del__(self):
        if self.graveyard is not None:
            self.graveyard.append(self.label)

    def __repr__(self):
        return "Thing(%r)" % (self.label,)


@pytest.fixture
def container():
    return _holvek_core.Container()


@pytest.fixture
def internal_failure():
    return get_internal_failure()


@pytest.fixture
def stand_in():
    return make_stand_in


def installed_wheel_tags():
    """The tags of the installed wheel (cp315-abi3t-manylinux2014_x86_64, ...), or []: not
    installed from a wheel (a build on the path)."""
    try:
        from importlib import metadata
        wheel = metadata.distribution("holvek-core").read_text("WHEEL") or ""
    except Exception:
        return []
    return [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]


def installed_abi3_level():
    """The stable-ABI level of the installed wheel (12 for cp312-abi3), or None: not
    installed from a wheel (a build on the path), or a version-specific wheel."""
    import re
    try:
        from importlib import metadata
        wheel = metadata.distribution("holvek-core").read_text("WHEEL") or ""
    except Exception:
        return None
    levels = re.findall(r"^Tag: cp3(\d+)-abi3-", wheel, re.M)
    return int(levels[0]) if levels else None


def isolated_interpreters_refused_by_design():
    """Why this build is not to be loaded in an isolated sub-interpreter (one with a GIL of
    its own), or None. Only a wheel of a stable-ABI level below 3.12 says nothing of a GIL
    per interpreter, and the interpreter refuses it there; the cp312-abi3 wheel, a
    version-specific build and a build on the path are loaded."""
    level = installed_abi3_level()
    if sys.version_info >= (3, 12) and level is not None and level < 12:
        return (f"the installed cp3{level}-abi3 wheel cannot declare a GIL per interpreter, "
                "so the interpreter refuses it in isolated sub-interpreters")
    return None
