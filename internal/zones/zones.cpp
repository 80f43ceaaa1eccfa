/*
 * Translates between friendly zone names, IANA ids and loaded zones, all from one constant table.
 * Name goes from an id to a friendly name, IANA goes back, and Location turns an id into a zone of
 * date/tz. Match tries an exact name, then an exact id, and only then compares UTC offsets, which
 * it reads through Info so that years past the listed changes can follow the zone's closing rule.
 * Lookups scan the table front to back, so row order decides between equal candidates. The names
 * and ids handed out are views into the table, which lives as long as the program.
 */
#include "zones/zones.hpp"
#include "zones/convert.hpp"

#include <array>
#include <chrono>
#include <exception>

#include <date/tz.h>

namespace velmo::zones {
namespace {

// Each row holds a friendly name, an IANA id and a country, the last left empty for the two Etc/
// rows. Names are unique but ids are not: Guadalajara and Mexico City share America/Mexico_City.
// Moving a row can change what Name and Match return, since both fall back on the first row that
// fits.
constexpr auto kTable = std::to_array<Zone>({
    {"International Date Line West", "Etc/GMT+12", ""},
    {"American Samoa", "Pacific/Pago_Pago", "American Samoa"},
    {"Midway Island", "Pacific/Midway", "United States Minor Outlying Islands"},
    {"Hawaii", "Pacific/Honolulu", "United States"},
    {"Alaska", "America/Juneau", "United States"},
    {"Pacific Time (US & Canada)", "America/Los_Angeles", "United States"},
    {"Tijuana", "America/Tijuana", "Mexico"},
    {"Arizona", "America/Phoenix", "United States"},
    {"Mazatlan", "America/Mazatlan", "Mexico"},
    {"Mountain Time (US & Canada)", "America/Denver", "United States"},
    {"Central America", "America/Guatemala", "Guatemala"},
    {"Central Time (US & Canada)", "America/Chicago", "United States"},
    {"Chihuahua", "America/Chihuahua", "Mexico"},
    {"Guadalajara", "America/Mexico_City", "Mexico"},
    {"Mexico City", "America/Mexico_City", "Mexico"},
    {"Monterrey", "America/Monterrey", "Mexico"},
    {"Saskatchewan", "America/Regina", "Canada"},
    {"Bogota", "America/Bogota", "Colombia"},
    {"Eastern Time (US & Canada)", "America/New_York", "United States"},
    {"Indiana (East)", "America/Indiana/Indianapolis", "United States"},
    {"Lima", "America/Lima", "Peru"},
    {"Quito", "America/Lima", "Ecuador"},
    {"Atlantic Time (Canada)", "America/Halifax", "Canada"},
    {"Caracas", "America/Caracas", "Venezuela"},
    {"Georgetown", "America/Guyana", "Guyana"},
    {"La Paz", "America/La_Paz", "Bolivia"},
    {"Puerto Rico", "America/Puerto_Rico", "Puerto Rico"},
    {"Santiago", "America/Santiago", "Chile"},
    {"Newfoundland", "America/St_Johns", "Canada"},
    {"Asuncion", "America/Asuncion", "Paraguay"},
    {"Brasilia", "America/Sao_Paulo", "Brazil"},
    {"Buenos Aires", "America/Argentina/Buenos_Aires", "Argentina"},
    {"Montevideo", "America/Montevideo", "Uruguay"},
    {"Greenland", "America/Nuuk", "Greenland"},
    {"Mid-Atlantic", "Atlantic/South_Georgia", "South Georgia and the South Sandwich Islands"},
    {"Azores", "Atlantic/Azores", "Portugal"},
    {"Cape Verde Is.", "Atlantic/Cape_Verde", "Cape Verde"},
    {"Casablanca", "Africa/Casablanca", "Morocco"},
    {"Dublin", "Europe/Dublin", "Ireland"},
    {"Edinburgh", "Europe/London", "United Kingdom"},
    {"Lisbon", "Europe/Lisbon", "Portugal"},
    {"London", "Europe/London", "United Kingdom"},
    {"Monrovia", "Africa/Monrovia", "Liberia"},
    {"UTC", "Etc/UTC", ""},
    {"Amsterdam", "Europe/Amsterdam", "Netherlands"},
    {"Belgrade", "Europe/Belgrade", "Serbia"},
    {"Berlin", "Europe/Berlin", "Germany"},
    {"Bern", "Europe/Zurich", "Switzerland"},
    {"Bratislava", "Europe/Bratislava", "Slovakia"},
    {"Brussels", "Europe/Brussels", "Belgium"},
    {"Budapest", "Europe/Budapest", "Hungary"},
    {"Copenhagen", "Europe/Copenhagen", "Denmark"},
    {"Ljubljana", "Europe/Ljubljana", "Slovenia"},
    {"Madrid", "Europe/Madrid", "Spain"},
    {"Paris", "Europe/Paris", "France"},
    {"Prague", "Europe/Prague", "Czech Republic"},
    {"Rome", "Europe/Rome", "Italy"},
    {"Sarajevo", "Europe/Sarajevo", "Bosnia and Herzegovina"},
    {"Skopje", "Europe/Skopje", "North Macedonia"},
    {"Stockholm", "Europe/Stockholm", "Sweden"},
    {"Vienna", "Europe/Vienna", "Austria"},
    {"Warsaw", "Europe/Warsaw", "Poland"},
    {"West Central Africa", "Africa/Algiers", "Algeria"},
    {"Zagreb", "Europe/Zagreb", "Croatia"},
    {"Zurich", "Europe/Zurich", "Switzerland"},
    {"Athens", "Europe/Athens", "Greece"},
    {"Bucharest", "Europe/Bucharest", "Romania"},
    {"Cairo", "Africa/Cairo", "Egypt"},
    {"Harare", "Africa/Harare", "Zimbabwe"},
    {"Helsinki", "Europe/Helsinki", "Finland"},
    {"Jerusalem", "Asia/Jerusalem", "Israel"},
    {"Kaliningrad", "Europe/Kaliningrad", "Russia"},
    {"Kyiv", "Europe/Kyiv", "Ukraine"},
    {"Pretoria", "Africa/Johannesburg", "South Africa"},
    {"Riga", "Europe/Riga", "Latvia"},
    {"Sofia", "Europe/Sofia", "Bulgaria"},
    {"Tallinn", "Europe/Tallinn", "Estonia"},
    {"Vilnius", "Europe/Vilnius", "Lithuania"},
    {"Baghdad", "Asia/Baghdad", "Iraq"},
    {"Istanbul", "Europe/Istanbul", "Turkey"},
    {"Kuwait", "Asia/Kuwait", "Kuwait"},
    {"Minsk", "Europe/Minsk", "Belarus"},
    {"Moscow", "Europe/Moscow", "Russia"},
    {"Nairobi", "Africa/Nairobi", "Kenya"},
    {"Riyadh", "Asia/Riyadh", "Saudi Arabia"},
    {"St. Petersburg", "Europe/Moscow", "Russia"},
    {"Volgograd", "Europe/Volgograd", "Russia"},
    {"Tehran", "Asia/Tehran", "Iran"},
    {"Abu Dhabi", "Asia/Muscat", "United Arab Emirates"},
    {"Baku", "Asia/Baku", "Azerbaijan"},
    {"Muscat", "Asia/Muscat", "Oman"},
    {"Samara", "Europe/Samara", "Russia"},
    {"Tbilisi", "Asia/Tbilisi", "Georgia"},
    {"Yerevan", "Asia/Yerevan", "Armenia"},
    {"Kabul", "Asia/Kabul", "Afghanistan"},
    {"Almaty", "Asia/Almaty", "Kazakhstan"},
    {"Astana", "Asia/Almaty", "Kazakhstan"},
    {"Ekaterinburg", "Asia/Yekaterinburg", "Russia"},
    {"Islamabad", "Asia/Karachi", "Pakistan"},
    {"Karachi", "Asia/Karachi", "Pakistan"},
    {"Tashkent", "Asia/Tashkent", "Uzbekistan"},
    {"Chennai", "Asia/Kolkata", "India"},
    {"Kolkata", "Asia/Kolkata", "India"},
    {"Mumbai", "Asia/Kolkata", "India"},
    {"New Delhi", "Asia/Kolkata", "India"},
    {"Sri Jayawardenepura", "Asia/Colombo", "Sri Lanka"},
    {"Kathmandu", "Asia/Kathmandu", "Nepal"},
    {"Dhaka", "Asia/Dhaka", "Bangladesh"},
    {"Urumqi", "Asia/Urumqi", "China"},
    {"Rangoon", "Asia/Yangon", "Myanmar"},
    {"Bangkok", "Asia/Bangkok", "Thailand"},
    {"Hanoi", "Asia/Bangkok", "Vietnam"},
    {"Jakarta", "Asia/Jakarta", "Indonesia"},
    {"Krasnoyarsk", "Asia/Krasnoyarsk", "Russia"},
    {"Novosibirsk", "Asia/Novosibirsk", "Russia"},
    {"Beijing", "Asia/Shanghai", "China"},
    {"Chongqing", "Asia/Chongqing", "China"},
    {"Hong Kong", "Asia/Hong_Kong", "Hong Kong"},
    {"Irkutsk", "Asia/Irkutsk", "Russia"},
    {"Kuala Lumpur", "Asia/Kuala_Lumpur", "Malaysia"},
    {"Perth", "Australia/Perth", "Australia"},
    {"Singapore", "Asia/Singapore", "Singapore"},
    {"Taipei", "Asia/Taipei", "Taiwan"},
    {"Ulaanbaatar", "Asia/Ulaanbaatar", "Mongolia"},
    {"Osaka", "Asia/Tokyo", "Japan"},
    {"Sapporo", "Asia/Tokyo", "Japan"},
    {"Seoul", "Asia/Seoul", "South Korea"},
    {"Tokyo", "Asia/Tokyo", "Japan"},
    {"Yakutsk", "Asia/Yakutsk", "Russia"},
    {"Adelaide", "Australia/Adelaide", "Australia"},
    {"Darwin", "Australia/Darwin", "Australia"},
    {"Brisbane", "Australia/Brisbane", "Australia"},
    {"Canberra", "Australia/Canberra", "Australia"},
    {"Guam", "Pacific/Guam", "Guam"},
    {"Hobart", "Australia/Hobart", "Australia"},
    {"Melbourne", "Australia/Melbourne", "Australia"},
    {"Port Moresby", "Pacific/Port_Moresby", "Papua New Guinea"},
    {"Sydney", "Australia/Sydney", "Australia"},
    {"Vladivostok", "Asia/Vladivostok", "Russia"},
    {"Magadan", "Asia/Magadan", "Russia"},
    {"New Caledonia", "Pacific/Noumea", "New Caledonia"},
    {"Solomon Is.", "Pacific/Guadalcanal", "Solomon Islands"},
    {"Srednekolymsk", "Asia/Srednekolymsk", "Russia"},
    {"Auckland", "Pacific/Auckland", "New Zealand"},
    {"Fiji", "Pacific/Fiji", "Fiji"},
    {"Kamchatka", "Asia/Kamchatka", "Russia"},
    {"Marshall Is.", "Pacific/Majuro", "Marshall Islands"},
    {"Wellington", "Pacific/Auckland", "New Zealand"},
    {"Chatham Is.", "Pacific/Chatham", "New Zealand"},
    {"Nuku'alofa", "Pacific/Tongatapu", "Tonga"},
    {"Samoa", "Pacific/Apia", "Samoa"},
    {"Tokelau Is.", "Pacific/Fakaofo", "Tokelau"},
});

// Compares each pair of rows once, at compile time. ByName stops at the first hit, so a second row
// with the same name could never be reached through it.
constexpr bool NamesUnique() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    for (std::size_t j = i + 1; j < kTable.size(); ++j)
      if (kTable[i].Name == kTable[j].Name) return false;
  return true;
}
// Adding or removing a row stops the build until this count is changed with it.
static_assert(kTable.size() == 152);
static_assert(NamesUnique(), "every friendly name appears once");

// The comparison is exact, case included, and the result is null when no row has the name. The
// pointer leads into kTable, so it stays valid and is not the caller's to free.
const Zone* ByName(std::string_view name) {
  for (const auto& z : kTable)
    if (z.Name == name) return &z;
  return nullptr;
}

// The zone's UTC offset at an instant.
std::chrono::seconds Offset(const date::time_zone* z, date::sys_seconds t) { return Info(z, t).offset; }

}  // namespace

