// Deleting, restoring and purging tasks and task lists: a deletion hides the
// record (and a list's tasks with it) for the undo window, a restore within
// it brings it back, and the purge removes what the window has passed.
#include <fmt/format.h>

#include "sync/sync.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"
#include "undo/undo.hpp"

namespace velmo::tasks {

// Loads the task before the update, because projectMoved needs the title and project home it had
// until now. Every step runs in the caller's tx, and the first TRY that fails returns its error
// and skips the rest.
Status Store::SoftDelete(const db::Tx& tx, const std::string& id) const {
  auto t = TRY(loadTask(tx, id));
  // A row that doesn't meet kLive keeps its deleted_at. The zero row count then gives NotFound at
  // the next check, before a session is ended or a sync record written.
  auto r = TRY(tx.Exec(fmt::format("UPDATE tasks SET deleted_at = ?, updated_at = ? WHERE id = ? AND {}", kLive),
                       tx.Now(), tx.Now(), id));
  if (!r.rowsAffected || !t) return Fail(api::NotFound());
  TRY(projectMoved(tx, id, t->title, t->homes[kProjectHome], std::nullopt));
  const db::Arg a[] = {db::Arg(id)};
  TRY(endSessions(tx, "task_id = ?", a));
  TRY(sync::Record(tx, "task", {std::string_view(id)}));
  TRY(Hooks.changed(tx, {id}));
  return undo::SchedulePurge(tx);
}

// The counterpart of SoftDelete: projectMoved gets its two homes in reverse, and the sync record
// is revoked. A task whose home is still deleted can't come back alone, so the list has to be
// restored first. A task that isn't deleted returns success without a write.
Status Store::Restore(const db::Tx& tx, const std::string& id) const {
  auto t = TRY(loadTask(tx, id));
  if (!t || t->homeDeleted) return Fail(api::NotFound());
  if (!t->deletedAt) return {};
  if (!undo::Restorable(db::Time(*t->deletedAt), tx.Now())) return Fail(api::NotFound());
  TRY(tx.Exec("UPDATE tasks SET deleted_at = NULL, updated_at = ? WHERE id = ?", tx.Now(), id));
  TRY(projectMoved(tx, id, t->title, std::nullopt, t->homes[kProjectHome]));
  TRY(sync::Revoke(tx, "task", {std::string_view(id)}));
  return Hooks.changed(tx, {id});
}

// Hiding and showing a home's tasks ------------------------------------------

Status hideHome(const Store& s, const db::Tx& tx, std::string_view column, const std::string& id, bool hide) {
  // Collected before the flag changes, and without tasks that were deleted on their own.
  // SoftDelete already recorded those, and they must stay deleted when the home returns.
  auto ids = TRY(db::SelectIDs(tx, fmt::format("SELECT id FROM tasks WHERE {} = ? AND deleted_at IS NULL ORDER BY id", column),
                           std::vector<db::Arg>{db::Arg(id)}));
  // The flag goes on every task of the home, individually deleted ones included, so Restore
  // refuses them too while the home is gone. The column name is formatted into the SQL, so it must
  // be a fixed name and never request input.
  TRY(tx.Exec(fmt::format("UPDATE tasks SET home_deleted = ? WHERE {} = ?", column), hide ? 1 : 0, id));
  if (hide) {
    const db::Arg a[] = {db::Arg(id)};
    TRY(endSessions(tx, fmt::format("task_id IN (SELECT id FROM tasks WHERE {} = ?)", column), a));
  }
  // This return must stay below the flag update: a home whose tasks were all deleted individually
  // yields no ids but still needs its rows flagged.
  if (ids.empty()) return {};
  TRY(Touch(tx, ids));
  if (hide)
    TRY(sync::Record(tx, "task", ids));
  else
    TRY(sync::Revoke(tx, "task", ids));
  return s.Hooks.changed(tx, ids);
}

Status Store::SoftDeleteList(const db::Tx& tx, const std::string& id) const {
  auto r = TRY(tx.Exec("UPDATE task_lists SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                       tx.Now(), tx.Now(), id));
  if (!r.rowsAffected) return Fail(api::NotFound());
  TRY(sync::Record(tx, "task_list", {std::string_view(id)}));
  TRY(hideHome(*this, tx, "task_list_id", id, true));
  return undo::SchedulePurge(tx);
}

// Brings the list back first and shows its tasks last. A list that isn't deleted returns success
// unchanged, so repeating a restore does no harm to its name.
Status Store::RestoreList(const db::Tx& tx, const std::string& id) const {
  std::string name;
  OptMs deletedAt;
  auto st = tx.QueryRow("SELECT name, deleted_at FROM task_lists WHERE id = ?", id).Scan(name, deletedAt);
  if (!st) return st.error().Is(db::ErrNoRows()) ? Fail(api::NotFound()) : st;
  if (!deletedAt) return {};
  if (!undo::Restorable(db::Time(*deletedAt), tx.Now())) return Fail(api::NotFound());
  // While the list was deleted another may have taken its name, in which case "Home chores" comes
  // back as "Home chores (2)".
  if (TRY(listNameTaken(tx, name, id))) name = TRY(freeListName(tx, name));
  // name_key and sort_key derive from name, so all three are written together.
  auto up = tx.Exec("UPDATE task_lists SET deleted_at = NULL, name = ?, name_key = ?, sort_key = ?, updated_at = ? "
                    "WHERE id = ?",
                    name, nameKey(name), text::Fold(name), tx.Now(), id);
  if (!up) return Fail(listConstraintProblem(up.error()));
  TRY(sync::Revoke(tx, "task_list", {std::string_view(id)}));
  return hideHome(*this, tx, "task_list_id", id, false);
}

// Purging ---------------------------------------------------------------------

Status purgeTasks(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  TRY(sync::Record(tx, "task", ids));
  TRY(forget(s, tx, ids));
  TRY(tx.ExecArgs(fmt::format("DELETE FROM tasks WHERE id IN ({})", db::Marks(ids.size())), db::TextArgs(ids)));
  return {};
}

// Checks the row again inside the write transaction, since PurgeDue picked the id in an earlier
// read and the list may have been restored or removed since. False means nothing was purged.
static Result<bool> purgeList(const Store& s, const db::Tx& tx, const std::string& id) {
  OptMs deletedAt;
  auto st = tx.QueryRow("SELECT deleted_at FROM task_lists WHERE id = ?", id).Scan(deletedAt);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return false;
    return Fail(st.error());
  }
  if (!deletedAt || undo::Restorable(db::Time(*deletedAt), tx.Now())) return false;
  // No condition on deleted_at: the list takes all its tasks along, whether or not they were
  // deleted on their own.
  TRY(purgeTasks(s, tx, TRY(db::SelectIDs(tx, "SELECT id FROM tasks WHERE task_list_id = ? ORDER BY id",
                                      std::vector<db::Arg>{db::Arg(id)}))));
  // Runs while the list's row still exists, but after its tasks are gone.
  TRY(s.Hooks.ListPurged.Run(tx, id));
  TRY(tx.Exec("DELETE FROM task_lists WHERE id = ?", id));
  return true;
}

static Result<bool> purgeTask(const Store& s, const db::Tx& tx, const std::string& id) {
  OptMs deletedAt;
  auto st = tx.QueryRow("SELECT deleted_at FROM tasks WHERE id = ?", id).Scan(deletedAt);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return false;
    return Fail(st.error());
  }
  if (!deletedAt || undo::Restorable(db::Time(*deletedAt), tx.Now())) return false;
  TRY(purgeTasks(s, tx, {id}));
  return true;
}

// Finds the due ids in one read, then purges each in its own write transaction. An error ends the
// pass at that id. The result counts purged lists and individually purged tasks, not the tasks
// that went with a list.
Result<int> Store::PurgeDue(const Context& ctx) const {
  std::int64_t cutoff = db::Millis(DB->Now()) - std::chrono::duration_cast<std::chrono::milliseconds>(undo::kWindow).count();
  std::vector<std::string> lists, tasks;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    lists = TRY(db::SelectIDs(tx, "SELECT id FROM task_lists WHERE deleted_at < ? ORDER BY id",
                          std::vector<db::Arg>{db::Arg(cutoff)}));
    tasks = TRY(db::SelectIDs(tx, "SELECT id FROM tasks WHERE deleted_at < ? ORDER BY id",
                          std::vector<db::Arg>{db::Arg(cutoff)}));
    return {};
  }));
  int n = 0;
  for (const auto& id : lists) {
    bool purged = false;
    auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
      purged = TRY(purgeList(*this, tx, id));
      return {};
    });
    if (!st) return Fail(st.error());
    n += purged;
  }
  // Lists went first, so a task that was due itself and also belonged to a purged list has no row
  // left here; purgeTask returns false and it isn't counted.
  for (const auto& id : tasks) {
    bool purged = false;
    auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
      purged = TRY(purgeTask(*this, tx, id));
      return {};
    });
    if (!st) return Fail(st.error());
    n += purged;
  }
  return n;
}

}  // namespace velmo::tasks
