"""The floor module (floor.c), compiled at run time against the stable ABI of this
interpreter (its full API on a free-threaded one, as the module under test is built
there), and the calling convention of a method of the module under test."""

import atexit
import ctypes
import importlib.machinery
import importlib.util
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import tempfile

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor.c")

METH_VARARGS = 0x0001
METH_KEYWORDS = 0x0002
METH_FASTCALL = 0x0080
TUPLE_CONVENTION = "METH_VARARGS | METH_KEYWORDS"
VECTOR_CONVENTION = "METH_FASTCALL | METH_KEYWORDS"


def limited_api_level():
    """The stable-ABI level an abi3 module may use on this interpreter: 3.12 adds
    PyObject_Vectorcall, 3.10 METH_FASTCALL."""
    if sys.version_info >= (3, 12):
        return 0x030C0000
    if sys.version_info >= (3, 10):
        return 0x030A0000
    return 0x03090000


_cache = {}


def load():
    """The compiled floor module, or (None, reason) when it cannot be built here."""
    if "mod" in _cache:
        return _cache["mod"], _cache["why"]
    mod, why = _build()
    _cache["mod"], _cache["why"] = mod, why
    return mod, why


def _build():
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not cc:
        return None, "no C compiler (cc, gcc or clang) on the PATH"
    out = tempfile.mkdtemp(prefix="holvek-floor-")
    atexit.register(shutil.rmtree, out, True)
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # no stable ABI that this interpreter loads before 3.15's abi3t; the macro is said
        # on the compile line too, as Windows' pyconfig.h does not define it
        api, suffix = ["-DPy_GIL_DISABLED=1"], importlib.machinery.EXTENSION_SUFFIXES[0]
    else:
        api, suffix = ["-DPy_LIMITED_API=0x%08X" % limited_api_level()], ".abi3.so"
    so = os.path.join(out, "_bench_floor" + suffix)
    cmd = [cc, "-O2", "-shared", "-fPIC"] + api + ["-I", sysconfig.get_paths()["include"], SOURCE, "-o", so]
    if platform.system() == "Darwin":
        cmd[1:1] = ["-undefined", "dynamic_lookup"]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True)
    except OSError as exc:
        return None, "the C compiler did not run: %s" % exc
    if r.returncode != 0:
        err = (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[0]
        return None, "it did not compile: %s" % err[:120]
    spec = importlib.util.spec_from_file_location("_bench_floor", so)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod, None


def convention(builtin_method):
    """The calling convention of a method implemented in C, read from its method table
    entry (CPython's PyCFunctionObject and PyMethodDef layouts), or None when it cannot be
    read here."""
    if platform.python_implementation() != "CPython" or type(builtin_method) is not type(len):
        return None
    try:
        ptr = ctypes.c_void_p
        # PyCFunctionObject: the object header (its size is object's, which a free-threaded
        # build makes larger), then m_ml
        m_ml = ptr.from_address(id(builtin_method) + object.__basicsize__).value
        # PyMethodDef: ml_name, ml_meth, ml_flags
        name = ctypes.c_char_p.from_address(m_ml).value
        flags = ctypes.c_int.from_address(m_ml + 2 * ctypes.sizeof(ptr)).value
    except (ValueError, OSError, TypeError):
        return None
    if name is None or name.decode("utf-8", "replace") != builtin_method.__name__:
        return None
    if flags & METH_FASTCALL and flags & METH_KEYWORDS:
        return VECTOR_CONVENTION
    if flags & METH_VARARGS and flags & METH_KEYWORDS:
        return TUPLE_CONVENTION
    return None
