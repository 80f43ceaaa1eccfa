// Notes: the owner's notes, their bodies (the note body format), titles,
// categories, moods and kinds, pins, checklist items, images, links to one
// calendar event and to tasks, search, exports and the readers the AI uses.
//
// The package is laid out the way every domain package is:
//
//   Store      the data access, shared by everything below; function
//              fields the composition root fills at start-up and hook
//              lists other stores append to.
//   save road  decode (no database: the body is sanitised here) -> save
//              (inside the writer's transaction: every check, the row, the
//              link tables, the search row, then the Saved hooks).
//   handlers   one method per API operation: decode, one transaction,
//              answer through api/answer.hpp.
//   reactions  the functions this store appends to other stores' hooks.
//   jobs       RegisterJobs adds reindex_notes and type_notes_from_events.
//   tools      the assistant tools get_note and list_notes.
//
// Every store function runs inside the caller's transaction (db::Tx) and
// keeps no state of its own; the hook lists and function fields are filled
// once before the server serves and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "api/api.hpp"
#include "api/models/shared.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "hooks/hooks.hpp"
#include "notebody/tree.hpp"
#include "projects/activity.hpp"
#include "tools/tools.hpp"

namespace date {
class time_zone;
}
namespace velmo::uploads {
class Service;
}
namespace velmo::tags {
class Store;
struct Hooks;
}  // namespace velmo::tags
namespace velmo::people {
struct Hooks;
}
namespace velmo::projects {
struct Hooks;
}
namespace velmo::categories {
struct Hooks;
}
namespace velmo::tasks {
class Store;
}
namespace velmo::jobs {
class Runner;
}
namespace velmo::images {
struct RGBA;
}

namespace velmo::notebody {
class Admissions;
}

namespace velmo::notes {

// What a save did, handed to the Saved subscribers.
struct Saved {
  std::string ID;
  bool Created = false;
  bool TitleChanged = false;
  bool BodyChanged = false;
};

// The reactions to a note's save.
using SavedHooks = hooks::List<const Saved&>;

// The subscribers of note changes; each list runs in registration order
// inside the writer's transaction of the change, the first error aborting it.
struct Hooks {
  SavedHooks Saved;
  hooks::ID Deleted;
  hooks::ID Restored;
  hooks::ID Linked;  // the note's event link or task links changed
};

// A note made by another package; empty means not given.
struct New {
  std::string Title, CategoryID, Mood, Kind, BodyHTML;
};

// An item of the send-to service.
struct Deposited {
  std::string ID;  // becomes the note's id
  std::string Title;
  std::string BodyHTML;  // already in the body format
  std::string Category;  // a category's name
  std::vector<std::string> Tags, People, Projects;  // names
  std::string Source;
  Time At;
};

// A request to link a calendar event: an own entry by its id, or a feed
// occurrence by feed, key and day.
struct EventInput {
  std::string entry_id, feed_id, key, date;
};
BOOST_DESCRIBE_STRUCT(EventInput, (), (entry_id, feed_id, key, date))

// A resolved event link, the content of a note_events row; empty text
// stands for NULL.
struct EventLink {
  std::string LinkKey, EntryID, FeedID, UID, Instance, Title;
  bool AllDay = false;
  std::int64_t StartsAt = 0;  // Unix ms; 0 for an all-day event
  std::string StartOn;        // YYYY-MM-DD
  bool operator==(const EventLink&) const = default;
};

// The calendar's three functions; each may be unset.
struct Events {
  std::function<Result<EventLink>(const db::Tx&, const EventInput&)> Link;
  std::function<Result<std::optional<api::RawJSON>>(const db::Tx&, const EventLink&)> Find;
  // (count of attendees other than the owner, whether the event still exists)
  std::function<Result<std::pair<int, bool>>(const db::Tx&, const EventLink&)> Others;
};

// The arguments of the job reindex_notes; exactly one is set.
struct ReindexArgs {
  std::string person_id, tag_id, project_id;
  static constexpr std::string_view omit_empty[] = {"person_id", "tag_id", "project_id"};
};
BOOST_DESCRIBE_STRUCT(ReindexArgs, (), (person_id, tag_id, project_id))

// One note found for the search providers.
struct Found {
  std::string ID;
  std::optional<std::string> Title;
  std::string Name, Excerpt;
  std::optional<std::string> CategoryID;
  Time CreatedAt;

