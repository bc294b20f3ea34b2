// Keys: the UTF-8 text of a Python str, compared byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace holvek {

using Key = std::string;
using KeyView = std::string_view;

}  // namespace holvek
