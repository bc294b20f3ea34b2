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

// Calls `callable` with args[0..count) as positional arguments: without a tuple where
// the build's stable-ABI level has vectorcall (3.12 on), else through a tuple released
// after the call. The caller releases `args` after the call (the tuple may have taken
// some of them over, leaving those Refs empty).
Outcome<Ref> call_provider(PyObject* callable, Ref* args, std::size_t count);

}  // namespace holvek
