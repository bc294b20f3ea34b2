// The stacks of a walk: a growable array whose push is a capacity check and a
// construction in place, with the growth out of the way of the hot path.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "interop/inlining.hpp"

namespace holvek {

template <class T>
class WorkStack {
 public:
  WorkStack() noexcept = default;
  WorkStack(const WorkStack&) = delete;
  WorkStack& operator=(const WorkStack&) = delete;
  ~WorkStack() {
    clear();
    ::operator delete(data_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    T* item = ::new (static_cast<void*>(data_ + size_)) T{std::forward<Args>(args)...};
    ++size_;
    return *item;
  }
  // emplace_back where room is known to be there: the stack held more items since
  // it last grew.
  template <class... Args>
  T& emplace_in_room(Args&&... args) {
    T* item = ::new (static_cast<void*>(data_ + size_)) T{std::forward<Args>(args)...};
    ++size_;
    return *item;
  }
  void pop_back() noexcept { data_[--size_].~T(); }
  // Destroys the items from position `first` on, first to last.
  void drop_from(std::size_t first) noexcept {
    for (std::size_t i = first; i < size_; ++i) data_[i].~T();
    if (first < size_) size_ = first;
  }
  // Destroys every item, first to last; the capacity stays.
  void clear() noexcept { drop_from(0); }

 private:
  HOLVEK_NOINLINE void grow() {
    const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    T* data = static_cast<T*>(::operator new(capacity * sizeof(T)));
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(data + i)) T(std::move(data_[i]));
      data_[i].~T();
    }
    ::operator delete(data_);
    data_ = data;
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace holvek
