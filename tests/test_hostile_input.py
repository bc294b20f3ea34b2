"""Hostile arguments: str subclasses that lie about equality, hashing and their
text, sequences whose protocol methods raise or lie, unusual key texts, very
large keys and key lists, numpy booleans, types whose __qualname__ is not text.

Every case checks the outcome and then that the container was left exactly as
it was and still answers."""

import json
import subprocess
import sys
import textwrap

import pytest

from _holvek_core import Container

from conftest import StandIn, numpy_case


class Made:
    def __init__(self, *args):
        self.args = args


def fresh_container():
    """A container with a little of everything: a cached singleton, a plain
    provider with a dependency, and an open layer overriding one key."""
    c = Container()
    c.register_provider("config", Made, True, False, [])
    c.register_provider("repo", Made, False, False, ["config"])
    c.register_provider("svc", Made, False, False, ["repo", "config"])
    c.begin_override_layer()
    c.set_override("svc", StandIn("svc-override"), False, False, [])
    config = c.resolve("config")
    return c, config


def state_of(c):
    """What the container answers for its keys, without changing anything."""
    return {
        key: (c.get_provider_info(key), c.get_cached(key))
        for key in ("config", "repo", "svc")
    }


def assert_unchanged(c, before, config):
    assert state_of(c) == before
    assert c.resolve("config") is config
    repo = c.resolve("repo")
    assert type(repo) is Made and repo.args == (config,)
    assert c.resolve("svc").label == "svc-override()"
    with pytest.raises(KeyError):
        c.resolve("never-registered")


@pytest.fixture
def busy():
    c, config = fresh_container()
    before = state_of(c)
    yield c
    assert_unchanged(c, before, config)


# --- str subclasses --------------------------------------------------------


