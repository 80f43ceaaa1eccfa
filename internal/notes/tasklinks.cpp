// Task links: the many-to-many links of notes and tasks, written only here;
// the tasks store reaches them through the four functions FollowTasks
// gives it. Links to a deleted note stay for its restore but show nowhere.
#include <fmt/format.h>

#include <algorithm>

#include "notes/internal.hpp"
#include "tasks/tasks.hpp"

namespace velmo::notes {

// Maps each task to its live notes, oldest link first. A task without any has no entry, so callers
// must treat a missing key as an empty list.
Result<std::map<std::string, std::vector<std::string>>> taskNoteIDs(const db::Tx& tx,
                                                                   const std::vector<std::string>& tasks) {
  std::map<std::string, std::vector<std::string>> out;
  // Returns before the query is built, as there would be no placeholders to put in the IN list.
  if (tasks.empty()) return out;
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT l.task_id, l.note_id FROM note_tasks l JOIN notes n ON n.id = "
                                           "l.note_id WHERE n.deleted_at IS NULL AND l.task_id IN ({}) ORDER BY "
                                           "l.task_id, l.created_at, l.note_id",
                                           db::Marks(tasks.size())),
                               db::TextArgs(tasks)));
  while (TRY(rows.Next())) {
    std::string task, note;
    TRY(rows.Scan(task, note));
    out[task].push_back(std::move(note));
  }
  return out;
}

// The inner list holds messages for the user and is empty when the ids pass; a database failure
// travels in the Result instead.
Result<std::vector<std::string>> checkTaskNotes(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  auto live = TRY(LiveIDs(tx, ids));
  if (live.size() != ids.size()) return std::vector<std::string>{"include one that was deleted; remove it and try again"};
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> noteTaskIDs(const db::Tx& tx, const std::string& id) {
  const db::Arg a[] = {db::Arg(id)};
  return idList(tx,
                "SELECT l.task_id FROM note_tasks l JOIN notes n ON n.id = l.note_id WHERE l.note_id = ? AND "
                "n.deleted_at IS NULL",
                a);
}

// Makes the task's links to live notes equal to the wanted ones; the notes
// whose link changed, additions first.
static Result<std::vector<std::string>> setNotes(const db::Tx& tx, const std::string& task,
                                                 const std::vector<std::string>& wanted) {
  const db::Arg a[] = {db::Arg(task)};
  // Only links to live notes count as current. A link to a deleted note is thus never seen as
  // surplus by the removal loop below and survives for a restore. With current A, B and wanted B,
  // C, the result is C, A: C inserted, A removed.
  auto current = TRY(idList(tx,
                            "SELECT l.note_id FROM note_tasks l JOIN notes n ON n.id = l.note_id WHERE l.task_id = ? "
                            "AND n.deleted_at IS NULL ORDER BY l.created_at, l.note_id",
                            a));
  // Wanted ids that aren't live are dropped here without an error.
  auto live = TRY(LiveIDs(tx, wanted));
  std::int64_t now = UnixMillis(tx.Now());
  std::vector<std::string> changed;
  for (const auto& id : live) {
    if (std::find(current.begin(), current.end(), id) != current.end()) continue;
    // Guards against an id given twice, which would otherwise be reported as changed twice.
    if (std::find(changed.begin(), changed.end(), id) != changed.end()) continue;
    changed.push_back(id);
    TRY(tx.Exec("INSERT OR IGNORE INTO note_tasks (note_id, task_id, created_at) VALUES (?, ?, ?)", id, task, now));
  }
  for (const auto& id : current) {
    if (std::find(live.begin(), live.end(), id) != live.end()) continue;
    changed.push_back(id);
    TRY(tx.Exec("DELETE FROM note_tasks WHERE note_id = ? AND task_id = ?", id, task));
  }
  // An unchanged set of links leaves the task untouched.
  if (!changed.empty()) TRY(tasks::Touch(tx, {task}));
  return changed;
}

// The hooks run after all links are written, so each sees the final set. They run for removed
// notes as well as added ones, and the first failure ends the loop.
Status Store::SetTaskNotes(const db::Tx& tx, const std::string& task, const std::vector<std::string>& ids) const {
  for (const auto& id : TRY(setNotes(tx, task, ids)))
    TRY(Hooks.Linked.Run(tx, id));
  return {};
}

// Unlike noteTaskIDs, this doesn't filter on deleted_at: it runs from the Deleted hook, where a
// note already marked as deleted would otherwise yield no tasks to touch.
Status Store::TouchNoteTasks(const db::Tx& tx, const std::string& note) const {
  const db::Arg a[] = {db::Arg(note)};
  auto ids = TRY(idList(tx, "SELECT task_id FROM note_tasks WHERE note_id = ?", a));
  return tasks::Touch(tx, ids);
}

// SetNotes and the two hooks capture this store, so it must outlive their use.
void Store::FollowTasks(tasks::Store& t) {
  t.NoteIDs = [](const db::Tx& tx, const std::vector<std::string>& ids) { return taskNoteIDs(tx, ids); };
  t.CheckNotes = [](const db::Tx& tx, const std::vector<std::string>& ids) { return checkTaskNotes(tx, ids); };
  t.SetNotes = [this](const db::Tx& tx, const std::string& task, const std::vector<std::string>& ids) {
    return SetTaskNotes(tx, task, ids);
  };
  t.NoteTaskIDs = [](const db::Tx& tx, const std::string& id) { return noteTaskIDs(tx, id); };
  // Deleting or restoring a note changes which links its tasks show without changing note_tasks,
  // so the tasks are touched here.
  Hooks.Deleted.Add([this](const db::Tx& tx, const std::string& id) { return TouchNoteTasks(tx, id); });
  Hooks.Restored.Add([this](const db::Tx& tx, const std::string& id) { return TouchNoteTasks(tx, id); });
}

}  // namespace velmo::notes
