"""The interpreter ends daemon threads that want its lock back while it finalises.
Such a thread may be inside a container call, in a provider or waiting for the
container's lock: the process still exits normally. Run in child interpreters."""

import json
import subprocess
import sys
import textwrap

import pytest

# The start of every child script. `presence.stay()`, called by Python code that a
# container call runs on the child's daemon thread, never returns while the
# interpreter runs: the thread wakes every 10 ms there, and is ended (or, from 3.14,
# left hanging) at its first wake once the interpreter finalises.
PRESENCE = textwrap.dedent(
    """
    import atexit, builtins, dis, json, os, sys, threading, time

    class Presence:
        def __init__(self):
            self.daemon = None
            self.inside = threading.Event()
            self.wakes = 0
            self.marks = {}

        def start(self, target):
            def run():
                self.daemon = threading.get_ident()
                target()
            threading.Thread(target=run, daemon=True).start()

        def stay(self, _sleep=time.sleep, _ident=threading.get_ident):
            if _ident() != self.daemon:
                return  # the main thread, releasing what is left at exit
            self.inside.set()
            while True:
                _sleep(0.01)
                self.wakes += 1

    presence = Presence()

    def at_its_call(frame, fn, _calls={}):
        # Whether `frame` runs `fn`, which makes one call, and is at that call: code run
        # from there (a collection's finaliser, on 3.9 to 3.11) runs inside the call. On
        # 3.11 a specialised PRECALL makes the call itself.
        if fn not in _calls:
            _calls[fn] = [i.offset for i in dis.get_instructions(fn)
                          if i.opname in ("CALL", "CALL_FUNCTION", "CALL_METHOD", "PRECALL")]
            assert len(_calls[fn]) == (2 if sys.version_info[:2] == (3, 11) else 1), fn
        return frame.f_code is fn.__code__ and frame.f_lasti in _calls[fn]
    """
)

# The end of every child script, once its daemon thread is inside the call.
SLOW_EXIT = textwrap.dedent(
    """
    if not presence.inside.wait(30):
        sys.exit("the daemon thread never got inside the call")

    def finalisation_begins(_presence=presence, _sleep=time.sleep, _monotonic=time.monotonic):
        # The last exit function, called just before the interpreter finalises: the
        # daemon thread wakes in stay() meanwhile only if it is in there.
        wakes, deadline = _presence.wakes, _monotonic() + 10
        while _presence.wakes == wakes and _monotonic() < deadline:
            _sleep(0.001)
        _presence.marks["inside at exit"] = _presence.wakes != wakes

    atexit.register(finalisation_begins)

    class SlowExit:
        # Released near the end of finalisation (the builtins go last), it keeps the
        # interpreter finalising while the daemon thread wakes up and is ended, then
        # tells how many of its wakes ran meanwhile.
        def __del__(self, _presence=presence, _sleep=time.sleep, _write=os.write, _dumps=json.dumps):
            before = _presence.wakes
            _sleep(0.6)
            _presence.marks["wakes run while finalising"] = _presence.wakes - before
            _write(1, (_dumps(_presence.marks, sort_keys=True) + "\\n").encode())

    builtins._slow_exit = SlowExit()
    print("main done", flush=True)
    """
)

# From 3.12 on, a collection runs at the interpreter's next check, once the module's
# call has returned: the finaliser a collection runs is never inside the call there.
COLLECTION_INSIDE_THE_CALL = pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="a collection runs after the module's call returned")


