// Following people: a person's memberships and member events are hidden and
// tombstoned while the person is in the bin, come back on a restore, and go
// with the person's purge.
#include <fmt/format.h>

#include "projects/internal.hpp"
#include "sync/sync.hpp"

namespace velmo::projects {

namespace {

// The person's memberships of projects that are not in the bin.
Result<std::vector<std::string>> memberIDs(const db::Tx& tx, const std::string& person) {
  // Memberships of binned projects are left out, so a person's delete or restore leaves those rows
  // and their tombstones as they are.
  return db::SelectIDs(tx,
                "SELECT id FROM project_members WHERE person_id = ? AND NOT EXISTS (SELECT 1 FROM projects WHERE "
                "projects.id = project_members.project_id AND projects.deleted_at IS NOT NULL) ORDER BY id",
                std::vector<db::Arg>{db::Arg(person)});
}

// Takes membership ids, not project ids: the subquery finds the projects through the membership
// rows, so those rows must still exist when this runs.
Status bumpProjectsOf(const db::Tx& tx, const std::vector<std::string>& members) {
  if (members.empty()) return {};
  // The time goes first because updated_at's placeholder comes before the id list.
  std::vector<db::Arg> args{db::Arg(tx.Now())};
  for (const auto& id : members) args.emplace_back(id);
  TRY(tx.ExecArgs(fmt::format("UPDATE projects SET updated_at = ? WHERE id IN (SELECT project_id FROM "
                              "project_members WHERE id IN ({}))",
                              db::Marks(members.size())),
                  args));
  return {};
}

// A restore revokes the tombstones that the delete recorded; either way the memberships and their
// projects get a new updated_at.
Status followUndo(const db::Tx& tx, const std::string& person, bool restored) {
  auto ids = TRY(memberIDs(tx, person));
  // Without memberships nothing is written here, not even a project's updated_at.
  if (ids.empty()) return {};
  if (restored)
    TRY(sync::Revoke(tx, "project_member", ids));
  else
    TRY(sync::Record(tx, "project_member", ids));
  TRY(bump(tx, "project_members", ids));
  return bumpProjectsOf(tx, ids);
}

}  // namespace

// The callbacks hold this store's bare address, so the store must outlive the lists and stay where
// it is; a null list is skipped.
void Store::FollowPeople(const PeopleHookLists& h) const {
  const Store* s = this;
  if (h.Deleted) h.Deleted->Add([s](const db::Tx& tx, const std::string& id) { return s->PersonDeleted(tx, id); });
  if (h.Restored)
    h.Restored->Add([s](const db::Tx& tx, const std::string& id) { return s->PersonRestored(tx, id); });
  if (h.Purged) h.Purged->Add([s](const db::Tx& tx, const std::string& id) { return s->PersonPurged(tx, id); });
}

Status Store::PersonDeleted(const db::Tx& tx, const std::string& id) const {
  TRY(followPersonEvents(tx, id, false));
  return followUndo(tx, id, false);
}

Status Store::PersonRestored(const db::Tx& tx, const std::string& id) const {
  TRY(followPersonEvents(tx, id, true));
  return followUndo(tx, id, true);
}

Status Store::PersonPurged(const db::Tx& tx, const std::string& id) const {
  auto events = TRY(db::SelectIDs(tx, "SELECT id FROM project_events WHERE person_id = ? ORDER BY id",
                           std::vector<db::Arg>{db::Arg(id)}));
  TRY(sync::Record(tx, "project_event", events));
  // Unlike memberIDs this takes memberships of binned projects too, since the DELETE below removes
  // them all.
  auto members = TRY(db::SelectIDs(tx, "SELECT id FROM project_members WHERE person_id = ? ORDER BY id",
                            std::vector<db::Arg>{db::Arg(id)}));
  if (members.empty()) return {};
  TRY(sync::Record(tx, "project_member", members));
  // Must come before the DELETE: bumpProjectsOf looks the projects up through these rows.
  TRY(bumpProjectsOf(tx, members));
  TRY(tx.Exec("DELETE FROM project_members WHERE person_id = ?", id));
  return {};
}

}  // namespace velmo::projects
