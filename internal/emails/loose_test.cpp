/*
 * Runs the lenient readers on short samples and compares the result, largely from tables where a
 * new spelling needs just a new row. The refusals are covered as well as the readings: blank text
 * gives no mailbox, and an impossible day or hour gives no date. The readers are called directly,
 * without a message around them, so a failure here points to the reader and not to the parsing of
 * parts.
 */
#include <gtest/gtest.h>

#include <string>

#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

TEST(Loose, ReadHeaders) {
  struct Case {
    std::vector<std::string> lines;
    bool ok;
    std::map<std::string, std::string> fields;
    // The number of lines left over, counting the blank line that ended the block.
    size_t rest;
  };
  // The second row mixes quote marks, asterisks and a leading blank line, and its last line
  // continues the To field because it has no name of its own.
  const Case cases[] = {
      {{"From: Ann <ann@x.com>", "Date: Mon, 3 Mar 2025", "Subject: Plan", "", "body"},
       true,
       {{"from", "Ann <ann@x.com>"}, {"date", "Mon, 3 Mar 2025"}, {"subject", "Plan"}},
       2},
      {{"", "> *From:* Ann", "> *Sent:* today", "> To: a@x.com,", ">   b@x.com"},
       true,
       {{"from", "Ann"}, {"sent", "today"}, {"to", "a@x.com, b@x.com"}},
       0},
      {{"Subject: first", "subject: second", "  more", "From: a"},
       true,
       {{"subject", "first more"}, {"from", "a"}},
       0},
      {{"Hello there", "From: a"}, false, {}, 0},
      {{"Subject: no sender", "", "body"}, false, {{"subject", "no sender"}}, 2},
      {{"From:", "", "x"}, false, {{"from", ""}}, 2},
  };
  for (const auto& c : cases) {
    HeaderBlock b = readHeaders(c.lines);
    EXPECT_EQ(b.ok, c.ok) << c.lines[0];
    // A row without fields is the one where text comes before any header; there only ok is
    // compared.
    if (!c.fields.empty()) {
      EXPECT_EQ(b.fields, c.fields) << c.lines[0];
      EXPECT_EQ(b.rest.size(), c.rest) << c.lines[0];
    }
  }
}

TEST(Loose, Unquote) {
  // A blank line in the first row doesn't stop the unquoting, while the single bare line in the
  // second does. The third has no marks at all and comes back joined with its spaces.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"> a", ">b", "", "  > c", "> > d"}, "a\nb\n\nc\n> d"},
      {{"> a", "b"}, "> a\nb"},
      {{"", "  "}, "\n  "},
  };
  for (const auto& [lines, want] : cases) EXPECT_EQ(unquote(lines), want) << want;
}

