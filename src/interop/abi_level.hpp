// The ABI level the module is built for, as the sources test it with #if.
#pragma once

#include <Python.h>

// True when the build's stable-ABI level is at least `version` (as 0x030C0000). A
// version-specific build (HOLVEK_VERSION_SPECIFIC, for the interpreter it is compiled
// against alone, as on a free-threaded CPython, whose headers refuse the limited API)
// has every level up to the version of its headers.
#if defined(HOLVEK_VERSION_SPECIFIC)
#define HOLVEK_STABLE_ABI_AT_LEAST(version) (PY_VERSION_HEX >= (version))
#else
#define HOLVEK_STABLE_ABI_AT_LEAST(version) (Py_LIMITED_API + 0 >= (version))
#endif

// True wherever the binary may run without the GIL, so that another thread may run
// Python code, and this module's code, at the same time as this one: a free-threaded
// build (Py_GIL_DISABLED), and a build for the abi3t stable ABI, whose one binary also
// serves free-threaded interpreters.
// Tested with #if HOLVEK_FREE_THREADING.
#if defined(Py_GIL_DISABLED) || defined(Py_TARGET_ABI3T)
#define HOLVEK_FREE_THREADING 1
#endif
