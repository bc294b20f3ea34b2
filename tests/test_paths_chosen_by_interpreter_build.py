"""Which paths the module takes: those of an interpreter with the GIL, or the free-threaded
ones. A build for one kind of interpreter (abi3, or version-specific) has that choice made
at compile time. The abi3t build serves both kinds, and makes it at its first import in
the process, from the interpreter's build configuration (sysconfig's Py_GIL_DISABLED),
before any container exists; whether the GIL is on at the moment plays no part.

Both kinds of paths give the same results by design, so a test cannot tell from a
container which one it took. What can be seen: when the configuration is read (at the
first import of an abi3t build, never again in that process; never for the other
builds), that a failure to read it fails that import, and that an abi3t module gives the
same results whichever answer the configuration gives. An interpreter with the GIL runs
the free-threaded paths correctly too, so a run told it is a free-threaded build is the
one place here where those paths of the abi3t binary run."""

import os
import subprocess
import sys
import textwrap

import pytest

import _holvek_core
from conftest import installed_wheel_tags

# The module file of an abi3t build is named so, and its wheel carries the abi3t tag.
ABI3T = os.path.basename(_holvek_core.__file__).split(".")[1:2] == ["abi3t"] or any(
    "abi3t" in tag.split("-")[1].split(".") for tag in installed_wheel_tags())

# Installs, before the module is imported, an answer to sysconfig's Py_GIL_DISABLED that
# counts the questions; RAISE makes the question fail.
PRELUDE = """
import sys, sysconfig
ANSWER = {answer!r}
asked = []
real = sysconfig.get_config_var

def get_config_var(name):
    if name == "Py_GIL_DISABLED":
        asked.append(name)
        if ANSWER == "RAISE":
            raise RuntimeError("configuration unreadable")
        if ANSWER != "REAL":
            return ANSWER
    return real(name)

sysconfig.get_config_var = get_config_var
"""

# A run of every method, with nested calls, override layers, replaced caches and a few
# threads; prints what it saw, which must not depend on the paths taken.
WORKLOAD = """
import threading
from _holvek_core import Container

made = []

class Service:
    def __init__(self, *deps):
        made.append(type(self).__name__)
        self.deps = deps

class Config(Service): pass
class Db(Service): pass
class Repo(Service): pass
class Handler(Service): pass

c = Container()
c.register_provider("config", Config, True, False, [])
c.register_provider("db", Db, True, False, ["config"])
c.register_provider("repo", Repo, False, False, ["db"])
c.register_provider("handler", Handler, False, False, ["repo", "config"])

def nested():
    return ("nested", c.resolve("config") is c.resolve("config"), type(c.resolve("repo")).__name__)

c.register_provider("nested", nested, False, False, [])
out = []
h = c.resolve("handler")
out.append((type(h).__name__, h.deps[0].deps[0] is c.resolve("db"), h.deps[1] is c.resolve("config")))
out.append([type(x).__name__ for x in c.resolve_many(["config", "repo", "handler"])])
out.append([type(x).__name__ for x in c.resolve_many_plan(["handler", "db"])])
out.append([type(x).__name__ for x in c.resolve_many(("config", "db"))])
out.append(c.resolve("nested"))
old = c.resolve("config")
replacement = Config()
c.set_cached("config", replacement)
out.append((c.resolve("config") is replacement, c.get_cached("config") is replacement, old is not replacement))
c.begin_override_layer()
c.set_override("config", lambda: "overridden", True, False, [])
out.append((c.resolve("config"), c.get_cached("config")))
c.end_override_layer()
out.append(c.resolve("config") is replacement)
c.register_provider("config", Config, True, False, [])
out.append((c.resolve("config") is not replacement, c.get_provider_info("db")[1:]))
try:
    c.resolve("missing")
except KeyError as e:
    out.append(("KeyError", e.key))

seen = []
def work():
    for _ in range(200):
        seen.append(c.resolve("db") is c.resolve("db"))
        seen.append(type(c.resolve("handler")).__name__)
threads = [threading.Thread(target=work) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join(60)
out.append((all(t.is_alive() is False for t in threads), sorted(set(map(str, seen)))))
out.append(sorted(set(made)))
print(repr(out))
print("asked", len(asked))
"""


def run(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    return proc


def workload(answer):
    proc = run(PRELUDE.format(answer=answer) + WORKLOAD)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1].startswith("asked "), proc.stdout
    return lines[-2], int(lines[-1].split()[1])


@pytest.mark.parametrize(
    "answer",
    [
        "REAL",  # the interpreter's own answer
        0,       # a build with the GIL
        1,       # a free-threaded build
        None,    # no answer: the free-threaded paths, correct with the GIL too
    ],
)
def test_same_results_whichever_paths(answer):
    expected, _ = workload("REAL")
    seen, asked = workload(answer)
    assert seen == expected
    assert "True" in seen and "KeyError" in seen
    # The configuration is read once, at the import, by the abi3t build alone.
    assert asked == (1 if ABI3T else 0)


def test_unreadable_configuration_fails_the_abi3t_import():
    proc = run(PRELUDE.format(answer="RAISE") + "import _holvek_core\nprint(_holvek_core.Container)\n")
    if ABI3T:
        assert proc.returncode != 0
        assert "RuntimeError: configuration unreadable" in proc.stderr, proc.stderr
    else:
        # Chosen at compile time: the configuration is never read.
        assert proc.returncode == 0, proc.stderr
        assert "Container" in proc.stdout


def test_choice_is_made_once_per_process():
    # A later import (a new module object) keeps what the first one learnt, and so do the
    # containers of both: the question is not asked again, not even when it would fail.
    code = PRELUDE.format(answer="REAL") + """
import _holvek_core as first
a = first.Container()
a.register_provider("k", object, True, False, [])
ANSWER = "RAISE"
del sys.modules["_holvek_core"]
import _holvek_core as second
assert second is not first
b = second.Container()
b.register_provider("k", object, True, False, [])
print(a.resolve("k") is a.resolve("k"), b.resolve("k") is b.resolve("k"), len(asked))
"""
    proc = run(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "True", "1" if ABI3T else "0"]
