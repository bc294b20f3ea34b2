"""The module's own resolution failures (a missing provider, a dependency cycle, an
asynchronous provider) say where in the graph they arose. Their type, args and str()
are those they always had; beside them they carry the fields `key`, `path` and
`path_length` and a PEP 678 note (`__notes__`) with the chain of keys that led to the
failing key, the loop of a cycle, or the key of a batch being resolved. A provider's
own exception passes without any of them."""

import gc
import json
import subprocess
import sys
import textwrap
import traceback

import pytest

from _holvek_core import Container

from conftest import CYCLE, MISSING, async_message, me

FIELDS = ("key", "path", "path_length")


def ident(*args):
    return args


def register_chain(c, keys, last_deps=(), last_async=False):
    """keys[0] needs keys[1], which needs keys[2], ...; the last needs `last_deps`."""
    for here, below in zip(keys, keys[1:]):
        c.register_provider(here, ident, False, False, [below])
    c.register_provider(keys[-1], ident, False, last_async, list(last_deps))


# The ways a key is requested, and the note each adds for a batch: the key of
# interest comes second, after a key that resolves.
def by_resolve(c, key):
    return c.resolve(key)


def by_resolve_many(c, key):
    return c.resolve_many(["fine", key])


def by_resolve_many_plan(c, key):
    return c.resolve_many_plan(["fine", key])


METHODS = [
    pytest.param(by_resolve, None, id="resolve"),
    pytest.param(by_resolve_many, "in resolve_many, key 2 of 2: %r", id="resolve_many"),
    pytest.param(by_resolve_many_plan, "in resolve_many_plan, key 2 of 2: %r", id="resolve_many_plan"),
]


def failure_of(call, *args):
    with pytest.raises(Exception) as info:
        call(*args)
    return info.value


def assert_failure(exc, exc_type, message, notes, key, path, path_length=None):
    """Type, args and str() as a plain exception of that type would have them; fields
    and notes as given."""
    assert type(exc) is exc_type
    assert exc.args == (message,)
    assert str(exc) == str(exc_type(message))
    assert exc.key == key
    assert exc.path == path
    assert exc.path_length == (len(path) if path_length is None else path_length)
    assert getattr(exc, "__notes__", []) == notes
    assert sorted(vars(exc)) == sorted(FIELDS + (("__notes__",) if notes else ()))
    if sys.version_info >= (3, 11):
        # The interpreter prints the notes after the exception's own line. (Before 3.11
        # it prints none; there, the backport of exception groups that pytest loads
        # makes the traceback module print them too.)
        formatted = traceback.format_exception(type(exc), exc, exc.__traceback__)
        last = "%s: %s\n" % (exc_type.__name__, str(exc))
        assert formatted[-1 - len(notes):] == [last] + [note + "\n" for note in notes]


# --- the table of graphs ----------------------------------------------------
#
# Each builder registers a graph in the container of the `held` fixture (providers
# reach it through conftest.me()) and returns what requesting its key must raise:
# (key requested, exception type, message, the walk's note or None, key, path).


def missing_itself(c):
    return "nothing", KeyError, MISSING + "nothing", None, "nothing", ("nothing",)


def missing_at_depth_1(c):
    c.register_provider("app", ident, False, False, ["db_url"])
    return "app", KeyError, MISSING + "db_url", "required by: 'app'", "db_url", ("app", "db_url")


def missing_at_depth_3(c):
    register_chain(c, ["app", "service", "repo"], ["db_url"])
    return ("app", KeyError, MISSING + "db_url", "required by: 'app' -> 'service' -> 'repo'", "db_url",
            ("app", "service", "repo", "db_url"))


def missing_after_finished_siblings(c):
    # Dependencies resolved before the failing one (a cached singleton, a provider
    # without dependencies, a chain of three) are no longer on the path.
    c.register_provider("one", ident, True, False, [])
    c.resolve("one")
    c.register_provider("bare", ident, False, False, [])
    register_chain(c, ["a1", "a2", "a3"])
    c.register_provider("app", ident, False, False, ["one", "bare", "a1", "repo", "bare"])
    c.register_provider("repo", ident, False, False, ["one", "a1", "gone"])
    return "app", KeyError, MISSING + "gone", "required by: 'app' -> 'repo'", "gone", ("app", "repo", "gone")


