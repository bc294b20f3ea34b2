// What resolving an entry takes. Every path that resolves a key (resolve, the work
// stacks, the flat path for shallow providers, a plan's execution) decides with this
// one function, in this one order.
#pragma once

#include "core/state_types.hpp"

namespace holvek {

// A filled cache answers before the async flag: an instance put there (set_cached)
// is returned whatever kind of provider the entry has. Only the compilation of a plan
// checks the flag first (see plan.cpp).
inline EntryKind classify_entry(const Provider* entry) noexcept {
  if (entry == nullptr) return EntryKind::missing;
  if (entry->cached) return EntryKind::cached;
  return entry->meta->kind_when_uncached();
}

// Whether the entry gives its value without resolving anything first.
inline bool gives_at_once(EntryKind kind) noexcept {
  return kind == EntryKind::cached || kind == EntryKind::no_dependencies;
}

}  // namespace holvek
