/*
 * Checks the pieces of curlx that work without a transfer, so no handle is made and nothing goes
 * over the network.
 */
#include "curlx/curlx.hpp"

#include <gtest/gtest.h>

namespace velmo::curlx {
namespace {

TEST(HeaderValue, ReadsOneNamedHeaderLine) {
  struct Case {
    std::string_view line, name;
    std::optional<std::string_view> want;
  };
  // An empty value and nullopt are different answers: "Location:" is the header with nothing in
  // it, while a line without the colon isn't the header at all.
  const Case cases[] = {
      {"Retry-After: 30\r\n", "Retry-After", "30"},
      {"retry-after:\t 30 \r\n", "Retry-After", "30"},
      {"ETag: \"abc\"\r\n", "etag", "\"abc\""},
      {"Location:\r\n", "Location", ""},
      {"Retry-Afterwards: 30\r\n", "Retry-After", std::nullopt},  // another header sharing the prefix
      {"X-Retry-After: 30\r\n", "Retry-After", std::nullopt},
      {"Retry-After\r\n", "Retry-After", std::nullopt},
      {"HTTP/1.1 200 OK\r\n", "Retry-After", std::nullopt},
      {"\r\n", "Location", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderValue(c.line, c.name), c.want) << c.line;
}

TEST(Capped, StopsOneBytePastTheLimit) {
  Capped exact{.limit = 4};
  EXPECT_TRUE(exact.Take("ab"));
  EXPECT_TRUE(exact.Take("cd"));
  EXPECT_FALSE(exact.over);
  EXPECT_EQ(exact.text, "abcd");

  // The second piece finds 3 bytes held and is cut to 2, which makes limit + 1 = 5. A further
  // piece must not grow the text.
  Capped over{.limit = 4};
  EXPECT_TRUE(over.Take("abc"));
  EXPECT_FALSE(over.Take("defgh"));
  EXPECT_TRUE(over.over);
  EXPECT_EQ(over.text, "abcde");
  EXPECT_FALSE(over.Take("x"));
  EXPECT_EQ(over.text, "abcde");
}

TEST(Headers, RefusesALineThatWouldStartAnother) {
  Headers h;
  EXPECT_TRUE(h.Add("Accept: text/calendar"));
  EXPECT_FALSE(h.Add("If-None-Match: \"a\"\r\nX-Injected: 1"));
  EXPECT_FALSE(h.Add("Authorization: Bearer a\nb"));
  // Counts the list itself, since a refused line must also leave nothing behind.
  int n = 0;
  for (auto* l = h.get(); l; l = l->next) n++;
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace velmo::curlx
