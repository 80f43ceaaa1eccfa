/*
 * Finds the calendar day a zone's clock shows at an instant and prints it with zero-padded fields.
 */
#include "zones/today.hpp"
#include "zones/convert.hpp"

#include <date/tz.h>
#include <fmt/format.h>

namespace velmo::zones {

namespace chr = std::chrono;

std::string Today::Text() const {
  chr::year_month_day ymd(date);
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

const date::time_zone* UTC() {
  static const date::time_zone* z = date::locate_zone("Etc/UTC");
  return z;
}

// In a zone at +02:00, 23:30 UTC on the 1st reads 01:30, which floors to the 2nd.
Today TodayIn(const date::time_zone* zone, Time now) {
  if (!zone) zone = UTC();
  auto local = ToLocal(zone, now);
  return Today{chr::sys_days(chr::floor<chr::days>(local).time_since_epoch()), zone};
}

}  // namespace velmo::zones
