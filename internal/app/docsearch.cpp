// The documents' searches as the global search's sources: by name, by
// content, for the link picker, the newest documents and folders.
#include "app/search.hpp"
#include "documents/documents.hpp"

namespace velmo::app {

namespace {

// The documents' day filter; none without a date.
std::optional<documents::Day> dayOf(const DocumentDay& d) {
  // The date decides alone: with an empty Date, Start and End are ignored and the search is not
  // limited to a day.
  if (d.Date.empty()) return std::nullopt;
  return documents::Day{d.Date, d.Start, d.End};
}

// Takes the hits by value so that their strings can be moved out. The link search and the newest
// documents share it, and the order of the hits is kept.
std::vector<FoundDocumentLink> linksOf(std::vector<documents::FoundLink> hits) {
  std::vector<FoundDocumentLink> out;
  out.reserve(hits.size());
  for (auto& h : hits)
    out.push_back({std::move(h.ID), std::move(h.Name), std::move(h.Kind), std::move(h.Date), std::move(h.Detail)});
  return out;
}

}  // namespace

// The link and newest-document sources keep a reference to `docs`, so the store must outlive `s`.
// The other three call free functions and need only the transaction.
void addDocumentSearches(SearchSources& s, const documents::Store& docs) {
  s.Documents = [](const db::Tx& tx, std::string_view q, const DocumentDay& d,
                   int limit) -> Result<std::vector<FoundDocument>> {
    std::vector<FoundDocument> out;
    // The hits belong to this call alone, so their strings are moved and not copied.
    for (auto& h : TRY(documents::Search(tx, q, dayOf(d), limit)))
      out.push_back({std::move(h.ID), std::move(h.Name), std::move(h.Subtitle)});
    return out;
  };
  s.DocumentLinks = [&docs](const db::Tx& tx, std::string_view q, const DocumentDay& d,
                            int limit) -> Result<std::vector<FoundDocumentLink>> {
    return linksOf(TRY(docs.LinkSearch(tx, q, dayOf(d), limit)));
  };
  // Takes no query text: the day and the limit are all that narrow it.
  s.RecentDocuments = [&docs](const db::Tx& tx, const DocumentDay& d,
                              int limit) -> Result<std::vector<FoundDocumentLink>> {
    return linksOf(TRY(docs.RecentlyAdded(tx, dayOf(d), limit)));
  };
  s.DocumentContent = [](const db::Tx& tx, std::string_view q, const DocumentDay& d,
                         int limit) -> Result<std::vector<FoundDocumentContent>> {
    std::vector<FoundDocumentContent> out;
    for (auto& h : TRY(documents::SearchContent(tx, q, dayOf(d), limit)))
      out.push_back({std::move(h.ID), std::move(h.Name), std::move(h.TypeLabel), std::move(h.Excerpt)});
    return out;
  };
  // The one source here without a day filter, so a date never narrows the folders.
  s.Folders = [](const db::Tx& tx, std::string_view q, int limit) -> Result<std::vector<FoundFolder>> {
    std::vector<FoundFolder> out;
    for (auto& h : TRY(documents::FolderSearch(tx, q, limit)))
      out.push_back({std::move(h.ID), std::move(h.Name), std::move(h.Color), std::move(h.Subtitle)});
    return out;
  };
}

}  // namespace velmo::app
