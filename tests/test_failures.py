"""How failures reach the caller: reported failures, exceptions taken over
from Python code, internal failures and the poisoned container."""

import subprocess
import sys
import textwrap
import traceback
import weakref

import pytest

import _holvek_core
from _holvek_core import Container

from conftest import assert_container_works, find_internal_failure_classes, null_without_error

POISONED = "Container lock is poisoned by an earlier internal failure"
STACK_LINE = "Python stack trace below:"
MISSING = "No provider registered for key: "


def provider():
    return "made"


def frames_of(tb):
    return [frame.f_code for frame, _ in traceback.walk_tb(tb)]


def numpy_like_bool(bool_method):
    return type("bool_", (), {"__module__": "numpy", "__bool__": bool_method})


class RaisingIterable:
    """A sequence whose iteration raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        raise self.exc


# Ways a single key is requested; each reaches the provider.
REQUESTS = [
    pytest.param(lambda c, key: c.resolve(key), id="resolve"),
    pytest.param(lambda c, key: c.resolve_many(["fine", key]), id="resolve_many"),
    pytest.param(lambda c, key: c.resolve_many_plan(["fine", key]), id="resolve_many_plan"),
]


def register_fine(container):
    container.register_provider("fine", lambda: "fine", False, False, [])


class TestMissingProvider:
    @pytest.mark.parametrize("key", ["missing", "", "it's \"quoted\"", "ключ 😀", "a\x00b", "{} %s"])
    @pytest.mark.parametrize("request_key", REQUESTS)
    def test_key_error_args(self, container, key, request_key):
        register_fine(container)
        with pytest.raises(KeyError) as info:
            request_key(container, key)
        assert type(info.value) is KeyError
        assert info.value.args == (MISSING + key,)
        assert str(info.value) == repr(MISSING + key)
        assert_container_works(container)

    def test_get_provider_info_key_error(self, container):
        with pytest.raises(KeyError) as info:
            container.get_provider_info("nope")
        assert info.value.args == (MISSING + "nope",)
        assert_container_works(container)

    @pytest.mark.parametrize("request_key", REQUESTS)
    def test_missing_dependency_is_named(self, container, request_key):
        register_fine(container)
        container.register_provider("top", lambda dep: dep, False, False, ["middle"])
        container.register_provider("middle", lambda dep: dep, False, False, ["bottom"])
        with pytest.raises(KeyError) as info:
            request_key(container, "top")
        assert info.value.args == (MISSING + "bottom",)
        assert_container_works(container)


class TestProviderExceptions:
    @pytest.mark.parametrize(
        "raised",
        [
            ValueError("provider failed"),
            KeyError("looks like a missing key"),
            TypeError("a provider's own TypeError"),
            RuntimeError("Dependency cycle detected at key: x"),
            KeyboardInterrupt(),
            SystemExit(3),
        ],
        ids=["ValueError", "KeyError", "TypeError", "RuntimeError", "KeyboardInterrupt", "SystemExit"],
    )
    @pytest.mark.parametrize("request_key", REQUESTS)
    def test_the_very_exception_reaches_the_caller(self, container, raised, request_key):
        def failing_provider():
            raise raised

        register_fine(container)
        container.register_provider("k", failing_provider, False, False, [])
        with pytest.raises(BaseException) as info:
            request_key(container, "k")
        assert info.value is raised
        assert info.value.args == raised.args
        assert failing_provider.__code__ in frames_of(info.value.__traceback__)
        assert_container_works(container)

    def test_exception_of_a_dependency_keeps_its_chain(self, container):
        cause = OSError("disk gone")

        def dependency():
            try:
                raise cause
            except OSError as exc:
                raise LookupError("dependency failed") from exc

        container.register_provider("top", lambda dep: dep, False, False, ["dep"])
        container.register_provider("dep", dependency, False, False, [])
        with pytest.raises(LookupError) as info:
            container.resolve("top")
        assert info.value.__cause__ is cause
        assert dependency.__code__ in frames_of(info.value.__traceback__)
        assert_container_works(container)

    def test_c_callable_returning_null_without_exception(self, container):
        return_null_without_error = null_without_error()
        # Where the interpreter notices the misbehaviour itself it raises its own
        # SystemError, which is passed on; where it does not, the module finds
        # no exception to take over and says so.
        with pytest.raises(SystemError) as direct:
            return_null_without_error()
        container.register_provider("k", return_null_without_error, False, False, [])
        with pytest.raises(SystemError) as info:
            container.resolve("k")
        assert type(info.value) is SystemError
        assert info.value.args in ((str(direct.value),), ("attempted to fetch exception but none was set",))
        assert_container_works(container)


class TestSetCachedRefused:
    @pytest.mark.parametrize("registered", [False, True], ids=["unknown-key", "non-singleton"])
    def test_message_and_value_not_kept(self, container, stand_in, registered):
        if registered:
            container.register_provider("k", provider, False, False, [])
        value = stand_in("value")
        before = sys.getrefcount(value)
        with pytest.raises(RuntimeError) as info:
            container.set_cached("k", value)
        assert type(info.value) is RuntimeError
        assert info.value.args == ("Cannot set cache for non-singleton or unknown key: k",)
        assert sys.getrefcount(value) == before
        assert container.get_cached("k") is None
        assert_container_works(container)


def poison(container, internal_failure, message="provider gave up"):
    def give_up():
        raise internal_failure(message)

    container.register_provider("poison", give_up, False, False, [])
    with pytest.raises(internal_failure):
        container.resolve("poison")


class BadStr:
    def __str__(self):
        raise ValueError("no text for you")


class TestInternalFailureFromProvider:
    def test_class_facts(self, internal_failure):
        assert issubclass(internal_failure, BaseException)
        assert not issubclass(internal_failure, Exception)
        assert internal_failure.__bases__ == (BaseException,)
        assert internal_failure.__module__ == "_holvek_core"
        assert internal_failure.__qualname__ == "InternalFailure"
        assert "BaseException" in internal_failure.__doc__
        assert not hasattr(_holvek_core, "InternalFailure")
        assert _holvek_core.__all__ == ["Container"]

    def test_handlers(self, internal_failure):
        container = Container()
        caught = None
        try:
            try:
                poison_resolve(container, internal_failure)
            except Exception:
                pytest.fail("an Exception handler caught InternalFailure")
        except BaseException as exc:
            caught = exc
        assert type(caught) is internal_failure
        # One class for the whole process, whatever took over how often.
        assert find_internal_failure_classes() == [internal_failure]

    @pytest.mark.parametrize("request_key", REQUESTS)
    def test_new_exception_with_same_text_and_report(self, container, internal_failure, capsys, request_key):
        raised = internal_failure("provider gave up")

        def give_up():
            raise raised

        register_fine(container)
        container.register_provider("k", give_up, False, False, [])
        capsys.readouterr()
        with pytest.raises(internal_failure) as info:
            request_key(container, "k")
        err = info.value
        assert type(err) is internal_failure
        assert err is not raised
        assert err.args == ("provider gave up",)
        assert err.__cause__ is not raised and err.__context__ is not raised
        assert give_up.__code__ not in frames_of(err.__traceback__)

        lines = capsys.readouterr().err.splitlines()
        assert STACK_LINE in lines
        at = lines.index(STACK_LINE)
        assert at >= 1 and lines[at - 1].strip(), "no banner line before the stack trace"
        trace = lines[at + 1 :]
        assert trace[0] == "Traceback (most recent call last):"
        assert any("in give_up" in line for line in trace)
        assert "_holvek_core.InternalFailure: provider gave up" in trace

    @pytest.mark.parametrize(
        "argument, accepted",
        [
            (BadStr(), ["Unwrapped panic from Python code"]),
            ("half \udcff done", ["half ? done", "half \ufffd done"]),
            ("", [""]),
        ],
        ids=["str-fails", "unencodable", "empty"],
    )
    def test_message_taken_from_str(self, container, internal_failure, capsys, argument, accepted):
        def give_up():
            raise internal_failure(argument)

        container.register_provider("k", give_up, False, False, [])
        with pytest.raises(internal_failure) as info:
            container.resolve("k")
        assert str(info.value) in accepted
        assert STACK_LINE in capsys.readouterr().err

    def test_subclass_passes_unchanged_and_does_not_poison(self, container, internal_failure, capsys):
        class Sub(internal_failure):
            pass

        raised = Sub("only a subclass")

        def give_up():
            raise raised

        container.register_provider("k", give_up, False, False, [])
        capsys.readouterr()
        with pytest.raises(Sub) as info:
            container.resolve("k")
        assert info.value is raised
        assert STACK_LINE not in capsys.readouterr().err
        assert_container_works(container)

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(
                lambda c, exc: c.register_provider("k", provider, numpy_like_bool(raiser(exc))(), False, []),
                id="flag-conversion",
            ),
            pytest.param(
                lambda c, exc: c.register_provider("k", provider, False, False, RaisingIterable(exc)),
                id="key-list-conversion",
            ),
            pytest.param(lambda c, exc: c.resolve_many(RaisingIterable(exc)), id="resolve_many-keys"),
        ],
    )
    def test_from_a_conversion_does_not_poison(self, container, internal_failure, capsys, call):
        raised = internal_failure("conversion gave up")
        capsys.readouterr()
        with pytest.raises(internal_failure) as info:
            call(container, raised)
        assert info.value is not raised
        assert info.value.args == ("conversion gave up",)
        assert STACK_LINE in capsys.readouterr().err
        with pytest.raises(KeyError):
            container.get_provider_info("k")
        assert_container_works(container)


def raiser(exc):
    def method(self):
        raise exc

    return method


def poison_resolve(container, internal_failure):
    def give_up():
        raise internal_failure("provider gave up")

    container.register_provider("poison", give_up, False, False, [])
    container.resolve("poison")


VALID_CALLS = [
    ("register_provider", lambda c: c.register_provider("k", provider, False, False, [])),
    ("resolve", lambda c: c.resolve("fine")),
    ("resolve_many", lambda c: c.resolve_many(["fine"])),
    ("resolve_many_plan", lambda c: c.resolve_many_plan(["fine"])),
    ("begin_override_layer", lambda c: c.begin_override_layer()),
    ("set_override", lambda c: c.set_override("k", provider, False, False, [])),
    ("get_provider_info", lambda c: c.get_provider_info("fine")),
    ("get_cached", lambda c: c.get_cached("fine")),
    ("set_cached", lambda c: c.set_cached("fine", 1)),
    ("end_override_layer", lambda c: c.end_override_layer()),
]


class TestPoisonedContainer:
    def test_every_method_refuses(self, internal_failure, capsys):
        container = Container()
        container.register_provider("fine", provider, True, False, [])
        poison(container, internal_failure)
        capsys.readouterr()
        for name, call in VALID_CALLS:
            with pytest.raises(internal_failure) as info:
                call(container)
            assert type(info.value) is internal_failure, name
            assert info.value.args == (POISONED,), name
            assert POISONED in capsys.readouterr().err, name
        # Still poisoned after all of that.
        with pytest.raises(internal_failure):
            container.resolve("fine")

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda c: c.resolve(), "Container.resolve() missing 1 required positional argument: 'key'"),
            (
                lambda c: c.set_cached("k"),
                "Container.set_cached() missing 1 required positional argument: 'value'",
            ),
            (lambda c: c.get_cached("a", "b"), "Container.get_cached() takes 1 positional arguments but 2 were given"),
            (lambda c: c.resolve(1), "argument 'key': 'int' object cannot be converted to 'str'"),
            (
                lambda c: c.register_provider("k", provider, None, False, []),
                "argument 'singleton': 'NoneType' object cannot be converted to 'bool'",
            ),
            (lambda c: c.resolve_many({"a"}), "argument 'keys': 'set' object cannot be converted to 'Sequence'"),
        ],
    )
    def test_bad_arguments_still_report_their_type_error(self, internal_failure, capsys, call, message):
        container = Container()
        poison(container, internal_failure)
        capsys.readouterr()
        with pytest.raises(TypeError) as info:
            call(container)
        assert type(info.value) is TypeError
        assert info.value.args == (message,)
        assert capsys.readouterr().err == ""

    def test_poisoning_by_a_dependency(self, internal_failure):
        container = Container()

        def give_up():
            raise internal_failure("deep down")

        container.register_provider("top", lambda dep: dep, False, False, ["dep"])
        container.register_provider("dep", give_up, False, False, [])
        with pytest.raises(internal_failure) as info:
            container.resolve("top")
        assert str(info.value) == "deep down"
        with pytest.raises(internal_failure) as again:
            container.get_cached("top")
        assert str(again.value) == POISONED

    @pytest.mark.parametrize(
        "singleton, dep_keys",
        [(False, []), (True, []), (False, ["dep"]), (True, ["dep"])],
        ids=["transient", "singleton", "transient with a dependency", "singleton with a dependency"],
    )
    def test_poisoning_through_a_remembered_key(self, internal_failure, singleton, dep_keys):
        # The second resolution with the same key object takes the memo's path, which
        # takes the idle lock without a wait: the failure still poisons the container.
        container = Container()
        calls = []

        def flaky(*deps):
            calls.append(deps)
            if len(calls) == 1:
                raise LookupError("not yet")
            raise internal_failure("gave up on a remembered key")

        container.register_provider("dep", provider, False, False, [])
        container.register_provider("k", flaky, singleton, False, dep_keys)
        with pytest.raises(LookupError):
            container.resolve("k")
        with pytest.raises(internal_failure) as info:
            container.resolve("k")
        assert str(info.value) == "gave up on a remembered key"
        assert len(calls) == 2
        with pytest.raises(internal_failure) as again:
            container.resolve("k")
        assert str(again.value) == POISONED
        assert len(calls) == 2

    def test_other_containers_are_not_affected(self, internal_failure):
        bystander = Container()
        bystander.register_provider("b", provider, True, False, [])
        poisoned = Container()
        poison(poisoned, internal_failure)
        assert bystander.resolve("b") == "made"
        assert_container_works(bystander)
        assert_container_works(Container())

    def test_destroying_a_poisoned_container_releases_everything(self, internal_failure, stand_in):
        container = Container()
        base = stand_in("base")
        layered = stand_in("layered")
        container.register_provider("s", base, True, False, [])
        instance = container.resolve("s")
        container.begin_override_layer()
        container.set_override("o", layered, True, False, [])
        layered_instance = container.resolve("o")

        def give_up():
            raise internal_failure("provider gave up")

        container.register_provider("poison", give_up, False, False, [])
        with pytest.raises(internal_failure):
            container.resolve("poison")

        refs = [weakref.ref(obj) for obj in (base, layered, instance, layered_instance, give_up)]
        finalised = []
        weakref.finalize(base, finalised.append, "base callable")
        weakref.finalize(instance, finalised.append, "cached instance")
        del base, layered, instance, layered_instance, give_up
        assert finalised == []
        del container
        assert sorted(finalised) == ["base callable", "cached instance"]
        assert [ref() for ref in refs] == [None] * 5


def test_internal_failure_class_exists_from_import():
    # Made when the module is initialised, so that a failure reported deep in recursion
    # or short of memory has nothing to create; take-overs reuse the one class.
    code = textwrap.dedent(
        """
        import _holvek_core

        def find():
            return [c for c in BaseException.__subclasses__()
                    if c.__module__ == "_holvek_core" and c.__name__ == "InternalFailure"]

        before = find()
        c = _holvek_core.Container()
        def failing():
            raise ValueError("x")
        c.register_provider("k", failing, False, False, [])
        for _ in range(3):
            try:
                c.resolve("k")
            except ValueError:
                pass
        after = find()
        print(len(before), len(after), before == after)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["1", "1", "True"]
