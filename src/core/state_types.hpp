// The records of the registry: a provider's description and its map entry.
#pragma once

#include <vector>

#include "core/key.hpp"
#include "core/ref.hpp"

namespace holvek {

struct ProviderMeta {
  bool singleton = false;
  bool is_async = false;
  std::vector<Key> dep_keys;
  // The resolution that has this entry's key on its path, if any (see Resolving).
  // Not part of the description: a scratch mark that resolutions set and restore.
  mutable const void* path_mark = nullptr;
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

}  // namespace holvek
