// The state of one container: the base registry, the override layers, and the
// operations on them. Everything here runs with the container's lock and the
// interpreter lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "interop/key.hpp"
#include "core/key_memo.hpp"
#include "core/meta_pool.hpp"
#include "core/provider_map.hpp"
#include "core/published.hpp"
#include "core/state_types.hpp"
#include "interop/ref.hpp"
#include "interop/failure.hpp"

namespace holvek {

class Resolving;
class Plan;

// The work of each Container method on the state is a member of this type, called by
// the method in lib.cpp under the container's lock (locked(), core/lock.hpp).
struct ContainerInner {
  ContainerInner();
  ~ContainerInner();
  ContainerInner(const ContainerInner&) = delete;
  ContainerInner& operator=(const ContainerInner&) = delete;

  // The blocks of this container's metas. First, so that it goes last: everything
  // else here that holds a meta lets go of it before.
  MetaPool metas;
  ProviderMap providers;
  std::vector<ProviderMap> overrides;  // the last layer is the top
  std::unique_ptr<Resolving> spare_resolving;  // work stacks kept between resolutions
  std::unique_ptr<Plan> spare_plan;            // and a plan's arrays between plans
  // Counts the changes of which entry answers for a key (registrations, overrides,
  // layers begun and ended), so a resolution can tell whether Python code it called
  // changed the maps under it. Only changed_maps() advances it.
  std::uint64_t generation = 0;
  KeyMemo memo;  // entries recently found for key objects, valid for their generation
#if HOLVEK_FREE_THREADING
  // Cached instances read without the lock (core/published.hpp): withdrawn by every
  // change of the maps and by set_cached.
  Published published;
  // Publishes the instance of the entry the memo remembers for `object` now, if it holds one.
  void publish_cached(PyObject* object) noexcept;
#endif
  // Whether a resolution keeps its path in marks on the entries. Only one at a time
  // does: the one that began while no other did. Resolutions that begin meanwhile
  // (nested calls, or coroutines that switch stacks and interleave on one thread)
  // keep their path to themselves, so marks are never saved and restored out of order.
  bool path_marks_taken = false;
  std::uint64_t walks = 0;  // the number of the latest walk of this container
  ArgumentTuples tuples;    // of the provider calls made under the lock

  // A number for a new walk of this container's metas.
  std::uint64_t new_walk_number() noexcept { return ++walks; }

  // The entry that answers for a key: the top layer holding it, else the base entry.
  // The pointer is valid only until Python code next runs.
  Provider* find_provider(KeyView key) noexcept {
    const std::uint64_t hash = hash_key(key);
    return overrides.empty() ? providers.find(key, hash) : find_provider(key, hash);
  }
  Provider* find_provider(KeyView key, std::uint64_t hash) noexcept;
  // Every lookup walks the maps one way: the layers from the top down, then the base
  // registry; in each it takes the entry for `key`, if that entry is `wanted`.
  template <class Wanted>
  Provider* find_entry(KeyView key, std::uint64_t hash, Wanted&& wanted) noexcept;
  // The entry that answers for dep_keys[i] of `parent`, remembered in `parent` while
  // the maps stay unchanged.
  Provider* find_dependency(const ProviderMeta& parent, std::size_t i) noexcept {
    if (Provider* known = parent.dep_entry(i, generation)) return known;
    Provider* p = find_provider(parent.dep_keys()[i]);
    if (p) parent.remember_dep_entry(i, p, generation);
    return p;
  }
  // The first entry, from the top, whose provider is a singleton.
  Provider* find_singleton_entry(KeyView key) noexcept;

  // Registry and layers: `provider` goes under the key its meta holds. Each returns
  // what it displaced, for the caller to release once the change is complete.
  Provider register_provider(Provider&& provider);
  Provider set_override(Provider&& provider);
  void begin_override_layer();
  ProviderMap end_override_layer();
  // Releases `layer`, taken off by end_override_layer once the change is complete, and
  // gives the memory of its metas back (MetaPool::trim_after).
  void release_layer(ProviderMap layer) noexcept;

  // A copy of what the entry for `key` holds, for the result built after the lock.
  Outcome<ProviderInfo> get_provider_info(KeyView key);
  Ref get_cached(KeyView key) noexcept;  // empty when nothing is cached
  // Stores `value` in the first singleton entry; returns the instance it replaced.
  Outcome<Ref> set_cached(KeyView key, Ref value);

  // One key, as `resolve` asks for it: cheap paths for a cached singleton and a
  // provider without dependencies; for a provider with dependencies, those that give
  // their value at once are taken without the work stacks, which take over at the
  // first that needs more.
  Outcome<Ref> resolve(KeyView key) { return resolve_found(key, find_provider(key)); }
  // resolve for a key whose entry (or its absence) was just looked up.
  Outcome<Ref> resolve_found(KeyView key, Provider* entry);
  Outcome<std::vector<Ref>> resolve_many(const std::vector<Key>& keys);

  // Fills `plan` (empty) with the order of `keys`, or fails before anything runs.
  Status compile_order(const std::vector<Key>& keys, Plan& plan);
  Outcome<std::vector<Ref>> resolve_many_plan(const std::vector<Key>& keys);

  // Caches `made`, a singleton's new instance, in the entry whose callable made it
  // (the one that owns `meta`), if a nested call has not replaced that entry
  // meanwhile. If that entry already holds an instance, put there while the callable
  // ran, that instance stays and replaces `made`; the instance made is then returned
  // for the caller to release once it no longer holds pointers into the maps.
  [[nodiscard]] Ref store_singleton(KeyView key, const ProviderMeta* meta, Ref& made);

 private:
  // Advances `generation` before a change of the maps, and drops the compiled order of
  // the kept plan.
  void changed_maps() noexcept;
  // Resolution on the work stacks `resolving` of a key whose entry has dependencies
  // (classify_entry: has_dependencies).
  Outcome<Ref> resolve_entry(KeyView key, Provider* entry, Resolving& resolving);
  Outcome<Ref> run_frames(Resolving& resolving);
  template <class Work>
  Outcome<Ref> with_resolving(Work&& work);
  Outcome<Ref> resolve_flat(KeyView key, Provider* entry);
  Outcome<Ref> resume_on_stacks(KeyView key, ProviderCopy root, Ref* made, std::size_t next, std::uint64_t began);
};

}  // namespace holvek
