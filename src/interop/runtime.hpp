// Entry points that newer interpreters add to the stable ABI. The module is built for
// one stable-ABI level (Py_LIMITED_API): what that level has is called directly, and
// what it lacks either takes a portable path or, where it pays, is looked up once at
// import on interpreters that have it.
#pragma once

#include <Python.h>

#include <cstddef>

#include "interop/abi_level.hpp"
#include "interop/thread_end.hpp"

// PyObject_Vectorcall, stable from 3.12: a call without an argument tuple.
#define HOLVEK_HAS_VECTORCALL HOLVEK_STABLE_ABI_AT_LEAST(0x030C0000)

namespace holvek {

struct RuntimeAccess {
#if !HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)
  // PyUnicode_AsUTF8AndSize, stable from 3.10, when the running interpreter has it.
  const char* (*as_utf8_and_size)(PyObject*, Py_ssize_t*) = nullptr;
#endif
};

extern RuntimeAccess runtime;

// Fills `runtime` for the running interpreter. Called once at import.
void init_runtime_access();

// Whether the UTF-8 form that a str caches can be had (PyUnicode_AsUTF8AndSize), and
// that form: nullptr with the interpreter's exception set on failure. A str holding
// lone surrogates fails with a new UnicodeEncodeError, an allocation the collector
// tracks: on 3.10 and 3.11 it may run a collection, and so any garbage's finaliser,
// so below that level's builds the call goes below a frame where an ended thread's
// unwind stops (thread_end.hpp). From 3.12 on an allocation only schedules a
// collection, which runs in the interpreter's loop, and the call is made directly.
#if HOLVEK_STABLE_ABI_AT_LEAST(0x030C0000)
inline bool have_cached_utf8() noexcept { return true; }
inline const char* cached_utf8_and_size(PyObject* str, Py_ssize_t* size) {
  return PyUnicode_AsUTF8AndSize(str, size);
}
#elif HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)
inline bool have_cached_utf8() noexcept { return true; }
inline const char* cached_utf8_and_size(PyObject* str, Py_ssize_t* size) {
  return convert_text_ending(PyUnicode_AsUTF8AndSize, str, size);
}
#else
inline bool have_cached_utf8() noexcept { return runtime.as_utf8_and_size != nullptr; }
inline const char* cached_utf8_and_size(PyObject* str, Py_ssize_t* size) {
  return convert_text_ending(runtime.as_utf8_and_size, str, size);
}
#endif

}  // namespace holvek
