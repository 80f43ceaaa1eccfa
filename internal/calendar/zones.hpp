// Time zones of feeds: the zone a TZID stands for (an IANA name, a Windows
// name, a producer's path before an IANA name, a display name with an
// offset, or the feed's own VTIMEZONE), and loading zones by name with a
// process-wide cache. A resolved name is an IANA name or a fixed offset
// written +HHMM / -HHMM; an unknown zone resolves to nothing, and the time
// is then read as a floating clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "calendar/ics.hpp"

namespace date {
class time_zone;
}

namespace velmo::calendar {

// A loaded zone: an IANA zone or a fixed offset from UTC.
class Zone {
 public:
  Zone(std::string name, const date::time_zone* tz) : name_(std::move(name)), tz_(tz) {}
  Zone(std::string name, std::chrono::seconds fixed) : name_(std::move(name)), fixed_(fixed) {}
  static const Zone& UTC();

  const std::string& Name() const { return name_; }
  // The offset from UTC in force at an instant.
  std::chrono::seconds Offset(std::chrono::sys_seconds t) const;
  // The clock reading at an instant.
  std::chrono::local_seconds Local(std::chrono::sys_seconds t) const {
    return std::chrono::local_seconds((t + Offset(t)).time_since_epoch());
  }
  // The instant of a clock reading: a reading that occurs twice is the
  // first; one that falls into a gap is read with the offset before the gap.
  std::chrono::sys_seconds Sys(std::chrono::local_seconds l) const;

 private:
  std::string name_;
  const date::time_zone* tz_ = nullptr;
  std::chrono::seconds fixed_{0};
};

// The zone of a resolved name, loaded once per process: "+0530" is a fixed
// zone named "UTC+0530", the empty name and "UTC" are UTC, anything else is
// looked up in the IANA database by name (never as a path). Failures are
// not cached.
Result<const Zone*> location(std::string_view name);

// "+HHMM" or "+HHMMSS" (or -) as signed seconds; else "bad offset \"x\"".
Result<int> parseOffset(std::string_view s);

// The loadable zone name a name stands for (a Windows name through CLDR's
// table, or a name location loads), or empty; "Local" in any case is empty.
std::string known(std::string_view name);

// The IANA name of a Windows zone identifier (exact match), or empty.
std::string_view windowsZone(std::string_view name);
std::size_t windowsZoneCount();

// A VTIMEZONE's standard offset as +HHMM / -HHMM: the TZOFFSETTO of its
// latest STANDARD (else DAYLIGHT) child with a valid offset; empty if none.
std::string standardOffset(const Component& vtimezone);

// Resolves the TZIDs of one feed read; each distinct TZID text once.
class resolver {
 public:
  explicit resolver(const std::vector<Component>& roots);
  // The zone name for a TZID, or empty; remembered.
  const std::string& zone(std::string_view tzid);
  // The same without the memory.
  std::string resolve(std::string_view tzid) const;

 private:
  std::unordered_map<std::string, const Component*> vtimezones_;
  std::unordered_map<std::string, std::string> seen_;
};

inline resolver newResolver(const std::vector<Component>& roots) { return resolver(roots); }

}  // namespace velmo::calendar
