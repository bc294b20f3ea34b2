"""The module in sub-interpreters: legacy ones (sharing the main interpreter's GIL) and
isolated ones (each with its own GIL, 3.12 and later). Each interpreter that imports the
module gets a module of its own, with its own Container type and InternalFailure class;
its containers work there as in the main interpreter, containers of different
interpreters run at the same time, and the main interpreter is never refused, whatever
imported first. Every case runs in a child process of its own."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest
from conftest import isolated_interpreters_refused_by_design

# Runs code in sub-interpreters of the running CPython, through the interpreter's own
# modules: _testcapi.run_in_subinterp (legacy), _xxsubinterpreters (3.9-3.12),
# _interpreters (3.13 on) and concurrent.interpreters (3.14 on). A failure of the code
# raises in the main interpreter.
PRELUDE = r'''
import os, sys, textwrap, threading

def kinds():
    found = []
    try:
        import _testcapi
        if hasattr(_testcapi, "run_in_subinterp"):
            found.append("testcapi")
    except ImportError:
        pass
    if sys.version_info >= (3, 12):
        found += ["legacy", "isolated"]
    else:
        try:
            import _xxsubinterpreters
            found.append("legacy")
        except ImportError:
            pass
    try:
        import concurrent.interpreters
        found.append("concurrent")
    except ImportError:
        pass
    return found

class Interp:
    """One sub-interpreter of `kind`; run() executes code in it, close() destroys it."""
    def __init__(self, kind):
        self.kind = kind
        if kind == "testcapi":
            self.id = None
        elif kind == "concurrent":
            import concurrent.interpreters as ci
            self.interp = ci.create()
        elif sys.version_info >= (3, 13):
            import _interpreters as api
            self.api = api
            self.id = api.create(api.new_config(kind))
        else:
            import _xxsubinterpreters as api
            self.api = api
            self.id = api.create(isolated=(kind == "isolated")) if sys.version_info >= (3, 12) else api.create()

    def run(self, code):
        code = textwrap.dedent(code)
        if self.kind == "testcapi":
            import _testcapi
            # Each call runs in a new interpreter, ended when the code is done.
            if _testcapi.run_in_subinterp(code) != 0:
                raise RuntimeError("the code failed in the sub-interpreter")
        elif self.kind == "concurrent":
            self.interp.exec(code)
        elif sys.version_info >= (3, 13):
            failure = self.api.exec(self.id, code)
            if failure is not None:
                raise RuntimeError(f"{failure.type.__name__}: {failure.msg}\n{failure.formatted}")
        else:
            self.api.run_string(self.id, code)

    def close(self):
        if self.kind == "concurrent":
            self.interp.close()
        elif self.kind != "testcapi":
            self.api.destroy(self.id)
'''


def run_child(code, timeout=120):
    """Runs `code` after PRELUDE in a new Python process. The process gets a session of
    its own: a child it forked that hangs is ended with it at the timeout, and holds no
    pipe open after it."""
    proc = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=hasattr(os, "setsid"),
    )
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        if hasattr(os, "killpg"):
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
        out, err = proc.communicate()
        err += f"\n(ended after {timeout} s)"
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def available_kinds():
    proc = run_child("print(' '.join(kinds()))")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


KINDS = available_kinds()
REFUSED = isolated_interpreters_refused_by_design()
ISOLATED = [] if REFUSED else [k for k in KINDS if k in ("isolated", "concurrent")]


def needs(kind):
    if REFUSED and kind in ("isolated", "concurrent"):
        return pytest.mark.skip(reason=REFUSED)
    return pytest.mark.skipif(kind not in KINDS, reason=f"this interpreter has no {kind} sub-interpreters")


@pytest.mark.skipif(REFUSED is None, reason="this build is loaded in isolated sub-interpreters")
def test_a_build_without_a_gil_per_interpreter_is_refused_there_and_the_main_interpreter_goes_on():
    kind = [k for k in KINDS if k in ("isolated", "concurrent")][0]
    proc = run_child(
        """
        interp = Interp(%r)
        try:
            interp.run("import _holvek_core")
        except Exception as exc:
            print("refused:", "does not support loading in subinterpreters" in str(exc), flush=True)
        interp.close()
        import _holvek_core
        c = _holvek_core.Container()
        c.register_provider("k", lambda: 1, False, False, [])
        print("main:", c.resolve("k"), flush=True)
        """
        % kind
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["refused: True", "main: 1"], proc.stdout + proc.stderr


ALL_KINDS = [pytest.param(k, marks=needs(k)) for k in ("testcapi", "legacy", "isolated", "concurrent")]

# What a container does in any interpreter, checked there: registration, the three
# resolutions, layers, the cache, the failures with their notes and fields, and an
# InternalFailure raised by a provider, recognised as this interpreter's own and
# poisoning its container. Prints one line with the interpreter's results.
BATTERY = r'''
import sys, _holvek_core
c = _holvek_core.Container()
c.register_provider("config", lambda: {"url": "db"}, True, False, [])
c.register_provider("repo", lambda config: ("repo", config["url"]), False, False, ["config"])
c.register_provider("app", lambda repo, config: ("app", repo), False, False, ["repo", "config"])
assert c.resolve("app") == ("app", ("repo", "db"))
assert c.resolve(key="repo") == ("repo", "db")
assert c.resolve("config") is c.resolve("config")
first, second = c.resolve_many_plan(["app", "repo"])
assert first == ("app", ("repo", "db")) and second == ("repo", "db")
assert c.resolve_many(["repo", "config"]) == [("repo", "db"), {"url": "db"}]
c.begin_override_layer()
c.set_override("config", lambda: {"url": "test"}, True, False, [])
assert c.resolve("app") == ("app", ("repo", "test"))
c.end_override_layer()
assert c.resolve("app") == ("app", ("repo", "db"))
c.set_cached("config", {"url": "cached"})
assert c.get_cached("config") == {"url": "cached"}
assert c.get_provider_info("repo")[1:] == (False, False, ["config"])

c.register_provider("needs_missing", object, False, False, ["nowhere"])
try:
    c.resolve_many(["needs_missing"])
except KeyError as exc:
    missing = (exc.args[0], exc.__notes__, exc.key, exc.path, exc.path_length)
c.register_provider("loop_a", object, False, False, ["loop_b"])
c.register_provider("loop_b", object, False, False, ["loop_a"])
try:
    c.resolve("loop_a")
except RuntimeError as exc:
    cycle = (exc.args[0], exc.key)
c.register_provider("later", object, False, True, [])
try:
    c.resolve_many_plan(["later"])
except RuntimeError as exc:
    refused = exc.args[0]
assert missing == ("No provider registered for key: nowhere",
                   ["required by: 'needs_missing'", "in resolve_many, key 1 of 1: 'needs_missing'"],
                   "nowhere", ("needs_missing", "nowhere"), 2), missing
assert cycle == ("Dependency cycle detected at key: loop_a", "loop_a"), cycle
assert refused == "Provider for key 'later' is async and requires async resolution", refused

# Before 3.12 the built-in classes are shared by all interpreters, and so are their
# subclass lists: the classes of other interpreters are listed too. Any of them is the
# module's own InternalFailure to a container, as the classes of all its module objects.
failure_class = [k for k in BaseException.__subclasses__()
                 if k.__module__ == "_holvek_core" and k.__name__ == "InternalFailure"][-1]
def panic():
    raise failure_class("raised by a provider")
poisoned = _holvek_core.Container()
poisoned.register_provider("panic", panic, False, False, [])
for attempt in range(2):
    try:
        poisoned.resolve("panic")
    except failure_class as exc:
        text, own_failure_class = str(exc), type(exc)
assert text == "Container lock is poisoned by an earlier internal failure", text
assert c.resolve("repo") == ("repo", "cached")  # other containers are not affected
print("battery passed", flush=True)
'''


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_containers_work_in_a_sub_interpreter_and_in_the_main_one_after(kind):
    proc = run_child(
        """
        interp = Interp(%r)
        interp.run(%r)
        interp.close()
        exec(%r)
        """
        % (kind, BATTERY, BATTERY)
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["battery passed", "battery passed"], proc.stdout + proc.stderr


@pytest.mark.parametrize("destroyed", [False, True], ids=["sub-interpreter alive", "sub-interpreter destroyed"])
@pytest.mark.parametrize("kind", ALL_KINDS)
def test_main_interpreter_imports_after_a_sub_interpreter_imported_first(kind, destroyed):
    # Nothing imports the module in the main interpreter before the sub-interpreter does.
    proc = run_child(
        """
        assert "_holvek_core" not in sys.modules
        interp = Interp(%r)
        interp.run('''
            import _holvek_core
            kept = _holvek_core.Container()
            kept.register_provider("k", lambda: "sub", False, False, [])
            assert kept.resolve("k") == "sub"
        ''')
        if %r:
            interp.close()
        import _holvek_core
        c = _holvek_core.Container()
        c.register_provider("k", lambda: "main", False, False, [])
        print(c.resolve("k"), type(c).__module__, flush=True)
        exec(%r)
        if not %r:
            if interp.kind != "testcapi":  # whose interpreter ended with its code
                interp.run('assert kept.resolve("k") == "sub"')
            interp.close()  # before the interpreter ends, which 3.12 requires
        """
        % (kind, destroyed, BATTERY, destroyed)
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["main builtins", "battery passed"], proc.stdout + proc.stderr


def test_each_interpreter_has_its_own_module_type_and_failure_class():
    kind = (ISOLATED or [k for k in KINDS if k != "testcapi"] or [None])[0]
    if kind is None:
        pytest.skip("this interpreter has no sub-interpreters that keep objects between runs")
    # The class of an InternalFailure that the module raises there is the interpreter's own.
    report = BATTERY + (
        "print(id(_holvek_core), id(_holvek_core.Container), id(own_failure_class), "
        "own_failure_class.__module__, flush=True)\n"
    )
    proc = run_child(
        """
        report = REPORT
        interp = Interp(KIND)
        interp.run(report)
        exec(report)
        interp.close()
        """.replace("REPORT", repr(report)).replace("KIND", repr(kind))
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().split("\n")
    assert lines[0] == lines[2] == "battery passed", proc.stdout
    sub_ids, main_ids = lines[1].split(), lines[3].split()
    assert sub_ids[3] == main_ids[3] == "_holvek_core"
    # Objects of interpreters that live at once are distinct objects.
    assert set(sub_ids[:3]).isdisjoint(main_ids[:3]), proc.stdout


@pytest.mark.skipif(not ISOLATED, reason="this interpreter has no isolated sub-interpreters")
def test_four_isolated_interpreters_resolve_at_once():
    """Four isolated interpreters on four threads. Each first waits, inside a provider call
    under its container's lock, until all four are inside one: no lock of the module's
    is shared between interpreters. Then each registers, overrides, ends layers and
    resolves in a loop, all at the same time, and checks every result."""
    sub_code = r'''
        import os, select, _holvek_core
        c = _holvek_core.Container()
        def meet():
            os.write(INSIDE, b"i")
            ready, _, _ = select.select([GO], [], [], 60)
            assert ready, "the other interpreters never came in"
            os.read(GO, 1)
            return "met"
        c.register_provider("meet", meet, False, False, [])
        assert c.resolve("meet") == "met"
        for round in range(300):
            keys = ["k%d-%d" % (n, round % 7) for n in range(20)]
            c.begin_override_layer()
            for n, key in enumerate(keys):
                c.set_override(key, lambda n=n: n, n % 2 == 0, False, [])
                c.register_provider("base" + key, lambda v, n=n: (v, n), False, False, [key])
            got = c.resolve_many_plan(["base" + key for key in keys])
            assert got == [(n, n) for n in range(20)], got
            c.end_override_layer()
    '''
    proc = run_child(
        """
        kind = KIND
        sub_code = SUB_CODE
        inside_r, inside_w = os.pipe()
        go = [os.pipe() for _ in range(4)]
        interps = [Interp(kind) for _ in range(4)]
        failures = []

        def work(i):
            try:
                code = textwrap.dedent(sub_code).replace("INSIDE", str(inside_w)).replace("GO", str(go[i][0]))
                interps[i].run(code)
            except BaseException as exc:
                failures.append(repr(exc))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        came = b""
        while len(came) < 4:
            chunk = os.read(inside_r, 4 - len(came))
            if not chunk:
                break
            came += chunk
        print("inside at once:", len(came), flush=True)
        for _, w in go:
            os.write(w, b"g")
        for t in threads:
            t.join(120)
        assert not any(t.is_alive() for t in threads), "a thread did not finish"
        for interp in interps:
            interp.close()
        assert not failures, failures
        print("all resolved", flush=True)
        """.replace("KIND", repr(ISOLATED[0])).replace("SUB_CODE", repr(sub_code)),
        timeout=180,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.split("\n")[:2] == ["inside at once: 4", "all resolved"], proc.stdout + proc.stderr


# Containers held by a sub-interpreter's __main__ when it is destroyed.
HOLDER = """
import os, sys, types, _holvek_core
stands = types.ModuleType("stands")
exec(
    "import os\\n"
    "class Stand:\\n"
    "    def __del__(self, write=os.write, fd=FD):\\n"
    "        write(fd, b'x')\\n",
    vars(stands),
)
sys.modules["stands"] = stands
Stand = stands.Stand
keep = []
for n in range(5):
    c = _holvek_core.Container()
    c.register_provider("callable", Stand(), False, False, [])
    c.register_provider("single", Stand, True, False, [])
    c.resolve("single")
    c.begin_override_layer()
    c.set_override("layer", Stand(), False, False, [])
    if keep:
        c.register_provider("inner", keep[-1], False, False, [])
    keep = [c]
