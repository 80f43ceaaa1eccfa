// Small string helpers the package's sources share.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmo::webhooks {

// The UTF-8 code points of `s`: its bytes that do not continue a sequence.
inline std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

}  // namespace velmo::webhooks
