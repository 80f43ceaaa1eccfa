// The package's own records and helpers.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/documents.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "db/db.hpp"
#include "doctypes/doctypes.hpp"
#include "documents/documents.hpp"
#include "uploads/uploads.hpp"

namespace velmo::documents {

inline constexpr std::int64_t kFileLimit = 52'428'800;  // an uploaded document, 50 MB

// Bytes in memory as a body, for the upload store's spool.
class bytesBody final : public http::Body {
 public:
  explicit bytesBody(std::string_view b) : rest_(b) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// One row of documents.
struct document {
  std::string id, kind, name;
  std::optional<std::string> folderID, emailID;
  std::string uploadID;
  std::optional<std::int64_t> deletedAt;
  std::int64_t created = 0, updated = 0;
  std::optional<std::string> datedOn;
  bool datedOnSet = false;
  std::optional<std::int64_t> depositedAt;
  std::optional<std::string> depositSource;
};
// The columns scanDocument reads, in its order.
inline constexpr std::string_view kDocumentColumns =
    "id, kind, name, folder_id, email_id, upload_id, deleted_at, created_at, updated_at, dated_on, dated_on_set, "
    "deposited_at, deposit_source";
Result<document> scanDocument(const db::Rows& rows);
// The live document, or the API's not-found error.
Result<document> liveDocument(const db::Tx& tx, std::string_view id);

// One row of document_links.
struct link {
  std::string id, documentID, column, target;
  bool hidden = false;
  std::int64_t created = 0;
};
inline constexpr std::string_view kLinkColumns =
    "id, document_id, note_id, project_id, task_id, person_id, target_hidden, created_at";
Result<link> scanLink(const db::Rows& rows);
// The links of these documents ordered by link id, the live ones only when asked.
Result<std::vector<link>> links(const db::Tx& tx, const std::vector<std::string>& ids, bool liveOnly);
api::DocumentLink json(const link& l);
// The values of a query's one text column, in row order.
template <class... A>
Result<std::vector<std::string>> idList(const db::Tx& tx, std::string_view sql, const A&... args) {
  auto rows = TRY(tx.Query(sql, args...));
  std::vector<std::string> out;
  while (TRY(rows.Next())) {
    std::string id;
    TRY(rows.Scan(id));
    out.push_back(std::move(id));
  }
  return out;
}
Result<std::vector<std::string>> idListArgs(const db::Tx& tx, std::string_view sql, std::span<const db::Arg> args);

// A kind of link target.
struct kind {
  std::string_view name, column, field;
  // The sublist of the ids, in order, whose targets are live.
  Result<std::vector<std::string>> (*live)(const db::Tx&, const std::vector<std::string>&);
};
extern const std::array<kind, 4> linkKinds;
// The kind of a column; the process stops for a column that is none.
const kind& kindOf(std::string_view column);

// Sets target_hidden of the column's links to the targets' state and
// touches the documents linking to them.
Status retarget(const db::Tx& tx, std::string_view column, const std::vector<std::string>& ids);
// Touches the tasks that any of the documents links to.
Status bumpTasksLinked(const db::Tx& tx, const std::vector<std::string>& ids);

// --- the save road ---

// A list of ids as sent.
struct sentIDs {
  bool set = false, notArray = false;
  std::vector<std::string> ids;
};

// The decoded change of a document.
struct input {
  bool nameSet = false;
  std::string name;
  bool folderSet = false;
  std::optional<std::string> folderID;
  bool folderBad = false;
  bool datedSet = false, datedBad = false;
  std::optional<std::string> datedOn;
  std::array<sentIDs, 4> lists;
};

// The JSON body of a change.
struct jsonInput {
  api::Opt<api::RawJSON> name, folder_id, dated_on, note_ids, project_ids, task_ids, person_ids;
};
BOOST_DESCRIBE_STRUCT(jsonInput, (), (name, folder_id, dated_on, note_ids, project_ids, task_ids, person_ids))
input decodeInput(const jsonInput& j);
// Whether the input asks for any change at all.
bool changesAnything(const jsonInput& j);
Status badFields(const input& in);

// A planned link change of one kind.
struct change {
  const kind* k = nullptr;
  std::vector<std::string> added, removed;
};
struct planned {
  std::string name;
  std::optional<std::string> folderID;
  std::vector<change> changes;
};
Result<planned> plan(const db::Tx& tx, const input& in, const document* existing, std::string_view filename,
                     std::string_view fileProblem);
std::pair<std::vector<std::string>, bool> parseIDs(const std::vector<std::string>& ids);
Result<bool> applyLinks(const db::Tx& tx, const std::string& doc, const std::vector<change>& changes,
                        const Hooks* hooks);
// The send-to service's facts of a deposited document.
struct deposit {
  std::string id;
  std::int64_t at = 0;
  std::string source;
};
Result<std::string> insert(const Store& s, const db::Tx& tx, const std::vector<change>& changes, std::string id,
                           std::string_view kind, const std::string& name, const std::optional<std::string>& folder,
                           const std::optional<std::string>& email, const std::string& upload, bool quiet,
                           const std::optional<deposit>& dep);
Status update(const Store& s, const db::Tx& tx, const std::string& id, const input& in);
Result<std::string> createFromUpload(const Store& s, const db::Tx& tx, const std::optional<std::string>& folder,
                                     const std::vector<change>& changes, const uploads::Upload& u);
// "a", "a and b", "a, b, and c".
std::string sentence(const std::vector<std::string>& items);
std::string_view stripExtension(std::string_view name);
// The characters of UTF-8 text: its bytes that don't continue one.
inline std::size_t runes(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}
bool wellFormedID(std::string_view s);
// A raw JSON value as text: absent or null is "", a string its text, a
// number as written; false for anything else.
std::pair<std::string, bool> str(const api::Opt<api::RawJSON>& v);
std::pair<std::optional<std::string>, bool> optionalID(const api::Opt<api::RawJSON>& v);
// Whether a trimmed text is a date YYYY-MM-DD with a year of 1 or more.
bool isDate(std::string_view s);

// --- links ---
struct linkInput {
  api::Opt<api::RawJSON> document_id, note_id, project_id, task_id, person_id;
};
BOOST_DESCRIBE_STRUCT(linkInput, (), (document_id, note_id, project_id, task_id, person_id))
Result<std::string> addLink(const db::Tx& tx, const linkInput& in, const Hooks* hooks);
Status removeLink(const db::Tx& tx, std::string_view id);
Status personLinked(const db::Tx& tx, const Hooks* hooks, const std::string& doc, std::string_view column,
                    const std::string& target, const std::string& linkID);
Status linkChanged(const db::Tx& tx, const std::string& doc, std::string_view column, const std::string& target);

// --- deletion ---
Result<std::vector<std::string>> softDelete(const db::Tx& tx, const std::string& id);
Result<std::vector<std::string>> restore(const db::Tx& tx, const std::string& id);

// --- search rows ---
Status refreshSearch(const db::Tx& tx, const std::string& id);
Status deleteSearch(const db::Tx& tx, const std::string& id);
Status refreshContent(const db::Tx& tx, const std::string& id);
// Where a document is filed: the input of its subtitle.
struct filed {
  std::optional<std::string> folderID, email;  // email: the name of its e-mail
  bool unsorted = false;
};
// The subtitles: the folder's path, else "Unsorted" when unsorted, else
// empty; then " › " and the e-mail's name for an attachment.
Result<std::vector<std::string>> filedAs(const db::Tx& tx, const std::vector<filed>& records);
struct treeFolder {
  std::string id, parentID, name, sortKey, color;
};
// Every folder, by id and under its parent ("" for the top level), each
// list in sort-key order.
struct folderTree {
  std::map<std::string, treeFolder> byID;
  std::map<std::string, std::vector<std::string>> children;
  // The names from the top down to the folder, joined by " › "; "" for an
  // id the tree lacks.
  std::string pathName(const std::string& id) const;
  // Every folder reachable from the top, depth first, parents first.
  std::vector<const treeFolder*> flattened() const;
};
Result<folderTree> loadTree(const db::Tx& tx);
// The words around the first word that begins with one of the query words:
// four before, seventeen after, "…" where words were left out; "" when no
// word matches.
std::string excerpt(std::string_view text, const std::vector<std::string>& queryWords);
// The summary's text without Markdown list markers and emphasis marks.
std::string plainSummary(std::string_view summary);
// The body with each page heading line replaced by one blank.
std::string withoutPageMarkers(std::string_view body);
// Content hits newest first, leaving out some documents.
Result<std::vector<FoundContent>> searchContentNewest(const db::Tx& tx, std::string_view query,
                                                      const std::optional<Day>& day, int limit,
                                                      const std::vector<std::string>& leaveOut);

Status deleteContent(const db::Tx& tx, const std::string& id);
// After an image's reading ended: the content index takes the description,
// and a ready text goes to the TextReady hooks.
Status imageTextReady(const Store& s, const db::Tx& tx, const std::string& id);
// The 2×2 box reduction (an odd last row or column dropped).
images::RGBA halve(const images::RGBA& src);
// The size a picture of w by h is shown to a model at.
std::pair<int, int> modelSize(int w, int h);
Status touch(const db::Tx& tx, const std::string& id);
// Sets the automatic date unless the owner chose one; whether it changed.
Result<bool> refreshDate(const Store& s, const db::Tx& tx, const std::string& id);

// --- jobs ---
// Runs the e-mail's AttachmentsRead hooks when `id` is an attachment of a
// live e-mail whose live attachments all have their text.
Status attachmentsChanged(const Store& s, const db::Tx& tx, const std::string& id);
// Queue nothing when the engine for the kind is absent.
Status enqueueExtract(const Store& s, const db::Tx& tx, const std::string& id, std::string_view kind);
Status enqueueThumbnail(const Store& s, const db::Tx& tx, const std::string& id);

// --- documents of tasks ---
Result<std::map<std::string, std::vector<std::string>>> taskDocumentIDs(const db::Tx& tx,
                                                                         const std::vector<std::string>& taskIDs);
Result<std::vector<std::string>> documentTaskIDs(const db::Tx& tx, const std::string& id);
// Whether a task may take the upload (an unused PDF, PNG, JPEG or WebP; an
// image at least 64 pixels each way and 40,000 in all), else the problem.
struct taskUploadResult {
  bool usable = false;
  std::string problem;
  uploads::Upload upload;
};
Result<taskUploadResult> taskUpload(const Store& s, const db::Tx& tx, const std::string& uploadID);
Status bumpDocument(const db::Tx& tx, const std::string& id);

// --- the analysis state shown with every document ---
Result<std::map<std::string, api::DocumentAnalysisState>> analysisStates(const db::Tx& tx,
                                                                         const std::vector<std::string>& ids);

// The label of a document type key; "" for a key the type table lacks.
std::string_view typeLabel(std::string_view key);
// One API field per field of the list, its value from the stored JSON
// object (null when absent or when the object doesn't decode).
std::vector<api::DocumentField> fieldsJSON(const std::vector<doctypes::Field>& fields,
                                           const std::optional<std::string>& stored);

// --- folders ---
struct folder {
  std::string id;
  std::optional<std::string> parentID;
  std::string name, color;
  std::optional<std::string> icon;
  std::int64_t created = 0, updated = 0;
};
struct folderInput {
  api::Opt<api::RawJSON> name, parent_id, color, icon;
};
BOOST_DESCRIBE_STRUCT(folderInput, (), (name, parent_id, color, icon))
Result<folder> getFolder(const db::Tx& tx, std::string_view id);
Result<std::vector<api::Folder>> foldersJSON(const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::string> createFolder(const db::Tx& tx, const folderInput& in);
Status updateFolder(const db::Tx& tx, const std::string& id, const folderInput& in);
Status deleteFolder(const Store& s, const db::Tx& tx, const std::string& id);
Result<std::vector<api::FolderCount>> folderCounts(const db::Tx& tx);

// --- file answers ---
struct byteRangeResult {
  std::int64_t first = 0, last = 0;
  bool ranged = false;  // first -1: can't be satisfied
};
byteRangeResult byteRange(std::string_view header, std::int64_t size);

}  // namespace velmo::documents

namespace velmo::documents {

// --- the upload form ---
struct form {
  input in;
  bool nameNUL = false;
  std::optional<uploads::Spooled> file;
  std::string filename;
  bool hasFile = false, fileNotFile = false;
  std::vector<std::pair<std::string, std::string>> fields;

  form() = default;
  form(const form&) = delete;
  form& operator=(const form&) = delete;
  ~form() { Close(); }
  // Removes the spooled file.
  void Close();
  // The 32-byte fingerprint of the form.
  std::string digest() const;
  // The validation error about the file part, if any.
  Status fileError() const;
};
// Where Digest leaves the form it read.
extern const ContextKey<std::shared_ptr<form>> formKey;
bool isMultipart(const http::Request& r);
// What a form carries, for the answer to a body that is no form.
enum class formOf { document, email };
Result<std::shared_ptr<form>> readForm(const Store& s, http::Request& r, formOf what = formOf::document);
// The kind ("pdf" or "image") and the problem of a spooled file.
std::pair<std::string, std::string> fileKind(const uploads::Spooled& f);

// The name and file name of a part's Content-Disposition; hasFilename when
// a non-empty file name was given.
struct dispositionResult {
  std::string name, filename;
  bool hasFilename = false;
};
dispositionResult disposition(std::string_view header);
std::string jsonString(std::string_view s);

}  // namespace velmo::documents
