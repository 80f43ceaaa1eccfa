// Instants and clock readings in a zone. A zone's TZif file lists its
// changes up to a point (2037 in Debian's files) and ends with the rule that
// continues it (a POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3");
// date/tz reads only the listed changes, so past the last one these apply
// the rule. Every conversion between local times and instants goes through
// the two Info functions.
#pragma once

#include <chrono>
#include <type_traits>

#include <date/tz.h>

namespace velmo::zones {

// The zone's offset, saving and abbreviation in force at an instant.
date::sys_info Info(const date::time_zone* zone, date::sys_seconds t);
// What a clock reading is in the zone: unique, in a gap or read twice.
date::local_info Info(const date::time_zone* zone, date::local_seconds t);

// The clock reading at an instant.
template <class D>
date::local_time<std::common_type_t<D, std::chrono::seconds>> ToLocal(const date::time_zone* zone,
                                                                       std::chrono::sys_time<D> t) {
  auto info = Info(zone, std::chrono::floor<std::chrono::seconds>(t));
  return date::local_time<std::common_type_t<D, std::chrono::seconds>>((t + info.offset).time_since_epoch());
}

// The instant of a clock reading, as date/tz's to_sys with `choose`: a
// reading read twice is the earlier or the later one, one in a gap is the
// instant the gap begins.
template <class D>
std::chrono::sys_time<std::common_type_t<D, std::chrono::seconds>> ToSys(const date::time_zone* zone,
                                                                         date::local_time<D> t, date::choose choose) {
  using S = std::chrono::sys_time<std::common_type_t<D, std::chrono::seconds>>;
  auto info = Info(zone, std::chrono::floor<std::chrono::seconds>(t));
  if (info.result == date::local_info::nonexistent) return S(info.first.end);
  if (info.result == date::local_info::ambiguous && choose == date::choose::latest)
    return S(t.time_since_epoch() - info.second.offset);
  return S(t.time_since_epoch() - info.first.offset);
}

}  // namespace velmo::zones
