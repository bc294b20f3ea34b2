#include "interop/runtime.hpp"

#if !HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <cstdio>
#include <mutex>
#endif

namespace holvek {

RuntimeAccess runtime;

#if !HOLVEK_STABLE_ABI_AT_LEAST(0x030A0000)

namespace {

bool running_at_least(int major, int minor) {
  int run_major = 0, run_minor = 0;
  if (std::sscanf(Py_GetVersion(), "%d.%d", &run_major, &run_minor) != 2) return false;
  return run_major > major || (run_major == major && run_minor >= minor);
}

// The interpreter's exported function `name`, or nullptr (an embedding may hide it).
template <class Fn>
void look_up(Fn& slot, const char* name) {
#if defined(_WIN32)
  // The module that holds the interpreter's functions: pythonXY.dll, or the program
  // itself when the interpreter is linked into it.
  HMODULE interpreter = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&Py_GetVersion)), &interpreter)) {
    slot = nullptr;
    return;
  }
  slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(interpreter, name)));
#else
  slot = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
#endif
}

void look_up_all() noexcept {
  if (running_at_least(3, 10)) look_up(runtime.as_utf8_and_size, "PyUnicode_AsUTF8AndSize");
  look_up(runtime.type_from_module_and_spec, "PyType_FromModuleAndSpec");
  look_up(runtime.type_get_module, "PyType_GetModule");
  look_up(runtime.type_get_module_state, "PyType_GetModuleState");
}

std::once_flag looked_up;

}  // namespace

Status init_runtime_access() {
  // The lookups call nothing of the interpreter's but Py_GetVersion, and cannot throw.
  std::call_once(looked_up, look_up_all);
  if (runtime.type_from_module_and_spec == nullptr || runtime.type_get_module == nullptr ||
      runtime.type_get_module_state == nullptr)
    return PendingError::lazy(PyExc_ImportError,
                              "_holvek_core needs PyType_FromModuleAndSpec, PyType_GetModule and "
                              "PyType_GetModuleState, which this interpreter does not export");
  return ok();
}

#else

Status init_runtime_access() { return ok(); }

#endif

}  // namespace holvek
