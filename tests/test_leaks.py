"""Repeating every kind of call many times leaves nothing behind: the number of
blocks the interpreter has allocated and the reference counts of the objects
involved stay where they were; on a debug build of the interpreter, so does the
total of all reference counts, where that total sees the module's own counting.

Each case builds its container once, warms up (first calls may fill the
interpreter's caches), then repeats its operation.  A call that leaked one
object or one reference would leave ROUNDS of them."""

import gc
import sys

import pytest

import _holvek_core
from _holvek_core import Container

from conftest import DEBUG_BUILD, StandIn, fresh_key, get_internal_failure, null_without_error

ROUNDS = 400
WARMUP = 40
# Allocation noise of the interpreter itself (free lists, caches) stays far below this.
BLOCK_SLACK = ROUNDS // 8

# Providers that call back into their container reach it through this holder,
# never through a closure (the container does not take part in cyclic GC).
HOLDER = []


class Sink:
    """Stands in for sys.stderr where internal failures write their reports, so
    the reports do not pile up in a capture buffer."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def allocated_blocks():
    gc.collect()
    return sys.getallocatedblocks()


def counts_through_the_interpreter():
    """Whether the module changes reference counts by calling the interpreter.

    Built for the stable ABI of 3.12 or later, Py_INCREF and Py_DECREF are calls of
    _Py_IncRef and _Py_DecRef, which a debug build adds to its total of reference
    counts. Built for an older stable ABI they change the count in place: the total
    then drifts by one for every reference the interpreter hands over and the module
    drops, and says nothing about leaks."""
    with open(_holvek_core.__file__, "rb") as f:
        binary = f.read()
    return b"\0_Py_IncRef\0" in binary and b"\0_Py_DecRef\0" in binary


# sys.gettotalrefcount exists only in debug builds of the interpreter.
USE_TOTAL_REFCOUNT = DEBUG_BUILD and counts_through_the_interpreter()


def total_refcount():
    """The sum of all reference counts where it can be used, else 0 (which never grows).

    A reference leaked to an object that lives on anyway allocates nothing: only this
    total shows it."""
    if not USE_TOTAL_REFCOUNT:
        return 0
    gc.collect()
    return sys.gettotalrefcount()


def assert_flat(op, watched):
    for _ in range(WARMUP):
        op()
    counts = [sys.getrefcount(obj) for obj in watched]
    # A true leak grows by at least one block per call on every attempt. Caches the
    # interpreter fills while it prints tracebacks can grow for a few attempts, less
    # each time, so up to five attempts are made.
    deltas = []
    ref_deltas = []
    for _ in range(5):
        refs = total_refcount()
        before = allocated_blocks()
        for _ in range(ROUNDS):
            op()
        deltas.append(allocated_blocks() - before)
        ref_deltas.append(total_refcount() - refs)
        if (before == 0 or deltas[-1] < BLOCK_SLACK) and ref_deltas[-1] < BLOCK_SLACK:
            break
    else:
        pytest.fail("allocated blocks grew by %s and the total reference count by %s over %d calls each time"
                    % (deltas, ref_deltas, ROUNDS))
    assert [sys.getrefcount(obj) for obj in watched] == counts


def expect(exc_type, call, *args):
    try:
        call(*args)
    except BaseException as exc:  # the class is checked below; the exception is dropped
        assert type(exc) is exc_type, repr(exc)
    else:
        raise AssertionError("nothing raised")


def expect_noted(exc_type, call, *args):
    """As expect, for a failure of the module's own that carries its path."""
    try:
        call(*args)
    except BaseException as exc:
        assert type(exc) is exc_type, repr(exc)
        assert exc.__notes__ and exc.path[-1] == exc.key, repr(exc)
    else:
        raise AssertionError("nothing raised")


class Boom(Exception):
    pass


# Each case takes a fresh container and returns (operation, watched objects).


def case_register_and_replace(c):
    factory = StandIn("f")
    deps = ["a", "b"]

    def op():
        c.register_provider("k", factory, True, False, deps)
        c.register_provider("a", factory, False, False, [])
        c.register_provider("b", factory, True, False, [])
        c.resolve("k")  # cached in the entry that the next round replaces

    return op, [factory, deps]


