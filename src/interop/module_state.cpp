#include "interop/module_state.hpp"

#include "interop/runtime.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

namespace {

// Whether `module`, a module object, is one of this module's.
bool is_own_module(PyObject* module) noexcept {
#if HOLVEK_ABI3T
  // PyModule_GetToken fails only for an object that is not a module, which is not asked.
  void* token = nullptr;
  if (PyModule_GetToken(module, &token) < 0) {
    clear_error_ending();
    return false;
  }
  return token == &module_token;
#else
  // PyModule_GetDef sets nothing for a module without a definition.
  return PyModule_GetDef(module) == &module_def;
#endif
}

}  // namespace

ModuleState* state_of_module(PyObject* module) noexcept {
  // A non-module is not asked.
  if (module == nullptr || !PyModule_Check(module) || !is_own_module(module)) return nullptr;
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

ModuleState* state_of_type(PyTypeObject* type) noexcept {
  // Only heap types can have a module; asking any other type sets TypeError.
  if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) == 0) return nullptr;
  PyObject* module = type_module(type);  // borrowed
  if (module == nullptr) {
    // The TypeError of a type without a module: its making and release run no Python code
    // (a message text only), but its release goes below a frame where an ended thread's
    // unwind stops, like every error cleared (thread_end.hpp).
    clear_error_ending();
    return nullptr;
  }
  return state_of_module(module);
}

}  // namespace holvek
