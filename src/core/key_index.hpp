// A small open-addressing table from key views to a value, used for the working sets
// of one resolution or plan: no allocation per entry, one hash per probe sequence.
// Views must outlive the table (they point into texts the caller keeps alive).
//
// Linear probing in Robin Hood order (see SlotIndex), with backward-shift deletion:
// no tombstones, and probe sequences stay as short as the load factor allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "interop/key.hpp"

namespace holvek {

template <class Value>
class KeyIndex {
 public:
  // The value stored for `key`, or nullptr. The pointer is valid until the next insert.
  const Value* find(KeyView key) const noexcept { return const_cast<KeyIndex*>(this)->find(key); }
  Value* find(KeyView key) noexcept {
    if (size_ == 0) return nullptr;
    const std::size_t i = locate(key, hash_key(key));
    return i == kAbsent ? nullptr : &slots_[i].value;
  }

  // Inserts `key` with `value` unless present. Returns the stored value and whether
  // it was inserted.
  std::pair<Value*, bool> insert(KeyView key, Value value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const std::uint64_t h = hash_key(key);
    if (std::size_t at = locate(key, h); at != kAbsent) return {&slots_[at].value, false};
    ++size_;
    return {&slots_[place(Slot{h, key, std::move(value), true})].value, true};
  }

  // Removes `key` if present: the slots after it that lie away from their home move
  // back by one.
  void erase(KeyView key) noexcept {
    if (size_ == 0) return;
    std::size_t i = locate(key, hash_key(key));
    if (i == kAbsent) return;
    for (std::size_t j = (i + 1) & mask_; slots_[j].used && distance(j) != 0; j = (j + 1) & mask_) {
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i].used = false;
    --size_;
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return slots_.size(); }
  // The longest probe sequence of a lookup that finds its key, in slots examined: for
  // measurements.
  std::size_t longest_probe() const noexcept {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].used && distance(i) + 1 > longest) longest = distance(i) + 1;
    return longest;
  }

  void clear() noexcept {
    if (size_ == 0) return;
    for (Slot& s : slots_) s.used = false;
    size_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    KeyView key;
    Value value{};
    bool used = false;
  };
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

  std::size_t distance(std::size_t i) const noexcept { return (i - slots_[i].hash) & mask_; }

  std::size_t locate(KeyView key, std::uint64_t h) const noexcept {
    std::size_t i = h & mask_;
    for (std::size_t travelled = 0;; ++travelled, i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used || distance(i) < travelled) return kAbsent;
      if (s.hash == h && s.key == key) return i;
    }
  }

  // Puts `moving` (not present) into the table; returns where it landed.
  std::size_t place(Slot moving) noexcept {
    std::size_t landed = kAbsent;
    std::size_t i = moving.hash & mask_;
    for (std::size_t travelled = 0;; ++travelled, i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = std::move(moving);
        return landed == kAbsent ? i : landed;
      }
      const std::size_t d = distance(i);
      if (d < travelled) {
        std::swap(s, moving);
        if (landed == kAbsent) landed = i;
        travelled = d;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? 16 : old.size() * 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (Slot& s : old)
      if (s.used) place(std::move(s));
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace holvek
