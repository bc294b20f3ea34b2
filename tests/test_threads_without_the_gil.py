"""Many threads on one container where no interpreter lock orders them.

On a free-threaded interpreter with the GIL off, the threads here run the module's
code at the same time: every method of one container, providers that replace keys
and set caches from inside a resolution, layers begun by one thread and ended by
another, caches set while other threads read them, and key lists that another thread
changes while they are read. Each test is bounded in time (a hung thread fails the
test, and a dump of every thread's stack ends the process past a second bound), and
checks what stays comparable with a sequential run: the shape of what is made, one
instance per singleton, the messages of the failures. On an interpreter with the GIL
the same tests run with the threads taking turns."""

import faulthandler
import gc
import os
import subprocess
import sys
import sysconfig
import threading
import time

import pytest

from _holvek_core import Container

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREAD_COUNTS = [8, 32]
OPS_PER_THREAD = 400
TIME_LIMIT = 10.0  # seconds for all the threads of a test; the loops stop once it is reached
JOIN_TIMEOUT = 60.0

# Providers reach the container through this holder: a closure over the container
# would make a cycle that the collector cannot break.
HOLDER = []


class Made:
    def __init__(self, label, *args):
        self.label = label
        self.args = args


class Counted:
    """A provider callable that counts its calls (a singleton's: at most one)."""

    def __init__(self, label):
        self.label = label
        self.calls = 0
        self.lock = threading.Lock()

    def __call__(self, *args):
        with self.lock:
            self.calls += 1
        return Made(self.label, *args)


def shape(made):
    """What a result is made of, without the identity of its parts."""
    if not isinstance(made, Made):
        return repr(made)
    return (made.label,) + tuple(shape(a) for a in made.args)


def replaces_keys(*args):
    """A provider that, inside its resolution, replaces one entry and sets a cache."""
    c = HOLDER[0]
    c.register_provider("by-provider", Counted("by-provider"), True, False, ["cfg"])
    c.set_cached("cache", Made("cache", "from-provider"))
    return Made("replacer", c.resolve("by-provider"), *args)


def fill(c):
    cfg = Counted("cfg")
    db = Counted("db")
    c.register_provider("cfg", cfg, True, False, [])
    c.register_provider("db", db, True, False, ["cfg"])
    c.register_provider("repo", lambda *a: Made("repo", *a), False, False, ["db", "cfg"])
    c.register_provider("svc", lambda *a: Made("svc", *a), False, False, ["repo", "repo", "cfg"])
    c.register_provider("swap", lambda: Made("swap", -1), False, False, [])
    c.register_provider("cache", Counted("cache"), True, False, [])
    c.register_provider("replacer", replaces_keys, False, False, ["cfg"])
    c.register_provider("ov-key", lambda: Made("ov-base"), False, False, [])
    c.register_provider("cyc-a", lambda *a: Made("x"), False, False, ["cyc-b"])
    c.register_provider("cyc-b", lambda *a: Made("x"), False, False, ["cyc-a"])
    c.register_provider("needs-missing", lambda *a: Made("x"), False, False, ["cfg", "missing"])
    return [cfg, db]


@pytest.fixture
def container():
    faulthandler.dump_traceback_later(JOIN_TIMEOUT * 2, exit=True)
    c = Container()
    HOLDER.append(c)
    try:
        yield c
    finally:
        HOLDER.clear()
        faulthandler.cancel_dump_traceback_later()


def run_threads(count, target):
    """Runs target(index) on `count` threads started together; returns the exceptions
    that escaped, after checking that every thread ended within the bound."""
    errors = []
    barrier = threading.Barrier(count, timeout=JOIN_TIMEOUT)

    def body(i):
        try:
            barrier.wait()
            target(i)
        except BaseException as exc:  # reported by the test, with the thread's index
            errors.append((i, repr(exc)))

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + TIME_LIMIT + JOIN_TIMEOUT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    hung = [t.name for t in threads if t.is_alive()]
    assert not hung, "threads still running: %s" % hung
    return errors


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded interpreter can run without the GIL")
def test_import_leaves_the_gil_off():
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    code = ("import sys, warnings\n"
            "assert not sys._is_gil_enabled(), 'GIL on before the import'\n"
            "import _holvek_core\n"
            "_holvek_core.Container().resolve_many([])\n"
            "print(sys._is_gil_enabled())\n")
    done = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "False\n", "")
    if "PYTHON_GIL" not in os.environ:
        # This process too, with the module imported (conftest.py runs the tests that
        # import greenlet, which turns the GIL on, after every other).
        assert not sys._is_gil_enabled()


