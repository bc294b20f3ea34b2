/*
 * Builds the list and the tuple that methods return, moving each reference into its slot, since
 * PyList_SetItem and PyTuple_SetItem steal what they are given.
 */
#include "interop/results.hpp"

namespace holvek {

Ref list_of(std::vector<Ref> items) {
  Ref list = Ref::steal(new_list_ending(static_cast<Py_ssize_t>(items.size())));
  if (!list) python_api_failed();
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return list;
}

Ref provider_info_tuple(Ref callable, bool singleton, bool is_async, Ref dep_key_list) {
  Ref tuple = Ref::steal(new_tuple_ending(4));
  if (!tuple) python_api_failed();
  PyTuple_SetItem(tuple.get(), 0, callable.release());
  // PyBool_FromLong gives a new reference, which the slot takes over, so no release follows.
  PyTuple_SetItem(tuple.get(), 1, PyBool_FromLong(singleton));
  PyTuple_SetItem(tuple.get(), 2, PyBool_FromLong(is_async));
  PyTuple_SetItem(tuple.get(), 3, dep_key_list.release());
  return tuple;
}

}  // namespace holvek
