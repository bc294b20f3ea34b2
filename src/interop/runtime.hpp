// Entry points that newer interpreters add to the stable ABI. The module is built for
// one stable-ABI level (Py_LIMITED_API): what that level has is called directly, and
// what it lacks either takes a portable path or, where it pays, is looked up once at
// import on interpreters that have it.
#pragma once

#include <Python.h>

#include <cstddef>

#include "interop/abi_level.hpp"
#include "interop/failure.hpp"
#include "interop/thread_end.hpp"

// PyObject_Vectorcall, stable from 3.12: a call without an argument tuple.
#define HOLVEK_HAS_VECTORCALL HOLVEK_STABLE_ABI_AT_LEAST(0x030C0000)

namespace holvek {

struct RuntimeAccess {
#if !HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)
  // PyUnicode_AsUTF8AndSize, stable from 3.10, when the running interpreter has it.
  const char* (*as_utf8_and_size)(PyObject*, Py_ssize_t*) = nullptr;
  // The types of a module and their way back to its state: in every interpreter from
  // 3.9 on, with these signatures, and stable from 3.10.
  PyObject* (*type_from_module_and_spec)(PyObject*, PyType_Spec*, PyObject*) = nullptr;
  PyObject* (*type_get_module)(PyTypeObject*) = nullptr;
  void* (*type_get_module_state)(PyTypeObject*) = nullptr;
#endif
};

extern RuntimeAccess runtime;

// Fills `runtime` for the running interpreter, once per process (the process has one
// interpreter library, whichever interpreter of it imports first). Fails with
// ImportError when the interpreter lacks what the module cannot do without.
Status init_runtime_access();

// A heap type of `module` made from `spec` (with `bases`, NULL for object): a new
// reference, or nullptr with the interpreter's exception set.
inline PyObject* type_from_module_and_spec(PyObject* module, PyType_Spec* spec, PyObject* bases) {
#if HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)
  return PyType_FromModuleAndSpec(module, spec, bases);
#else
  return runtime.type_from_module_and_spec(module, spec, bases);
#endif
}
// The module of a type made by type_from_module_and_spec (borrowed), or nullptr with
// TypeError set for any other type.
inline PyObject* type_module(PyTypeObject* type) {
#if HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)
  return PyType_GetModule(type);
#else
  return runtime.type_get_module(type);
#endif
}
// The state of that module, or nullptr with TypeError set for any other type.
inline void* type_module_state(PyTypeObject* type) {
#if HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)
  return PyType_GetModuleState(type);
#else
  return runtime.type_get_module_state(type);
#endif
}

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