class LyingStr(str):
    """Equal to everything, one hash for all, and a __str__ that lies."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    def __hash__(self):
        return 0

    def __str__(self):
        return "lie"

    def __repr__(self):
        return "lie"

    def encode(self, *args, **kwargs):
        raise AssertionError("a key is read without calling encode()")


class StrRaises(str):
    """A str whose __str__ and __repr__ raise."""

    def __str__(self):
        raise Boom("__str__ of a keyword name")

    __repr__ = __str__


class TestStrSubclassKeys:
    def test_keys_are_their_text_not_their_methods(self, busy):
        busy.register_provider(LyingStr("alpha"), StandIn("a"), False, False, [LyingStr("beta")])
        busy.register_provider("beta", StandIn("b"), False, False, [])
        # The subclass's __eq__ would match any key; the container compares text.
        with pytest.raises(KeyError) as info:
            busy.resolve(LyingStr("gamma"))
        assert info.value.args == ("No provider registered for key: gamma",)
        info = busy.get_provider_info("alpha")
        assert info[3] == ["beta"]
        assert type(info[3][0]) is str
        assert busy.resolve(LyingStr("alpha")).label == "a()"
        assert busy.resolve_many_plan([LyingStr("alpha"), "alpha"])[0].label == "a()"

    def test_messages_use_the_keys_text(self, busy):
        busy.register_provider(LyingStr("loop"), StandIn(), False, False, [LyingStr("loop")])
        with pytest.raises(RuntimeError) as info:
            busy.resolve("loop")
        assert info.value.args == ("Dependency cycle detected at key: loop",)
        with pytest.raises(RuntimeError) as info:
            busy.set_cached(LyingStr("repo"), 1)
        assert info.value.args == ("Cannot set cache for non-singleton or unknown key: repo",)

    def test_keyword_names_given_as_str_subclasses(self, busy):
        assert busy.get_cached(**{LyingStr("key"): "config"}) is busy.resolve("config")
        with pytest.raises(TypeError) as info:
            busy.get_cached(**{LyingStr("kee"): "config"})
        assert info.value.args[0].startswith("Container.get_cached() got an unexpected keyword argument '")

    # A name that is a str subclass with a hash of its own gets past the interpreter's
    # check of a ** merge for names given twice: the second value must be refused, as a
    # Python function of the same parameters refuses it, not bound in place of the first.
    TWICE = [
        ("resolve", (), {"key": "config"}, "key"),
        ("get_cached", (), {"key": "config"}, "key"),
        ("get_provider_info", (), {"key": "config"}, "key"),
        ("resolve_many", (), {"keys": ["config"]}, "keys"),
        ("resolve_many_plan", (), {"keys": ["config"]}, "keys"),
        ("set_cached", ("config",), {"value": 1}, "value"),
        ("register_provider", ("svc",), {"callable": Made, "singleton": False, "is_async": False, "dep_keys": []},
         "callable"),
        ("set_override", (), {"key": "config", "callable": Made, "singleton": False, "is_async": False,
                              "dep_keys": []}, "key"),
        ("set_override", (), {"key": "config", "callable": Made, "singleton": False, "is_async": False,
                              "dep_keys": []}, "dep_keys"),
    ]

    @pytest.mark.parametrize("method, args, kwargs, twice", TWICE)
    def test_a_keyword_given_twice_is_refused(self, busy, method, args, kwargs, twice):
        class Name(str):
            def __hash__(self):
                return 1

        # The values given second are counted exactly, so none is immortal (from 3.12 on a
        # literal str is interned, and interned strings and small ints are): a build for an
        # older stable ABI can move an immortal's count on a 32-bit interpreter.
        other = {"key": "".join(["re", "po"]), "keys": ["repo"], "value": object(), "callable": StandIn("second"),
                 "dep_keys": ["svc"]}
        merged = dict(kwargs)
        merged[Name(twice)] = other[twice]
        assert len(merged) == len(kwargs) + 1  # both names reach the call
        params = {
            "resolve": "key", "get_cached": "key", "get_provider_info": "key", "resolve_many": "keys",
            "resolve_many_plan": "keys", "set_cached": "key, value",
            "register_provider": "key, callable, singleton, is_async, dep_keys",
            "set_override": "key, callable, singleton, is_async, dep_keys",
        }[method]
        namespace = {}
        exec("def %s(%s): pass" % (method, params), namespace)
        with pytest.raises(TypeError) as python_info:
            namespace[method](*args, **merged)
        expected = "Container.%s() got multiple values for argument '%s'" % (method, twice)
        assert "Container." + str(python_info.value) == expected
        second = other[twice]
        held = sys.getrefcount(second)
        with pytest.raises(TypeError) as info:
            getattr(busy, method)(*args, **merged)
        assert type(info.value) is TypeError
        assert info.value.args == (expected,)
        # The second value was neither bound nor kept: `busy` checks that nothing
        # changed, and the call holds no reference to the value given second.
        assert sys.getrefcount(second) == held

    @pytest.mark.parametrize("method", ["resolve", "get_cached", "register_provider", "set_cached"])
    @pytest.mark.parametrize("name_type", [LyingStr, StrRaises], ids=["lying __str__", "raising __str__"])
    def test_an_unexpected_keyword_is_named_by_its_text(self, busy, method, name_type):
        # The message shows the name as given, as the interpreter's own binding does,
        # not what the name's __str__ makes of it.
        with pytest.raises(TypeError) as info:
            getattr(busy, method)(**{name_type("kee\ud800"): "config"})
        assert info.value.args == ("Container.%s() got an unexpected keyword argument 'kee\ud800'" % method,)

    @pytest.mark.parametrize("method", ["resolve", "get_cached", "get_provider_info"])
    @pytest.mark.parametrize("eq", ["equal to all", "raising"])
    def test_keyword_name_methods_are_not_called(self, busy, method, eq):
        # A name with the hash of "key": a lookup of "key" among the keyword names by
        # equality would ask its __eq__, which claims a match or raises. Names are
        # compared by text, so "kee" is an unexpected keyword, and "key" binds.
        called = []

        class Name(str):
            def __hash__(self):
                return hash("key")

            def __eq__(self, other):
                called.append(other)
                if eq == "raising":
                    raise KeyboardInterrupt("a keyword name's __eq__")
                return True

        with pytest.raises(TypeError) as info:
            getattr(busy, method)(**{Name("kee"): "config"})
        assert info.value.args[0] == "Container.%s() got an unexpected keyword argument 'kee'" % method
        assert getattr(busy, method)(**{Name("key"): "config"}) == getattr(busy, method)("config")
        assert called == []


# --- key lists whose protocol methods misbehave ----------------------------


class Boom(Exception):
    pass


class SeqLenRaises:
    def __init__(self, make_exc):
        self.make_exc = make_exc

    def __len__(self):
        raise self.make_exc()

    def __getitem__(self, i):
        if i < 2:
            return "k%d" % i
        raise IndexError(i)


class SeqLenLies:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i < 2:
            return "k%d" % i
        raise IndexError(i)


class SeqGetitemRaises:
    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise self.exc
        return "k%d" % i


class SeqIterRaises:
    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 1

    def __getitem__(self, i):
        return "k0"

    def __iter__(self):
        raise self.exc


class SeqIterNotIterator:
    def __getitem__(self, i):
        return "k0"

    def __iter__(self):
        return 42


def iter_refusal(obj):
    """The interpreter's own text for iter() of an object whose __iter__ returns no
    iterator: its wording changed in 3.15."""
    try:
        iter(obj)
    except TypeError as exc:
        return str(exc)
    raise AssertionError("iter() took an object whose __iter__ returns no iterator")


class SeqIterStopsLate:
    """An iterator that raises after yielding good items."""

    def __getitem__(self, i):
        return "k0"

    def __iter__(self):
        yield "k0"
        yield "k1"
        raise Boom("mid-iteration")


class Caused(TypeError):
    pass


def type_error_with_cause():
    exc = TypeError("inner text")
    exc.__cause__ = LookupError("the cause")
    return exc


# A length only sizes the room reserved for the keys: one that lies, or an Exception
# from __len__ (TypeError and ValueError included), leaves the list to be read through
# iteration. What is not an Exception ends the call (below).
ACCEPTED_LISTS = [
    ("len-raises", SeqLenRaises(lambda: Boom("len"))),
    ("len-raises-type-error", SeqLenRaises(lambda: TypeError("len"))),
    ("len-raises-value-error", SeqLenRaises(lambda: ValueError("len"))),
    ("len-huge", SeqLenLies(sys.maxsize)),
    ("len-zero", SeqLenLies(0)),
    ("len-negative", SeqLenLies(-5)),
]


@pytest.mark.parametrize("method", ["register_provider", "set_override"])
@pytest.mark.parametrize("seq", [s for _, s in ACCEPTED_LISTS], ids=[n for n, _ in ACCEPTED_LISTS])
def test_a_length_that_fails_or_lies_changes_nothing(busy, method, seq):
    getattr(busy, method)("lenkey", StandIn(), False, False, seq)
    assert busy.get_provider_info("lenkey")[3] == ["k0", "k1"]


@pytest.mark.parametrize(
    "seq, exc_type, args",
    [
        (SeqLenRaises(lambda: KeyboardInterrupt("len")), KeyboardInterrupt, ("len",)),
        (SeqLenRaises(lambda: SystemExit(3)), SystemExit, (3,)),
        (SeqGetitemRaises(Boom("item")), Boom, ("item",)),
        (SeqGetitemRaises(Caused("sub")), Caused, ("sub",)),
        (SeqIterRaises(Boom("iter")), Boom, ("iter",)),
        (SeqIterRaises(KeyError("k")), KeyError, ("k",)),
        (SeqIterStopsLate(), Boom, ("mid-iteration",)),
        (SeqGetitemRaises(TypeError("exact")), TypeError, ("argument 'keys': exact",)),
        (SeqIterNotIterator(), TypeError, ("argument 'keys': " + iter_refusal(SeqIterNotIterator()),)),
    ],
    ids=["len-keyboard-interrupt", "len-system-exit", "getitem-boom", "getitem-typeerror-subclass", "iter-boom",
         "iter-keyerror", "iter-late", "getitem-typeerror", "iter-not-iterator"],
)
@pytest.mark.parametrize("method", ["resolve_many", "resolve_many_plan"])
def test_failing_key_lists_raise_their_own_exception(busy, seq, exc_type, args, method):
    with pytest.raises(BaseException) as info:
        getattr(busy, method)(seq)
    assert type(info.value) is exc_type
    assert info.value.args == args


def test_exact_type_error_from_a_key_list_keeps_its_cause(busy):
    with pytest.raises(TypeError) as info:
        busy.register_provider("k", StandIn(), False, False, SeqIterRaises(type_error_with_cause()))
    assert info.value.args == ("argument 'dep_keys': inner text",)
    assert type(info.value.__cause__) is LookupError
    assert info.value.__cause__.args == ("the cause",)
    with pytest.raises(KeyError):
        busy.get_provider_info("k")


class ReentrantList:
    """A key list whose iteration registers the very key being registered."""

    def __init__(self, container, key):
        self.container = container
        self.key = key

    def __getitem__(self, i):
        raise AssertionError("read through __iter__")

    def __iter__(self):
        self.container.register_provider(self.key, StandIn("from-iter"), False, False, [])
        yield "config"


def test_key_list_that_changes_the_container_while_converted(busy):
    # Conversion runs before the container is locked, so the call made by the
    # iterator completes first and the outer registration replaces it.
    outer = StandIn("outer")
    seq = ReentrantList(busy, "reent")
    busy.register_provider("reent", outer, False, False, seq)
    assert busy.get_provider_info("reent") == (outer, False, False, ["config"])
    assert busy.resolve("reent").label == "outer()"
    seq.container = None


# --- keyword values replaced while the call converts them ----------------------

# Run in a child interpreter, one case each: a value read after it was freed may end
# the process. The dict that `f(**{...})` makes is the only holder of the values given
# besides the call, and the collector hands it to Python code run by a conversion (a
# numpy-like flag's __bool__, a key list's __len__), which replaces them by new objects.
REPLACING_CHILD = textwrap.dedent(
    """
    import gc, json, sys
    from _holvek_core import Container

    class ReplacesKeywords:
        def __init__(self, names):
            self.names = names
            self.replaced = False

        def replace(self, owner):
            for d in gc.get_referrers(owner):
                if type(d) is dict and any(v is owner for v in d.values()):
                    for name in self.names:
                        d[name] = ["replaced"] if name in ("dep_keys", "keys") else False
                    self.replaced = True

    def numpy_like_flag(replacer):
        # converted through its type's __bool__, as a numpy boolean is
        def to_bool(self):
            replacer.replace(self)
            return True
        return type("bool_", (), {"__module__": "numpy", "__bool__": to_bool})()

    class KeysReplacingOnLen:
        def __init__(self, replacer, keys):
            self.replacer, self.keys = replacer, keys
        def __len__(self):
            self.replacer.replace(self)
            return len(self.keys)
        def __getitem__(self, i):
            return self.keys[i]
        def __iter__(self):
            return iter(self.keys)

    DEPS = ["dep-0", "dep-1", "dep-2"]
    method, where = sys.argv[1], sys.argv[2]
    c = Container()
    c.begin_override_layer()
    if where == "flag":
        replacer = ReplacesKeywords(["is_async", "dep_keys"])
        values = lambda: {"singleton": numpy_like_flag(replacer),
                          "is_async": numpy_like_flag(ReplacesKeywords([])), "dep_keys": list(DEPS)}
    else:
        replacer = ReplacesKeywords(["keys" if method.startswith("resolve") else "dep_keys"])
        values = lambda: {"singleton": False, "is_async": False, "dep_keys": KeysReplacingOnLen(replacer, DEPS)}
    if method.startswith("resolve"):
        for key in DEPS:
            c.register_provider(key, lambda key=key: key.upper(), False, False, [])
        # made in the call, so that its keyword dict alone holds the key list
        result = getattr(c, method)(**{"keys": KeysReplacingOnLen(replacer, DEPS)})
    else:
        # made in the call, so that its keyword dict alone holds the values
        getattr(c, method)(key="kw", callable=len, **values())
        result = list(c.get_provider_info("kw")[1:])
    print(json.dumps({"replaced": replacer.replaced, "result": result}))
    """
)


@pytest.mark.parametrize(
    "method, where, result",
    [("register_provider", "flag", [True, True, ["dep-0", "dep-1", "dep-2"]]),
     ("register_provider", "key list", [False, False, ["dep-0", "dep-1", "dep-2"]]),
     ("set_override", "flag", [True, True, ["dep-0", "dep-1", "dep-2"]]),
     ("set_override", "key list", [False, False, ["dep-0", "dep-1", "dep-2"]]),
     ("resolve_many", "key list", ["DEP-0", "DEP-1", "DEP-2"]),
     ("resolve_many_plan", "key list", ["DEP-0", "DEP-1", "DEP-2"])],
)
def test_keyword_values_replaced_while_the_call_converts_them(method, where, result):
    # The call converts the values it was given, which it keeps alive, whatever Python
    # code run by the conversion does to the dict they came in.
    proc = subprocess.run([sys.executable, "-c", REPLACING_CHILD, method, where], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert json.loads(proc.stdout) == {"replaced": True, "result": result}


# --- unusual and large keys -------------------------------------------------

ODD_KEYS = [
    ("nul", "a\x00b"),
    ("only-nul", "\x00"),
    ("empty", ""),
    ("astral", "\U0001f600"),
    ("combining", "e\u0301"),
    ("bidi", "\u202eabc"),
    ("megabyte", "m" * (1 << 20)),
    ("megabyte-nul", "\x00" * (1 << 20)),
]


@pytest.mark.parametrize("key", [k for _, k in ODD_KEYS], ids=[n for n, _ in ODD_KEYS])
def test_odd_keys_are_ordinary_keys(busy, key):
    with pytest.raises(KeyError) as info:
        busy.resolve(key)
    assert info.value.args == ("No provider registered for key: " + key,)
    busy.register_provider(key, StandIn("odd"), True, False, ["config"])
    # A key that differs only after the NUL or in the last character is another key.
    for other in (key + "\x00", key[:-1]):
        if other != key:
            with pytest.raises(KeyError):
                busy.get_provider_info(other)
    made = busy.resolve(key)
    assert busy.resolve_many_plan([key, key]) == [made, made]
    assert busy.get_cached(key) is made
    assert busy.get_provider_info("svc")[0].label == "svc-override"
    busy.register_provider("needs-odd", StandIn(), False, False, [key, "missing" + key])
    with pytest.raises(KeyError) as info:
        busy.resolve("needs-odd")
    assert info.value.args == ("No provider registered for key: missing" + key,)


@pytest.mark.parametrize(
    "key",
    ["\ud800", "ok\udfff", "\udc80" * 1000],
    ids=["lone-high", "lone-low", "many"],
)
@pytest.mark.parametrize(
    "call",
    [
        lambda c, k: c.resolve(k),
        lambda c, k: c.set_cached(k, 1),
        lambda c, k: c.register_provider(k, StandIn(), False, False, []),
        lambda c, k: c.register_provider("fine", StandIn(), False, False, ["config", k]),
        lambda c, k: c.resolve_many_plan(["config", k]),
    ],
    ids=["resolve", "set_cached", "register-key", "register-dep", "plan"],
)
def test_lone_surrogates_are_refused_without_change(busy, key, call):
    with pytest.raises(UnicodeEncodeError):
        call(busy, key)
    with pytest.raises(KeyError):
        busy.get_provider_info("fine")


def test_a_million_dependency_keys(busy):
    calls = []

    def count(*args):
        calls.append(len(args))
        return len(set(map(id, args)))

    busy.register_provider("many", count, False, False, ["config"] * 1_000_000)
    assert busy.resolve("many") == 1
    assert busy.resolve_many_plan(["many"]) == [1]
    assert calls == [1_000_000, 1_000_000]
    assert len(busy.get_provider_info("many")[3]) == 1_000_000

    busy.register_provider("leaf", Made, False, False, [])
    busy.register_provider("fan", count, False, False, ["leaf"] * 1_000_000)
    # resolve makes the non-singleton leaf once per occurrence, the plan once.
    assert busy.resolve("fan") == 1_000_000
    assert busy.resolve_many_plan(["fan"]) == [1]

    distinct = ["dep%d" % i for i in range(1_000_000)]
    busy.register_provider("wide", count, False, False, distinct)
    with pytest.raises(KeyError) as info:
        busy.resolve("wide")
    assert info.value.args == ("No provider registered for key: dep0",)
    with pytest.raises(KeyError) as info:
        busy.resolve_many_plan(["config", "wide"])
    assert info.value.args == ("No provider registered for key: dep0",)
    assert calls == [1_000_000, 1_000_000, 1_000_000, 1_000_000]


# --- flags --------------------------------------------------------------------


@pytest.mark.parametrize(
    "flag, expected",
    [numpy_case(lambda np: (np.bool_(True), True), "bool_-true"),
     numpy_case(lambda np: (np.bool_(False), False), "bool_-false"),
     numpy_case(lambda np: (np.True_, True), "True_"), numpy_case(lambda np: (np.False_, False), "False_"),
     numpy_case(lambda np: (np.array([True])[0], True), "array-item")],
    ids=["bool_-true", "bool_-false", "True_", "False_", "array-item"],
)
def test_numpy_booleans_are_flags(busy, flag, expected):
    busy.register_provider("np", Made, flag, flag, [])
    assert busy.get_provider_info("np")[1:3] == (expected, expected)
    assert type(busy.get_provider_info("np")[1]) is bool


@pytest.mark.parametrize(
    "flag, type_name",
    [numpy_case(lambda np: (np.array(True), "ndarray"), "0d-array"),
     numpy_case(lambda np: (np.int8(1), type(np.int8(1)).__qualname__), "int8"),
     numpy_case(lambda np: (np.float64(0.0), "float64"), "float64"),
     (1, "int"), (0, "int"), (None, "NoneType"), ("True", "str")],
    ids=["0d-array", "int8", "float64", "one", "zero", "None", "text"],
)
def test_other_truthy_objects_are_refused(busy, flag, type_name):
    with pytest.raises(TypeError) as info:
        busy.set_override("svc", StandIn(), True, flag, [])
    assert info.value.args == ("argument 'is_async': '%s' object cannot be converted to 'bool'" % type_name,)


# --- types whose __qualname__ is not text ---------------------------------------


class QualnameInt(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return super().__getattribute__(name)


class QualnameLyingStr(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return LyingStr("Odd")
        return super().__getattribute__(name)


class QualnameRaises(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise Boom("no qualname")
        return super().__getattribute__(name)


ODD_TYPES = [
    ("int", QualnameInt("X", (), {})(), "<failed to extract type name>"),
    ("raises", QualnameRaises("X", (), {})(), "<failed to extract type name>"),
]


CONVERSIONS = pytest.mark.parametrize(
    "call, prefix, target",
    [
        (lambda c, o: c.resolve(o), "key", "str"),
        (lambda c, o: c.register_provider("k", StandIn(), o, False, []), "singleton", "bool"),
        (lambda c, o: c.resolve_many(o), "keys", "Sequence"),
        (lambda c, o: c.resolve_many_plan(["config", o]), "keys", "str"),
    ],
    ids=["key", "flag", "key-list", "key-list-item"],
)


@pytest.mark.parametrize("obj, shown", [(o, s) for _, o, s in ODD_TYPES], ids=[n for n, _, _ in ODD_TYPES])
@CONVERSIONS
def test_unreadable_qualname_is_named_by_a_placeholder(busy, obj, shown, call, prefix, target):
    with pytest.raises(TypeError) as info:
        call(busy, obj)
    assert info.value.args == ("argument '%s': '%s' object cannot be converted to '%s'" % (prefix, shown, target),)
    with pytest.raises(KeyError):
        busy.get_provider_info("k")


@CONVERSIONS
def test_a_qualname_given_as_a_str_subclass_is_shown_by_its_text(busy, call, prefix, target):
    # Its text, not what its __str__ makes of it.
    with pytest.raises(TypeError) as info:
        call(busy, QualnameLyingStr("X", (), {})())
    assert info.value.args == ("argument '%s': 'Odd' object cannot be converted to '%s'" % (prefix, target),)
    with pytest.raises(KeyError):
        busy.get_provider_info("k")
