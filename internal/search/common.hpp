// What the search endpoint and the search tool share.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::search {

inline constexpr int kMaxQuery = 100;
inline constexpr int kMaxLimit = 25;
inline constexpr int kDefaultLimit = 5;

inline bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace velmo::search
