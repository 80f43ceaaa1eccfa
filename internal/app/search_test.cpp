#include "app/search.hpp"

#include <gtest/gtest.h>

#include <date/tz.h>

#include "api/models/shared.gen.hpp"
#include "api/time.hpp"

namespace velmo::app {
namespace {

using namespace std::chrono;

TEST(SearchSubtitles, Events) {
  auto london = date::locate_zone("Europe/London");
  auto york = date::locate_zone("America/New_York");
  Time now = api::ParseTime("2027-03-10T12:00:00Z")->Millis();
  auto timed = [](std::string start, std::string end) {
    api::CalendarEvent e;
    e.starts_at = *api::ParseTime(start);
    e.ends_at = *api::ParseTime(end);
    return e;
  };
  auto allDay = [](std::string date) {
    api::CalendarEvent e;
    e.all_day = true;
    e.start_on = *api::Date::Parse(date);
    return e;
  };
  struct Case {
    const date::time_zone* zone;
    api::CalendarEvent event;
    std::string want;
  } cases[] = {
      {london, timed("2027-10-04T08:30:00Z", "2027-10-04T09:15:00Z"), "Mon 4 Oct · 09:30–10:15 · Work"},
      {london, allDay("2026-12-25"), "Fri 25 Dec 2026 · All day · Work"},
      {york, timed("2027-01-02T02:00:00Z", "2027-01-02T03:00:00Z"), "Fri 1 Jan · 21:00–22:00 · Work"},
      // Only a start: not a timed event.
      {london, [] {
         api::CalendarEvent e;
         e.start_on = *api::Date::Parse("2027-03-11");
         e.starts_at = *api::ParseTime("2027-03-11T09:00:00Z");
         return e;
       }(),
       "Thu 11 Mar · All day · Work"},
  };
  for (const auto& c : cases) EXPECT_EQ(eventSubtitle("Work", c.zone, now, c.event), c.want);
}

TEST(SearchSubtitles, Attachments) {
  year_month_day now = 2027y / March / 10;
  struct Case {
    std::string label;
    year_month_day at;
    std::string detail, want;
  } cases[] = {
      {"PDF", 2027y / October / 3, "Home › Insurance", "PDF · 3 Oct · Home › Insurance"},
      {"Note", 2026y / October / 3, "", "Note · 3 Oct 2026"},
      {"Email", 2028y / January / 31, "Unsorted", "Email · 31 Jan 2028 · Unsorted"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachSubtitle(c.label, c.at, now, c.detail), c.want);
}

}  // namespace
}  // namespace velmo::app
