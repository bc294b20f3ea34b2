"""Methods called on a container whose only holder Python code run during the call
lets go of.

A method is called through the method descriptor of the class, the container given as
its first argument. The interpreter hands a method its `self` borrowed from whatever
holds the arguments, and functools.partial passes the items of its `args` tuple as
they are, a tuple that `partial.__setstate__` replaces while the call runs. Python code
the call runs (a provider, a conversion of an argument, the finaliser of a replaced
provider, instance or layer) replaces it, and with it the container's last other
reference. The container must stay whole until the call returns: its lock, maps and
the plan or work stacks in use are touched after that code has returned.

Each case runs in a child interpreter: a container freed under its own call may end the
process. The child prints what happened, in order: the container's release is seen by
the finaliser of a provider it holds, which it releases when it is freed.
"""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import functools, json, sys
    from _holvek_core import Container

    case = sys.argv[1]
    events = []
    call = []  # the partial, once made

    def drop_the_hold():
        partial = call[0]
        if partial.args:
            partial.__setstate__((partial.func, (), {}, None))
            events.append("hold dropped")

    class Canary:
        # Held by the container alone: its release tells the container's.
        def __call__(self):
            return None

        def __del__(self):
            events.append("container released")

    class DropsOnRelease:
        # A provider callable or an instance whose finaliser drops the hold.
        def __call__(self, *args):
            return ("made", args)

        def __del__(self):
            drop_the_hold()

    class DropsOnIteration:
        # dep_keys given as a sequence that is not a list or tuple.
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise IndexError(i)

        def __iter__(self):
            drop_the_hold()
            return iter(["a"])

    def dropping_provider():
        drop_the_hold()
        return "a-made"

    def build():
        c = Container()
        c.register_provider("canary", Canary(), False, False, [])
        c.register_provider("a", dropping_provider, False, False, [])
        c.register_provider("b", lambda a: ("b", a), False, False, ["a"])
        c.register_provider("s", object, True, False, [])
        if case == "resolve":
            return functools.partial(Container.resolve, c, "b")
        if case == "resolve_many":
            return functools.partial(Container.resolve_many, c, ["b", "s", "b"])
        if case == "resolve_many_plan":
            return functools.partial(Container.resolve_many_plan, c, ["b", "a"])
        if case == "set_cached, the replaced instance released":
            c.set_cached("s", DropsOnRelease())
            return functools.partial(Container.set_cached, c, "s", 1)
        if case == "register_provider, the replaced provider released":
            c.register_provider("r", DropsOnRelease(), False, False, [])
            return functools.partial(Container.register_provider, c, "r", object, False, False, [])
        if case == "register_provider, dep_keys iterated":
            return functools.partial(Container.register_provider, c, "r", object, False, False,
                                     DropsOnIteration())
        if case == "set_override, the replaced provider released":
            c.begin_override_layer()
            c.set_override("r", DropsOnRelease(), False, False, [])
            return functools.partial(Container.set_override, c, "r", object, False, False, [])
        if case == "end_override_layer, the layer released":
            c.begin_override_layer()
            c.set_override("r", DropsOnRelease(), False, False, [])
            return functools.partial(Container.end_override_layer, c)
        raise AssertionError(case)

    call.append(build())
    result = call[0]()
    if case == "resolve_many":
        result = [type(r).__name__ if type(r) is object else r for r in result]
    events.append("call returned")
    print(json.dumps({"result": repr(result), "events": events}))
    """
)

CASES = [
    ("resolve", "('b', 'a-made')"),
    ("resolve_many", "[('b', 'a-made'), 'object', ('b', 'a-made')]"),
    ("resolve_many_plan", "[('b', 'a-made'), 'a-made']"),
    ("set_cached, the replaced instance released", "None"),
    ("register_provider, the replaced provider released", "None"),
    ("register_provider, dep_keys iterated", "None"),
    ("set_override, the replaced provider released", "None"),
    ("end_override_layer, the layer released", "None"),
]


@pytest.mark.parametrize("case, result", CASES, ids=[case for case, _ in CASES])
def test_container_outlives_its_call(case, result):
    child = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["result"] == result
    # The hold goes while the call runs, the container only once the call is over.
    assert report["events"] == ["hold dropped", "container released", "call returned"]


# A key without UTF-8 text (a lone surrogate) in the common shape of a call: on 3.9 to
# 3.11 the UnicodeEncodeError made while it is converted is an allocation that may run
# a collection, here of garbage whose finaliser drops the hold. The call fails with
# that exception, and touches neither the container nor the arguments after it.
CHILD_KEY_WITHOUT_TEXT = textwrap.dedent(
    """
    import functools, gc, json, sys
    from _holvek_core import Container

    bad = "\\ud800"
    events = []

    class Canary:
        def __call__(self):
            return None

        def __del__(self):
            events.append("container released")

    c = Container()
    c.register_provider("canary", Canary(), False, False, [])
    method, args = {
        "get_cached": (Container.get_cached, (bad,)),
        "get_provider_info": (Container.get_provider_info, (bad,)),
        "register_provider, the key": (Container.register_provider, (bad, int, False, False, [])),
        "register_provider, a dep_key": (Container.register_provider, ("k", int, False, False, ["a", bad])),
    }[sys.argv[1]]
    call = functools.partial(method, c, *args)
    del c, args

    class Garbage:
        def __del__(self):
            if call.args:
                call.__setstate__((call.func, (), {}, None))
                events.append("hold dropped")

    gc.disable()
    garbage = Garbage()
    garbage.me = garbage
    del garbage
    gc.set_threshold(1)
    gc.enable()  # the next tracked allocation collects it
    try:
        call()
    except UnicodeEncodeError as e:
        result = repr(e)
    gc.set_threshold(700)
    gc.collect()
    events.append("call returned")
    print(json.dumps({"result": result, "events": sorted(events)}))
    """
)


@pytest.mark.parametrize(
    "case", ["get_cached", "get_provider_info", "register_provider, the key", "register_provider, a dep_key"])
def test_key_without_text_fails_after_its_conversion_dropped_the_hold(case):
    child = subprocess.run([sys.executable, "-c", CHILD_KEY_WITHOUT_TEXT, case], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["result"] == repr(UnicodeEncodeError("utf-8", "\ud800", 0, 1, "surrogates not allowed"))
    assert report["events"] == ["call returned", "container released", "hold dropped"]
