// The link operations on one link, and the marks every link change leaves.
#include <fmt/format.h>

#include "api/errors.hpp"
#include "documents/internal.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::documents {

namespace {

// The value as a well-formed id, or none.
std::optional<std::string> idValue(const api::Opt<api::RawJSON>& v) {
  auto [s, ok] = str(v);
  if (!ok || !wellFormedID(s)) return std::nullopt;
  return s;
}

// Whether a target member counts as given: not absent, null or blank text.
bool given(const api::Opt<api::RawJSON>& v) {
  if (!v.Set || v.Null) return false;
  std::string s;
  if (api::json::Unmarshal(v.Value.text, s)) return !text::TrimSpace(s).empty();
  return true;
}

}  // namespace

Status personLinked(const db::Tx& tx, const Hooks* hooks, const std::string& doc, std::string_view column,
                    const std::string& target, const std::string& linkID) {
  if (column != "person_id" || !hooks) return {};
  TRY(hooks->PersonLinked.Run(tx, doc, target, linkID));
  return {};
}

Status linkChanged(const db::Tx& tx, const std::string& doc, std::string_view column, const std::string& target) {
  TRY(touch(tx, doc));
  if (column == "task_id") TRY(tasks::Touch(tx, {target}));
  return {};
}

Result<std::string> addLink(const db::Tx& tx, const linkInput& in, const Hooks* hooks) {
  valid::Errors errs;
  std::optional<std::string> doc = idValue(in.document_id);
  if (doc) {
    auto d = liveDocument(tx, *doc);
    if (!d) {
      if (!api::AsError(d.error())) return Fail(d.error());
      doc.reset();
    }
  }
  if (!doc) errs.Add("document_id", "doesn't exist");
  const api::Opt<api::RawJSON>* members[] = {&in.note_id, &in.project_id, &in.task_id, &in.person_id};
  int count = 0;
  std::size_t which = 0;
  for (std::size_t i = 0; i < 4; i++)
    if (given(*members[i])) count++, which = i;
  std::optional<std::string> target;
  const kind& k = linkKinds[which];
  if (count == 1) {
    target = idValue(*members[which]);
    if (target) {
      auto live = TRY(k.live(tx, {*target}));
      if (live.empty()) target.reset();
    }
    if (!target) errs.Add(std::string(k.column), "doesn't exist");
  } else {
    errs.Add("base", "A link has one note, project, task or person");
  }
  TRY(errs.Err());
  std::string id = tx.NewID();
  auto st = tx.Exec(
      fmt::format("INSERT INTO document_links (id, document_id, {}, created_at) VALUES (?, ?, ?, ?)", k.column), id,
      *doc, *target, tx.Now());
  if (!st) {
    if (auto c = db::Constraint(st.error()); c && c->kind == "UNIQUE") {
      valid::Errors dup;
      dup.Add(std::string(k.column), "is already linked to this document");
      return Fail(dup.Err().error());
    }
    return Fail(st.error());
  }
  TRY(personLinked(tx, hooks, *doc, k.column, *target, id));
  TRY(linkChanged(tx, *doc, k.column, *target));
  return id;
}

Status removeLink(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT l.{} FROM document_links l JOIN documents d ON d.id = l.document_id "
                                       "WHERE l.id = ? AND l.target_hidden = 0 AND d.deleted_at IS NULL",
                                       "id, l.document_id, l.note_id, l.project_id, l.task_id, l.person_id, "
                                       "l.target_hidden, l.created_at"),
                           id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  auto l = TRY(scanLink(rows));
  TRY(tx.Exec("DELETE FROM document_links WHERE id = ?", id));
  return linkChanged(tx, l.documentID, l.column, l.target);
}

}  // namespace velmo::documents
