// Binding of Python call arguments to a method's parameters, and their conversion
// into the values the core works with.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

#include "interop/key.hpp"
#include "interop/ref.hpp"
#include "interop/failure.hpp"
#include "interop/text.hpp"

namespace holvek {

// The parameters of one entry point, all required, each by position or keyword.
struct Signature {
  const char* full_name;  // e.g. "Container.resolve()"
  const char* const* names;
  std::size_t count;
};

// The arguments of one call, borrowed, as either calling convention gives them: a tuple
// and a dict of keywords (METH_VARARGS | METH_KEYWORDS), or an array of the positional
// arguments followed by the keyword values and a tuple of the keyword names
// (METH_FASTCALL | METH_KEYWORDS). Keywords come in the order of the call either way.
class CallArgs {
 public:
  static CallArgs of_tuple(PyObject* args, PyObject* kwargs) noexcept {
    CallArgs a;
    a.tuple_ = args;
    a.count_ = static_cast<std::size_t>(PyTuple_Size(args));
    a.keyword_count_ = kwargs != nullptr ? static_cast<std::size_t>(PyDict_Size(kwargs)) : 0;
    a.kwargs_ = a.keyword_count_ != 0 ? kwargs : nullptr;
    return a;
  }
  static CallArgs of_vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    CallArgs a;
    a.array_ = args;
    a.count_ = static_cast<std::size_t>(nargs);
    // The size field of the header that every tuple has, read without a call.
    a.keyword_count_ = kwnames != nullptr ? static_cast<std::size_t>(Py_SIZE(kwnames)) : 0;
    a.kwnames_ = a.keyword_count_ != 0 ? kwnames : nullptr;
    return a;
  }

  std::size_t positional_count() const noexcept { return count_; }
  PyObject* positional(std::size_t i) const noexcept {
    return array_ != nullptr ? array_[i] : PyTuple_GetItem(tuple_, static_cast<Py_ssize_t>(i));
  }
  // The first `n` positional arguments (n <= positional_count()) into `out`, for a
  // caller that reads several: one test of the convention rather than one per argument.
  void first_positionals(PyObject** out, std::size_t n) const noexcept {
    if (array_ != nullptr) {
      for (std::size_t i = 0; i < n; ++i) out[i] = array_[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = PyTuple_GetItem(tuple_, static_cast<Py_ssize_t>(i));
    }
  }
  bool has_keywords() const noexcept { return kwargs_ != nullptr || kwnames_ != nullptr; }
  // The only keyword's value when the call has exactly one keyword, named `name` (an
  // interned str of the module), and no positional arguments; else nullptr. Only for
  // keywords given with an array of values and a tuple of names, where the name is
  // compared by identity: a lookup in a keyword dict would call the __eq__ of a name
  // that is a str subclass (running Python code, swallowing its exception, taking its
  // word for a match). A keyword dict goes to the general binding, which compares text.
  PyObject* sole_keyword(PyObject* name) const noexcept;
  // Calls `visit(name, value)` for each keyword, in order, until it returns false.
  template <class Visit>
  void each_keyword(Visit&& visit) const {
    if (kwargs_ != nullptr) {
      Py_ssize_t pos = 0;
      PyObject *name, *value;
      while (PyDict_Next(kwargs_, &pos, &name, &value))
        if (!visit(name, value)) return;
    } else if (kwnames_ != nullptr) {
      for (std::size_t i = 0; i < keyword_count_; ++i)
        if (!visit(PyTuple_GetItem(kwnames_, static_cast<Py_ssize_t>(i)), array_[count_ + i])) return;
    }
  }

 private:
  CallArgs() noexcept = default;
  PyObject* tuple_ = nullptr;
  PyObject* const* array_ = nullptr;
  std::size_t count_ = 0;
  std::size_t keyword_count_ = 0;
  PyObject* kwargs_ = nullptr;   // non-empty dict, or nullptr
  PyObject* kwnames_ = nullptr;  // non-empty tuple, or nullptr
};

// Fills `slots[0..count)` with borrowed references to the arguments.
Status bind_arguments(const Signature& sig, const CallArgs& args, PyObject** slots);

// The type-mismatch text: "'{type}' object cannot be converted to '{target}'".
std::string type_mismatch(PyObject* obj, const char* target);

Outcome<TextArg> to_key(PyObject* arg, const char* param);
Outcome<bool> to_flag(PyObject* arg, const char* param);
Outcome<std::vector<Key>> to_key_list(PyObject* arg, const char* param);

// Views of key texts in one array: held in place up to kInPlace, else on the heap.
class KeyViews {
 public:
  static constexpr std::size_t kInPlace = 8;

  KeyViews() noexcept = default;
  KeyViews(const KeyViews&) = delete;
  KeyViews& operator=(const KeyViews&) = delete;

  // Makes room for `count` views, dropping those held.
  void resize(std::size_t count) {
    if (count > kInPlace) {
      heap_.reset(new KeyView[count]);
      data_ = heap_.get();
    } else {
      data_ = in_place_.views;
    }
    size_ = count;
  }
  // Views of the keys of `keys`, which must outlive them.
  void assign(const std::vector<Key>& keys) {
    resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) data_[i] = keys[i];
  }

  KeyView* data() noexcept { return data_; }
  const KeyView* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  KeyView& operator[](std::size_t i) noexcept { return data_[i]; }

 private:
  // The views in place are written before they are read, so they are not
  // initialised when this is made (made once per registration).
  union InPlace {
    InPlace() noexcept {}
    KeyView views[kInPlace];
  };
  InPlace in_place_;
  std::unique_ptr<KeyView[]> heap_;
  KeyView* data_ = in_place_.views;
  std::size_t size_ = 0;
};

// The common shapes of the key list arguments, read without running Python code and
// without copying: `arg` an exact list or tuple of exact str, each with the UTF-8 form
// the interpreter caches. The views point into those forms, valid while the items
// live. False for any other argument (nothing is left pending), which to_key_list then
// converts and reports; false with the exception set for an item without UTF-8 text
// (cached_utf8), which the caller reports as it is.
bool cached_key_views(PyObject* arg, KeyViews& out);

// An exact bool, the common shape of a flag argument; false for anything else, which
// to_flag then converts and reports.
inline bool exact_flag(PyObject* arg, bool& out) noexcept {
  if (arg == Py_True) {
    out = true;
    return true;
  }
  if (arg == Py_False) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace holvek
