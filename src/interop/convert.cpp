#include "interop/convert.hpp"

#include <algorithm>
#include <string>

#include "interop/abi_level.hpp"
#include "interop/text.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

namespace {

PendingError type_error(std::string message) { return PendingError::lazy(PyExc_TypeError, std::move(message)); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// A failed conversion of exactly TypeError is reported with the parameter's name in
// front; any other failure passes unchanged.
PendingError with_prefix(PendingError error, const char* param) {
  if (error.type() != PyExc_TypeError) return error;
  std::string prefix = std::string("argument '") + param + "': ";
  // A lazy error is still only a message, so the prefix is joined to it without making an
  // exception object; a fetched one must first be rendered as text.
  if (error.is_lazy()) return type_error(prefix + error.message());
  std::string text;
  if (!lossless_text(error.value(), text)) text = "<exception str() failed>";
  // The renamed error replaces the old exception instance, so an explicit cause has to be carried
  // across. The getter returns a new reference, or null when there is no cause.
  Ref cause = Ref::steal(PyException_GetCause(error.value()));
  return PendingError::lazy(PyExc_TypeError, prefix + text, std::move(cause));
}

Outcome<Key> text_of(PyObject* arg) {
  // An exact str with its UTF-8 form cached, the common item, is copied from that form
  // directly.
  if (Py_TYPE(arg) == &PyUnicode_Type) {
    KeyView text;
    if (cached_utf8(arg, text)) return Key(text);
    if (PyErr_Occurred()) return take_over_exception();  // no UTF-8 text: the failure utf8_of reports
  }
  if (!PyUnicode_Check(arg)) return type_error(type_mismatch(arg, "str"));
  return utf8_of(arg);
}

// The text of a type attribute such as __module__ or __name__, or empty.
std::string type_attr_text(PyTypeObject* type, const char* attr) {
  Ref value = Ref::steal(ending([&] { return PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), attr); }));
  std::string text;
  // The null test must come first, since the checks after it use the value. A failure is cleared
  // here because callers only compare the text, and an exception left pending would disturb later
  // interpreter calls.
  if (!value || !PyUnicode_Check(value.get()) || !lossless_text(value.get(), text)) clear_error_ending();
  return text;
}

// Recognises the type by its module and name, so numpy need not be imported or linked against.
bool is_numpy_bool(PyObject* arg) {
  PyTypeObject* type = Py_TYPE(arg);
  if (type_attr_text(type, "__module__") != "numpy") return false;
  std::string name = type_attr_text(type, "__name__");
  return name == "bool_" || name == "bool";
}

// numpy booleans convert through their type's __bool__, bound to the object.
Outcome<bool> numpy_bool(PyObject* arg) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(arg));
  Ref method = Ref::steal(ending([&] { return PyObject_GetAttrString(type, "__bool__"); }));
  if (!method) {
    // Only a missing attribute means that there is no conversion; any other exception from the
    // lookup is handed on as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return take_over_exception();
    clear_error_ending();
    std::string type_text;
    if (!lossless_text(type, type_text)) type_text = "<failed to extract type name>";
    return type_error("object of type '" + type_text + "' does not define a '__bool__' conversion");
  }
  // The method was looked up on the type, so it comes unbound; its __get__ ties it to the object.
  // An attribute without __get__ is called as it stands.
  Ref get = Ref::steal(ending([&] { return PyObject_GetAttrString(method.get(), "__get__"); }));
  Ref bound;
  if (get) {
    bound = Ref::steal(ending([&] { return PyObject_CallFunctionObjArgs(get.get(), arg, type, nullptr); }));
    if (!bound) return take_over_exception();
  } else {
    clear_error_ending();
    bound = std::move(method);
  }
  Ref result = Ref::steal(ending([&] { return PyObject_CallFunctionObjArgs(bound.get(), nullptr); }));
  if (!result) return take_over_exception();
  // Compared by identity with the two bool objects: a __bool__ that returns the integer 1 is
  // refused.
  if (result.get() == Py_True) return true;
  if (result.get() == Py_False) return false;
  return type_error(type_mismatch(result.get(), "bool"));
}

}  // namespace

std::string type_mismatch(PyObject* obj, const char* target) {
  return "'" + type_qualname(obj) + "' object cannot be converted to '" + target + "'";
}

// Without positional arguments the sole keyword's value is at array_[0]. An equal str that is a
// different object also gives nullptr, so that result does not prove the keyword absent.
PyObject* CallArgs::sole_keyword(PyObject* name) const noexcept {
  if (count_ != 0 || keyword_count_ != 1 || kwnames_ == nullptr) return nullptr;
  return PyTuple_GetItem(kwnames_, 0) == name ? array_[0] : nullptr;
}

