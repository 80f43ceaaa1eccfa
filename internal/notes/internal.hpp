// The package's own records and helpers, shared by its source files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/shared.gen.hpp"
#include "db/db.hpp"
#include "listing/listing.hpp"
#include "notebody/notebody.hpp"
#include "notes/notes.hpp"
#include "valid/valid.hpp"

namespace velmo::notes {

using OptText = std::optional<std::string>;
using OptMs = std::optional<std::int64_t>;

inline constexpr std::size_t kMaxBody = notebody::kMaxBody;
inline constexpr int kMaxTitle = 200;
inline constexpr std::size_t kMaxProblems = 50;
inline constexpr int kBatch = 500;

// The columns scanNote reads, in order.
inline constexpr std::string_view kNoteColumns =
    "id, title, category_id, mood, kind, kind_source, body_html, image_count, edit_version, edited_at, pinned_at, "
    "deleted_at, created_at, updated_at, deposited_at, deposit_source";

// A stored row.
struct note {
  std::string id;
  OptText title, categoryID, mood, kind, kindSource;
  std::string body;
  std::int64_t imageCount = 0, editVersion = 1, editedAt = 0;
  OptMs pinnedAt, deletedAt;
  std::int64_t createdAt = 0, updatedAt = 0;
  OptMs depositedAt;
  OptText depositSource;
};

Status scanNote(const db::Rows& rows, note& n);
// The live note with this id; 404 when missing or deleted.
Result<note> liveNote(const db::Tx& tx, std::string_view id);
// The first column of every row, as text.
Result<std::vector<std::string>> idList(const db::Tx& tx, std::string_view query, std::span<const db::Arg> args = {});

// The create and update operations' body.
struct Input {
  api::Opt<std::string> title, category_id, mood, kind;
  api::Opt<api::RawJSON> body_html, edit_version;
  api::Opt<EventInput> event;
};
BOOST_DESCRIBE_STRUCT(Input, (), (title, category_id, mood, kind, body_html, edit_version, event))

// A body sanitised before the writer's transaction, with what the save
// needs to know of it there.
struct Prepared {
  std::string body;
  std::vector<std::string> problems;
  std::vector<notebody::Attachment> attachments;
  bool text = false;     // it shows some text
  std::string indexed;   // what its search row keeps, while its attachments stay
  // Refused as longer than the limit before it was all read: the body is
  // empty, and nothing else of it is known.
  bool tooLong = false;
};
Prepared prepare(std::string_view html);

// What save works from.
struct fields {
  Input input;
  std::optional<Prepared> body;  // set exactly when body_html was sent
  std::optional<std::int64_t> version;
  const Deposited* deposit = nullptr;

  // Marks the body as sent with this text, sanitised now.
  void setBody(std::string_view html);
};

// Reads the create and update body; the body is sanitised here.
Result<fields> decode(const Store& s, http::Request& r);
// The edit_version a client sent.
Result<std::int64_t> editVersion(const api::RawJSON& raw);
// The 409 of a stale edit_version.
Error staleEdit(std::int64_t sent, std::int64_t stored);
// Creates (no stored note) or updates a note; answers its id.
Result<std::string> save(const Store& s, const db::Tx& tx, const std::optional<note>& stored, const fields& f);

// Images.
struct imageCheck {
  std::string uploadID, problem;
};
Result<imageCheck> checkImage(const Store& s, const db::Tx& tx, std::string_view signedID);
Status syncImages(const Store& s, const db::Tx& tx, const std::string& noteID, const std::vector<std::string>& ids);
Status unuseOrphans(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids);
struct pageImagesResult {
  notebody::ImageMap images;
  std::map<std::string, std::string> names;
};
Result<pageImagesResult> pageImages(const Store& s, const db::Tx& tx, const std::vector<std::string>& noteIDs);
// Signed id -> upload of the note's first 100 images by upload id.
Result<std::map<std::string, std::string>> noteUploads(const Store& s, const db::Tx& tx, const std::string& id);

// Search.
// Refreshes the notes' search rows; `indexed` gives what a note's body
// row keeps where the caller has it already (note id to text).
Status refreshSearch(const db::Tx& tx, const std::vector<std::string>& ids,
                     const std::map<std::string, std::string>& indexed = {});
// What a search row keeps of a stored body.
std::string indexedBody(std::string_view body);
struct matchQueriesResult {
  std::string all, titled, rest;
  bool ok = false;
};
matchQueriesResult matchQueries(std::string_view folded);
struct position {
  std::int64_t tier = 1, offset = 0, createdAt = 0;
  std::string id;
};
struct hit {
  std::string id;
  position next;
};
Result<std::vector<hit>> searchHits(const db::Tx& tx, const matchQueriesResult& q, int limit,
                                    const std::vector<std::string>& conds, const std::vector<listing::Value>& args,
                                    position from);
Result<std::int64_t> searchCount(const db::Tx& tx, const matchQueriesResult& q, const std::vector<std::string>& conds,
                                 const std::vector<listing::Value>& args);
Result<std::pair<std::vector<std::string>, api::PaginationMeta>> searchPage(
    http::ResponseWriter& w, const http::Request& r, const db::Tx& tx, std::string_view folded,
    const std::vector<std::string>& conds, const std::vector<listing::Value>& args, std::string_view key);

// The filter of note lists.
struct filter {
  std::string category, tag, person, project, event, kind;
  std::vector<std::string> conds;
  std::vector<listing::Value> args;
  std::string key;

