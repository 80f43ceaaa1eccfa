// The analysis state shown with every document.
#include <fmt/format.h>

#include "documents/internal.hpp"

namespace velmo::documents {

Result<std::map<std::string, api::DocumentAnalysisState>> analysisStates(const db::Tx& tx,
                                                                         const std::vector<std::string>& ids) {
  std::map<std::string, api::DocumentAnalysisState> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT d.id, t.status, i.status, a.status, a.type FROM documents d "
                                           "LEFT JOIN document_texts t ON t.document_id = d.id "
                                           "LEFT JOIN document_analyses a ON a.document_id = d.id "
                                           "LEFT JOIN document_images i ON i.document_id = d.id "
                                           "WHERE d.id IN ({})",
                                           db::Marks(ids.size())),
                               args));
  while (TRY(rows.Next())) {
    std::string id;
    std::optional<std::string> textStatus, imageStatus, status, type;
    TRY(rows.Scan(id, textStatus, imageStatus, status, type));
    api::DocumentAnalysisState s;
    if (imageStatus == "pending" && !status) s.status = api::DocumentAnalysisStateStatus("reading");
    else if (status) s.status = api::DocumentAnalysisStateStatus(*status);
    else if (textStatus) s.status = api::DocumentAnalysisStateStatus(*textStatus == "ready" ? "not_analysed" : *textStatus);
    else s.status = api::DocumentAnalysisStateStatus("reading");
    if (type) {
      s.type = *type;
      s.type_label = std::string(typeLabel(*type));
    }
    out.emplace(std::move(id), std::move(s));
  }
  return out;
}

std::string_view typeLabel(std::string_view) { return ""; }

namespace {

// The date the analysis read from the document, when it is a valid date.
Result<std::optional<std::string>> autoDate(const db::Tx& tx, const std::string& id) {
  auto rows = TRY(tx.Query("SELECT json_extract(facts, '$.document_date') FROM document_analyses WHERE document_id = ? "
                           "AND analysed_at IS NOT NULL AND json_valid(facts) AND "
                           "json_type(facts, '$.document_date') = 'text'",
                           id));
  if (!TRY(rows.Next())) return std::optional<std::string>();
  std::optional<std::string> d;
  TRY(rows.Scan(d));
  if (d && isDate(*d)) return d;
  return std::optional<std::string>();
}

}  // namespace

Result<bool> refreshDate(const db::Tx& tx, const std::string& id) {
  auto d = TRY(autoDate(tx, id));
  auto r = TRY(tx.Exec("UPDATE documents SET dated_on = ? WHERE id = ? AND dated_on_set = 0 AND dated_on IS NOT ?", d,
                       id, d));
  return r.rowsAffected > 0;
}

}  // namespace velmo::documents
