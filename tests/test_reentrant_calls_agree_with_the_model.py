"""Random programs run on a Container and on the pure-Python model of test_model.py,
with providers that call back into the container that called them: during its own
call a provider registers and overrides other keys, begins and ends layers, sets
cached instances, resolves (one key, a batch, a planned batch), and then returns,
raises, or lets the failure of its last call pass on. Step by step the two sides
must agree on what each call gave or raised (type and args), on which providers ran
in which order with which arguments and what their own calls gave, on which object
is which (one instance for a shared singleton, a new one for every transient), on
the cache and the providers that answer afterwards, and on which of the objects
made are still alive. Once the container is dropped, nothing it was given or made
is left."""

import weakref

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from _holvek_core import Container  # noqa: E402
from conftest import HOLDER, me  # noqa: E402
from test_model import Made, Model  # noqa: E402

# Few keys, so that nested calls often meet the keys of the calls they are part of.
KEYS = ["a", "b", "c", ""]
# What set_cached stores: the same objects on both sides, told apart by position.
VALUES = tuple(Made("value%d" % i, ()) for i in range(3))
# Providers called this deep in nested programs run no program of their own, so a
# provider that resolves its own key ends; nor do those called after this many
# provider calls in one step of the script, so that no step runs for long.
PROGRAM_DEPTH = 2
CALLS_WITH_PROGRAMS = 150
ENDINGS = ["returns"] * 3 + ["raises", "passes_on"]

keys = st.sampled_from(KEYS)
key_lists = st.lists(keys, max_size=3)
batches = st.lists(keys, min_size=1, max_size=3)
plans = st.tuples(st.just("resolve_many_plan"), batches)
resolutions = st.one_of(
    st.tuples(st.just("resolve"), keys),
    st.tuples(st.just("resolve_many"), batches),
    plans,
)
changes = st.one_of(
    st.tuples(st.just("begin_override_layer"), st.just(())),
    st.tuples(st.just("end_override_layer"), st.just(())),
    st.tuples(st.just("set_cached"), st.tuples(keys, st.integers(0, len(VALUES) - 1))),
)
# Read after every step anyway; inside a provider they see the container half way.
reads = st.one_of(
    st.tuples(st.just("get_cached"), keys),
    st.tuples(st.just("get_provider_info"), keys),
)


def providers(programs, deps=key_lists, is_async=st.sampled_from([False] * 5 + [True])):
    """A provider: (singleton, is_async, ending, dep_keys, program)."""
    return st.tuples(st.booleans(), is_async, st.sampled_from(ENDINGS), deps, programs)


def registrations(programs):
    """register_provider or set_override of a provider that runs one of `programs`."""
    name = st.sampled_from(["register_provider", "register_provider", "set_override"])
    return st.tuples(name, st.tuples(keys, providers(programs)))


# Two levels: a provider registered by a provider runs calls, but registers nothing.
nested_programs = st.lists(st.one_of(resolutions, changes, reads), max_size=3)
# Registrations come up often: what they do to the calls in progress is the point.
registering = registrations(nested_programs)
programs = st.lists(st.one_of(resolutions, changes, reads, registering, registering, registering), max_size=4)


@st.composite
def scripts(draw):
    """A provider registered for every key, each depending on later keys only (so
    that most resolutions get as far as calling providers), then the calls."""
    script = []
    for i, key in enumerate(KEYS):
        later = st.lists(st.sampled_from(KEYS[i + 1:]), max_size=2) if i + 1 < len(KEYS) else st.just([])
        if i + 2 == len(KEYS):
            # Now and then more dependencies than a provider resolved without the work
            # stacks may have (on the last key alone: every use of a transient among
            # them calls its provider).
            later = st.one_of(later, later, later, st.just([KEYS[-1]] * 9))
        script.append(("register_provider", (key, draw(providers(programs, later)))))
    return script + draw(st.lists(st.one_of(resolutions, resolutions, changes, registrations(programs)),
                                 min_size=3, max_size=20))


# What a provider run by a planned batch does to the graph the order was checked for:
# it replaces a key (perhaps by an asynchronous provider, or one that depends on a key
# the plan makes later or not at all), ends the layer that holds a key, sets a cache.
rewiring = st.lists(st.one_of(registrations(st.just([])), st.just(("end_override_layer", ())), changes),
                    min_size=1, max_size=2)


