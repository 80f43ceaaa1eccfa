// Reactions to the people, projects and tags stores, appended to their hook
// lists at start-up.
#include <fmt/format.h>

#include "notebody/notebody.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tags/tags.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks {

std::string mentionLabel(const std::string& id, const people::Ref& p, const notebody::Attachment& a);

// A column of task_references that reactions filter on; any other name is
// a programming error, refused before it reaches SQL.
Result<std::string_view> referenceColumn(std::string_view c) {
  if (c == "person_id" || c == "tag_id" || c == "project_id") return c;
  return Fail(Errorf("tasks: {:?} is not a column of task_references", std::string(c)));
}

namespace {

// Only updated_at moves forward; the description keeps its reference to the record and is not
// rewritten.
Status bumpReferencing(const db::Tx& tx, std::string_view column, const std::string& id) {
  // A column name can't be a bound parameter, so it is formatted into the statement, and this
  // check has to come first.
  auto col = TRY(referenceColumn(column));
  TRY(tx.Exec(fmt::format("UPDATE tasks SET updated_at = ? WHERE id IN (SELECT task_id FROM task_references WHERE "
                          "{} = ?)",
                          col),
              tx.Now(), id));
  return {};
}

// Keeps assignee_id in the row, so a restore can bring the delegation back. Only rows in the
// opposite state are matched, so running it twice doesn't touch updated_at again.
Status hideAssignee(const db::Tx& tx, const std::string& id, bool hide) {
  TRY(tx.Exec("UPDATE tasks SET assignee_hidden = ?, updated_at = ? WHERE assignee_id = ? AND assignee_hidden = ?",
              hide ? 1 : 0, tx.Now(), id, hide ? 0 : 1));
  // Restored tasks belong to the assignee again, so sessions on them end. This must follow the
  // UPDATE, because the condition looks for tasks whose hidden flag is already 0.
  if (!hide) {
    const db::Arg a[] = {db::Arg(id)};
    TRY(endSessions(tx, "task_id IN (SELECT id FROM tasks WHERE assignee_id = ? AND assignee_hidden = 0)", a));
  }
  return {};
}

// Passes the description of each task that references id through fn and stores the result. The
// rows of task_references are left as they are, so the caller has to bring them in line. With
// exception set, tasks whose own column of that name equals id are skipped.
Status rewriteReferencing(const db::Tx& tx, std::string_view column, const std::string& id, OptText exception,
                          const notebody::Callback& fn) {
  auto col = TRY(referenceColumn(column));
  std::vector<std::string> ids;
  // IS NOT treats NULL as different from id, so tasks with an empty column are still rewritten; a
  // plain <> would drop them.
  if (exception)
    ids = TRY(db::SelectIDs(tx,
                            fmt::format("SELECT r.task_id FROM task_references r JOIN tasks ON tasks.id = r.task_id "
                                        "WHERE r.{} = ? AND tasks.{} IS NOT ? ORDER BY 1",
                                        col, TRY(referenceColumn(*exception))),
                            std::vector<db::Arg>{db::Arg(id), db::Arg(id)}));
  else
    ids = TRY(db::SelectIDs(tx, fmt::format("SELECT task_id FROM task_references WHERE {} = ? ORDER BY 1", col),
                            std::vector<db::Arg>{db::Arg(id)}));
  for (const auto& t : ids) {
    std::string body;
    TRY(tx.QueryRow("SELECT description_html FROM tasks WHERE id = ?", t).Scan(body));
    auto out = TRY(notebody::Bind(body, fn));
    TRY(tx.Exec("UPDATE tasks SET description_html = ?, updated_at = ? WHERE id = ?", out.body, tx.Now(), t));
  }
  return {};
}

// Turns attachments of one record into plain text, then removes its reference rows. The order
// matters: the rewrite finds its tasks through those rows. The DELETE has no exception, so rows of
// the skipped tasks go as well.
Status unwrapReferencing(const db::Tx& tx, std::string_view column, notebody::Kind kind, const std::string& id,
                         const std::function<std::string(const notebody::Attachment&)>& label, OptText exception) {
  TRY(rewriteReferencing(tx, column, id, exception, [&](const notebody::Attachment& a) -> notebody::Replacement {
    // Kind and id must both match, so the other attachments in the same description stay live.
    if (a.Kind == kind && a.ID == id) return notebody::AsText(label(a));
    return notebody::Keep(a);
  }));
  TRY(tx.Exec(fmt::format("DELETE FROM task_references WHERE {} = ?", TRY(referenceColumn(column))), id));
  return {};
}

// Tasks that belong to the project are deleted, while tasks that merely mention it keep the name
// as text, such as "^Roof". The project_id exception avoids rewriting descriptions that are about
// to be deleted.
Status purgeHome(const Store& s, const db::Tx& tx, const std::string& id) {
  auto names = TRY(projects::Names(tx, {id}));
  // The name is read before anything changes. If none is found, the label is just "^".
  std::string label = "^" + (names.contains(id) ? names[id] : "");
  TRY(unwrapReferencing(
      tx, "project_id", notebody::Kind::Project, id, [&](const notebody::Attachment&) { return label; },
      std::string("project_id")));
  auto ids = TRY(db::SelectIDs(tx, "SELECT id FROM tasks WHERE project_id = ? ORDER BY id", std::vector<db::Arg>{db::Arg(id)}));
  if (ids.empty()) return {};
  // Runs while the task rows still exist; the DELETE comes after it.
  TRY(forget(s, tx, ids));
  TRY(tx.Exec("DELETE FROM tasks WHERE project_id = ?", id));
  return {};
}

}  // namespace

