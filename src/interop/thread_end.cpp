// Compiled without unwind tables and without sibling calls (CMakeLists.txt): each of
// these functions keeps a frame of its own on the stack while the interpreter runs,
// and that frame has no unwind information. See thread_end.hpp.
#include "interop/thread_end.hpp"

#include "interop/inlining.hpp"

// Keeps the compiler from turning the call into a jump, which would leave no frame.
#if defined(__GNUC__) || defined(__clang__)
#define HOLVEK_KEEP_FRAME() __asm__ volatile("" ::: "memory")
#else
#define HOLVEK_KEEP_FRAME()
#endif

namespace holvek {

HOLVEK_NOINLINE PyObject* call_object_ending(PyObject* callable, PyObject* args) noexcept {
  PyObject* result = PyObject_Call(callable, args, nullptr);
  HOLVEK_KEEP_FRAME();
  return result;
}

#if HOLVEK_STABLE_ABI_AT_LEAST(0x030C0000)
HOLVEK_NOINLINE PyObject* vectorcall_ending(PyObject* callable, PyObject* const* args, std::size_t nargs) noexcept {
  PyObject* result = PyObject_Vectorcall(callable, args, nargs, nullptr);
  HOLVEK_KEEP_FRAME();
  return result;
}
#endif

HOLVEK_NOINLINE void restore_thread_ending(PyThreadState* state) noexcept {
  PyEval_RestoreThread(state);
  HOLVEK_KEEP_FRAME();
}

HOLVEK_NOINLINE void release_ending(PyObject* obj) noexcept {
  Py_DECREF(obj);
  HOLVEK_KEEP_FRAME();
}

HOLVEK_NOINLINE void clear_error_ending() noexcept {
  PyErr_Clear();
  HOLVEK_KEEP_FRAME();
}

HOLVEK_NOINLINE const char* convert_text_ending(const char* (*convert)(PyObject*, Py_ssize_t*), PyObject* str,
                                                Py_ssize_t* size) noexcept {
  const char* text = convert(str, size);
  HOLVEK_KEEP_FRAME();
  return text;
}

HOLVEK_NOINLINE void run_ending(void (*body)(void* data), void* data) noexcept {
  body(data);
  HOLVEK_KEEP_FRAME();
}

}  // namespace holvek
