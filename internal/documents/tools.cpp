// The assistant tools get_document and search_documents.
#include <fmt/format.h>

#include "api/context.hpp"
#include "api/models/documents.gen.hpp"
#include "base/encoding.hpp"
#include "documents/internal.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/tasks.hpp"

namespace velmo::documents {

namespace {

// Counted in characters with RuneCount, so accented letters don't use up more of the limit than
// plain ones.
constexpr std::size_t kMaxToolQuery = 100;

using Names = std::map<std::string, std::string>;

// The analysis as the tools show it: members without a value left out,
// facts and fields only with their values.
void writeAnalysis(api::json::Writer& w, const api::DocumentAnalysis& a) {
  w.BeginObject();
  w.KeyLiteral("status");
  w.String(a.status.str());
  // Writes the key only together with a value, so a member without one is absent rather than null.
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.KeyLiteral(key);
    w.String(*v);
  };
  text("type", a.type);
  text("type_label", a.type_label);
  text("summary", a.summary);
  if (a.analysed_at) {
    w.KeyLiteral("analysed_at");
    api::json::Write(w, *a.analysed_at);
  }
  auto fields = [&](std::string_view key, const std::vector<api::DocumentField>& list) {
    // Collected before anything is written, because a list with no valued entries must leave out
    // its key as well. The pointers refer to the caller's list, which outlives this call.
    std::vector<const api::DocumentField*> valued;
    for (const auto& f : list)
      if (!f.value.text.empty() && f.value.text != "null") valued.push_back(&f);
    if (valued.empty()) return;
    w.KeyLiteral(key);
    w.BeginArray();
    for (const auto* f : valued) api::json::Write(w, *f);
    w.EndArray();
  };
  fields("facts", a.facts);
  fields("fields", a.fields);
  w.EndObject();
}

// Reads everything through the one transaction it is given, then writes the JSON. noteNames may be
// empty, in which case notes keep their ids in links but get no entry in names.
Result<api::RawJSON> getDocument(const Store& s, const NamesFunc& noteNames, const db::Tx& tx,
                                 const GetDocumentArgs& a) {
  // Comes first, so an id that liveDocument refuses ends the call before anything else is looked
  // up.
  auto d = TRY(liveDocument(tx, a.id));
  auto doc = TRY(s.DocumentJSON(tx, api::Origin(tx.Context()), d.id));
  auto analysis = TRY(AnalysisJSON(tx, d.id));
  std::optional<std::string> folder;
  // The folder tree is loaded only for a document that is filed. Otherwise folder stays without a
  // value, though its key is still written below.
  if (d.folderID) folder = TRY(loadTree(tx)).pathName(*d.folderID);

  std::vector<std::string> people, projectIDs, notes, taskIDs;
  // Sorts the linked ids by type, so that each package is asked once for all its names instead of
  // once per link.
  for (const auto& l : doc.links) {
    if (l.person_id) people.push_back(*l.person_id);
    if (l.project_id) projectIDs.push_back(*l.project_id);
    if (l.note_id) notes.push_back(*l.note_id);
    if (l.task_id) taskIDs.push_back(*l.task_id);
  }
  Names names;
  // std::map::merge moves over the entries whose key is new and keeps the existing one on a
  // duplicate.
  auto merge = [&](Names got) { names.merge(got); };
  merge(TRY(people::Names(tx, people)));
  merge(TRY(projects::Names(tx, projectIDs)));
  if (noteNames && !notes.empty()) merge(TRY(noteNames(tx, notes)));
  merge(TRY(tasks::Titles(tx, taskIDs)));

  std::string out;
  api::json::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("document");
  w.BeginObject();
  w.KeyLiteral("id");
  w.String(doc.id);
  w.KeyLiteral("name");
  w.String(doc.name);
  w.KeyLiteral("filename");
  w.String(doc.file.filename);
  w.KeyLiteral("content_type");
  w.String(doc.file.content_type.str());
  w.KeyLiteral("byte_size");
  w.Int(doc.file.byte_size);
  w.KeyLiteral("folder_id");
  api::json::Write(w, doc.folder_id);
  w.KeyLiteral("folder");
  api::json::Write(w, folder);
  w.KeyLiteral("links");
  w.BeginArray();
  for (const auto& l : doc.links) {
    w.BeginObject();
    w.KeyLiteral("id");
    w.String(l.id);
    // Every link gets all four keys, also those without a value, unlike the members of the
    // analysis. Pointers are used so that the strings aren't copied into the list.
    for (auto [key, v] : {std::pair{"note_id", &l.note_id}, std::pair{"person_id", &l.person_id},
                          std::pair{"project_id", &l.project_id}, std::pair{"task_id", &l.task_id}}) {
      w.KeyLiteral(key);
      api::json::Write(w, *v);
    }
    w.EndObject();
  }
  w.EndArray();
  w.KeyLiteral("analysis");
  writeAnalysis(w, analysis);
  w.KeyLiteral("created_at");
  api::json::Write(w, doc.created_at);
  w.KeyLiteral("updated_at");
  api::json::Write(w, doc.updated_at);
  w.EndObject();
  w.KeyLiteral("names");
  api::json::Write(w, names);
  w.EndObject();
  // Write errors collect in the writer, so one check at the end covers all the calls above; out
  // must not be handed on before it.
  if (w.failed()) return Fail(*w.error());
  return api::RawJSON(std::move(out));
}

Result<api::RawJSON> searchDocuments(const db::Tx& tx, const SearchDocumentsArgs& a) {
  // A query that is too long is refused as an invalid argument, not shortened: 100 characters
  // pass, 101 don't.
  if (RuneCount(a.query) > kMaxToolQuery)
    return Fail(tools::invalid({{"query", {fmt::format("must be at most {} characters", kMaxToolQuery)}}}));
  // An absent limit is passed as 0. tools::Limit decides the number used, and its error ends the
  // call.
  int limit = TRY(tools::Limit(a.limit.value_or(0)));
  auto hits = TRY(SearchContent(tx, a.query, std::nullopt, limit));
  std::string out;
  api::json::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("documents");
  w.BeginArray();
  for (const auto& h : hits) {
    w.BeginObject();
    w.KeyLiteral("id");
    w.String(h.ID);
    w.KeyLiteral("name");
    w.String(h.Name);
    w.KeyLiteral("type_label");
    // The key is always there, with null for a document that has no type label yet.
    if (h.TypeLabel.empty()) w.Null();
    else w.String(h.TypeLabel);
    w.KeyLiteral("excerpt");
    w.String(h.Excerpt);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (w.failed()) return Fail(*w.error());
  return api::RawJSON(std::move(out));
}

}  // namespace

// The get_document handler keeps a plain pointer to this Store, so the Store must outlive the
// returned tools. noteNames is copied into the handler and needs no such care.
std::vector<tools::Tool> Store::Tools(NamesFunc noteNames) const {
  const Store* s = this;
  // The description promises folder as a path, a names map and an analysis with values only. It
  // has to change together with getDocument and writeAnalysis, which build that JSON.
  auto get = tools::New<GetDocumentArgs>(
      "get_document", "Get a document",
      "One of the owner's documents (a PDF, or an email they imported, with its PDFs as documents of their own): its "
      "name, file name, type and size, the folder it's filed in (folder is its path, \"Home \u203a Insurance\") and the "
      "people, projects, notes and tasks it's linked to (names maps each of their ids to a name; use get_note for a "
      "note's text). Once summarised (Document summaries), analysis has what AI made of it: its type, a summary and "
      "the facts and fields it found (money as {minor, currency}: minor is in the currency's minor unit, pence or "
      "cents; dates YYYY-MM-DD; numbers in unit). Not the file itself. Find its id with search or search_documents "
      "first.",
      {{"id", "The document's id, from search."}},
      [s, noteNames](const Context&, const db::Tx& tx, const GetDocumentArgs& a) {
        return getDocument(*s, noteNames, tx, a);
      });
  // This handler captures nothing: searchDocuments needs only the transaction and the arguments.
  auto search = tools::New<SearchDocumentsArgs>(
      "search_documents", "Search inside documents",
      "Find the owner's documents by the words in their text or AI summary (search matches names only), best match "
      "first, each with its id, name, type (once summarised) and an excerpt around the match. Use get_document for "
      "one's summary and extracted details.",
      {{"query", "Words to find in documents' text and summaries; each must begin a word."},
       {"limit", "How many, 1 to 50 (default 20)."}},
      [](const Context&, const db::Tx& tx, const SearchDocumentsArgs& a) { return searchDocuments(tx, a); });
  return {get, search};
}

}  // namespace velmo::documents
