// The state of one container: the base registry, the override layers, and the
// operations on them. Everything here runs with the container's lock and the
// interpreter lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "core/key.hpp"
#include "core/ref.hpp"
#include "interop/failure.hpp"

namespace holvek {

struct ProviderMeta {
  bool singleton = false;
  bool is_async = false;
  std::vector<Key> dep_keys;
};

// One entry of the base registry or of a layer. `callable` and `meta` never change
// while the entry lives; `meta` is shared with the resolutions using the entry, and
// its address identifies the entry (a replaced entry gets a new one).
struct Provider {
  Ref callable;
  Shared<ProviderMeta> meta;
  Ref cached;  // empty, or the cached singleton instance (which may be None)
};

// What a resolution keeps of an entry while Python code may change the maps.
struct ProviderCopy {
  Ref callable;
  Shared<ProviderMeta> meta;
};

using ProviderMap = std::unordered_map<Key, Provider, KeyHash, KeyEq>;

class Resolving;
class Plan;

struct ContainerInner {
  ProviderMap providers;
  std::vector<ProviderMap> overrides;  // the last layer is the top

  // The entry that answers for a key: the top layer holding it, else the base entry.
  // The pointer is valid only until Python code next runs.
  Provider* find_provider(KeyView key) noexcept;
  // The first entry, from the top, whose provider is a singleton.
  Provider* find_singleton_entry(KeyView key) noexcept;

  // Registry and layers. Each returns what it displaced, for the caller to release
  // once the change is complete.
  Provider register_provider(Key key, Provider provider);
  Provider set_override(Key key, Provider provider);
  void begin_override_layer();
  ProviderMap end_override_layer();

  Outcome<ProviderCopy> get_provider_info(KeyView key);
  Ref get_cached(KeyView key) noexcept;  // empty when nothing is cached
  // Stores `value` in the first singleton entry; returns the instance it replaced.
  Outcome<Ref> set_cached(KeyView key, Ref value);

  // One key, as `resolve` asks for it: cheap paths for a cached singleton and a
  // provider without dependencies, `resolve_key` for the rest.
  Outcome<Ref> resolve(KeyView key);
  Outcome<Ref> resolve_key(KeyView key, Resolving& resolving);
  Outcome<std::vector<Ref>> resolve_many(const std::vector<Key>& keys);

  Outcome<Plan> compile_order(const std::vector<Key>& keys);
  Outcome<std::vector<Ref>> resolve_many_plan(const std::vector<Key>& keys);

  // Caches a singleton's new instance in the entry whose callable made it (the one
  // that owns `meta`), if a nested call has not replaced that entry meanwhile.
  void store_singleton(KeyView key, const ProviderMeta* meta, const Ref& value);
};

}  // namespace holvek
