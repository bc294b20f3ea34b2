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
// callable, so an entry is two pointers, and the pool its block goes back to.
static_assert(sizeof(ProviderMeta) <= 48, "ProviderMeta header grew");
static_assert(alignof(ProviderMeta) <= MetaPool::kGrain, "blocks of the pool are aligned for a meta");
static_assert(sizeof(Provider) <= 2 * sizeof(void*), "Provider entry grew");

// Here, where the work stacks and the plan kept between calls are complete types.
ContainerInner::ContainerInner() = default;
ContainerInner::~ContainerInner() = default;

namespace {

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

MetaRef ProviderMeta::make(MetaPool& pool, KeyView key, PyObject* callable, bool singleton, bool is_async,
                           const KeyView* dep_keys, std::size_t count, const Size& size) {
  // The caller has refused a registration that passes a limit (lib.cpp, meta_size).
  if (size.passed == Limit::offsets) throw std::length_error("key and dep_keys too large");
  if (size.passed == Limit::address_space) throw std::bad_alloc();
  const auto n = static_cast<std::uint32_t>(count);
  void* memory = pool.take(size.block);
  auto* meta = new (memory) ProviderMeta(pool, callable, singleton, is_async, n);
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
  MetaPool& pool = *meta->pool_;
  meta->~ProviderMeta();
  pool.give(meta, size);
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
#if HOLVEK_FREE_THREADING
  if (free_threaded()) published.withdraw_all();
#endif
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

void ContainerInner::release_layer(ProviderMap layer) noexcept {
  const std::size_t given = metas.given();
  ProviderMap::release(std::move(layer));
  metas.trim_after(given);
}

Outcome<ProviderInfo> ContainerInner::get_provider_info(KeyView key) {
  Provider* p = find_provider(key);
  if (!p) return missing_provider(key);
  const ProviderMeta& meta = *p->meta;
  ProviderInfo info;
  info.callable = Ref::borrow(meta.callable());
  info.singleton = meta.singleton;
  info.is_async = meta.is_async;
  const ProviderMeta::Keys deps = meta.dep_keys();
  info.dep_keys.reserve(deps.size());
  for (KeyView dep : deps) info.dep_keys.emplace_back(dep);
  return info;
}

Ref ContainerInner::get_cached(KeyView key) noexcept {
  Provider* p = find_entry(key, hash_key(key), [](const Provider& e) { return static_cast<bool>(e.cached); });
  return p ? p->cached.clone() : Ref();
}

Outcome<Ref> ContainerInner::set_cached(KeyView key, Ref value) {
  Provider* p = find_singleton_entry(key);
  if (!p)
    return PendingError::lazy(PyExc_RuntimeError, "Cannot set cache for non-singleton or unknown key: " + Key(key));
#if HOLVEK_FREE_THREADING
  if (free_threaded()) published.withdraw_all();
#endif
  std::swap(p->cached, value);
  return value;
}

#if HOLVEK_FREE_THREADING
void ContainerInner::publish_cached(PyObject* object) noexcept {
  const KeyMemo::Slot* slot = memo.find(object, generation);
  if (slot != nullptr && slot->entry->cached) published.publish(object, slot->entry->cached);
}
#endif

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
