// The Python results the methods build from the core's values, once the container's
// lock is released.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "interop/failure.hpp"
#include "interop/key.hpp"
#include "interop/ref.hpp"
#include "interop/text.hpp"

namespace holvek {

// A list of `items`, which it takes over.
Ref list_of(std::vector<Ref> items);

// A list of str made from `keys` (anything with size() and operator[] giving KeyView).
template <class Keys>
Ref str_list_of(const Keys& keys) {
  Ref list = Ref::steal(new_list_ending(static_cast<Py_ssize_t>(keys.size())));
  if (!list) python_api_failed();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Ref text = make_str(keys[i]);
    if (!text) python_api_failed();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text.release());
  }
  return list;
}

// The tuple (callable, singleton, is_async, dep_keys list) that describes a provider.
Ref provider_info_tuple(Ref callable, bool singleton, bool is_async, Ref dep_key_list);

}  // namespace holvek