def case_get_provider_info(c):
    factory = StandIn()
    c.register_provider("k", factory, True, False, ["x", "y"])

    def op():
        assert c.get_provider_info("k")[0] is factory
        expect(KeyError, c.get_provider_info, "missing")

    return op, [factory]


def case_resolve_chain(c):
    leaf = StandIn("leaf")
    mid = StandIn("mid")
    top = StandIn("top")
    c.register_provider("leaf", leaf, True, False, [])
    c.register_provider("mid", mid, False, False, ["leaf", "leaf"])
    c.register_provider("top", top, False, False, ["mid", "leaf", "mid"])
    shared = c.resolve("leaf")

    def op():
        c.resolve("top")
        assert c.resolve("leaf") is shared
        c.resolve("mid")

    return op, [leaf, mid, top, shared]


def case_resolve_failures(c):
    made = StandIn("made")
    singleton = StandIn("singleton")
    arg = StandIn("arg")

    def raising(x):
        raise Boom(x)

    def returns_arg_then_raises(x):
        raise ValueError("with", x)

    c.register_provider("arg", lambda: arg, False, False, [])
    c.register_provider("one", singleton, True, False, [])
    c.register_provider("missing-dep", made, False, False, ["one", "nowhere"])
    c.register_provider("cycle", made, False, False, ["one", "cycle2"])
    c.register_provider("cycle2", made, False, False, ["cycle"])
    c.register_provider("async", made, False, True, [])
    c.register_provider("needs-async", made, False, False, ["one", "async"])
    c.register_provider("raises", raising, False, False, ["arg"])
    c.register_provider("raises2", returns_arg_then_raises, False, False, ["arg"])
    c.register_provider("deep-raise", made, False, False, ["one", "arg", "raises"])
    c.register_provider("not-callable", 42, False, False, ["arg"])
    cached = c.resolve("one")

    def op():
        expect(KeyError, c.resolve, "nothing")
        expect(KeyError, c.resolve, "missing-dep")
        expect(RuntimeError, c.resolve, "cycle")
        expect(RuntimeError, c.resolve, "needs-async")
        expect(Boom, c.resolve, "raises")
        expect(ValueError, c.resolve, "raises2")
        expect(Boom, c.resolve, "deep-raise")
        expect(TypeError, c.resolve, "not-callable")

    return op, [made, singleton, arg, cached, raising]


def case_null_without_error(c):
    c.register_provider("null", null_without_error(), False, False, [])

    def op():
        expect(SystemError, c.resolve, "null")

    return op, []


def case_resolve_many(c):
    a = StandIn("a")
    b = StandIn("b")
    c.register_provider("a", a, False, False, [])
    c.register_provider("b", b, True, False, ["a"])
    c.register_provider("boom", lambda x: (_ for _ in ()).throw(Boom()), False, False, ["a"])

    def op():
        assert len(c.resolve_many(["a", "b", "a", "b"])) == 4
        expect(KeyError, c.resolve_many, ["a", "b", "missing", "a"])
        expect(Boom, c.resolve_many, ["a", "boom"])

    return op, [a, b]


def case_plan(c):
    d = StandIn("d")
    s = StandIn("s")
    c.register_provider("d", d, False, False, [])
    c.register_provider("s", s, True, False, ["d"])
    c.register_provider("x", StandIn("x"), False, False, ["d", "s", "d"])
    c.register_provider("cycle", s, False, False, ["d", "cycle"])
    c.register_provider("async", s, False, True, ["d"])
    c.register_provider("raises", lambda *a: 1 / 0, False, False, ["d", "s"])
    cached = c.resolve("s")

    def op():
        assert len(c.resolve_many_plan(["x", "s", "x", "d"])) == 4
        assert c.resolve_many_plan([]) == []
        expect(RuntimeError, c.resolve_many_plan, ["x", "cycle"])
        expect(KeyError, c.resolve_many_plan, ["x", "nowhere"])
        expect(RuntimeError, c.resolve_many_plan, ["async"])
        expect(ZeroDivisionError, c.resolve_many_plan, ["x", "raises", "d"])

    return op, [d, s, cached]


