// Keys: the UTF-8 text of a Python str, compared byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace holvek {

using Key = std::string;
using KeyView = std::string_view;

// Hash and equality that let maps keyed by Key be probed with a KeyView.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(KeyView k) const noexcept { return std::hash<KeyView>{}(k); }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(KeyView a, KeyView b) const noexcept { return a == b; }
};

}  // namespace holvek
