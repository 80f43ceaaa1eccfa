// Documents: the PDFs, images and e-mails the owner keeps, filed in a tree
// of folders and linked to notes, projects, tasks and people. The bytes live
// in the upload store; the rows here hold names, folders, dates, links, the
// text the engines read and the content index over it.
//
// The package is laid out like every domain package:
//
//   Store      the data access; function fields the composition root fills
//              and hook lists other stores append to.
//   save road  input (no database) -> plan (inside the writer, every
//              problem collected) -> insert / update.
//   handlers   one method per API operation of the documents group.
//   lifecycle  soft delete, restore and the purge.
//   reactions  link upkeep when a linked note, project, task or person goes
//              to the trash or comes back (Follow*).
//   text       the extraction job and the content index.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/documents.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "hooks/hooks.hpp"
#include "http/http.hpp"
#include "images/images.hpp"
#include "projects/activity.hpp"
#include "tools/tools.hpp"
#include "uploads/uploads.hpp"

namespace date {
class time_zone;
}
namespace velmo::pdfthumb {
class Renderer;
}
namespace velmo::jobs {
class Runner;
}
namespace velmo::tasks {
class Store;
}

namespace velmo::documents {

// The subscribers of document changes; each list runs in the order added,
// inside the caller's write transaction, the first error aborting it.
struct Hooks {
  hooks::ID TextReady;        // a document's text was stored
  hooks::ID ImageRead;        // an image's OCR text was stored
  hooks::ID Created;          // a document was made
  hooks::ID Summarized;       // an AI analysis was stored
  hooks::ID Deleted;          // each document a delete removed
  hooks::ID Restored;         // each document a restore brought back
  hooks::ID AttachmentsRead;  // every live attachment of the e-mail has text
  // (document id, person id, link id)
  hooks::List<const std::string&, const std::string&, const std::string&> PersonLinked;
  hooks::ID FolderDeleted;
};

// Reads the text of a picture; fails with ErrUnreadableImage (or an error
// wrapping it) for a picture it can't read, and with an error wrapping
// ErrDeadlineExceeded when its own time ran out.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  virtual Result<std::string> Text(const Context& ctx, const images::RGBA& img) = 0;
};

// "the image can't be read".
const Error& ErrUnreadableImage();

// The zone of the owner on the caller's transaction.
using ZoneFunc = std::function<Result<const date::time_zone*>(const db::Tx&)>;

// One document of a trash check: its name and whether it is in the trash.
struct Exists {
  std::string Name;
  bool Deleted = false;
};

// One day of the owner's calendar that a search keeps to: a document lies
// in it when dated that day, or, undated, created within [Start, End).
struct Day {
  std::string Date;                  // YYYY-MM-DD
  std::int64_t Start = 0, End = 0;  // Unix ms
};

// A document found by its name, with where it is filed.
struct Found {
  std::string ID, Name, Subtitle;
};
// A folder found by its name; Subtitle is "Folder" and its parent's path.
struct FoundFolder {
  std::string ID, Name, Color, Subtitle;
};
// A document found by its text or summary, with an excerpt at the match.
struct FoundContent {
  std::string ID, Name, TypeLabel, Excerpt;
};
// A document for the link picker.
struct FoundLink {
  std::string ID, Name, Kind, Date, Detail;
};

// What the AI's analysis reads of a document.
struct Source {
  std::string ID, Name, Filename, Kind, Body;
  bool Truncated = false;
  std::int64_t Pages = 0;  // 0: the text row has no page count
  std::string Digest;      // the text's SHA-256, 32 bytes
  std::string Title, Author, Subject;
  std::optional<Time> Created;
  std::string FromEmail;         // a line about the e-mail a PDF came from
  std::string ImageDescription;  // the model's description of an image
};

// A finished analysis: the type key, its field list's version, a summary,
// the common facts and the type's fields (normalised, by key), the model,
// the digest of the text analysed and how many pages it was given (0 or
// less: all of them).
struct Analysis {
  std::string Type;
  int TypeVersion = 1;
  std::string Summary;
  boost::json::object Facts, Fields;
  std::string Model;
  std::string TextDigest;
  int PagesAnalysed = 0;
};

