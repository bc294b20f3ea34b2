// The records of the registry: a provider's description and its map entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "interop/call.hpp"
#include "interop/key.hpp"
#include "interop/ref.hpp"

namespace holvek {

// A walk in progress (one resolution, or one plan's compilation) marks the metas it
// passes with its own number, counted by its container (ContainerInner::new_walk_number),
// the only one whose walks pass those metas. Numbers are never reused, so a mark left
// behind by a walk that has ended can never be mistaken for a live walk's, and a mark
// is compared, never followed.
struct WalkMark {
  std::uint64_t walk = 0;  // 0: no walk
  std::uint32_t slot = 0;  // the walk's own record of this meta (plans)
};


class MetaPool;
class MetaRef;
struct Provider;

// What resolving an entry takes (classify_entry, entry_kind.hpp).
enum class EntryKind : std::uint8_t {
  missing,           // no entry answers for the key
  cached,            // a singleton with its instance: returned as it is
  async,             // to be resolved by the asynchronous resolution only
  no_dependencies,   // made by calling its callable without arguments
  has_dependencies,  // its dependencies are resolved first
};

// A provider's description: its key, its callable, its two flags and its dep_keys.
// Made once per registration, in one block of its container's pool (core/meta_pool.hpp)
// that also holds the texts of the key and the dep_keys, immutable, and shared by count
// between the entry and the walks using it. The count is not atomic, and the block goes
// back to the pool when the count ends: every holder works with the container's lock
// held, and nothing holds a meta once that lock is released.
//
// The meta owns the one reference the container holds to the callable, so holding the
// meta keeps the callable alive: a walk that calls a provider holds its meta (a count
// of this module's own), not a second reference to the callable. The last holder to
// let go releases the callable, which may run Python code.
class ProviderMeta {
 public:
  // The dep_keys, in order, as views into this meta.
  class Keys {
   public:
    explicit Keys(const ProviderMeta& meta) noexcept
        : ends_(meta.ends()), text_(meta.text()), count_(meta.count_) {}
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    KeyView operator[](std::size_t i) const noexcept {
      return KeyView(text_ + ends_[i], ends_[i + 1] - ends_[i]);
    }

    class iterator {
     public:
      iterator(const Keys* keys, std::size_t i) noexcept : keys_(keys), i_(i) {}
      KeyView operator*() const noexcept { return (*keys_)[i_]; }
      iterator& operator++() noexcept {
        ++i_;
        return *this;
      }
      bool operator!=(const iterator& other) const noexcept { return i_ != other.i_; }

     private:
      const Keys* keys_;
      std::size_t i_;
    };
    iterator begin() const noexcept { return iterator(this, 0); }
    iterator end() const noexcept { return iterator(this, count_); }

   private:
    const std::uint32_t* ends_;
    const char* text_;
    std::uint32_t count_;
  };

  // Which limit of a meta a registration's key and dep_keys pass, if any.
  enum class Limit : std::uint8_t {
    none,
    // The offsets and the count are 32-bit: at most 4294967295 bytes of text, in fewer
    // than 4294967295 dep_keys.
    offsets,
    // Within the offsets' limit, the block (the text with the places of the dep_keys)
    // takes more bytes than the address space holds: only a 32-bit build gets there.
    address_space,
  };
  // The size of a meta for a key and dep_keys, and the first limit it passes.
  struct Size {
    Limit passed = Limit::none;
    std::size_t block = 0;  // the bytes of the meta's one block; 0 when a limit is passed
  };
  // Sums the key's and dep_keys[0..count)'s texts once and checks both limits on the
  // sum: the one measure that the registration's refusal (lib.cpp) and make() go by.
  static Size measure(KeyView key, const KeyView* dep_keys, std::size_t count) noexcept;
  // The key and the dep_keys are copied from the views `key` and `dep_keys[0..count)`,
  // whose measure() is `size` and passes no limit; the meta takes a reference to
  // `callable`, and its block from `pool`, the pool of the container whose lock is held.
  static MetaRef make(MetaPool& pool, KeyView key, PyObject* callable, bool singleton, bool is_async,
                      const KeyView* dep_keys, std::size_t count, const Size& size);

  // The callable, alive for as long as the meta.
  PyObject* callable() const noexcept { return callable_.get(); }
  // Calls the callable, without arguments or with args[0..count), the way it takes
  // them best: a new reference, or nullptr with the interpreter's exception set.
  PyObject* call(ArgumentTuples& tuples) const { return call_bare(tuples, callable_.get(), passing_); }
  // The kind of an entry of this meta without an instance: async, or with or without
  // dependencies. Fixed at registration, like the flags it comes from.
  EntryKind kind_when_uncached() const noexcept { return kind_when_uncached_; }
  // The tuples are those of the container whose lock the call is made under.
  PyObject* call_with(ArgumentTuples& tuples, PyObject* const* args, std::size_t count) const {
    return call_with_arguments(tuples, callable_.get(), passing_, args, count);
  }
  PyObject* call_with(ArgumentTuples& tuples, Ref* args, std::size_t count) const {
    return call_with_arguments(tuples, callable_.get(), passing_, args, count);
  }

