// The folder tree: creating, renaming, moving, recolouring and deleting a
// folder, and the per-folder document counts.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/errors.hpp"
#include "api/models/documents.gen.hpp"
#include "documents/internal.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"
#include "vocab/vocab.hpp"

namespace velmo::documents {

namespace {

// The order must match the Scan in scanFolder, which reads by position. name_key and sort_key are
// left out because they are derived from the name on each write.
constexpr std::string_view kFolderColumns = "id, parent_id, name, color, icon, created_at, updated_at";

Result<folder> scanFolder(const db::Rows& rows) {
  folder f;
  TRY(rows.Scan(f.id, f.parentID, f.name, f.color, f.icon, f.created, f.updated));
  return f;
}

api::Folder json(const folder& f) {
  return api::Folder{.color = f.color,
                     .created_at = db::Time(f.created),
                     .icon = f.icon,
                     .id = f.id,
                     .name = f.name,
                     .parent_id = f.parentID,
                     .updated_at = db::Time(f.updated)};
}

// Names are unique among siblings, ignoring case: "Taxes" and "taxes" clash under one parent but
// not under two. The coalesce matters at the top level, where a NULL parent would never equal
// another NULL. f.id keeps a folder from clashing with itself; during a create it is still empty
// and excludes nothing.
Result<bool> folderNameTaken(const db::Tx& tx, const folder& f) {
  bool taken = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM folders WHERE coalesce(parent_id, '') = ? AND name_key = ? AND id <> ?)",
                  f.parentID.value_or(""), text::LowerSimple(f.name), f.id)
          .Scan(taken));
  return taken;
}

// Turns a constraint failure of the insert or update into the same field problems planFolder
// reports. Errors of another kind pass through unchanged.
Error folderConstraintProblem(const Error& err) {
  if (auto c = db::Constraint(err)) {
    valid::Errors errs;
    if (c->kind == "UNIQUE") errs.Add("name", "is already used by another folder here");
    else if (c->kind == "FOREIGN KEY") errs.Add("parent_id", "doesn't exist");
    else return err;
    return errs.Err().error();
  }
  return err;
}

// The first palette colour that no other folder in the whole tree uses, not just among siblings.
// Once all are taken it falls back to the first, so colours may repeat.
Result<std::string> unusedFolderColor(const db::Tx& tx, const std::string& id) {
  auto used = TRY(idList(tx, "SELECT DISTINCT color FROM folders WHERE id <> ?", id));
  std::set<std::string> u(used.begin(), used.end());
  auto palette = vocab::ColorKeys();
  for (const auto& c : palette)
    if (!u.contains(c)) return c;
  return palette.front();
}

// Whether `candidate` is the folder or lies below it.
Result<bool> inside(const db::Tx& tx, const std::string& folderID, const std::string& candidate) {
  bool found = false;
  // The walk starts with the folder itself, so a candidate equal to it counts as inside. UNION
  // drops ids already seen, which lets the recursion end even if the rows formed a loop.
  TRY(tx.QueryRow("WITH RECURSIVE below(id) AS (SELECT ? UNION SELECT f.id FROM folders f JOIN below b ON f.parent_id "
                  "= b.id) SELECT EXISTS (SELECT 1 FROM below WHERE id = ?)",
                  folderID, candidate)
          .Scan(found));
  return found;
}

// Applies the fields that were sent to f, then checks the result. On an update f starts as a copy
// of the existing folder, so unsent fields keep their values; existing is null on a create.
Status planFolder(const db::Tx& tx, const folderInput& in, folder& f, const folder* existing) {
  if (in.parent_id.Set) {
    auto [id, ok] = optionalID(in.parent_id);
    if (!ok) {
      valid::Errors errs;
      errs.Add("parent_id", "must be an id");
      // Returned at once, unlike the problems collected below, because the duplicate and tree
      // checks need a usable parent.
      return errs.Err();
    }
    f.parentID = id;
  }
  // Runs on a create even when no name was sent, so that case ends in the blank check below.
  if (in.name.Set || !existing) f.name = text::Squish(str(in.name).first);
  if (in.color.Set) {
    auto [c, ok] = str(in.color);
    // A value that isn't usable as a string becomes "?", so it has to face the palette check
    // instead of passing as blank, which would pick a colour automatically.
    f.color = text::LowerASCII(text::TrimSpace(ok ? c : "?"));
  }
  if (in.icon.Set) {
    auto [c, ok] = str(in.icon);
    std::string icon(text::TrimSpace(ok ? c : "?"));
    // A blank icon removes the current one.
    if (icon.empty()) f.icon.reset();
    else f.icon = icon;
  }
  // Skipped for a blank name, since that plan fails anyway. On an update this is reached by
  // sending a blank colour.
  if (f.color.empty() && !f.name.empty()) f.color = TRY(unusedFolderColor(tx, f.id));

  valid::Errors errs;
  bool parentChanged = !existing || existing->parentID != f.parentID;
  if (f.name.empty()) {
    errs.Add("name", "can't be blank");
  } else if (runes(f.name) > 100) {
    // The tests are chained, so a name gets at most one problem. The duplicate query runs after a
    // move as well as a rename, because an unchanged name can clash under the new parent.
    errs.Add("name", "is too long (maximum is 100 characters)");
  } else if (!existing || existing->name != f.name || parentChanged) {
    if (TRY(folderNameTaken(tx, f))) errs.Add("name", "is already used by another folder here");
  }
  if (!f.color.empty()) {
    auto palette = vocab::ColorKeys();
    if (std::find(palette.begin(), palette.end(), f.color) == palette.end())
      errs.Add("color", "isn't one of the palette colours");
  }
  // An unchanged icon isn't checked again, so a folder whose icon is not in the picker can still
  // be renamed or moved.
  if (f.icon && (!existing || existing->icon != f.icon) && !vocab::IsIcon(*f.icon))
    errs.Add("icon", "isn't one of the picker icons");
  // Moving to the top level needs no check. Otherwise the parent must exist and must not lie in
  // the folder's own subtree: with A > B > C, moving A under C is refused, as it would cut all
  // three off from the root.
  if (f.parentID && parentChanged) {
    if (!TRY(FolderExists(tx, *f.parentID))) errs.Add("parent_id", "doesn't exist");
    else if (existing && TRY(inside(tx, existing->id, *f.parentID)))
      errs.Add("parent_id", "can't be this folder or one inside it");
  }
  return errs.Err();
}

}  // namespace

