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
// interpreters load too. The free-threaded paths, and the data they need, are compiled
// where this is true.
#if defined(Py_GIL_DISABLED) || defined(Py_TARGET_ABI3T)
#define HOLVEK_FREE_THREADING 1
#else
#define HOLVEK_FREE_THREADING 0
#endif

// True wherever the binary may run with the GIL: the paths that the GIL orders, and the
// data they need, are compiled there. An abi3t build has both kinds of paths (its
// headers define Py_GIL_DISABLED as well) and chooses between them at run time.
#if HOLVEK_ABI3T || !HOLVEK_FREE_THREADING
#define HOLVEK_GIL_PATHS 1
#else
#define HOLVEK_GIL_PATHS 0
#endif

#if HOLVEK_ABI3T
#include <atomic>
#endif

namespace holvek {

// Whether the code takes the free-threaded paths. Fixed at compile time but on an abi3t
// build, where it is a property of the interpreter's build (not whether the GIL is on
// now: a free-threaded interpreter turns it on for a while, as during an import, and may
// turn it off again), learnt at the module's first import in the process, before its
// first type is made, from the build's configuration (choose_paths() in lib.cpp). Until
// then, and where the configuration does not tell, the free-threaded paths are taken,
// which are correct with the GIL too.
#if HOLVEK_ABI3T
// 0: not learnt yet; 1: a GIL build; 2: a free-threaded build. Written with the same
// value by every import that finds it 0, and read by a thread that reached a container,
// which was made after the first write: relaxed, a plain load.
inline std::atomic<unsigned char> interpreter_build{0};
inline bool free_threaded() noexcept { return interpreter_build.load(std::memory_order_relaxed) != 1; }
#else
constexpr bool free_threaded() noexcept { return HOLVEK_FREE_THREADING != 0; }
#endif

}  // namespace holvek

// The expression `ft` where the free-threaded paths are taken, else `gil`; only the one
// a build can take is compiled, and an abi3t build asks free_threaded() each time.
#if HOLVEK_ABI3T
#define HOLVEK_BY_PATHS(ft, gil) (::holvek::free_threaded() ? (ft) : (gil))
#elif HOLVEK_FREE_THREADING
#define HOLVEK_BY_PATHS(ft, gil) (ft)
#else
#define HOLVEK_BY_PATHS(ft, gil) (gil)
#endif
