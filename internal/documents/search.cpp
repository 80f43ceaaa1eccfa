// The rows of the name indexes and of the content index.
#include "documents/internal.hpp"
#include "text/text.hpp"

namespace velmo::documents {

Status deleteSearch(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("DELETE FROM documents_fts WHERE rowid = (SELECT seq FROM documents WHERE id = ?)", id));
  TRY(tx.Exec("DELETE FROM documents_trigrams WHERE rowid = (SELECT seq FROM documents WHERE id = ?)", id));
  return {};
}

Status refreshSearch(const db::Tx& tx, const std::string& id) {
  TRY(deleteSearch(tx, id));
  std::int64_t seq = 0;
  std::string name;
  TRY(tx.QueryRow("SELECT seq, name FROM documents WHERE id = ?", id).Scan(seq, name));
  std::string folded = text::Fold(name);
  TRY(tx.Exec("INSERT INTO documents_fts (rowid, name) VALUES (?, ?)", seq, folded));
  TRY(tx.Exec("INSERT INTO documents_trigrams (rowid, name) VALUES (?, ?)", seq, text::Padded(folded)));
  return {};
}

Status deleteContent(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("DELETE FROM documents_content_fts WHERE rowid = (SELECT seq FROM documents WHERE id = ?)", id));
  return {};
}

Status refreshContent(const db::Tx& tx, const std::string& id) {
  TRY(deleteContent(tx, id));
  auto rows = TRY(tx.Query("SELECT d.seq, coalesce(t.body, ''), coalesce(i.description, ''), coalesce(a.summary, '') "
                           "FROM documents d LEFT JOIN document_texts t ON t.document_id = d.id "
                           "LEFT JOIN document_images i ON i.document_id = d.id "
                           "LEFT JOIN document_analyses a ON a.document_id = d.id WHERE d.id = ?",
                           id));
  if (!TRY(rows.Next())) return {};
  std::int64_t seq = 0;
  std::string body, description, summary;
  TRY(rows.Scan(seq, body, description, summary));
  std::string indexed(text::TrimSpace(body + "\n" + description));
  if (indexed.empty() && summary.empty()) return {};
  TRY(tx.Exec("INSERT INTO documents_content_fts (rowid, body, summary) VALUES (?, ?, ?)", seq, text::Fold(indexed),
              text::Fold(summary)));
  return {};
}

}  // namespace velmo::documents
