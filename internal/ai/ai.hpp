// The AI service: model providers, their models, the settings of the five
// AI tasks, the one model call at a time of the whole server, and the
// queued AI work. The composition root makes one Service at start:
//
//   auto ai = TRY(ai::Service::New(ctx, db, log, sealer, cfg));
//   ai->UntitledCount = [&](const db::Tx& tx) { return notes.UntitledCount(tx); };
//   ai->RegisterJobs(runner);
//   handlers.S = ai.get();
//
// Stores built elsewhere reach the jobs through the function fields below,
// so this package includes none of them.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/outbound.hpp"
#include "api/api.hpp"
#include "api/models/documents.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "hooks/hooks.hpp"
#include "http/http.hpp"
#include "ratelimit/ratelimit.hpp"
#include "secret/secret.hpp"

namespace velmo::jobs {
class Runner;
}

namespace velmo::briefings {
class Store;
}

namespace velmo::ai {

struct provider;
struct model;

// A note save as the notes store reports it to its Saved hooks.
struct SavedNote {
  std::string ID;
  bool Created = false, TitleChanged = false, BodyChanged = false;
};

// What the title job reads of a note at one edit version.
struct TitleSource {
  std::string Text;    // the body as plain text for titling, at most 8000 characters
  std::string Digest;  // SHA-256 of Text, lower-case hexadecimal
  bool MayTitle = false, MayKind = false;
  std::string Title, TitleDigest;  // when MayTitle
  std::string Kind, KindDigest;    // when MayKind
};

// A note and the edit version a job is for.
struct NoteVersion {
  std::string ID;
  std::int64_t EditVersion = 0;
};

// What the AI jobs need of the notes store; the composition root fills it
// in with the store's own functions.
struct NoteStore {
  // The note at that edit version when it exists and may be titled.
  std::function<Result<std::optional<TitleSource>>(const db::Tx&, const std::string& id, std::int64_t version)> ForTitle;
  // The edit version of a note that may be titled, or none.
  std::function<Result<std::optional<std::int64_t>>(const db::Tx&, const std::string& id)> AutoTitleVersion;
  std::function<Result<bool>(const db::Tx&, const std::string& id, const std::string& title, const std::string& digest,
                             std::int64_t version)>
      ApplyGeneratedTitle;
  std::function<Result<bool>(const db::Tx&, const std::string& id, const std::string& kind, const std::string& digest,
                             std::int64_t version)>
      ApplyGeneratedKind;
  std::function<Status(const db::Tx&, const std::string& id)> ReleaseTitle;
  // Up to limit notes after the id that the title backfill queues, by id.
  std::function<Result<std::vector<NoteVersion>>(const db::Tx&, const std::string& after, int limit)> UntitledAfter;
};

// A note as the insights reading reads it.
struct NoteReading {
  std::string ID, Title, Kind, Text;
  bool Truncated = false;
  std::int64_t Words = 0, CreatedAt = 0, EditVersion = 0;
  std::vector<std::string> PersonIDs, ProjectIDs, TaskIDs;
  bool HasEvent = false;
  std::string EventTitle, EventStartOn;
  std::any EventLink;  // the notes store's own link, for the calendar lookup
};
// The linked event as the calendar presents it.
struct LinkedEvent {
  std::string Title;
  std::vector<std::string> AttendeePersonIDs, AttendeeNames;
};

// What the insights reading needs of the notes store.
struct ReadingStore {
  // A live note with a search body of at least 20 characters, or none.
  std::function<Result<std::optional<NoteReading>>(const db::Tx&, const std::string& id)> ForReading;
  // The note's edit version and whether it is readable; 404 when missing.
  std::function<Result<std::pair<std::int64_t, bool>>(const db::Tx&, const std::string& id)> Readable;
  // Readable notes without a current reading, newest first, before the
  // cursor (created time 0: from the newest).
  std::function<Result<std::vector<NoteVersion>>(const db::Tx&, std::int64_t createdAt, const std::string& beforeID,
                                                 int limit, std::int64_t* lastCreatedAt)>
      Unread;
  // The note's linked event, when the calendar still has it.
  std::function<Result<std::optional<LinkedEvent>>(const db::Tx&, const NoteReading&)> Event;
  // The name of the owner's own person, or "".
  std::function<Result<std::string>(const db::Tx&)> MeName;
};

// ---------------------------------------------------------------- documents

// A field of a document type: its key, label, kind ("text", "date",
// "money", "number", "bool", "enum" or "list"), description and unit (may
// be empty), the options of an enum and the item fields of a list.
struct DocField {
  std::string Key, Label, Kind, Description, Unit;
  std::vector<std::string> Options;
  std::vector<DocField> Items;
};

// A document type of the registry.
struct DocType {
  std::string Key, Label, Description;
  std::int64_t Version = 1;
  std::vector<DocField> Fields;
};

// How the owner's zone reads dates and amounts.
struct DocLocale {
  std::string Country;          // may be empty
  std::string Currency = "GBP";  // three-letter code
  bool MonthFirst = false;
};

// A document as read for analysis.
struct DocSource {
  std::string ID, Name, Filename, Kind;  // Kind: "pdf", "email" or "image"
  std::string Body;  // a PDF's pages each begin with a line "--- Page N ---"
  bool Truncated = false;
  std::int64_t Pages = 0;
  std::string Digest;
  std::string Title, Author, Subject;
  std::optional<Time> Created;
  std::string FromEmail, ImageDescription;
};

// What an analysis stores.
struct DocAnalysis {
  std::string Type;
  std::int64_t TypeVersion = 1;
  std::string Summary;
  boost::json::object Facts, Fields;
  std::string Model, TextDigest;
  std::int64_t PagesAnalysed = 0;  // 0: the whole text, or an e-mail
};

// An image document as read for its reading; Upload is the documents
// store's own handle of the stored file.
struct ImageSource {
  std::string ID, Name, Filename, OCRText;
  std::any Upload;
  std::int64_t Requested = 0;
};

// What an image reading stores.
struct ImageResult {
  std::string Text, Description, Name;
  bool Read = false;  // the reply had a text: it replaces the document's
  std::string Model;
};


// What the AI jobs need of the documents store; the composition root fills
// it in with the store's own functions.
struct DocumentStore {
  // A live document with ready text and no image reading pending, or none.
  std::function<Result<std::optional<DocSource>>(const db::Tx&, const std::string&)> ForAnalysis;
  // Marks the analysis pending with a new stamp; false when not analysable.
  std::function<Result<bool>(const db::Tx&, const std::string&)> QueueAnalysis;
  std::function<Result<std::optional<std::int64_t>>(const db::Tx&, const std::string&)> PendingRequest;
  // Stores the result only while the request of that stamp is pending.
  std::function<Result<bool>(const db::Tx&, const std::string&, std::int64_t, const DocAnalysis&)> ApplyAnalysis;
  std::function<Status(const db::Tx&, const std::string&, std::int64_t, std::string_view)> FailAnalysis;
  std::function<Status(const db::Tx&, const std::string&)> CancelAnalysis;
  // The analysis record of a live document; 404 otherwise.
  std::function<Result<api::DocumentAnalysis>(const db::Tx&, const std::string&)> AnalysisJSON;
  // Up to limit ids after the given one of documents with ready text and no
  // analysis, in id order.
  std::function<Result<std::vector<std::string>>(const db::Tx&, const std::string&, int)> UnanalysedAfter;

