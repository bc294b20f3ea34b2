"""The C library's allocator failing, one allocation at a time: every allocation of the
module's own C++ code (work stacks, plans, key texts, maps, failure messages) goes
through malloc, which the interpreter's allocation hooks (test_faults.py) do not see.
A call whose allocation fails raises MemoryError or InternalFailure; nothing ends the
process. Linux only: a small preloaded library makes the n-th malloc after arming fail."""

import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
/* malloc fails once, at the call numbered holvek_test_fail_at after arming (0: the next). */
long holvek_test_fail_at = -1;
static void* (*real_malloc)(size_t);
void* malloc(size_t n) {
  if (!real_malloc) real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  if (holvek_test_fail_at >= 0 && holvek_test_fail_at-- == 0) return NULL;
  return real_malloc(n);
}
"""

SWEEP = textwrap.dedent(
    r"""
    import ctypes, json, sys
    from _holvek_core import Container

    fail = ctypes.c_long.in_dll(ctypes.CDLL(None), "holvek_test_fail_at")

    class Leaf:
        pass

    def fresh():
        c = Container()
        c.register_provider("leaf", Leaf, False, False, [])
        c.register_provider("single", Leaf, True, False, [])
        c.register_provider("top", lambda a, b: (a, b), False, False, ["leaf", "single"])
        c.register_provider("wide", lambda *a: len(a), False, False, ["single"] * 25)
        # more dependencies than the flat path takes: the work stacks
        c.register_provider("chain0", lambda *a: a, False, False, ["leaf"] * 9 + ["chain1"])
        c.register_provider("chain1", lambda *a: a, False, False, ["leaf"] * 9)
        c.register_provider("mid", lambda a: a, False, False, ["nowhere"])
        return c

    OPS = {
        "resolve": lambda c: len(c.resolve("chain0")) == 10,
        "resolve_many": lambda c: len(c.resolve_many(["top", "chain0"])) == 2,
        "resolve_many_plan": lambda c: len(c.resolve_many_plan(["wide", "top", "chain0"])) == 3,
        "register_provider": lambda c: c.register_provider("new", Leaf, True, False, ["a", "b"]) is None,
        "missing key deep down": lambda c: c.resolve("mid"),
        "override layer": lambda c: (c.begin_override_layer(), c.set_override("leaf", Leaf, True, False, []),
                                     type(c.resolve("top")[0]), c.end_override_layer()) == (None, None, Leaf, None),
    }
    op = OPS[sys.argv[1]]
    fail.value = 0  # a large buffer comes from malloc: is it the failing one?
    try:
        bytearray(1 << 20)
        print(json.dumps({"interposed": False}), flush=True)
        sys.exit(0)
    except MemoryError:
        fail.value = -1
    for n in range(5000):
        c = fresh()
        fail.value = n
        try:
            record = {"how": "returned", "value": op(c)}
        except BaseException as exc:
            record = {"how": "raised", "type": type(exc).__name__}
        record["consumed"] = fail.value < 0
        fail.value = -1
        try:
            c.get_cached("single")
            record["after"] = "usable"
        except BaseException as exc:
            record["after"] = type(exc).__name__
        print(json.dumps(record), flush=True)
        if not record["consumed"]:
            break
    """
)


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    if not sys.platform.startswith("linux"):
        pytest.skip("the failing malloc is preloaded with LD_PRELOAD, a feature of Linux's loader")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the sanitizers' own malloc comes first in the preload list")
    cc = (sysconfig.get_config_var("CC") or "cc").split()[0]
    cc = shutil.which(cc) or shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the failing malloc")
    folder = tmp_path_factory.mktemp("malloc")
    source, library = folder / "failing_malloc.c", folder / "failing_malloc.so"
    source.write_text(SHIM)
    built = subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("the failing malloc does not build here: %s" % built.stderr[-500:])
    return str(library)


@pytest.mark.parametrize("op", ["resolve", "resolve_many", "resolve_many_plan", "register_provider",
                                "missing key deep down", "override layer"])
def test_malloc_failing_at_every_point(shim, op):
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD"), shim] if p)
    proc = subprocess.run([sys.executable, "-c", SWEEP, op], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-3000:])
    records = [json.loads(line) for line in proc.stdout.splitlines()]
    if records == [{"interposed": False}]:
        pytest.skip("malloc is not interposed in the child (the interpreter links another allocator)")
    failed = [r for r in records if r["consumed"]]
    assert failed, "no allocation of the call failed"
    assert not records[-1]["consumed"], "the sweep never got past the injected failures"
    expected = {"how": "raised", "type": "KeyError"} if op == "missing key deep down" else \
        {"how": "returned", "value": True}
    assert {k: records[-1][k] for k in expected} == expected, records[-1]
    for r in failed:
        if r["how"] == "returned":
            assert r["value"] is True and r["after"] == "usable", r
        else:
            assert r["type"] in ("MemoryError", "InternalFailure") or (
                op == "missing key deep down" and r["type"] == "KeyError"), r
            assert r["after"] in ("usable", "InternalFailure"), r