// An image document whose reading by a model is pending: what the model is
// shown, and the request's stamp.
struct ImageSource {
  std::string ID, Name, Filename;
  std::string OCRText;  // the current text, "" when none
  uploads::Upload Upload;
  std::int64_t Requested = 0;
};
// What the model made of the picture: Read is set when its transcription is
// to replace the OCR text.
struct ImageResult {
  std::string Text, Description, Name;
  bool Read = false;
  std::string Model;
};

// Names of records by id: (transaction, ids) -> id -> name.
using NamesFunc =
    std::function<Result<std::map<std::string, std::string>>(const db::Tx&, const std::vector<std::string>&)>;

// The arguments of the assistant tools.
struct GetDocumentArgs {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetDocumentArgs, (), (id))
struct SearchDocumentsArgs {
  std::string query;
  api::Omittable<std::int64_t> limit;
};
BOOST_DESCRIBE_STRUCT(SearchDocumentsArgs, (), (query, limit))

// The e-mail parts of one document's JSON: an e-mail's details, or the
// origin of a PDF kept from a message that only carried it.
struct EmailParts {
  std::optional<api::EmailDetails> details;
  std::optional<api::EmailOrigin> origin;
};
// (transaction, origin, document ids) -> the parts of the ids that have them.
using EmailsFunc = std::function<Result<std::map<std::string, EmailParts>>(const db::Tx&, std::string_view,
                                                                           const std::vector<std::string>&)>;

class Store {
 public:
  db::DB* DB = nullptr;
  uploads::Service* Uploads = nullptr;
  log::Logger Log;
  // The PDF engine; absent: no PDF text and no thumbnails.
  pdfthumb::Renderer* Pages = nullptr;
  // OCR of image documents; absent: no OCR.
  ImageReader* OCR = nullptr;
  // Pages of a PDF read for its text; 0 or less means 50.
  int MaxPages = 0;
  struct Hooks Hooks;
  // The owner's zone; absent: UTC.
  ZoneFunc Zone;
  // The e-mail parts of the JSON (the e-mail store's); absent: none.
  EmailsFunc Emails;
  // The line about the e-mail a PDF came from, for its analysis; absent: none.
  std::function<Result<std::string>(const db::Tx&, const std::string&)> EmailOrigin;

  // --- jobs: extract_document_text, render_document_thumbnail ---
  void RegisterJobs(jobs::Runner& r) const;
  // The text job's body: reads the text once and stores it.
  Status Extract(const Context& ctx, const std::string& id, bool timedOut) const;
  // The thumbnail job's body: renders a PDF's first page once.
  Status RenderThumbnail(const Context& ctx, const std::string& id, bool timedOut) const;

  // --- search for the link picker (dates in the owner's zone) ---
  // Name hits first, then content hits, newest first, up to the limit.
  Result<std::vector<FoundLink>> LinkSearch(const db::Tx& tx, std::string_view query, const std::optional<Day>& day,
                                            int limit) const;
  // The newest documents that are not attachments.
  Result<std::vector<FoundLink>> RecentlyAdded(const db::Tx& tx, const std::optional<Day>& day, int limit) const;

  // --- documents of tasks, in the tasks store's transaction ---
  // The problems of a task's documents and uploads (none when all is well).
  Result<std::vector<std::string>> checkTaskDocuments(const db::Tx& tx, const std::vector<std::string>& ids,
                                                      const std::vector<std::string>& uploadIDs) const;
  // Links the task to exactly these documents (absent: its current ones)
  // and to a new document for each usable upload.
  Status setTaskDocuments(const db::Tx& tx, const std::string& task, const std::optional<std::vector<std::string>>& ids,
                          const std::vector<std::string>& uploadIDs) const;

  // --- seeding ---
  // A PDF document from bytes (at most 50 MB) with a name (blank: from the
  // file name), a folder (empty: none) and links by their id-list fields
  // ("note_ids", ...); gives its id.
  Result<std::string> Add(const Context& ctx, std::string_view name, std::string_view filename,
                          std::string_view folder, std::string_view pdf,
                          const std::map<std::string, std::vector<std::string>>& links) const;
  // Gives a PDF document's file its first-page picture (JPEG bytes); fails
  // when the file has one already.
  Status SetFirstPage(const Context& ctx, const std::string& id, std::string_view image) const;

