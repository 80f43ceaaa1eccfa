// The AI's analysis of documents: what the analysis reads, the result it
// hands back, the state shown with every document, the full analysis the
// API answers, and the document's automatic date.
#include <date/tz.h>
#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "api/models/documents.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "base/encoding.hpp"
#include "doctypes/doctypes.hpp"
#include "documents/internal.hpp"
#include "text/text.hpp"
#include "zones/today.hpp"

namespace velmo::documents {

namespace {

// The columns of one analysis state row, after the document id.
constexpr std::string_view kStateColumns =
    "t.status, i.status, a.status, a.type, a.error, a.summary, a.model, a.facts, a.fields, a.analysed_at, "
    "a.pages_analysed";
// Left joins keep a document that has no text, analysis or image row yet; its columns then come
// back as NULL.
constexpr std::string_view kStateJoins =
    "FROM documents d LEFT JOIN document_texts t ON t.document_id = d.id "
    "LEFT JOIN document_analyses a ON a.document_id = d.id "
    "LEFT JOIN document_images i ON i.document_id = d.id";

// One row of kStateColumns. Every member is optional because the left joins can leave any of them
// NULL, and because an analysis that is still pending for the first time has no result.
struct analysisRow {
  std::optional<std::string> textStatus, imageStatus, status, typ, errText, summary, model, facts, fields;
  std::optional<std::int64_t> analysedAt, pages;

