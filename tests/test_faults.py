"""Faults at every point: providers that raise at each step of a resolution,
finalisers that raise while the container releases objects, and the
interpreter failing to allocate, one allocation at a time."""

import json
import subprocess
import sys
import sysconfig
import textwrap

import pytest

from _holvek_core import Container

from conftest import StandIn, assert_container_works, get_internal_failure


class Boom(Exception):
    pass


class Step:
    """A provider callable that logs its call and raises while `fail` is set."""

    def __init__(self, name, log):
        self.name = name
        self.log = log
        self.fail = False

    def __call__(self, *args):
        self.log.append(self.name)
        if self.fail:
            raise Boom(self.name)
        return StandIn(self.name)


# d0 is the leaf; each di depends on d(i-1), and the top also depends on a
# singleton that comes after the chain in its dep_keys.
CHAIN = 5
ORDER = ["d%d" % i for i in range(CHAIN)] + ["after", "top"]


def chain_container(log):
    c = Container()
    steps = {}
    for i in range(CHAIN):
        steps["d%d" % i] = Step("d%d" % i, log)
        c.register_provider("d%d" % i, steps["d%d" % i], i % 2 == 0, False, ["d%d" % (i - 1)] if i else [])
    steps["after"] = Step("after", log)
    c.register_provider("after", steps["after"], True, False, [])
    steps["top"] = Step("top", log)
    c.register_provider("top", steps["top"], False, False, ["d%d" % (CHAIN - 1), "after"])
    return c, steps


RESOLVERS = [
    ("resolve", lambda c: c.resolve("top")),
    ("resolve_many", lambda c: c.resolve_many(["after", "top"])[1]),
    ("resolve_many_plan", lambda c: c.resolve_many_plan(["top", "d0"])[0]),
]


@pytest.mark.parametrize("resolver", [r for _, r in RESOLVERS], ids=[n for n, _ in RESOLVERS])
@pytest.mark.parametrize("failing", ORDER)
def test_a_provider_raising_at_any_step(resolver, failing):
    log = []
    c, steps = chain_container(log)
    steps[failing].fail = True
    with pytest.raises(Boom) as info:
        resolver(c)
    assert info.value.args == (failing,)
    called = list(log)
    assert called[-1] == failing
    assert failing not in called[:-1]
    # Singletons made before the failure stay cached; the failing one and the
    # ones after it hold nothing.
    for name in ORDER:
        singleton = c.get_provider_info(name)[1]
        if singleton:
            assert (c.get_cached(name) is not None) == (name in called[:-1])
    steps[failing].fail = False
    del log[:]
    top = resolver(c)
    assert top.label == "top"
    assert failing in log
    for name in called[:-1]:
        if c.get_provider_info(name)[1]:
            assert name not in log  # cached by the failed call, not made again
    assert_container_works(c)


class RaisesWhenReleased:
    """Its finaliser raises the exception it was given."""

    def __init__(self, exc):
        self.exc = exc

    def __call__(self, *args):
        return StandIn("made")

    def __del__(self):
        raise self.exc


def release_by(how, c, exc):
    """Makes the container release a RaisesWhenReleased in the way named."""
    c.register_provider("base", StandIn("base"), True, False, [])
    if how == "register_provider replaces the callable":
        c.register_provider("k", RaisesWhenReleased(exc), False, False, [])
        c.register_provider("k", StandIn("k"), False, False, [])
    elif how == "register_provider replaces a cached instance":
        c.register_provider("k", StandIn("k"), True, False, [])
        c.set_cached("k", RaisesWhenReleased(exc))
        c.register_provider("k", StandIn("k"), True, False, [])
    elif how == "set_override replaces":
        c.begin_override_layer()
        c.set_override("k", RaisesWhenReleased(exc), False, False, [])
        c.set_override("k", StandIn("k"), False, False, [])
        c.end_override_layer()
    elif how == "set_override without a layer":
        c.set_override("k", RaisesWhenReleased(exc), False, False, [])
    elif how == "end_override_layer":
        c.begin_override_layer()
        c.set_override("k", StandIn("k"), True, False, [])
        c.set_cached("k", RaisesWhenReleased(exc))
        c.end_override_layer()
    elif how == "set_cached replaces":
        c.register_provider("k", StandIn("k"), True, False, [])
        c.set_cached("k", RaisesWhenReleased(exc))
        c.set_cached("k", None)
    elif how == "resolve drops a dependency value":
        c.register_provider("tmp", lambda: RaisesWhenReleased(exc), False, False, [])
        c.register_provider("k", lambda x: StandIn("k"), False, False, ["tmp"])
        assert c.resolve("k").label == "k"
    elif how == "resolve_many drops results after a failure":
        c.register_provider("tmp", lambda: RaisesWhenReleased(exc), False, False, [])
        with pytest.raises(KeyError):
            c.resolve_many(["tmp", "nowhere"])
    elif how == "resolve_many_plan drops a shared dependency":
        c.register_provider("tmp", lambda: RaisesWhenReleased(exc), False, False, [])
        c.register_provider("k", lambda x: StandIn("k"), False, False, ["tmp"])
        assert c.resolve_many_plan(["k", "k"])[0].label == "k"
    elif how == "resolve_many_plan fails after making one":
        c.register_provider("tmp", lambda: RaisesWhenReleased(exc), False, False, [])
        c.register_provider("k", lambda x: 1 / 0, False, False, ["tmp"])
        with pytest.raises(ZeroDivisionError):
            c.resolve_many_plan(["k"])
    else:
        raise AssertionError(how)