del c
"""


@pytest.mark.parametrize("kind", [k for k in ALL_KINDS if k.values[0] != "testcapi"])
def test_sub_interpreter_destroyed_while_it_holds_containers(kind):
    """The containers a sub-interpreter still holds when it is destroyed are released
    with it: every provider, cached instance and override they held is finalised, a
    chain of containers holding containers included, and the process goes on."""
    proc = run_child(
        """
        r, w = os.pipe()
        interp = Interp(KIND)
        interp.run(HOLDER.replace("FD", str(w)))
        interp.close()
        os.close(w)
        got = b""
        while True:
            chunk = os.read(r, 100)
            if not chunk:
                break
            got += chunk
        print("finalised", len(got), flush=True)
        import _holvek_core
        c = _holvek_core.Container()
        c.register_provider("k", lambda: 1, False, False, [])
        assert c.resolve("k") == 1
        """.replace("KIND", repr(kind)).replace("HOLDER", repr(HOLDER))
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "finalised 15", proc.stdout + proc.stderr


FORK = """
import warnings
KIND = %r
USE_MODULE = %r
ALIVE = %r
if USE_MODULE:
    import _holvek_core
interp = Interp(KIND)
interp.run('''
    if USE_MODULE:
        import _holvek_core
        kept = _holvek_core.Container()
        kept.register_provider("k", object, True, False, [])
        kept.resolve("k")
'''.replace("USE_MODULE", repr(USE_MODULE)))
if not ALIVE:
    interp.close()
