#include "interop/failure.hpp"

#include <cstring>
#include <string>

#include "interop/failure_context.hpp"
#include "interop/module_state.hpp"
#include "interop/runtime.hpp"
#include "interop/text.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

namespace {

constexpr const char* kInternalFailureDoc =
    "Raised when the native code of _holvek_core fails internally.\n\n"
    "Like SystemExit it derives from BaseException, not Exception, so that it\n"
    "typically propagates through the whole stack and ends the interpreter.";

// "name" (ident N) of the calling thread, as the threading module knows it when loaded.
std::string current_thread_label() {
  std::string label = "ident " + std::to_string(PyThread_get_thread_ident());
  Ref modname = Ref::steal(PyUnicode_FromString("threading"));
  // The lookup in sys.modules may ask the module's __spec__ (Python code).
  Ref threading = modname ? Ref::steal(ending([&] { return PyImport_GetModule(modname.get()); })) : Ref();
  Ref thread = threading ? Ref::steal(ending([&] { return PyObject_CallMethod(threading.get(), "current_thread", nullptr); })) : Ref();
  Ref name = thread ? Ref::steal(ending([&] { return PyObject_GetAttrString(thread.get(), "name"); })) : Ref();
  std::string text;
  if (name && PyUnicode_Check(name.get()) && lossless_text(name.get(), text)) label = "'" + text + "' (" + label + ")";
  clear_error_ending();
  return label;
}

// `file` relative to the source tree, whose path (without a final separator) the build
// gives as HOLVEK_SOURCE_DIR: a report names the file as the project has it, not the
// place it was built in.
const char* source_file(const char* file) noexcept {
#ifdef HOLVEK_SOURCE_DIR
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  const char* rest = file;
  for (const char* p = HOLVEK_SOURCE_DIR; *p != '\0'; ++p, ++rest)
    if (*p != *rest && !(separator(*p) && separator(*rest))) return file;
  if (separator(*rest)) return rest + 1;
#endif
  return file;
}

void write_stderr(const std::string& text) {
  // PySys_FormatStderr keeps any pending exception and writes to sys.stderr, falling
  // back to the C stream when there is none.
  const char* data = text.c_str();
  ending([data] { PySys_FormatStderr("%s", data); });
}

// The class is a heap type of the module, so that the module it belongs to can be told
// from the class itself (failure_class_of_a_module). Its instances are laid out as
// BaseException's, whose size it inherits.
PyType_Slot internal_failure_slots[] = {
    {Py_tp_doc, const_cast<char*>(kInternalFailureDoc)},
    {0, nullptr},
};
PyType_Spec internal_failure_spec = {
    "_holvek_core.InternalFailure",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    internal_failure_slots,
};

// Whether `type` is the InternalFailure class of a module object of this module: its
// docstring is the class's own, and its module's state holds it. The docstring, read
// without running Python code, is the test that other classes fail at once.
bool failure_class_of_a_module(PyObject* type) noexcept {
  if (type == nullptr || !PyType_Check(type)) return false;
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  if ((PyType_GetFlags(t) & Py_TPFLAGS_HEAPTYPE) == 0) return false;
  const char* doc = static_cast<const char*>(PyType_GetSlot(t, Py_tp_doc));
  if (doc == nullptr || std::strcmp(doc, kInternalFailureDoc) != 0) return false;
  const ModuleState* state = state_of_type(t);
  return state != nullptr && state->internal_failure == type;
}

}  // namespace

Outcome<Ref> make_internal_failure_class(PyObject* module) {
  // The bases as a tuple: 3.9 takes no single class there. New objects, allocations
  // the collector tracks (thread_end.hpp).
  Ref bases = Ref::steal(ending([] { return PyTuple_Pack(1, PyExc_BaseException); }));
  if (!bases) return take_over_exception();
  PyObject* const tuple = bases.get();
  Ref cls = Ref::steal(
      ending([module, tuple] { return type_from_module_and_spec(module, &internal_failure_spec, tuple); }));
  if (!cls) return take_over_exception();
  return cls;
}

