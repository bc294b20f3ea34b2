"""The module object, the Container type and its construction."""

import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import _holvek_core
from _holvek_core import Container
from conftest import installed_wheel_tags

# Method name -> text signature, in the order the type lists its methods.
METHOD_SIGNATURES = [
    ("register_provider", "($self, key, callable, singleton, is_async, dep_keys)"),
    ("resolve", "($self, key)"),
    ("resolve_many", "($self, keys)"),
    ("resolve_many_plan", "($self, keys)"),
    ("begin_override_layer", "($self)"),
    ("set_override", "($self, key, callable, singleton, is_async, dep_keys)"),
    ("get_provider_info", "($self, key)"),
    ("get_cached", "($self, key)"),
    ("set_cached", "($self, key, value)"),
    ("end_override_layer", "($self)"),
]

PY_TPFLAGS_BASETYPE = 1 << 10
PY_TPFLAGS_HAVE_GC = 1 << 14


def run_python(code, tmp_path=None):
    env = dict(os.environ)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
        cwd=str(tmp_path) if tmp_path is not None else None,
    )


class TestModuleObject:
    def test_namespace(self):
        assert _holvek_core.__name__ == "_holvek_core"
        assert _holvek_core.__doc__ == ""
        assert type(_holvek_core.__all__) is list
        assert _holvek_core.__all__ == ["Container"]
        assert type(_holvek_core.__all__[0]) is str
        # Nothing of its own besides the class; the dunder names come from the import system.
        own = [name for name in vars(_holvek_core) if not name.startswith("__")]
        assert own == ["Container"]
        assert _holvek_core.Container is Container

    def test_import_after_removal_from_sys_modules_makes_a_new_module(self):
        # A module object per import: the one removed, its type and its containers keep
        # working beside the new one. A reload runs nothing again.
        proc = run_python(
            """
            import importlib, sys
            import _holvek_core as first
            cls = first.Container
            kept = cls()
            kept.register_provider("k", lambda: 5, True, False, [])
            assert importlib.reload(first) is first and first.Container is cls
            del sys.modules["_holvek_core"]
            import _holvek_core as second
            assert second is not first and second.Container is not cls
            assert second.__all__ == ["Container"] and first.__all__ == ["Container"]
            c = second.Container()
            c.register_provider("k", lambda: 6, False, False, [])
            d = cls()
            d.register_provider("k", lambda: 7, False, False, [])
            print(c.resolve("k"), kept.resolve("k"), d.resolve("k"))
            """
        )
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["6", "5", "7"]

    # What the interpreter's teardown of modules leaves of the module's names, and a
    # finaliser that runs later and imports the module again.
    @pytest.mark.parametrize("teardown", [
        "for name in list(vars(first)):\n    if not name.startswith('__'): vars(first)[name] = None",
        "vars(first).clear()",
        "del first.Container",
    ], ids=["names set to None", "names cleared", "Container deleted"])
    def test_import_after_the_module_was_torn_down_gives_a_whole_module(self, teardown):
        proc = run_python(
            """
            import sys
            import _holvek_core as first
            cls = first.Container
            kept = cls()
            kept.register_provider("k", lambda: 5, True, False, [])
            del sys.modules["_holvek_core"]
            {teardown}
            import _holvek_core as second
            assert second.__all__ == ["Container"]
            from _holvek_core import *
            assert Container is second.Container
            c = second.Container()
            c.register_provider("k", lambda: 6, False, False, [])
            print(c.resolve("k"), kept.resolve("k"))
            """.replace("{teardown}", textwrap.indent(teardown, "            ").lstrip())
        )
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["6", "5"]

    def test_an_internal_failure_class_of_another_module_object_is_recognised(self):
        # Raised by a provider of a container of the second module object, the first
        # one's InternalFailure is resumed as the module's own: the container is poisoned.
        proc = run_python(
            """
            import sys
            import _holvek_core as first
            (old,) = [k for k in BaseException.__subclasses__() if k.__module__ == "_holvek_core"]
            del sys.modules["_holvek_core"]
            import _holvek_core as second
            classes = [k for k in BaseException.__subclasses__() if k.__module__ == "_holvek_core"]
            assert len(classes) == 2 and old in classes, classes
            (new,) = [k for k in classes if k is not old]
            def panic():
                raise old("from a provider")
            c = second.Container()
            c.register_provider("p", panic, False, False, [])
            for attempt in range(2):
                try:
                    c.resolve("p")
                except BaseException as exc:
                    print(type(exc) is new, exc)
            """
        )
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split("\n")[:2] == [
            "True from a provider",
            "True Container lock is poisoned by an earlier internal failure",
        ], proc.stdout + proc.stderr


