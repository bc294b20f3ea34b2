// The map from key to Provider used for the base registry and for each layer.
// Entries live in one dense array, found through an open-addressing index of
// (hash fragment, position) pairs (SlotIndex): a lookup costs one hash and, as a
// rule, one probe of the index and one of the array. Entries are replaced but never
// removed; a map is dropped as a whole. Pointers to entries are valid until the next
// insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // The key is a view of the text in the provider's meta, which the entry holds.
  struct Entry {
    explicit Entry(Provider&& p) noexcept : key(p.meta->key()), provider(std::move(p)) {}
    KeyView key;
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

  // Puts `provider` under the key its meta holds; returns the provider it replaced
  // (empty if none), for the caller to release after the change is complete. One
  // hash, and one probe sequence that finds the key or places it.
  Provider put(Provider&& provider) {
    const KeyView key = provider.meta->key();
    const std::uint64_t hash = hash_key(key);
    const auto matches = [&](std::uint32_t p) { return same_text(entries_[p].key, key); };
    const std::size_t size = entries_.size();
    if (!index_.fits(size + 1)) {
      // Only a new key needs the room: a replacement leaves the index as it is.
      if (const std::uint32_t at = index_.find(hash, matches); at != SlotIndex::kNone)
        return replace(entries_[at], std::move(provider));
      index_.grow();
    }
    const std::uint32_t at = index_.find_or_insert(hash, static_cast<std::uint32_t>(size), matches);
    if (at != SlotIndex::kNone) return replace(entries_[at], std::move(provider));
    if (size == entries_.capacity() && size < kQuickGrowthUntil)
      entries_.reserve(size == 0 ? kFirstCapacity : size * 4);
    entries_.emplace_back(std::move(provider));
    return Provider();
  }

  // The entry takes the new provider, and its key the view into the new meta: the
  // old meta leaves with the provider returned.
  static Provider replace(Entry& existing, Provider&& provider) noexcept {
    existing.key = provider.meta->key();
    std::swap(existing.provider, provider);
    return std::move(provider);
  }

  // A new map starts with room for a few entries, and a small one grows by four times
  // rather than two: each growth moves every entry, and a registry of a hundred
  // providers then moves 40 of them rather than 120. From kQuickGrowthUntil on the
  // array doubles, so that a large registry keeps at most half its room unused.
  static constexpr std::size_t kFirstCapacity = 8;
  static constexpr std::size_t kQuickGrowthUntil = SlotIndex::kQuickGrowthUntil;

  // Byte equality; keys up to 16 bytes, the common case, are compared without a call
  // or a loop: two words that may overlap cover every byte, as in copy_text.
  static bool same_text(KeyView a, KeyView b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n > 16) return std::memcmp(p, q, n) == 0;
    if (n >= 8) return (word<std::uint64_t>(p) ^ word<std::uint64_t>(q)) == 0 &&
                       (word<std::uint64_t>(p + n - 8) ^ word<std::uint64_t>(q + n - 8)) == 0;
    if (n >= 4) return (word<std::uint32_t>(p) ^ word<std::uint32_t>(q)) == 0 &&
                       (word<std::uint32_t>(p + n - 4) ^ word<std::uint32_t>(q + n - 4)) == 0;
    if (n == 0) return true;
    return p[0] == q[0] && p[n >> 1] == q[n >> 1] && p[n - 1] == q[n - 1];
  }
  template <class Word>
  static Word word(const char* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }

  std::vector<Entry> entries_;
  SlotIndex index_;
};

}  // namespace holvek