def exits_normally(child, how, **marks):
    """Runs the child script between PRESENCE and SLOW_EXIT, with `how`; checks that the
    process ended normally, that the daemon thread was inside the container call when
    the interpreter began to finalise, and that it never ran again once its sleep
    ended while the interpreter finalised, and gives the marks the child left."""
    proc = subprocess.run([sys.executable, "-c", PRESENCE + child + SLOW_EXIT, how], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert "internal failure" not in proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "main done" and len(lines) == 2, (proc.stdout, proc.stderr[-3000:])
    found = json.loads(lines[1])
    # Waking in stay() just before finalisation began (stay() does not return), and not
    # one of its 10 ms sleeps went on to Python code in 0.6 s of finalisation.
    assert found.pop("inside at exit") is True
    assert found.pop("wakes run while finalising") == 0
    assert found == marks


CHILD = textwrap.dedent(
    """
    import _holvek_core

    c = _holvek_core.Container()
    how = sys.argv[1]

    def slow(*args):
        presence.stay()

    singleton = how == "singleton"
    c.register_provider("leaf", lambda: "leaf", False, False, [])
    c.register_provider("slow", slow, singleton, False, ["leaf"] if how == "with dependencies" else [])
    c.register_provider("top", lambda s, l: (s, l), False, False, ["slow", "leaf"])
    call = {
        "plan": lambda: c.resolve_many_plan(["top"]),
        "below the requested key": lambda: c.resolve("top"),
    }.get(how, lambda: c.resolve("slow"))

    presence.start(call)
    presence.inside.wait(30)

    # This one waits for the container's lock, which the daemon thread holds for good.
    converted = threading.Event()

    class KeysThenTheLock:
        def __getitem__(self, i):
            raise IndexError(i)

        def __iter__(self):
            yield "leaf"
            # the call has its keys: nothing but the lock is left before it returns
            presence.marks["waiter inside"] = True
            converted.set()

    def wait_for_the_lock():
        c.resolve_many(KeysThenTheLock())
        presence.marks["waiter returned"] = True

    threading.Thread(target=wait_for_the_lock, daemon=True).start()
    converted.wait(30)
    time.sleep(0.05)
    """
)


@pytest.mark.parametrize("how", ["plain", "singleton", "with dependencies", "below the requested key", "plan"])
def test_daemon_threads_inside_calls_at_exit(how):
    exits_normally(CHILD, how, **{"waiter inside": True})


# Python code that the module runs other than a provider call: the finaliser of an
# object whose last reference the module releases, and the methods of an argument
# that it converts. The daemon thread sleeps in that code while the interpreter
# finalises, and is ended when it wakes.
CHILD_OTHER_CODE = textwrap.dedent(
    """
    import _holvek_core

    c = _holvek_core.Container()
    how = sys.argv[1]

    class SlowFinaliser:
        def __call__(self):
            return SlowFinaliser()

        def __del__(self, _presence=presence):
            _presence.stay()

    class SlowLength:
        def __len__(self):
            presence.stay()

        def __getitem__(self, i):
            if i:
                raise IndexError(i)
            return "dep"

    class SlowItems:
        def __getitem__(self, i):
            presence.stay()

    def replaced_provider():
        c.register_provider("k", SlowFinaliser(), False, False, [])

    def replaced_instance():
        c.set_cached("k", SlowFinaliser())

    def dependency_keys(keys):
        return lambda: c.register_provider("k", tuple, False, False, keys)

    c.register_provider("k", SlowFinaliser(), True, False, [])
    work = {"replaced provider": replaced_provider, "replaced cached instance": replaced_instance,
            "dependency keys, length": dependency_keys(SlowLength()),
            "dependency keys, items": dependency_keys(SlowItems())}[how]

    def loop():
        while True:
            work()

    presence.start(loop)
    """
)


@pytest.mark.parametrize(
    "how", ["replaced provider", "replaced cached instance", "dependency keys, length", "dependency keys, items"])
def test_daemon_threads_in_code_the_module_runs_at_exit(how):
    exits_normally(CHILD_OTHER_CODE, how)


# On 3.9 to 3.11 an allocation of an object the collector tracks may run a collection.
# Garbage with a finaliser that waits is left for the module's own allocation of a
# result (the results are kept, so that the allocation finds no free object of its
# kind and collects), and the daemon thread stays in that finaliser at exit. A
# finaliser run anywhere but inside the call returns at once, and the loop goes on.
CHILD_COLLECTED = textwrap.dedent(
    """
    import gc
    import _holvek_core

    c = _holvek_core.Container()
    c.register_provider("a", int, False, False, [])
    how = sys.argv[1]
    many, plan, info, keys = c.resolve_many, c.resolve_many_plan, c.get_provider_info, ["a"]
    call = {"resolve_many": lambda: many(keys), "resolve_many_plan": lambda: plan(keys),
            "get_provider_info": lambda: info("a")}[how]

    class Garbage:
        def __del__(self, _presence=presence):
            if at_its_call(sys._getframe(1), call):
                _presence.stay()

    def loop():
        keep = []
        gc.set_threshold(1)
        while True:
            gc.disable()
            garbage = Garbage()
            garbage.me = garbage
            del garbage
            gc.enable()  # the next tracked allocation collects it
            keep.append(call())

    presence.start(loop)
    """
)


@COLLECTION_INSIDE_THE_CALL
@pytest.mark.parametrize("how", ["resolve_many", "resolve_many_plan", "get_provider_info"])
def test_daemon_threads_in_a_collection_the_module_allocation_runs_at_exit(how):
    exits_normally(CHILD_COLLECTED, how)


# The same collection in the RecursionError of a nested call refused at the limit: set
# while an exception is being handled, it is made at once. The provider nests through
# callables written in C only, so that the module's count of nested calls, not a Python
# frame, reaches the limit. The thread stays in the finaliser, below the module's
# frames of every nested call.
CHILD_RECURSION_LIMIT = textwrap.dedent(
    """
    import functools, gc
    import _holvek_core

    c = _holvek_core.Container()
    sys.setrecursionlimit(300)
    c.register_provider("self", functools.partial(c.resolve, "self"), False, False, [])

    def resolve_self():
        return c.resolve("self")

    class Garbage:
        def __del__(self, _presence=presence):
            if at_its_call(sys._getframe(1), resolve_self):
                _presence.stay()

    def loop():
        while True:
            try:
                raise KeyError("handled")
            except KeyError:
                gc.disable()
                garbage = Garbage()
                garbage.me = garbage
                del garbage
                gc.set_threshold(1)
                gc.enable()  # the next tracked allocation collects it
                try:
                    resolve_self()
                except RecursionError:
                    pass
                gc.set_threshold(700)

    presence.start(loop)
    """
)


@COLLECTION_INSIDE_THE_CALL
def test_daemon_thread_in_a_collection_the_recursion_limit_of_nested_calls_runs_at_exit():
    exits_normally(CHILD_RECURSION_LIMIT, "")


# The same collection in the UnicodeEncodeError of a key that has no UTF-8 text (a lone
# surrogate), made while the method converts it. The call is made through a
# functools.partial whose `args` tuple, which the finaliser replaces, is the
# container's only other holder: an unwind through the method's frames would release
# the container on the ended thread, without the interpreter lock, and with it a
# provider whose finaliser is Python code.
CHILD_KEY_WITHOUT_TEXT = textwrap.dedent(
    """
    import functools, gc
    from _holvek_core import Container

    bad = "\\ud800"

    released = []

    class Canary:
        def __call__(self):
            return None

        def __del__(self):
            released.append(self)

    c = Container()
    c.register_provider("canary", Canary(), False, False, [])
    method, args = {
        "resolve": (Container.resolve, (bad,)),
        "set_cached": (Container.set_cached, (bad, 1)),
        "register_provider key": (Container.register_provider, (bad, int, False, False, [])),
        "register_provider dep_keys": (Container.register_provider, ("k", int, False, False, [bad])),
        "resolve_many": (Container.resolve_many, ([bad],)),
    }[sys.argv[1]]
    call = functools.partial(method, c, *args)
    del c

    def in_the_call():
        return call()

    class Garbage:
        def __del__(self, _presence=presence):
            if at_its_call(sys._getframe(1), in_the_call):
                call.__setstate__((call.func, (), {}, None))
                _presence.stay()

    def loop():
        gc.set_threshold(1)
        while True:
            gc.disable()
            garbage = Garbage()
            garbage.me = garbage
            del garbage
            gc.enable()  # the next tracked allocation collects it
            try:
                in_the_call()
            except (UnicodeError, TypeError):
                pass

    presence.start(loop)
    """
)


@COLLECTION_INSIDE_THE_CALL
@pytest.mark.parametrize(
    "how", ["resolve", "set_cached", "register_provider key", "register_provider dep_keys", "resolve_many"])
def test_daemon_threads_in_a_collection_a_key_without_text_runs_at_exit(how):
    exits_normally(CHILD_KEY_WITHOUT_TEXT, how)
