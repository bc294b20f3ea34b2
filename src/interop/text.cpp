/*
 * Carries text both ways between str objects and UTF-8. The strict path, utf8_view and utf8_of,
 * reads the str's cached form or a bytes copy and returns a lone surrogate's exception as the
 * Outcome's error. lossless_text and make_str use surrogatepass instead, so such text survives the
 * round trip.
 */
#include "interop/text.hpp"

#include "interop/runtime.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

namespace {

Outcome<TextArg> utf8_via_bytes(PyObject* str) {
  // A str holding lone surrogates fails with a new UnicodeEncodeError, an allocation
  // the collector tracks (thread_end.hpp).
  Ref bytes = Ref::steal(ending([str] { return PyUnicode_AsUTF8String(str); }));
  if (!bytes) return take_over_exception();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) python_api_failed();
  // The view points into the bytes object's own buffer, so that object travels with it as the
  // holder.
  return TextArg(KeyView(data, static_cast<std::size_t>(size)), std::move(bytes));
}

}  // namespace

Outcome<TextArg> utf8_view(PyObject* str) {
  if (!have_cached_utf8()) return utf8_via_bytes(str);
  Py_ssize_t size = 0;
  const char* data = cached_utf8_and_size(str, &size);
  if (data == nullptr) return take_over_exception();
  return TextArg(KeyView(data, static_cast<std::size_t>(size)), Ref::borrow(str));
}

Outcome<Key> utf8_of(PyObject* str) {
  auto text = utf8_view(str);
  if (!text) return std::move(text).error();
  return text.value().owned();
}

Ref make_str(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

bool lossless_text(PyObject* obj, std::string& out) {
  // A str, subclasses included, is its own text: its __str__, which a subclass may
  // override, is not asked.
  Ref str = PyUnicode_Check(obj) ? Ref::borrow(obj) : Ref::steal(ending([obj] { return PyObject_Str(obj); }));
  if (!str) {
    clear_error_ending();
    return false;
  }
  // A lone U+D800 becomes the bytes ED A0 80 here, which make_str decodes to the same code point.
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str.get(), "utf-8", "surrogatepass"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) {
    clear_error_ending();
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

std::string type_qualname(PyObject* obj) {
  PyObject* const type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Ref name = Ref::steal(ending([type] { return PyObject_GetAttrString(type, "__qualname__"); }));
  std::string text;
  if (name && PyUnicode_Check(name.get()) && lossless_text(name.get(), text)) return text;
  // Reached with an exception pending when the lookup failed, or with none when a metaclass
  // supplied a `__qualname__` that is not a str; clearing suits both.
  clear_error_ending();
  return "<failed to extract type name>";
}

}  // namespace holvek
