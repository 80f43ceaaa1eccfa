/*
 * Runs the text helpers on small tables of input and wanted output, with bytes written as escapes
 * where the encoding matters. Invalid UTF-8, the various Unicode blanks, mixed line endings and
 * cuts inside a character are the main cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

struct TextCase {
  std::string in, want;
};

TEST(Text, ValidUTF8DropsInvalidSequences) {
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xFFb"
  // would be one escape.
  const TextCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "ab"},
      {"a\xC3", "a"},                        // cut short at the end
      {"\xE2\x82" "x", "x"},                 // cut short before ASCII
      {"\xC0\xAF", ""},                      // overlong
      {"\xED\xA0\x80", ""},                  // a surrogate
      {"\xF4\x90\x80\x80", ""},              // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(validUTF8(c.in), c.want) << c.in;
}

TEST(Text, OneLine) {
  const TextCase cases[] = {
      {"  a \t b\r\n c  ", "a b c"},
      {"a\x01" "b", "a b"},
      {"a\xC2\x85" "b", "a b"},          // U+0085, a C1 control
      {"a\xC2\xA0\xC2\xA0" "b", "a b"},  // no-break spaces
      {"a\xE3\x80\x80" "b", "a b"},      // ideographic space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want) << c.in;
}

TEST(Text, Normalize) {
  const TextCase cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc"},
      {"\n\na  \t\nb\xC2\xA0\n\n", "a\nb"},
      {"  lead stays", "  lead stays"},
      {"a\n\n\nb", "a\n\n\nb"},
      {"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.want) << c.in;
}

TEST(Text, ClipNeverSplitsACharacter) {
  // 1 + 1 + 2 + 3 = 7 bytes, so 7 keeps it all, 4 to 6 drop the €, and 3 would split the é.
  std::string s = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €
  const std::pair<size_t, std::string> cases[] = {
      {10, s}, {7, s}, {6, "ab\xC3\xA9"}, {5, "ab\xC3\xA9"}, {4, "ab\xC3\xA9"}, {3, "ab"}, {2, "ab"}, {0, ""}};
  for (const auto& [n, want] : cases) EXPECT_EQ(clip(s, n), want) << n;
}

}  // namespace
}  // namespace velmo::emails
