// Lookups, the registry and the override layers, and direct access to cached instances.
#include <utility>

#include "core/state.hpp"

namespace holvek {

namespace {

Provider* find_in(ProviderMap& map, KeyView key) noexcept {
  if (map.empty()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Puts `provider` under `key`, returning the provider it replaced (empty if none).
Provider put(ProviderMap& map, Key key, Provider provider) {
  auto [it, inserted] = map.try_emplace(std::move(key));
  std::swap(it->second, provider);
  return provider;
}

}  // namespace

Provider* ContainerInner::find_provider(KeyView key) noexcept {
  for (auto layer = overrides.rbegin(); layer != overrides.rend(); ++layer)
    if (Provider* p = find_in(*layer, key)) return p;
  return find_in(providers, key);
}

Provider* ContainerInner::find_singleton_entry(KeyView key) noexcept {
  for (auto layer = overrides.rbegin(); layer != overrides.rend(); ++layer)
    if (Provider* p = find_in(*layer, key); p && p->meta->singleton) return p;
  Provider* p = find_in(providers, key);
  return p && p->meta->singleton ? p : nullptr;
}

Provider ContainerInner::register_provider(Key key, Provider provider) {
  return put(providers, std::move(key), std::move(provider));
}

Provider ContainerInner::set_override(Key key, Provider provider) {
  if (overrides.empty()) return provider;  // no open layer: nothing to do
  return put(overrides.back(), std::move(key), std::move(provider));
}

void ContainerInner::begin_override_layer() { overrides.emplace_back(); }

ProviderMap ContainerInner::end_override_layer() {
  if (overrides.empty()) return {};
  ProviderMap top = std::move(overrides.back());
  overrides.pop_back();
  return top;
}

Outcome<ProviderCopy> ContainerInner::get_provider_info(KeyView key) {
  Provider* p = find_provider(key);
  if (!p) return PendingError::lazy(PyExc_KeyError, "No provider registered for key: " + Key(key));
  return ProviderCopy{p->callable.clone(), p->meta};
}

Ref ContainerInner::get_cached(KeyView key) noexcept {
  for (auto layer = overrides.rbegin(); layer != overrides.rend(); ++layer)
    if (Provider* p = find_in(*layer, key); p && p->cached) return p->cached.clone();
  Provider* p = find_in(providers, key);
  return p ? p->cached.clone() : Ref();
}

Outcome<Ref> ContainerInner::set_cached(KeyView key, Ref value) {
  Provider* p = find_singleton_entry(key);
  if (!p)
    return PendingError::lazy(PyExc_RuntimeError, "Cannot set cache for non-singleton or unknown key: " + Key(key));
  std::swap(p->cached, value);
  return value;
}

void ContainerInner::store_singleton(KeyView key, const ProviderMeta* meta, const Ref& value) {
  // Without nested changes the entry that was called is the first entry for the key,
  // which is the first singleton entry. After a nested call replaced it, it is gone
  // and nothing is stored; after a nested call shadowed it with a new layer entry, it
  // is found below that entry.
  Provider* called = nullptr;
  for (auto layer = overrides.rbegin(); layer != overrides.rend() && !called; ++layer)
    if (Provider* p = find_in(*layer, key); p && p->meta.get() == meta) called = p;
  if (!called)
    if (Provider* p = find_in(providers, key); p && p->meta.get() == meta) called = p;
  if (!called) return;
  Ref old = std::exchange(called->cached, value.clone());
  // `old` is released here, after the slot holds the new instance.
}

}  // namespace holvek