def missing_below_many_dependencies(c):
    # More dependencies than the walk takes without its work stacks.
    c.register_provider("leaf", ident, False, False, [])
    c.register_provider("app", ident, False, False, ["leaf"] * 12 + ["repo"])
    c.register_provider("repo", ident, False, False, ["leaf"] * 12 + ["gone"])
    return "app", KeyError, MISSING + "gone", "required by: 'app' -> 'repo'", "gone", ("app", "repo", "gone")


def cycle_of_1(c):
    c.register_provider("a", ident, False, False, ["a"])
    return "a", RuntimeError, CYCLE + "a", "cycle: 'a' -> 'a'", "a", ("a", "a")


def cycle_of_2(c):
    c.register_provider("a", ident, False, False, ["b"])
    c.register_provider("b", ident, False, False, ["a"])
    return "a", RuntimeError, CYCLE + "a", "cycle: 'a' -> 'b' -> 'a'", "a", ("a", "b", "a")


def cycle_of_5_below_the_requested_key(c):
    loop = ["c0", "c1", "c2", "c3", "c4"]
    register_chain(c, ["top", "side"] + loop, ["c0"])
    return ("top", RuntimeError, CYCLE + "c0", "cycle: 'c0' -> 'c1' -> 'c2' -> 'c3' -> 'c4' -> 'c0'", "c0",
            ("top", "side", "c0", "c1", "c2", "c3", "c4", "c0"))


def async_itself(c):
    c.register_provider("job", ident, False, True, [])
    return "job", RuntimeError, async_message("job"), None, "job", ("job",)


def async_deep_down(c):
    # Refused before its dependencies are looked at: the cycle it would close is not met.
    register_chain(c, ["app", "service", "repo", "job"], ["app"], last_async=True)
    return ("app", RuntimeError, async_message("job"), "required by: 'app' -> 'service' -> 'repo'", "job",
            ("app", "service", "repo", "job"))


ODD = ["", "it's \"odd\"\n", "ключ\x00😀"]


def odd_keys_shown_with_repr(c):
    register_chain(c, ODD[:2], [ODD[2]])
    note = "required by: " + " -> ".join(repr(k) for k in ODD[:2])
    assert note == "required by: '' -> 'it\\'s \"odd\"\\n'"
    return "", KeyError, MISSING + ODD[2], note, ODD[2], tuple(ODD)


def missing_in_an_override_layer(c):
    register_chain(c, ["app", "repo", "config"])
    c.begin_override_layer()
    c.set_override("repo", ident, False, False, ["config", "cache"])
    return "app", KeyError, MISSING + "cache", "required by: 'app' -> 'repo'", "cache", ("app", "repo", "cache")


def cycle_in_an_override_layer(c):
    register_chain(c, ["app", "repo", "config"])
    c.begin_override_layer()
    c.begin_override_layer()
    c.set_override("config", ident, False, False, ["app"])
    return ("app", RuntimeError, CYCLE + "app", "cycle: 'app' -> 'repo' -> 'config' -> 'app'", "app",
            ("app", "repo", "config", "app"))


def missing_after_a_provider_ended_a_layer(c):
    # `first` ends the layer that holds `leaf` while the call runs: resolution meets the
    # missing key on its way down, a plan when it reaches leaf's step.
    def first():
        me().end_override_layer()
        return "first"

    c.register_provider("first", first, False, False, [])
    c.register_provider("mid", ident, False, False, ["leaf"])
    c.register_provider("top", ident, False, False, ["first", "mid"])
    c.begin_override_layer()
    c.set_override("leaf", ident, False, False, [])
    return "top", KeyError, MISSING + "leaf", "required by: 'top' -> 'mid'", "leaf", ("top", "mid", "leaf")


def async_after_a_provider_replaced_a_key(c):
    def first():
        me().register_provider("leaf", ident, False, True, [])
        return "first"

    c.register_provider("first", first, False, False, [])
    c.register_provider("leaf", ident, False, False, [])
    register_chain(c, ["mid", "low"], ["leaf"])
    c.register_provider("top", ident, False, False, ["first", "mid"])
    return ("top", RuntimeError, async_message("leaf"), "required by: 'top' -> 'mid' -> 'low'", "leaf",
            ("top", "mid", "low", "leaf"))