  std::function<Status(const db::Tx&, const std::string&)> HoldImage;
  // A live image document whose reading is pending, or none.
  std::function<Result<std::optional<ImageSource>>(const db::Tx&, const std::string&)> ImageForProcessing;
  // The image as JPEG for a model (longer side at most 1568 pixels).
  std::function<Result<std::string>(const Context&, const ImageSource&)> ImageJPEG;
  std::function<Status(const db::Tx&, const std::string&, std::int64_t, const ImageResult&)> ApplyImage;
  std::function<Status(const db::Tx&, const std::string&, std::int64_t, std::string_view)> FailImage;
  std::function<Status(const db::Tx&, const std::string&)> CancelImage;

  // The registry: the common fields and the types in order (`other` last),
  // the locale of a zone name, the reader of a reply's object (numbers kept
  // as their text; none: the JSON parser's own numbers) and the normaliser
  // of its values.
  std::vector<DocField> Common;
  std::vector<DocType> Types;
  std::function<DocLocale(std::string_view zone)> LocaleFor;
  std::function<Result<boost::json::object>(std::string_view reply)> ParseObject;
  std::function<boost::json::object(const std::vector<DocField>&, const boost::json::object& reply,
                                    std::string_view currency, bool monthFirst)>
      Normalise;
};

// The owner as the prompts name them: the account's name and the IANA name
// of its time zone (empty: none).
struct OwnerInfo {
  std::string Name, Zone;
};

// A count of the items a task's backfill would queue.
using CountFunc = std::function<Result<std::int64_t>(const db::Tx&)>;

class Service {
 public:
  // The service with its outbound client (connect 5 s, reply 90 s); the
  // mock is allowed in development and end-to-end runs, and end-to-end runs
  // are offline with a mock that answers at once. Never fails.
  static Result<std::unique_ptr<Service>> New(const Context& ctx, db::DB& db, log::Logger log,
                                              const secret::Sealer& sealer, const config::Config& cfg);

