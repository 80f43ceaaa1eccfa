#include "zones/zones.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <date/tz.h>

namespace velmo::zones {
namespace {

using Want = std::optional<std::string_view>;

TEST(Table, EveryZoneLoads) {
  std::map<std::string_view, int> names;  // per zone id
  for (const auto& z : Table()) {
    ++names[z.IANA];
    EXPECT_TRUE(Location(z.IANA).has_value()) << z.IANA;
    EXPECT_EQ(z.Country.empty(), z.Name == "International Date Line West" || z.Name == "UTC") << z.Name;
  }
  EXPECT_EQ(Table().size(), 152u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.second > 1; }), 12);
}

TEST(Name, PrefersTheCity) {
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
  for (const auto& [value, want] : cases) EXPECT_EQ(Match(value, 2026), want) << value;
}

TEST(IANA, OfFriendlyNames) {
  EXPECT_EQ(IANA("Guadalajara"), Want("America/Mexico_City"));
  EXPECT_EQ(IANA("Mexico City"), Want("America/Mexico_City"));
  EXPECT_EQ(IANA("Nuku'alofa"), Want("Pacific/Tongatapu"));
  EXPECT_EQ(IANA("guadalajara"), std::nullopt);
}

TEST(Location, LoadsAndRefuses) {
  auto ny = Location("America/New_York");
  ASSERT_TRUE(ny.has_value());
  const auto july = date::sys_seconds{date::sys_days{date::year(2026) / 7 / 1}};
  EXPECT_EQ((*ny)->get_info(july).offset, std::chrono::hours(-4));
  EXPECT_EQ(Location("").value()->name(), "UTC");

  auto bad = Location("Not/AZone");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown time zone Not/AZone");
  EXPECT_FALSE(Location("../../etc/passwd").has_value());
}

}  // namespace
}  // namespace velmo::zones
