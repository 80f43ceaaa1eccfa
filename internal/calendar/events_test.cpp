/*
 * Table-driven checks of the calendar helpers that turn untrimmed feed text into normal values.
 * Durations, rules, links and addresses are called directly on strings, while date properties
 * first go through feedWith and parseICS, so that they arrive as parsed properties together with a
 * resolver for their zones. Refusal shows up as an empty optional, an empty string or false,
 * depending on the helper, and the tables pair accepted input with near misses on both sides of a
 * limit.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

TEST(FeedEvents, Durations) {
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;
  };
  // A negative duration is read as zero rather than refused. P999999W is about 6.05e20
  // nanoseconds, more than 64 bits hold, so it is pinned to the maximum; P1000000D, with one digit
  // more, is refused outright.
  const std::vector<Case> cases = {
      {"P1W", days(7)},          {"PT90M", minutes(90)},  {"P1DT2H", hours(26)}, {"-PT1H", nanoseconds(0)},
      {" pt1h30m ", minutes(90)}, {"+P2D", days(2)},       {"PT0S", seconds(0)},  {"P0D", days(0)},
      {"P999999W", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"P1Y", std::nullopt},     {"P1M", std::nullopt},   {"PT", std::nullopt},  {"P1H", std::nullopt},
      {"PT1D", std::nullopt},    {"P1000000D", std::nullopt}, {"P1D2", std::nullopt}, {"P1DTT1H", std::nullopt},
      {"P1T2H", std::nullopt},   {"1D", std::nullopt},    {"PTH", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

TEST(FeedEvents, NormalRules) {
  struct Case {
    std::string in, want;
  };
  // The two BYHOUR and BYMINUTE rows sit around the cap of 24 times a day: 5 x 3 = 15 passes, 5 x
  // 5 = 25 does not. A refused rule comes back as an empty string, the same as an empty input.
  const std::vector<Case> cases = {
      {" freq=weekly;; byday=mo,we ;", "FREQ=WEEKLY;BYDAY=MO,WE"},
      {"FREQ=DAILY;BYHOUR=1,2,3,4,5;BYMINUTE=0,15,30", "FREQ=DAILY;BYHOUR=1,2,3,4,5;BYMINUTE=0,15,30"},
      {"FREQ=HOURLY", ""},
      {"FREQ=DAILY;INTERVAL=1001", ""},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=1,2,3,4,5,6,7,8", ""},
      {"FREQ=YEARLY;BYEASTER=0", ""},
      {"FREQ=DAILY;BYHOUR=1,2,3,4,5;BYMINUTE=1,2,3,4,5", ""},
      {"FREQ=DAILY;UNTIL=bad", ""},
      {"", ""},
      {"FREQ=DAILY;X-NAME=1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalRRule(c.in), c.want) << c.in;
  // Month 1 is valid in itself, so it is the 500-entry list that gets this rule refused.
  EXPECT_EQ(normalRRule("FREQ=DAILY;BYMONTH=" + fmt::format("{}", fmt::join(std::vector<int>(500, 1), ","))), "");
}

// Each line passed in must end with a newline, because END:VEVENT is appended straight after it.
// The properties are then found at roots[0].children[0].props.
ICS feedWith(std::string_view lines) {
  return parseICS("BEGIN:VCALENDAR\nBEGIN:VEVENT\n" + std::string(lines) + "END:VEVENT\nEND:VCALENDAR\n");
}

TEST(FeedEvents, DateTimes) {
  auto ics = feedWith(
      "DTSTART:20240301T090000Z\n"
      "DTSTART;TZID=Europe/Berlin:20240301T090000\n"
      "DTSTART;TZID=Nowhere:20240301T090000\n"
      "DTSTART:20240301\n"
      "DTSTART;VALUE=date:20240301T230000Z\n"
      "DTSTART;VALUE=DATE;TZID=Pacific/Auckland:20240301T230000\n"
      "DTSTART:202403010900\n"
      "DTSTART:20240230T090000Z\n"
      "DTSTART:20240301T090000\n"
      // Past the zone's listed changes, its rule: summer time in July.
      "DTSTART;TZID=Europe/Berlin:20380710T090000\n"
      "DTSTART;TZID=W. Europe Standard Time:20400710T100000\n");
  resolver r(ics.roots);
  const auto& props = ics.roots[0].children[0].props;
  struct Want {
    bool ok;
    std::string key, zone;
    bool floating;
  };
  // Rows match the DTSTART lines above by position. Berlin is an hour ahead of UTC in March (09:00
  // becomes 08:00Z) and two in July (09:00 becomes 07:00Z). An unknown TZID falls back to a
  // floating time, and VALUE=DATE drops the time without shifting the day.
  const std::vector<Want> want = {
      {true, "20240301T090000Z", "UTC", false},      {true, "20240301T080000Z", "Europe/Berlin", false},
      {true, "20240301T090000", "", true},           {true, "20240301", "", false},
      {true, "20240301", "", false},                 {true, "20240301", "", false},
      {false, "", "", false},                        {false, "", "", false},
      {true, "20240301T090000", "", true},
      {true, "20380710T070000Z", "Europe/Berlin", false},
      {true, "20400710T080000Z", "Europe/Berlin", false},
  };
  // The loop indexes both lists by the same i, so a difference in length has to stop the test
  // here.
  ASSERT_EQ(props.size(), want.size());
  for (std::size_t i = 0; i < props.size(); ++i) {
    auto w = parseProp(&props[i], r);
    ASSERT_EQ(w.has_value(), want[i].ok) << i;
    if (!w) continue;
    EXPECT_EQ(w->key(), want[i].key) << i;
    EXPECT_EQ(w->zone, want[i].zone) << i;
    EXPECT_EQ(w->floating, want[i].floating) << i;
  }
  EXPECT_FALSE(parseProp(nullptr, r));
}

TEST(FeedEvents, DateLists) {
  // Builds 1,001 consecutive dates from 1 January 2030, enough on their own to pass the limit on
  // keys.
  std::string many = "EXDATE:";
  for (int i = 0; i < 1001; ++i) {
    year_month_day d{sys_days(year(2030) / 1 / 1) + days(i)};
    many += fmt::format("{}{:04}{:02}{:02}", i ? "," : "", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  }
  auto ics = feedWith(
      "EXDATE:20240301T090000Z,20240302T090000Z\n"
      "RDATE;VALUE=PERIOD:20240303T090000Z/PT1H\n"
      "EXDATE;TZID=Europe/Berlin:20240301T100000,junk\n" + many + "\n");
  resolver r(ics.roots);
  // These pointers refer into ics, which must stay alive and unchanged while they are used.
  std::vector<const Prop*> props;
  for (const auto& p : ics.roots[0].children[0].props) props.push_back(&p);
  auto got = keys(props, r);
  ASSERT_GE(got.size(), 3u);
  // A PERIOD value contributes its start and drops its length. With these three keys in place, 997
  // of the dates from 2030 fit under the limit.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{"20240301T090000Z", "20240302T090000Z", "20240303T090000Z"}));
  EXPECT_EQ(got.size(), 1000u);  // the Berlin time repeats the first; later dates stop at 1,000
}

TEST(FeedEvents, TextShaping) {
  // The limit counts characters, not bytes: the seven kept here take eight bytes. Spaces left at
  // the end by the cut are trimmed as well, so "ab   cd" at 3 gives "ab".
  EXPECT_EQ(cut("  héllo wörld  ", 7), "héllo w");
  EXPECT_EQ(cut("ab   cd", 3), "ab");
  EXPECT_EQ(cut(" short ", 10), "short");
  // The bytes C2 A0 are a no-break space in UTF-8, which folds into the single space like other
  // blanks.
  EXPECT_EQ(oneLine(" a\n\tb \xC2\xA0 c "), "a b c");
  struct Link {
    std::string link;
    bool ok;
  };
  // The scheme and slashes take 8 characters, so the last two rows are 2,049 and 2,048 long,
  // either side of the limit.
  for (const auto& c : std::vector<Link>{{"https://x.example/a", true},
                                         {"HTTP://x.example", true},
                                         {"ftp://x.example", false},
                                         {"https://x.example/a b", false},
                                         {"https://" + std::string(2041, 'a'), false},
                                         {"https://" + std::string(2040, 'a'), true}})
    EXPECT_EQ(webLink(c.link), c.ok) << c.link;
}

TEST(FeedEvents, Addresses) {
  struct Case {
    std::string in, want;
  };
  // "@b.cd" adds 5 characters, so 250 letters make 255 and are refused, while 249 make 254 and
  // pass. The last row shows that lower-casing touches ASCII letters and leaves the bytes of other
  // characters alone.
  const std::vector<Case> cases = {
      {" Jane.Doe@Example.COM ", "jane.doe@example.com"},
      {"a@b@c", ""},
      {"mailto:a@b", ""},
      {"a,b@c", ""},
      {"<a@b>", ""},
      {"a b@c", ""},
      {"@b", ""},
      {"a@", ""},
      {"ab", ""},
      {std::string(250, 'a') + "@b.cd", ""},
      {std::string(249, 'a') + "@b.cd", std::string(249, 'a') + "@b.cd"},
      {"J\xC3\x96RG@x.example", "j\xC3\x96rg@x.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(address(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmo::calendar
