// Calls of provider callables. Every call goes through the functions that may end the
// calling thread at interpreter exit (thread_end.hpp).
#pragma once

#include <Python.h>

#include <cstddef>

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

// Calls `callable` without arguments.
Outcome<Ref> call_without_arguments(PyObject* callable);

// Calls `callable` with args[0..count) as positional arguments, which stay in `args`
// for the caller to release after the call: a new reference, or nullptr with the
// interpreter's exception set. Where the build's stable-ABI level has vectorcall (3.12
// on) the call takes no tuple and few arguments are passed from the stack; else it
// goes through a tuple of new references, released before this returns (its release
// frees no argument, so it runs no Python code and leaves the exception as it is).
PyObject* call_with_tuple(PyObject* callable, Ref* args, std::size_t count);
#if HOLVEK_HAS_VECTORCALL
constexpr std::size_t kVectorArguments = 16;
// The few argument pointers are copied by a plain loop: a call of memcpy for them
// measured slower.
HOLVEK_NO_MEMCPY_CALLS inline PyObject* call_with_arguments(PyObject* callable, Ref* args, std::size_t count) {
  if (count > kVectorArguments) return call_with_tuple(callable, args, count);
  PyObject* argv[kVectorArguments];
  for (std::size_t i = 0; i < count; ++i) argv[i] = args[i].get();
  return vectorcall_ending(callable, argv, count);
}
#else
inline PyObject* call_with_arguments(PyObject* callable, Ref* args, std::size_t count) {
  return call_with_tuple(callable, args, count);
}
#endif

// call_with_arguments, with its failure taken over.
Outcome<Ref> call_provider(PyObject* callable, Ref* args, std::size_t count);

}  // namespace holvek