  // The excerpt shortened to one line; none when it is empty.
  std::optional<std::string> Subtitle() const;
};

// A half-open range of Unix ms; both 0 means no range.
struct Day {
  std::int64_t Start = 0, End = 0;
};

// A note's display name and whether it is deleted.
struct Exists {
  std::string Name;
  bool Deleted = false;
};

// A note prepared for the AI's insight reader.
struct Reading {
  std::string ID, Title, Kind, Text;
  bool Truncated = false;
  int Words = 0;
  std::int64_t CreatedAt = 0, EditedAt = 0, EditVersion = 0;
  std::vector<std::string> PersonIDs, ProjectIDs, TaskIDs;
  std::optional<EventLink> Event;
};
// A page entry of the AI's backlogs.
struct ReadableNote {
  std::string ID;
  std::int64_t EditVersion = 0;
  std::int64_t CreatedAt = 0;
};
struct Untitled {
  std::string ID;
  std::int64_t EditVersion = 0;
};
// What the title and type generator needs.
struct TitleSource {
  std::string Text, Digest;
  bool MayTitle = false, MayKind = false;
  std::string Title, TitleDigest, Kind, KindDigest;
};

// The PDF maker's side of the export: one image of the note, as JPEG.
struct PDFImage {
  std::string JPEG;
  int Width = 0, Height = 0;
};
// What a PDF export hands its maker.
struct Printable {
  std::string Title, Meta, FileName;
  notebody::Fragment Tree;                 // the body with its labels and images
  std::map<std::string, PDFImage> Images;  // by signed upload id
};
// The page layout engine: lays a note out as PDF bytes. An error that wraps
// ErrPDFTimeout() is the engine's time-out.
class PDFMaker {
 public:
  virtual ~PDFMaker() = default;
  virtual Result<PDFImage> Image(const images::RGBA& picture) const = 0;
  virtual Result<std::string> Make(const Context& ctx, const Printable& p) const = 0;
};
// The engine's time-out error, as the maker wraps it.
const Error& ErrPDFTimeout();

// The readable conditions: live notes with at least this much indexed text.
inline constexpr int kReadableLength = 20;

class Store {
 public:
  db::DB* DB = nullptr;
  // Where reading the bodies clients send waits its turn; none: the
  // process's.
  notebody::Admissions* Parses = nullptr;
  log::Logger Log;
  const uploads::Service* Uploads = nullptr;
  const tags::Store* Tags = nullptr;
  // The PDF layout engine; none keeps the PDF export unavailable.
  const PDFMaker* Pages = nullptr;
  // The owner's time zone on the caller's transaction; absent means UTC.
  std::function<Result<const date::time_zone*>(const db::Tx&)> Zone;
  struct Hooks Hooks;
  struct Events Events;
  mutable std::atomic<std::int32_t> pdfBuilds{0};

  // --- for other packages, inside the caller's write transaction ---
  Result<std::string> CreateNote(const db::Tx& tx, const New& n) const;
  Result<std::string> Create(const db::Tx& tx, std::string_view title, std::string_view categoryID,
                             std::string_view bodyHTML) const;
  Status AddDeposited(const db::Tx& tx, const Deposited& d) const;

  // --- deletion (the API's), restore and purge ---
  Status SoftDelete(const db::Tx& tx, const std::string& id) const;
  Result<int> PurgeDue(const Context& ctx) const;
  Result<int> Purge(const Context& ctx, const std::vector<std::string>& ids) const;

  // --- following other stores (wired once at start) ---
  void FollowPeople(people::Hooks& h) const;
  void FollowProjects(projects::Hooks& h) const;
  void FollowTags(tags::Hooks& h) const;
  void FollowCategories(categories::Hooks& h) const;
  void FollowTasks(tasks::Store& t);
  void RegisterJobs(jobs::Runner& r) const;
  // The reactions FollowPeople and the others append.
  Status PersonRenamed(const db::Tx& tx, const std::string& id) const;
  Status BumpMentioning(const db::Tx& tx, const std::string& id) const;
  Result<bool> UnwrapSomeMentions(const db::Tx& tx, const std::string& id) const;
  Status UnwrapMentions(const db::Tx& tx, const std::string& id) const;
  Status ProjectRenamed(const db::Tx& tx, const std::string& id) const;
  Status BumpReferencing(const db::Tx& tx, const std::string& id) const;
  Result<bool> UnwrapSomeReferences(const db::Tx& tx, const std::string& id) const;
  Status UnwrapReferences(const db::Tx& tx, const std::string& id) const;
  Status TagRenamed(const db::Tx& tx, const std::string& id) const;
  Status UnwrapTag(const db::Tx& tx, const std::string& id) const;
  Status MergeTag(const db::Tx& tx, const std::string& from, const std::string& into) const;
  Result<bool> CategoryInUse(const db::Tx& tx, const std::string& id) const;
  Status CategoryDeleting(const db::Tx& tx, const std::string& id) const;
  // The job reindex_notes.
  Status Reindex(const Context& ctx, const ReindexArgs& a) const;

