// Binding of Python call arguments to a method's parameters, and their conversion
// into the values the core works with.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core/key.hpp"
#include "core/ref.hpp"
#include "interop/failure.hpp"
#include "interop/text.hpp"

namespace holvek {

// The parameters of one entry point, all required, each by position or keyword.
struct Signature {
  const char* full_name;  // e.g. "Container.resolve()"
  const char* const* names;
  std::size_t count;
};

// Fills `slots[0..count)` with borrowed references to the arguments.
Status bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// The type-mismatch text: "'{type}' object cannot be converted to '{target}'".
std::string type_mismatch(PyObject* obj, const char* target);

Outcome<TextArg> to_key(PyObject* arg, const char* param);
Outcome<bool> to_flag(PyObject* arg, const char* param);
Outcome<std::vector<Key>> to_key_list(PyObject* arg, const char* param);

}  // namespace holvek
