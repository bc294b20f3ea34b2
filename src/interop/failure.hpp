// How failures travel: reported failures as `PendingError` values inside `Outcome`,
// internal failures as the C++ exception `InternalError`, both ending at the entry
// boundary of the module, which turns them into Python exceptions. Which of them a new
// failure should be, and where it is made: docs/design.md, "A new kind of failure".
#pragma once

#include <Python.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "interop/ref.hpp"

// Marks a function that runs only on failure paths, where the compiler knows the attribute.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(gnu::cold)
#define HOLVEK_COLD [[gnu::cold]]
#endif
#endif
#ifndef HOLVEK_COLD
#define HOLVEK_COLD
#endif

// The place in the sources of a call, taken as a default argument: the compilers'
// builtins give the caller's file, line and function there (GCC, Clang, MSVC 19.29 on).
#if defined(__GNUC__) || defined(__clang__) || (defined(_MSC_VER) && _MSC_VER >= 1929)
#define HOLVEK_CALLER_FILE __builtin_FILE()
#define HOLVEK_CALLER_LINE __builtin_LINE()
#define HOLVEK_CALLER_FUNCTION __builtin_FUNCTION()
#else
#define HOLVEK_CALLER_FILE "unknown file"
#define HOLVEK_CALLER_LINE 0
#define HOLVEK_CALLER_FUNCTION "unknown function"
#endif

namespace holvek {

// The facts a resolution failure carries beside its message (interop/failure_context.hpp).
struct FailureContext;
struct FailureContextDelete {
  void operator()(FailureContext* context) const noexcept;
};
using FailureContextPtr = std::unique_ptr<FailureContext, FailureContextDelete>;

// A place in the sources. `SourcePlace::current()` as a default argument is the
// caller's: the builtins in its own default arguments take the place of the call that
// used the outer default (a braced list of them in the outer default does not, on GCC).
struct SourcePlace {
  const char* file;
  int line;
  const char* function;

  static SourcePlace current(const char* file = HOLVEK_CALLER_FILE, int line = HOLVEK_CALLER_LINE,
                             const char* function = HOLVEK_CALLER_FUNCTION) noexcept {
    return SourcePlace{file, line, function};
  }
};

// A reported failure on its way to the boundary. Either lazy (an exception class and
// a message, made into an exception object only when raised) or fetched (an exception
// taken from the interpreter, passed on unchanged with its traceback).
class PendingError {
 public:
  // `cls` is a borrowed exception class that lives for the whole process.
  static PendingError lazy(PyObject* cls, std::string message, Ref cause = Ref()) {
    PendingError e;
    e.cls_ = cls;
    e.message_ = std::move(message);
    e.cause_ = std::move(cause);
    return e;
  }
  static PendingError fetched(Ref type, Ref value, Ref traceback) {
    PendingError e;
    e.type_ = std::move(type);
    e.value_ = std::move(value);
    e.traceback_ = std::move(traceback);
    return e;
  }

  bool is_lazy() const noexcept { return cls_ != nullptr; }
  // The exception class, for either form.
  PyObject* type() const noexcept { return cls_ ? cls_ : type_.get(); }
  const std::string& message() const noexcept { return message_; }
  PyObject* value() const noexcept { return value_.get(); }
  // The module's own resolution failures carry the path of the walk that met them,
  // set on the exception as fields and notes when it is raised; nullptr otherwise.
  FailureContext* context() const noexcept { return context_.get(); }
  void set_context(FailureContextPtr context) noexcept { context_ = std::move(context); }

  // Sets the interpreter's error indicator. If the exception object cannot be made,
  // the interpreter's exception of that moment (MemoryError, RecursionError) is set.
  // If only the fields and notes of the context cannot be made, the exception is
  // raised without them.
  void raise() && noexcept;

 private:
  PendingError() = default;
  PyObject* cls_ = nullptr;
  std::string message_;
  Ref cause_;
  Ref type_, value_, traceback_;
  FailureContextPtr context_;
};

// A value or the reported failure that prevented it. Failures are rare, so the
// PendingError lives on the heap and the success path moves only the value.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}
  Outcome(PendingError error) : error_(std::make_unique<PendingError>(std::move(error))) {}

  explicit operator bool() const noexcept { return error_ == nullptr; }
  T& value() & noexcept { return value_; }
  T&& value() && noexcept { return std::move(value_); }
  PendingError& error() & noexcept { return *error_; }
  PendingError&& error() && noexcept { return std::move(*error_); }

 private:
  T value_{};
  std::unique_ptr<PendingError> error_;
};

struct Done {};
using Status = Outcome<Done>;
inline Status ok() { return Done{}; }

