// The assistant tools get_note and list_notes, note names for other
// packages, and the notes' share of a project's activity feed.
#include <fmt/format.h>

#include "api/errors.hpp"
#include "api/keyset.hpp"
#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "base/encoding.hpp"
#include "categories/categories.hpp"
#include "notes/internal.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tags/tags.hpp"

namespace velmo::notes {

namespace {

// The notes' place among the kinds of entry in the project feed. It settles the order at equal
// times, where a lower rank comes first, and ProjectActivity compares cursors with it.
constexpr int kActivityRank = 4;
// Counted in characters, not bytes. The get_note description states the same number, so change
// both together.
constexpr std::size_t kToolText = 20000;

struct getNoteIn {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(getNoteIn, (), (id))

struct listNotesIn {
  // An omitted filter and an empty one mean the same: listNotes reads both as no filter.
  api::Omittable<std::string> person_id, project_id, tag, category, kind;
  api::Omittable<std::int64_t> limit;
  api::Omittable<std::string> cursor;
};
BOOST_DESCRIBE_STRUCT(listNotesIn, (), (person_id, project_id, tag, category, kind, limit, cursor))

struct toolNote {
  std::string id;
  // May be absent, while name below is always filled, so a reader has something to call an
  // untitled note.
  std::optional<std::string> title;
  std::string name;
  std::optional<std::string> category_id, mood, kind;
  std::vector<std::string> tag_ids, person_ids, project_ids;
  std::string body_text;
  bool truncated = false;
  bool pinned = false;
  api::Time edited_at, created_at, updated_at;
};
// The description is a separate list of the members: a field added to the struct but not here
// stays out of what reflection sees.
BOOST_DESCRIBE_STRUCT(toolNote, (), (id, title, name, category_id, mood, kind, tag_ids, person_ids, project_ids,
                                     body_text, truncated, pinned, edited_at, created_at, updated_at))

struct getNoteOut {
  toolNote note;
  // One map for people, projects, tags and categories alike, keyed by id.
  std::map<std::string, std::string> names;
};
BOOST_DESCRIBE_STRUCT(getNoteOut, (), (note, names))

struct listNotesOut {
  std::optional<std::string> next_cursor;
  std::vector<api::NoteSummary> notes;
  std::map<std::string, std::string> names;
};
BOOST_DESCRIBE_STRUCT(listNotesOut, (), (next_cursor, notes, names))

// The names of the people, projects, tags and categories the notes carry.
Result<std::map<std::string, std::string>> refNames(const db::Tx& tx, const std::vector<loaded>& notes) {
  // Ids are gathered over all notes first, so each kind is looked up once for the page rather than
  // once per note. An id carried by several notes may repeat here, but the map keeps one entry for
  // it.
  std::vector<std::string> people, projects, tags, categories;
  for (const auto& l : notes) {
    people.insert(people.end(), l.personIDs.begin(), l.personIDs.end());
    projects.insert(projects.end(), l.projectIDs.begin(), l.projectIDs.end());
    tags.insert(tags.end(), l.tagIDs.begin(), l.tagIDs.end());
    if (l.row.categoryID) categories.push_back(*l.row.categoryID);
  }
  auto out = TRY(people::Names(tx, people));
  for (auto& [id, n] : TRY(projects::Names(tx, projects))) out[id] = std::move(n);
  for (auto& [id, n] : TRY(tags::Names(tx, tags))) out[id] = std::move(n);
  for (auto& c : TRY(categories::JSON(tx, categories))) out[c.id] = std::move(c.name);
  return out;
}

// The live check comes first because loadPage also gives deleted notes, which Existing relies on.
// Its error ends the call before anything is loaded.
Result<getNoteOut> getNote(const Store& s, const db::Tx& tx, const getNoteIn& a) {
  TRY(liveNote(tx, a.id));
  auto page = TRY(loadPage(s, tx, {a.id}, false));
  if (page.empty()) return Fail(api::NotFound());
  auto n = page.front().json();
  getNoteOut out;
  toolNote& t = out.note;
  t.id = n.id;
  t.title = n.title;
  t.name = n.name;
  t.category_id = n.category_id;
  t.mood = n.mood;
  t.kind = n.kind;
  t.tag_ids = n.tag_ids;
  t.person_ids = n.person_ids;
  t.project_ids = n.project_ids;
  t.body_text = std::move(n.body_text);
  // A text of exactly 20,000 characters stays whole and unmarked; one of 20,001 loses its last
  // character and sets truncated.
  if (RuneCount(t.body_text) > kToolText) {
    t.body_text = std::string(FirstRunes(t.body_text, kToolText));
    t.truncated = true;
  }
  t.pinned = n.pinned;
  t.edited_at = n.edited_at;
  t.created_at = n.created_at;
  t.updated_at = n.updated_at;
  out.names = TRY(refNames(tx, page));
  return out;
}

// Checks the arguments, turns tag and category names into ids, then lists ids by keyset and loads
// summaries for that page alone.
Result<listNotesOut> listNotes(const Store& s, const db::Tx& tx, const listNotesIn& a) {
  // A missing limit is passed as 0, so an explicit 0 is handled just like none.
  int limit = TRY(tools::Limit(a.limit.value_or(0)));
  filter f;
  f.person = a.person_id.value_or("");
  f.project = a.project_id.value_or("");
  // The list alternates argument name and value, so an error can say which argument was wrong.
  TRY(tools::IDs({"person_id", f.person, "project_id", f.project}));
  f.kind = a.kind.value_or("");
  if (!f.kind.empty() && !isKind(f.kind)) {
    std::string keys;
    // The accepted keys are put into the message, so the assistant can correct its call.
    for (const auto& k : kindKeys()) keys += (keys.empty() ? "" : ", ") + k;
    return Fail(tools::invalid({{"kind", {"must be a note type: " + keys}}}));
  }
  listNotesOut out;
  if (auto tag = a.tag.value_or(""); !tag.empty()) {
    auto id = TRY(tags::Named(tx, tags::NormalizeName(tag)));
    // An unknown tag gives an empty list, not an error. Going on with f.tag unset would drop the
    // filter and list notes without the tag. The category below works the same way.
    if (!id) return out;
    f.tag = *id;
  }
  if (auto cat = a.category.value_or(""); !cat.empty()) {
    auto id = TRY(categories::Named(tx, cat));
    if (!id) return out;
    f.category = *id;
  }
  // Comes after the last filter field is set and before spec() is handed to the listing.
  f.where();
  auto [ids, next] = TRY(api::ListIDs(tx, "created_at", "desc", limit, a.cursor.value_or(""), f.spec()));
  auto page = TRY(loadPage(s, tx, ids, true));
  for (const auto& l : page) out.notes.push_back(l.summary());
  out.names = TRY(refNames(tx, page));
  out.next_cursor = next;
  return out;
}

}  // namespace

// Both handlers keep a pointer to this store, so the tools must not be used after it is gone.
std::vector<tools::Tool> Store::Tools() const {
  const Store* s = this;
  auto get = tools::New<getNoteIn>(
      "get_note", "Get a note",
      "One of the owner's notes in full: its title, its text (plain text, cut at 20,000 characters with truncated "
      "true), the people it mentions, the projects it references, its tags and category (names maps each of their "
      "ids to a name), the owner's mood when writing it (a key, e.g. anxious), its type (a key, e.g. one_to_one or "
      "meeting) and when it was written and last edited. Find its id with search or list_notes first.",
      {{"id", "The note's id, from search or list_notes."}},
      [s](const Context&, const db::Tx& tx, const getNoteIn& a) { return getNote(*s, tx, a); });
  auto list = tools::New<listNotesIn>(
      "list_notes", "List notes",
      "The owner's notes, newest first, each with its title, an excerpt and what it's filed under (names maps ids to "
      "names), but not its text: use get_note for that. Filter by a person they mention, a project they reference, "
      "a tag, a category or a type; to find notes by their words, use search. Page with next_cursor when it isn't "
      "null.",
      {
          {"person_id", "Only notes that mention this person."},
          {"project_id", "Only notes that reference this project."},
          {"tag", "Only notes with this tag (its name, without #)."},
          {"category", "Only notes in this category (its name)."},
          {"kind", "Only notes of this type: one_to_one, meeting, journal, thoughts, idea or reference."},
          {"limit", "How many, 1 to 50 (default 20)."},
          {"cursor", "next_cursor from the previous page, with the same filters."},
      },
      [s](const Context&, const db::Tx& tx, const listNotesIn& a) { return listNotes(*s, tx, a); });
  return {std::move(get), std::move(list)};
}

// Names ---------------------------------------------------------------------------

Result<std::map<std::string, std::string>> Store::Names(const db::Tx& tx, const std::vector<std::string>& ids) const {
  // Deleted notes are named too. An id for which no note is loaded has no entry in the map.
  std::map<std::string, std::string> out;
  for (const auto& l : TRY(loadPage(*this, tx, ids, false))) out[l.row.id] = l.name();
  return out;
}

// Tells three states apart: no entry for an unknown id, and otherwise the name with a flag that is
// true when the note is deleted.
Result<std::map<std::string, Exists>> Store::Existing(const db::Tx& tx, const std::vector<std::string>& ids) const {
  std::map<std::string, Exists> out;
  for (const auto& l : TRY(loadPage(*this, tx, ids, false))) out[l.row.id] = Exists{l.name(), bool(l.row.deletedAt)};
  return out;
}

// Project activity -----------------------------------------------------------------

Result<std::vector<projects::Entry>> Store::ProjectActivity(const db::Tx& tx, const std::string& project,
                                                            const std::optional<projects::Mark>& cursor,
                                                            int limit) const {
  // A true condition for the first page, which keeps the SQL the same shape. Only fixed text goes
  // into the format; values are bound through args, whose order must follow the question marks:
  // project, cursor values, limit.
  std::string cond = "1";
  std::vector<db::Arg> args{db::Arg(project)};
  if (cursor) {
    // The feed runs newest first and, at equal times, from low rank to high. A cursor of a higher
    // rank has passed every note of its time, so only older ones remain.
    if (cursor->Rank > kActivityRank) {
      cond = "n.created_at < ?";
      args.emplace_back(cursor->At);
    } else if (cursor->Rank == kActivityRank) {
      // The cursor is itself a note. The row comparison takes older notes, and those of the same
      // time with a smaller id, matching the ORDER BY below; comparing the time alone would skip
      // or repeat notes that share it.
      cond = "(n.created_at, n.id) < (?, ?)";
      args.emplace_back(cursor->At);
      args.emplace_back(cursor->ID);
    } else {
      // A cursor of a lower rank stands before the notes of its time, so those are still to come
      // and must be included.
      cond = "n.created_at <= ?";
      args.emplace_back(cursor->At);
    }
  }
  args.emplace_back(std::int64_t(limit));
  auto marks = TRY(projects::ScanMarks(
      tx, kActivityRank,
      fmt::format("SELECT n.id, n.created_at FROM project_references r JOIN notes n ON n.id = r.note_id WHERE "
                  "r.project_id = ? AND n.deleted_at IS NULL AND {} ORDER BY n.created_at DESC, n.id DESC LIMIT ?",
                  cond),
      args));
  std::vector<projects::Entry> out;
  if (marks.empty()) return out;
  std::vector<std::string> ids;
  for (const auto& m : marks) ids.push_back(m.ID);
  // Summaries are keyed by id so that the loop below can follow the marks, whose order is the
  // feed's, whatever order loadPage gives.
  std::map<std::string, api::NoteSummary> byID;
  for (const auto& l : TRY(loadPage(*this, tx, ids, true))) byID[l.row.id] = l.summary();
  for (const auto& m : marks) {
    auto it = byID.find(m.ID);
    if (it == byID.end()) continue;
    projects::Entry e;
    // The mark stays with its entry, as it holds the time, rank and id from which a later page can
    // go on.
    e.Mark = m;
    e.Item.kind = api::ProjectActivityKind::Note;
    e.Item.at = it->second.created_at;
    e.Item.note = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

// The newest creation time per project. Projects without a live note have no row, so they are
// missing from the map rather than 0.
Result<std::map<std::string, std::int64_t>> Store::ProjectActivityLatest(const db::Tx& tx) const {
  return projects::ScanLatest(tx,
                              "SELECT r.project_id, max(n.created_at) FROM project_references r JOIN notes n ON n.id "
                              "= r.note_id WHERE n.deleted_at IS NULL GROUP BY r.project_id");
}

}  // namespace velmo::notes
