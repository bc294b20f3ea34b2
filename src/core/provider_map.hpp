// The map from key to Provider used for the base registry and for each layer.
// Entries live in one dense array, found through an open-addressing index of
// (hash fragment, position) pairs (SlotIndex): a lookup costs one hash and, as a
// rule, one probe of the index and one of the array. Entries are replaced but never
// removed; a map is dropped as a whole. Pointers to entries are valid until the next
// insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "interop/key.hpp"
#include "core/slot_index.hpp"
#include "core/state_types.hpp"

namespace holvek {

struct ContainerInner;

class ProviderMap {
 public:
  struct Entry {
    Entry(Key&& k, Provider&& p) noexcept : key(std::move(k)), provider(std::move(p)) {}
    Key key;
    Provider provider;
  };

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  Provider* find(KeyView key, std::uint64_t hash) noexcept {
    if (entries_.empty()) return nullptr;
    const std::uint32_t position =
        index_.find(hash, [&](std::uint32_t p) { return same_text(entries_[p].key, key); });
    return position == SlotIndex::kNone ? nullptr : &entries_[position].provider;
  }
  Provider* find(KeyView key) noexcept { return find(key, hash_key(key)); }

  // The longest probe sequence of a successful lookup, and the index's size: for
  // measurements.
  std::size_t longest_probe() const noexcept { return index_.longest_probe(); }
  std::size_t index_capacity() const noexcept { return index_.capacity(); }

  // Releases the entries of a map that no container holds any more (taken out of
  // it), oldest first, whatever order the standard library destroys a vector in. A
  // map in a container changes only through ContainerInner, which counts the change.
  static void release(ProviderMap map) noexcept {
    for (Entry& e : map.entries_) Provider dropped = std::move(e.provider);
  }

 private:
  // Entries are added or replaced only by ContainerInner, which counts every such
  // change in its generation: remembered entry pointers rely on that.
  friend struct ContainerInner;

  // Puts `provider` under `key`; returns the provider it replaced (empty if none),
  // for the caller to release after the change is complete.
  Provider put(Key&& key, Provider&& provider) {
    const std::uint64_t hash = hash_key(key);
    if (Provider* existing = find(key, hash)) {
      std::swap(*existing, provider);
      return std::move(provider);
    }
    if (!index_.fits(entries_.size() + 1)) index_.grow();
    // A new map starts with room for a few entries rather than growing through 1, 2, 4.
    if (entries_.size() == entries_.capacity() && entries_.capacity() < kFirstCapacity)
      entries_.reserve(kFirstCapacity);
    entries_.emplace_back(std::move(key), std::move(provider));
    index_.insert(hash, static_cast<std::uint32_t>(entries_.size() - 1));
    return Provider();
  }

  static constexpr std::size_t kFirstCapacity = 8;

  // Byte equality; short keys, the common case, are compared without a call.
  static bool same_text(KeyView a, KeyView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

  std::vector<Entry> entries_;
  SlotIndex index_;
};

}  // namespace holvek
