// Hashing std::string keys by std::string_view, so that an unordered
// container (with std::equal_to<>) finds a key without a copy of it:
//
//   std::unordered_map<std::string, int, StringHash, std::equal_to<>> m;
//   m.find(std::string_view("key"));
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace velmo {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace velmo
