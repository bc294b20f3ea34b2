// The owning handle of a Python object reference, used throughout the module.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "interop/thread_end.hpp"

namespace holvek {

// One strong reference to a Python object (or nothing). Move-only: a second holder
// is made explicitly with `clone()`. Assigning over a filled Ref releases the old
// object only after the new one is in place, so code run by that release sees the
// new state.
class Ref {
 public:
  Ref() noexcept = default;
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    drop(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { drop(ptr_); }

  // Takes over a reference the caller owns (NULL allowed).
  static Ref steal(PyObject* obj) noexcept {
    Ref r;
    r.ptr_ = obj;
    return r;
  }
  // Takes a new reference to a borrowed object (NULL allowed).
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return steal(obj);
  }

  Ref clone() const noexcept { return borrow(ptr_); }
  PyObject* get() const noexcept { return ptr_; }
  // Hands the reference to the caller (for APIs that steal, and for return values).
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
  void reset() noexcept { *this = Ref(); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  // A last reference is released below a frame where an ended thread's unwind stops
  // (thread_end.hpp): the object's finaliser may run any Python code.
  static void drop(PyObject* obj) noexcept {
    if (obj == nullptr) return;
    if (Py_REFCNT(obj) == 1)
      release_ending(obj);
    else
      Py_DECREF(obj);
  }
  PyObject* ptr_ = nullptr;
};

}  // namespace holvek
