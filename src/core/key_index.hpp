// A small open-addressing table from key views to a value, used for the working sets
// of one resolution or plan: no allocation per entry, one hash per probe sequence.
// Views must outlive the table (they point into texts the caller keeps alive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/key.hpp"

namespace holvek {

inline std::uint64_t hash_key(KeyView key) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n != 0) {
    // The last 1 to 7 bytes, read without a call to memcpy.
    std::uint64_t w;
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w = (static_cast<std::uint64_t>(hi) << 32) | lo;
    } else {
      const auto* b = reinterpret_cast<const unsigned char*>(p);
      w = (static_cast<std::uint64_t>(b[0]) << 16) | (static_cast<std::uint64_t>(b[n >> 1]) << 8) | b[n - 1];
    }
    h = (h ^ w) * 0x94D049BB133111EBull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

template <class Value>
class KeyIndex {
 public:
  // The value stored for `key`, or nullptr. The pointer is valid until the next insert.
  const Value* find(KeyView key) const noexcept { return const_cast<KeyIndex*>(this)->find(key); }
  Value* find(KeyView key) noexcept {
    if (size_ == 0) return nullptr;
    const std::uint64_t h = hash_key(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.hash == h && s.key == key) return &s.value;
    }
  }

  // Inserts `key` with `value` unless present. Returns the stored value and whether
  // it was inserted.
  std::pair<Value*, bool> insert(KeyView key, Value value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    const std::uint64_t h = hash_key(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{h, key, std::move(value), true};
        ++size_;
        return {&s.value, true};
      }
      if (s.hash == h && s.key == key) return {&s.value, false};
    }
  }

  // Removes `key` if present (backward-shift deletion: no tombstones).
  void erase(KeyView key) noexcept {
    if (size_ == 0) return;
    const std::uint64_t h = hash_key(key);
    std::size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) return;
      if (s.hash == h && s.key == key) break;
    }
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& next = slots_[j];
      if (!next.used) break;
      const std::size_t home = next.hash & mask_;
      // `next` may move into the hole at i only if i lies on its probe path.
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(next);
        i = j;
      }
    }
    slots_[i].used = false;
    --size_;
  }

  std::size_t size() const noexcept { return size_; }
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

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? 16 : old.size() * 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    size_ = 0;
    for (Slot& s : old) {
      if (!s.used) continue;
      for (std::size_t i = s.hash & mask_;; i = (i + 1) & mask_) {
        if (!slots_[i].used) {
          slots_[i] = std::move(s);
          ++size_;
          break;
        }
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace holvek
