#include "interop/failure_context.hpp"

#include <string>

#include "core/ref.hpp"
#include "interop/text.hpp"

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

// A chain longer than this shows its first and last few keys and the count between.
constexpr std::size_t kShownKeys = 12;
constexpr std::size_t kShownAtEachEnd = 5;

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

// The keys keys[first .. last) (a tuple of str) as their repr()s joined by " -> ",
// the middle of a long chain elided with its count. Empty with the interpreter's
// exception set on failure.
Ref chain_text(PyObject* keys, std::size_t first, std::size_t last) {
  Ref pieces = Ref::steal(PyList_New(0));
  if (!pieces) return Ref();
  auto add_repr = [&](std::size_t i) {
    Ref repr = Ref::steal(PyObject_Repr(PyTuple_GetItem(keys, static_cast<Py_ssize_t>(i))));
    return repr && PyList_Append(pieces.get(), repr.get()) == 0;
  };
  const std::size_t count = last - first;
  if (count <= kShownKeys) {
    for (std::size_t i = first; i < last; ++i)
      if (!add_repr(i)) return Ref();
  } else {
    for (std::size_t i = first; i < first + kShownAtEachEnd; ++i)
      if (!add_repr(i)) return Ref();
    const std::string elided = "... " + with_thousands(count - 2 * kShownAtEachEnd) + " more ...";
    Ref marker = make_str(elided);
    if (!marker || PyList_Append(pieces.get(), marker.get()) != 0) return Ref();
    for (std::size_t i = last - kShownAtEachEnd; i < last; ++i)
      if (!add_repr(i)) return Ref();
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

// Where the loop of a cycle begins: the first place of the path's last key.
std::size_t loop_start(const FailureContext& context) noexcept {
  const std::size_t last = context.size() - 1;
  for (std::size_t i = 0; i < last; ++i)
    if (context[i] == context[last]) return i;
  return 0;
}

// The exception's attributes: `key`, `path` and, when there is anything to note,
// `__notes__`. Empty with the interpreter's exception set on failure.
Ref context_attributes(const FailureContext& context) {
  const std::size_t n = context.size();
  Ref path = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  if (!path) return Ref();
  for (std::size_t i = 0; i < n; ++i) {
    Ref key = make_str(context[i]);
    if (!key) return Ref();
    PyTuple_SetItem(path.get(), static_cast<Py_ssize_t>(i), key.release());
  }
  Ref notes = Ref::steal(PyList_New(0));
  if (!notes) return Ref();
  Ref note;
  if (context.cycle) {
    note = prefixed("cycle: ", chain_text(path.get(), loop_start(context), n));
    if (!note) return Ref();
  } else if (n > 1) {
    note = prefixed("required by: ", chain_text(path.get(), 0, n - 1));
    if (!note) return Ref();
  }
  if (note && PyList_Append(notes.get(), note.get()) != 0) return Ref();
  if (context.batch_method != nullptr) {
    Ref requested = Ref::steal(PyObject_Repr(PyTuple_GetItem(path.get(), 0)));
    if (!requested) return Ref();
    const std::string place =
        with_thousands(context.batch_index + 1) + " of " + with_thousands(context.batch_size) + ": ";
    Ref batch = Ref::steal(PyUnicode_FromFormat("in %s, key %s%U", context.batch_method, place.c_str(), requested.get()));
    if (!batch || PyList_Append(notes.get(), batch.get()) != 0) return Ref();
  }
  Ref attributes = Ref::steal(PyDict_New());
  if (!attributes) return Ref();
  if (PyDict_SetItemString(attributes.get(), "key", PyTuple_GetItem(path.get(), static_cast<Py_ssize_t>(n - 1))) != 0 ||
      PyDict_SetItemString(attributes.get(), "path", path.get()) != 0)
    return Ref();
  if (PyList_Size(notes.get()) > 0 && PyDict_SetItemString(attributes.get(), "__notes__", notes.get()) != 0)
    return Ref();
  return attributes;
}

}  // namespace

void attach_context(PyObject* exc, const FailureContext& context) noexcept {
  if (context.size() == 0) return;
  try {
    // One assignment of the instance's dictionary: the attributes appear together.
    Ref attributes = context_attributes(context);
    if (attributes && PyObject_SetAttrString(exc, "__dict__", attributes.get()) == 0) return;
  } catch (const std::exception&) {
  }
  PyErr_Clear();
}

}  // namespace holvek
