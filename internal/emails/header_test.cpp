/*
 * Checks the header and transfer decoders, along with address, message ID and date reading,
 * against fixed inputs and expected results. Most tests walk a table of cases, call one function
 * per row and add the input to the failure message, so a broken row can be found by its text. Rows
 * with more than one expected value use a struct local to their test. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

struct HeaderCase {
  std::string in, want;
};

TEST(Header, SplitUnfoldsAndKeepsTheFirstOfARepeatedField) {
  // Five lines make four fields, because " two" continues the first. "To :" has a space before its
  // colon and padding around its value; both must go.
  auto r = splitMessage("Subject: one\r\n two\r\nX-A: 1\r\nsubject: again\r\nTo :  x@y.z \r\n\r\nbody\r\n");
  // Stops the test on failure, since r->first below needs a result.
  ASSERT_TRUE(r) << r.error().Text();
  const Headers& h = r->first;
  EXPECT_EQ(h.Get("subject"), "one two");
  EXPECT_EQ(h.Get("to"), "x@y.z");
  EXPECT_EQ(r->second, "body\r\n");
  // Fields the reader never reads are counted, not kept; nor are their
  // continuation lines added to the field before them.
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.Find("x-a"), nullptr);
  // Subject and To remain; the second subject is dropped as a repeat, X-A as a field that is not
  // read.
  EXPECT_EQ(h.fields.size(), 2u);
  // The fold belongs to X-A and must vanish with it instead of ending up in the subject.
  auto folded = splitMessage("Subject: one\r\nX-A: 1\r\n two\r\n\r\n");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->first.Get("subject"), "one");

  // Neither a line break nor an empty line ends this block, which is still valid and has an empty
  // body.
  auto bare = splitMessage("Subject: no body");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first.Get("subject"), "no body");
  EXPECT_EQ(bare->second, "");

  // Four separate reasons to fail: no colon, a fold before any field, a space within the name, and
  // an empty name.
  for (const char* bad : {"not a header\n\nbody", " leading fold: x\n\n", "Bad Name: x\n\n", ": x\n\n"}) {
    EXPECT_FALSE(splitMessage(bad)) << bad;
  }
}

TEST(Header, EncodedWords) {
  // Expected values are UTF-8 whatever the charset of the word. Byte 80 shows the difference
  // between two charsets: U+0080 in ISO-8859-1, the euro sign in windows-1252. "not base64!"
  // contains a space, so it is no encoded word and is copied as text. "YW" has a length that is no
  // multiple of 4, and its failure also leaves the valid word before it undecoded.
  const HeaderCase cases[] = {
      {"plain text", "plain text"},
      {"=?utf-8?q?caf=C3=A9?=", "caf\xC3\xA9"},
      {"=?UTF-8?B?Y2Fmw6k=?=", "caf\xC3\xA9"},
      {"=?iso-8859-1?q?caf=E9?=", "caf\xC3\xA9"},
      {"=?ISO-8859-1?Q?=80?=", "\xC2\x80"},  // ISO-8859-1 words are read as Latin-1 itself
      {"=?windows-1252?q?=80?=", "\xE2\x82\xAC"},
      {"=?utf-8?q?a_b?= =?utf-8?q?c?=", "a bc"},       // space between words goes
      {"=?utf-8?q?a?=\r\n =?utf-8?q?b?=", "ab"},         // also when folded
      {"x =?utf-8?q?a?= y", "x a y"},
      {"=?utf-8*en?q?hi?=", "hi"},                       // a language after the charset
      {"=?shift_jis?B?gqA=?=", "\xE3\x81\x82"},
      {"=?iso-2022-jp?B?GyRCJCIbKEI=?=", "\xE3\x81\x82"},
      {"=?x-unknown?q?abc?= rest", "=?x-unknown?q?abc?= rest"},  // the whole value as it was
      {"=?utf-8?b?not base64!?=", "=?utf-8?b?not base64!?="},
      {"=?utf-8?b?YWJj?= =?utf-8?b?YW?=", "=?utf-8?b?YWJj?= =?utf-8?b?YW?="},  // unpadded
      {"=?utf-8?q?=FF?=", ""},                           // invalid UTF-8 goes
      {"half =?utf-8?q?open", "half =?utf-8?q?open"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHeader(c.in), c.want) << c.in;
  // The same word under both settings: Basic refuses a charset beyond UTF-8, US-ASCII and
  // ISO-8859-1, while All converts it.
  EXPECT_FALSE(decodeWords("=?koi8-r?q?=C1?=", Words::Basic));
  EXPECT_EQ(decodeWords("=?koi8-r?q?=C1?=", Words::All), "\xD0\xB0");
}

// A megabyte of would-be encoded words that never close reads in one pass.
TEST(Header, HostileEncodedWords) {
  // The text has a "=?" every 7 bytes but no "?=" anywhere. Without the memory in Next, each start
  // would search to the end again.
  std::string v;
  while (v.size() < (1 << 20)) v += "=?a?q?x";
  // The one "?=" at the far end makes the first "=?" open a word that spans the entire value.
  std::string closed = v + "?=";
  EXPECT_EQ(decodeHeader(v), v);
  EXPECT_EQ(decodeHeader(closed), closed);  // one long word in an unknown charset
  auto m = Parse("Subject: " + closed + "\r\n\r\nbody");
  ASSERT_TRUE(m);
  // A message with such a subject must still parse, with the subject cut to 998 bytes.
  EXPECT_EQ(m->Subject.size(), 998u);
}

TEST(Header, MediaTypes) {
  struct M {
    std::string in;
    bool slash;
    std::string type;  // empty: nothing read
    // Not compared in rows with an empty type, as the loop leaves them earlier.
    bool paramsOK;
    std::map<std::string, std::string> params;
  };
  // In the name*0* row the first piece is percent-encoded and names the charset, and the second is
  // plain text joined to it. The row with name and name* expects the extended value. "%ZZ" fails
  // because Z is no hex digit.
  const M cases[] = {
      {"text/plain", true, "text/plain", true, {}},
      {"Text/HTML; Charset=\"UTF-8\"", true, "text/html", true, {{"charset", "UTF-8"}}},
      {"multipart/mixed;\r\n boundary=\"=_a b\";", true, "multipart/mixed", true, {{"boundary", "=_a b"}}},
      {"text/plain; name=\"a \\\"q\\\".txt\"", true, "text/plain", true, {{"name", "a \"q\".txt"}}},
      {"application/pdf; name*=UTF-8''caf%C3%A9.pdf", true, "application/pdf", true, {{"name", "caf\xC3\xA9.pdf"}}},
      {"application/pdf; name*=iso-8859-1'fr'caf%E9.pdf", true, "application/pdf", true, {{"name", "caf\xC3\xA9.pdf"}}},
      {"application/pdf; name*0=\"long \"; name*1=\"name.pdf\"", true, "application/pdf", true, {{"name", "long name.pdf"}}},
      {"application/pdf; name*0*=UTF-8''%C3%A9; name*1=\".pdf\"", true, "application/pdf", true, {{"name", "\xC3\xA9.pdf"}}},
      {"application/pdf; name=plain; name*=UTF-8''ext", true, "application/pdf", true, {{"name", "ext"}}},
      {"attachment; filename=report.pdf", false, "attachment", true, {{"filename", "report.pdf"}}},
      // Malformed parameters: the type stays, the parameters go.
      {"text/plain; name=two words", true, "text/plain", false, {}},
      {"text/plain; charset", true, "text/plain", false, {}},
      {"text/plain; a=1; a=2", true, "text/plain", false, {}},
      {"text/plain; name=\"unclosed", true, "text/plain", false, {}},
      {"text/plain; name*=UTF-8''%ZZ", true, "text/plain", false, {}},
      // Nothing read.
      {"", true, "", false, {}},
      {"text", true, "", false, {}},
      {"text/", true, "", false, {}},
      {"text/plain garbage", true, "", false, {}},
  };
  for (const auto& c : cases) {
    MediaRead r = parseMediaType(c.in, c.slash);
    if (c.type.empty()) {
      EXPECT_FALSE(r.media) << c.in;
      // There is no media to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.media) << c.in;
    EXPECT_EQ(r.media->type, c.type) << c.in;
    EXPECT_EQ(r.paramsOK, c.paramsOK) << c.in;
    EXPECT_EQ(r.media->params, c.params) << c.in;
  }
}

TEST(Header, Addresses) {
  struct A {
    std::string in;
    std::vector<Address> want;
  };
  // Each expected pair is name, then address. "\xC3\xA9" "e" is split in two because e is a hex
  // digit and would otherwise become part of the escape. A group gives its members without the
  // group name, a comment in parentheses does not become a name, and the route before the colon in
  // "<@relay.org:...>" is dropped.
  const A cases[] = {
      {"", {}},
      {"  ", {}},
      {"ann@example.com", {{"", "ann@example.com"}}},
      {"Ann Lee <ann@example.com>, bob@example.org", {{"Ann Lee", "ann@example.com"}, {"", "bob@example.org"}}},
      {"\"Lee, Ann\" <ann@example.com>", {{"Lee, Ann", "ann@example.com"}}},
      {"=?utf-8?q?Ren=C3=A9e?= <r@x.fr>", {{"Ren\xC3\xA9" "e", "r@x.fr"}}},
      {"\"=?utf-8?b?UmVuw6ll?=\" <r@x.fr>", {{"Ren\xC3\xA9" "e", "r@x.fr"}}},
      {"John Q. Public <jq@x.com>", {{"John Q. Public", "jq@x.com"}}},
      {"ann@example.com (Ann)", {{"", "ann@example.com"}}},
      {"Team: a@x.com, b@x.com;, c@x.com", {{"", "a@x.com"}, {"", "b@x.com"}, {"", "c@x.com"}}},
      {"undisclosed-recipients:;", {}},
      {"<@relay.org:ann@example.com>", {{"", "ann@example.com"}}},
      {"\"john doe\"@example.com", {{"", "\"john doe\"@example.com"}}},
      // Not RFC 5322: read piece by piece at the commas.
      {"Ann <ann@example.com>, Bob", {{"Ann", "ann@example.com"}, {"Bob", ""}}},
      {"<undisclosed>", {{"<undisclosed>", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(addresses(c.in), c.want) << c.in;

  // A name of 300 characters must come back cut to 200, with the entry itself kept.
  std::string longName(300, 'n');
  auto a = addresses(longName + " <x@y.z>");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].Name.size(), 200u);
}

TEST(Header, MessageID) {
  // The ID is the trimmed text between the first "<" and the ">" after it. Without a closing ">"
  // the whole trimmed value is used.
  const HeaderCase cases[] = {
      {"<abc@host>", "abc@host"},
      {"  abc@host  ", "abc@host"},
      {"before <abc@host> after", "abc@host"},
      {"<a><b>", "a"},
      {"no-close <abc", "no-close <abc"},
      {"< spaced >", "spaced"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(messageID(c.in), c.want) << c.in;
  // The length limit also holds for a value without angle brackets.
  EXPECT_EQ(messageID(std::string(2000, 'x')).size(), 998u);
}

TEST(Header, Dates) {
  struct D {
    std::string in;
    bool ok;
    std::string utc;  // ISO form of the instant
    // Seconds east of UTC: +0200 is 2 * 3600 = 7200, and -0130 is -5400.
    int offset;
  };
  // The instant is local time minus offset, so 10:00 at -0130 is 11:30 UTC. Two-digit years fall
  // in different centuries: 25 is 2025, 99 is 1999. A missing zone counts as UTC, and second 60
  // becomes 59. A day the month lacks, hour 24 and the ISO form are refused.
  const D cases[] = {
      {"Tue, 3 Jun 2025 10:00:00 +0200", true, "2025-06-03T08:00:00.000Z", 7200},
      {"3 Jun 2025 10:00 -0130", true, "2025-06-03T11:30:00.000Z", -5400},
      {"Tue,  03 Jun 2025 10:00:00 +0000 (UTC)", true, "2025-06-03T10:00:00.000Z", 0},
      {"Tue, 3 Jun 2025 10:00:00 -0700 PDT", true, "2025-06-03T17:00:00.000Z", -25200},
      {"3 Jun 25 10:00:00 EST", true, "2025-06-03T15:00:00.000Z", -18000},
      {"3 Jun 99 10:00:00 GMT", true, "1999-06-03T10:00:00.000Z", 0},
      {"3 Jun 2025 10:00:00", true, "2025-06-03T10:00:00.000Z", 0},
      {"30 Jun 2016 23:59:60 +0000", true, "2016-06-30T23:59:59.000Z", 0},
      {"31 Feb 2025 10:00:00 +0000", false, "", 0},
      {"3 Jun 2025 24:00:00 +0000", false, "", 0},
      {"yesterday", false, "", 0},
      {"2025-06-03T10:00:00Z", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto d = parseDate(c.in);
    ASSERT_EQ(d.has_value(), c.ok) << c.in;
    // Rows that expect a refusal end here, as there is no date to compare.
    if (!d) continue;
    EXPECT_EQ(FormatISO(d->At), c.utc) << c.in;
    EXPECT_EQ(d->Offset, c.offset) << c.in;
  }
}

TEST(Header, Base64) {
  // The optional tells an empty result from a failure: "" decodes to "", while "YQ" gives nullopt.
  // "YQ==YWJj" has a valid length of 8 and fails only because its padding is not in the last
  // group; "Y===" fails because "=" stands in second place.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YQ==", "a"},
      {"YQ", std::nullopt},     // a short last group
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YWJj", std::nullopt},  // padding in the middle
      {"YW!j", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decodeBase64(in), want) << in;
}

TEST(Header, QuotedPrintable) {
  // "=3D" is 3 * 16 + 13 = 61, the "=" itself, which must not be read as the start of another
  // escape. Bare "\n" breaks stay bare. A stray or invalid "=" is kept, but at the very end of the
  // data it counts as a soft break and goes.
  const HeaderCase cases[] = {
      {"caf=C3=A9", "caf\xC3\xA9"},
      {"caf=c3=a9", "caf\xC3\xA9"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft= \r\nbreak", "softbreak"},
      {"line  \r\nnext", "line\r\nnext"},
      {"unix\nlines\n", "unix\nlines\n"},
      {"a=3Db", "a=b"},
      {"stray = sign", "stray = sign"},
      {"bad=ZZ", "bad=ZZ"},
      {"end=", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeQuotedPrintable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmo::emails