def case_failures_with_paths(c):
    made = StandIn("made")
    key = fresh_key("app")

    def ends_layer():
        HOLDER[0].end_override_layer()
        return made

    c.register_provider("app", made, False, False, ["service"])
    c.register_provider("service", made, False, False, ["one", "repo"])
    c.register_provider("one", made, True, False, [])
    c.register_provider("repo", made, False, False, ["db_url"])
    c.register_provider("a", made, False, False, ["b"])
    c.register_provider("b", made, False, False, ["a"])
    c.register_provider("job", made, False, True, [])
    c.register_provider("needs-job", made, False, False, ["one", "job"])
    # Longer than the note shows, and than the path field keeps.
    for i in range(1200):
        c.register_provider("long%d" % i, made, False, False, ["long%d" % (i + 1)])
    c.register_provider("long1200", made, False, False, ["long3"])
    # A plan step whose key a provider called earlier takes away.
    c.register_provider("first", ends_layer, False, False, [])
    c.register_provider("mid", made, False, False, ["leaf"])
    c.register_provider("top", made, False, False, ["first", "mid"])
    cached = c.resolve("one")

    def op():
        expect_noted(KeyError, c.resolve, key)
        expect_noted(RuntimeError, c.resolve, "a")
        expect_noted(RuntimeError, c.resolve, "needs-job")
        expect_noted(RuntimeError, c.resolve, "long0")
        expect_noted(KeyError, c.resolve_many, ["one", key])
        expect_noted(RuntimeError, c.resolve_many_plan, ["one", "a"])
        expect_noted(RuntimeError, c.resolve_many_plan, ["long0"])
        expect_noted(RuntimeError, c.resolve_many, ["job"])
        expect(KeyError, c.resolve, "nowhere")  # the requested key itself: fields, no note
        for call in (c.resolve, lambda k: c.resolve_many_plan([k])):
            c.begin_override_layer()
            c.set_override("leaf", made, False, False, [])
            expect_noted(KeyError, call, "top")
        assert c.get_cached("leaf") is None

    return op, [made, key, cached, ends_layer]


def case_cache(c):
    factory = StandIn()
    value = StandIn("value")
    refused = StandIn("refused")
    c.register_provider("single", factory, True, False, [])
    c.register_provider("plain", factory, False, False, [])

    def op():
        c.set_cached("single", StandIn("replaced next round"))
        c.set_cached("single", value)
        assert c.get_cached("single") is value
        assert c.get_cached("plain") is None
        assert c.get_cached("nowhere") is None
        expect(RuntimeError, c.set_cached, "plain", refused)
        expect(RuntimeError, c.set_cached, "nowhere", refused)

    return op, [factory, value, refused]


def case_override_layers(c):
    base = StandIn("base")
    over = StandIn("over")
    c.register_provider("k", base, True, False, [])
    c.register_provider("dep", base, False, False, [])
    base_instance = c.resolve("k")

    def op():
        c.set_override("k", over, True, False, [])  # no layer open: nothing kept
        c.begin_override_layer()
        c.begin_override_layer()
        c.set_override("k", over, True, False, ["dep"])
        c.resolve("k")
        c.set_override("k", over, True, False, ["dep", "dep"])  # replaces a cached entry
        c.resolve("k")
        c.set_override("only-here", over, False, False, [])
        c.resolve_many_plan(["k", "only-here"])
        c.set_cached("k", StandIn())
        c.end_override_layer()
        c.end_override_layer()
        c.end_override_layer()  # none open: nothing to do
        assert c.resolve("k") is base_instance

    return op, [base, over, base_instance]


def case_reentrant(c):
    leaf = StandIn("leaf")
    c.register_provider("leaf", leaf, True, False, [])

    def calls_back(leaf_instance):
        inner = HOLDER[0]
        inner.resolve("leaf")
        inner.resolve_many_plan(["leaf", "leaf"])
        inner.set_cached("leaf", inner.get_cached("leaf"))
        inner.begin_override_layer()
        inner.set_override("leaf", leaf, False, False, [])
        inner.end_override_layer()
        inner.register_provider("scratch", leaf, False, False, ["leaf"])
        expect(KeyError, inner.resolve, "nowhere")
        return StandIn("outer")

    c.register_provider("outer", calls_back, False, False, ["leaf"])

    def op():
        c.resolve("outer")
        c.resolve_many(["outer", "leaf"])
        c.resolve_many_plan(["outer"])

    return op, [leaf, calls_back]


class CallsBackWhenReleased:
    def __del__(self):
        c = HOLDER[0]
        c.get_cached("k")
        c.resolve("leaf")