  db::DB* DB = nullptr;
  log::Logger Log;
  const secret::Sealer* Sealer = nullptr;
  // Replaced once, before serving, in end-to-end runs.
  std::shared_ptr<Outbound> Out;

  // The notes store's side of the note jobs.
  NoteStore Notes;
  // The notes store's side of the insights reading.
  ReadingStore Readings;
  // The documents store's side of the document jobs.
  DocumentStore Docs;
  // The owner account, or none before set-up; unset: none.
  std::function<Result<std::optional<OwnerInfo>>(const db::Tx&)> Owner;
  // The briefings store the briefing job gathers from and writes to.
  const briefings::Store* Briefings = nullptr;
  // The backfill counts of the tasks that have one; unset counts none.
  CountFunc UntitledCount, UnanalysedCount, InsightsBackfillCount;

  // The rate-limit answer for one more request of the client under the
  // rule, or success.
  Status allow(const http::Request& r, const ratelimit::Rule& rule);
  ratelimit::Limiter& Limits() { return *limits_; }

  // The call slot: taken without waiting; false when a call is under way.
  bool takeSlot() { return !busy_.exchange(true); }
  void releaseSlot() { busy_.store(false); }

  // One model call to the provider of a task's model, its outcome recorded
  // on the provider.
  Result<std::string> chat(const Context& ctx, const provider& p, const model& m, Chat req);

  // Registers the AI job kinds.
  void RegisterJobs(jobs::Runner& r);

  // The notes store's Saved hook: releases an owner-changed title and
  // queues the title job 10 minutes on when the note may get a title or
  // kind and the Note titles task has a model.
  Status noteSaved(const db::Tx& tx, const SavedNote& n);
  // The handlers of "generate_note_title" and "backfill_note_titles".
  Status generateTitle(const Context& ctx, const std::string& noteID, std::int64_t version, std::int64_t busy);
  Status backfillTitles(const Context& ctx);

  // The notes store's Saved and Linked hooks of the reading: queue it 10
  // minutes on when the note is readable and the task has a model.
  Status queueInsights(const db::Tx& tx, const std::string& noteID);
  // The handlers of "read_note_insights" and "backfill_note_insights".
  Status readInsights(const Context& ctx, const std::string& noteID, std::int64_t version, bool force);
  Status backfillInsights(const Context& ctx);

  // The handler of "prepare_briefing".
  Status prepareBriefing(const Context& ctx, const std::string& id);

  // Subscribes the analysis to the documents' text-ready hooks and the
  // image reading to their image-read hooks.
  void FollowDocuments(hooks::ID& textReady, hooks::ID& imageRead);
  // The hooks: queue the analysis or the image reading when its task has a
  // model.
  Status documentText(const db::Tx& tx, const std::string& id);
  Status imageRead(const db::Tx& tx, const std::string& id);
  // Marks the analysis pending and queues its job; false when the document
  // has no text to read.
  Result<bool> queueAnalysis(const db::Tx& tx, const std::string& id);
  // The handlers of "analyse_document", "backfill_document_summaries" and
  // "process_image".
  Status analyseDocument(const Context& ctx, const std::string& id);
  Status backfillDocuments(const Context& ctx);
  Status processImage(const Context& ctx, const std::string& id);
  // The fixed system prompt of the analysis, built from the registry once.
  const std::string& documentSystem();
  // The mock's replies to analysis and image requests.
  std::optional<std::string> mockAnalysis(const Chat& c);

 private:
  Service() = default;
  void registerBriefings(jobs::Runner& r);
  std::unique_ptr<ratelimit::Limiter> limits_;
  std::atomic<bool> busy_{false};
  std::once_flag docSystemOnce_;
  std::string docSystem_;
};

// Nothing when the Person briefings task has a model, else the validation
// failure every briefing write answers.
Status BriefingsWritable(const db::Tx& tx);

// Takes the Idempotency-Key off POSTs of the provider test and check, so
// they run afresh every time.
http::Handler IgnoringIdempotency(http::Handler next);

}  // namespace velmo::ai
