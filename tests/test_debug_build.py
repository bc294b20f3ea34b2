"""What a debug build of the interpreter checks beyond a release build, as the suite uses
it: the total of all reference counts in the leak checks (where it sees the module's own
counting), and the fatal error that ends the process when a C function returns NULL
without an exception (why the tests of that case skip there)."""

import gc
import signal
import subprocess
import sys
import textwrap

import pytest

from _holvek_core import Container

from conftest import DEBUG_BUILD, StandIn
from test_leaks import ROUNDS, USE_TOTAL_REFCOUNT, assert_flat

needs_debug_build = pytest.mark.skipif(
    not DEBUG_BUILD, reason="only a debug build of the interpreter has sys.gettotalrefcount and checks call results"
)
needs_total_refcount = pytest.mark.skipif(
    not USE_TOTAL_REFCOUNT,
    reason="the leak checks use sys.gettotalrefcount only on a debug build, with the module built for "
    "the stable ABI of 3.12 or later",
)


@pytest.fixture
def refcounting():
    """Py_IncRef and Py_DecRef, to hold references without allocating anything."""
    ctypes = pytest.importorskip("ctypes")
    incref, decref = ctypes.pythonapi.Py_IncRef, ctypes.pythonapi.Py_DecRef
    for f in (incref, decref):
        f.argtypes = [ctypes.py_object]
        f.restype = None
    return incref, decref


@needs_total_refcount
def test_leak_check_sees_a_reference_that_allocates_nothing(refcounting):
    incref, decref = refcounting
    kept = StandIn("kept")
    held = [0]

    def leak():
        incref(kept)
        held[0] += 1

    try:
        # Not watched by getrefcount: only the total reference count can see this leak.
        with pytest.raises(pytest.fail.Exception) as info:
            assert_flat(leak, [])
        assert "the total reference count by" in str(info.value)
    finally:
        for _ in range(held[0]):
            decref(kept)


@needs_total_refcount
def test_leak_check_passes_references_given_back(refcounting):
    incref, decref = refcounting
    kept = StandIn("kept")

    def balanced():
        incref(kept)
        decref(kept)

    assert_flat(balanced, [kept])


@needs_debug_build
@pytest.mark.skipif(USE_TOTAL_REFCOUNT, reason="the module counts references through the interpreter")
def test_total_drifts_where_the_module_counts_in_place():
    # Why the leak checks leave the total out for such a module: calls that leave
    # nothing behind move it all the same.
    c = Container()
    c.register_provider("k", StandIn("k"), False, False, [])

    def op():
        c.register_provider("k", StandIn("k"), False, False, [])
        try:
            c.resolve("missing")
        except KeyError:
            pass

    for _ in range(ROUNDS):
        op()
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(ROUNDS):
        op()
    gc.collect()
    assert abs(sys.gettotalrefcount() - before) >= ROUNDS // 2


@needs_debug_build
def test_null_without_exception_ends_the_process_before_the_module_sees_it():
    pytest.importorskip("_testcapi")
    code = """\
        import _testcapi, _holvek_core
        c = _holvek_core.Container()
        c.register_provider("k", _testcapi.return_null_without_error, False, False, [])
        c.resolve("k")
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == -signal.SIGABRT, proc.stderr[-2000:]
    assert ("Fatal Python error: _Py_CheckFunctionResult: a function returned NULL without setting an exception"
            in proc.stderr)
    # The check fires inside the provider call that resolve makes.
    assert 'File "<string>", line 4 in <module>' in proc.stderr
