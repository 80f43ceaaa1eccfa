/*
 * Checks the zone code from its smallest part up: offset parsing, loading and caching, conversion
 * between clock readings and instants, the Windows table, name lookup, and last the resolver over
 * a feed parsed from text. The zones named here must be in the time zone database. The cache is
 * shared by the whole process, so no test may rely on a name being loaded for the first time.
 */
#include "calendar/zones.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velmo::calendar {
namespace {

using namespace std::chrono;

TEST(Zones, ParseOffset) {
  struct Case {
    std::string in;
    bool ok;
    int secs;
  };
  // +0530 is 5 * 3600 + 30 * 60 = 19800. The refused texts go past a limit (hour 24, minute 60,
  // second 60) or have the wrong shape.
  const std::vector<Case> cases = {
      {"+0530", true, 19800}, {"-080000", true, -28800}, {"+2359", true, 86340}, {"-0000", true, 0},
      {"+010030", true, 3630}, {"+2400", false, 0},      {"+0560", false, 0},    {"0530", false, 0},
      {"+05:30", false, 0},   {"+5", false, 0},          {"+053", false, 0},     {"+000060", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto got = parseOffset(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (got) EXPECT_EQ(*got, c.secs) << c.in;
    else EXPECT_EQ(got.error().Text(), "bad offset \"" + c.in + "\"");
  }
}

TEST(Zones, Location) {
  auto fixed = location("+0530");
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)->Name(), "UTC+0530");
  EXPECT_EQ((*fixed)->Offset(sys_seconds{}), hours(5) + minutes(30));
  // Compares the two pointers, not the zones: a second load would give another object.
  EXPECT_EQ(*location("+0530"), *fixed);  // cached

  for (std::string_view n : {"", "UTC"}) {
    auto utc = location(n);
    ASSERT_TRUE(utc) << n;
    EXPECT_EQ((*utc)->Offset(sys_seconds{}), seconds(0));
  }
  EXPECT_TRUE(location("Europe/Berlin"));
  // +9900 fails in parseOffset, since 99 is above 23; the others go to the database lookup.
  for (std::string_view bad : {"Nowhere/City", "../../etc/passwd", "/etc/passwd", "+9900", "Europe/../Europe/Berlin"})
    EXPECT_FALSE(location(bad)) << bad;
}

TEST(Zones, LocalAndSys) {
  // One star opens the Result, the other follows the pointer into the cache, where the zone stays
  // after the Result is gone.
  const Zone& ny = **location("America/New_York");
  auto at = [](int y, unsigned m, unsigned d, int h, int min) {
    return local_seconds(local_days(year(y) / m / d)) + hours(h) + minutes(min);
  };
  auto utc = [](int y, unsigned m, unsigned d, int h, int min) {
    return sys_seconds(sys_days(year(y) / m / d)) + hours(h) + minutes(min);
  };
  // A clock reading that occurs twice is the first; one in a gap is read
  // with the offset before the gap.
  EXPECT_EQ(ny.Sys(at(2007, 11, 4, 1, 30)), utc(2007, 11, 4, 5, 30));
  // 02:30 was skipped that night; with the earlier offset of -5 hours it becomes 07:30 UTC.
  EXPECT_EQ(ny.Sys(at(2007, 3, 11, 2, 30)), utc(2007, 3, 11, 7, 30));
  EXPECT_EQ(ny.Sys(at(2024, 7, 1, 9, 0)), utc(2024, 7, 1, 13, 0));
  EXPECT_EQ(ny.Local(utc(2024, 1, 1, 14, 0)), at(2024, 1, 1, 9, 0));
  // Far dates still convert.
  EXPECT_EQ(Zone::UTC().Sys(at(9999, 12, 31, 23, 59)), utc(9999, 12, 31, 23, 59));
  // Goes to an instant and back, so no offset for that far year has to be written down.
  EXPECT_EQ(ny.Local(ny.Sys(at(9999, 12, 31, 12, 0))), at(9999, 12, 31, 12, 0));
}

TEST(Zones, WindowsTable) {
  // Must change together with the table when entries are added or removed.
  EXPECT_EQ(windowsZoneCount(), 139u);
  EXPECT_EQ(windowsZone("W. Europe Standard Time"), "Europe/Berlin");
  // Where the IANA zone a Windows zone was named after left it: Chihuahua
  // went to UTC-6 in 2022, Almaty to UTC+5 in 2024.
  EXPECT_EQ(windowsZone("Mountain Standard Time (Mexico)"), "America/Mazatlan");
  EXPECT_EQ(windowsZone("Central Asia Standard Time"), "Asia/Bishkek");
  EXPECT_EQ(windowsZone("Russia Time Zone 3"), "Europe/Samara");
  EXPECT_EQ(windowsZone("UTC+12"), "Etc/GMT-12");
  EXPECT_EQ(windowsZone("Pacific Standard Time"), "America/Los_Angeles");
  EXPECT_EQ(windowsZone("UTC"), "Etc/UTC");
  EXPECT_EQ(windowsZone("w. europe standard time"), "");
}

TEST(Zones, Known) {
  struct Case {
    std::string in, want;
  };
  // UTC comes back as Etc/UTC because the Windows table is asked before location. Etc/GMT+5 does
  // not begin with a sign, so it is looked up by name, not parsed as an offset.
  const std::vector<Case> cases = {
      {"Europe/Berlin", "Europe/Berlin"}, {"W. Europe Standard Time", "Europe/Berlin"},
      {"w. europe standard time", ""},    {"Local", ""},
      {"LOCAL", ""},                      {"", ""},
      {"+0100", "+0100"},                 {"UTC", "Etc/UTC"},
      {"Etc/GMT+5", "Etc/GMT+5"},         {"Mars/Olympus", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(known(c.in), c.want) << c.in;
}

ICS feed(std::string_view timezones) {
  // Text passed in must end with a line break, or END:VCALENDAR would join its last line.
  return parseICS("BEGIN:VCALENDAR\n" + std::string(timezones) + "END:VCALENDAR\n");
}

TEST(Zones, Resolve) {
  // Latest lists its newer start first, so code that simply took the last child would give -0600
  // and fail.
  auto ics = feed(
      "BEGIN:VTIMEZONE\nTZID:Custom\nBEGIN:STANDARD\nDTSTART:19701025T030000\nTZOFFSETTO:+0100\nEND:STANDARD\n"
      "BEGIN:DAYLIGHT\nDTSTART:19700329T020000\nTZOFFSETTO:+0200\nEND:DAYLIGHT\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:Summer only\nBEGIN:DAYLIGHT\nTZOFFSETTO:+0300\nEND:DAYLIGHT\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:Seconds\nBEGIN:STANDARD\nTZOFFSETTO:+010000\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:Latest\nBEGIN:STANDARD\nDTSTART:20070101T000000\nTZOFFSETTO:-0500\nEND:STANDARD\n"
      "BEGIN:STANDARD\nDTSTART:19900101T000000\nTZOFFSETTO:-0600\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:(UTC+02:00) Broken\nBEGIN:STANDARD\nTZOFFSETTO:junk\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:Broken\nBEGIN:STANDARD\nTZOFFSETTO:junk\nEND:STANDARD\nEND:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:(UTC+03:00) Custom Display\nBEGIN:STANDARD\nTZOFFSETTO:+0400\nEND:STANDARD\n"
      "END:VTIMEZONE\n"
      "BEGIN:VTIMEZONE\nTZID:Europe/Paris\nBEGIN:STANDARD\nTZOFFSETTO:+0500\nEND:STANDARD\nEND:VTIMEZONE\n");
  // The resolver keeps pointers into ics.roots, so ics has to stay alive until the last check.
  resolver r(ics.roots);
  struct Case {
    std::string tzid, want;
  };
  // (UTC+1) x is empty because the prefix needs two minute digits after the hour, and
  // /America/New_York because only New_York is left once the first part is dropped.
  const std::vector<Case> cases = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"  Europe/Berlin ", "Europe/Berlin"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Local", ""},
      {"local", ""},
      {"/producer/2005_1/America/New_York", "America/New_York"},
      {"/America/New_York", ""},
      {"//a/Europe/Rome//", "Europe/Rome"},
      {"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna", "+0100"},
      {"(UTC+01:00) Europe/Paris", "Europe/Paris"},
      {"(UTC) Coordinated Universal Time", "+0000"},
      {"(GMT-3:30) xyz", "-0330"},
      {"(UTC+5:30) x", "+0530"},
      {"(UTC+530) x", "+0530"},
      {"(UTC+99:00) x", "+9900"},  // resolves, but never loads: the time stays floating
      {"(UTC+1) x", ""},
      {"Custom", "+0100"},
      {"Summer only", "+0300"},
      {"Seconds", "+0100"},
      {"Latest", "-0500"},
      {"(UTC+02:00) Broken", "+0200"},
      {"Broken", ""},
      {"(UTC+03:00) Custom Display", "+0400"},  // the definition wins over the prefix
      {"Europe/Paris", "Europe/Paris"},          // a known name wins over the definition
      {" Custom", ""},                           // definitions are found as written
      {"Mars/Olympus", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.resolve(c.tzid), c.want) << c.tzid;
    // The first zone call works the answer out and stores it, the second reads it from memory;
    // both must match resolve.
    EXPECT_EQ(r.zone(c.tzid), c.want) << c.tzid;
    EXPECT_EQ(r.zone(c.tzid), c.want) << c.tzid;
  }
  EXPECT_FALSE(location(r.zone("(UTC+99:00) x")));
}

}  // namespace
}  // namespace velmo::calendar