PyObject* FailureSource::internal_failure_class() const noexcept {
  if (where_ == nullptr) return nullptr;
  // The lookups may set and clear an error of their own: the one pending is kept.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  const ModuleState* state = nullptr;
  switch (kind_) {
    case kind::object:
      state = state_of_type(Py_TYPE(where_));
      break;
    case kind::type:
      state = state_of_type(reinterpret_cast<PyTypeObject*>(where_));
      break;
    case kind::module:
      state = state_of_module(where_);
      break;
  }
  PyErr_Restore(type, value, tb);
  return state != nullptr ? state->internal_failure : nullptr;
}

namespace {

// After a failed attempt to make an exception: the interpreter's own exception stays
// what the caller gets; there always is one.
void keep_interpreter_exception() noexcept {
  // A MemoryError beyond the interpreter's few kept ones is a new exception instance.
  if (!PyErr_Occurred()) ending([] { PyErr_NoMemory(); });
}

}  // namespace

void PendingError::raise() && noexcept {
  if (!is_lazy()) {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return;
  }
  Ref text = make_str(message_);
  if (!text) return keep_interpreter_exception();
  if (!cause_ && !context_) {
    set_error_ending(cls_, text.get());
    return;
  }
  Ref exc = Ref::steal(ending([&] { return PyObject_CallFunctionObjArgs(cls_, text.get(), nullptr); }));
  if (!exc) return keep_interpreter_exception();
  if (cause_) PyException_SetCause(exc.get(), cause_.release());
  if (context_) attach_context(exc.get(), *context_);
  PyErr_SetObject(cls_, exc.get());
}

void internal_failure(std::string message, SourcePlace where) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  write_stderr("_holvek_core: internal failure on thread " + current_thread_label() + " at " + source_file(where.file) +
               ":" + std::to_string(where.line) + " (" + where.function + "): " + message + "\n");
  PyErr_Restore(type, value, tb);
  throw InternalError(std::move(message));
}

void python_api_failed(SourcePlace where) {
  if (PyErr_Occurred()) ending([] { PyErr_Print(); });
  internal_failure("Python API call failed", where);
}

namespace {

// An InternalFailure raised by Python code: print it, then go on as an internal failure
// with its message.
[[noreturn]] void resume_internal_failure(Ref type, Ref value, Ref traceback) {
  std::string message = "Unwrapped panic from Python code";
  Ref str = Ref::steal(ending([&] { return PyObject_Str(value.get()); }));
  Ref bytes = str ? Ref::steal(PyUnicode_AsEncodedString(str.get(), "utf-8", "replace")) : Ref();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (bytes && PyBytes_AsStringAndSize(bytes.get(), &data, &size) == 0)
    message.assign(data, static_cast<std::size_t>(size));
  clear_error_ending();
  write_stderr("_holvek_core: resuming an internal failure raised as an exception by Python code\n"
               "Python stack trace below:\n");
  PyErr_Restore(type.release(), value.release(), traceback.release());
  ending([] { PyErr_PrintEx(0); });
  throw InternalError(std::move(message));
}

}  // namespace

PendingError take_over_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr)
    return PendingError::lazy(PyExc_SystemError, "attempted to fetch exception but none was set");
  ending([&] { PyErr_NormalizeException(&type, &value, &tb); });
  // The exception's own traceback, replaced, may be the last reference to its frames.
  if (tb != nullptr && value != nullptr) ending([&] { PyException_SetTraceback(value, tb); });
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  if (failure_class_of_a_module(t.get())) resume_internal_failure(std::move(t), std::move(v), std::move(b));
  return PendingError::fetched(std::move(t), std::move(v), std::move(b));
}

void raise_internal_failure(FailureSource source, const std::string& message) noexcept {
  Ref text = make_str(message);
  if (!text) return keep_interpreter_exception();
  // The class exists once the module is executed; a failure before (or after the
  // module was cleared) is reported as a SystemError.
  PyObject* cls = source.internal_failure_class();
  set_error_ending(cls != nullptr ? cls : PyExc_SystemError, text.get());
}

void report_unexpected(const char* what) noexcept {
  try {
    internal_failure(what);
  } catch (...) {
    // The report is written, or could not be (short of memory): the caller raises.
  }
}

}  // namespace holvek