TEST(Loose, Address) {
  struct Case {
    std::string in;
    std::optional<Address> want;
  };
  // The literals around "Ren" are split because a hex escape takes every hex digit that follows,
  // so an "e" written right after \xA9 would become part of it.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Ann Lee <ann@x.com>", Address{"Ann Lee", "ann@x.com"}},
      {"ann@x.com", Address{"", "ann@x.com"}},
      {"Ann Lee [mailto:ann@x.com]", Address{"Ann Lee", "ann@x.com"}},
      {"Ann Lee", Address{"Ann Lee", ""}},
      {"\"Ann Lee\"", Address{"Ann Lee", ""}},
      {"<mailto:ann@x.com>", Address{"", "ann@x.com"}},
      {"'Ann' <ann@x.com> (work)", Address{"'Ann'", "ann@x.com"}},
      {"Ren\xC3\xA9" "e <r@x.fr>", Address{"Ren\xC3\xA9" "e", "r@x.fr"}},
      {"=?utf-8?q?Ren=C3=A9e?= <r@x.fr>", Address{"Ren\xC3\xA9" "e", "r@x.fr"}},
      // A word in another charset makes the strict reading fail; the lenient one keeps it.
      {"=?koi8-r?q?=C1?= <r@x.fr>", Address{"=?koi8-r?q?=C1?=", "r@x.fr"}},
      {"\"\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(looseAddress(c.in), c.want) << c.in;
}

TEST(Loose, List) {
  EXPECT_EQ(looseList("\"Lee, Ann\" <ann@x.com>; Bob <bob@x.com>"),
            (std::vector<Address>{{"Lee, Ann", "ann@x.com"}, {"Bob", "bob@x.com"}}));
  EXPECT_EQ(looseList("Ann [mailto:a@x.com], , b@x.com"),
            (std::vector<Address>{{"Ann", "a@x.com"}, {"", "b@x.com"}}));
  // The comma sits inside the angle brackets, at depth 1, so it doesn't split.
  EXPECT_EQ(looseList("<a,b@x.com>"), (std::vector<Address>{{"", "a,b@x.com"}}));
  EXPECT_TRUE(looseList("").empty());
}

TEST(Loose, Dates) {
  // Only the offset matters to looseDate; the instant is a filler.
  const Zoned fallback{FromUnixMillis(0), 3600};  // a forwarding message written at +01:00
  struct Case {
    std::string in;
    std::string utc;  // empty: none
    int offset;
  };
  // Times are local to the offset: 10:30 AM at +01:00 is 09:30 in UTC. A date without a time is
  // midnight there, hence 23:00 the day before.
  const Case cases[] = {
      {"Tue, 3 Jun 2025 10:00:00 +0200", "2025-06-03T08:00:00.000Z", 7200},
      {"Monday, March 3, 2025 at 10:30 AM", "2025-03-03T09:30:00.000Z", 3600},
      {"Monday, March 3, 2025 at 10:30 PM", "2025-03-03T21:30:00.000Z", 3600},
      {"3/4/2025 10:30", "2025-04-03T09:30:00.000Z", 3600},
      {"3/4/2025 10:30 PM", "2025-03-04T21:30:00.000Z", 3600},
      {"3/4/2025 10:30 p.m.", "2025-03-04T21:30:00.000Z", 3600},
      {"3 June 2025 10:00 GMT+1", "2025-06-03T09:00:00.000Z", 3600},
      {"3 June 2025 10:00 -05:30", "2025-06-03T15:30:00.000Z", -19800},
      {"3 June 2025 10:00 (PDT)", "2025-06-03T09:00:00.000Z", 3600},
      // A date that would read as RFC 5322 but for its missing zone: the
      // abbreviation in parentheses is a comment, so the fallback zone holds.
      {"4 Mar 2024 10:15 (PST)", "2024-03-04T09:15:00.000Z", 3600},
      {"Mon, 4 Mar 2024 10:15:30 (UTC)", "2024-03-04T09:15:30.000Z", 3600},
      {"4 Mar 2024 10:15", "2024-03-04T09:15:00.000Z", 3600},
      {"4 Mar 2024 10:15 PST", "2024-03-04T18:15:00.000Z", -28800},
      {"Jun 3, 2025 10:00:05", "2025-06-03T09:00:05.000Z", 3600},
      {"2025-06-03 10:00", "2025-06-03T09:00:00.000Z", 3600},
      {"Di., 3. Juni 2025 um 10:00", "", 0},
      {"3 Jun 2025 12:00 AM", "2025-06-02T23:00:00.000Z", 3600},
      {"June 3, 2025", "2025-06-02T23:00:00.000Z", 3600},
      {"3 June 2025", "2025-06-02T23:00:00.000Z", 3600},
      {"31/2/2025 10:00", "", 0},
      {"3 June 2025 25:00", "", 0},
      {"13:00 PM 3 June 2025", "", 0},
      {"sometime", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto d = looseDate(c.in, fallback);
    ASSERT_EQ(d.has_value(), !c.utc.empty()) << c.in;
    if (!d) continue;
    EXPECT_EQ(FormatISO(d->At), c.utc) << c.in;
    EXPECT_EQ(d->Offset, c.offset) << c.in;
  }
  // Without a fallback the zone is UTC.
  auto utc = looseDate("3 June 2025 10:00", std::nullopt);
  ASSERT_TRUE(utc);
  EXPECT_EQ(FormatISO(utc->At), "2025-06-03T10:00:00.000Z");
}

}  // namespace
}  // namespace velmo::emails