// Runs `expr` (an Outcome); on failure returns its error from the enclosing function.
#define HOLVEK_TRY(expr)                                  \
  do {                                                    \
    if (auto holvek_try_ = (expr); !holvek_try_)          \
      return std::move(holvek_try_).error();              \
  } while (0)

// Declares `var` from the value of `expr` (an Outcome), or returns its error. It is a
// declaration of `var` in the enclosing block, written as three lines, so it cannot be
// the body of an unbraced if, else or loop: there it fails to compile (the temporary
// it declares is out of scope on the lines that use it), so it never runs in part.
#define HOLVEK_CONCAT_(a, b) a##b
#define HOLVEK_CONCAT(a, b) HOLVEK_CONCAT_(a, b)
#define HOLVEK_ASSIGN_IMPL_(tmp, var, expr)  \
  auto tmp = (expr);                         \
  if (!tmp) return std::move(tmp).error();   \
  var = std::move(tmp).value()
#define HOLVEK_ASSIGN(var, expr) HOLVEK_ASSIGN_IMPL_(HOLVEK_CONCAT(holvek_assign_, __LINE__), var, expr)

// An internal failure unwinding to the boundary. Its report has already been written
// where it was detected (or, for a resumed InternalFailure, the traceback was printed).
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes the report of an internal failure (thread, place, message) to standard error
// and throws InternalError.
[[noreturn]] void internal_failure(std::string message,
                                   SourcePlace where = SourcePlace::current());

// The interpreter failed to make an object the module needs: prints the pending
// exception, then fails internally with "Python API call failed".
[[noreturn]] void python_api_failed(SourcePlace where = SourcePlace::current());

// Takes over the exception pending after a failed call into Python code. An
// InternalFailure raised by that code (the class of any module object of this module)
// is resumed (thrown as InternalError).
HOLVEK_COLD PendingError take_over_exception();

// Makes the InternalFailure class of `module` (a new reference), when the module is
// executed: a failure reported later, however deep in recursion or short of memory,
// makes nothing new before it can be raised.
Outcome<Ref> make_internal_failure_class(PyObject* module);

// Where the boundary finds the InternalFailure class to raise: in the state of the
// module of the object called (a Container or its type) or of the module itself. Looked
// up only when an internal failure is raised.
class FailureSource {
 public:
  static FailureSource of_object(PyObject* self) noexcept { return FailureSource(self, kind::object); }
  static FailureSource of_type(PyTypeObject* type) noexcept {
    return FailureSource(reinterpret_cast<PyObject*>(type), kind::type);
  }
  static FailureSource of_module(PyObject* module) noexcept { return FailureSource(module, kind::module); }
  // Borrowed; nullptr where no class can be found (a module not executed yet, or
  // cleared), with the exception pending before the call kept.
  PyObject* internal_failure_class() const noexcept;

 private:
  enum class kind : unsigned char { object, type, module };
  FailureSource(PyObject* where, kind k) noexcept : where_(where), kind_(k) {}
  PyObject* where_;
  kind kind_;
};

// Raises InternalFailure (the class of `source`, or SystemError where there is none)
// with `message`. If that exception cannot be made, the interpreter's own exception of
// that moment (MemoryError, RecursionError) is raised.
void raise_internal_failure(FailureSource source, const std::string& message) noexcept;
// Writes the internal-failure report for a C++ exception that reached the boundary.
void report_unexpected(const char* what) noexcept;

// Whether the exception being handled is foreign to C++: the unwind of a thread that
// the platform ends (GCC's runtime reports it as abi::__forced_unwind) or another
// language's. It must pass through untouched. The C++ runtime gives no exception_ptr
// for one. (The runtime's type of the current exception is no test: for a foreign
// exception it reads memory that belongs to the unwinder, the ended thread's
// descriptor in glibc's case, which need not be zero.)
inline bool foreign_exception() noexcept { return !std::current_exception(); }

// The boundary of every entry point. `body` returns Outcome<Ref>; the result is a new
// reference, or NULL with the failure raised. An exception foreign to C++ passes
// through untouched (so the boundary is not noexcept): the unwind of an ended thread
// must go on to end it, and calls no C API on the way.
// `source` tells where the InternalFailure class is found, and is read only then.
template <class Body>
PyObject* run_boundary(FailureSource source, Body&& body) {
  try {
    Outcome<Ref> result = body();
    if (result) return std::move(result).value().release();
    std::move(result).error().raise();
  } catch (const InternalError& e) {
    raise_internal_failure(source, e.message());
  } catch (const std::exception& e) {
    report_unexpected(e.what());
    raise_internal_failure(source, e.what());
  } catch (...) {
    if (foreign_exception()) throw;
    report_unexpected("unknown C++ exception");
    raise_internal_failure(source, "unknown C++ exception");
  }
  return nullptr;
}

}  // namespace holvek