GRAPHS = [
    missing_itself,
    missing_at_depth_1,
    missing_at_depth_3,
    missing_after_finished_siblings,
    missing_below_many_dependencies,
    cycle_of_1,
    cycle_of_2,
    cycle_of_5_below_the_requested_key,
    async_itself,
    async_deep_down,
    odd_keys_shown_with_repr,
    missing_in_an_override_layer,
    cycle_in_an_override_layer,
    missing_after_a_provider_ended_a_layer,
    async_after_a_provider_replaced_a_key,
]


@pytest.mark.parametrize("method, batch_note", METHODS)
@pytest.mark.parametrize("graph", GRAPHS, ids=[g.__name__ for g in GRAPHS])
def test_failure_names_its_path(held, graph, method, batch_note):
    held.register_provider("fine", lambda: "fine", False, False, [])
    requested, exc_type, message, note, key, path = graph(held)
    exc = failure_of(method, held, requested)
    notes = [note] if note else []
    if batch_note:
        notes.append(batch_note % (requested,))
    assert_failure(exc, exc_type, message, notes, key, path)


@pytest.mark.parametrize("method", ["resolve_many", "resolve_many_plan"])
def test_a_requested_key_taken_away_by_a_provider_called_before_it(held, method):
    def first():
        me().end_override_layer()
        return "first"

    held.register_provider("first", first, False, False, [])
    held.begin_override_layer()
    held.set_override("x", ident, False, False, [])
    exc = failure_of(getattr(held, method), ["first", "x"])
    assert_failure(exc, KeyError, MISSING + "x", ["in %s, key 2 of 2: 'x'" % method], "x", ("x",))


@pytest.mark.parametrize("method, batch_note", METHODS)
def test_the_same_failure_again_gets_its_own_fields(held, method, batch_note):
    # Each raise makes a new exception: nothing of an earlier one is shared or grows.
    held.register_provider("fine", lambda: "fine", False, False, [])
    requested, exc_type, message, note, key, path = missing_at_depth_3(held)
    first = failure_of(method, held, requested)
    second = failure_of(method, held, requested)
    assert first is not second and first.__notes__ is not second.__notes__
    assert first.__notes__ == second.__notes__
    assert len(second.__notes__) == (2 if batch_note else 1)


# --- long paths ---------------------------------------------------------------


def chain_keys(n):
    return ["k%d" % i for i in range(n)]


@pytest.mark.parametrize(
    "above, shown",
    [
        (12, " -> ".join("'k%d'" % i for i in range(12))),
        (13, "'k0' -> 'k1' -> 'k2' -> 'k3' -> 'k4' -> ... 3 more ... -> 'k8' -> 'k9' -> 'k10' -> 'k11' -> 'k12'"),
    ],
)
def test_a_dozen_keys_are_shown_and_a_longer_chain_is_elided(container, above, shown):
    keys = chain_keys(above)
    register_chain(container, keys, ["gone"])
    exc = failure_of(container.resolve, "k0")
    assert exc.__notes__ == ["required by: " + shown]
    assert exc.path == tuple(keys) + ("gone",)


@pytest.mark.parametrize("length", [999, 1000, 1001, 1500])
def test_the_path_field_keeps_the_ends_of_a_very_long_path(container, length):
    keys = chain_keys(length - 1)
    register_chain(container, keys, ["gone"])
    whole = tuple(keys) + ("gone",)
    for method in (container.resolve, lambda k: container.resolve_many_plan([k])):
        exc = failure_of(method, "k0")
        assert exc.path_length == length
        if length <= 1000:
            assert exc.path == whole
        else:
            assert exc.path == whole[:500] + whole[-500:]


def test_a_long_loop_is_elided_and_starts_with_its_key(container):
    keys = chain_keys(3000)
    register_chain(container, keys, ["k700"])  # a loop from k700, outside the path field's first half
    exc = failure_of(container.resolve, "k0")
    assert exc.args == (CYCLE + "k700",)
    assert exc.__notes__ == [
        "cycle: 'k700' -> 'k701' -> 'k702' -> 'k703' -> 'k704' -> ... 2,291 more ... "
        "-> 'k2996' -> 'k2997' -> 'k2998' -> 'k2999' -> 'k700'"
    ]
    assert exc.key == "k700" and exc.path_length == 3001
    assert exc.path == tuple(keys[:500]) + tuple(keys[-499:]) + ("k700",)


