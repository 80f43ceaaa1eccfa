// Deleting a project into the bin, restoring it within the undo window, and
// purging it for good once the window has passed.
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "projects/internal.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "undo/undo.hpp"

namespace velmo::projects {

namespace {

// The project's memberships whose person is not in the bin.
Result<std::vector<std::string>> liveMemberIDs(const db::Tx& tx, const std::string& id) {
  // SoftDelete and Restore both use this filter, so restoring a project does not revoke the
  // deletion record of a membership whose person is still in the bin.
  return db::SelectIDs(tx,
                "SELECT id FROM project_members WHERE project_id = ? AND NOT EXISTS (SELECT 1 FROM people WHERE "
                "people.id = project_members.person_id AND people.deleted_at IS NOT NULL) ORDER BY id",
                std::vector<db::Arg>{db::Arg(id)});
}

// The name is lowercased to match name_key, so "roof (2)" also takes "Roof (2)". Leaving out self
// keeps a project from clashing with its own row.
Result<bool> liveNameTaken(const db::Tx& tx, std::string_view name, std::string_view self) {
  bool taken = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM projects WHERE name_key = ? AND deleted_at IS NULL AND id <> ?)",
                  text::Lower(name), self)
          .Scan(taken));
  return taken;
}

// The first of "name (2)", "name (3)", ... that no live project uses, cut
// so that it stays within 100 characters.
Result<std::string> freeName(const db::Tx& tx, const std::string& name, std::string_view self) {
  for (int n = 2;; ++n) {
    std::string suffix = fmt::format(" ({})", n);
    // The suffix counts towards the 100: " (2)" takes 4, so a name of 100 letters keeps 96. Spaces
    // left at the cut are then dropped, since the suffix brings its own.
    std::string cut(FirstRunes(name, 100 - suffix.size()));
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    std::string candidate = cut + suffix;
    if (!TRY(liveNameTaken(tx, candidate, self))) return candidate;
  }
}

// Asked again inside each purge transaction, because a project can be restored after its id was
// collected. A missing row, a live project and one still within the window all give false.
Result<bool> purgeable(const db::Tx& tx, const std::string& id) {
  OptMs deleted;
  auto rows = TRY(tx.Query("SELECT deleted_at FROM projects WHERE id = ?", id));
  if (!TRY(rows.Next())) return false;
  TRY(rows.Scan(deleted));
  return deleted && !undo::Restorable(db::Time(*deleted), tx.Now());
}

}  // namespace

Status Store::SoftDelete(const db::Tx& tx, const std::string& id) const {
  auto r = TRY(tx.Exec("UPDATE projects SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                       tx.Now(), tx.Now(), id));
  // A project already in the bin matches no row, so a repeated delete ends here and the records
  // and hooks below run once per deletion.
  if (r.rowsAffected == 0) return Fail(api::NotFound());
  auto members = TRY(liveMemberIDs(tx, id));
  TRY(sync::Record(tx, "project", {std::string_view(id)}));
  TRY(sync::Record(tx, "project_member", members));
  TRY(followEventsUndo(tx, id, false));
  TRY(bump(tx, "project_members", members));
  TRY(Hooks.Deleted.Run(tx, id));
  // Scheduled in the same transaction, so a rollback takes the purge job back along with the
  // deletion.
  return undo::SchedulePurge(tx);
}

Status Store::Restore(const db::Tx& tx, const std::string& id) const {
  std::string name;
  OptMs deleted;
  {
    auto rows = TRY(tx.Query("SELECT name, deleted_at FROM projects WHERE id = ?", id));
    if (!TRY(rows.Next())) return Fail(api::NotFound());
    TRY(rows.Scan(name, deleted));
  }
  // Restoring a live project succeeds without touching it or running hooks.
  if (!deleted) return {};
  if (!undo::Restorable(db::Time(*deleted), tx.Now())) return Fail(api::NotFound());
  // Another project may have taken the name while this one was in the bin.
  bool renamed = TRY(liveNameTaken(tx, name, id));
  if (renamed) name = TRY(freeName(tx, name, id));
  auto r = tx.Exec("UPDATE projects SET deleted_at = NULL, name = ?, name_key = ?, sort_key = ?, updated_at = ? WHERE "
                   "id = ?",
                   name, text::Lower(name), text::Fold(name), tx.Now(), id);
  if (!r) {
    // A clash on the name becomes a validation error for that field; other database errors pass
    // through unchanged.
    if (!db::IsUnique(r.error(), "projects.name_key")) return Fail(r.error());
    valid::Errors errs;
    errs.Add("name", "is already used by another project");
    return errs.Err();
  }
  if (renamed) {
    TRY(refreshSearch(tx, id));
    TRY(Hooks.Renamed.Run(tx, id));
  }
  // From here the steps mirror SoftDelete in the same order, with Revoke in place of Record.
  auto members = TRY(liveMemberIDs(tx, id));
  TRY(sync::Revoke(tx, "project", {std::string_view(id)}));
  TRY(sync::Revoke(tx, "project_member", members));
  TRY(followEventsUndo(tx, id, true));
  TRY(bump(tx, "project_members", members));
  TRY(Hooks.Restored.Run(tx, id));
  return {};
}

Result<int> Store::PurgeDue(const Context& ctx) const {
  const std::int64_t cutoff = db::Millis(DB->Now() - undo::kWindow);
  std::vector<std::string> ids;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    ids = TRY(db::SelectIDs(tx, "SELECT id FROM projects WHERE deleted_at < ? ORDER BY id", std::vector<db::Arg>{cutoff}));
    return {};
  }));
  // The ids are only candidates; Purge checks each one again before it changes anything.
  return Purge(ctx, ids);
}

// Each project has its own transactions, so those purged earlier stay purged when a later one
// fails. The caller then gets the error, and the count so far goes to the log.
Result<int> Store::Purge(const Context& ctx, const std::vector<std::string>& ids) const {
  int count = 0;
  for (const auto& id : ids) {
    for (bool more = !Hooks.Purging.empty(); more;) {
      // Each round commits on its own, and a true answer from the hooks asks for another. Clearing
      // the flag first ends the loop when the project is no longer purgeable.
      more = false;
      TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
        if (!TRY(purgeable(tx, id))) return {};
        more = TRY(Hooks.Purging.Each(tx, id));
        return {};
      }));
    }
    // An early return from the transaction also reports success, so this flag keeps skipped
    // projects out of the count.
    bool purged = false;
    auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
      if (!TRY(purgeable(tx, id))) return {};
      TRY(Hooks.Purged.Run(tx, id));
      // Includes memberships whose person is in the bin. The ids and the cover are read before the
      // DELETE, while the rows still exist.
      auto members = TRY(db::SelectIDs(tx, "SELECT id FROM project_members WHERE project_id = ? ORDER BY id",
                                std::vector<db::Arg>{db::Arg(id)}));
      TRY(sync::Record(tx, "project_member", members));
      OptText cover;
      TRY(tx.QueryRow("SELECT cover FROM projects WHERE id = ?", id).Scan(cover));
      TRY(deleteSearch(tx, id));
      if (Covers) TRY(Covers->Apply(tx, covers::Scan(cover), std::nullopt, ""));
      TRY(tx.Exec("DELETE FROM projects WHERE id = ?", id));
      purged = true;
      return {};
    });
    if (!st) {
      Log.Error("purging project", {{"project_id", id}, {"purged", std::to_string(count)}, {"err", st.error().Text()}});
      return Fail(st.error());
    }
    if (purged) ++count;
  }
  return count;
}

}  // namespace velmo::projects