class TestContainerType:
    def test_names_and_repr(self):
        assert Container.__module__ == "builtins"
        assert Container.__name__ == "Container"
        assert Container.__qualname__ == "Container"
        assert repr(Container) == "<class 'builtins.Container'>"
        assert Container.__bases__ == (object,)
        # 3.9 drops the signature part of a heap type's docstring slot when it
        # makes the type, so only later interpreters can show it.
        expected_signature = "()" if sys.version_info >= (3, 10) else None
        assert Container.__text_signature__ == expected_signature
        assert not Container.__doc__

    def test_inherits_repr_comparison_and_hash_from_object(self, container):
        assert type(container).__repr__ is object.__repr__
        assert type(container).__eq__ is object.__eq__
        assert type(container).__hash__ is object.__hash__
        other = Container()
        assert container == container
        assert container != other
        assert hash(container) == object.__hash__(container)
        assert repr(container).startswith("<builtins.Container object at 0x")

    @pytest.mark.parametrize("name, signature", METHOD_SIGNATURES)
    def test_method_text_signature(self, name, signature):
        method = getattr(Container, name)
        assert method.__text_signature__ == signature
        assert not method.__doc__

    def test_methods_in_table_order(self):
        expected = [name for name, _ in METHOD_SIGNATURES]
        listed = [name for name in vars(Container) if not name.startswith("__")]
        assert listed == expected

    def test_cannot_be_subclassed(self):
        assert not Container.__flags__ & PY_TPFLAGS_BASETYPE
        with pytest.raises(TypeError, match="not an acceptable base type"):

            class Sub(Container):
                pass

    def test_no_weak_references(self, container):
        assert Container.__weakrefoffset__ == 0
        with pytest.raises(TypeError):
            weakref.ref(container)

    def test_no_attribute_dictionary(self, container):
        assert Container.__dictoffset__ == 0
        assert not hasattr(container, "__dict__")
        with pytest.raises(AttributeError):
            container.extra = 1
        with pytest.raises(AttributeError):
            container.resolve = None
        # The refused assignments left the methods alone.
        with pytest.raises(KeyError):
            container.resolve("k")

    def test_not_tracked_by_the_cyclic_collector(self, container):
        assert not Container.__flags__ & PY_TPFLAGS_HAVE_GC
        assert not gc.is_tracked(container)


