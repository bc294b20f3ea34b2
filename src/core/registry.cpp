// Lookups, the registry and the override layers, and direct access to cached instances.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/plan.hpp"
#include "core/resolve.hpp"
#include "core/state.hpp"
#include "core/walk_failure.hpp"
#include "interop/inlining.hpp"

namespace holvek {

// The header stays small: it is paid once per registered provider. It holds the
// callable, so an entry is two pointers.
static_assert(sizeof(ProviderMeta) <= 40, "ProviderMeta header grew");
static_assert(sizeof(Provider) <= 2 * sizeof(void*), "Provider entry grew");

// Here, where the work stacks and the plan kept between calls are complete types.
ContainerInner::ContainerInner() = default;
ContainerInner::~ContainerInner() = default;

// Under AddressSanitizer every meta has a block of the general allocator, so that a use
// of a freed meta is reported rather than served by a block handed on to another.
#if defined(__SANITIZE_ADDRESS__)
#define HOLVEK_POOL_METAS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOLVEK_POOL_METAS 0
#endif
#endif
#ifndef HOLVEK_POOL_METAS
#define HOLVEK_POOL_METAS 1
#endif

namespace {

// The blocks of the metas. A registration makes one meta and a container's release
// frees all of its own, so the general allocator's cost per block, and its header,
// would be paid once per provider. Blocks up to kLargestPooled bytes come instead from
// one free list per size (in steps of kGrain), refilled from chunks of kChunk bytes;
// a freed block goes back to its list for the next meta of that size. The memory of
// the chunks stays with the lists for the life of the process. Metas are made and
// freed only with the interpreter lock held, which guards the lists.
class MetaBlocks {
 public:
  static constexpr std::size_t kGrain =
      alignof(ProviderMeta) > sizeof(void*) ? alignof(ProviderMeta) : sizeof(void*);
  static constexpr std::size_t kLargestPooled = 256;
  static constexpr std::size_t kChunk = 64 * 1024;

  static void* take(std::size_t size) {
    if (!HOLVEK_POOL_METAS || size > kLargestPooled) return ::operator new(size);
    size = rounded(size);
    FreeBlock*& list = free_[size / kGrain];
    if (list != nullptr) return std::exchange(list, list->next);
    if (chunk_left_ < size) {
      // The rest of the old chunk, too small for this size, serves the smaller ones.
      if (chunk_left_ >= kGrain) give_back(chunk_at_, chunk_left_ / kGrain * kGrain);
      chunk_at_ = static_cast<char*>(::operator new(kChunk));
      chunk_left_ = kChunk;
    }
    void* block = chunk_at_;
    chunk_at_ += size;
    chunk_left_ -= size;
    return block;
  }