  // --- the project activity feed: documents linked to the project ---
  Result<std::vector<projects::Entry>> ProjectActivity(const db::Tx& tx, const std::string& project,
                                                       const std::optional<projects::Mark>& cursor, int limit) const;
  Result<std::map<std::string, std::int64_t>> ProjectActivityLatest(const db::Tx& tx) const;

  // --- the assistant tools: get_document, then search_documents; the
  // notes' names name linked notes ---
  std::vector<tools::Tool> Tools(NamesFunc noteNames) const;

  // --- deletion, restore and purge ---
  Result<std::int64_t> PurgeDue(const Context& ctx) const;

  // --- readers ---
  // API documents for these ids in order, deleted ones included, ids
  // without a row skipped; file addresses start with `origin`.
  Result<std::vector<api::Document>> JSON(const db::Tx& tx, std::string_view origin,
                                          const std::vector<std::string>& ids) const;
  // One document; an empty Document when there is no row.
  Result<api::Document> DocumentJSON(const db::Tx& tx, std::string_view origin, const std::string& id) const;

  // --- reactions to other stores ---
  void FollowPeople(hooks::ID& deleted, hooks::ID& restored, hooks::ID& rezoned) const;
  void FollowProjects(hooks::ID& deleted, hooks::ID& restored) const;
  void FollowNotes(hooks::ID& deleted, hooks::ID& restored) const;
  void FollowTasks(hooks::IDs& changed) const;
  // Follows the tasks' Changed hook and lends the tasks store its four
  // document functions.
  void FollowTasks(tasks::Store& t) const;
  Status PersonTrashed(const db::Tx& tx, const std::string& id) const;
  Status ProjectTrashed(const db::Tx& tx, const std::string& id) const;
  Status NoteTrashed(const db::Tx& tx, const std::string& id) const;
  Status TasksChanged(const db::Tx& tx, const std::vector<std::string>& ids) const;
  Status OwnerRezoned(const db::Tx& tx, const std::string& id) const;

  // --- the AI's analysis ---
  // What the analysis reads: only a live document with ready text and no
  // image reading pending.
  Result<std::optional<Source>> ForAnalysis(const db::Tx& tx, const std::string& id) const;
  // Stores the result of the request with that stamp (false, changing
  // nothing, when that request is no longer the pending one), refreshes the
  // content index and the date, and runs the Summarized hooks.
  Result<bool> ApplyAnalysis(const db::Tx& tx, const std::string& id, std::int64_t stamp, const Analysis& a) const;

  // --- the AI's image reading: fails or withdraws the pending request;
  // either way the text held for it is released to the TextReady hooks ---
  Status FailImage(const db::Tx& tx, const std::string& id, std::int64_t stamp, std::string_view message) const;
  Status CancelImage(const db::Tx& tx, const std::string& id) const;
  // The pending request of a live image document, or none.
  Result<std::optional<ImageSource>> ImageForProcessing(const db::Tx& tx, const std::string& id) const;
  // The picture as a model is shown it: on white, at most 1568 pixels on
  // its longer side, JPEG of quality 85. Waits for a decode slot.
  Result<std::string> ImageJPEG(const Context& ctx, const uploads::Upload& u) const;
  // Stores the result of the request with that stamp (false, changing
  // nothing, when it is no longer the pending one), renames a generically
  // named image and releases the text.
  Result<bool> ApplyImage(const db::Tx& tx, const std::string& id, std::int64_t stamp, const ImageResult& r) const;

};

// The searches, inside the caller's transaction. A blank query or a limit
// of 0 or less finds nothing; queries are cut to 1,000 characters.
// Documents by name: word prefixes and trigram similarity, best first.
Result<std::vector<Found>> Search(const db::Tx& tx, std::string_view query, const std::optional<Day>& day, int limit);
// Folders whose name has a word starting with each word of the query, in
// tree order.
Result<std::vector<FoundFolder>> FolderSearch(const db::Tx& tx, std::string_view query, int limit);
// Documents by the words of their text or summary, best match first.
Result<std::vector<FoundContent>> SearchContent(const db::Tx& tx, std::string_view query,
                                                const std::optional<Day>& day, int limit);