def test_batch_positions_are_counted_from_one_with_thousands_separated(held):
    held.register_provider("fine", lambda: "fine", False, False, [])
    missing_at_depth_1(held)
    keys = ["fine"] * 1233 + ["app"]
    for method in ("resolve_many", "resolve_many_plan"):
        exc = failure_of(getattr(held, method), keys)
        assert exc.__notes__ == ["required by: 'app'", "in %s, key 1,234 of 1,234: 'app'" % method]


MILLION = 10**6


@pytest.fixture(scope="module")
def million_chain():
    """k0 needs k1, ..., k999999; tests register the last provider's dependencies."""
    c = Container()
    keys = chain_keys(MILLION)
    register_chain(c, keys)
    return c, keys


MILLION_METHODS = [
    pytest.param(lambda c: c.resolve("k0"), None, id="resolve"),
    pytest.param(lambda c: c.resolve_many(["k0"]), "in resolve_many, key 1 of 1: 'k0'", id="resolve_many"),
    pytest.param(lambda c: c.resolve_many_plan(["k0"]), "in resolve_many_plan, key 1 of 1: 'k0'",
                 id="resolve_many_plan"),
]


def failure_and_its_size(call, *args):
    """The exception `call` raises; the bytes its fields and notes hold; and how many
    more memory blocks the interpreter's allocator holds while the exception lives
    (0 where the allocator does not count them, as under PYTHONMALLOC=malloc)."""
    gc.collect()
    before = sys.getallocatedblocks()
    exc = failure_of(call, *args)
    gc.collect()
    blocks = max(0, sys.getallocatedblocks() - before) if before else 0
    held = [exc.path, exc.key, exc.path_length, exc.__notes__, *exc.path, *exc.__notes__]
    return exc, sum(sys.getsizeof(obj) for obj in held), blocks


# What the last key of the chain needs, and what resolving k0 then raises: its type,
# message and note, and the key where it arose.
MILLION_FAILURES = {
    "missing": ("missing", KeyError, MISSING + "missing",
                "required by: 'k0' -> 'k1' -> 'k2' -> 'k3' -> 'k4' -> ... 999,990 more ... "
                "-> 'k999995' -> 'k999996' -> 'k999997' -> 'k999998' -> 'k999999'"),
    "cycle": ("k999990", RuntimeError, CYCLE + "k999990",
              "cycle: 'k999990' -> 'k999991' -> 'k999992' -> 'k999993' -> 'k999994' -> 'k999995' -> 'k999996' "
              "-> 'k999997' -> 'k999998' -> 'k999999' -> 'k999990'"),
}


@pytest.mark.parametrize("failure", list(MILLION_FAILURES))
@pytest.mark.parametrize("method, batch_note", MILLION_METHODS)
def test_failure_at_the_bottom_of_a_million_key_chain(million_chain, method, batch_note, failure):
    dep_key, exc_type, message, note = MILLION_FAILURES[failure]
    c, keys = million_chain
    c.register_provider(keys[-1], ident, False, False, [dep_key])
    exc, size, blocks = failure_and_its_size(method, c)
    assert_failure(exc, exc_type, message, [note] + ([batch_note] if batch_note else []), dep_key,
                   tuple(keys[:500]) + tuple(keys[-499:]) + (dep_key,), MILLION + 1)
    # The exception and all it holds is small: a thousand short keys, not a million.
    assert size < 200_000 and blocks < 5_000, (size, blocks)


# --- nested calls -------------------------------------------------------------

NESTED = [
    pytest.param(lambda c: c.resolve("inner"), [], id="nested resolve"),
    pytest.param(lambda c: c.resolve_many(["inner"]), ["in resolve_many, key 1 of 1: 'inner'"],
                 id="nested resolve_many"),
    pytest.param(lambda c: c.resolve_many_plan(["inner"]), ["in resolve_many_plan, key 1 of 1: 'inner'"],
                 id="nested resolve_many_plan"),
]


