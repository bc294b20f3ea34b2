// The records of the registry: a provider's description and its map entry.
#pragma once

#include <vector>

#include "core/key.hpp"
#include "core/ref.hpp"

namespace holvek {

// What a walk in progress leaves on the metas it passes (see Resolving and Plan): the
// walk that owns the mark, first in every kind of mark.
struct PathMark {
  const void* owner;
};

struct ProviderMeta {
  bool singleton = false;
  bool is_async = false;
  std::vector<Key> dep_keys;
  // The walk (a resolution or a plan's compilation) that has reached this entry, if
  // any. Not part of the description: a scratch mark that walks set and restore.
  mutable const PathMark* path_mark = nullptr;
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
