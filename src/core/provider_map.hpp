// The map from key to Provider used for the base registry and for each layer.
// Entries live in one dense array, found through an open-addressing index of
// (hash fragment, position) pairs: a lookup costs one hash and, as a rule, one probe
// of the index and one of the array. Entries are replaced but never removed; a map
// is dropped as a whole. Pointers to entries are valid until the next insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/key.hpp"
#include "core/key_index.hpp"
#include "core/state_types.hpp"

namespace holvek {

struct ContainerInner;

class ProviderMap {
 public:
  struct Entry {
    Key key;
    Provider provider;
  };

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  Provider* find(KeyView key, std::uint64_t hash) noexcept {
    if (entries_.empty()) return nullptr;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot s = index_[i];
      if (s.position == kEmpty) return nullptr;
      if (s.tag == tag) {
        Entry& e = entries_[s.position];
        if (same_text(e.key, key)) return &e.provider;
      }
    }
  }
  Provider* find(KeyView key) noexcept { return find(key, hash_key(key)); }

  // Drops the entries, oldest first, each after it has left the map.
  void clear() noexcept {
    std::vector<Entry> dropped = std::move(entries_);
    entries_.clear();
    index_.clear();
    mask_ = 0;
  }

 private:
  // Entries are added or replaced only by ContainerInner, which counts every such
  // change in its generation: remembered entry pointers rely on that.
  friend struct ContainerInner;

  // Puts `provider` under `key`; returns the provider it replaced (empty if none),
  // for the caller to release after the change is complete.
  Provider put(Key key, Provider provider) {
    const std::uint64_t hash = hash_key(key);
    if (Provider* existing = find(key, hash)) {
      std::swap(*existing, provider);
      return provider;
    }
    if ((entries_.size() + 1) * 8 > index_.size() * 7) grow();
    entries_.push_back(Entry{std::move(key), std::move(provider)});
    place(hash, static_cast<std::uint32_t>(entries_.size() - 1));
    return Provider();
  }

  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint32_t tag;
    std::uint32_t position;
  };
  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

  // Byte equality; short keys, the common case, are compared without a call.
  static bool same_text(KeyView a, KeyView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  void place(std::uint64_t hash, std::uint32_t position) noexcept {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (index_[i].position == kEmpty) {
        index_[i] = Slot{tag_of(hash), position};
        return;
      }
    }
  }

  void grow() {
    const std::size_t capacity = index_.empty() ? 8 : index_.size() * 2;
    index_.assign(capacity, Slot{0, kEmpty});
    mask_ = capacity - 1;
    for (std::size_t p = 0; p < entries_.size(); ++p)
      place(hash_key(entries_[p].key), static_cast<std::uint32_t>(p));
  }

  std::vector<Entry> entries_;
  std::vector<Slot> index_;
  std::size_t mask_ = 0;
};

}  // namespace holvek