// Lookups for other stores, inside their transactions.
// Whether any live document or any folder exists.
Result<bool> Started(const db::Tx& tx);
Result<bool> FolderExists(const db::Tx& tx, std::string_view id);
// The folder under `parent` (empty: the top level) whose name key is the
// name lower-cased.
Result<std::optional<std::string>> FolderNamed(const db::Tx& tx, std::string_view parent, std::string_view name);
// The people a document links to, hidden links included.
Result<std::set<std::string>> LinkedPeople(const db::Tx& tx, std::string_view id);
// For each existing id (in the trash or not), its name and trash flag.
Result<std::map<std::string, Exists>> Existing(const db::Tx& tx, const std::vector<std::string>& ids);
// The ids that exist, in the trash or not.
Result<std::set<std::string>> Present(const db::Tx& tx, const std::vector<std::string>& ids);
// A document's role: "email" (kind email), "attachment" (it has an e-mail)
// or "document"; empty when there is no row.
Result<std::string> Role(const db::Tx& tx, std::string_view id);

// --- what finding the people documents name reads ---
// Live documents whose text, summary or name holds any of the phrases
// (folded, as whole words): each attachment as its e-mail, newest first.
Result<std::vector<std::string>> NamingCandidates(const db::Tx& tx, const std::vector<std::string>& phrases,
                                                  int limit);
// Live documents other than attachments with ready text, after `after` in
// sequence order, and the sequence number of the last (after when none).
struct TextSources {
  std::vector<std::string> IDs;
  std::int64_t Last = 0;
};
Result<TextSources> TextSourcesAfter(const db::Tx& tx, std::int64_t after, int limit);
// Whether any document's text is ready.
Result<bool> AnyText(const db::Tx& tx);
// What the analysis would read of each live attachment that has it, by name.
Result<std::vector<Source>> AttachmentSources(const db::Tx& tx, const std::string& email);

// The idempotency digester of POST /api/v1/documents: reads the form once,
// leaves it in the request's context for the operation, and gives its
// fingerprint and a release that removes its spooled file.
struct Digested {
  std::string digest;
  std::function<void()> release;
};
// An e-mail import's form when `email` is set.
Result<Digested> Digest(const Store& s, http::Request& r, bool email = false);

// The AI's analysis request. QueueAnalysis marks it pending (false when the
// document has no ready text or its image is held), with a stamp that grows
// on every request; FailAnalysis and the result act only on the pending
// request of that stamp. A blank failure text is stored as "The analysis
// failed.".
Result<bool> QueueAnalysis(const db::Tx& tx, const std::string& id);
Result<std::optional<std::int64_t>> PendingRequest(const db::Tx& tx, const std::string& id);
Status FailAnalysis(const db::Tx& tx, const std::string& id, std::int64_t stamp, std::string_view message);
Status CancelAnalysis(const db::Tx& tx, const std::string& id);
// ForAnalysis without the e-mail line.
Result<std::optional<Source>> ForAnalysis(const db::Tx& tx, const std::string& id);
// Live documents with ready text, never queued, no image reading pending.
Result<std::int64_t> UnanalysedCount(const db::Tx& tx);
// The same documents with ids after `after`, in id order, at most limit.
Result<std::vector<std::string>> UnanalysedAfter(const db::Tx& tx, const std::string& after, int limit);
// The whole analysis of a live document, as the API shows it.
Result<api::DocumentAnalysis> AnalysisJSON(const db::Tx& tx, const std::string& id);
// Holds an image's text for the AI's reading; its stamp, -1 when none is pending.
Status HoldImage(const db::Tx& tx, const std::string& id);
Result<std::int64_t> PendingImage(const db::Tx& tx, const std::string& id);

// The first number in a text: "-?\d[\d,]*(\.\d+)?" or "-?\.\d+". Commas
// group thousands, except that a comma followed by exactly one or two final
// digits with no point after it is the decimal mark ("1.234,56" is 1234.56,
// "12,50 €" is 12.5, "1,250" is 1250).
std::optional<double> parseNumber(std::string_view s);

// Whether a name is only camera or screenshot words and numbers
// ("IMG_20240501_103211", "Screenshot 2024-05-01 at 10.32.11").
bool GenericImageName(std::string_view name);

// The name a file gives a document: "Scan 2024.PDF" is "Scan 2024".
std::string NameFromFilename(std::string_view filename);

}  // namespace velmo::documents
