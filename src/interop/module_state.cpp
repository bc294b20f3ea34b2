#include "interop/module_state.hpp"

#include "interop/runtime.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

ModuleState* state_of_module(PyObject* module) noexcept {
  if (module == nullptr || !PyModule_Check(module) || PyModule_GetDef(module) != &module_def) {
    // PyModule_GetDef sets nothing for a module without a definition; a non-module is
    // not asked.
    return nullptr;
  }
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
