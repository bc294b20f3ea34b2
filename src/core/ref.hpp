// Owning handles used throughout the module: `Ref` for Python object references and
// `Shared<T>` for plain C++ values shared between the maps and the resolutions in progress.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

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
    PyObject* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(ptr_); }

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
  PyObject* ptr_ = nullptr;
};

// An immutable value with a count of holders. The count is not atomic: every holder
// creates, copies and drops its handle with the interpreter lock held.
template <class T>
class Shared {
 public:
  Shared() noexcept = default;
  explicit Shared(T value) : box_(new Box{1, std::move(value)}) {}
  Shared(const Shared& other) noexcept : box_(other.box_) {
    if (box_) ++box_->holders;
  }
  Shared(Shared&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  Shared& operator=(Shared other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~Shared() {
    if (box_ && --box_->holders == 0) delete box_;
  }

  const T& operator*() const noexcept { return box_->value; }
  const T* operator->() const noexcept { return &box_->value; }
  const T* get() const noexcept { return box_ ? &box_->value : nullptr; }
  explicit operator bool() const noexcept { return box_ != nullptr; }

 private:
  struct Box {
    std::uint32_t holders;
    T value;
  };
  Box* box_ = nullptr;
};

}  // namespace holvek
