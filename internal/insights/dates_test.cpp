/*
 * Checks FindDates against tables of phrases, each with the first and last day expected as ISO
 * text. One table reads every phrase from the same Thursday, the other gives each phrase its own
 * written day to reach month, year and leap-day edges. An empty on means no date was found, and an
 * empty until means a single day.
 */
#include <date/date.h>
#include <gtest/gtest.h>

#include "insights/insights.hpp"

namespace velmo::insights {
namespace {

// Midnight UTC at the start of the day.
std::chrono::sys_seconds day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_seconds(date::sys_days(date::year(y) / m / d));
}

// Some rows show where reading stops. "last" is not understood, so "last friday" is read as plain
// "friday". "till" and a plain hyphen don't join two day numbers, so only "15 april" is found,
// while a long dash does. "21st of march" and a month without "in" or a day give nothing, and a
// date with a month beats an earlier "today".
TEST(FindDates, ResolvesPhrasesFromTheWrittenDay) {
  struct Case {
    std::string text, on, until;
  } cases[] = {
      // Written on Thursday 2025-03-20; that week's Monday is 2025-03-17.
      {"today", "2025-03-20", ""},
      {"tomorrow", "2025-03-21", ""},
      {"friday", "2025-03-21", ""},
      {"thursday", "2025-03-20", ""},
      {"monday", "2025-03-24", ""},
      {"this monday", "2025-03-17", ""},
      {"next monday", "2025-03-24", ""},
      {"this friday", "2025-03-21", ""},
      {"next friday", "2025-03-28", ""},
      {"last friday", "2025-03-21", ""},
      {"this week", "2025-03-17", "2025-03-23"},
      {"next week", "2025-03-24", "2025-03-30"},
      {"end of the week", "2025-03-21", ""},
      {"End of next week!", "2025-03-28", ""},
      {"end of the month", "2025-03-31", ""},
      {"next month", "2025-04-01", "2025-04-30"},
      {"13 march", "2025-03-13", ""},
      {"12 march", "2026-03-12", ""},
      {"10 march 2025", "2025-03-10", ""},
      {"march 21st", "2025-03-21", ""},
      {"21st of march", "", ""},
      {"12 to 15 april", "2025-04-12", "2025-04-15"},
      {"12\u201315 april", "2025-04-12", "2025-04-15"},
      {"12\u201415 April", "2025-04-12", "2025-04-15"},
      {"12 until 15 april", "2025-04-12", "2025-04-15"},
      {"15 to 12 april", "2025-04-12", ""},
      {"12 till 15 april", "2025-04-15", ""},
      {"12-15 april", "2025-04-15", ""},
      {"in april", "2025-04-01", "2025-04-30"},
      {"in february", "2026-02-01", "2026-02-28"},
      {"in february 2028", "2028-02-01", "2028-02-29"},
      {"april", "", ""},
      {"31 april", "", ""},
      {"30 february 2026", "", ""},
      {"sep 3", "2025-09-03", ""},
      {"sept 3", "2025-09-03", ""},
      {"mon", "", ""},
      {"today we agreed on 2 april", "2025-04-02", ""},
      {"see you today", "2025-03-20", ""},
      {"monday to friday", "2025-03-24", "2025-03-28"},
      {"friday until monday", "2025-03-21", "2025-03-24"},
      {"Friday 28 March", "2025-03-28", ""},
      {"the 07 may plan", "2025-05-07", ""},
      {"nothing dated here", "", ""},
  };
  for (const auto& c : cases) {
    auto [on, until] = FindDates(c.text, day(2025, 3, 20));
    // The phrase goes into the message, as the loop would otherwise not say which row failed.
    EXPECT_EQ(on, c.on) << c.text;
    EXPECT_EQ(until, c.until) << c.text;
  }
}

// The two "end of the month" rows differ only in the leap year. "29 february" fails from the end
// of 2025, because the next February has 28 days, and works from March 2027, because the next one
// has 29.
TEST(FindDates, CrossesMonthEndsLeapYearsAndYearEnds) {
  struct Case {
    // The last row leaves this at zero, which is Thursday 1970-01-01, so its Friday is the day
    // after.
    std::chrono::sys_seconds written;
    std::string text, on, until;
  } cases[] = {
      {day(2024, 2, 27), "end of the month", "2024-02-29", ""},
      {day(2023, 2, 27), "end of the month", "2023-02-28", ""},
      {day(2024, 1, 31), "next month", "2024-02-01", "2024-02-29"},
      {day(2025, 12, 30), "next month", "2026-01-01", "2026-01-31"},
      {day(2025, 12, 30), "tomorrow", "2025-12-31", ""},
      {day(2025, 12, 31), "next week", "2026-01-05", "2026-01-11"},
      {day(2025, 12, 31), "3 january", "2026-01-03", ""},
      {day(2025, 12, 31), "29 february", "", ""},
      {day(2027, 3, 20), "29 february", "2028-02-29", ""},
      {day(2025, 3, 30), "monday", "2025-03-31", ""},  // a Sunday; the day the clocks change in Europe
      {day(2025, 3, 30), "this week", "2025-03-24", "2025-03-30"},
      {day(2025, 10, 26), "end of the week", "2025-10-24", ""},
      {std::chrono::sys_seconds{}, "friday", "1970-01-02", ""},
  };
  for (const auto& c : cases) {
    auto [on, until] = FindDates(c.text, c.written);
    // The written day is added because the same phrase appears under several of them.
    EXPECT_EQ(on, c.on) << c.text << " " << date::format("%F", c.written);
    EXPECT_EQ(until, c.until) << c.text << " " << date::format("%F", c.written);
  }
}

}  // namespace
}  // namespace velmo::insights