Status Store::PersonRenamed(const db::Tx& tx, const std::string& id) const { return bumpReferencing(tx, "person_id", id); }
Status Store::PersonDeleted(const db::Tx& tx, const std::string& id) const { return hideAssignee(tx, id, true); }
Status Store::PersonRestored(const db::Tx& tx, const std::string& id) const { return hideAssignee(tx, id, false); }

// Unlike a purged project, a purged person takes no tasks along. Mentions become text, with a
// fixed label when the person can't be looked up, and the delegation is cleared for good.
Status Store::PersonPurged(const db::Tx& tx, const std::string& id) const {
  auto people = TRY(people::Lookup(tx, {id}));
  people::Ref p;
  bool known = people.contains(id);
  if (known) p = people[id];
  TRY(unwrapReferencing(
      tx, "person_id", notebody::Kind::Mention, id,
      [&](const notebody::Attachment& a) { return known ? mentionLabel(id, p, a) : std::string("@deleted person"); },
      std::nullopt));
  // The hidden flag is reset together with the assignee it applied to.
  TRY(tx.Exec("UPDATE tasks SET assignee_id = NULL, assignee_hidden = 0 WHERE assignee_id = ?", id));
  return {};
}

Status Store::ProjectRenamed(const db::Tx& tx, const std::string& id) const {
  return bumpReferencing(tx, "project_id", id);
}
// Deletion and restore of a project use the same call and differ only in the last argument.
Status Store::ProjectDeleted(const db::Tx& tx, const std::string& id) const {
  return hideHome(*this, tx, "project_id", id, true);
}
Status Store::ProjectRestored(const db::Tx& tx, const std::string& id) const {
  return hideHome(*this, tx, "project_id", id, false);
}
Status Store::ProjectPurged(const db::Tx& tx, const std::string& id) const { return purgeHome(*this, tx, id); }

// Any reference counts, whatever the state of the task that holds it.
Result<bool> Store::TagInUse(const db::Tx& tx, const std::string& id) const {
  bool b = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM task_references WHERE tag_id = ?)", id).Scan(b));
  return b;
}

