"""Random sequences of operations run on a Container and on a small pure-Python
model of it; results, the log of provider calls and the exceptions (type and
args) must agree step by step."""

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from _holvek_core import Container  # noqa: E402

KEYS = ["a", "b", "c", "d", ""]


class Made:
    """What a provider returns: which provider made it, from which arguments."""

    def __init__(self, label, args):
        self.label = label
        self.args = args


def make_provider(label, log, fails):
    def provider(*args):
        log.append((label, tuple(map(id, args))))
        if fails:
            raise LookupError(label)
        return Made(label, args)

    return provider


class Entry:
    def __init__(self, fn, singleton, is_async, deps):
        self.fn, self.singleton, self.is_async, self.deps = fn, singleton, is_async, list(deps)
        self.has_cached, self.cached = False, None


class Model:
    def __init__(self):
        self.base = {}
        self.layers = []

    def maps(self):
        return list(reversed(self.layers)) + [self.base]

    def find(self, key):
        for m in self.maps():
            if key in m:
                return m[key]
        return None

    def singleton_entry(self, key):
        for m in self.maps():
            if key in m and m[key].singleton:
                return m[key]
        return None

    @staticmethod
    def missing(key):
        return KeyError("No provider registered for key: " + key)

    @staticmethod
    def is_async(key):
        return RuntimeError("Provider for key '%s' is async and requires async resolution" % key)

    def holds(self, key, entry):
        """Whether `entry` is still in one of the maps, under `key`."""
        return any(m.get(key) is entry for m in self.maps())

    def call(self, key, entry, args):
        made = entry.fn(*args)
        # A singleton's new instance goes to the entry that was called, if the callable
        # left it in place; an instance put there while the callable ran stays and is
        # returned instead.
        if entry.singleton and self.holds(key, entry):
            if entry.has_cached:
                return entry.cached
            entry.has_cached, entry.cached = True, made
        return made

    def resolve_key(self, key, path):
        if key in path:
            raise RuntimeError("Dependency cycle detected at key: " + key)
        entry = self.find(key)
        if entry is None:
            raise self.missing(key)
        if entry.singleton and entry.has_cached:
            return entry.cached
        if entry.is_async:
            raise self.is_async(key)
        args = [self.resolve_key(d, path | {key}) for d in entry.deps]
        return self.call(key, entry, args)

    def resolve(self, key):
        return self.resolve_key(key, frozenset())

    def resolve_many(self, keys):
        return [self.resolve(k) for k in keys]

    def resolve_many_plan(self, keys):
        order, marks = [], {}

        def visit(key):
            if marks.get(key) == "busy":
                raise RuntimeError("Dependency cycle detected at key: " + key)
            if marks.get(key) == "done":
                return
            marks[key] = "busy"
            entry = self.find(key)
            if entry is None:
                raise self.missing(key)
            if entry.is_async:
                raise self.is_async(key)
            for d in entry.deps:
                visit(d)
            marks[key] = "done"
            order.append(key)

        for k in keys:
            visit(k)
        # Each step looks its key up again: a provider run by an earlier step may have
        # changed the registry or the layers since the order was checked. A dependency
        # is taken from the step that made it, which must come before.
        position = {key: i for i, key in enumerate(order)}
        results = []
        for i, key in enumerate(order):
            entry = self.find(key)
            if entry is None:
                raise self.missing(key)
            if entry.singleton and entry.has_cached:
                results.append(entry.cached)
                continue
            if entry.is_async:
                raise self.is_async(key)
            args = []
            for d in entry.deps:
                if position.get(d, i) >= i:
                    raise RuntimeError("Internal error: dependency %s of key %s has no instance "
                                       "during plan execution" % (d, key))
                args.append(results[position[d]])
            results.append(self.call(key, entry, args))
        return [results[position[k]] for k in keys]

    def register_provider(self, key, fn, singleton, is_async, deps):
        self.base[key] = Entry(fn, singleton, is_async, deps)

    def set_override(self, key, fn, singleton, is_async, deps):
        if self.layers:
            self.layers[-1][key] = Entry(fn, singleton, is_async, deps)

    def begin_override_layer(self):
        self.layers.append({})

    def end_override_layer(self):
        if self.layers:
            self.layers.pop()

    def get_provider_info(self, key):
        entry = self.find(key)
        if entry is None:
            raise self.missing(key)
        return (entry.fn, entry.singleton, entry.is_async, list(entry.deps))

    def get_cached(self, key):
        for m in self.maps():
            if key in m and m[key].has_cached:
                return m[key].cached
        return None

    def set_cached(self, key, value):
        entry = self.singleton_entry(key)
        if entry is None:
            raise RuntimeError("Cannot set cache for non-singleton or unknown key: " + key)
        entry.has_cached, entry.cached = True, value


