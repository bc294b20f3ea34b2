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

// How a callable is given its positional arguments, chosen once per callable (when its
// provider is registered). A class defined in Python, like any heap type, has no vector
// call of its own on 3.12 and 3.13: the interpreter would pack an argument array into a
// new tuple for it, and a kept tuple of the module's costs less (measured in
// instructions per call). Everything else takes the array where the build's stable-ABI
// level has vectorcall; below that level, every call takes a tuple. Both ways give the
// callee the same arguments.
enum class ArgumentPassing : unsigned char { array, tuple };
inline ArgumentPassing argument_passing_of(PyObject* callable) noexcept {
#if HOLVEK_HAS_VECTORCALL
  if (PyType_Check(callable) && (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(callable)) & Py_TPFLAGS_HEAPTYPE) != 0)
    return ArgumentPassing::tuple;
  return ArgumentPassing::array;
#else
  (void)callable;
  return ArgumentPassing::tuple;
#endif
}

// The empty argument tuple of call_bare, made by init_calls and kept for the life of
// the interpreter.
extern PyObject* no_arguments;
// Makes what the calls below use. Called at import, before any call; does nothing
// once done.
Status init_calls();
// Forgets, without releasing them, the tuples kept for the calls: called once the
// interpreter that made them has ended, so that the next init_calls makes new ones.
void forget_calls() noexcept;

// Calls `callable` without arguments: a new reference, or nullptr with the
// interpreter's exception set.
inline PyObject* call_bare(PyObject* callable, ArgumentPassing passing) {
#if HOLVEK_HAS_VECTORCALL
  if (passing == ArgumentPassing::array) return vectorcall_ending(callable, nullptr, 0);
#else
  (void)passing;
#endif
  return call_object_ending(callable, no_arguments);
}

// Calls `callable` with args[0..count) as positional arguments, which stay in `args`
// for the caller to release after the call: a new reference, or nullptr with the
// interpreter's exception set. Passed as an array, the call takes no tuple; else it
// goes through a tuple of new references, released (or kept for the next call) before
// this returns: that frees no argument, so it runs no Python code and leaves the
// exception as it is.
PyObject* call_with_tuple(PyObject* callable, PyObject* const* args, std::size_t count);
inline PyObject* call_with_arguments(PyObject* callable, ArgumentPassing passing, PyObject* const* args,
                                     std::size_t count) {
#if HOLVEK_HAS_VECTORCALL
  // Wider calls, rare, take the tuple path too.
  constexpr std::size_t kVectorArguments = 16;
  if (passing == ArgumentPassing::array && count <= kVectorArguments) return vectorcall_ending(callable, args, count);
#else
  (void)passing;
#endif
  return call_with_tuple(callable, args, count);
}
// The same with the arguments held by an array of Refs: a Ref is exactly its pointer.
static_assert(sizeof(Ref) == sizeof(PyObject*) && std::is_standard_layout<Ref>::value,
              "Ref must be laid out as a bare PyObject*");
inline PyObject* call_with_arguments(PyObject* callable, ArgumentPassing passing, Ref* args, std::size_t count) {
  return call_with_arguments(callable, passing, reinterpret_cast<PyObject* const*>(args), count);
}

}  // namespace holvek
