// The tags store: rename, delete, merge and the removal of unused tags,
// each announced to the subscribers inside the caller's transaction.
#include "base/encoding.hpp"
#include "sync/sync.hpp"
#include "tags/internal.hpp"
#include "tags/tags.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::tags {

namespace {

// The validation error of the merge's one field, whose words are not its
// humanised name: "Tag to merge into must be another existing tag.".
Status intoProblem(std::string_view message) {
  valid::Error e;
  e.Message = "Tag to merge into " + std::string(message) + ".";
  e.Details["into_id"] = {std::string(message)};
  std::string text = "validation failed: " + e.Message;
  return Fail(velmo::Error::WithDetail(std::move(text), std::move(e)));
}

// The text of a raw JSON value that names a tag: a string's decoded text,
// else the value as written (so a number is its digits). Only the blank
// test and the id form look at it, so squishing serves as trimming.
std::string candidate(std::string_view raw) {
  std::string s = text::Squish(raw);
  std::string decoded;
  if (api::json::Unmarshal(s, decoded)) return text::Squish(decoded);
  return s;
}

}  // namespace


Result<std::string> exists(const db::Tx& tx, const std::string& id) {
  std::string name;
  auto st = tx.QueryRow("SELECT name FROM tags WHERE id = ?", id).Scan(name);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return Fail(api::NotFound());
    return Fail(st.error());
  }
  return name;
}

Status remove(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("DELETE FROM tags WHERE id = ?", id));
  return sync::Record(tx, "tag", {std::string_view(id)});
}

Status Store::Rename(const db::Tx& tx, const std::string& id, std::string_view raw) const {
  std::string current = TRY(exists(tx, id));
  std::string name = NormalizeName(raw);
  valid::Errors errs;
  if (name.empty()) errs.Add("name", "can't be blank");
  if (RuneCount(name) > 50) errs.Add("name", "is too long (maximum is 50 characters)");
  if (name.find(',') != std::string::npos) errs.Add("name", "can't contain a comma");
  if (!errs.Any() && name != current) {
    auto other = TRY(Named(tx, name));
    if (other && *other != id) errs.Add("name", "already exists");
  }
  TRY(errs.Err());
  if (name == current) return {};
  auto updated =
      tx.Exec("UPDATE tags SET name = ?, name_key = ?, updated_at = ? WHERE id = ?", name, text::Lower(name), tx.Now(), id);
  if (!updated) {
    if (!db::IsUnique(updated.error(), "tags.name_key")) return Fail(updated.error());
    errs.Add("name", "already exists");
    return errs.Err();
  }
  TRY(Hooks.Renamed.Run(tx, id));
  return {};
}

Status Store::Delete(const db::Tx& tx, const std::string& id) const {
  TRY(exists(tx, id));
  TRY(Hooks.Deleting.Run(tx, id));
  return remove(tx, id);
}

Result<std::string> Store::Merge(const db::Tx& tx, const std::string& id, std::string_view into) const {
  TRY(exists(tx, id));
  std::string target = candidate(into);
  if (target.empty() || target == "null") return Fail(intoProblem("can't be blank").error());
  std::string other;
  if (api::IsID(target)) {
    auto st = tx.QueryRow("SELECT id FROM tags WHERE id = ? AND id <> ?", target, id).Scan(other);
    if (!st && !st.error().Is(db::ErrNoRows())) return Fail(st.error());
  }
  if (other.empty()) return Fail(intoProblem("must be another existing tag").error());
  TRY(Hooks.Merging.Run(tx, id, other));
  TRY(remove(tx, id));
  return other;
}

Result<bool> Store::inUse(const db::Tx& tx, const std::string& id) const {
  return Hooks.InUse.Any(tx, id);
}

Status Store::DeleteUnused(const db::Tx& tx, const std::vector<std::string>& ids) const {
  if (ids.empty()) return {};
  for (const auto& id : ids) {
    if (TRY(inUse(tx, id))) continue;
    auto deleted = TRY(
        tx.Exec("DELETE FROM tags WHERE id = ? AND NOT EXISTS (SELECT 1 FROM taggings WHERE tag_id = ?)", id, id));
    if (deleted.rowsAffected) TRY(sync::Record(tx, "tag", {std::string_view(id)}));
  }
  return {};
}

}  // namespace velmo::tags
