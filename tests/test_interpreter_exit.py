"""The interpreter ends daemon threads that want its lock back while it finalises.
Such a thread may be inside a container call, in a provider or waiting for the
container's lock: the process still exits normally. Run in child interpreters."""

import subprocess
import sys
import textwrap

import pytest

# The end of every child script, once its daemon threads are where they should be.
SLOW_EXIT = textwrap.dedent(
    """
    import builtins, time

    class SlowExit:
        # Released near the end of finalisation (the builtins go last), it keeps the
        # interpreter finalising while the daemon threads wake up and are ended.
        def __del__(self, _sleep=time.sleep):
            _sleep(0.6)

    builtins._slow_exit = SlowExit()
    print("main done", flush=True)
    """
)


def exits_normally(child, how):
    """Runs the child script, then SLOW_EXIT, with `how`, and checks that the process
    ended normally."""
    proc = subprocess.run([sys.executable, "-c", child + SLOW_EXIT, how], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.split() == ["main", "done"]
    assert "internal failure" not in proc.stderr


CHILD = textwrap.dedent(
    """
    import sys, threading, time
    import _holvek_core

    c = _holvek_core.Container()
    how = sys.argv[1]

    def slow(*args):
        time.sleep(0.3)
        return object()

    singleton = how == "singleton"
    c.register_provider("leaf", lambda: "leaf", False, False, [])
    c.register_provider("slow", slow, singleton, False, ["leaf"] if how == "with dependencies" else [])
    c.register_provider("top", lambda s, l: (s, l), False, False, ["slow", "leaf"])
    call = {
        "plan": lambda: c.resolve_many_plan(["top"]),
        "below the requested key": lambda: c.resolve("top"),
    }.get(how, lambda: c.resolve("slow"))

    started = threading.Event()

    def inside():
        started.set()
        call()

    threading.Thread(target=inside, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    # This one waits for the container's lock.
    threading.Thread(target=lambda: c.resolve("leaf"), daemon=True).start()
    time.sleep(0.05)
    """
)


@pytest.mark.parametrize("how", ["plain", "singleton", "with dependencies", "below the requested key", "plan"])
def test_daemon_threads_inside_calls_at_exit(how):
    exits_normally(CHILD, how)


# Python code that the module runs other than a provider call: the finaliser of an
# object whose last reference the module releases, and the methods of an argument
# that it converts. The daemon thread sleeps in that code while the interpreter
# finalises, and is ended when it wakes.
CHILD_OTHER_CODE = textwrap.dedent(
    """
    import sys, threading, time
    import _holvek_core

    c = _holvek_core.Container()
    how = sys.argv[1]
    started = threading.Event()

    class SlowFinaliser:
        def __call__(self):
            return SlowFinaliser()

        def __del__(self, _sleep=time.sleep):
            started.set()
            _sleep(0.3)

    class SlowKeys:
        def __len__(self, _sleep=time.sleep):
            started.set()
            _sleep(0.3)
            return 1

        def __getitem__(self, i, _sleep=time.sleep):
            started.set()
            _sleep(0.3)
            if i:
                raise IndexError(i)
            return "dep"

    def replaced_provider():
        c.register_provider("k", SlowFinaliser(), False, False, [])

    def replaced_instance():
        c.set_cached("k", SlowFinaliser())

    def dependency_keys():
        c.register_provider("k", tuple, False, False, SlowKeys())

    c.register_provider("k", SlowFinaliser(), True, False, [])
    work = {"replaced provider": replaced_provider, "replaced cached instance": replaced_instance,
            "dependency keys": dependency_keys}[how]

    def loop():
        while True:
            work()

    threading.Thread(target=loop, daemon=True).start()
    started.wait()
    """
)


@pytest.mark.parametrize("how", ["replaced provider", "replaced cached instance", "dependency keys"])
def test_daemon_threads_in_code_the_module_runs_at_exit(how):
    exits_normally(CHILD_OTHER_CODE, how)


# On 3.9 to 3.11 an allocation of an object the collector tracks may run a collection.
# Garbage with a finaliser that waits is left for the module's own allocation of a
# result (the results are kept, so that the allocation finds no free object of its
# kind and collects), and the daemon thread sleeps in that finaliser at exit.
CHILD_COLLECTED = textwrap.dedent(
    """
    import gc, sys, threading, time
    import _holvek_core

    c = _holvek_core.Container()
    c.register_provider("a", int, False, False, [])
    how = sys.argv[1]
    started = threading.Event()
    many, plan, info, keys = c.resolve_many, c.resolve_many_plan, c.get_provider_info, ["a"]
    call = {"resolve_many": lambda: many(keys), "resolve_many_plan": lambda: plan(keys),
            "get_provider_info": lambda: info("a")}[how]

    class Garbage:
        def __del__(self, _sleep=time.sleep):
            started.set()
            _sleep(0.3)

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

    threading.Thread(target=loop, daemon=True).start()
    started.wait(30)
    """
)


@pytest.mark.parametrize("how", ["resolve_many", "resolve_many_plan", "get_provider_info"])
def test_daemon_threads_in_a_collection_the_module_allocation_runs_at_exit(how):
    exits_normally(CHILD_COLLECTED, how)


# The same collection in the RecursionError of a nested call refused at the limit: set
# while an exception is being handled, it is made at once. The provider nests through
# callables written in C only, so that the module's count of nested calls, not a Python
# frame, reaches the limit. The thread is ended in the finaliser, below the module's
# frames of every nested call.
CHILD_RECURSION_LIMIT = textwrap.dedent(
    """
    import functools, gc, sys, threading, time
    import _holvek_core

    c = _holvek_core.Container()
    sys.setrecursionlimit(300)
    c.register_provider("self", functools.partial(c.resolve, "self"), False, False, [])
    started = threading.Event()

    class Garbage:
        def __del__(self, _sleep=time.sleep):
            started.set()
            _sleep(0.3)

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
                    c.resolve("self")
                except RecursionError:
                    pass
                gc.set_threshold(700)

    threading.Thread(target=loop, daemon=True).start()
    started.wait(30)
    """
)


def test_daemon_thread_in_a_collection_the_recursion_limit_of_nested_calls_runs_at_exit():
    exits_normally(CHILD_RECURSION_LIMIT, "")


# The same collection in the UnicodeEncodeError of a key that has no UTF-8 text (a lone
# surrogate), made while the method converts it. The call is made through a
# functools.partial whose `args` tuple, which the finaliser replaces, is the
# container's only other holder: an unwind through the method's frames would release
# the container on the ended thread, without the interpreter lock, and with it a
# provider whose finaliser is Python code. (From 3.12 on the collection runs once the
# call has returned, and the container is released there.)
CHILD_KEY_WITHOUT_TEXT = textwrap.dedent(
    """
    import functools, gc, sys, threading, time
    from _holvek_core import Container

    bad = "\\ud800"
    started = threading.Event()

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

    class Garbage:
        def __del__(self, _sleep=time.sleep):
            call.__setstate__((call.func, (), {}, None))
            started.set()
            _sleep(0.3)

    def loop():
        gc.set_threshold(1)
        while True:
            gc.disable()
            garbage = Garbage()
            garbage.me = garbage
            del garbage
            gc.enable()  # the next tracked allocation collects it
            try:
                call()
            except (UnicodeError, TypeError):
                pass

    threading.Thread(target=loop, daemon=True).start()
    started.wait(30)
    """
)


@pytest.mark.parametrize(
    "how", ["resolve", "set_cached", "register_provider key", "register_provider dep_keys", "resolve_many"])
def test_daemon_threads_in_a_collection_a_key_without_text_runs_at_exit(how):
    exits_normally(CHILD_KEY_WITHOUT_TEXT, how)