@pytest.mark.parametrize("method, batch_note", METHODS)
@pytest.mark.parametrize("nested, nested_notes", NESTED)
def test_a_nested_call_names_its_own_path_and_the_outer_call_adds_nothing(held, method, batch_note, nested,
                                                                            nested_notes):
    seen = []

    def calls_back(dep):
        try:
            return nested(me())
        except KeyError as exc:
            seen.append((exc, list(exc.__notes__), dict(vars(exc))))
            raise

    held.register_provider("fine", lambda: "fine", False, False, [])
    held.register_provider("dep", ident, False, False, [])
    register_chain(held, ["outer", "middle"])
    held.register_provider("middle", calls_back, False, False, ["dep"])
    register_chain(held, ["inner", "gap"], ["nowhere"])
    exc = failure_of(method, held, "outer")
    (raised, notes, fields), = seen
    assert exc is raised
    assert notes == ["required by: 'inner' -> 'gap'"] + nested_notes
    assert exc.__notes__ == notes and vars(exc) == fields
    assert_failure(exc, KeyError, MISSING + "nowhere", notes, "nowhere", ("inner", "gap", "nowhere"))


# --- a provider's own exceptions ----------------------------------------------

OWN = [
    pytest.param(lambda: KeyError(MISSING + "db_url"), id="KeyError with the missing-provider text"),
    pytest.param(lambda: RuntimeError(CYCLE + "app"), id="RuntimeError with the cycle text"),
    pytest.param(lambda: RuntimeError(async_message("job")), id="RuntimeError with the async text"),
]


@pytest.mark.parametrize("method, batch_note", METHODS)
@pytest.mark.parametrize("make", OWN)
def test_a_providers_own_exception_gets_no_field_and_no_note(held, method, batch_note, make):
    raised = make()

    def provider(*args):
        raise raised

    held.register_provider("fine", lambda: "fine", False, False, [])
    held.register_provider("leaf", ident, False, False, [])
    register_chain(held, ["app", "service"])
    held.register_provider("service", provider, False, False, ["leaf"])
    exc = failure_of(method, held, "app")
    assert exc is raised
    assert vars(exc) == {}
    assert not any(hasattr(exc, name) for name in FIELDS + ("__notes__",))


@pytest.mark.parametrize("method, batch_note", METHODS)
def test_a_providers_own_notes_stay_as_they_are(held, method, batch_note):
    raised = KeyError(MISSING + "db_url")
    raised.__notes__ = ["the provider's own note"]
    notes = raised.__notes__

    def provider():
        raise raised

    held.register_provider("fine", lambda: "fine", False, False, [])
    held.register_provider("app", ident, False, False, ["service"])
    held.register_provider("service", provider, False, False, [])
    exc = failure_of(method, held, "app")
    assert exc is raised and exc.__notes__ is notes
    assert notes == ["the provider's own note"]
    assert vars(exc) == {"__notes__": notes}


def test_get_provider_info_keeps_its_plain_key_error(container):
    exc = failure_of(container.get_provider_info, "nothing")
    assert exc.args == (MISSING + "nothing",) and vars(exc) == {}


# --- when the fields and notes cannot be made ----------------------------------

# At every depth near the recursion limit, a failure deep in a chain is raised with its
# args intact (with its fields and notes, or without any of them), or the
# interpreter's RecursionError takes its place; the container stays usable.
RECURSION_CHILD = textwrap.dedent(
    """
    import json, sys
    import _holvek_core

    c = _holvek_core.Container()
    c.register_provider("top", lambda x: x, False, False, ["mid"])
    c.register_provider("mid", lambda x: x, False, False, ["nowhere"])

    def dive(n):
        if n == 0:
            return c.resolve("top")
        return dive(n - 1)

    limit = 400
    sys.setrecursionlimit(limit)
    seen = {}
    for depth in range(limit - 40, limit + 5):
        try:
            dive(depth)
        except RecursionError:
            outcome = "RecursionError"
        except KeyError as exc:
            assert exc.args == ("No provider registered for key: nowhere",), exc.args
            outcome = " ".join(["KeyError"] + sorted(vars(exc)))
        seen[outcome] = seen.get(outcome, 0) + 1
    sys.setrecursionlimit(1000)
    c.register_provider("ok", lambda: 42, False, False, [])
    print(json.dumps([seen, c.resolve("ok")]))
    """
)


def test_near_the_recursion_limit_the_failure_is_raised_or_gives_way_to_recursion_error():
    proc = subprocess.run([sys.executable, "-c", RECURSION_CHILD], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    seen, ok = json.loads(proc.stdout)
    assert ok == 42
    assert set(seen) <= {"RecursionError", "KeyError", "KeyError __notes__ key path path_length"}, seen
    assert seen.get("KeyError __notes__ key path path_length"), seen
    assert "internal failure" not in proc.stderr
