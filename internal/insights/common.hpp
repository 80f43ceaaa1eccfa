// What the package's sources share.
#pragma once

#include <cstddef>

namespace velmo::insights {

// The most subjects an insight has.
inline constexpr std::size_t kSubjects = 8;

// Whether c is a bidirectional control: a mark, embedding, override or isolate.
inline bool directionControl(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace velmo::insights