@pytest.mark.parametrize("count", THREAD_COUNTS)
def test_every_method_at_once(container, count):
    c = container
    singletons = fill(c)
    # The sequential run the threads are compared with.
    cfg, db = c.resolve("cfg"), c.resolve("db")
    expected_svc = shape(c.resolve("svc"))
    expected_plan = [shape(m) for m in c.resolve_many_plan(["svc", "repo", "cfg"])]
    svc_info = c.get_provider_info("svc")
    generated = [[] for _ in range(count)]
    layers_begun = [0] * count
    deadline = time.monotonic() + TIME_LIMIT

    def work(i):
        for n in range(OPS_PER_THREAD):
            if time.monotonic() > deadline:
                break
            kind = (i + n) % 11
            if kind == 0:
                made = c.resolve("svc")
                assert shape(made) == expected_svc
                assert made.args[2] is cfg and made.args[0].args[0] is db
            elif kind == 1:
                svc, repo, one_cfg = c.resolve_many(["svc", "repo", "cfg"])
                assert [shape(svc), shape(repo)] == expected_plan[:2] and one_cfg is cfg
                assert svc.args[0] is not svc.args[1]  # one by one: a transient made each time
            elif kind == 2:
                svc, repo, one_cfg = c.resolve_many_plan(["svc", "repo", "cfg"])
                assert [shape(svc), shape(repo), shape(one_cfg)] == expected_plan
                assert svc.args[0] is svc.args[1] is repo  # a planned batch makes each key once
            elif kind == 3:
                c.register_provider("swap", lambda i=i, n=n: Made("swap", i, n), False, False, [])
                made = c.resolve("swap")
                assert made.label == "swap" and len(made.args) == 2
            elif kind == 4:
                # Layers are the container's, not the thread's: another thread may end
                # this one, and this thread may end another's.
                c.begin_override_layer()
                layers_begun[i] += 1
                c.set_override("ov-key", lambda: Made("ov-top"), False, False, [])
                c.set_override("ov-single", Counted("ov-single"), True, False, ["cfg"])
                assert c.resolve("ov-key").label in ("ov-top", "ov-base")
                try:
                    assert c.resolve("ov-single").label == "ov-single"
                except KeyError as exc:  # its layer ended by another thread meanwhile
                    assert exc.args == ("No provider registered for key: ov-single",)
                c.end_override_layer()
            elif kind == 5:
                c.set_cached("cache", Made("cache", i, n))
                got = c.get_cached("cache")
                assert got.label == "cache"
                assert c.resolve("cache").label == "cache"
            elif kind == 6:
                assert c.get_provider_info("svc") == svc_info
            elif kind == 7:
                made = c.resolve("replacer")
                assert shape(made) == ("replacer", ("by-provider", shape(cfg)), shape(cfg))
            elif kind == 8:
                f = Counted("gen")
                generated[i].append(f)
                c.register_provider("gen", f, True, False, ["cfg"])
                assert c.resolve("gen").args == (cfg,)
            elif kind == 9:
                with pytest.raises(KeyError) as missing:
                    c.resolve("needs-missing")
                assert missing.value.args == ("No provider registered for key: missing",)
                with pytest.raises(RuntimeError) as cycle:
                    c.resolve_many_plan(["cyc-a"])
                assert cycle.value.args == ("Dependency cycle detected at key: cyc-a",)
            else:
                assert c.resolve("cfg") is cfg and c.get_cached("db") is db

    assert run_threads(count, work) == []
    assert sum(layers_begun) > 0
    assert [f.calls for f in singletons] == [1, 1]
    made_twice = [f.calls for fs in generated for f in fs if f.calls > 1]
    assert made_twice == []
    # Every layer begun was ended: the overrides are gone, the base is back.
    assert c.resolve("ov-key").label == "ov-base"
    with pytest.raises(KeyError):
        c.resolve("ov-single")
    assert shape(c.resolve("svc")) == expected_svc
    assert c.resolve("cfg") is cfg


