// The state of the AI's work on documents: the analysis request and the
// image-reading request, each with a stamp that tells a stale job's result
// from a newer request's, so a result is written only while its request is
// still the pending one.
#include <fmt/format.h>

#include "documents/internal.hpp"
#include "text/text.hpp"

namespace velmo::documents {

namespace {

// A failure text as stored: never empty, whatever the provider said.
std::string failureText(std::string_view message, int limit, std::string_view fallback) {
  std::string m(text::TrimSpace(message));
  if (int(m.size()) > limit) m = std::string(text::TrimSpace(text::CapRunes(m, limit)));
  if (m.empty()) m = std::string(fallback);
  return m;
}

}  // namespace

// updated_at is also the request stamp, so no write moves it back: a stamp
// taken again after a failure within the same millisecond would let a stale
// job's answer land on the newer request.

Result<bool> QueueAnalysis(const db::Tx& tx, const std::string& id) {
  bool ready = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM documents d JOIN document_texts t ON t.document_id = d.id "
                  "WHERE d.id = ? AND d.deleted_at IS NULL AND t.status = 'ready' AND NOT EXISTS "
                  "(SELECT 1 FROM document_images i WHERE i.document_id = d.id AND i.status = 'pending'))",
                  id)
          .Scan(ready));
  if (!ready) return false;
  TRY(tx.Exec("INSERT INTO document_analyses (document_id, status, created_at, updated_at) VALUES (?, 'pending', ?, ?) "
              "ON CONFLICT (document_id) DO UPDATE SET status = 'pending', error = NULL, "
              "updated_at = max(excluded.updated_at, document_analyses.updated_at + 1)",
              id, tx.Now(), tx.Now()));
  TRY(touch(tx, id));
  return true;
}

Result<std::optional<std::int64_t>> PendingRequest(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query("SELECT updated_at FROM document_analyses WHERE document_id = ? AND status = 'pending'", id));
  if (!TRY(rows.Next())) return std::optional<std::int64_t>();
  std::int64_t stamp = 0;
  TRY(rows.Scan(stamp));
  return std::optional<std::int64_t>(stamp);
}

Status FailAnalysis(const db::Tx& tx, const std::string& id, std::int64_t stamp, std::string_view message) {
  std::string m = failureText(message, 255, "The analysis failed.");
  auto r = TRY(tx.Exec("UPDATE document_analyses SET status = 'failed', error = ?, updated_at = max(?, updated_at) WHERE document_id = ? "
                       "AND status = 'pending' AND updated_at = ?",
                       m, tx.Now(), id, stamp));
  if (r.rowsAffected > 0) TRY(touch(tx, id));
  return {};
}

Status CancelAnalysis(const db::Tx& tx, const std::string& id) {
  auto r = TRY(tx.Exec(
      "DELETE FROM document_analyses WHERE document_id = ? AND status = 'pending' AND analysed_at IS NULL", id));
  if (r.rowsAffected == 0)
    r = TRY(tx.Exec("UPDATE document_analyses SET status = 'done', updated_at = max(?, updated_at) WHERE document_id = ? AND status = "
                    "'pending'",
                    tx.Now(), id));
  if (r.rowsAffected > 0) TRY(touch(tx, id));
  return {};
}

Status HoldImage(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("INSERT INTO document_images (document_id, status, requested_at) VALUES (?, 'pending', ?) "
              "ON CONFLICT (document_id) DO UPDATE SET status = 'pending', error = NULL, processed_at = NULL, "
              "requested_at = max(excluded.requested_at, document_images.requested_at + 1)",
              id, tx.Now()));
  return touch(tx, id);
}

Result<std::int64_t> PendingImage(const db::Tx& tx, const std::string& id) {
  auto rows =
      TRY(tx.Query("SELECT requested_at FROM document_images WHERE document_id = ? AND status = 'pending'", id));
  if (!TRY(rows.Next())) return std::int64_t(-1);
  std::int64_t stamp = 0;
  TRY(rows.Scan(stamp));
  return stamp;
}

Status imageTextReady(const Store& s, const db::Tx& tx, const std::string& id) {
  TRY(refreshContent(tx, id));
  TRY(touch(tx, id));
  bool ready = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM documents d JOIN document_texts t ON t.document_id = d.id WHERE d.id = "
                  "? AND d.deleted_at IS NULL AND t.status = 'ready')",
                  id)
          .Scan(ready));
  if (ready) TRY(s.Hooks.TextReady.Run(tx, id));
  return {};
}

Status Store::FailImage(const db::Tx& tx, const std::string& id, std::int64_t stamp, std::string_view message) const {
  if (TRY(PendingImage(tx, id)) != stamp) return {};
  std::string m = failureText(message, 1000, "The image couldn't be read.");
  TRY(tx.Exec("UPDATE document_images SET status = 'failed', error = ? WHERE document_id = ?", m, id));
  return imageTextReady(*this, tx, id);
}

Status Store::CancelImage(const db::Tx& tx, const std::string& id) const {
  auto r = TRY(tx.Exec("DELETE FROM document_images WHERE document_id = ? AND status = 'pending'", id));
  if (r.rowsAffected > 0) TRY(imageTextReady(*this, tx, id));
  return {};
}

}  // namespace velmo::documents
