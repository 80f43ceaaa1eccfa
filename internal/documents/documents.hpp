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
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "images/images.hpp"

namespace date {
class time_zone;
}
namespace velmo::uploads {
class Service;
struct Upload;
}
namespace velmo::pdfthumb {
class Renderer;
}
namespace velmo::jobs {
class Runner;
}

namespace velmo::documents {

// A callback on one document (or folder): (transaction, id).
using Hook = std::function<Status(const db::Tx&, const std::string&)>;
// (transaction, document id, person id, link id).
using PersonLinkedHook =
    std::function<Status(const db::Tx&, const std::string&, const std::string&, const std::string&)>;

// The subscribers of document changes; each list runs in the order added,
// inside the caller's write transaction, the first error aborting it.
struct Hooks {
  std::vector<Hook> TextReady;        // a document's text was stored
  std::vector<Hook> ImageRead;        // an image's OCR text was stored
  std::vector<Hook> Created;          // a document was made
  std::vector<Hook> Summarized;       // an AI analysis was stored
  std::vector<Hook> Deleted;          // each document a delete removed
  std::vector<Hook> Restored;         // each document a restore brought back
  std::vector<Hook> AttachmentsRead;  // every live attachment of the e-mail has text
  std::vector<PersonLinkedHook> PersonLinked;
  std::vector<Hook> FolderDeleted;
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

// The hook lists of other stores this store follows.
using IDHookList = std::vector<std::function<Status(const db::Tx&, const std::string&)>>;
using IDsHookList = std::vector<std::function<Status(const db::Tx&, const std::vector<std::string>&)>>;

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

  // --- jobs: extract_document_text, render_document_thumbnail ---
  void RegisterJobs(jobs::Runner& r) const;
  // The text job's body: reads the text once and stores it.
  Status Extract(const Context& ctx, const std::string& id, bool timedOut) const;
  // The thumbnail job's body: renders a PDF's first page once.
  Status RenderThumbnail(const Context& ctx, const std::string& id, bool timedOut) const;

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
  void FollowPeople(IDHookList& deleted, IDHookList& restored, IDHookList& rezoned) const;
  void FollowProjects(IDHookList& deleted, IDHookList& restored) const;
  void FollowNotes(IDHookList& deleted, IDHookList& restored) const;
  void FollowTasks(IDsHookList& changed) const;
  Status PersonTrashed(const db::Tx& tx, const std::string& id) const;
  Status ProjectTrashed(const db::Tx& tx, const std::string& id) const;
  Status NoteTrashed(const db::Tx& tx, const std::string& id) const;
  Status TasksChanged(const db::Tx& tx, const std::vector<std::string>& ids) const;
  Status OwnerRezoned(const db::Tx& tx, const std::string& id) const;

  // --- the AI's image reading: fails or withdraws the pending request;
  // either way the text held for it is released to the TextReady hooks ---
  Status FailImage(const db::Tx& tx, const std::string& id, std::int64_t stamp, std::string_view message) const;
  Status CancelImage(const db::Tx& tx, const std::string& id) const;

  // Runs one hook list in order; the first error stops it.
  static Status RunHooks(const std::vector<Hook>& hooks, const db::Tx& tx, const std::string& id);
};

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

// The idempotency digester of POST /api/v1/documents: reads the form once,
// leaves it in the request's context for the operation, and gives its
// fingerprint and a release that removes its spooled file.
struct Digested {
  std::string digest;
  std::function<void()> release;
};
Result<Digested> Digest(const Store& s, http::Request& r);

// The AI's analysis request. QueueAnalysis marks it pending (false when the
// document has no ready text or its image is held), with a stamp that grows
// on every request; FailAnalysis and the result act only on the pending
// request of that stamp. A blank failure text is stored as "The analysis
// failed.".
Result<bool> QueueAnalysis(const db::Tx& tx, const std::string& id);
Result<std::optional<std::int64_t>> PendingRequest(const db::Tx& tx, const std::string& id);
Status FailAnalysis(const db::Tx& tx, const std::string& id, std::int64_t stamp, std::string_view message);
Status CancelAnalysis(const db::Tx& tx, const std::string& id);
// Holds an image's text for the AI's reading; its stamp, -1 when none is pending.
Status HoldImage(const db::Tx& tx, const std::string& id);
Result<std::int64_t> PendingImage(const db::Tx& tx, const std::string& id);

// The first number in a text: "-?\d[\d,]*(\.\d+)?" or "-?\.\d+". Commas
// group thousands, except that a comma followed by exactly one or two final
// digits with no point after it is the decimal mark ("1.234,56" is 1234.56,
// "12,50 €" is 12.5, "1,250" is 1250).
std::optional<double> parseNumber(std::string_view s);

// The name a file gives a document: "Scan 2024.PDF" is "Scan 2024".
std::string NameFromFilename(std::string_view filename);

}  // namespace velmo::documents
