// Deletion to the trash, restore within the undo window, and the purge.
#include <fmt/format.h>

#include "api/errors.hpp"
#include "documents/internal.hpp"
#include "sync/sync.hpp"
#include "undo/undo.hpp"
#include "uploads/uploads.hpp"

namespace velmo::documents {

namespace {

Status setAll(const db::Tx& tx, std::string_view sql, const std::vector<std::string>& ids) {
  std::vector<db::Arg> args{tx.Now()};
  for (const auto& id : ids) args.emplace_back(id);
  TRY(tx.ExecArgs(fmt::format(fmt::runtime(sql), db::Marks(ids.size())), args));
  return {};
}

}  // namespace

Result<std::vector<std::string>> softDelete(const db::Tx& tx, const std::string& id) {
  auto d = TRY(liveDocument(tx, id));
  std::vector<std::string> ids{id};
  if (d.kind == "email") {
    auto more = TRY(idList(tx, "SELECT id FROM documents WHERE email_id = ? AND deleted_at IS NULL ORDER BY id", id));
    ids.insert(ids.end(), more.begin(), more.end());
  }
  std::vector<db::Arg> args{tx.Now(), tx.Now(), id};
  for (const auto& x : ids) args.emplace_back(x);
  TRY(tx.ExecArgs(fmt::format("UPDATE documents SET deleted_at = ?, updated_at = ?, deleted_with_email = (id <> ?) "
                              "WHERE id IN ({})",
                              db::Marks(ids.size())),
                  args));
  if (d.emailID) TRY(touch(tx, *d.emailID));
  TRY(sync::Record(tx, "document", ids));
  TRY(bumpTasksLinked(tx, ids));
  TRY(undo::SchedulePurge(tx));
  return ids;
}

Result<std::vector<std::string>> restore(const db::Tx& tx, const std::string& id) {
  std::optional<std::int64_t> deletedAt;
  std::string kind;
  std::optional<std::string> email;
  {
    auto rows = TRY(tx.Query("SELECT deleted_at, kind, email_id FROM documents WHERE id = ?", id));
    if (!TRY(rows.Next())) return Fail(api::NotFound());
    TRY(rows.Scan(deletedAt, kind, email));
  }
  if (!deletedAt) return std::vector<std::string>{id};
  if (!undo::Restorable(db::Time(*deletedAt), tx.Now())) return Fail(api::NotFound());
  if (email) {
    bool live = false;
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM documents WHERE id = ? AND deleted_at IS NULL)", *email).Scan(live));
    if (!live) return Fail(api::NotFound());
  }
  std::vector<std::string> ids{id};
  if (kind == "email") {
    auto more = TRY(idList(tx, "SELECT id FROM documents WHERE email_id = ? AND deleted_with_email = 1 ORDER BY id", id));
    ids.insert(ids.end(), more.begin(), more.end());
  }
  TRY(setAll(tx, "UPDATE documents SET deleted_at = NULL, deleted_with_email = 0, updated_at = ? WHERE id IN ({})", ids));
  if (email) TRY(touch(tx, *email));
  TRY(sync::Revoke(tx, "document", ids));
  TRY(bumpTasksLinked(tx, ids));
  return ids;
}

Result<std::int64_t> Store::PurgeDue(const Context& ctx) const {
  std::vector<std::string> due;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto cutoff = db::Millis(DB->Now()) - 25'000;
    due = TRY(idList(tx,
                     "SELECT id FROM documents WHERE deleted_at IS NOT NULL AND deleted_at < ? "
                     "ORDER BY email_id IS NULL, id",
                     cutoff));
    return {};
  }));
  std::int64_t n = 0;
  for (const auto& id : due) {
    bool purged = false;
    auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT deleted_at, upload_id FROM documents WHERE id = ?", id));
      if (!TRY(rows.Next())) return {};
      std::optional<std::int64_t> deletedAt;
      std::string upload;
      TRY(rows.Scan(deletedAt, upload));
      if (!deletedAt || undo::Restorable(db::Time(*deletedAt), tx.Now())) return {};
      TRY(bumpTasksLinked(tx, {id}));
      TRY(deleteSearch(tx, id));
      TRY(deleteContent(tx, id));
      TRY(tx.Exec("UPDATE documents SET email_id = NULL WHERE email_id = ?", id));
      TRY(tx.Exec("DELETE FROM documents WHERE id = ?", id));
      TRY(Uploads->Release(tx, upload));
      purged = true;
      return {};
    });
    if (!st) return Fail(st.error());
    if (purged) n++;
  }
  return n;
}

}  // namespace velmo::documents
