// The undo window. A soft-deleted record can be restored for 25 seconds; a
// purge job queued for just after that removes it for good (the periodic
// purge every 10 minutes catches whatever one run leaves).
//
//   // delete, in one write transaction:
//   TRY(tx.Exec("UPDATE tasks SET deleted_at = ? WHERE id = ?", tx.Now(), id));
//   TRY(sync::Record(tx, "task", {id}));
//   TRY(undo::SchedulePurge(tx));
//   // restore:
//   if (!undo::Restorable(deletedAt, tx.Now())) return Fail(...);
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "db/db.hpp"

namespace velmo::undo {

// How long a deleted record can be restored.
inline constexpr std::chrono::seconds kWindow{25};
// The job kind that removes records whose window has passed.
inline constexpr std::string_view kPurgeKind = "purge_deleted_records";

// True while a record deleted at `deletedAt` can be restored at `now`: up to
// and including exactly 25 seconds after the deletion.
bool Restorable(Time deletedAt, Time now);

// Queues the purge job for the whole second just after the window, shared
// by every deletion whose purge falls in that second.
Status SchedulePurge(const db::Tx& tx);

}  // namespace velmo::undo
