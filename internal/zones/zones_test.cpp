/*
 * Checks the zone table with its name and id lookups, then the conversions between clock readings
 * and instants. The lookup tests compare fixed inputs with exact results, so they depend on the
 * table's order as well as its contents. The conversion tests load zones through Location and
 * parse their times with Reading and Instant. The last test goes further: it writes zone names and
 * instants to a temporary directory, has a Python script compute the offsets, and compares them
 * with Info for each zone the script reports.
 */
#include "zones/zones.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <date/tz.h>

#include "testutil/testutil.hpp"
#include "zones/convert.hpp"

namespace velmo::zones {
namespace {

using Want = std::optional<std::string_view>;

TEST(Table, EveryZoneLoads) {
  std::map<std::string_view, int> names;  // per zone id
  for (const auto& z : Table()) {
    ++names[z.IANA];
    EXPECT_TRUE(Location(z.IANA).has_value()) << z.IANA;
    // Comparing the two booleans checks both directions: these two names must lack a country, and
    // every other entry must have one.
    EXPECT_EQ(z.Country.empty(), z.Name == "International Date Line West" || z.Name == "UTC") << z.Name;
  }
  EXPECT_EQ(Table().size(), 152u);
  // Counts the zone ids that stand behind more than one friendly name, so adding or dropping an
  // alias fails here even if the table's size stays the same.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.second > 1; }), 12);
}

TEST(Name, PrefersTheCity) {
  // "Indiana (East)" covers the fallback: no entry with that id is named after Indianapolis, so
  // the first one is returned.
  const std::vector<std::pair<std::string, Want>> cases = {
      {"Asia/Kolkata", "Kolkata"},
      {"Europe/London", "London"},
      {"America/Mexico_City", "Mexico City"},
      {"America/Indiana/Indianapolis", "Indiana (East)"},
      {"Etc/UTC", "UTC"},
      {"Asia/Tokyo", "Tokyo"},
      {"Pacific/Auckland", "Auckland"},
      {"Europe/Zurich", "Zurich"},
      {"Mars/Olympus_Mons", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(Name(id), want) << id;
}

TEST(Match, NamesIdsAndOffsets) {
  // "Asia/Calcutta" is matched by offsets, so it gives "Chennai", the first table zone at +5:30,
  // whereas Name gives "Kolkata" for "Asia/Kolkata". Lord Howe shifts by only half an hour in
  // summer and Kiritimati is at +14:00, which no table zone shares.
  const std::vector<std::pair<std::string, Want>> cases = {
      {"UTC", "UTC"},
      {"Pacific Time (US & Canada)", "Pacific Time (US & Canada)"},
      {"Europe/Berlin", "Berlin"},
      {"US/Eastern", "Eastern Time (US & Canada)"},
      {"Asia/Calcutta", "Chennai"},
      {"America/Boise", "Mountain Time (US & Canada)"},
      {"Local", std::nullopt},
      {"", std::nullopt},
      {"Not/AZone", std::nullopt},
      {"Australia/Lord_Howe", std::nullopt},
      {"Pacific/Kiritimati", std::nullopt},
  };
  // The fixed year keeps the offset comparison independent of the day the test runs.
  for (const auto& [value, want] : cases) EXPECT_EQ(Match(value, 2026), want) << value;
}

TEST(IANA, OfFriendlyNames) {
  EXPECT_EQ(IANA("Guadalajara"), Want("America/Mexico_City"));
  EXPECT_EQ(IANA("Mexico City"), Want("America/Mexico_City"));
  EXPECT_EQ(IANA("Nuku'alofa"), Want("Pacific/Tongatapu"));
  // Lookup is case-sensitive.
  EXPECT_EQ(IANA("guadalajara"), std::nullopt);
}

TEST(Location, LoadsAndRefuses) {
  auto ny = Location("America/New_York");
  ASSERT_TRUE(ny.has_value());
  const auto july = date::sys_seconds{date::sys_days{date::year(2026) / 7 / 1}};
  EXPECT_EQ((*ny)->get_info(july).offset, std::chrono::hours(-4));
  // An empty id loads UTC rather than failing, although Name and Match return nothing for it.
  EXPECT_EQ(Location("").value()->name(), "UTC");

  auto bad = Location("Not/AZone");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown time zone Not/AZone");
  EXPECT_FALSE(Location("../../etc/passwd").has_value());
}

// "2038-07-10 09:00" as a clock reading.
date::local_seconds Reading(const std::string& text) {
  std::istringstream in(text);
  date::local_seconds t;
  in >> date::parse("%F %R", t);
  EXPECT_FALSE(in.fail()) << text;
  return t;
}
// Takes the same text as UTC by reusing the reading's count since the epoch, with no zone
// involved.
date::sys_seconds Instant(const std::string& text) {
  return date::sys_seconds(Reading(text).time_since_epoch());
}

TEST(Convert, ClockReadingsAndInstantsPastTheListedChanges) {
  struct Case {
    std::string zone, reading, earliest, latest;  // the instants in UTC; latest empty: as earliest
  };
  // Berlin in July is at +2:00, so 09:00 there is 07:00 UTC. In the October overlap 02:30 occurs
  // twice: at +2:00 it is 00:30 UTC, at +1:00 it is 01:30 UTC.
  const Case cases[] = {
      {"Europe/Berlin", "2026-07-10 09:00", "2026-07-10 07:00", ""},
      {"Europe/Berlin", "2037-07-10 09:00", "2037-07-10 07:00", ""},
      {"Europe/Berlin", "2038-07-10 09:00", "2038-07-10 07:00", ""},
      {"Europe/Berlin", "2040-07-10 10:00", "2040-07-10 08:00", ""},
      {"Europe/Berlin", "2040-01-10 10:00", "2040-01-10 09:00", ""},
      {"America/New_York", "2045-07-04 12:00", "2045-07-04 16:00", ""},
      {"Australia/Sydney", "2041-01-15 09:00", "2041-01-14 22:00", ""},
      {"Australia/Sydney", "2041-07-15 09:00", "2041-07-14 23:00", ""},
      {"Asia/Tokyo", "2050-05-01 09:00", "2050-05-01 00:00", ""},
      // In the spring gap the instant the gap begins; in the autumn overlap
      // the first or the second reading.
      {"America/New_York", "2039-03-13 02:30", "2039-03-13 07:00", ""},
      {"Europe/Berlin", "2039-10-30 02:30", "2039-10-30 00:30", "2039-10-30 01:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.reading);
    auto zone = Location(c.zone);
    ASSERT_TRUE(zone.has_value());
    auto at = Reading(c.reading);
    EXPECT_EQ(date::format("%F %R", ToSys(*zone, at, date::choose::earliest)), c.earliest);
    EXPECT_EQ(date::format("%F %R", ToSys(*zone, at, date::choose::latest)), c.latest.empty() ? c.earliest : c.latest);
    // Only a unique reading is converted back: one inside the gap never appears on the clock, so
    // its instant reads differently.
    if (Info(*zone, at).result == date::local_info::unique)
      EXPECT_EQ(date::format("%F %R", ToLocal(*zone, Instant(c.earliest))), c.reading);
  }
}

// Past their listed changes zones follow the rule that closes their files,
// as Python's zoneinfo reads it.
TEST(Convert, OffsetsPastTheListedChangesAgreeWithZoneinfo) {
  if (!testutil::Have("python3")) GTEST_SKIP() << "python3 is missing";
  testutil::TempDir dir;
  std::vector<const date::time_zone*> all;
  {
    // The inner block closes the stream, so the names are flushed to disk before the script opens
    // the file.
    std::ofstream names(dir / "zones");
    for (const auto& z : date::get_tzdb().zones) {
      all.push_back(&z);
      names << z.name() << "\n";
    }
  }
  // Every 19th day at noon, 2036 to 2080: every season in turn.
  std::vector<date::sys_seconds> instants;
  {
    std::ofstream out(dir / "instants");
    for (auto t = Instant("2036-01-01 12:00"); t < Instant("2081-01-01 00:00"); t += date::days(19)) {
      instants.push_back(t);
      out << t.time_since_epoch().count() << "\n";
    }
  }
  const auto script = testutil::SourceDir() / "internal/zones/testdata/offsets.py";
  std::istringstream lines(testutil::Shell("python3 " + script.string() + " " + (dir / "zones").string() + " " +
                                           (dir / "instants").string()));
  std::map<std::string, std::vector<long>> want;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    // Offsets follow the name in the order of the instants, in seconds; extraction fails at the
    // end of the line and ends the loop.
    for (long o; in >> o;) want[name].push_back(o);
  }
  // Zones absent from the script's output are skipped below, so without this floor a nearly empty
  // output would leave most zones uncompared.
  ASSERT_GT(want.size(), 300u) << "zoneinfo read the zones";
  // Compared as an exact set at the end, so the test fails if another zone differs and also if a
  // listed one begins to agree.
  std::set<std::string> differ;
  for (const auto* z : all) {
    auto it = want.find(std::string(z->name()));
    if (it == want.end()) continue;
    // The loop below indexes both lists by the same position, so their lengths must match first.
    ASSERT_EQ(it->second.size(), instants.size()) << z->name();
    for (std::size_t i = 0; i < instants.size(); ++i) {
      if (Info(z, instants[i]).offset.count() != it->second[i]) {
        differ.insert(std::string(z->name()));
        break;
      }
    }
  }
  // Greenland's rule starts and ends summer time at -1:00 and 0:00 local
  // time, a negative time of day that date/ptz.h doesn't read: these keep
  // the offsets of their last listed change.
  EXPECT_EQ(differ, (std::set<std::string>{"America/Godthab", "America/Nuuk", "America/Scoresbysund"}));
}

}  // namespace
}  // namespace velmo::zones