@st.composite
def rewired_plans(draw):
    """Planned batches over a graph that their providers change: every key but the
    last in the base registry, depending on one or two later keys, and the last key
    in a layer alone; none asynchronous until a provider makes it so."""
    script = []
    for i, key in enumerate(KEYS[:-1]):
        later = st.lists(st.sampled_from(KEYS[i + 1:]), min_size=1, max_size=2)
        provider = providers(st.one_of(st.just([]), rewiring, rewiring), later, is_async=st.just(False))
        script.append(("register_provider", (key, draw(provider))))
    last = providers(rewiring, st.just([]), is_async=st.just(False))
    script += [("begin_override_layer", ()), ("set_override", (KEYS[-1], draw(last)))]
    # Batches of several keys, so that steps come after the providers that change them.
    large_plans = st.tuples(st.just("resolve_many_plan"), st.lists(keys, min_size=2, max_size=4))
    return script + draw(st.lists(st.one_of(large_plans, large_plans, resolutions), min_size=2, max_size=5))


class Side:
    """The container (reached through HOLDER: a provider holding it would make a
    cycle that nothing collects) or the model, with what happened on it: the log of
    provider calls and weak references to every provider and instance made for it.
    The providers and instances of both sides are numbered in the order they are
    made, so equal logs and results mean the same objects in the same places."""

    def __init__(self, target):
        self.target = target
        self.log = []
        self.made = []  # weak references, by number
        self.providers = []
        self.depth = 0
        self.calls = 0  # provider calls in this step of the script

    def canon(self, obj):
        if isinstance(obj, (list, tuple)):
            return type(obj)(self.canon(o) for o in obj)
        for i, value in enumerate(VALUES):
            if obj is value:
                return ("value", i)
        if isinstance(obj, Made):
            return ("made", obj.number, obj.label)
        if callable(obj):
            return ("provider", obj.label)
        return obj

    def provider(self, drawn):
        _, _, ending, _, program = drawn
        side, label = self, "p%d" % len(self.providers)

        def provider(*args):
            side.log.append(("called", label, side.canon(args)))
            side.calls += 1
            if side.depth < PROGRAM_DEPTH and side.calls <= CALLS_WITH_PROGRAMS:
                side.depth += 1
                try:
                    for n, call in enumerate(program):
                        if ending == "passes_on" and n == len(program) - 1:
                            side.log.append((label, call, "ok", side.canon(side.perform(call))))
                        else:
                            side.log.append((label, call) + side.outcome(call))
                finally:
                    side.depth -= 1
            if ending == "raises":
                side.log.append(("raises", label))
                raise LookupError(label)
            made = Made(label, args)
            made.number = len(side.made)
            side.made.append(weakref.ref(made))
            side.log.append(("returns", label, made.number))
            return made

        provider.label = label
        self.providers.append(weakref.ref(provider))
        return provider

    def perform(self, call):
        name, arg = call
        target = self.target()
        if name in ("register_provider", "set_override"):
            key, drawn = arg
            singleton, is_async, _, deps, _ = drawn
            return getattr(target, name)(key, self.provider(drawn), singleton, is_async, deps)
        if name == "set_cached":
            key, which = arg
            return target.set_cached(key, VALUES[which])
        if name in ("begin_override_layer", "end_override_layer"):
            return getattr(target, name)()
        return getattr(target, name)(arg)

    def outcome(self, call):
        try:
            return ("ok", self.canon(self.perform(call)))
        except Exception as exc:
            return ("raised", type(exc), exc.args)

    def state(self):
        """What answers for each key, what is cached for it, and which instances are
        alive (held by the cache, or as arguments by a cached instance)."""
        answers = [self.outcome(("get_provider_info", key)) for key in KEYS]
        cached = [self.outcome(("get_cached", key)) for key in KEYS]
        alive = [n for n, ref in enumerate(self.made) if ref() is not None]
        return answers, cached, alive


def run_on_both(script):
    """Runs the script on a container and on the model, comparing them after each
    step, then drops the container: what it held must be gone with it."""
    HOLDER[:] = [Container()]
    model = Model()
    real, modelled = Side(me), Side(lambda: model)
    try:
        for step, call in enumerate(script):
            got, expected = real.outcome(call), modelled.outcome(call)
            assert real.log == modelled.log, (step, call)
            assert got == expected, (step, call)
            assert real.state() == modelled.state(), (step, call)
            del real.log[:], modelled.log[:]
            real.calls = modelled.calls = 0
    finally:
        HOLDER.clear()
    # The container was the only holder of its providers and of the instances it
    # cached; the arguments a cached instance holds go with it.
    left = [ref() for ref in real.made + real.providers]
    assert [obj for obj in left if obj is not None] == []


SETTINGS = dict(deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@settings(max_examples=150, **SETTINGS)
@given(scripts())
def test_providers_calling_back_agree_with_the_model(script):
    run_on_both(script)


@settings(max_examples=100, **SETTINGS)
@given(rewired_plans())
def test_plans_whose_providers_change_the_graph_agree_with_the_model(script):
    run_on_both(script)