Status Store::TagRenamed(const db::Tx& tx, const std::string& id) const { return bumpReferencing(tx, "tag_id", id); }

// Tags in descriptions become plain "#name" text first, and the reference rows the rewrite relies
// on are removed last.
Status Store::TagDeleting(const db::Tx& tx, const std::string& id) const {
  auto names = TRY(tags::Names(tx, {id}));
  std::string label = "#" + (names.contains(id) ? names[id] : "");
  TRY(rewriteReferencing(tx, "tag_id", id, std::nullopt, [&](const notebody::Attachment& a) -> notebody::Replacement {
    if (a.Kind == notebody::Kind::Tag && a.ID == id) return notebody::AsText(label);
    return notebody::Keep(a);
  }));
  TRY(tx.Exec("DELETE FROM task_references WHERE tag_id = ?", id));
  return {};
}

// Points descriptions at the target tag, then copies the reference rows to it and finally deletes
// the old ones. Deleting earlier would leave the copy nothing to select from.
Status Store::TagMerging(const db::Tx& tx, const std::string& merged, const std::string& target) const {
  TRY(rewriteReferencing(tx, "tag_id", merged, std::nullopt,
                         [&](const notebody::Attachment& a) -> notebody::Replacement {
                           if (a.Kind != notebody::Kind::Tag || a.ID != merged) return notebody::Keep(a);
                           // The replacement is built afresh with only kind and id, so nothing
                           // else from the merged tag's attachment is carried over.
                           notebody::Attachment t;
                           t.Kind = notebody::Kind::Tag;
                           t.ID = target;
                           return notebody::Keep(t);
                         }));
  // OR IGNORE is for a task that already references both tags, where the copied row would repeat
  // an existing pair.
  TRY(tx.Exec("INSERT OR IGNORE INTO task_references (task_id, tag_id) SELECT task_id, ? FROM task_references WHERE "
              "tag_id = ?",
              target, merged));
  TRY(tx.Exec("DELETE FROM task_references WHERE tag_id = ?", merged));
  return {};
}

// The hooks capture this store by pointer, so it must outlive the hook lists. Calling this twice
// would register each reaction twice. The same holds for the two functions below.
void Store::FollowPeople(const RecordHookLists& h) const {
  h.Renamed->Add([this](const db::Tx& tx, const std::string& id) { return PersonRenamed(tx, id); });
  h.Deleted->Add([this](const db::Tx& tx, const std::string& id) { return PersonDeleted(tx, id); });
  h.Restored->Add([this](const db::Tx& tx, const std::string& id) { return PersonRestored(tx, id); });
  h.Purged->Add([this](const db::Tx& tx, const std::string& id) { return PersonPurged(tx, id); });
}

void Store::FollowProjects(const RecordHookLists& h) const {
  h.Renamed->Add([this](const db::Tx& tx, const std::string& id) { return ProjectRenamed(tx, id); });
  h.Deleted->Add([this](const db::Tx& tx, const std::string& id) { return ProjectDeleted(tx, id); });
  h.Restored->Add([this](const db::Tx& tx, const std::string& id) { return ProjectRestored(tx, id); });
  h.Purged->Add([this](const db::Tx& tx, const std::string& id) { return ProjectPurged(tx, id); });
}

void Store::FollowTags(const TagHookLists& h) const {
  // This hook answers a question with a yes or no, while the other three change tasks.
  h.InUse->Add([this](const db::Tx& tx, const std::string& id) { return TagInUse(tx, id); });
  h.Renamed->Add([this](const db::Tx& tx, const std::string& id) { return TagRenamed(tx, id); });
  h.Deleting->Add([this](const db::Tx& tx, const std::string& id) { return TagDeleting(tx, id); });
  h.Merging->Add(
      [this](const db::Tx& tx, const std::string& m, const std::string& t) { return TagMerging(tx, m, t); });
}

}  // namespace velmo::tasks
