// Calls of provider callables. Every call goes through the functions that may end the
// calling thread at interpreter exit (thread_end.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <type_traits>

#include "interop/failure.hpp"
#include "interop/ref.hpp"
#include "interop/runtime.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

// Calls `callable` without arguments: a new reference, or nullptr with the
// interpreter's exception set.
inline PyObject* call_bare(PyObject* callable) {
#if HOLVEK_HAS_VECTORCALL
  return vectorcall_ending(callable, nullptr, 0);
#else
  static PyObject* const no_arguments = PyTuple_New(0);  // kept for the life of the process
  if (no_arguments == nullptr) python_api_failed();
  return call_object_ending(callable, no_arguments);
#endif
}

// Calls `callable` with args[0..count) as positional arguments, which stay in `args`
// for the caller to release after the call: a new reference, or nullptr with the
// interpreter's exception set. Where the build's stable-ABI level has vectorcall (3.12
// on) the call takes no tuple; else it goes through a tuple of new references,
// released (or kept for the next call) before this returns: that frees no argument,
// so it runs no Python code and leaves the exception as it is.
PyObject* call_with_tuple(PyObject* callable, PyObject* const* args, std::size_t count);
inline PyObject* call_with_arguments(PyObject* callable, PyObject* const* args, std::size_t count) {
#if HOLVEK_HAS_VECTORCALL
  // Wider calls, rare, take the tuple path of the older levels, so that path is in use
  // (and tested) on every level.
  constexpr std::size_t kVectorArguments = 16;
  if (count <= kVectorArguments) return vectorcall_ending(callable, args, count);
#endif
  return call_with_tuple(callable, args, count);
}
// The same with the arguments held by an array of Refs: a Ref is exactly its pointer.
static_assert(sizeof(Ref) == sizeof(PyObject*) && std::is_standard_layout<Ref>::value,
              "Ref must be laid out as a bare PyObject*");
inline PyObject* call_with_arguments(PyObject* callable, Ref* args, std::size_t count) {
  return call_with_arguments(callable, reinterpret_cast<PyObject* const*>(args), count);
}

// call_with_arguments, with its failure taken over.
Outcome<Ref> call_provider(PyObject* callable, Ref* args, std::size_t count);

}  // namespace holvek