RELEASES = [
    "register_provider replaces the callable",
    "register_provider replaces a cached instance",
    "set_override replaces",
    "set_override without a layer",
    "end_override_layer",
    "set_cached replaces",
    "resolve drops a dependency value",
    "resolve_many drops results after a failure",
    "resolve_many_plan drops a shared dependency",
    "resolve_many_plan fails after making one",
]


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    return seen


@pytest.mark.parametrize("how", RELEASES)
@pytest.mark.parametrize("raised", ["Boom", "InternalFailure"])
def test_finaliser_raising_while_the_container_releases(unraisable, how, raised):
    exc_type = Boom if raised == "Boom" else get_internal_failure()
    c = Container()
    release_by(how, c, exc_type("from __del__"))
    # The finaliser's exception is the interpreter's to report; the call that
    # released it went on and the container is healthy.
    assert unraisable == [exc_type]
    assert c.resolve("base").label == "base()"
    assert_container_works(c)


def test_finalisers_raising_when_a_container_goes(unraisable):
    c = Container()
    c.register_provider("a", RaisesWhenReleased(Boom("callable")), True, False, [])
    c.set_cached("a", RaisesWhenReleased(Boom("cached")))
    c.begin_override_layer()
    c.set_override("a", RaisesWhenReleased(Boom("override")), False, False, [])
    del c
    assert unraisable == [Boom, Boom, Boom]


# --- allocation failures ----------------------------------------------------

# Runs in a child interpreter: the sweep makes the n-th allocation of one call
# fail, for n = 0, 1, 2, ... until the call has gone through untouched a few
# times, and prints one JSON record per attempt.
SWEEP = textwrap.dedent(
    r"""
    import json, sys
    import _testcapi
    from _holvek_core import Container

    class Leaf:
        pass

    def provoke():
        raise LookupError("makes the InternalFailure class")

    c = Container()
    c.register_provider("p", provoke, False, False, [])
    try:
        c.resolve("p")
    except LookupError:
        pass
    IF = [k for k in BaseException.__subclasses__()
          if k.__module__ == "_holvek_core" and k.__name__ == "InternalFailure"][0]

    def fresh():
        c = Container()
        c.register_provider("leaf", Leaf, False, False, [])
        c.register_provider("single", Leaf, True, False, [])
        c.register_provider("top", lambda a, b: (a, b), False, False, ["leaf", "single"])
        # More arguments than the interpreter keeps spare tuples for: the
        # argument tuple is a fresh allocation.
        c.register_provider("wide", lambda *a: len(a), False, False, ["single"] * 25)
        c.register_provider("deep", lambda a, b: a, False, False, ["single", "mid"])
        c.register_provider("mid", lambda a: a, False, False, ["nowhere"])
        c.resolve("single")
        return c

    OPS = {
        "resolve with arguments": lambda c: c.resolve("wide") == 25,
        "resolve_many": lambda c: len(c.resolve_many(["leaf", "single"])) == 2,
        "resolve_many_plan": lambda c: c.resolve_many_plan(["wide", "top"])[0] == 25,
        "get_provider_info": lambda c: c.get_provider_info("top")[3] == ["leaf", "single"],
        "missing key": lambda c: c.resolve("nowhere"),
        "missing key deep down": lambda c: c.resolve("deep"),
        "register_provider": lambda c: c.register_provider("new", Leaf, True, False, ["a", "b"]) is None,
        "set_cached and get_cached": lambda c: c.set_cached("single", 5) is None and c.get_cached("single") == 5,
        "override layer": lambda c: (c.begin_override_layer(), c.set_override("leaf", Leaf, True, False, []),
                                     c.end_override_layer()) == (None, None, None),
        "new container": lambda c: type(Container()) is Container,
    }
    op = OPS[sys.argv[1]]

    def attempt(c, n):
        _testcapi.set_nomemory(n, n + 1)
        try:
            result = op(c)
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            return "raised", exc
        _testcapi.remove_mem_hooks()
        return "returned", result

    clean = 0
    for n in range(2000):
        c = fresh()
        how, value = attempt(c, n)
        record = {"n": n, "how": how}
        if how == "raised":
            record["type"] = "InternalFailure" if type(value) is IF else type(value).__name__
            record["args"] = [str(a) for a in value.args]
            record["attributes"] = {k: repr(v) for k, v in vars(value).items()}
        else:
            record["value"] = value
        del value
        try:
            c.get_cached("single")
            record["after"] = "usable"
        except BaseException as exc:
            record["after"] = ("poisoned" if type(exc) is IF and exc.args ==
                               ("Container lock is poisoned by an earlier internal failure",) else repr(exc))
        print(json.dumps(record), flush=True)
        clean = clean + 1 if how == "returned" and record["value"] is True else 0
        if clean >= 5 or (sys.argv[1].startswith("missing key") and n > 300):
            break
    print(json.dumps({"end": n}), flush=True)
    """
)