def case_finaliser_reentry(c):
    leaf = StandIn("leaf")
    c.register_provider("leaf", leaf, True, False, [])
    c.register_provider("k", leaf, True, False, [])

    def op():
        c.set_cached("k", CallsBackWhenReleased())
        c.set_cached("k", None)  # the finaliser runs while the container releases it
        c.register_provider("f", CallsBackWhenReleased(), False, False, [])
        c.register_provider("f", leaf, False, False, [])
        c.begin_override_layer()
        c.set_override("f", CallsBackWhenReleased(), False, False, [])
        c.end_override_layer()

    return op, [leaf]


def case_argument_errors(c):
    factory = StandIn()
    c.register_provider("k", factory, False, False, [])

    class BadIter:
        def __getitem__(self, i):
            raise Boom(i)

    bad_iter = BadIter()

    def op():
        expect(TypeError, c.register_provider, "k", factory, True)
        expect(TypeError, c.register_provider, "k", factory, True, False, [], 1)
        expect(TypeError, lambda: c.register_provider("k", factory, True, False, dep_keys=[], nope=1))
        expect(TypeError, c.register_provider, "k", factory, 1, False, [])
        expect(TypeError, c.register_provider, "k", factory, True, False, "abc")
        expect(TypeError, c.register_provider, "k", factory, True, False, {"a"})
        expect(TypeError, c.register_provider, "k", factory, True, False, ["a", 1])
        expect(Boom, c.set_override, "k", factory, True, False, bad_iter)
        expect(UnicodeEncodeError, c.resolve, "\ud800")
        expect(UnicodeEncodeError, c.resolve_many_plan, ["k", "\ud800"])
        expect(TypeError, lambda: c.resolve(key=1))
        expect(TypeError, c.set_cached, "k")
        expect(TypeError, lambda: c.get_cached("k", key="k"))
        expect(TypeError, Container, 1)

    return op, [factory, bad_iter]


CASES = [
    case_register_and_replace,
    case_get_provider_info,
    case_resolve_chain,
    case_resolve_failures,
    case_null_without_error,
    case_resolve_many,
    case_plan,
    case_failures_with_paths,
    case_cache,
    case_override_layers,
    case_reentrant,
    case_finaliser_reentry,
    case_argument_errors,
]


@pytest.fixture
def held():
    c = Container()
    HOLDER.append(c)
    try:
        yield c
    finally:
        HOLDER.clear()


@pytest.mark.parametrize("case", CASES, ids=[f.__name__[len("case_"):] for f in CASES])
def test_repeated_calls_leave_nothing_behind(held, case):
    op, watched = case(held)
    assert_flat(op, watched)


def test_containers_made_and_dropped_release_everything():
    factory = StandIn("factory")
    value = StandIn("value")

    def op():
        c = Container()
        c.register_provider("a", factory, True, False, [])
        c.register_provider("b", factory, False, False, ["a"])
        c.resolve("b")
        c.set_cached("a", value)
        c.begin_override_layer()
        c.set_override("a", factory, True, False, [])
        c.resolve("a")
        c.begin_override_layer()
        c.set_override("c", factory, True, False, [])
        c.set_cached("c", value)
        # dropped with two layers open

    assert_flat(op, [factory, value])


def test_poisoning_leaves_nothing_behind(monkeypatch):
    internal_failure = get_internal_failure()
    factory = StandIn("factory")
    cached = StandIn("cached")
    raised = internal_failure("provider gave up")

    def gives_up(*args):
        raise raised

    monkeypatch.setattr(sys, "stderr", Sink())

    def op():
        c = Container()
        c.register_provider("a", factory, True, False, [])
        c.register_provider("give-up", gives_up, False, False, ["a"])
        c.set_cached("a", cached)
        c.begin_override_layer()
        c.set_override("b", factory, False, False, [])
        expect(internal_failure, c.resolve, "give-up")
        expect(internal_failure, c.resolve, "a")
        expect(internal_failure, c.resolve_many_plan, [])
        expect(internal_failure, c.set_cached, "a", cached)
        expect(internal_failure, c.end_override_layer)
        expect(TypeError, c.resolve)
        raised.__traceback__ = None  # the raised instance is reused every round

    assert_flat(op, [factory, cached, gives_up, raised])