@pytest.mark.parametrize("count", THREAD_COUNTS)
def test_cached_instances_replaced_while_read(container, count):
    """Half the threads replace the instance of one key in every way there is (the
    cache set, the entry replaced, a layer over it begun and ended); the other half
    read it. What a reader gets is alive and whole: one of the objects put there."""
    c = container
    c.register_provider("s", lambda: Payload("made"), True, False, [])
    deadline = time.monotonic() + TIME_LIMIT
    stop = threading.Event()

    def work(i):
        n = 0
        if i % 2 == 0:
            while not stop.is_set() and time.monotonic() < deadline and n < OPS_PER_THREAD * 4:
                how = n % 4
                if how == 0:
                    c.set_cached("s", Payload("set"))
                elif how == 1:
                    c.register_provider("s", lambda: Payload("made"), True, False, [])
                elif how == 2:
                    c.begin_override_layer()
                    c.set_override("s", lambda: Payload("layer"), True, False, [])
                    c.set_cached("s", Payload("set"))
                    c.end_override_layer()
                else:
                    c.set_cached("s", Payload("set"))
                n += 1
        else:
            while time.monotonic() < deadline and n < OPS_PER_THREAD * 4:
                for got in (c.resolve("s"), c.get_cached("s"), c.resolve_many(["s"])[0],
                            c.resolve_many_plan(["s"])[0]):
                    if got is not None:  # get_cached: between a replacement and the next resolve
                        assert type(got) is Payload and got.intact()
                n += 1
            stop.set()

    assert run_threads(count, work) == []
    assert c.resolve("s") is c.get_cached("s")


class Payload:
    """An object whose fields tell whether it is still the one that was made."""

    KINDS = ("made", "set", "layer")

    def __init__(self, kind):
        self.kind = kind
        self.items = [kind] * 8

    def intact(self):
        return self.kind in self.KINDS and self.items == [self.kind] * 8


def fresh_key(text):
    """A str equal to `text` made at run time: the list holding it is its only holder."""
    return "".join(list(text))


@pytest.mark.parametrize("count", THREAD_COUNTS)
def test_key_lists_changed_by_another_thread(container, count):
    """One thread replaces, appends and removes the items of lists that the other
    threads pass as keys and dep_keys: each key read is one that the list held."""
    c = container
    c.register_provider("a", lambda: Made("a"), False, False, [])
    c.register_provider("b", lambda: Made("b"), False, False, [])
    keys = [fresh_key("a") for _ in range(6)]
    deadline = time.monotonic() + TIME_LIMIT
    stop = threading.Event()

    def work(i):
        n = 0
        if i == 0:
            while not stop.is_set() and time.monotonic() < deadline:
                j = n % 6
                keys[j] = fresh_key("ab"[n % 2])  # the old item's last holder goes
                if n % 3 == 0:
                    keys.append(fresh_key("b"))
                    del keys[-1]
                n += 1
            return
        while time.monotonic() < deadline and n < OPS_PER_THREAD:
            got = c.resolve_many(keys)
            assert 1 <= len(got) <= 7 and {m.label for m in got} <= {"a", "b"}
            got = c.resolve_many_plan(keys)
            assert 1 <= len(got) <= 7 and {m.label for m in got} <= {"a", "b"}
            name = "r%d" % i
            c.register_provider(name, lambda *a: Made("r", *a), False, False, keys)
            dep_keys = c.get_provider_info(name)[3]
            assert 1 <= len(dep_keys) <= 7 and set(dep_keys) <= {"a", "b"}
            assert {m.label for m in c.resolve(name).args} <= {"a", "b"}
            n += 1
        if i == 1:
            stop.set()

    assert run_threads(count, work) == []


def test_collection_while_threads_wait_for_the_lock(container):
    """Waiters give up their thread state: a collection, which stops every thread on a
    free-threaded interpreter, runs while they wait for a holder that is still inside."""
    c = container
    entered, leave = threading.Event(), threading.Event()

    def holds():
        entered.set()
        assert leave.wait(JOIN_TIMEOUT)
        return Made("held")

    c.register_provider("held", holds, False, False, [])
    c.register_provider("cfg", Counted("cfg"), True, False, [])
    results = []
    holder = threading.Thread(target=lambda: results.append(c.resolve("held").label), daemon=True)
    holder.start()
    assert entered.wait(JOIN_TIMEOUT)
    waiters = [threading.Thread(target=lambda: results.append(c.resolve("cfg").label), daemon=True)
               for _ in range(8)]
    for t in waiters:
        t.start()
    collector = threading.Thread(target=lambda: results.append(gc.collect() >= 0), daemon=True)
    collector.start()
    collector.join(JOIN_TIMEOUT)
    try:
        assert not collector.is_alive() and results == [True]  # done while the lock was held
    finally:
        leave.set()
    for t in [holder] + waiters:
        t.join(JOIN_TIMEOUT)
    assert not [t for t in [holder] + waiters if t.is_alive()]
    assert sorted(results[1:]) == ["cfg"] * 8 + ["held"]