  // The key the provider is registered under, as a view into this meta.
  KeyView key() const noexcept { return KeyView(text(), ends()[0]); }
  Keys dep_keys() const noexcept { return Keys(*this); }

  // Where dep_keys[i] was found, remembered for as long as the container's maps stay
  // as they were (its generation): resolutions and plans then skip the lookup.
  // nullptr when not known for this generation.
  Provider* dep_entry(std::size_t i, std::uint64_t generation) const noexcept {
    return entries_generation_ == generation ? dep_entries()[i] : nullptr;
  }
  void remember_dep_entry(std::size_t i, Provider* entry, std::uint64_t generation) const noexcept {
    if (entries_generation_ != generation) {
      for (std::uint32_t j = 0; j < count_; ++j) dep_entries()[j] = nullptr;
      entries_generation_ = generation;
    }
    dep_entries()[i] = entry;
  }

  // The walk that has reached this entry, if any. Not part of the description: a
  // scratch mark that walks set and restore.
  WalkMark mark() const noexcept { return WalkMark{mark_walk_, mark_slot_}; }
  void set_mark(WalkMark mark) const noexcept {
    mark_walk_ = mark.walk;
    mark_slot_ = mark.slot;
  }

 private:
  // Kept flat, so that the flags fill the space after the slot.
  mutable std::uint64_t mark_walk_ = 0;
  mutable std::uint32_t mark_slot_ = 0;

 public:
  const bool singleton;
  const bool is_async;

 private:
  const ArgumentPassing passing_;
  const EntryKind kind_when_uncached_;

  friend class MetaRef;
  ProviderMeta(MetaPool& pool, PyObject* callable, bool singleton_flag, bool is_async_flag,
               std::uint32_t count) noexcept
      : singleton(singleton_flag),
        is_async(is_async_flag),
        passing_(argument_passing_of(callable)),
        kind_when_uncached_(is_async_flag ? EntryKind::async
                            : count == 0  ? EntryKind::no_dependencies
                                          : EntryKind::has_dependencies),
        callable_(Ref::borrow(callable)),
        count_(count),
        pool_(&pool) {}
  // After the header: count_ remembered entries, count_ + 1 offsets into the text,
  // then the text: the key, then the dep_keys one after the other. Offset 0 is where
  // the first dep_key begins (the key's size), offset i + 1 where dep_keys[i] ends.
  Provider** dep_entries() const noexcept {
    return reinterpret_cast<Provider**>(const_cast<ProviderMeta*>(this) + 1);
  }
  const std::uint32_t* ends() const noexcept { return reinterpret_cast<const std::uint32_t*>(dep_entries() + count_); }
  const char* text() const noexcept { return reinterpret_cast<const char*>(ends() + count_ + 1); }

  const Ref callable_;
  mutable std::uint64_t entries_generation_ = ~std::uint64_t{0};
  mutable std::uint32_t holders_ = 1;
  const std::uint32_t count_;
  MetaPool* const pool_;  // where the block goes back
};

// One holder of a ProviderMeta.
class MetaRef {
 public:
  MetaRef() noexcept = default;
  MetaRef(const MetaRef& other) noexcept : meta_(other.meta_) {
    if (meta_) ++meta_->holders_;
  }
  MetaRef(MetaRef&& other) noexcept : meta_(std::exchange(other.meta_, nullptr)) {}
  MetaRef& operator=(MetaRef other) noexcept {
    std::swap(meta_, other.meta_);
    return *this;
  }
  ~MetaRef() {
    if (meta_ && --meta_->holders_ == 0) destroy(meta_);
  }

  const ProviderMeta& operator*() const noexcept { return *meta_; }
  const ProviderMeta* operator->() const noexcept { return meta_; }
  const ProviderMeta* get() const noexcept { return meta_; }
  explicit operator bool() const noexcept { return meta_ != nullptr; }

 private:
  friend class ProviderMeta;
  explicit MetaRef(ProviderMeta* meta) noexcept : meta_(meta) {}
  static void destroy(ProviderMeta* meta) noexcept;
  ProviderMeta* meta_ = nullptr;
};

// One entry of the base registry or of a layer. `meta` (with the callable) never
// changes while the entry lives; it is shared with the resolutions using the entry,
// and its address identifies the entry (a replaced entry gets a new one).
struct Provider {
  MetaRef meta;
  // Empty, or the cached instance (which may be None). Only singleton entries are ever
  // given one, so a filled slot is a cached singleton.
  Ref cached;
};

// What a resolution keeps of an entry while Python code may change the maps: its meta,
// which keeps the callable too. Held under the container's lock only.
struct ProviderCopy {
  MetaRef meta;
  PyObject* callable() const noexcept { return meta->callable(); }
};

// What get_provider_info hands out of the lock: copies, so that no meta is held once
// the lock is released.
struct ProviderInfo {
  Ref callable;
  bool singleton = false;
  bool is_async = false;
  std::vector<Key> dep_keys;
};

}  // namespace holvek
