#include "undo/undo.hpp"

#include <fmt/format.h>

#include "jobs/jobs.hpp"

namespace velmo::undo {

bool Restorable(Time deletedAt, Time now) { return deletedAt >= now - kWindow; }

Status SchedulePurge(const db::Tx& tx) {
  using namespace std::chrono;
  // More than 26 and at most 27 seconds after the deletion, on a whole second.
  const auto at = floor<seconds>(tx.Now() + seconds(26)) + seconds(1);
  const std::string key = fmt::format("{}:{}", kPurgeKind, at.time_since_epoch().count());
  return jobs::Enqueue(tx, kPurgeKind, jobs::At(time_point_cast<milliseconds>(at)), jobs::Unique(key));
}

}  // namespace velmo::undo
