#include "interop/failure_context.hpp"

#include <algorithm>
#include <string>

#include "interop/ref.hpp"
#include "interop/text.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

void FailureContextDelete::operator()(FailureContext* context) const noexcept { delete context; }

void note_batch(PendingError& error, const char* method, std::size_t index, std::size_t size) noexcept {
  FailureContext* context = error.context();
  if (context == nullptr) return;
  context->batch_method = method;
  context->batch_index = index;
  context->batch_size = size;
}

namespace {

// 999990 -> "999,990"
std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The kept keys of a context as str objects, and each by its place in the path.
class KeptKeys {
 public:
  explicit KeptKeys(const FailureContext& context) : context_(context) {}

  // Makes the str objects. False with the interpreter's exception set on failure.
  bool make() {
    strs_ = Ref::steal(new_tuple_ending(static_cast<Py_ssize_t>(context_.kept())));
    if (!strs_) return false;
    for (std::size_t k = 0; k < context_.kept(); ++k) {
      Ref key = make_str(context_.kept_key(k));
      if (!key) return false;
      PyTuple_SetItem(strs_.get(), static_cast<Py_ssize_t>(k), key.release());
    }
    return true;
  }
  std::size_t count() const noexcept { return context_.kept(); }
  // Borrowed: the k-th kept key.
  PyObject* kept(std::size_t k) const noexcept { return PyTuple_GetItem(strs_.get(), static_cast<Py_ssize_t>(k)); }
  // Borrowed: the key at `place` of the path, or nullptr with SystemError set if it
  // was not kept.
  PyObject* at(std::size_t place) const noexcept {
    const auto found = std::lower_bound(context_.places.begin(), context_.places.end(), place);
    if (found == context_.places.end() || *found != place) {
      ending([] { PyErr_SetString(PyExc_SystemError, "key of the failure path not kept"); });
      return nullptr;
    }
    return kept(static_cast<std::size_t>(found - context_.places.begin()));
  }

 private:
  const FailureContext& context_;
  Ref strs_;
};

// The keys at places [first, last) of the path as their repr()s joined by " -> ", the
// middle of a long chain elided with its count. Empty with the interpreter's
// exception set on failure.
Ref chain_text(const KeptKeys& keys, std::size_t first, std::size_t last) {
  Ref pieces = Ref::steal(new_list_ending(0));
  if (!pieces) return Ref();
  auto add_reprs = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      PyObject* key = keys.at(i);
      Ref repr = Ref::steal(key ? ending([key] { return PyObject_Repr(key); }) : nullptr);
      if (!repr || PyList_Append(pieces.get(), repr.get()) != 0) return false;
    }
    return true;
  };
  constexpr std::size_t end = FailureContext::kNoteEnd;
  if (last - first <= 2 * end + 2) {
    if (!add_reprs(first, last)) return Ref();
  } else {
    if (!add_reprs(first, first + end)) return Ref();
    Ref marker = make_str("... " + with_thousands(last - first - 2 * end) + " more ...");
    if (!marker || PyList_Append(pieces.get(), marker.get()) != 0) return Ref();
    if (!add_reprs(last - end, last)) return Ref();
  }
  Ref separator = Ref::steal(PyUnicode_FromString(" -> "));
  if (!separator) return Ref();
  return Ref::steal(PyUnicode_Join(separator.get(), pieces.get()));
}

// A note: `prefix` (ASCII) followed by `text`.
Ref prefixed(const char* prefix, const Ref& text) {
  if (!text) return Ref();
  return Ref::steal(PyUnicode_FromFormat("%s%U", prefix, text.get()));
}

// The exception's attributes: `key`, `path`, `path_length` and, when there is
// anything to note, `__notes__`. Empty with the interpreter's exception set on failure.
Ref context_attributes(const FailureContext& context) {
  const std::size_t n = context.length;
  KeptKeys keys(context);
  if (!keys.make()) return Ref();
  std::size_t in_field = 0;
  for (std::size_t place : context.places) in_field += context.in_field(place) ? 1 : 0;
  Ref path = Ref::steal(new_tuple_ending(static_cast<Py_ssize_t>(in_field)));
  if (!path) return Ref();
  for (std::size_t k = 0, at = 0; k < keys.count(); ++k) {
    if (!context.in_field(context.places[k])) continue;
    PyTuple_SetItem(path.get(), static_cast<Py_ssize_t>(at++), Ref::borrow(keys.kept(k)).release());
  }
  Ref notes = Ref::steal(new_list_ending(0));
  if (!notes) return Ref();
  Ref note;
  if (context.cycle) {
    note = prefixed("cycle: ", chain_text(keys, context.loop_start, n));
    if (!note) return Ref();
  } else if (n > 1) {
    note = prefixed("required by: ", chain_text(keys, 0, n - 1));
    if (!note) return Ref();
  }
  if (note && PyList_Append(notes.get(), note.get()) != 0) return Ref();
  if (context.batch_method != nullptr) {
    PyObject* const first_key = keys.kept(0);
    Ref requested = Ref::steal(ending([first_key] { return PyObject_Repr(first_key); }));
    if (!requested) return Ref();
    const std::string place =
        with_thousands(context.batch_index + 1) + " of " + with_thousands(context.batch_size) + ": ";
    Ref batch =
        Ref::steal(PyUnicode_FromFormat("in %s, key %s%U", context.batch_method, place.c_str(), requested.get()));
    if (!batch || PyList_Append(notes.get(), batch.get()) != 0) return Ref();
  }
  Ref length = Ref::steal(PyLong_FromSize_t(n));
  Ref attributes = Ref::steal(new_dict_ending());
  if (!length || !attributes) return Ref();
  if (PyDict_SetItemString(attributes.get(), "key", keys.kept(keys.count() - 1)) != 0 ||
      PyDict_SetItemString(attributes.get(), "path", path.get()) != 0 ||
      PyDict_SetItemString(attributes.get(), "path_length", length.get()) != 0)
    return Ref();
  if (PyList_Size(notes.get()) > 0 && PyDict_SetItemString(attributes.get(), "__notes__", notes.get()) != 0)
    return Ref();
  return attributes;
}

}  // namespace

void attach_context(PyObject* exc, const FailureContext& context) noexcept {
  if (context.kept() == 0) return;
  try {
    // One assignment of the instance's dictionary: the attributes appear together.
    Ref attributes = context_attributes(context);
    if (attributes && PyObject_SetAttrString(exc, "__dict__", attributes.get()) == 0) return;
  } catch (const std::exception&) {
  }
  clear_error_ending();
}

}  // namespace holvek
