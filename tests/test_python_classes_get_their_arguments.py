"""A class defined in Python is called with its dependencies as positional arguments,
whichever way the interpreter at hand takes them best (a kept tuple, an argument array, or
a tuple for wide calls), and the call holds no reference to them once it has returned."""

import sys

import pytest

# Widths: none, each length that has a kept tuple (1 to 4), one past them, the widest call
# that may take an array (16) and the first that takes a tuple whatever the interpreter.
WIDTHS = [0, 1, 2, 3, 4, 5, 16, 17, 25]


class Value:
    """A dependency's value, a fresh object per call."""


def make_class(keeps_args):
    if keeps_args:

        class Made:
            def __init__(self, *args):
                self.args = args

    else:

        class Made:
            def __init__(self, *args):
                self.count = len(args)
                self.types = {type(a) for a in args}

    return Made


@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("how", ["resolve", "work stacks", "plan"])
@pytest.mark.parametrize("keeps_args", [True, False], ids=["keeps", "drops"])
def test_class_gets_its_dependencies_in_order(container, width, how, keeps_args):
    deps = ["d%d" % i for i in range(width)]
    singletons = [Value() for _ in deps]
    for key, value in zip(deps, singletons):
        container.register_provider(key, (lambda v=value: v), False, False, [])
    cls = make_class(keeps_args)
    container.register_provider("made", cls, False, False, deps)
    container.register_provider("deep", lambda m: m, False, False, ["made"])
    before = [sys.getrefcount(v) for v in singletons]

    def make():
        if how == "plan":
            return container.resolve_many_plan(["made"])[0]
        return container.resolve("deep" if how == "work stacks" else "made")

    for _ in range(3):  # the second and later calls may reuse what the first one kept
        made = make()
        assert type(made) is cls
        if keeps_args:
            assert len(made.args) == width
            assert all(a is v for a, v in zip(made.args, singletons))
        else:
            assert made.count == width and made.types <= {Value}
            # nothing but the test holds the values once the call has returned
            assert [sys.getrefcount(v) for v in singletons] == before
        del made
    assert [sys.getrefcount(v) for v in singletons] == before


@pytest.mark.parametrize("width", [1, 3, 17])
def test_class_refusing_its_arguments_fails_and_releases_them(container, width):
    # The interpreter's own TypeError for a wrong argument count comes through as the
    # provider's failure, and the values made for the call are released.
    deps = ["d%d" % i for i in range(width)]
    values = [Value() for _ in deps]
    for key, value in zip(deps, values):
        container.register_provider(key, (lambda v=value: v), False, False, [])

    class TakesNone:
        def __init__(self):
            pass

    container.register_provider("made", TakesNone, False, False, deps)
    before = [sys.getrefcount(v) for v in values]
    for _ in range(2):
        with pytest.raises(TypeError, match="positional argument"):
            container.resolve("made")
    assert [sys.getrefcount(v) for v in values] == before
