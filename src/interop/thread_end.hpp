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
#pragma once

#include <Python.h>

#include <cstddef>

namespace holvek {

PyObject* call_object_ending(PyObject* callable, PyObject* args) noexcept;
#if Py_LIMITED_API + 0 >= 0x030C0000
PyObject* vectorcall_ending(PyObject* callable, PyObject* const* args, std::size_t nargs) noexcept;
#endif
void restore_thread_ending(PyThreadState* state) noexcept;

}  // namespace holvek