  static void give(void* block, std::size_t size) noexcept {
    if (!HOLVEK_POOL_METAS || size > kLargestPooled) {
      ::operator delete(block);
      return;
    }
    give_back(block, rounded(size));
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static_assert(sizeof(FreeBlock) <= kGrain, "a free block must fit the smallest size");
  static_assert(kChunk % kGrain == 0, "chunks are cut in whole steps");

  static std::size_t rounded(std::size_t size) noexcept { return (size + kGrain - 1) / kGrain * kGrain; }
  static void give_back(void* block, std::size_t size) noexcept {
    auto* b = static_cast<FreeBlock*>(block);
    b->next = free_[size / kGrain];
    free_[size / kGrain] = b;
  }

  static inline FreeBlock* free_[kLargestPooled / kGrain + 1] = {};
  static inline char* chunk_at_ = nullptr;
  static inline std::size_t chunk_left_ = 0;
};

// The bytes of a meta's block: the header, then per dep_key a remembered entry and an
// offset, one more offset, then the text. In 64 bits, so that measure() can check a
// size that a 32-bit size_t would not hold.
constexpr std::uint64_t meta_bytes(std::uint64_t count, std::uint64_t text_size) noexcept {
  return sizeof(ProviderMeta) + count * (sizeof(Provider*) + sizeof(std::uint32_t)) + sizeof(std::uint32_t) +
         text_size;
}

// Copies `n` bytes; texts up to 16 bytes, the common keys, without a call.
HOLVEK_ALWAYS_INLINE void copy_text(char* to, const char* from, std::size_t n) noexcept {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t head, tail;  // may overlap
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n >> 1] = from[n >> 1];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace

ProviderMeta::Size ProviderMeta::measure(KeyView key, const KeyView* dep_keys, std::size_t count) noexcept {
  constexpr std::uint64_t kMost = 0xFFFFFFFFu;
  Size size;
  if (count >= kMost) {
    size.passed = Limit::offsets;
    return size;
  }
  // Summed in 64 bits and stopped once too large, so that no sum wraps around.
  std::uint64_t text_size = key.size();
  for (std::size_t i = 0; i < count && text_size <= kMost; ++i) text_size += dep_keys[i].size();
  if (text_size > kMost) {
    size.passed = Limit::offsets;
    return size;
  }
  // With the text below 2^32 bytes and count below 2^32, this sum cannot wrap either.
  const std::uint64_t block = meta_bytes(count, text_size);
  if (block > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
    size.passed = Limit::address_space;
    return size;
  }
  size.block = static_cast<std::size_t>(block);
  return size;
}

MetaRef ProviderMeta::make(KeyView key, PyObject* callable, bool singleton, bool is_async, const KeyView* dep_keys,
                           std::size_t count, const Size& size) {
  // The caller has refused a registration that passes a limit (lib.cpp, meta_size).
  if (size.passed == Limit::offsets) throw std::length_error("key and dep_keys too large");
  if (size.passed == Limit::address_space) throw std::bad_alloc();
  const auto n = static_cast<std::uint32_t>(count);
  void* memory = MetaBlocks::take(size.block);
  auto* meta = new (memory) ProviderMeta(callable, singleton, is_async, n);
  auto* ends = reinterpret_cast<std::uint32_t*>(meta->dep_entries() + n);
  char* text = reinterpret_cast<char*>(ends + n + 1);
  copy_text(text, key.data(), key.size());
  auto at = static_cast<std::uint32_t>(key.size());
  ends[0] = at;
  for (std::uint32_t i = 0; i < n; ++i) {
    const KeyView dep = dep_keys[i];
    copy_text(text + at, dep.data(), dep.size());
    at += static_cast<std::uint32_t>(dep.size());
    ends[i + 1] = at;
  }
  return MetaRef(meta);
}

void MetaRef::destroy(ProviderMeta* meta) noexcept {
  const std::size_t n = meta->count_;
  const auto size = static_cast<std::size_t>(meta_bytes(n, meta->ends()[n]));
  meta->~ProviderMeta();
  MetaBlocks::give(meta, size);
}

template <class Wanted>
Provider* ContainerInner::find_entry(KeyView key, std::uint64_t hash, Wanted&& wanted) noexcept {
  for (auto layer = overrides.rbegin(); layer != overrides.rend(); ++layer)
    if (Provider* p = layer->find(key, hash); p && wanted(*p)) return p;
  Provider* p = providers.find(key, hash);
  return p && wanted(*p) ? p : nullptr;
}

Provider* ContainerInner::find_provider(KeyView key, std::uint64_t hash) noexcept {
  return find_entry(key, hash, [](const Provider&) { return true; });
}

Provider* ContainerInner::find_singleton_entry(KeyView key) noexcept {
  return find_entry(key, hash_key(key), [](const Provider& p) { return p.meta->singleton; });
}

void ContainerInner::changed_maps() noexcept {
  ++generation;
  // A kept plan was compiled for the maps as they were, so every meta it holds is also
  // held by an entry that is still there (or by what the caller is about to release):
  // letting go of them here releases nothing, and the plan keeps no meta of a replaced
  // entry alive.
  if (spare_plan && !spare_plan->steps.empty()) spare_plan->clear();
}

Provider ContainerInner::register_provider(Provider&& provider) {
  changed_maps();
  return providers.put(std::move(provider));
}

Provider ContainerInner::set_override(Provider&& provider) {
  if (overrides.empty()) return std::move(provider);  // no open layer: nothing to do
  changed_maps();
  return overrides.back().put(std::move(provider));
}

void ContainerInner::begin_override_layer() {
  changed_maps();
  overrides.emplace_back();
}

ProviderMap ContainerInner::end_override_layer() {
  if (overrides.empty()) return {};
  changed_maps();
  ProviderMap top = std::move(overrides.back());
  overrides.pop_back();
  return top;
}

Outcome<ProviderCopy> ContainerInner::get_provider_info(KeyView key) {
  Provider* p = find_provider(key);
  if (!p) return missing_provider(key);
  return ProviderCopy{p->meta};
}

Ref ContainerInner::get_cached(KeyView key) noexcept {
  Provider* p = find_entry(key, hash_key(key), [](const Provider& e) { return static_cast<bool>(e.cached); });
  return p ? p->cached.clone() : Ref();
}

Outcome<Ref> ContainerInner::set_cached(KeyView key, Ref value) {
  Provider* p = find_singleton_entry(key);
  if (!p)
    return PendingError::lazy(PyExc_RuntimeError, "Cannot set cache for non-singleton or unknown key: " + Key(key));
  std::swap(p->cached, value);
  return value;
}

Ref ContainerInner::store_singleton(KeyView key, const ProviderMeta* meta, Ref& made) {
  // Without nested changes the entry that was called is the first entry for the key,
  // which is the first singleton entry. After a nested call replaced it, it is gone
  // and nothing is stored; after a nested call shadowed it with a new layer entry, it
  // is found below that entry.
  Provider* called = find_entry(key, hash_key(key), [meta](const Provider& p) { return p.meta.get() == meta; });
  if (!called) return Ref();
  if (called->cached) {
    // An instance was put there while the callable ran (by a nested resolution or by
    // set_cached): it stays the singleton, for this caller too.
    Ref first = called->cached.clone();
    std::swap(made, first);
    return first;
  }
  called->cached = made.clone();
  return Ref();
}

}  // namespace holvek
