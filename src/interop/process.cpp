#include "interop/process.hpp"

#include <Python.h>

#include <cstring>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "interop/ref.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

// The imports and calls below run at import, on whatever thread imports the module:
// the import machinery and the modules' functions may run Python code, and go below a
// frame where an ended thread's unwind stops (thread_end.hpp).
bool os_urandom(void* out, std::size_t size) {
  Ref os = Ref::steal(ending([] { return PyImport_ImportModule("os"); }));
  PyObject* const module = os.get();
  const auto n = static_cast<Py_ssize_t>(size);
  Ref bytes = os ? Ref::steal(ending([module, n] { return PyObject_CallMethod(module, "urandom", "n", n); })) : Ref();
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

bool signal_thread_known = false;
unsigned long signal_thread = 0;

#if !defined(_WIN32)
void (*fork_child_hook)() noexcept = nullptr;
bool fork_handler_registered = false;

// Run inside fork(), in the child: async-signal-safe work only.
void in_fork_child() {
  // The thread that forked is the child's main thread, and the only one.
  signal_thread = PyThread_get_thread_ident();
  signal_thread_known = true;
  if (fork_child_hook != nullptr) fork_child_hook();
}
#endif

}  // namespace

Status record_signal_thread() {
  // signal.signal() refuses, with ValueError, a call from any thread other than the one
  // that runs the handlers, before it looks at its arguments; on that thread it refuses
  // None as a handler with TypeError. Either way nothing is changed. threading's
  // main_thread() is not asked: before 3.13 it is the thread that imported threading,
  // which this import may be the first to do, from any thread.
  Ref signal = Ref::steal(ending([] { return PyImport_ImportModule("_signal"); }));
  PyObject* const module = signal.get();
  Ref sigint = signal ? Ref::steal(ending([module] { return PyObject_GetAttrString(module, "SIGINT"); })) : Ref();
  if (!sigint) return take_over_exception();
  PyObject* const number = sigint.get();
  Ref set = Ref::steal(ending([module, number] { return PyObject_CallMethod(module, "signal", "OO", number, Py_None); }));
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

Status call_in_fork_children(void (*hook)() noexcept) {
#if !defined(_WIN32)
  fork_child_hook = hook;
  // Registered once per process: the handler outlives an interpreter that ends.
  if (!fork_handler_registered) {
    if (pthread_atfork(nullptr, nullptr, in_fork_child) != 0)
      return PendingError::lazy(PyExc_MemoryError, "cannot register the module's fork handler");
    fork_handler_registered = true;
  }
#else
  (void)hook;
#endif
  return ok();
}

}  // namespace holvek
