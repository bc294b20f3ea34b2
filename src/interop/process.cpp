#include "interop/process.hpp"

#include <Python.h>

#include <cstring>

#include "interop/ref.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

bool os_urandom(void* out, std::size_t size) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  Ref bytes = os ? Ref::steal(PyObject_CallMethod(os.get(), "urandom", "n", static_cast<Py_ssize_t>(size))) : Ref();
  char* data = nullptr;
  Py_ssize_t got = 0;
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &got) < 0 || static_cast<std::size_t>(got) != size) {
    clear_error_ending();
    return false;
  }
  std::memcpy(out, data, size);
  return true;
}

namespace {

void (*after_fork_hook)() noexcept = nullptr;

bool signal_thread_known = false;
unsigned long signal_thread = 0;

PyObject* after_fork_in_child(PyObject*, PyObject*) {
  // The thread that forked is the child's main thread, and the only one.
  signal_thread = PyThread_get_thread_ident();
  signal_thread_known = true;
  if (after_fork_hook != nullptr) after_fork_hook();
  Py_RETURN_NONE;
}

PyMethodDef after_fork_in_child_def = {"_holvek_core_after_fork_in_child", after_fork_in_child, METH_NOARGS,
                                       nullptr};

}  // namespace

Status record_signal_thread() {
  // signal.signal() refuses, with ValueError, a call from any thread other than the one
  // that runs the handlers, before it looks at its arguments; on that thread it refuses
  // None as a handler with TypeError. Either way nothing is changed. threading's
  // main_thread() is not asked: before 3.13 it is the thread that imported threading,
  // which this import may be the first to do, from any thread.
  Ref signal = Ref::steal(PyImport_ImportModule("_signal"));
  Ref sigint = signal ? Ref::steal(PyObject_GetAttrString(signal.get(), "SIGINT")) : Ref();
  if (!sigint) return take_over_exception();
  Ref set = Ref::steal(PyObject_CallMethod(signal.get(), "signal", "OO", sigint.get(), Py_None));
  if (set) internal_failure("signal.signal() accepted None as a handler");
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    signal_thread = PyThread_get_thread_ident();
    signal_thread_known = true;
  } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    // Imported on another thread: which one runs the handlers stays unknown, and every
    // waiter waits in slices.
    signal_thread_known = false;
  } else {
    return take_over_exception();
  }
  clear_error_ending();
  return ok();
}

bool runs_signal_handlers() noexcept { return !signal_thread_known || PyThread_get_thread_ident() == signal_thread; }

Status register_after_fork_in_child(void (*hook)() noexcept) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return take_over_exception();
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!register_at_fork) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return take_over_exception();
    clear_error_ending();  // an interpreter without fork support
    return ok();
  }
  Ref function = Ref::steal(PyCFunction_NewEx(&after_fork_in_child_def, nullptr, nullptr));
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  Ref keywords = Ref::steal(PyDict_New());
  if (!function || !no_arguments || !keywords ||
      PyDict_SetItemString(keywords.get(), "after_in_child", function.get()) < 0)
    return take_over_exception();
  after_fork_hook = hook;
  Ref done = Ref::steal(PyObject_Call(register_at_fork.get(), no_arguments.get(), keywords.get()));
  if (!done) {
    after_fork_hook = nullptr;
    return take_over_exception();
  }
  return ok();
}

}  // namespace holvek
