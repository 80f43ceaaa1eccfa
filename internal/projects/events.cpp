// Project events: status and deadline changes (quick successive changes of
// one kind merged) and members joining or leaving, their list, and their
// side of deletions and restores.
#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/models/projects.gen.hpp"
#include "projects/internal.hpp"
#include "projects/handlers.hpp"
#include "sync/sync.hpp"

namespace velmo::projects {

namespace {

// The bound is inclusive: a change 600000 ms after the last event still merges, one at 600001 ms
// gets a row of its own. A merge writes a new row with a new time, so the window starts again from
// there.
constexpr std::int64_t kMergeWindow = 600000;  // ten minutes, in ms

}  // namespace

// Scan binds by position, so a query handed in here must select its columns in exactly this order.
// ListProjectEvents and eventEntries both build theirs from kEventColumns, which therefore has to
// change together with this line.
Result<std::vector<event>> scanEvents(db::Rows& rows) {
  std::vector<event> out;
  while (TRY(rows.Next())) {
    event e;
    TRY(rows.Scan(e.id, e.projectID, e.kind, e.from, e.to, e.personID, e.role, e.created, e.updated));
    out.push_back(std::move(e));
  }
  return out;
}

// The initializers must keep the member order of the generated struct, or the code does not
// compile.
api::ProjectEvent eventJSON(const event& e) {
  return api::ProjectEvent{.created_at = FromUnixMillis(e.created),
                           .from = e.from,
                           .id = e.id,
                           .kind = e.kind,
                           .person_id = e.personID,
                           .project_id = e.projectID,
                           .role = e.role,
                           .to = e.to,
                           .updated_at = FromUnixMillis(e.updated)};
}

// Inserts without looking at earlier events. Merging is done before this call, in recordChange,
// which passes null for person and role.
Status recordEvent(const db::Tx& tx, const std::string& project, std::string_view kind, const OptText& from,
                   const OptText& to, const OptText& person, const OptText& role) {
  TRY(tx.Exec("INSERT INTO project_events (id, project_id, kind, from_value, to_value, person_id, role, created_at, "
              "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              tx.NewID(), project, kind, from, to, person, role, tx.Now(), tx.Now()));
  return {};
}

// Merges by replacing the last row. With active>on_hold stored, a change on_hold>done six minutes
// later deletes that row, takes over its start and inserts active>done. Since the new row is
// stamped with the current time, it tells when the value last changed.
Status recordChange(const db::Tx& tx, const std::string& project, std::string_view kind, OptText from,
                    const OptText& to) {
  // Looks at the newest event of this kind alone, so a status change does not stand between two
  // deadline changes. The id settles ties between equal times.
  auto rows = TRY(tx.Query("SELECT id, from_value, to_value, created_at FROM project_events WHERE project_id = ? AND "
                           "kind = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                           project, kind));
  if (TRY(rows.Next())) {
    std::string id;
    OptText lastFrom, lastTo;
    std::int64_t created = 0;
    TRY(rows.Scan(id, lastFrom, lastTo, created));
    // The stored change must end where the new one starts, otherwise the joined row would claim a
    // step that did not happen. Two nulls count as equal here, which lets a cleared deadline be
    // merged too.
    if (db::Millis(tx.Now()) - created <= kMergeWindow && lastTo == from) {
      TRY(tx.Exec("DELETE FROM project_events WHERE id = ?", id));
      // The replaced row gets a deletion record under its old id, as its successor is inserted
      // with a new one.
      TRY(sync::Record(tx, "project_event", {std::string_view(id)}));
      from = lastFrom;
      // Back at the starting value: active>done followed by done>active leaves no event, but the
      // deletion record above stays.
      if (from == to) return {};
    }
  }
  return recordEvent(tx, project, kind, from, to, std::nullopt, std::nullopt);
}

// One save can write two events. Status goes first, and the tests rely on that order.
Status recordChanges(const db::Tx& tx, const std::string& project, const values& before, const values& after) {
  if (before.status != after.status) TRY(recordChange(tx, project, "status", before.status, after.status));
  if (before.deadline != after.deadline) TRY(recordChange(tx, project, "deadline", before.deadline, after.deadline));
  return {};
}

// An empty list returns early because the query would otherwise hold an empty IN. A project
// without status events gives no row.
Result<std::map<std::string, std::int64_t>> statusChanged(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::map<std::string, std::int64_t>();
  return ScanLatest(tx,
                    fmt::format("SELECT project_id, max(created_at) FROM project_events WHERE kind = 'status' AND "
                                "project_id IN ({}) GROUP BY project_id",
                                db::Marks(ids.size())),
                    db::TextArgs(ids));
}

// Deleting a project records all its events as deleted. Restoring revokes this just for those
// kVisibleEvent lets through, so the hidden ones stay recorded as deleted.
Status followEventsUndo(const db::Tx& tx, const std::string& project, bool restored) {
  if (!restored) {
    auto ids = TRY(db::SelectIDs(tx, "SELECT id FROM project_events WHERE project_id = ? ORDER BY id",
                          std::vector<db::Arg>{db::Arg(project)}));
    return sync::Record(tx, "project_event", ids);
  }
  auto ids = TRY(db::SelectIDs(
      tx, fmt::format("SELECT id FROM project_events WHERE project_id = ? AND {} ORDER BY id", kVisibleEvent),
      std::vector<db::Arg>{db::Arg(project)}));
  if (ids.empty()) return {};
  TRY(sync::Revoke(tx, "project_event", ids));
  return bump(tx, "project_events", ids);
}

// Leaves out events of deleted projects in both directions: followEventsUndo has already recorded
// those, and revoking them here would bring back events whose project is still gone.
Status followPersonEvents(const db::Tx& tx, const std::string& person, bool restored) {
  auto ids = TRY(db::SelectIDs(tx,
                        "SELECT id FROM project_events WHERE person_id = ? AND NOT EXISTS (SELECT 1 FROM projects "
                        "WHERE projects.id = project_events.project_id AND projects.deleted_at IS NOT NULL) ORDER BY id",
                        std::vector<db::Arg>{db::Arg(person)}));
  if (ids.empty()) return {};
  if (!restored) return sync::Record(tx, "project_event", ids);
  TRY(sync::Revoke(tx, "project_event", ids));
  return bump(tx, "project_events", ids);
}

// Works in two steps: ListPage picks the ids of the page, then a second query loads their rows.
void Handlers::ListProjectEvents(W& w, R& r, api::ListProjectEventsParams) {
  auto q = r.Query();
  listing::Spec spec{.Name = "project_events",
                     .From = "project_events",
                     .Where = {"NOT EXISTS (SELECT 1 FROM projects WHERE projects.id = project_events.project_id AND "
                               "projects.deleted_at IS NOT NULL)",
                               std::string(kVisibleEvent)},
                     .Columns = {{"id", {"project_events.id", true}},
                                 {"created_at", {"project_events.created_at", false}},
                                 {"updated_at", {"project_events.updated_at", false}}},
                     .Orders = {"id", "created_at", "updated_at"},
                     .Order = "id",
                     .ID = "project_events.id"};
  if (q.Has("project_id")) {
    std::string id = q.Get("project_id");
    // A malformed id is answered before the read begins. Testing Has instead of the value means
    // that a present parameter is checked even if it is blank.
    if (!wellFormedID(id)) return api::Fail(w, r, api::ParamError("project_id", "must be an id"));
    spec.Where.emplace_back("project_events.project_id = ?");
    spec.Args.emplace_back(id);
    spec.Filter = "project_id:" + id;
  }
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::List<api::ProjectEvent>> {
    api::List<api::ProjectEvent> out;
    auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
    out.meta = std::move(meta);
    if (ids.empty()) return out;
    auto rows = TRY(tx.QueryArgs(
        fmt::format("SELECT {} FROM project_events WHERE id IN ({})", kEventColumns, db::Marks(ids.size())),
        db::TextArgs(ids)));
    std::map<std::string, event> byID;
    // The key is built before the value, so e.id is copied before e is moved from.
    for (auto& e : TRY(scanEvents(rows))) byID.emplace(e.id, std::move(e));
    // IN gives rows in no promised order, so the page's order is restored from ids.
    for (const auto& id : ids)
      if (auto it = byID.find(id); it != byID.end()) out.data.push_back(eventJSON(it->second));
    return out;
  });
}

}  // namespace velmo::projects
