"""Binding of call arguments to parameters and conversion of each argument."""

import re
import sys

import pytest

from _holvek_core import Container

from conftest import failure_type, numpy_case

PROVIDER_PARAMS = ["key", "callable", "singleton", "is_async", "dep_keys"]

PARAMS = {
    "register_provider": PROVIDER_PARAMS,
    "resolve": ["key"],
    "resolve_many": ["keys"],
    "resolve_many_plan": ["keys"],
    "set_override": PROVIDER_PARAMS,
    "get_provider_info": ["key"],
    "get_cached": ["key"],
    "set_cached": ["key", "value"],
}


def cpython_text(method, args, kwargs):
    """What CPython reports for a Python function with the same parameters."""
    namespace = {}
    exec("def %s(%s): pass" % (method, ", ".join(PARAMS[method])), namespace)
    try:
        namespace[method](*args, **kwargs)
    except TypeError as exc:
        # Newer interpreters append a spelling suggestion; the rest is what counts.
        return "Container." + re.sub(r"\. Did you mean '.*'\?$", "", str(exc))
    raise AssertionError("the reference function accepted the arguments")


def provider():
    return "made"


class TestBinding:
    # (method, args, kwargs, expected text, whether CPython's rules give the same text)
    CASES = [
        ("resolve", (), {}, "Container.resolve() missing 1 required positional argument: 'key'", True),
        # "arguments" stays plural for one parameter (CPython says "argument").
        ("resolve", ("a", "b"), {}, "Container.resolve() takes 1 positional arguments but 2 were given", False),
        ("get_cached", ("a", "b", "c"), {}, "Container.get_cached() takes 1 positional arguments but 3 were given", False),
        ("resolve", ("a",), {"key": "b"}, "Container.resolve() got multiple values for argument 'key'", True),
        ("resolve", (), {"zzz": 1}, "Container.resolve() got an unexpected keyword argument 'zzz'", True),
        ("resolve", (), {"Key": "a"}, "Container.resolve() got an unexpected keyword argument 'Key'", True),
        ("resolve", (), {"key\x00": "a"}, "Container.resolve() got an unexpected keyword argument 'key\x00'", True),
        # The first offending keyword in the order the caller wrote them is reported.
        ("resolve", ("a",), {"zzz": 1, "key": "b"}, "Container.resolve() got an unexpected keyword argument 'zzz'", True),
        ("resolve", ("a",), {"key": "b", "zzz": 1}, "Container.resolve() got multiple values for argument 'key'", True),
        (
            "register_provider",
            ("k", provider),
            {"dep_keys": [], "zzz": 1, "key": "k"},
            "Container.register_provider() got an unexpected keyword argument 'zzz'",
            True,
        ),
        (
            "register_provider",
            ("k", provider),
            {"dep_keys": [], "key": "k", "zzz": 1},
            "Container.register_provider() got multiple values for argument 'key'",
            True,
        ),
        # Too many positional arguments is found before any keyword is looked at
        # (CPython looks at the keywords first).
        ("resolve", ("a", "b"), {"zzz": 1}, "Container.resolve() takes 1 positional arguments but 2 were given", False),
        (
            "set_cached",
            ("a", 1, 2),
            {"key": "x"},
            "Container.set_cached() takes 2 positional arguments but 3 were given",
            False,
        ),
        # Keywords whose names cannot be turned into UTF-8 name no parameter.
        ("resolve", ("a",), {"\udcff": 1}, "Container.resolve() got an unexpected keyword argument '\udcff'", True),
        (
            "resolve",
            (),
            {"\udcff": 1, "key": "a"},
            "Container.resolve() got an unexpected keyword argument '\udcff'",
            True,
        ),
        (
            "register_provider",
            ("k", provider, True),
            {},
            "Container.register_provider() missing 2 required positional arguments: 'is_async' and 'dep_keys'",
            True,
        ),
        (
            "register_provider",
            ("k", provider),
            {},
            "Container.register_provider() missing 3 required positional arguments: 'singleton', 'is_async', and 'dep_keys'",
            True,
        ),
        (
            "register_provider",
            (),
            {"key": "k"},
            "Container.register_provider() missing 4 required positional arguments: "
            "'callable', 'singleton', 'is_async', and 'dep_keys'",
            True,
        ),
        (
            "register_provider",
            ("k",),
            {"singleton": True},
            "Container.register_provider() missing 3 required positional arguments: 'callable', 'is_async', and 'dep_keys'",
            True,
        ),
        # Binding comes before conversion: the bad key is not looked at.
        (
            "register_provider",
            (1, provider, 1),
            {},
            "Container.register_provider() missing 2 required positional arguments: 'is_async' and 'dep_keys'",
            True,
        ),
        (
            "register_provider",
            ("k", provider, True, False, [], 6),
            {},
            "Container.register_provider() takes 5 positional arguments but 6 were given",
            True,
        ),
        (
            "register_provider",
            ("k", provider, True, False, []),
            {"x": 1},
            "Container.register_provider() got an unexpected keyword argument 'x'",
            True,
        ),
        (
            "set_override",
            ("k", provider, True, False),
            {"dep_keys": [], "is_async": False},
            "Container.set_override() got multiple values for argument 'is_async'",
            True,
        ),
        ("set_cached", ("k",), {}, "Container.set_cached() missing 1 required positional argument: 'value'", True),
        ("set_cached", (), {"value": 1}, "Container.set_cached() missing 1 required positional argument: 'key'", True),
        ("set_cached", ("k", 1, 2), {}, "Container.set_cached() takes 2 positional arguments but 3 were given", True),
        (
            "set_cached",
            ("k",),
            {"value": 1, "key": "k"},
            "Container.set_cached() got multiple values for argument 'key'",
            True,
        ),
        ("resolve_many", (), {"key": ["a"]}, "Container.resolve_many() got an unexpected keyword argument 'key'", True),
    ]

    @pytest.mark.parametrize("method, args, kwargs, expected, agrees", CASES)
    def test_binding_failure_text(self, container, method, args, kwargs, expected, agrees):
        with pytest.raises(TypeError) as info:
            getattr(container, method)(*args, **kwargs)
        assert type(info.value) is TypeError
        assert info.value.args == (expected,)
        assert info.value.__cause__ is None
        if agrees:
            assert str(info.value) == cpython_text(method, args, kwargs)
        # Nothing was registered by the refused call.
        with pytest.raises(KeyError):
            container.get_provider_info("k")

    # The missing list and the count for each method called with nothing at all.
    MISSING_ALL = {
        "register_provider": "5 required positional arguments: "
        "'key', 'callable', 'singleton', 'is_async', and 'dep_keys'",
        "set_override": "5 required positional arguments: "
        "'key', 'callable', 'singleton', 'is_async', and 'dep_keys'",
        "resolve": "1 required positional argument: 'key'",
        "resolve_many": "1 required positional argument: 'keys'",
        "resolve_many_plan": "1 required positional argument: 'keys'",
        "get_provider_info": "1 required positional argument: 'key'",
        "get_cached": "1 required positional argument: 'key'",
        "set_cached": "2 required positional arguments: 'key' and 'value'",
    }

    @pytest.mark.parametrize("method", list(PARAMS))
    def test_full_name_of_every_method(self, container, method):
        with pytest.raises(TypeError) as missing:
            getattr(container, method)()
        expected = "Container.%s() missing %s" % (method, self.MISSING_ALL[method])
        assert str(missing.value) == expected
        assert str(missing.value) == cpython_text(method, (), {})

        n = len(PARAMS[method])
        with pytest.raises(TypeError) as too_many:
            getattr(container, method)(*(["x"] * (n + 1)))
        assert str(too_many.value) == "Container.%s() takes %d positional arguments but %d were given" % (
            method,
            n,
            n + 1,
        )

        with pytest.raises(TypeError) as unexpected:
            getattr(container, method)(nope=1)
        assert str(unexpected.value) == "Container.%s() got an unexpected keyword argument 'nope'" % method

    @pytest.mark.parametrize(
        "order",
        [
            PROVIDER_PARAMS,
            list(reversed(PROVIDER_PARAMS)),
            ["dep_keys", "singleton", "key", "is_async", "callable"],
        ],
    )
    def test_keywords_bind_by_name(self, container, order):
        values = {"key": "k", "callable": provider, "singleton": True, "is_async": False, "dep_keys": ("d",)}
        container.register_provider(**{name: values[name] for name in order})
        assert container.get_provider_info("k") == (provider, True, False, ["d"])
        container.begin_override_layer()
        container.set_override(**{name: values[name] for name in order if name != "key"}, key="o")
        assert container.get_provider_info("o") == (provider, True, False, ["d"])

    def test_positional_and_keyword_mixed(self, container):
        container.register_provider("k", provider, dep_keys=[], is_async=True, singleton=False)
        assert container.get_provider_info(key="k") == (provider, False, True, [])
        container.register_provider("s", provider, True, False, [])
        marker = object()
        container.set_cached("s", value=marker)
        assert container.get_cached(key="s") is marker
        assert container.resolve(key="s") is marker
        assert container.resolve_many(keys=["s", "s"]) == [marker, marker]


