// Entry points that newer interpreters add to the stable ABI, looked up once at import
// on interpreters that have them. The module is built against the 3.9 limited API;
// where one of these is missing (on 3.9, or an embedding that hides the symbols) the
// portable path is taken instead.
#pragma once

#include <Python.h>

#include <cstddef>

namespace holvek {

struct RuntimeAccess {
  // PyUnicode_AsUTF8AndSize, stable from 3.10: the UTF-8 form a str caches.
  const char* (*as_utf8_and_size)(PyObject*, Py_ssize_t*) = nullptr;
  // PyObject_Vectorcall, stable from 3.12: a call without an argument tuple.
  PyObject* (*vectorcall)(PyObject*, PyObject* const*, std::size_t, PyObject*) = nullptr;
};

extern RuntimeAccess runtime;

// Fills `runtime` for the running interpreter. Called once at import.
void init_runtime_access();

}  // namespace holvek
