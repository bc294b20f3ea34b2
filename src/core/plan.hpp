// A planned batch: every key the requested keys need, each once, after its dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/key_index.hpp"
#include "core/state.hpp"
#include "core/work_stack.hpp"

namespace holvek {

// A key's walk state during compilation lives in its entry's meta: the mark of the
// walk, whose slot is kInProgress while the key's dependencies are walked and then
// the key's position in the plan. No Python code runs while compiling, so each key
// keeps one entry and one meta throughout and the mark stands for the key.
//
// Marks are compared, never followed, and walk numbers are never reused, so the marks
// a compilation leaves behind mean nothing to any later walk. Only the marks of a
// resolution that is in progress (one that holds the container's path marks and is
// calling into this plan) must survive: compilation then saves each meta's mark as it
// marks it, and puts them all back when it ends.
struct SavedMark {
  const ProviderMeta* meta;
  WalkMark mark;
};

struct VisitFrame {
  KeyView key;
  Provider* entry;
  std::uint32_t next_dep;
  std::uint32_t dep_count;
  // Its dependencies' positions go to dep_positions[dep_begin .. dep_begin + dep_count),
  // each written when that dependency is placed.
  std::uint32_t dep_begin;
};

// One key of a plan, in execution order.
struct PlanStep {
  KeyView key;  // views one of the plan's `keys` or the dep_keys of a meta the plan keeps
  Provider* entry;  // the entry that answered at compilation: used only while the
                    // container's generation is the plan's
  MetaRef meta;     // that entry's meta
  // The positions of its dep_keys in the plan, in dep_keys order, at
  // dep_positions[dep_begin .. dep_end).
  std::uint32_t dep_begin;
  std::uint32_t dep_end;
  // meta->singleton, kept here so that running the compiled entry reads nothing of
  // its meta.
  bool singleton;
};

// One planned batch. A container keeps one between calls, so that its arrays keep
// their capacity and large plans do not map fresh memory on every call, and so that
// a call for the same keys while the maps are unchanged runs the compiled order again:
// compilation depends on the keys and the maps alone, so it would find the same order
// and the same (absent) failures.
class Plan {
 public:
  // The batch the plan was compiled for, once `compiled`; its requested steps view
  // these texts.
  std::vector<Key> keys;
  bool compiled = false;
  // Whether the plan holds the order of `batch` for maps of `current` generation.
  bool compiled_for(const std::vector<Key>& batch, std::uint64_t current) const {
    return compiled && generation == current && keys == batch;
  }

  // The keys in execution order, each after its dependencies.
  WorkStack<PlanStep> steps;
  WorkStack<std::uint32_t> dep_positions;
  // The position in `steps` of each requested key, in request order.
  std::vector<std::uint32_t> requested;
  std::uint64_t generation = 0;

  // Position of `key` in `steps`, by text: for execution after the maps changed.
  const std::size_t* position_of(KeyView key);

  // Scratch space of compilation (the walk) and execution (the instances made, and
  // the arguments of one call, borrowed from them).
  WorkStack<SavedMark> saved_marks;
  WorkStack<VisitFrame> stack;
  WorkStack<Ref> results;
  WorkStack<PyObject*> args;

  // Empties the plan for a new compilation, keeping the capacity.
  void clear() noexcept;
  // Drops what one execution made, keeping the compiled order. Releasing the
  // instances may run Python code, which never sees this plan (it belongs to this
  // call until it is given back to the container).
  void release_instances() noexcept;

 private:
  KeyIndex<std::size_t> by_key_;
};

}  // namespace holvek