class Outer:
    class Inner:
        pass


class UnreadableQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 42
        return type.__getattribute__(cls, name)


class FailingQualname(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no qualname here")
        return type.__getattribute__(cls, name)


class OddName(metaclass=UnreadableQualname):
    pass


class BrokenName(metaclass=FailingQualname):
    pass


class ShoutingStr(str):
    """A str subclass whose str() is not its text."""

    def __str__(self):
        return "OTHER"

    def __hash__(self):
        return 0

    def __eq__(self, other):
        return True


# Each method with a text parameter, called with that parameter replaced.
TEXT_CALLS = [
    ("register_provider", lambda c, key: c.register_provider(key, provider, False, False, [])),
    ("resolve", lambda c, key: c.resolve(key)),
    ("set_override", lambda c, key: c.set_override(key, provider, False, False, [])),
    ("get_provider_info", lambda c, key: c.get_provider_info(key)),
    ("get_cached", lambda c, key: c.get_cached(key)),
    ("set_cached", lambda c, key: c.set_cached(key, object())),
]


class TestTextConversion:
    @pytest.mark.parametrize("method, call", TEXT_CALLS, ids=[name for name, _ in TEXT_CALLS])
    @pytest.mark.parametrize(
        "value, type_name",
        [
            (1, "int"),
            (None, "NoneType"),
            (b"k", "bytes"),
            (["k"], "list"),
            (Outer.Inner(), "Outer.Inner"),
            (OddName(), "<failed to extract type name>"),
            (BrokenName(), "<failed to extract type name>"),
        ],
        ids=["int", "None", "bytes", "list", "qualname", "qualname-not-str", "qualname-raises"],
    )
    def test_non_str_refused(self, container, method, call, value, type_name):
        with pytest.raises(TypeError) as info:
            call(container, value)
        assert type(info.value) is TypeError
        assert info.value.args == ("argument 'key': '%s' object cannot be converted to 'str'" % type_name,)
        assert info.value.__cause__ is None
        assert info.value.__context__ is None
        assert_usable_after_failure(container)

    @pytest.mark.parametrize("method, call", TEXT_CALLS, ids=[name for name, _ in TEXT_CALLS])
    def test_lone_surrogate_raises_unicode_encode_error(self, container, method, call):
        with pytest.raises(UnicodeEncodeError) as info:
            call(container, "a\udcffb")
        assert type(info.value) is UnicodeEncodeError
        assert info.value.encoding == "utf-8"
        assert info.value.object == "a\udcffb"
        assert (info.value.start, info.value.end) == (1, 2)
        assert not str(info.value).startswith("argument")
        assert_usable_after_failure(container)

    def test_str_subclass_is_taken_as_its_text(self, container):
        container.register_provider(ShoutingStr("real"), provider, False, False, [ShoutingStr("dep")])
        info = container.get_provider_info("real")
        assert info[3] == ["dep"]
        assert type(info[3][0]) is str
        with pytest.raises(KeyError):
            container.get_provider_info("OTHER")
        assert container.get_provider_info(ShoutingStr("real"))[0] is provider
        with pytest.raises(KeyError) as missing:
            container.resolve(ShoutingStr("nope"))
        assert missing.value.args == ("No provider registered for key: nope",)
        assert type(missing.value.args[0]) is str

    @pytest.mark.parametrize(
        "key, other",
        [("a\x00b", "a"), ("", " "), ("Key", "key"), ("ключ-😀", "ключ-"), ("e\u0301", "\u00e9")],
        ids=["nul", "empty", "case", "non-ascii", "no-normalisation"],
    )
    def test_keys_are_exact_text(self, container, key, other):
        container.register_provider(key, lambda: "first", False, False, [other, key])
        container.register_provider(other, lambda: "second", False, False, [])
        assert container.resolve(other) == "second"
        info = container.get_provider_info(key)
        assert info[3] == [other, key]
        with pytest.raises(KeyError) as missing:
            container.resolve(key + "!")
        assert missing.value.args == ("No provider registered for key: " + key + "!",)


def assert_usable_after_failure(container):
    container.register_provider("after", provider, False, False, [])
    assert container.resolve("after") == "made"


def numpy_like(name, module="numpy", **attrs):
    """A class that looks like numpy's boolean scalar type by its names."""
    attrs["__module__"] = module
    return type(name, (), attrs)


def bool_returning(result, calls=None):
    def __bool__(self):
        if calls is not None:
            calls.append(self)
        return result

    return __bool__


def bool_raising(exc):
    def __bool__(self):
        raise exc

    return __bool__


class TypeErrorSubclass(TypeError):
    pass


FLAG_CALLS = [
    ("register_provider", "singleton", lambda c, v: c.register_provider("k", provider, v, False, [])),
    ("register_provider", "is_async", lambda c, v: c.register_provider("k", provider, False, v, [])),
    ("set_override", "singleton", lambda c, v: c.set_override("k", provider, v, False, [])),
    ("set_override", "is_async", lambda c, v: c.set_override("k", provider, False, v, [])),
]
FLAG_IDS = ["%s-%s" % (m, p) for m, p, _ in FLAG_CALLS]


def flags_of(container, method, value, param):
    """Store a provider with one flag set to value; return (singleton, is_async) as stored."""
    if method == "set_override":
        container.begin_override_layer()
    call = dict(((m, p), f) for m, p, f in FLAG_CALLS)[(method, param)]
    call(container, value)
    return container.get_provider_info("k")[1:3]


class TestFlagConversion:
    @pytest.mark.parametrize("method, param, call", FLAG_CALLS, ids=FLAG_IDS)
    @pytest.mark.parametrize(
        "value, type_name",
        [(1, "int"), (0, "int"), (None, "NoneType"), ("True", "str"), (1.0, "float"),
         numpy_case(lambda np: (np.int64(1), "int64"), "np.int64")],
        ids=["1", "0", "None", "str", "float", "np.int64"],
    )
    def test_non_bool_refused(self, container, method, param, call, value, type_name):
        with pytest.raises(TypeError) as info:
            call(container, value)
        assert type(info.value) is TypeError
        assert info.value.args == ("argument '%s': '%s' object cannot be converted to 'bool'" % (param, type_name),)
        with pytest.raises(KeyError):
            container.get_provider_info("k")

    @pytest.mark.parametrize("method, param, call", FLAG_CALLS, ids=FLAG_IDS)
    @pytest.mark.parametrize(
        "value, expected",
        [(True, True), (False, False),
         numpy_case(lambda np: (np.True_, True), "np.True_"), numpy_case(lambda np: (np.False_, False), "np.False_")],
        ids=["True", "False", "np.True_", "np.False_"],
    )
    def test_bools_accepted(self, container, method, param, call, value, expected):
        singleton, is_async = flags_of(container, method, value, param)
        stored = singleton if param == "singleton" else is_async
        other = is_async if param == "singleton" else singleton
        assert stored is expected
        assert other is False

    @pytest.mark.parametrize("name", ["bool_", "bool"])
    @pytest.mark.parametrize("result", [True, False])
    def test_numpy_like_bool_uses_its_types_bool(self, container, name, result):
        calls = []
        cls = numpy_like(name, __bool__=bool_returning(result, calls))
        value = cls()
        container.register_provider("k", provider, value, False, [])
        assert container.get_provider_info("k")[1] is result
        assert calls == [value]

    @pytest.mark.parametrize("name", ["bool_", "bool"])
    def test_numpy_like_without_bool(self, container, name):
        cls = numpy_like(name)
        with pytest.raises(TypeError) as info:
            container.register_provider("k", provider, cls(), False, [])
        assert type(info.value) is TypeError
        assert info.value.args == (
            "argument 'singleton': object of type '%s' does not define a '__bool__' conversion" % (str(cls),),
        )

    def test_bool_is_looked_up_on_the_type(self, container):
        cls = numpy_like("bool_")
        value = cls()
        value.__bool__ = lambda: True
        with pytest.raises(TypeError) as info:
            container.register_provider("k", provider, False, value, [])
        assert info.value.args == (
            "argument 'is_async': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion",
        )

    @pytest.mark.parametrize(
        "result, type_name",
        [(1, "int"), (None, "NoneType"), ("yes", "str"),
         numpy_case(lambda np: (np.True_, type(np.True_).__qualname__), "np.True_")],
        ids=["int", "None", "str", "np.True_"],
    )
    def test_numpy_like_bool_returning_non_bool(self, container, result, type_name):
        cls = numpy_like("bool_", __bool__=bool_returning(result))
        with pytest.raises(TypeError) as info:
            container.register_provider("k", provider, cls(), False, [])
        assert type(info.value) is TypeError
        assert info.value.args == ("argument 'singleton': '%s' object cannot be converted to 'bool'" % type_name,)

    @pytest.mark.parametrize("exc_type", [ValueError, TypeErrorSubclass, KeyboardInterrupt])
    def test_bool_raising_other_than_type_error_passes_unchanged(self, container, exc_type):
        raised = exc_type("from __bool__")
        cls = numpy_like("bool_", __bool__=bool_raising(raised))
        with pytest.raises(exc_type) as info:
            container.register_provider("k", provider, cls(), False, [])
        assert info.value is raised
        assert str(info.value) == "from __bool__"
        assert_usable_after_failure(container)

    @pytest.mark.parametrize("with_cause", [True, False], ids=["with-cause", "without-cause"])
    def test_bool_raising_type_error_gets_the_prefix(self, container, with_cause):
        cause = LookupError("underlying")
        raised = TypeError("bad truth value")
        if with_cause:
            raised.__cause__ = cause
        cls = numpy_like("bool", __bool__=bool_raising(raised))
        with pytest.raises(TypeError) as info:
            container.register_provider("k", provider, False, cls(), [])
        err = info.value
        assert type(err) is TypeError
        assert err is not raised
        assert err.args == ("argument 'is_async': bad truth value",)
        assert err.__cause__ is (cause if with_cause else None)
        assert err.__context__ is not raised
        assert_usable_after_failure(container)

    @pytest.mark.parametrize(
        "name, module",
        [("int_", "numpy"), ("bool_", "numpyx"), ("bool8", "numpy"), ("Bool", "numpy")],
    )
    def test_other_look_alikes_refused(self, container, name, module):
        cls = numpy_like(name, module=module, __bool__=bool_returning(True))
        with pytest.raises(TypeError) as info:
            container.register_provider("k", provider, cls(), False, [])
        assert info.value.args == ("argument 'singleton': '%s' object cannot be converted to 'bool'" % name,)


class Seq:
    """A sequence by item access only: no __len__, no __iter__."""

    def __init__(self, items):
        self._items = list(items)

    def __getitem__(self, index):
        return self._items[index]


class SeqWithFailingLen(Seq):
    """A sequence whose __len__ raises; every item read is logged."""

    def __init__(self, items, exc=None):
        super().__init__(items)
        self.exc = exc
        self.items_read = []

    def __len__(self):
        raise self.exc if self.exc is not None else ValueError("no length today")

    def __getitem__(self, index):
        self.items_read.append(index)
        return super().__getitem__(index)


class SeqIteratingOtherwise(Seq):
    """Item access says one thing, iteration another: iteration wins."""

    def __iter__(self):
        return iter(["it-1", "it-2", "it-3"])


class SeqWhoseIteratorRaises(Seq):
    def __init__(self, exc, after=1):
        super().__init__(["a", "b", "c"])
        self.exc = exc
        self.after = after

    def __iter__(self):
        for index, item in enumerate(self._items):
            if index == self.after:
                raise self.exc
            yield item


class SeqRaisingFresh(Seq):
    def __iter__(self):
        yield "a"
        raise ValueError("iteration broke")


class SpySeq(Seq):
    def __init__(self, items, log):
        super().__init__(items)
        self.log = log

    def __len__(self):
        self.log.append("len")
        return len(self._items)

    def __iter__(self):
        self.log.append("iter")
        return iter(self._items)


def keylist_call(method):
    if method in ("register_provider", "set_override"):
        return lambda c, v: getattr(c, method)("k", provider, False, False, v)
    return lambda c, v: getattr(c, method)(v)


KEYLIST_METHODS = [
    pytest.param("register_provider", "dep_keys", id="register_provider"),
    pytest.param("set_override", "dep_keys", id="set_override"),
    pytest.param("resolve_many", "keys", id="resolve_many"),
    pytest.param("resolve_many_plan", "keys", id="resolve_many_plan"),
]

STR_SENTENCE = "a str is not accepted as a sequence of keys; pass a list or tuple of str"


class TestKeyListConversion:
    @pytest.mark.parametrize("method, param", KEYLIST_METHODS)
    @pytest.mark.parametrize(
        "value, reason",
        [
            ("abc", STR_SENTENCE),
            ("", STR_SENTENCE),
            (ShoutingStr("abc"), STR_SENTENCE),
            ({"a"}, "'set' object cannot be converted to 'Sequence'"),
            (frozenset(["a"]), "'frozenset' object cannot be converted to 'Sequence'"),
            ({"a": 1}, "'dict' object cannot be converted to 'Sequence'"),
            ({"a": 1}.keys(), "'dict_keys' object cannot be converted to 'Sequence'"),
            ((k for k in ["a"]), "'generator' object cannot be converted to 'Sequence'"),
            (iter(["a"]), "'list_iterator' object cannot be converted to 'Sequence'"),
            (None, "'NoneType' object cannot be converted to 'Sequence'"),
            (5, "'int' object cannot be converted to 'Sequence'"),
            (b"ab", "'int' object cannot be converted to 'str'"),
            (bytearray(b"ab"), "'int' object cannot be converted to 'str'"),
            (["a", 1], "'int' object cannot be converted to 'str'"),
            (("a", None, 2), "'NoneType' object cannot be converted to 'str'"),
            ([b"a"], "'bytes' object cannot be converted to 'str'"),
            (Seq(["a", Outer.Inner()]), "'Outer.Inner' object cannot be converted to 'str'"),
        ],
        ids=[
            "str",
            "empty-str",
            "str-subclass",
            "set",
            "frozenset",
            "dict",
            "dict-keys",
            "generator",
            "iterator",
            "None",
            "int",
            "bytes",
            "bytearray",
            "int-item",
            "None-item",
            "bytes-item",
            "qualname-item",
        ],
    )
    def test_refused(self, container, method, param, value, reason):
        with pytest.raises(TypeError) as info:
            keylist_call(method)(container, value)
        assert type(info.value) is TypeError
        assert info.value.args == ("argument '%s': %s" % (param, reason),)
        assert info.value.__cause__ is None
        with pytest.raises(KeyError):
            container.get_provider_info("k")
        assert_usable_after_failure(container)

    @pytest.mark.parametrize("method, param", KEYLIST_METHODS)
    def test_lone_surrogate_item(self, container, method, param):
        with pytest.raises(UnicodeEncodeError) as info:
            keylist_call(method)(container, ["ok", "bad\ud800"])
        assert type(info.value) is UnicodeEncodeError
        assert info.value.object == "bad\ud800"

    @pytest.mark.parametrize(
        "value, expected",
        [
            (("a", "b"), ["a", "b"]),
            (["a", "b"], ["a", "b"]),
            ([], []),
            ((), []),
            (["a", "a", ""], ["a", "a", ""]),
            (Seq(["x", "y"]), ["x", "y"]),
            (SeqWithFailingLen(["x", "y"]), ["x", "y"]),
            (SeqWithFailingLen(["x", "y"], TypeError("object has no len()")), ["x", "y"]),
            (SeqIteratingOtherwise(["ignored"]), ["it-1", "it-2", "it-3"]),
            ([ShoutingStr("plain")], ["plain"]),
        ],
        ids=[
            "tuple",
            "list",
            "empty-list",
            "empty-tuple",
            "duplicates",
            "getitem-sequence",
            "failing-len",
            "failing-len-type-error",
            "iteration-order",
            "str-subclass-item",
        ],
    )
    def test_accepted(self, container, value, expected):
        container.register_provider("k", provider, False, False, value)
        keys = container.get_provider_info("k")[3]
        assert keys == expected
        assert type(keys) is list
        assert all(type(key) is str for key in keys)
        # The same conversion serves a batch of keys.
        for key in set(expected):
            container.register_provider(key, lambda key=key: "v-" + key, False, False, [])
        assert container.resolve_many(value) == ["v-" + key for key in expected]

    def test_returned_list_is_a_copy(self, container):
        given = ["a", "b"]
        container.register_provider("k", provider, False, False, given)
        given.append("c")
        first = container.get_provider_info("k")[3]
        first.append("d")
        assert container.get_provider_info("k")[3] == ["a", "b"]

    @pytest.mark.parametrize("method, param", KEYLIST_METHODS)
    @pytest.mark.parametrize("where", [0, 2], ids=["in-iter", "mid-iteration"])
    def test_iterator_raising_passes_unchanged(self, container, method, param, where):
        raised = ValueError("iteration broke")
        with pytest.raises(ValueError) as info:
            keylist_call(method)(container, SeqWhoseIteratorRaises(raised, after=where))
        assert info.value is raised
        assert_usable_after_failure(container)

    @pytest.mark.parametrize("method, param", KEYLIST_METHODS)
    @pytest.mark.parametrize("with_cause", [True, False], ids=["with-cause", "without-cause"])
    def test_iterator_raising_type_error_gets_the_prefix(self, container, method, param, with_cause):
        cause = OSError("deep down")
        raised = TypeError("iteration refused")
        if with_cause:
            raised.__cause__ = cause
        with pytest.raises(TypeError) as info:
            keylist_call(method)(container, SeqWhoseIteratorRaises(raised, after=1))
        err = info.value
        assert type(err) is TypeError
        assert err is not raised
        assert err.args == ("argument '%s': iteration refused" % param,)
        assert err.__cause__ is (cause if with_cause else None)
        assert err.__context__ is not raised
        assert_usable_after_failure(container)

    @pytest.mark.parametrize("method, param", KEYLIST_METHODS)
    @pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_len_raising_what_is_not_an_exception_ends_the_call(self, container, method, param, exc_type):
        # An Exception from __len__ is dropped (the list is read through iteration, as
        # the accepted cases show); Ctrl-C, an exit or a GeneratorExit is the caller's.
        made = []
        container.register_provider("x", lambda: made.append("x"), False, False, [])
        container.begin_override_layer()
        raised = exc_type("from __len__")
        seq = SeqWithFailingLen(["x"], raised)
        with pytest.raises(exc_type) as info:
            keylist_call(method)(container, seq)
        assert info.value is raised
        assert info.value.args == ("from __len__",)
        assert seq.items_read == [] and made == []
        with pytest.raises(KeyError):
            container.get_provider_info("k")
        assert_usable_after_failure(container)

    @pytest.mark.parametrize("method, param", KEYLIST_METHODS)
    def test_iterator_raising_type_error_subclass_passes_unchanged(self, container, method, param):
        raised = TypeErrorSubclass("subclassed")
        with pytest.raises(TypeErrorSubclass) as info:
            keylist_call(method)(container, SeqWhoseIteratorRaises(raised, after=1))
        assert info.value is raised
        assert str(info.value) == "subclassed"


class TestConversionOrder:
    @pytest.mark.parametrize(
        "args, kwargs, expected",
        [
            ((1, provider, 1, 1, "ab"), {}, "argument 'key': 'int' object cannot be converted to 'str'"),
            (("k", provider, 1, 1, "ab"), {}, "argument 'singleton': 'int' object cannot be converted to 'bool'"),
            (("k", provider, True, None, "ab"), {}, "argument 'is_async': 'NoneType' object cannot be converted to 'bool'"),
            (("k", provider, True, False, "ab"), {}, "argument 'dep_keys': " + STR_SENTENCE),
            # Parameter order decides, not the order the keywords were written in.
            (
                (),
                {"dep_keys": "ab", "is_async": 1, "singleton": 1, "callable": provider, "key": 1},
                "argument 'key': 'int' object cannot be converted to 'str'",
            ),
            (
                ("k",),
                {"dep_keys": "ab", "is_async": 1, "singleton": True, "callable": provider},
                "argument 'is_async': 'int' object cannot be converted to 'bool'",
            ),
        ],
    )
    @pytest.mark.parametrize("method", ["register_provider", "set_override"])
    def test_first_failing_argument_is_reported(self, container, method, args, kwargs, expected):
        container.begin_override_layer()
        with pytest.raises(TypeError) as info:
            getattr(container, method)(*args, **kwargs)
        assert info.value.args == (expected,)

    def test_later_arguments_are_not_examined(self, container):
        log = []
        bool_calls = []
        truthy = numpy_like("bool_", __bool__=bool_returning(True, bool_calls))
        with pytest.raises(TypeError):
            container.register_provider("k", provider, 1, truthy(), SpySeq(["a"], log))
        assert log == [] and bool_calls == []
        with pytest.raises(TypeError):
            container.register_provider(1, provider, truthy(), truthy(), SpySeq(["a"], log))
        assert log == [] and bool_calls == []
        # A correct call does look at them.
        container.register_provider("k", provider, truthy(), False, SpySeq(["a"], log))
        assert "iter" in log and len(bool_calls) == 1

    @pytest.mark.parametrize(
        "call",
        [
            lambda c, f: c.register_provider("k", f, 1, False, []),
            lambda c, f: c.register_provider("k", f, True, None, []),
            lambda c, f: c.register_provider("k", f, True, False, "ab"),
            lambda c, f: c.register_provider("k", f, True, False, ["a", 1]),
            lambda c, f: c.register_provider("k", f, True, False, ["a", "b\udcff"]),
            lambda c, f: c.register_provider("k", f, True, False, SeqRaisingFresh()),
            lambda c, f: c.register_provider("k", f, True, False, [], 1),
            lambda c, f: c.register_provider("k", f, True),
            lambda c, f: c.set_override("k", f, True, False, "ab"),
            lambda c, f: c.set_override("k", f, True, False, [1]),
        ],
        ids=[
            "singleton",
            "is_async",
            "str-dep-keys",
            "bad-item",
            "surrogate-item",
            "iterator-raises",
            "too-many",
            "missing",
            "override-str-dep-keys",
            "override-bad-item",
        ],
    )
    def test_failed_call_releases_the_callable(self, container, stand_in, call):
        container.begin_override_layer()
        target = stand_in("target")
        before = sys.getrefcount(target)
        assert failure_type(call, container, target) in (TypeError, ValueError, UnicodeEncodeError)
        assert sys.getrefcount(target) == before

    @pytest.mark.parametrize(
        "call",
        [
            lambda c, v: c.set_cached(1, v),
            lambda c, v: c.set_cached("k\udcff", v),
            lambda c, v: c.set_cached("k", v, 3),
            lambda c, v: c.set_cached(v, key="k"),
        ],
        ids=["bad-key", "surrogate-key", "too-many", "multiple"],
    )
    def test_failed_set_cached_releases_the_value(self, container, stand_in, call):
        container.register_provider("k", provider, True, False, [])
        value = stand_in("value")
        before = sys.getrefcount(value)
        assert failure_type(call, container, value) in (TypeError, UnicodeEncodeError)
        assert sys.getrefcount(value) == before
        assert container.get_cached("k") is None

    def test_failed_registration_keeps_the_old_provider(self, container):
        container.register_provider("k", provider, True, False, ["d"])
        def other():
            return "other"

        with pytest.raises(TypeError):
            container.register_provider("k", other, True, False, "ab")
        assert container.get_provider_info("k") == (provider, True, False, ["d"])


class NotCallable:
    __slots__ = ("__weakref__",)


@pytest.mark.parametrize(
    "obj",
    [None, 42, "text", NotCallable(), Container, provider],
    ids=["None", "int", "str", "not-callable", "type", "function"],
)
def test_callable_and_value_accept_any_object(container, obj):
    container.register_provider("k", obj, False, False, [])
    assert container.get_provider_info("k")[0] is obj
    container.begin_override_layer()
    container.set_override("o", obj, True, False, [])
    assert container.get_provider_info("o")[0] is obj

    def must_not_run():
        raise AssertionError("the cached value should have been used")

    container.register_provider("s", must_not_run, True, False, [])
    container.set_cached("s", obj)
    assert container.get_cached("s") is obj
    assert container.resolve("s") is obj
