// A planned batch: every key the requested keys need, each once, after its dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/key_index.hpp"
#include "core/state.hpp"

namespace holvek {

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

 private:
  KeyIndex<std::size_t> by_key_;
};

}  // namespace holvek