std::span<const Zone> Table() { return kTable; }

// An id without a slash is taken whole as the city, because rfind then gives npos and adding 1
// wraps to 0. The id itself must equal a row's: "UTC" finds nothing here, as the table lists
// "Etc/UTC".
std::optional<std::string_view> Name(std::string_view iana) {
  // The city: after the last "/", with blanks for "_".
  std::string city(iana.substr(iana.rfind('/') + 1));
  for (char& c : city)
    if (c == '_') c = ' ';
  // Remembers the first row with this id while the scan goes on looking for one named after the
  // city.
  const Zone* first = nullptr;
  for (const auto& z : kTable) {
    if (z.IANA != iana) continue;
    // The city's own row wins over earlier ones: Asia/Tokyo gives "Tokyo" although Osaka comes
    // first. The row's name is returned rather than the equal `city`, a local string that a view
    // would outlive.
    if (z.Name == city) return z.Name;
    if (!first) first = &z;
  }
  // Reached when no row with the id is named after its city, as with America/Los_Angeles, which
  // gives "Pacific Time (US & Canada)".
  if (first) return first->Name;
  return std::nullopt;
}

// Accepts a friendly name or an IANA id and returns a friendly name from the table. `year` matters
// only for the comparison of offsets, since a zone's rules can differ from year to year.
std::optional<std::string_view> Match(std::string_view value, int year) {
  if (const Zone* z = ByName(value)) return z->Name;
  if (auto name = Name(value)) return name;
  // Location would accept both of these, as UTC and as the machine's zone, and the offsets would
  // then pick a name for a value that names no particular zone.
  if (value.empty() || value == "Local") return std::nullopt;
  auto zone = Location(value);
  if (!zone) return std::nullopt;
  const auto y = date::year(year);
  // Midnight UTC in mid-January and mid-July, one in each half of the year, so that summer time
  // shows as a difference in either hemisphere. Sydney is at +11 and then +10, while Brisbane
  // stays at +10.
  const date::sys_seconds jan{date::sys_days{y / 1 / 15}};
  const date::sys_seconds jul{date::sys_days{y / 7 / 15}};
  const auto wantJan = Offset(*zone, jan), wantJul = Offset(*zone, jul);
  for (const auto& z : kTable) {
    // A row whose id date/tz can't find is passed over, so one missing zone doesn't end the
    // search.
    auto loaded = Location(z.IANA);
    if (!loaded) continue;
    // Both offsets have to agree, and the first such row is taken. Under current US rules
    // US/Pacific, an id the table lacks, has -8 and -7 hours and gets "Pacific Time (US &
    // Canada)", which stands before Tijuana. A zone at -7 in both months gets "Arizona", not
    // Mountain Time with its -7 and -6.
    if (Offset(*loaded, jan) == wantJan && Offset(*loaded, jul) == wantJul) return z.Name;
  }
  return std::nullopt;
}

// Takes friendly names only and does no matching by offset, so an id such as "Europe/Paris" gives
// nullopt.
std::optional<std::string_view> IANA(std::string_view name) {
  if (const Zone* z = ByName(name)) return z->IANA;
  return std::nullopt;
}

// The zone belongs to date/tz's database, so callers keep the pointer without freeing it. date/tz
// reports an unknown id by throwing, which is turned into a failed Result here; Match relies on
// that to skip rows.
Result<const date::time_zone*> Location(std::string_view iana) {
  try {
    // As zone loaders commonly do: the empty id is UTC, "Local" the machine's zone.
    if (iana.empty()) return date::locate_zone("UTC");
    // This answer depends on the host, so the same id can give different zones on two machines.
    if (iana == "Local") return date::current_zone();
    return date::locate_zone(iana);
  } catch (const std::exception&) {
    return Fail(Errorf("unknown time zone {}", iana));
  }
}

}  // namespace velmo::zones
