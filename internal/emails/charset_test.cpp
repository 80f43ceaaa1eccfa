#include <gtest/gtest.h>

#include <string>

#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

struct CharsetCase {
  std::string label;
  std::string data;
  std::string want;
};

TEST(Charset, LabelsDecodeAsTheWebDoes) {
  const CharsetCase cases[] = {
      {"", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"UTF-8", "caf\xC3\xA9\xFF", "caf\xC3\xA9"},
      {"us-ascii", "caf\xC3\xA9", "caf\xC3\xA9"},
      // ISO-8859-1 and its aliases are read as windows-1252: 0x80 is the euro sign.
      {"latin1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {" ISO-8859-1 ", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"windows-1252", "\x85", "\xE2\x80\xA6"},
      {"iso-8859-2", "\xB1", "\xC4\x85"},        // ą
      {"koi8-r", "\xC1", "\xD0\xB0"},            // а
      {"windows-1251", "\xE0", "\xD0\xB0"},      // а
      {"iso-8859-15", "\xA4", "\xE2\x82\xAC"},   // €
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82"}, // あ
      {"sjis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
      {"iso-2022-jp", "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},        // あ
      {"euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
      {"gb2312", "\xC4\xE3", "\xE4\xBD\xA0"},    // 你, by the gb18030 decoder
      {"big5", "\xA7\x41", "\xE4\xBD\xA0"},      // 你
      {"ks_c_5601-1987", "\xC7\xD1", "\xED\x95\x9C"},  // 한
      {"utf-16le", std::string("a\0", 2), "a"},
      {"utf-16be", std::string("\0a", 2), "a"},
      {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"iso-2022-kr", "anything", "\xEF\xBF\xBD"},  // the replacement encoding
      // Unknown labels keep the bytes, less invalid UTF-8.
      {"x-unknown", "caf\xE9 ok", "caf ok"},
      {"utf-7", "+AGE-", "+AGE-"},
  };
  for (const auto& c : cases) EXPECT_EQ(toUTF8(c.data, c.label), c.want) << c.label;
}

TEST(Charset, EveryEncodingHasAConverter) {
  const char* labels[] = {"866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6",
                          "iso-8859-7", "iso-8859-8", "iso-8859-8-i", "iso-8859-10", "iso-8859-13",
                          "iso-8859-14", "iso-8859-15", "koi8-r", "koi8-u", "macintosh",
                          "windows-874", "windows-1250", "windows-1251", "windows-1252", "windows-1253",
                          "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258",
                          "x-mac-cyrillic", "gbk", "gb18030", "big5", "euc-jp", "iso-2022-jp", "shift_jis",
                          "euc-kr"};
  for (const char* l : labels) EXPECT_EQ(decodeCharset("abc", l), "abc") << l;
  EXPECT_EQ(decodeCharset(std::string("a\0b\0", 4), "utf-16le"), "ab");
  EXPECT_FALSE(decodeCharset("abc", "no-such-charset").has_value());
}

// Debian's ICU data leaves out ISO-8859-16; its text keeps its bytes as an
// unknown charset's does.
TEST(Charset, AConverterMissingFromTheDataKeepsTheBytes) {
  EXPECT_EQ(toUTF8("ab\xA1", "iso-8859-16"), "ab");
}

}  // namespace
}  // namespace velmo::emails