  // The status the owner sees.
  std::string state() const {
    // The order decides. A pending image shows as reading only while there is no analysis row;
    // with one, its own status wins. Without either, a ready text is not_analysed and another text
    // status is passed on, so no_text stays no_text.
    if (imageStatus == "pending" && !status) return "reading";
    if (status) return *status;
    if (textStatus) return *textStatus == "ready" ? "not_analysed" : *textStatus;
    return "reading";
  }
};

// The scan order has to match the document id followed by kStateColumns; a column added to one
// must be added at the same place in the other.
Result<analysisRow> scanAnalysis(const db::Rows& rows, std::string& id) {
  analysisRow a;
  TRY(rows.Scan(id, a.textStatus, a.imageStatus, a.status, a.typ, a.errText, a.summary, a.model, a.facts, a.fields,
                a.analysedAt, a.pages));
  return a;
}

// The digest of a text row as bytes in a string.
std::string bytesText(const db::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Reads the states of many documents with one query. An id without a document is simply absent
// from the map, so callers must look it up rather than expect an entry. Trashed documents are
// included, since the query doesn't look at deleted_at.
Result<std::map<std::string, api::DocumentAnalysisState>> analysisStates(const db::Tx& tx,
                                                                         const std::vector<std::string>& ids) {
  std::map<std::string, api::DocumentAnalysisState> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT d.id, {} {} WHERE d.id IN ({})", kStateColumns, kStateJoins, db::Marks(ids.size())), args));
  while (TRY(rows.Next())) {
    std::string id;
    auto a = TRY(scanAnalysis(rows, id));
    api::DocumentAnalysisState s;
    s.status = api::DocumentAnalysisStateStatus(a.state());
    // The type outlives a new request: QueueAnalysis only resets the status and error, so a
    // pending document still shows the type of its last result.
    if (a.typ) {
      s.type = *a.typ;
      s.type_label = std::string(typeLabel(*a.typ));
    }
    out.emplace(std::move(id), std::move(s));
  }
  return out;
}

std::string_view typeLabel(std::string_view key) { return doctypes::Label(key); }

// Walks the declared fields, not the stored values, so the answer has every field in its declared
// order, with null where nothing was stored. A stored key that isn't declared is left out.
std::vector<api::DocumentField> fieldsJSON(const std::vector<doctypes::Field>& fields,
                                           const std::optional<std::string>& stored) {
  boost::json::object values;
  if (stored) {
    // With an error code, bad JSON doesn't throw; like JSON that isn't an object, it leaves the
    // values empty and every field null.
    boost::system::error_code ec;
    auto v = boost::json::parse(*stored, ec);
    if (!ec && v.is_object()) values = std::move(v.as_object());
  }
  std::vector<api::DocumentField> out;
  for (const auto& f : fields) {
    api::DocumentField j;
    j.key = std::string(f.Key);
    j.label = std::string(f.Label);
    j.kind = api::DocumentFieldKind(f.Kind);
    if (!f.Unit.empty()) j.unit = std::string(f.Unit);
    const boost::json::value* v = values.if_contains(f.Key);
    // The value goes out as JSON text, so an amount such as {"minor":512,"currency":"GBP"} stays
    // an object instead of becoming a quoted string.
    j.value = api::RawJSON(v ? doctypes::Text(*v) : "null");
    // Columns are set only for lists; for other kinds the member stays unset and the key is
    // missing from the answer.
    if (f.Kind == "list") {
      std::vector<api::DocumentField::Columns> cols;
      for (const auto& c : f.Columns) {
        api::DocumentField::Columns col;
        col.key = std::string(c.Key);
        col.kind = api::DocumentFieldColumnsKind(c.Kind);
        col.label = std::string(c.Label);
        if (!c.Unit.empty()) col.unit = std::string(c.Unit);
        cols.push_back(std::move(col));
      }
      j.columns = std::move(cols);
    }
    out.push_back(std::move(j));
  }
  return out;
}

// Builds the answer from three reads: the state with its facts and fields, the text row, and the
// image row. Only the first must find a row; the other two leave their defaults when there is
// none.
Result<api::DocumentAnalysis> AnalysisJSON(const db::Tx& tx, const std::string& id) {
  // Has to come first: the state query below would also find a document in the trash.
  TRY(liveDocument(tx, id));
  api::DocumentAnalysis out;
  {
    auto rows = TRY(tx.Query(fmt::format("SELECT d.id, {} {} WHERE d.id = ?", kStateColumns, kStateJoins), id));
    if (!TRY(rows.Next())) return Fail(api::NotFound());
    std::string got;
    auto a = TRY(scanAnalysis(rows, got));
    out.status = api::DocumentAnalysisStatus(a.state());
    if (a.typ) {
      out.type = *a.typ;
      out.type_label = std::string(typeLabel(*a.typ));
    }
    out.error = a.errText;
    out.summary = a.summary;
    out.model = a.model;
    if (a.analysedAt) out.analysed_at = db::Time(*a.analysedAt);
    out.pages_analysed = a.pages;
    // The common facts are listed even before an analysis, with null values. The type's own fields
    // need a type that doctypes knows; otherwise the list stays empty.
    out.facts = fieldsJSON(doctypes::CommonFacts(), a.facts);
    if (const doctypes::Type* t = a.typ ? doctypes::Find(*a.typ) : nullptr) out.fields = fieldsJSON(t->Fields, a.fields);
  }
  {
    auto rows = TRY(tx.Query("SELECT pdf_title, pdf_author, pdf_subject, pdf_keywords, pdf_creator, pdf_producer, "
                             "pdf_created_at, pdf_modified_at, page_count, body, truncated FROM document_texts WHERE "
                             "document_id = ?",
                             id));
    // Without a text row the PDF details stay unset and the text counts as 0 characters, not
    // truncated.
    if (TRY(rows.Next())) {
      auto& p = out.pdf;
      std::optional<std::int64_t> created, modified;
      std::string body;
      bool truncated = false;
      TRY(rows.Scan(p.title, p.author, p.subject, p.keywords, p.creator, p.producer, created, modified, p.page_count,
                    body, truncated));
      if (created) p.created_at = db::Time(*created);
      if (modified) p.modified_at = db::Time(*modified);
      out.text.characters = std::int64_t(RuneCount(body));
      out.text.truncated = truncated;
    }
  }
  {
    auto rows = TRY(tx.Query("SELECT status, description, model, error FROM document_images WHERE document_id = ?", id));
    if (TRY(rows.Next())) {
      api::DocumentImageProcessing img;
      std::string status;
      TRY(rows.Scan(status, img.description, img.model, img.error));
      img.status = api::DocumentImageProcessingStatus(status);
      out.image = std::move(img);
    }
  }
  return out;
}

// Repeats the conditions of QueueAnalysis, because a document may have been trashed or had its
// image held again since it was queued. Nothing is returned then, which is not an error. The
// coalesced columns go into plain members that have no place for NULL; an image that failed gives
// an empty description, so the analysis can go on with the text.
Result<std::optional<Source>> ForAnalysis(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query(
      "SELECT d.id, d.kind, d.name, u.filename, t.body, t.truncated, coalesce(t.page_count, 0), t.digest, "
      "coalesce(t.pdf_title, ''), coalesce(t.pdf_author, ''), coalesce(t.pdf_subject, ''), t.pdf_created_at, "
      "coalesce((SELECT description FROM document_images WHERE document_id = d.id AND status = 'done'), '') "
      "FROM documents d JOIN uploads u ON u.id = d.upload_id JOIN document_texts t ON t.document_id = d.id "
      "WHERE d.id = ? AND d.deleted_at IS NULL AND t.status = 'ready' AND NOT EXISTS "
      "(SELECT 1 FROM document_images i WHERE i.document_id = d.id AND i.status = 'pending')",
      id));
  if (!TRY(rows.Next())) return std::optional<Source>();
  Source s;
  db::Bytes digest;
  std::optional<std::int64_t> created;
  TRY(rows.Scan(s.ID, s.Kind, s.Name, s.Filename, s.Body, s.Truncated, s.Pages, digest, s.Title, s.Author, s.Subject,
                created, s.ImageDescription));
  s.Digest = bytesText(digest);
  if (created) s.Created = db::Time(*created);
  return std::optional<Source>(std::move(s));
}

Result<std::optional<Source>> Store::ForAnalysis(const db::Tx& tx, const std::string& id) const {
  // The namespace is needed: a plain ForAnalysis would find this member and call itself without
  // end.
  auto s = TRY(documents::ForAnalysis(tx, id));
  // EmailOrigin is optional; when it isn't set, FromEmail keeps its default.
  if (s && EmailOrigin) s->FromEmail = TRY(EmailOrigin(tx, id));
  return s;
}

// Counts documents with no analysis row at all. One that is pending or has failed has a row and is
// left out. The conditions must stay the same as in UnanalysedAfter, or the count and the list
// would disagree.
Result<std::int64_t> UnanalysedCount(const db::Tx& tx) {
  std::int64_t n = 0;
  TRY(tx.QueryRow("SELECT count(*) FROM documents d JOIN document_texts t ON t.document_id = d.id WHERE "
                  "d.deleted_at IS NULL AND t.status = 'ready' AND NOT EXISTS (SELECT 1 FROM document_analyses a "
                  "WHERE a.document_id = d.id) AND NOT EXISTS (SELECT 1 FROM document_images i WHERE "
                  "i.document_id = d.id AND i.status = 'pending')")
          .Scan(n));
  return n;
}

// Pages by id: pass an empty string first, then the last id received. Because it compares ids
// instead of skipping rows, documents that get an analysis between two calls don't shift the next
// page.
Result<std::vector<std::string>> UnanalysedAfter(const db::Tx& tx, const std::string& after, int limit) {
  // SQLite takes a negative LIMIT as no limit, so without this check -1 would return every
  // remaining id.
  if (limit <= 0) return std::vector<std::string>{};
  return idList(tx,
                "SELECT d.id FROM documents d JOIN document_texts t ON t.document_id = d.id WHERE d.id > ? AND "
                "d.deleted_at IS NULL AND t.status = 'ready' AND NOT EXISTS (SELECT 1 FROM document_analyses a "
                "WHERE a.document_id = d.id) AND NOT EXISTS (SELECT 1 FROM document_images i WHERE "
                "i.document_id = d.id AND i.status = 'pending') ORDER BY d.id LIMIT ?",
                after, std::int64_t(limit));
}

// Stores a result only while the request with this stamp is still pending, and returns false
// otherwise. If a document was queued at 1000 and again at 1001, a result carrying 1000 matches no
// row and changes nothing; the one with 1001 is written, and a second delivery of it finds the
// status done.
Result<bool> Store::ApplyAnalysis(const db::Tx& tx, const std::string& id, std::int64_t stamp,
                                  const Analysis& a) const {
  std::string facts = doctypes::Text(a.Facts), fields = doctypes::Text(a.Fields);
  std::string model = text::Cap(a.Model, 255);
  std::string summary = text::CapRunes(a.Summary, 20000);
  std::optional<std::string> modelValue;
  // An empty model name, a page count of zero and a digest that isn't 32 bytes long are stored as
  // NULL, so they read as unknown.
  if (!model.empty()) modelValue = model;
  std::optional<std::int64_t> pages;
  if (a.PagesAnalysed > 0) pages = a.PagesAnalysed;
  std::optional<db::Blob> digest;
  if (a.TextDigest.size() == 32) digest = db::Blob(a.TextDigest.data(), a.TextDigest.size());
  // The stamp is checked in the UPDATE itself, so there is no gap between the check and the write.
  // The max keeps updated_at from falling if the clock went back: at 900 with 1001 stored, 1001
  // stays.
  auto r = TRY(tx.Exec("UPDATE document_analyses SET status = 'done', error = NULL, type = ?, type_version = ?, "
                       "summary = ?, facts = ?, fields = ?, model = ?, text_digest = ?, pages_analysed = ?, "
                       "analysed_at = ?, updated_at = max(?, updated_at) WHERE document_id = ? AND status = 'pending' "
                       "AND updated_at = ?",
                       a.Type, std::int64_t(a.TypeVersion), summary, facts, fields, modelValue, digest, pages,
                       tx.Now(), tx.Now(), id, stamp));
  if (r.rowsAffected == 0) return false;
  // These steps follow the UPDATE because refreshDate reads the facts just stored. They use the
  // same transaction, and an error in one of them, or in a hook, is returned to the caller.
  TRY(refreshContent(tx, id));
  TRY(refreshDate(*this, tx, id));
  TRY(touch(tx, id));
  TRY(Hooks.Summarized.Run(tx, id));
  return true;
}

namespace {

// The automatic date: the day the document's e-mail (an attachment's
// parent, else its own) was sent in the owner's zone, else the date its
// analysis read from it.
Result<std::optional<std::string>> autoDate(const Store& s, const db::Tx& tx, const std::string& id) {
  auto sent = TRY(tx.Query("SELECT e.sent_at FROM documents d JOIN document_emails e ON e.document_id = "
                           "coalesce(d.email_id, d.id) WHERE d.id = ? AND e.sent_at IS NOT NULL",
                           id));
  if (TRY(sent.Next())) {
    std::int64_t at = 0;
    TRY(sent.Scan(at));
    // The zone can change the day: 20:00 UTC on 5 March 2024 is 2024-03-06 in Auckland. Without a
    // Zone callback the day is taken in UTC.
    const date::time_zone* zone = zones::UTC();
    if (s.Zone) zone = TRY(s.Zone(tx));
    std::string day = zones::TodayIn(zone, db::Time(at)).Text();
    // A day that doesn't pass falls through to the analysed date instead of ending the search.
    if (day.size() == 10 && isDate(day)) return std::optional<std::string>(std::move(day));
  }
  // Only a JSON string counts, so a null or a number gives no row. The test is on analysed_at and
  // not on the status, so a document queued again keeps the date of its last result.
  auto rows = TRY(tx.Query("SELECT json_extract(facts, '$.document_date') FROM document_analyses WHERE document_id = ? "
                           "AND analysed_at IS NOT NULL AND json_valid(facts) AND "
                           "json_type(facts, '$.document_date') = 'text'",
                           id));
  if (!TRY(rows.Next())) return std::optional<std::string>();
  std::optional<std::string> d;
  TRY(rows.Scan(d));
  // The text was read by the analysis and may not be a date, so it is checked before it can reach
  // dated_on.
  if (d && isDate(*d)) return d;
  return std::optional<std::string>();
}

}  // namespace

// Writes the automatic date unless the owner has set one (dated_on_set), and returns true only if
// it changed. With no date found, an earlier automatic one is cleared. IS NOT also compares NULL:
// with <> a document without a date would never get its first one.
Result<bool> refreshDate(const Store& s, const db::Tx& tx, const std::string& id) {
  auto d = TRY(autoDate(s, tx, id));
  auto r = TRY(tx.Exec("UPDATE documents SET dated_on = ? WHERE id = ? AND dated_on_set = 0 AND dated_on IS NOT ?", d,
                       id, d));
  return r.rowsAffected > 0;
}

}  // namespace velmo::documents
