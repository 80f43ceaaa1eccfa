// Helpers the package's tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "emails/emails.hpp"

namespace velmo::emails {

// The message Parse reads from raw, an empty one (and a test failure) when
// it doesn't read.
inline Message parsed(const std::string& raw) {
  auto m = Parse(raw);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? std::move(*m) : Message{};
}

// s written n times.
inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace velmo::emails
