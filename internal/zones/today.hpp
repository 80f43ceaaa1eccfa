// The owner's calendar day. Stores that reason in the owner's dates hold an
// OwnerToday, which the composition root fills: it reads the owner's zone on
// the caller's transaction and never fails (UTC when the owner or the zone
// can't be read), so no store opens a second transaction for it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/time.hpp"

namespace date {
class time_zone;
}
namespace velmo::db {
class Tx;
}

namespace velmo::zones {

struct Today {
  std::chrono::sys_days date{};           // the local date, as midnight UTC
  const date::time_zone* zone = nullptr;  // where it was read; never null from TodayIn

  // "YYYY-MM-DD".
  std::string Text() const;
};

// The date at `now` in `zone` (UTC when null).
Today TodayIn(const date::time_zone* zone, Time now);

// UTC, loaded once.
const date::time_zone* UTC();

using OwnerToday = std::function<Today(const db::Tx&)>;

}  // namespace velmo::zones