# For each call: may an allocation failure inside the module poison the container?
# Only the argument tuple of a provider call is made with the lock held.
ALLOCATING = {
    "resolve with arguments": True,
    "resolve_many": False,
    "resolve_many_plan": True,
    "get_provider_info": False,
    "missing key": False,
    "missing key deep down": False,
    "register_provider": False,
    "set_cached and get_cached": False,
    "override layer": False,
    "new container": False,
}


# What a KeyError of the module carries when its fields and note could be made.
MISSING_ATTRIBUTES = {
    "missing key": {"key": "'nowhere'", "path": "('nowhere',)", "path_length": "1"},
    "missing key deep down": {
        "key": "'nowhere'",
        "path": "('deep', 'mid', 'nowhere')",
        "path_length": "3",
        "__notes__": '["required by: \'deep\' -> \'mid\'"]',
    },
}


# The free-threaded CPython 3.13 releases a list whose item array it could not allocate
# before it has set the list's items (PyList_New, Objects/listobject.c): the release
# then drops whatever the fresh memory held, and the heap is corrupted (the process
# hangs in mimalloc at exit; with PYTHONMALLOC=mimalloc_debug it crashes in
# list_dealloc). These calls make a list, in the module or in the caller (a list of
# keys, of results, of dependencies), whose allocation the sweep fails.
LIST_FAILURE_CORRUPTS = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and sys.version_info[:2] == (3, 13)
MAKING_LISTS = {"resolve_many", "resolve_many_plan", "get_provider_info", "register_provider"}


@pytest.mark.parametrize("op", list(ALLOCATING))
def test_allocation_failure_at_every_point(op):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi cannot inject allocation failures")
    if LIST_FAILURE_CORRUPTS and op in MAKING_LISTS:
        pytest.skip("the free-threaded CPython 3.13 corrupts its heap when a list's item array cannot be allocated")
    proc = subprocess.run([sys.executable, "-c", SWEEP, op], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    records = [json.loads(line) for line in proc.stdout.splitlines()]
    assert "end" in records[-1]
    records = records[:-1]
    last = records[-1]
    if op.startswith("missing key"):
        assert last.get("type") == "KeyError", "the sweep never got past the injected failures"
    else:
        assert last["how"] == "returned", "the sweep never got past the injected failures"
    internal = 0
    for r in records:
        if r["how"] == "returned":
            assert r["value"] is True, r
            assert r["after"] == "usable", r
            continue
        if r["type"] == "InternalFailure":
            assert r["args"] == ["Python API call failed"], r
            internal += 1
            if not ALLOCATING[op]:
                assert r["after"] == "usable", r
            else:
                assert r["after"] in ("usable", "poisoned"), r
        elif op.startswith("missing key") and r["type"] == "KeyError":
            assert r["args"] == ["No provider registered for key: nowhere"], r
            assert r["after"] == "usable", r
            # The fields and the note come all together, or (when they could not be
            # made) not at all: the failure is raised all the same.
            assert r["attributes"] in ({}, MISSING_ATTRIBUTES[op]), r
        elif r["type"] == "SystemError":
            # The interpreter's own error path loses the exception when this
            # allocation fails (operator.index("x") does the same under the
            # same injection); a function of the module returning NULL without
            # an exception would be reported with another text.
            assert r["args"] == ["error return without exception set"], r
            assert r["after"] == "usable", r
        else:
            # The interpreter's own allocation failed (in a provider, in the
            # caller's frame): its MemoryError passes unchanged.
            assert r["type"] == "MemoryError", r
            assert r["after"] == "usable", r
    if op in MISSING_ATTRIBUTES:
        kinds = [r["attributes"] == {} for r in records if r.get("type") == "KeyError"]
        assert True in kinds and False in kinds, "the sweep never met a failure to make the fields"
    if ALLOCATING[op]:
        # The argument tuple of a provider call was among the failed
        # allocations: that failure happened under the lock and poisoned.
        assert any(r.get("after") == "poisoned" for r in records), records
    if internal:
        assert "Python API call failed" in proc.stderr