Result<folder> getFolder(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM folders WHERE id = ?", kFolderColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  return scanFolder(rows);
}

// Answers in the order of ids: one without a row is skipped, and a repeated one appears again.
Result<std::vector<api::Folder>> foldersJSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::Folder> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(
      tx.QueryArgs(fmt::format("SELECT {} FROM folders WHERE id IN ({})", kFolderColumns, db::Marks(ids.size())), args));
  // The query promises no row order, so the rows are keyed by id and picked out in the caller's
  // order afterwards.
  std::map<std::string, folder> byID;
  while (TRY(rows.Next())) {
    auto f = TRY(scanFolder(rows));
    byID.emplace(f.id, std::move(f));
  }
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(json(it->second));
  return out;
}

Result<std::string> createFolder(const db::Tx& tx, const folderInput& in) {
  folder f;
  TRY(planFolder(tx, in, f, nullptr));
  // Assigned only after planning, which relies on the empty id to compare against all existing
  // folders.
  f.id = tx.NewID();
  auto st = tx.Exec("INSERT INTO folders (id, parent_id, name, name_key, sort_key, color, icon, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    f.id, f.parentID, f.name, text::LowerSimple(f.name), text::Fold(f.name), f.color, f.icon, tx.Now(),
                    tx.Now());
  if (!st) return Fail(folderConstraintProblem(st.error()));
  return f.id;
}

Status updateFolder(const db::Tx& tx, const std::string& id, const folderInput& in) {
  auto existing = TRY(getFolder(tx, id));
  folder f = existing;
  TRY(planFolder(tx, in, f, &existing));
  // An update that changes nothing writes nothing, so updated_at stays as it was.
  if (f.name == existing.name && f.parentID == existing.parentID && f.color == existing.color &&
      f.icon == existing.icon)
    return {};
  auto st = tx.Exec("UPDATE folders SET parent_id = ?, name = ?, name_key = ?, sort_key = ?, color = ?, icon = ?, "
                    "updated_at = ? WHERE id = ?",
                    f.parentID, f.name, text::LowerSimple(f.name), text::Fold(f.name), f.color, f.icon, tx.Now(), id);
  if (!st) return Fail(folderConstraintProblem(st.error()));
  return {};
}

Status deleteFolder(const Store& s, const db::Tx& tx, const std::string& id) {
  // Read only so that an unknown id fails as not found.
  TRY(getFolder(tx, id));
  bool busy = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM folders WHERE parent_id = ?) OR EXISTS (SELECT 1 FROM documents WHERE "
                  "folder_id = ? AND deleted_at IS NULL)",
                  id, id)
          .Scan(busy));
  // Any subfolder blocks the delete, but documents only while they are live; those in the trash
  // don't count.
  if (busy)
    return Fail(api::Error{.Status = 409, .Code = "folder_not_empty", .Message = "Only an empty folder can be deleted."});
  // Only trashed documents can still point here. They are detached before the folder row goes, so
  // one restored later comes back without a folder.
  TRY(tx.Exec("UPDATE documents SET folder_id = NULL, updated_at = ? WHERE folder_id = ?", tx.Now(), id));
  TRY(tx.Exec("DELETE FROM folders WHERE id = ?", id));
  TRY(sync::Record(tx, "folder", {std::string_view(id)}));
  // Runs last, when the row is gone, and inside the same transaction: an error from a subscriber
  // undoes the whole delete.
  return s.Hooks.FolderDeleted.Run(tx, id);
}

Result<std::vector<api::FolderCount>> folderCounts(const db::Tx& tx) {
  // Attachments add to the bytes but not to the count: an e-mail of 1 MB with two 2 MB attachments
  // in the same folder gives 1 document and 5 MB. Unfiled documents form a group of their own with
  // a NULL folder, and a folder without live documents gets no row.
  auto rows = TRY(tx.Query("SELECT d.folder_id, sum(d.email_id IS NULL), sum(u.byte_size) FROM documents d "
                           "JOIN uploads u ON u.id = d.upload_id WHERE d.deleted_at IS NULL "
                           "GROUP BY d.folder_id ORDER BY d.folder_id"));
  std::vector<api::FolderCount> out;
  while (TRY(rows.Next())) {
    api::FolderCount c;
    TRY(rows.Scan(c.folder_id, c.document_count, c.byte_size));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmo::documents
