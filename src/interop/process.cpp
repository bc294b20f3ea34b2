#include "interop/process.hpp"

#include <Python.h>

#include <atomic>
#include <cstdint>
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
Outcome<bool> os_urandom(void* out, std::size_t size) {
  Ref os = Ref::steal(ending([] { return PyImport_ImportModule("os"); }));
  PyObject* const module = os.get();
  const auto n = static_cast<Py_ssize_t>(size);
  Ref bytes = os ? Ref::steal(ending([module, n] { return PyObject_CallMethod(module, "urandom", "n", n); })) : Ref();
  char* data = nullptr;
  Py_ssize_t got = 0;
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &got) < 0 || static_cast<std::size_t>(got) != size) {
    // An interruption or an exit is the importer's, not a lack of randomness.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return take_over_exception();
    clear_error_ending();
    return false;
  }
  std::memcpy(out, data, size);
  return true;
}

namespace {

// The thread that runs signal handlers, read by waiters of every interpreter on any
// thread: `signal_thread` is written before `signal_thread_known` is set, and read after.
std::atomic<bool> signal_thread_known{false};
std::atomic<unsigned long> signal_thread{0};

#if !defined(_WIN32)
std::atomic<void (*)() noexcept> fork_child_hook{nullptr};
std::atomic<bool> fork_handler_registered{false};

// Run inside fork(), in the child: async-signal-safe work only.
void in_fork_child() {
  // The thread that forked is the child's main thread, and the only one.
  signal_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
  signal_thread_known.store(true, std::memory_order_release);
  if (void (*hook)() noexcept = fork_child_hook.load(std::memory_order_acquire)) hook();
}
#endif

}  // namespace

Status record_signal_thread() {
  // Only the main interpreter runs signal handlers; a sub-interpreter's import leaves
  // what the main interpreter's found as it is.
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return take_over_exception();
  if (id != 0) return ok();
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
    signal_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    signal_thread_known.store(true, std::memory_order_release);
  } else if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
    // ValueError: imported on another thread. Which one runs the handlers stays as it
    // was, unknown if no import told it, and then every waiter waits in slices.
    return take_over_exception();
  }
  clear_error_ending();
  return ok();
}

bool runs_signal_handlers() noexcept {
  if (!signal_thread_known.load(std::memory_order_acquire)) return true;
  return PyThread_get_thread_ident() == signal_thread.load(std::memory_order_relaxed);
}

Status call_in_fork_children(void (*hook)() noexcept) {
#if !defined(_WIN32)
  // Called by the first import of the process alone (core/process_state.cpp).
  fork_child_hook.store(hook, std::memory_order_release);
  // Registered once per process: the handler outlives an interpreter that ends.
  if (!fork_handler_registered.load(std::memory_order_relaxed)) {
    if (pthread_atfork(nullptr, nullptr, in_fork_child) != 0)
      return PendingError::lazy(PyExc_MemoryError, "cannot register the module's fork handler");
    fork_handler_registered.store(true, std::memory_order_relaxed);
  }
#else
  (void)hook;
#endif
  return ok();
}

}  // namespace holvek
