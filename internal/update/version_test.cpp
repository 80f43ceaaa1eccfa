/*
 * Checks that version texts survive parsing and printing unchanged, that near misses are refused
 * with the full message, and that betas sort before their stable release.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

namespace velmo::update {
namespace {

TEST(Versions, Parsing) {
  auto v = ParseVersion("2026.11.1-beta.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Major, 2026);
  EXPECT_EQ(v->Beta, 2);
  EXPECT_EQ(v->String(), "2026.11.1-beta.2");
  // The smallest version, and the largest number of digits each part may have.
  for (std::string ok : {"0.0.0", "999999999.999999999.999999999-beta.999999999"}) {
    auto got = ParseVersion(ok);
    ASSERT_TRUE(got) << ok;
    EXPECT_EQ(got->String(), ok);
  }
  // Among these are a leading zero, a missing or extra part, a trailing blank, beta 0 and a tenth
  // digit.
  for (std::string bad : {"01.2.3", "1.2", "1.2.3.4", "v1.2.3", "1.2.3 ", "1.2.3-beta", "1.2.3-beta.0",
                          "1.2.3-beta.01", "1.2.3-rc.1", "1234567890.0.0", ""}) {
    auto got = ParseVersion(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "\"" + bad + "\" isn't a version like 1.2.3 or 1.2.3-beta.1");
  }
}

TEST(Versions, Order) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"1.10.0", "1.9.9", 1},        {"1.2.3", "1.2.3-beta.5", 1}, {"1.2.2", "1.2.3-beta.1", -1},
      {"1.2.3-beta.1", "1.2.3-beta.2", -1}, {"1.2.3", "1.2.3", 0},
  };
  for (const auto& c : cases) {
    int got = Compare(*ParseVersion(c.a), *ParseVersion(c.b));
    // Compare promises only a sign, so the result is reduced to -1, 0 or 1 first.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " " << c.b;
  }
  EXPECT_TRUE(ParseVersion("1.2.3")->Stable());
  EXPECT_FALSE(ParseVersion("1.2.3-beta.5")->Stable());
}

}  // namespace
}  // namespace velmo::update
