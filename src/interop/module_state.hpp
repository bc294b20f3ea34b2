// What the module keeps for each module object it makes: every interpreter that imports
// it gets one of its own (and one more each time the module is imported anew after its
// removal from sys.modules). Nothing of an interpreter is kept anywhere else: a
// container reaches its module's state through the pointer it holds, and the failure
// boundary through the type of the object called.
#pragma once

#include <Python.h>

#include "interop/abi_level.hpp"

namespace holvek {

struct ModuleState {
  // Strong references, released when the module is cleared or freed; nullptr before
  // the module is executed and after it is cleared.
  PyTypeObject* container_type;
  PyObject* internal_failure;  // the InternalFailure class
  PyObject* key_name;          // "key", interned: the keyword of the one-key methods
};

#if HOLVEK_ABI3T
// The token of the module's module objects (lib.cpp), by which they are told apart: an
// abi3t module has no definition.
extern const char module_token;
#else
// The definition of the module (lib.cpp), by which its module objects are told apart.
extern PyModuleDef module_def;
#endif

// The state of `module` if it is a module object of this module's definition; else
// nullptr, with nothing pending.
ModuleState* state_of_module(PyObject* module) noexcept;
// The state of the module that made `type`, or nullptr (nothing pending) for a type that
// no module of this definition made.
ModuleState* state_of_type(PyTypeObject* type) noexcept;

}  // namespace holvek
