// Text between Python str objects and the module's UTF-8 strings.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "interop/key.hpp"
#include "interop/ref.hpp"
#include "interop/failure.hpp"
#include "interop/runtime.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

// The strict UTF-8 text of a str (or str subclass) object. A string holding lone
// surrogates fails with the interpreter's UnicodeEncodeError.
Outcome<Key> utf8_of(PyObject* str);

// The UTF-8 text of a str for as long as this lives: a view into the str's own
// cached UTF-8 form where the interpreter offers one, else into a bytes copy.
class TextArg {
 public:
  TextArg() noexcept = default;
  TextArg(KeyView view, Ref holder) noexcept : view_(view), holder_(std::move(holder)) {}
  KeyView view() const noexcept { return view_; }
  Key owned() const { return Key(view_); }
  const Ref& holder() const noexcept { return holder_; }

 private:
  KeyView view_;
  Ref holder_;
};
Outcome<TextArg> utf8_view(PyObject* str);

// The UTF-8 text of an exact str on interpreters that cache it, without taking a
// reference (the caller keeps the str alive). False when not available, with nothing
// pending: the caller then takes the general path. False with the interpreter's
// exception set for a str without UTF-8 text (lone surrogates), the failure the
// general path would report: the caller reports it as it is and reads nothing of the
// call again, since making that exception may run a collection (3.9 to 3.11), whose
// finalisers may release the container and the arguments. Inline: the fast paths of
// the methods read one or more keys with it on every call.
inline bool cached_utf8(PyObject* str, KeyView& out) noexcept {
  if (!have_cached_utf8()) return false;
  Py_ssize_t size = 0;
  const char* data = cached_utf8_and_size(str, &size);
  if (data == nullptr) return false;
  out = KeyView(data, static_cast<std::size_t>(size));
  return true;
}

// A new str from text that may carry surrogates encoded by `lossless_text`. Empty Ref
// with the interpreter's exception set on failure.
Ref make_str(std::string_view text);

// str() of an object as UTF-8 that keeps lone surrogates (decoded again by make_str);
// of a str (or str subclass), its own text. Returns false, with no exception left
// pending, when str() fails.
bool lossless_text(PyObject* obj, std::string& out);

// The __qualname__ of the object's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* obj);

}  // namespace holvek
