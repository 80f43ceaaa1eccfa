// Deletion, restore and purge of notes; pins and checklist ticks; and the
// batch rewrite that turns a purged record's elements into plain text.
#include <fmt/format.h>

#include "api/errors.hpp"
#include "notes/internal.hpp"
#include "people/people.hpp"
#include "sync/sync.hpp"
#include "tags/tags.hpp"
#include "undo/undo.hpp"

namespace velmo::notes {

// Deletion and restore -----------------------------------------------------------

Status Store::SoftDelete(const db::Tx& tx, const std::string& id) const {
  // One clock reading fills both columns, so deleted_at equals updated_at after a deletion.
  auto now = tx.Now();
  auto r = TRY(tx.Exec("UPDATE notes SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL", now, now,
                       id));
  // A missing note and one already deleted both match no row and give 404. A second delete
  // therefore can't move deleted_at and lengthen the restore window.
  if (!r.rowsAffected) return Fail(api::NotFound());
  TRY(sync::Record(tx, "note", {std::string_view(id)}));
  return undo::SchedulePurge(tx);
}

// Answers true when the note was brought back and false when it was live already, so a caller can
// tell whether anything changed. A missing note and one past its window both give 404.
Result<bool> restore(const db::Tx& tx, const std::string& id) {
  std::optional<std::int64_t> deletedAt;
  auto rows = TRY(tx.Query("SELECT deleted_at FROM notes WHERE id = ?", id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  TRY(rows.Scan(deletedAt));
  if (!deletedAt) return false;
  if (!undo::Restorable(db::Time(*deletedAt), tx.Now())) return Fail(api::NotFound());
  TRY(tx.Exec("UPDATE notes SET deleted_at = NULL, updated_at = ? WHERE id = ?", tx.Now(), id));
  // Takes back the deletion that SoftDelete recorded, in the same transaction as the row's change.
  TRY(sync::Revoke(tx, "note", {std::string_view(id)}));
  return true;
}

// Purge ---------------------------------------------------------------------------

Result<int> Store::PurgeDue(const Context& ctx) const {
  std::vector<std::string> ids;
  // 25 seconds before now, in milliseconds. With now at 100000 the cutoff is 75000: a note deleted
  // at 74999 is picked, one deleted at 75000 waits.
  std::int64_t before = UnixMillis(DB->Now()) - 25000;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    const db::Arg a[] = {db::Arg(before)};
    ids = TRY(idList(tx, "SELECT id FROM notes WHERE deleted_at < ? ORDER BY id", a));
    return {};
  }));
  return Purge(ctx, ids);
}

// Each note gets its own write transaction. A failure stops the run and is returned in place of
// the count, but notes purged before it stay purged.
Result<int> Store::Purge(const Context& ctx, const std::vector<std::string>& ids) const {
  int count = 0;
  for (const auto& id : ids) {
    Status st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
      std::optional<std::int64_t> deletedAt;
      auto rows = TRY(tx.Query("SELECT deleted_at FROM notes WHERE id = ?", id));
      if (!TRY(rows.Next())) return {};
      TRY(rows.Scan(deletedAt));
      // Checked again under the write transaction, since the note may have been restored after the
      // ids were collected.
      if (!deletedAt || undo::Restorable(db::Time(*deletedAt), tx.Now())) return {};
      const db::Arg a[] = {db::Arg(id)};
      // The tag and upload ids are read while the note still exists; the cleanup after the DELETE
      // works from them.
      auto tagIDs = TRY(idList(tx, "SELECT tag_id FROM taggings WHERE note_id = ?", a));
      auto uploadIDs = TRY(idList(tx, "SELECT upload_id FROM note_images WHERE note_id = ?", a));
      // The search row is found through the note's seq, so it must go before the note does;
      // afterwards the subquery would find nothing.
      TRY(tx.Exec("DELETE FROM notes_fts WHERE rowid = (SELECT seq FROM notes WHERE id = ?)", id));
      TRY(tx.Exec("DELETE FROM notes WHERE id = ?", id));
      ++count;
      TRY(unuseOrphans(*this, tx, uploadIDs));
      if (Tags) TRY(Tags->DeleteUnused(tx, tagIDs));
      return {};
    });
    if (!st) {
      // The note counted inside a transaction that rolled back was not purged.
      return Fail(st.error());
    }
  }
  return count;
}

// Pins and checklist items --------------------------------------------------------

Status setPinned(const db::Tx& tx, const std::string& id, bool pinned) {
  // The WHERE clauses match only a note whose pin really changes, so repeating a pin moves neither
  // pinned_at nor updated_at.
  auto now = tx.Now();
  db::ExecResult r;
  if (pinned)
    r = TRY(tx.Exec("UPDATE notes SET pinned_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL AND pinned_at "
                    "IS NULL",
                    now, now, id));
  else
    r = TRY(tx.Exec("UPDATE notes SET pinned_at = NULL, updated_at = ? WHERE id = ? AND deleted_at IS NULL AND "
                    "pinned_at IS NOT NULL",
                    now, id));
  // No row changed means either that the pin is already as asked or that there is no live note;
  // liveNote turns the second case into a 404.
  if (r.rowsAffected) return {};
  TRY(liveNote(tx, id));
  return {};
}

