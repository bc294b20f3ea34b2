// Calls into the interpreter that may end the calling thread. While the interpreter
// finalises, a daemon thread that wants the interpreter lock back is ended by the
// platform's thread exit, which on glibc unwinds the stack with the system's unwinder.
// Those calls go through the functions below, which are compiled without unwind tables
// (thread_end.cpp): the unwind stops at them as at the end of the stack, and the
// thread exits there. The module's own frames above are never unwound, so no
// destructor or handler of the module runs without the interpreter lock (what the
// thread held stays allocated; a container lock it held stays held), and a module
// built with another C++ runtime than the system's is never entered by the system's
// unwinder.
//
// Every call that can run Python code needs such a frame: provider calls, the release
// of an object's last reference (its finaliser may run code that waits), conversions
// that call an argument's own methods (__len__, __iter__, __bool__), signal handlers,
// and the reports of failures (repr, str, printing). `ending(f)` runs `f` below such a
// frame. `f` must make only calls of the C API, with no object of its own that a
// destructor releases: an unwind through it runs nothing (with no handler, the frames
// between the interpreter's and the one without unwind information are just passed).
#pragma once

#include <Python.h>

#include <cstddef>
#include <type_traits>

#include "interop/abi_level.hpp"

namespace holvek {

PyObject* call_object_ending(PyObject* callable, PyObject* args) noexcept;
#if HOLVEK_STABLE_ABI_AT_LEAST(0x030C0000)
PyObject* vectorcall_ending(PyObject* callable, PyObject* const* args, std::size_t nargs) noexcept;
#endif
void restore_thread_ending(PyThreadState* state) noexcept;
// Py_DECREF of a reference that may be the object's last.
void release_ending(PyObject* obj) noexcept;
// PyErr_Clear: the exception released may hold frames, and their objects.
void clear_error_ending() noexcept;
// convert(str, size): a conversion of a str's text that fails with a new exception
// (PyUnicode_AsUTF8AndSize), see runtime.hpp.
const char* convert_text_ending(const char* (*convert)(PyObject*, Py_ssize_t*), PyObject* str,
                                Py_ssize_t* size) noexcept;
// Runs body(data) below a frame without unwind information.
void run_ending(void (*body)(void* data), void* data) noexcept;

// Runs `f` (calls of the C API only, see above) below a frame without unwind
// information, and gives what it returns (void, a pointer or a number).
template <class F>
inline auto ending(F&& f) noexcept -> decltype(f()) {
  using Fn = std::remove_reference_t<F>;
  using Result = decltype(f());
  if constexpr (std::is_void<Result>::value) {
    run_ending([](void* data) { (*static_cast<Fn*>(data))(); }, &f);
  } else {
    static_assert(std::is_trivially_copyable<Result>::value && std::is_trivially_destructible<Result>::value,
                  "ending() gives plain values only");
    struct Box {
      Fn* f;
      Result result;
    } box{&f, Result{}};
    run_ending([](void* data) {
      Box* b = static_cast<Box*>(data);
      b->result = (*b->f)();
    }, &box);
    return box.result;
  }
}

// The allocation of an object the collector tracks. On 3.9 to 3.11 an allocation that
// finds no free object of its kind may run a collection, and so the finaliser of any
// garbage, there.
inline PyObject* new_tuple_ending(Py_ssize_t size) noexcept {
  return ending([size] { return PyTuple_New(size); });
}
inline PyObject* new_list_ending(Py_ssize_t size) noexcept {
  return ending([size] { return PyList_New(size); });
}
inline PyObject* new_dict_ending() noexcept {
  return ending([] { return PyDict_New(); });
}
// PyErr_SetObject: while an exception is being handled, setting one makes its instance
// (to chain them), an allocation of that kind.
inline void set_error_ending(PyObject* cls, PyObject* value) noexcept {
  ending([cls, value] { PyErr_SetObject(cls, value); });
}

}  // namespace holvek
