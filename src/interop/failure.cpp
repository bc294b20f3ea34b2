#include "interop/failure.hpp"

#include <string>

#include "interop/failure_context.hpp"
#include "interop/text.hpp"
#include "interop/thread_end.hpp"

namespace holvek {

namespace {

PyObject* internal_failure_type = nullptr;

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

}  // namespace

Status init_failure_reporting() {
  if (internal_failure_type != nullptr) return ok();
  // A new class, an allocation the collector tracks (thread_end.hpp).
  PyObject* cls = ending([] {
    return PyErr_NewExceptionWithDoc("_holvek_core.InternalFailure", kInternalFailureDoc, PyExc_BaseException, nullptr);
  });
  if (cls == nullptr) return take_over_exception();
  internal_failure_type = cls;  // kept for the life of the interpreter
  return ok();
}

void forget_failure_reporting() noexcept { internal_failure_type = nullptr; }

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
  if (t.get() == internal_failure_type) resume_internal_failure(std::move(t), std::move(v), std::move(b));
  return PendingError::fetched(std::move(t), std::move(v), std::move(b));
}

void raise_internal_failure(const std::string& message) noexcept {
  Ref text = make_str(message);
  if (!text) return keep_interpreter_exception();
  // The class exists once the module is initialised; a failure while initialising it
  // is reported as a SystemError.
  set_error_ending(internal_failure_type != nullptr ? internal_failure_type : PyExc_SystemError, text.get());
}

void report_unexpected(const char* what) noexcept {
  try {
    internal_failure(what);
  } catch (...) {
    // The report is written, or could not be (short of memory): the caller raises.
  }
}

}  // namespace holvek