  // Fills conds, args and key from the six texts.
  void where();
  listing::Spec spec() const;
};

// One note as the page loader reads it.
struct loaded {
  note row;
  std::vector<std::string> tagIDs, personIDs, projectIDs;
  std::shared_ptr<const notebody::Names> names;
  std::shared_ptr<const notebody::ImageMap> images;
  std::string excerpt;
  bool generated = false;
  std::optional<api::NoteEvent> event;

  api::Note json() const;
  api::NoteSummary summary() const;
  std::string name() const;
};
Result<std::vector<loaded>> loadPage(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids,
                                     bool summary);

// Event links.
struct storedEvent {
  EventLink link;
  std::string noteID;
  std::int64_t linkedAt = 0;
  api::NoteEvent json() const;
};
Result<std::optional<storedEvent>> eventLink(const db::Tx& tx, const std::string& id);
Result<std::map<std::string, api::NoteEvent>> eventLinks(const db::Tx& tx, const std::vector<std::string>& ids);
Result<EventLink> resolveEvent(const Store& s, const db::Tx& tx, const EventInput& in);
Result<bool> setEvent(const db::Tx& tx, const std::string& id, const std::optional<EventLink>& link, bool touch);

// Task links.
Result<std::map<std::string, std::vector<std::string>>> taskNoteIDs(const db::Tx& tx,
                                                                   const std::vector<std::string>& tasks);
Result<std::vector<std::string>> checkTaskNotes(const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::vector<std::string>> noteTaskIDs(const db::Tx& tx, const std::string& id);

// The AI's readers used inside the package.
Result<std::set<std::string>> titlesGenerated(const db::Tx& tx, const std::vector<std::string>& ids);
Result<notebody::Names> bodyNames(const db::Tx& tx, std::string_view body);

// Lifecycle.
Result<bool> restore(const db::Tx& tx, const std::string& id);
Status setPinned(const db::Tx& tx, const std::string& id, bool pinned);
// The save that sets checklist item `index` of the note read as `n` (none
// when the item is so already), made without a transaction; and the same
// change done in the caller's.
Result<std::optional<fields>> checklistChange(const note& n, std::int64_t index, bool checked,
                                              std::int64_t version);
Status setChecklistItem(const Store& s, const db::Tx& tx, const note& n, std::int64_t index, bool checked,
                        std::int64_t version);
Result<bool> unwrapSome(const Store& s, const db::Tx& tx, std::string_view table, std::string_view column,
                        notebody::Kind kind, const std::string& id,
                        const std::function<std::string(const notebody::Attachment&)>& label);

// Vocabulary read once.
const std::vector<std::string>& kindKeys();
const std::map<std::string, std::string>& kindLabels();
const std::vector<std::string>& moodKeys();
bool isKind(std::string_view k);

// Helpers.
std::string hexDigest(std::string_view text);
api::Time apiTime(std::int64_t ms);
std::string excerptCut(std::string_view excerpt);

}  // namespace velmo::notes