class TestConstruction:
    def test_new_container_is_empty(self, container):
        for key in ("", "a", "Container"):
            with pytest.raises(KeyError):
                container.get_provider_info(key)
            assert container.get_cached(key) is None
        assert type(Container()) is Container

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((1,), {}, "Container.__new__() takes 0 positional arguments but 1 was given"),
            ((1, 2), {}, "Container.__new__() takes 0 positional arguments but 2 were given"),
            ((), {"x": 1}, "Container.__new__() got an unexpected keyword argument 'x'"),
            ((1,), {"x": 1}, "Container.__new__() takes 0 positional arguments but 1 was given"),
            (
                (),
                {"\udcff": 1},
                "Container.__new__() got an unexpected keyword argument '\udcff'",
            ),
        ],
    )
    def test_arguments_refused(self, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            Container(*args, **kwargs)
        assert type(info.value) is TypeError
        assert str(info.value) == message
        assert info.value.args == (message,)

    def test_containers_are_independent(self):
        first, second = Container(), Container()
        first.register_provider("k", lambda: "first", True, False, [])
        second.register_provider("k", lambda: "second", True, False, [])
        a = first.resolve("k")
        b = second.resolve("k")
        assert (a, b) == ("first", "second")
        assert first.get_cached("k") == "first"
        assert second.get_cached("k") == "second"
        first.begin_override_layer()
        first.set_override("k", lambda: "layer", False, False, [])
        assert first.resolve("k") == "layer"
        assert second.resolve("k") == "second"

    def test_destruction_releases_everything(self, stand_in):
        container = Container()
        base_callable = stand_in("base")
        plain_callable = stand_in("plain")
        layer_callable = stand_in("layer")
        container.register_provider("s", base_callable, True, False, [])
        container.register_provider("p", plain_callable, False, False, [])
        container.begin_override_layer()
        container.set_override("o", layer_callable, True, False, [])
        base_instance = container.resolve("s")
        layer_instance = container.resolve("o")
        container.begin_override_layer()  # an empty layer, left open too

        watched = [base_callable, plain_callable, layer_callable, base_instance, layer_instance]
        before = [sys.getrefcount(obj) for obj in watched]
        refs = [weakref.ref(obj) for obj in watched]
        del container
        after = [sys.getrefcount(obj) for obj in watched]
        assert after == [count - 1 for count in before]

        del watched, base_callable, plain_callable, layer_callable
        del base_instance, layer_instance
        assert [ref() for ref in refs] == [None] * 5


def test_methods_without_arguments_are_refused_by_the_interpreter(container):
    # The interpreter's own no-argument check, in the same words it uses for list.clear.
    with pytest.raises(TypeError) as reference:
        [].clear(1)
    expected = str(reference.value).replace("list.clear", "Container.begin_override_layer")
    expected = expected.replace("clear", "begin_override_layer")
    with pytest.raises(TypeError) as info:
        container.begin_override_layer(1)
    assert str(info.value) == expected
    with pytest.raises(TypeError):
        container.end_override_layer(1)
    with pytest.raises(TypeError):
        container.begin_override_layer(x=1)
    # No layer was opened: an override is still dropped.
    container.set_override("k", lambda: 1, False, False, [])
    with pytest.raises(KeyError):
        container.resolve("k")


UNINITIALISED = textwrap.dedent(
    """
    import _holvek_core
    C = _holvek_core.Container
    # An instance made this way skips the module's constructor.
    C.__new__ = staticmethod(lambda cls: object.__new__(cls))
    c = C()
    calls = [
        lambda: c.register_provider("a", int, False, False, []),
        lambda: c.set_override("a", int, False, False, []),
        lambda: c.get_provider_info("a"),
        lambda: c.resolve("a"),
        lambda: c.resolve(key="a"),
        lambda: c.resolve_many(["a"]),
        lambda: c.resolve_many_plan(["a"]),
        lambda: c.begin_override_layer(),
        lambda: c.end_override_layer(),
        lambda: c.get_cached("a"),
        lambda: c.set_cached("a", 1),
    ]
    for call in calls:
        try:
            call()
        except TypeError as exc:
            print(exc)
        else:
            print("accepted")
    del c   # released without running the destructor of state it never had
    print("released")
    """
)


def test_instance_made_without_the_constructor_is_refused():
    proc = subprocess.run([sys.executable, "-c", UNINITIALISED], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:-1] == ["Container object is not initialised: it was made without the Container constructor"] * 11
    assert lines[-1] == "released"


@pytest.mark.skipif(sys.platform == "win32", reason="a Windows module is a .pyd of any ABI")
def test_module_file_is_of_the_installed_wheels_abi():
    """The module's suffix is the one its wheel's ABI tag promises: an abi3.abi3t wheel
    holds a .abi3t.so, which the GIL and the free-threaded interpreters both load (a
    free-threaded one does not load .abi3.so), an abi3 wheel a .abi3.so and a
    version-specific wheel a module of its interpreter's own suffix."""
    tags = installed_wheel_tags()
    if not tags:
        pytest.skip("not installed from a wheel")
    abis = {tag.split("-")[1] for tag in tags}
    name = os.path.basename(_holvek_core.__file__)
    if "abi3t" in abis:
        assert abis == {"abi3", "abi3t"}, tags
        assert name.endswith(".abi3t.so"), name
    elif abis == {"abi3"}:
        assert name.endswith(".abi3.so"), name
    else:
        import sysconfig
        assert name.endswith(sysconfig.get_config_var("EXT_SUFFIX")), name
