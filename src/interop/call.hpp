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

#if HOLVEK_HAS_VECTORCALL
// True when the running interpreter is `version` (as 0x030E0000) or later, whatever
// level the module was built for (Py_Version: stable from 3.11).
inline bool running_at_least(unsigned long version) noexcept { return Py_Version >= version; }
#endif

// How a callable is given its positional arguments, chosen once per callable (when its
// provider is registered). A class defined in Python, like any heap type, has no vector
// call of its own: given an array, the interpreter packs it into a new tuple. On 3.12
// and 3.13 a kept tuple of the module's costs less than that in instructions (and on
// 3.13 in time too, the one of them timed). From 3.14 on (measured on 3.14) the array takes less time for a call with
// arguments, and about the same instructions, while a call without arguments still
// runs fewer instructions with the empty tuple. Everything else takes the array where
// the build's stable-ABI level has vectorcall; below that level, every call takes a
// tuple. All ways give the callee the same arguments.
enum class ArgumentPassing : unsigned char {
  array,        // always the array
  tuple,        // always a tuple
  tuple_bare,   // the empty tuple without arguments, else the array
};
inline ArgumentPassing argument_passing_of(PyObject* callable) noexcept {
#if HOLVEK_HAS_VECTORCALL
  if (PyType_Check(callable) && (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(callable)) & Py_TPFLAGS_HEAPTYPE) != 0)
    return running_at_least(0x030E0000) ? ArgumentPassing::tuple_bare : ArgumentPassing::tuple;
  return ArgumentPassing::array;
#else
  (void)callable;
  return ArgumentPassing::tuple;
#endif
}

// The argument tuples of one container's calls: the empty tuple, and tuples of 1 to
// kSpareLength items kept between calls. A tuple that only the container holds once its
// call returns gets None for its items and serves the next call of its length, which
// spares an allocation and a deallocation per call. One per length; a call made
// meanwhile (by the callee, on the same container) finds the place empty and makes its
// own. Used under the container's lock, and released with the container: tuples of
// the interpreter that the container belongs to, never handed to another.
class ArgumentTuples {
 public:
  static constexpr std::size_t kSpareLength = 4;

  ArgumentTuples() noexcept = default;
  ArgumentTuples(const ArgumentTuples&) = delete;
  ArgumentTuples& operator=(const ArgumentTuples&) = delete;

  // Makes the empty tuple. Called once, before any call.
  Status init();
  PyObject* empty() const noexcept { return empty_.get(); }
  // A tuple of new references to args[0..count): a spare one refilled, or a new one.
  Ref take(PyObject* const* args, std::size_t count);
  // Keeps `tuple`, used for a call that has returned, as the spare of its length if
  // nothing else holds it.
  void keep(Ref& tuple, std::size_t count) noexcept;

 private:
  Ref empty_;
  Ref spare_[kSpareLength + 1];
};

// Calls `callable` without arguments: a new reference, or nullptr with the
// interpreter's exception set.
inline PyObject* call_bare(ArgumentTuples& tuples, PyObject* callable, ArgumentPassing passing) {
#if HOLVEK_HAS_VECTORCALL
  if (passing == ArgumentPassing::array) return vectorcall_ending(callable, nullptr, 0);
#else
  (void)passing;
#endif
  return call_object_ending(callable, tuples.empty());
}

// Calls `callable` with args[0..count) as positional arguments, which stay in `args`
// for the caller to release after the call: a new reference, or nullptr with the
// interpreter's exception set. Passed as an array, the call takes no tuple; else it
// goes through a tuple of new references, released (or kept for the next call) before
// this returns: that frees no argument, so it runs no Python code and leaves the
// exception as it is.
PyObject* call_with_tuple(ArgumentTuples& tuples, PyObject* callable, PyObject* const* args, std::size_t count);
inline PyObject* call_with_arguments(ArgumentTuples& tuples, PyObject* callable, ArgumentPassing passing,
                                     PyObject* const* args, std::size_t count) {
#if HOLVEK_HAS_VECTORCALL
  // Wider calls, rare, take the tuple path too.
  constexpr std::size_t kVectorArguments = 16;
  if (passing != ArgumentPassing::tuple && count <= kVectorArguments) return vectorcall_ending(callable, args, count);
#else
  (void)passing;
#endif
  return call_with_tuple(tuples, callable, args, count);
}
// The same with the arguments held by an array of Refs: a Ref is exactly its pointer.
static_assert(sizeof(Ref) == sizeof(PyObject*) && std::is_standard_layout<Ref>::value,
              "Ref must be laid out as a bare PyObject*");
inline PyObject* call_with_arguments(ArgumentTuples& tuples, PyObject* callable, ArgumentPassing passing, Ref* args,
                                     std::size_t count) {
  return call_with_arguments(tuples, callable, passing, reinterpret_cast<PyObject* const*>(args), count);
}

}  // namespace holvek
