// A planned batch: every key the requested keys need, each once, after its dependencies.
#pragma once

#include <cstddef>
#include <vector>

#include "core/key_index.hpp"
#include "core/state.hpp"

namespace holvek {

class Plan {
 public:
  // Keeps alive the dep_keys texts that `order` and `marks` view.
  std::vector<Shared<ProviderMeta>> held;
  std::vector<KeyView> order;
  // A key's walk state: kInProgress while its dependencies are walked, then its
  // position in `order`.
  static constexpr std::size_t kInProgress = static_cast<std::size_t>(-1);
  KeyIndex<std::size_t> marks;
};

}  // namespace holvek