Result<std::optional<fields>> checklistChange(const note& n, std::int64_t index, bool checked,
                                              std::int64_t version) {
  // The upper bound also keeps the narrowing to int below from losing digits.
  if (index < 0 || index > 999999) return Fail(api::NotFound());
  auto state = notebody::ChecklistItem(n.body, int(index));
  if (!state) return Fail(api::NotFound());
  if (*state == checked) {
    // A stale version is refused even when there is nothing to write: sending 7 for a note at 1 is
    // a conflict, not a quiet success.
    if (version != n.editVersion) return Fail(staleEdit(version, n.editVersion));
    return std::optional<fields>();
  }
  auto body = notebody::WithChecklistItem(n.body, int(index), checked);
  if (!body) return Fail(api::NotFound());
  fields f;
  f.setBody(*body);
  // When the item does change, the version isn't compared here but travels with the fields to the
  // save.
  f.version = version;
  return std::optional<fields>(std::move(f));
}

Status setChecklistItem(const Store& s, const db::Tx& tx, const note& n, std::int64_t index, bool checked,
                        std::int64_t version) {
  auto f = TRY(checklistChange(n, index, checked, version));
  if (f) TRY(save(s, tx, n, *f));
  return {};
}

// Unwrapping a record's elements -----------------------------------------------------

Result<bool> unwrapSome(const Store& s, const db::Tx& tx, std::string_view table, std::string_view column,
                        notebody::Kind kind, const std::string& id,
                        const std::function<std::string(const notebody::Attachment&)>& label) {
  (void)s;
  // Asks for one note more than a batch to learn whether others remain: 501 ids mean 500 are
  // handled now and the answer is true, exactly 500 mean false.
  const db::Arg a[] = {db::Arg(id), db::Arg(std::int64_t(kBatch + 1))};
  // table and column become part of the SQL text, as names can't be bound, so callers must pass
  // fixed names.
  auto ids = TRY(
      idList(tx, fmt::format("SELECT note_id FROM {} WHERE {} = ? ORDER BY note_id LIMIT ?", table, column), a));
  if (ids.empty()) return false;
  bool more = ids.size() > std::size_t(kBatch);
  if (more) ids.resize(kBatch);
  for (const auto& noteID : ids) {
    std::string body;
    TRY(tx.QueryRow("SELECT body_html FROM notes WHERE id = ?", noteID).Scan(body));
    auto rewritten = TRY(notebody::Bind(body, [&](const notebody::Attachment& at) -> notebody::Replacement {
      if (at.Kind == kind && at.ID == id) return notebody::AsText(label(at));
      return notebody::Keep(at);
    }));
    // updated_at moves but edit_version stays, so an edit begun before the rewrite doesn't turn
    // stale through it.
    TRY(tx.Exec("UPDATE notes SET body_html = ?, updated_at = ? WHERE id = ?", rewritten.body, tx.Now(), noteID));
  }
  // Relies on the ORDER BY above: every link up to the last id belongs to this batch. Removing
  // them lets the next call start with the notes after it.
  TRY(tx.Exec(fmt::format("DELETE FROM {} WHERE {} = ? AND note_id <= ?", table, column), id, ids.back()));
  // Runs once the new bodies are stored, because no indexed text is passed along.
  TRY(refreshSearch(tx, ids));
  return more;
}

// People going -------------------------------------------------------------------

Status Store::BumpMentioning(const db::Tx& tx, const std::string& id) const {
  // Finds the notes through their mentions rows, so it has to run before unwrapping removes those.
  TRY(tx.Exec("UPDATE notes SET updated_at = ? WHERE id IN (SELECT note_id FROM mentions WHERE person_id = ?)",
              tx.Now(), id));
  return {};
}

Result<bool> Store::UnwrapSomeMentions(const db::Tx& tx, const std::string& id) const {
  // The name has to be readable at this point; if the lookup finds nobody, the labels are made
  // from an empty Names.
  auto refs = TRY(people::Lookup(tx, {id}));
  auto names = std::make_shared<notebody::Names>();
  if (auto it = refs.find(id); it != refs.end()) names->AddPerson(id, it->second.Name, it->second.Aliases);
  return unwrapSome(*this, tx, "mentions", "person_id", notebody::Kind::Mention, id,
                    [names](const notebody::Attachment& a) { return names->Label(a); });
}

Status Store::UnwrapMentions(const db::Tx& tx, const std::string& id) const {
  // Every batch runs in the caller's transaction. For 1200 notes the calls handle 500, 500 and
  // 200, and the last one answers false.
  while (TRY(UnwrapSomeMentions(tx, id))) {
  }
  return {};
}

}  // namespace velmo::notes