keys = st.sampled_from(KEYS)
key_lists = st.lists(keys, max_size=4)
provider_args = st.tuples(keys, st.booleans(), st.booleans(), st.booleans(), key_lists)
operations = st.one_of(
    st.tuples(st.just("register_provider"), provider_args),
    st.tuples(st.just("set_override"), provider_args),
    st.tuples(st.just("begin_override_layer"), st.just(())),
    st.tuples(st.just("end_override_layer"), st.just(())),
    st.tuples(st.just("resolve"), keys),
    st.tuples(st.just("resolve_many"), key_lists),
    st.tuples(st.just("resolve_many_plan"), key_lists),
    st.tuples(st.just("get_provider_info"), keys),
    st.tuples(st.just("get_cached"), keys),
    st.tuples(st.just("set_cached"), st.tuples(keys, st.integers(0, 3))),
)


def outcome(call):
    try:
        return "ok", call()
    except Exception as exc:
        return "raised", (type(exc), exc.args)


@settings(max_examples=300, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(operations, max_size=40))
def test_container_agrees_with_the_model(ops):
    real, model = Container(), Model()
    real_log, model_log = [], []
    # Identity of what each side made, by position: the n-th object made by the
    # real container must correspond to the n-th made by the model.
    real_ids, model_ids = {}, {}
    values = [object() for _ in range(4)]
    n_providers = 0

    def canon(obj, ids, log_side):
        if obj is None or isinstance(obj, (bool, int, str)):
            return obj
        if isinstance(obj, Made):
            return ("made", obj.label, tuple(canon(a, ids, log_side) for a in obj.args))
        if obj in values:
            return ("value", values.index(obj))
        return ("provider", obj.__name__)

    for name, arg in ops:
        if name in ("register_provider", "set_override"):
            key, singleton, is_async, fails, deps = arg
            label = "p%d" % n_providers
            n_providers += 1
            real_fn = make_provider(label, real_log, fails)
            model_fn = make_provider(label, model_log, fails)
            real_fn.__name__ = model_fn.__name__ = label
            r = outcome(lambda: getattr(real, name)(key, real_fn, singleton, is_async, deps))
            m = outcome(lambda: getattr(model, name)(key, model_fn, singleton, is_async, deps))
        elif name == "set_cached":
            key, which = arg
            r = outcome(lambda: real.set_cached(key, values[which]))
            m = outcome(lambda: model.set_cached(key, values[which]))
        elif name in ("begin_override_layer", "end_override_layer"):
            r = outcome(getattr(real, name))
            m = outcome(getattr(model, name))
        else:
            r = outcome(lambda: getattr(real, name)(arg))
            m = outcome(lambda: getattr(model, name)(arg))

        assert r[0] == m[0], (name, arg, r, m)
        if r[0] == "raised":
            assert r[1] == m[1], (name, arg)
        else:
            assert canon_tree(r[1], canon, real_ids) == canon_tree(m[1], canon, model_ids), (name, arg)
            assert same_identity(r[1], m[1]), (name, arg)
        assert [label for label, _ in real_log] == [label for label, _ in model_log], (name, arg)
        # Arguments passed to providers: the same sharing pattern on both sides.
        assert shape_of_args(real_log) == shape_of_args(model_log), (name, arg)


def canon_tree(obj, canon, ids):
    if isinstance(obj, (list, tuple)):
        return type(obj)(canon_tree(o, canon, ids) for o in obj)
    return canon(obj, ids, None)


def same_identity(a, b):
    """Positions in a result that hold the same object hold the same object on
    both sides."""
    if not isinstance(a, list):
        return True
    return [[x is y for y in a] for x in a] == [[x is y for y in b] for x in b]


def shape_of_args(log):
    seen = {}
    return [(label, tuple(seen.setdefault(i, len(seen)) for i in ids)) for label, ids in log]