  // --- task links, the functions the tasks store is given ---
  Status SetTaskNotes(const db::Tx& tx, const std::string& task, const std::vector<std::string>& ids) const;
  Status TouchNoteTasks(const db::Tx& tx, const std::string& note) const;

  // --- search ---
  Result<std::vector<Found>> SearchOn(const db::Tx& tx, std::string_view folded, Day day, int limit) const;
  Result<std::vector<Found>> Search(const db::Tx& tx, std::string_view folded, int limit) const;
  Result<std::vector<Found>> Recent(const db::Tx& tx, Day day, int limit) const;

  // --- names, tools and project activity ---
  Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids) const;
  Result<std::map<std::string, Exists>> Existing(const db::Tx& tx, const std::vector<std::string>& ids) const;
  std::vector<tools::Tool> Tools() const;
  Result<std::vector<projects::Entry>> ProjectActivity(const db::Tx& tx, const std::string& project,
                                                       const std::optional<projects::Mark>& cursor, int limit) const;
  Result<std::map<std::string, std::int64_t>> ProjectActivityLatest(const db::Tx& tx) const;
  // One note as the API writes it, live or deleted (webhook payloads).
  Result<api::Note> One(const db::Tx& tx, const std::string& id) const;

  // --- types from events ---
  Status KindFromEvent(const db::Tx& tx, const std::string& id, const EventLink& link) const;
  Status TypeFromEvents(const Context& ctx) const;

  // --- the PDF export's parts ---
  Result<Printable> printable(const Context& ctx, const std::string& id) const;
};

// --- readers for other packages (inside the caller's transaction) ---
// The given ids that name live notes, in the given order, repeats kept.
Result<std::vector<std::string>> LiveIDs(const db::Tx& tx, const std::vector<std::string>& ids);
// Live notes edited at or after `since`, and live pinned notes.
Result<std::pair<std::int64_t, std::int64_t>> Counts(const db::Tx& tx, Time since);
// Whether any live note exists.
Result<bool> Started(const db::Tx& tx);
// Folds a search text for matching.
std::string FoldQuery(std::string_view q);

// --- the AI's readers ---
Result<std::optional<Reading>> ForReading(const db::Tx& tx, const std::string& id);
Result<std::pair<std::int64_t, bool>> Readable(const db::Tx& tx, const std::string& id);
Result<std::pair<std::int64_t, bool>> ReadState(const db::Tx& tx, const std::string& id);
Result<std::vector<ReadableNote>> ReadableBefore(const db::Tx& tx, std::int64_t createdAt, std::string_view beforeID,
                                                 std::string_view cond, std::span<const db::Arg> args, int limit);
Result<std::int64_t> ReadableCount(const db::Tx& tx, std::string_view cond, std::span<const db::Arg> args);
Result<std::int64_t> CreatedAt(const db::Tx& tx, const std::string& id);
Result<std::optional<TitleSource>> ForTitle(const db::Tx& tx, const std::string& id, std::int64_t version);
Result<bool> ApplyGeneratedTitle(const db::Tx& tx, const std::string& id, std::string_view title,
                                 std::string_view digest, std::int64_t version);
Result<bool> ApplyGeneratedKind(const db::Tx& tx, const std::string& id, std::string_view kind,
                                std::string_view digest, std::int64_t version);
Status ReleaseTitle(const db::Tx& tx, const std::string& id);
Result<std::optional<std::int64_t>> AutoTitleVersion(const db::Tx& tx, const std::string& id);
Result<std::int64_t> UntitledCount(const db::Tx& tx);
Result<std::vector<Untitled>> UntitledAfter(const db::Tx& tx, std::string_view after, int limit);

}  // namespace velmo::notes
