// Friendly time-zone names ("Pacific Time (US & Canada)") over IANA zone
// ids. The owner's time zone is kept as a friendly name of this table.
// Zones are loaded with Howard Hinnant's date/tz from the system's IANA
// time-zone database; callers that work with a zone include <date/tz.h>.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace date {
class time_zone;
}

namespace velmo::zones {

struct Zone {
  std::string_view Name;     // the friendly name, unique in the table
  std::string_view IANA;     // the zone id behind it
  std::string_view Country;  // in English; empty for "International Date Line West" and "UTC"
};

// The table, in its order (several names share one zone id). Names and ids
// that the functions below return view it; it lives as long as the process.
std::span<const Zone> Table();

// The friendly name of a zone id: among the entries with that id, the one
// named after the id's city ("Europe/London" -> "London"), else the first.
std::optional<std::string_view> Name(std::string_view iana);

// A friendly name for a zone a browser reports (a friendly name or a zone
// id): the name itself, Name of the id, or else the first table zone with
// the same UTC offsets on 15 January and 15 July of `year`. Nothing for an
// empty value, "Local", a zone that does not load, or offsets no table
// zone shares.
std::optional<std::string_view> Match(std::string_view value, int year);

// The zone id behind a friendly name.
std::optional<std::string_view> IANA(std::string_view name);

// The zone with this IANA id, or the loader's error ("unknown time zone X").
// The zone lives as long as the process.
Result<const date::time_zone*> Location(std::string_view iana);

}  // namespace velmo::zones
