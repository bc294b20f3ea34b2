#include "interop/call.hpp"

#include "interop/runtime.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

Outcome<Ref> call_without_arguments(PyObject* callable) {
  Ref result = Ref::steal(call_bare(callable));
  if (!result) return take_over_exception();
  return result;
}

namespace {

// A tuple of new references to args[0..count): packed in one call for the common
// short lists, else filled item by item.
Ref argument_tuple(PyObject* const* args, std::size_t count) {
  PyObject* tuple = nullptr;
  switch (count) {
    case 1: tuple = PyTuple_Pack(1, args[0]); break;
    case 2: tuple = PyTuple_Pack(2, args[0], args[1]); break;
    case 3: tuple = PyTuple_Pack(3, args[0], args[1], args[2]); break;
    case 4: tuple = PyTuple_Pack(4, args[0], args[1], args[2], args[3]); break;
    default:
      tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
      if (tuple == nullptr) break;
      for (std::size_t i = 0; i < count; ++i)
        PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), Ref::borrow(args[i]).release());
  }
  if (tuple == nullptr) python_api_failed();
  return Ref::steal(tuple);
}

}  // namespace

PyObject* call_with_tuple(PyObject* callable, PyObject* const* args, std::size_t count) {
  Ref tuple = argument_tuple(args, count);
  return call_object_ending(callable, tuple.get());
}

Outcome<Ref> call_provider(PyObject* callable, Ref* args, std::size_t count) {
  Ref result = Ref::steal(call_with_arguments(callable, args, count));
  if (!result) return take_over_exception();
  return result;
}

}  // namespace holvek
