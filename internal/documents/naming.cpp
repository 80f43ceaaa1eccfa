// The queries behind finding the people documents name: candidate documents
// for a person's phrases, the documents with text in sequence order, and a
// document's role and attachments.
#include <fmt/format.h>

#include "documents/internal.hpp"
#include "text/text.hpp"

namespace velmo::documents {

namespace {

// A full-text phrase of the folded text; empty when nothing but blanks,
// controls and double quotes is there to match.
std::string phrase(std::string_view p) {
  // Bytes are taken as unsigned so that UTF-8 letters, whose bytes are 0x80 and up, count as
  // something to match.
  bool any = false;
  for (unsigned char c : p) any = any || (c > ' ' && c != '"' && c != 0x7f);
  if (!any) return "";
  std::string folded = text::Fold(p), out = "\"";
  for (char c : folded) {
    // A quote inside a quoted phrase is written twice, so a "b" becomes "a ""b""" and can't end
    // the phrase early.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Joins the phrases with OR and returns at most limit ids, highest seq first. An attachment counts
// as its email: if email E has seq 4 and its attachment matches at seq 9, E is returned once and
// ranked by 9.
Result<std::vector<std::string>> NamingCandidates(const db::Tx& tx, const std::vector<std::string>& phrases,
                                                  int limit) {
  std::string query;
  for (const auto& p : phrases) {
    std::string q = phrase(p);
    if (q.empty()) continue;
    if (!query.empty()) query += " OR ";
    query += q;
  }
  // Without a usable phrase there is nothing to MATCH, and SQLite takes a negative LIMIT as no
  // limit at all.
  if (query.empty() || limit <= 0) return std::vector<std::string>{};
  return idList(tx,
                "SELECT coalesce(d.email_id, d.id) AS k FROM documents d WHERE d.deleted_at IS NULL AND (d.seq IN "
                "(SELECT rowid FROM documents_content_fts WHERE documents_content_fts MATCH ?) OR d.seq IN (SELECT "
                "rowid FROM documents_fts WHERE documents_fts MATCH ?)) GROUP BY k ORDER BY max(d.seq) DESC LIMIT ?",
                query, query, std::int64_t(limit));
}

// Pages through the texts by seq: the returned Last is the next call's after. It starts out as
// after, so an empty page leaves the position where it was.
Result<TextSources> TextSourcesAfter(const db::Tx& tx, std::int64_t after, int limit) {
  TextSources out;
  out.Last = after;
  auto rows = TRY(tx.Query("SELECT d.id, d.seq FROM documents d JOIN document_texts t ON t.document_id = d.id WHERE "
                           "d.deleted_at IS NULL AND d.email_id IS NULL AND d.seq > ? AND t.status = 'ready' ORDER BY "
                           "d.seq LIMIT ?",
                           after, std::int64_t(limit)));
  while (TRY(rows.Next())) {
    std::string id;
    TRY(rows.Scan(id, out.Last));
    out.IDs.push_back(std::move(id));
  }
  return out;
}

Result<bool> AnyText(const db::Tx& tx) {
  bool any = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM document_texts WHERE status = 'ready')").Scan(any));
  return any;
}

// The order is by sort_key with id breaking ties. An attachment for which ForAnalysis gives
// nothing is left out.
Result<std::vector<Source>> AttachmentSources(const db::Tx& tx, const std::string& email) {
  std::vector<Source> out;
  for (const auto& id : TRY(idList(tx, "SELECT id FROM documents WHERE email_id = ? AND deleted_at IS NULL ORDER BY "
                                       "sort_key, id",
                                   email)))
    if (auto s = TRY(ForAnalysis(tx, id))) out.push_back(std::move(*s));
  return out;
}

}  // namespace velmo::documents
