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

// An abi3t build (Py_TARGET_ABI3T, from CPython 3.15's headers on): one binary for the
// GIL and the free-threaded interpreters alike. The object header is opaque there, and a
// module is made from the slots of an export hook rather than from a definition.
#if defined(Py_TARGET_ABI3T)
#define HOLVEK_ABI3T 1
#else
#define HOLVEK_ABI3T 0
#endif

// True wherever the binary may run without the GIL, where another thread may run Python
// code at the same time: a free-threaded build, and an abi3t one, which free-threaded
// interpreters load too.
#if defined(Py_GIL_DISABLED) || defined(Py_TARGET_ABI3T)
#define HOLVEK_FREE_THREADING 1
#else
#define HOLVEK_FREE_THREADING 0
#endif
