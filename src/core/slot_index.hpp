// The index of a map whose entries live in a dense array: an open-addressing table of
// (hash fragment, position) pairs with linear probing in Robin Hood order. A slot's
// home is found from its fragment alone, so growing the table moves slots without
// hashing a key again or touching the entries.
//
// Robin Hood order keeps the probe sequences short and even: an insertion that has
// travelled farther from its home than the occupant of a slot takes that slot and
// carries the occupant on. A lookup stops at the first slot whose occupant lies
// nearer its home than the lookup has travelled, since the key would have displaced
// it. With the hash a keyed pseudo-random function, the longest probe sequence is the
// one the load factor gives random keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace holvek {

class SlotIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // A table smaller than this grows by four times, a larger one doubles (grow).
  static constexpr std::size_t kQuickGrowthUntil = 128;

  bool empty() const noexcept { return slots_.empty(); }

  // The position whose entry `matches(position)`, among those stored with `hash`, or
  // kNone.
  template <class Matches>
  std::uint32_t find(std::uint64_t hash, Matches&& matches) const noexcept {
    if (slots_.empty()) return kNone;
    const std::uint32_t tag = tag_of(hash);
    std::size_t i = tag & mask_;
    for (std::size_t travelled = 0;; ++travelled, i = (i + 1) & mask_) {
      const Slot s = slots_[i];
      if (s.position == kNone) return kNone;
      if (s.tag == tag) {
        if (matches(s.position)) return s.position;
      } else if (distance(s, i) < travelled) {
        return kNone;
      }
    }
  }

  // find, and when nothing matches, insert of `position` in the same probe sequence:
  // the position found, or kNone after inserting. The caller has made room (fits,
  // grow) for one more.
  template <class Matches>
  std::uint32_t find_or_insert(std::uint64_t hash, std::uint32_t position, Matches&& matches) {
    const std::uint32_t tag = tag_of(hash);
    std::size_t i = tag & mask_;
    for (std::size_t travelled = 0;; ++travelled, i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.position == kNone) {
        s = Slot{tag, position};
        return kNone;
      }
      if (s.tag == tag) {
        if (matches(s.position)) return s.position;
      } else if (const std::size_t d = distance(s, i); d < travelled) {
        // The key is not present (it would lie before this slot): the new slot takes
        // this one and carries its occupant on.
        Slot moving = s;
        s = Slot{tag, position};
        place_from((i + 1) & mask_, d + 1, moving);
        return kNone;
      }
    }
  }

  // Whether `count` entries fit without growing.
  bool fits(std::size_t count) const noexcept { return count * 8 <= slots_.size() * 7; }

  // Makes the first table, or one four times as large while the table is small
  // (fewer moves of slots while a registry fills), else twice as large, and moves the
  // slots over.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const std::size_t capacity = old.empty() ? 8 : old.size() * (old.size() < kQuickGrowthUntil ? 4 : 2);
    slots_.assign(capacity, Slot{0, kNone});
    mask_ = capacity - 1;
    for (const Slot& s : old)
      if (s.position != kNone) place(s);
  }

  // Adds `position`, stored with `hash`. The caller has made room (fits, grow) and
  // knows the key is not present.
  void insert(std::uint64_t hash, std::uint32_t position) noexcept { place(Slot{tag_of(hash), position}); }

  void clear() noexcept {
    slots_.clear();
    mask_ = 0;
  }

  // The longest probe sequence of a lookup that finds its entry, in slots examined,
  // and the number of slots: for measurements.
  std::size_t longest_probe() const noexcept {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].position != kNone && distance(slots_[i], i) + 1 > longest) longest = distance(slots_[i], i) + 1;
    return longest;
  }
  std::size_t capacity() const noexcept { return slots_.size(); }

 private:
  struct Slot {
    std::uint32_t tag;       // the upper half of the hash; its low bits give the home
    std::uint32_t position;  // kNone: the slot is free
  };

  static std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }
  // How far slot `i`, holding `s`, lies from the home of `s`.
  std::size_t distance(const Slot& s, std::size_t i) const noexcept { return (i - s.tag) & mask_; }

  void place(Slot moving) noexcept { place_from(moving.tag & mask_, 0, moving); }

  // Places `moving`, which has come `travelled` slots from its home to slot `i`.
  void place_from(std::size_t i, std::size_t travelled, Slot moving) noexcept {
    for (;; ++travelled, i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.position == kNone) {
        s = moving;
        return;
      }
      const std::size_t d = distance(s, i);
      if (d < travelled) {
        std::swap(s, moving);
        travelled = d;
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace holvek
