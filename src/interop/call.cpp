#include "interop/call.hpp"

#include "interop/inlining.hpp"
#include "interop/runtime.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

namespace {

// None as a reference to give a tuple item. From 3.12 on None is immortal: its count
// never changes, so the item needs no reference taken for it (and on that level taking
// one would be a call into the interpreter).
inline PyObject* none_item() noexcept {
#if HOLVEK_STABLE_ABI_AT_LEAST(0x030C0000)
  return Py_None;
#else
  return Ref::borrow(Py_None).release();
#endif
}

}  // namespace

Status ArgumentTuples::init() {
  if (!empty_) {
    empty_ = Ref::steal(new_tuple_ending(0));  // an allocation (thread_end.hpp)
    if (!empty_) return take_over_exception();
  }
  return ok();
}

// A spare one refilled, or one packed in one call for the common short lists, else
// filled item by item. Inlined into call_with_tuple, its one caller, with keep().
HOLVEK_ALWAYS_INLINE Ref ArgumentTuples::take(PyObject* const* args, std::size_t count) {
  if (count >= 1 && count <= kSpareLength && spare_[count]) {
    Ref tuple = std::move(spare_[count]);
    // Only while nothing else holds it (gc.get_objects() can hand it to Python code).
    if (Py_REFCNT(tuple.get()) == 1) {
      for (std::size_t i = 0; i < count; ++i)
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), Ref::borrow(args[i]).release());
      // While it held only None, a collection may have stopped tracking it; holding
      // the arguments, it must be tracked again, or a cycle through it (a callee may
      // keep it) would never be collected.
      if (!PyObject_GC_IsTracked(tuple.get())) PyObject_GC_Track(tuple.get());
      return tuple;
    }
  }
  // A new tuple is an allocation the collector tracks (thread_end.hpp).
  PyObject* tuple = nullptr;
  switch (count) {
    case 1: tuple = ending([args] { return PyTuple_Pack(1, args[0]); }); break;
    case 2: tuple = ending([args] { return PyTuple_Pack(2, args[0], args[1]); }); break;
    case 3: tuple = ending([args] { return PyTuple_Pack(3, args[0], args[1], args[2]); }); break;
    case 4: tuple = ending([args] { return PyTuple_Pack(4, args[0], args[1], args[2], args[3]); }); break;
    default:
      tuple = new_tuple_ending(static_cast<Py_ssize_t>(count));
      if (tuple == nullptr) break;
      for (std::size_t i = 0; i < count; ++i)
        PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), Ref::borrow(args[i]).release());
  }
  if (tuple == nullptr) python_api_failed();
  return Ref::steal(tuple);
}

// Its items are released, which frees nothing: the caller of the call still holds the
// arguments.
HOLVEK_ALWAYS_INLINE void ArgumentTuples::keep(Ref& tuple, std::size_t count) noexcept {
  if (count < 1 || count > kSpareLength || spare_[count] || Py_REFCNT(tuple.get()) != 1) return;
  for (std::size_t i = 0; i < count; ++i) PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), none_item());
  spare_[count] = std::move(tuple);
}

PyObject* call_with_tuple(ArgumentTuples& tuples, PyObject* callable, PyObject* const* args, std::size_t count) {
  Ref tuple = tuples.take(args, count);
  PyObject* result = call_object_ending(callable, tuple.get());
  tuples.keep(tuple, count);
  return result;
}

}  // namespace holvek