Status bind_arguments(const Signature& sig, const CallArgs& args, PyObject** slots) {
  const std::size_t given = args.positional_count();
  if (given > sig.count)
    return type_error(std::string(sig.full_name) + " takes " + std::to_string(sig.count) +
                      " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                      " given");
  for (std::size_t i = 0; i < sig.count; ++i) slots[i] = i < given ? args.positional(i) : nullptr;

  std::string failure;
  args.each_keyword([&](PyObject* name, PyObject* value) {
    std::size_t index = sig.count;
    if (PyUnicode_Check(name)) {
      for (std::size_t i = 0; i < sig.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) {
          index = i;
          break;
        }
      }
      clear_error_ending();  // a name that cannot be compared names no parameter
    }
    if (index == sig.count) {
      std::string text;
      if (!lossless_text(name, text)) text = "<unprintable>";
      failure = std::string(sig.full_name) + " got an unexpected keyword argument '" + text + "'";
      return false;
    }
    // A slot is filled already by a positional argument, or by an earlier keyword of
    // the same text: a name that is a str subclass with its own __hash__ gets past the
    // interpreter's check of a ** merge, so two names may both be "key".
    if (index < given || slots[index] != nullptr) {
      failure = std::string(sig.full_name) + " got multiple values for argument '" + sig.names[index] + "'";
      return false;
    }
    slots[index] = value;
    return true;
  });
  if (!failure.empty()) return type_error(std::move(failure));

  if (given < sig.count) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < sig.count; ++i)
      if (slots[i] == nullptr) missing.push_back(sig.names[i]);
    if (!missing.empty())
      return type_error(std::string(sig.full_name) + " missing " + std::to_string(missing.size()) +
                        " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                        quoted_list(missing));
  }
  return ok();
}

Outcome<TextArg> to_key(PyObject* arg, const char* param) {
  auto key = PyUnicode_Check(arg) ? utf8_view(arg) : Outcome<TextArg>(type_error(type_mismatch(arg, "str")));
  if (!key) return with_prefix(std::move(key).error(), param);
  return key;
}

Outcome<bool> to_flag(PyObject* arg, const char* param) {
  if (arg == Py_True) return true;
  if (arg == Py_False) return false;
  // The attribute lookups of is_numpy_bool are reached only after the identity tests above have
  // failed, so real bools never pay for them.
  auto flag = is_numpy_bool(arg) ? numpy_bool(arg) : Outcome<bool>(type_error(type_mismatch(arg, "bool")));
  if (!flag) return with_prefix(std::move(flag).error(), param);
  return flag;
}

namespace {

Outcome<std::vector<Key>> key_list_of(PyObject* arg) {
  if (PyUnicode_Check(arg)) return type_error("a str is not accepted as a sequence of keys; pass a list or tuple of str");
  std::vector<Key> keys;
  // Exact lists and tuples are read by index: converting an item runs no Python code,
  // so this is the order iteration would give.
  if (PyList_CheckExact(arg) || PyTuple_CheckExact(arg)) {
    const bool list = PyList_CheckExact(arg);
    const Py_ssize_t n = list ? PyList_Size(arg) : PyTuple_Size(arg);
    keys.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
#if HOLVEK_FREE_THREADING
      // Another thread may change the list meanwhile: each item is held while it is
      // read, and a list that has shrunk ends where it ends now.
      if (free_threaded() && list) {
        const Ref item = Ref::steal(PyList_GetItemRef(arg, i));
        if (!item) {
          PyErr_Clear();  // IndexError: nothing else can fail here
          break;
        }
        HOLVEK_ASSIGN(Key key, text_of(item.get()));
        keys.push_back(std::move(key));
        continue;
      }
#endif
      HOLVEK_ASSIGN(Key key, text_of(list ? PyList_GetItem(arg, i) : PyTuple_GetItem(arg, i)));
      keys.push_back(std::move(key));
    }
    return keys;
  }
  if (!PySequence_Check(arg)) return type_error(type_mismatch(arg, "Sequence"));
  // The length only sizes the reservation: a lying __len__, or one that fails with an
  // Exception, changes nothing. What is not an Exception (KeyboardInterrupt, SystemExit,
  // GeneratorExit) is not ours to drop: it ends the call as it is.
  const Py_ssize_t hint = ending([arg] { return PySequence_Size(arg); });
  if (hint < 0 && PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return take_over_exception();
    clear_error_ending();
  }
  keys.reserve(static_cast<std::size_t>(std::clamp<Py_ssize_t>(hint, 0, 4096)));
  Ref iterator = Ref::steal(ending([arg] { return PyObject_GetIter(arg); }));
  if (!iterator) return take_over_exception();
  PyObject* const it = iterator.get();
  while (Ref item = Ref::steal(ending([it] { return PyIter_Next(it); }))) {
    HOLVEK_ASSIGN(Key key, text_of(item.get()));
    keys.push_back(std::move(key));
  }
  if (PyErr_Occurred()) return take_over_exception();
  return keys;
}

}  // namespace

bool cached_key_views(PyObject* arg, KeyViews& out) {
#if HOLVEK_FREE_THREADING
  // Views into the items of a list that another thread may change could outlive them.
  if (free_threaded() && Py_TYPE(arg) == &PyList_Type) return false;
#endif
  const bool list = Py_TYPE(arg) == &PyList_Type;
  if (!list && Py_TYPE(arg) != &PyTuple_Type) return false;
  // The length of an exact list or tuple is the size field of its header, read without
  // a call (as CallArgs reads a tuple's).
  const Py_ssize_t n = Py_SIZE(arg);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = list ? PyList_GetItem(arg, i) : PyTuple_GetItem(arg, i);
    if (Py_TYPE(item) != &PyUnicode_Type || !cached_utf8(item, out[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

// The prefix is added here, once, so that the many failure exits of key_list_of need not know the
// parameter's name.
Outcome<std::vector<Key>> to_key_list(PyObject* arg, const char* param) {
  auto keys = key_list_of(arg);
  if (!keys) return with_prefix(std::move(keys).error(), param);
  return keys;
}

}  // namespace holvek