if USE_MODULE:
    c = _holvek_core.Container()
    c.register_provider("k", str, False, False, [])
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    pid = os.fork()
if pid == 0:
    ok = True
    if USE_MODULE:
        try:
            d = _holvek_core.Container()
            d.register_provider("j", tuple, False, False, [])
            c.register_provider("j", lambda k: (k,), False, False, ["k"])
            ok = c.resolve("j") == ("",) and d.resolve("j") == ()
        except BaseException:
            ok = False
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
if ALIVE:
    interp.close()
print("child", status, flush=True)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
@pytest.mark.parametrize("alive", [False, True], ids=["after it was destroyed", "while it lives"])
@pytest.mark.parametrize("kind", [k for k in ALL_KINDS if k.values[0] != "testcapi"])
def test_fork_of_a_process_that_has_sub_interpreters(kind, alive):
    # Whether this CPython itself forks such a process: without the module first.
    probe = run_child(FORK % (kind, False, alive), timeout=15)
    if probe.returncode != 0 or probe.stdout.strip() != "child 0":
        reason = (probe.stderr.strip() or probe.stdout.strip())[-200:]
        pytest.skip(f"CPython {sys.version.split()[0]} itself cannot fork here: {reason}")
    proc = run_child(FORK % (kind, True, alive), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "child 0", proc.stdout + proc.stderr


def test_first_import_nested_in_the_first_import_keeps_its_keys():
    """Code that runs while the first import draws the hash secret (os.urandom) imports
    the module and registers keys: those keys stay found after the outer import, and
    registering one again replaces its entry."""
    proc = run_child(
        """
        import gc, os, weakref
        real = os.urandom
        nested = {}

        class Old:
            pass

        def drawing(n):
            os.urandom = real
            import _holvek_core
            c = _holvek_core.Container()
            for i in range(200):
                c.register_provider("key%d" % i, Old if i == 7 else (lambda i=i: i), False, False, [])
            nested["container"] = c
            nested["old"] = weakref.ref(Old)
            return real(n)

        os.urandom = drawing
        import _holvek_core
        assert "container" in nested, "the import drew no secret through os.urandom"
        c = nested.pop("container")
        found = [c.resolve("key%d" % i) for i in range(200) if i != 7]
        assert found == [i for i in range(200) if i != 7], found
        # Registered again, the key's one entry is replaced: the old callable is released.
        c.register_provider("key7", lambda: "new", False, False, [])
        del Old
        gc.collect()
        assert nested["old"]() is None, "the old entry of key7 is still held"
        assert c.resolve("key7") == "new"
        c2 = _holvek_core.Container()
        c2.register_provider("key7", lambda: "outer", False, False, [])
        assert c2.resolve("key7") == "outer"
        print("kept", flush=True)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "kept", proc.stdout + proc.stderr


@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "SystemExit"])
def test_an_interruption_while_the_secret_is_drawn_reaches_the_importer(exc):
    proc = run_child(
        """
        import os
        real = os.urandom
        def interrupted(n):
            os.urandom = real
            raise %s("while drawing")
        os.urandom = interrupted
        try:
            import _holvek_core
        except %s as e:
            print("import raised", type(e).__name__, e, flush=True)
        else:
            print("import went on", flush=True)
        assert "_holvek_core" not in sys.modules
        import _holvek_core
        c = _holvek_core.Container()
        c.register_provider("k", lambda: 3, False, False, [])
        print(c.resolve("k"), flush=True)
        """
        % (exc, exc)
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == [f"import raised {exc} while drawing", "3"], proc.stdout + proc.stderr


def test_an_ordinary_failure_of_os_urandom_still_imports():
    proc = run_child(
        """
        import os
        real = os.urandom
        def failing(n):
            os.urandom = real
            raise NotImplementedError("no source of randomness")
        os.urandom = failing
        import _holvek_core
        c = _holvek_core.Container()
        for i in range(100):
            c.register_provider(str(i), lambda i=i: i, False, False, [])
        print(sum(c.resolve(str(i)) for i in range(100)), flush=True)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "4950", proc.stdout + proc.stderr
