// A planned batch: every key the requested keys need, each once, after its dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/key_index.hpp"
#include "core/state.hpp"

namespace holvek {

// A key's walk state during compilation, reached from its entry's meta. No Python
// code runs while compiling, so each key keeps one entry and one meta throughout and
// the mark stands for the key. The mark a meta carried before (left by a resolution
// that is calling into this one) is restored when compilation ends.
struct VisitRecord {
  static constexpr std::size_t kInProgress = static_cast<std::size_t>(-1);
  const ProviderMeta* meta;
  WalkMark saved_mark;
  std::size_t position;  // kInProgress while its dependencies are walked
};

struct VisitFrame {
  KeyView key;
  Provider* entry;
  VisitRecord* record;
  std::size_t next_dep;
  std::size_t first_position;  // where its dependencies' positions start in `positions`
};

// One planned batch. A container keeps one between calls, so that its arrays keep
// their capacity and large plans do not map fresh memory on every call.
class Plan {
 public:
  // The keys in execution order. Views into the requested keys and into the
  // dep_keys of `metas`, which this plan keeps alive.
  std::vector<KeyView> order;
  // For order[i]: the entry that answered at compilation and its meta. The entry
  // pointer may be used only while the container's generation is `generation`.
  std::vector<Provider*> entries;
  std::vector<MetaRef> metas;
  // For order[i]: the positions in `order` of its dep_keys, in dep_keys order, at
  // dep_positions[dep_start[i] .. dep_start[i + 1]).
  std::vector<std::uint32_t> dep_start;
  std::vector<std::uint32_t> dep_positions;
  // The position in `order` of each requested key, in request order.
  std::vector<std::uint32_t> requested;
  std::uint64_t generation = 0;

  // Position of `key` in `order`, by text: for execution after the maps changed.
  const std::size_t* position_of(KeyView key);

  // Scratch space of compilation (the walk) and execution (the instances made).
  std::deque<VisitRecord> records;  // stable addresses: frames point at them
  std::vector<VisitFrame> stack;
  std::vector<std::uint32_t> positions;
  std::vector<Ref> results;
  std::vector<Ref> args;

  // Empties the plan for the next call, keeping the capacity. Releasing the instances
  // may run Python code, which never sees this plan (it belongs to this call).
  void clear() noexcept;

 private:
  KeyIndex<std::size_t> by_key_;
};

}  // namespace holvek
