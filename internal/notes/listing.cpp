// Reading notes: the filter of note lists, the page loader that reads a
// batch of notes with everything their JSON shows in a fixed number of
// queries, and the two JSON forms of a note.
#include <fmt/format.h>

#include <algorithm>

#include "api/errors.hpp"
#include "api/models/shared.gen.hpp"
#include "base/encoding.hpp"
#include "notes/internal.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tags/tags.hpp"

namespace velmo::notes {

api::Time apiTime(std::int64_t ms) { return api::Time(db::Time(ms)); }

// Shortens an excerpt to at most 240 characters, dots included, preferably at the end of a word.
// Lengths are counted in characters, not bytes, so a multi-byte character is not split.
std::string excerptCut(std::string_view excerpt) {
  if (RuneCount(excerpt) <= 240) return std::string(excerpt);
  // One character more than the 237 that fit beside the three dots: a space at position 237 shows
  // that a word ends exactly there, and all 237 characters can stay. Without a space, 241 letters
  // become 237 letters and the dots.
  std::string_view first = FirstRunes(excerpt, 238);  // characters 0 to 237
  // A byte search is enough, because in UTF-8 the space byte can't occur inside a longer
  // character.
  auto space = first.rfind(' ');
  std::string_view kept = space == std::string_view::npos ? FirstRunes(excerpt, 237) : first.substr(0, space);
  return std::string(kept) + "...";
}

// The filter --------------------------------------------------------------------

void filter::where() {
  // Starts over, so a second call doesn't pile up conditions. From here conds and args grow
  // together, one placeholder for one value, and their order has to stay the same.
  conds = {"n.deleted_at IS NULL"};
  args.clear();
  key.clear();
  // An empty value means that the filter is not set. The piece in front keeps equal values of
  // different filters apart in the key: the value x gives "|cx" as a category and "|tx" as a tag.
  auto add = [&](const std::string& v, std::string_view cond, std::string_view piece) {
    if (v.empty()) return;
    conds.emplace_back(cond);
    args.emplace_back(v);
    key += std::string(piece) + v;
  };
  add(category, "n.category_id = ?", "|c");
  add(tag, "n.id IN (SELECT note_id FROM taggings WHERE tag_id = ?)", "|t");
  // The join makes a deleted person match no notes, although the mention rows may still be there.
  // The project filter below works the same way.
  add(person,
      "n.id IN (SELECT m.note_id FROM mentions m JOIN people p ON p.id = m.person_id WHERE m.person_id = ? AND "
      "p.deleted_at IS NULL)",
      "|p");
  add(project,
      "n.id IN (SELECT r.note_id FROM project_references r JOIN projects p ON p.id = r.project_id WHERE "
      "r.project_id = ? AND p.deleted_at IS NULL)",
      "|j");
  add(event, "n.id IN (SELECT note_id FROM note_events WHERE link_key = ?)", "|e");
  add(kind, "n.kind = ?", "|k");
}

// Copies what where() built, so where() has to run first and again after a filter changes. The key
// goes along as Filter, which differs between lists with different filters.
listing::Spec filter::spec() const {
  listing::Spec s;
  s.Name = "notes";
  bool filtered = !(category.empty() && tag.empty() && person.empty() && project.empty() && event.empty() &&
                    kind.empty());
  // INDEXED BY makes SQLite use the named index and fail the statement if it can't, so dropping or
  // renaming either index breaks the filtered lists. A kind decides the choice even when other
  // filters are set too.
  s.From = !filtered ? "notes n" : !kind.empty() ? "notes n INDEXED BY notes_kind_list" : "notes n INDEXED BY notes_list";
  s.Where = conds;
  s.Args = args;
  s.Filter = key;
  s.Columns = {{"edited_at", {"n.edited_at"}},
               {"created_at", {"n.created_at"}},
               {"updated_at", {"n.updated_at"}},
               {"id", {"n.id"}}};
  s.Orders = {"edited_at", "created_at", "updated_at", "id"};
  s.Order = "created_at";
  s.ID = "n.id";
  return s;
}

// The page loader -------------------------------------------------------------

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The query must select two text columns, and its placeholders must match args in number and
// order.
Result<Pairs> pairs(const db::Tx& tx, std::string_view query, const std::vector<db::Arg>& args) {
  Pairs out;
  auto rows = TRY(tx.QueryArgs(query, args));
  while (TRY(rows.Next())) {
    std::string a, b;
    TRY(rows.Scan(a, b));
    out.emplace_back(std::move(a), std::move(b));
  }
  return out;
}

// The distinct second values in the order they first appear: (n1,t1), (n2,t1), (n2,t2) gives t1,
// t2. The linear search is meant for the few values of one page.
std::vector<std::string> seconds(const Pairs& p) {
  std::vector<std::string> out;
  for (const auto& [_, v] : p)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  return out;
}

}  // namespace

// Answers in the order of ids and leaves out those without a row. There is no condition on
// deleted_at, so deleted notes are loaded as well, and a caller that wants live ones must choose
// the ids itself.
Result<std::vector<loaded>> loadPage(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids,
                                     bool summary) {
  std::vector<loaded> out;
  if (ids.empty()) return out;
  std::string marks = db::Marks(ids.size());
  auto args = db::TextArgs(ids);
  std::map<std::string, loaded> byID;
  {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM notes WHERE id IN ({})", kNoteColumns, marks), args));
    while (TRY(rows.Next())) {
      loaded l;
      TRY(scanNote(rows, l.row));
      // The key gets its own copy, so it doesn't depend on l, which the same call moves from.
      std::string id = l.row.id;
      byID.emplace(std::move(id), std::move(l));
    }
  }
  if (byID.empty()) return out;
  // Here and below, find is used instead of operator[], which would add an empty note for an id
  // that has no row.
  for (const auto& id : TRY(titlesGenerated(tx, ids)))
    if (auto it = byID.find(id); it != byID.end()) it->second.generated = true;
  for (auto& [id, ev] : TRY(eventLinks(tx, ids)))
    if (auto it = byID.find(id); it != byID.end()) it->second.event = std::move(ev);
  auto tagPairs = TRY(pairs(tx, fmt::format("SELECT note_id, tag_id FROM taggings WHERE note_id IN ({})", marks), args));
  auto personPairs =
      TRY(pairs(tx, fmt::format("SELECT note_id, person_id FROM mentions WHERE note_id IN ({})", marks), args));
  auto projectPairs = TRY(
      pairs(tx, fmt::format("SELECT note_id, project_id FROM project_references WHERE note_id IN ({})", marks), args));

  // One set of names serves the whole page; the notes share its ownership, so it outlives this
  // function. It must be complete before the excerpts are made at the end.
  auto names = std::make_shared<notebody::Names>();
  for (auto& [id, n] : TRY(tags::Names(tx, seconds(tagPairs)))) names->Tags[id] = std::move(n);
  auto people = TRY(people::Lookup(tx, seconds(personPairs)));
  auto projectIDs = seconds(projectPairs);
  for (auto& [id, n] : TRY(projects::Names(tx, projectIDs))) names->Projects[id] = std::move(n);
  auto liveProjects = TRY(projects::LiveIDs(tx, projectIDs));
  std::set<std::string> live(liveProjects.begin(), liveProjects.end());
  // Deleted people are added too, so their names remain available to the text, while their ids are
  // dropped from personIDs below.
  for (const auto& [id, p] : people) names->AddPerson(id, p.Name, p.Aliases);
  auto images = std::make_shared<notebody::ImageMap>();
  // A summary carries no body, so the image queries are spared.
  if (!summary) {
    auto pi = TRY(pageImages(s, tx, ids));
    *images = std::move(pi.images);
    for (auto& [k, v] : pi.names) names->Images[k] = std::move(v);
  }
  for (const auto& [n, t] : tagPairs)
    if (auto it = byID.find(n); it != byID.end()) it->second.tagIDs.push_back(t);
  for (const auto& [n, p] : personPairs) {
    auto person = people.find(p);
    // Drops a person known to be deleted; an id that the lookup didn't return is kept. Projects
    // are stricter: only ids in the live set get through.
    if (person != people.end() && person->second.Deleted) continue;
    if (auto it = byID.find(n); it != byID.end()) it->second.personIDs.push_back(p);
  }
  for (const auto& [n, p] : projectPairs)
    if (live.contains(p))
      if (auto it = byID.find(n); it != byID.end()) it->second.projectIDs.push_back(p);

  for (const auto& id : ids) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    loaded l = it->second;  // an id asked twice is answered twice
    // The link queries have no ORDER BY, so sorting is what gives the id lists a stable order.
    std::sort(l.tagIDs.begin(), l.tagIDs.end());
    std::sort(l.personIDs.begin(), l.personIDs.end());
    std::sort(l.projectIDs.begin(), l.projectIDs.end());
    l.names = names;
    if (!summary) l.images = images;
    // A full note needs the excerpt only when it has no title, because name() then falls back on
    // it. For a titled full note it stays empty.
    if (summary || !l.row.title) l.excerpt = notebody::Excerpt(l.row.body, *names);
    out.push_back(std::move(l));
  }
  return out;
}

// JSON ------------------------------------------------------------------------

std::string loaded::name() const { return notebody::Name(row.title.value_or(""), excerpt); }

api::Note loaded::json() const {
  // Stand in when the page was loaded without images, as for summaries, or without names, so the
  // null pointers are not dereferenced.
  static const notebody::ImageMap noImages;
  static const notebody::Names noNames;
  api::Note n;
  n.body_html = notebody::Serve(row.body, images ? *images : noImages);
  n.body_text = notebody::BodyText(row.body, names ? *names : noNames);
  n.category_id = row.categoryID;
  n.created_at = apiTime(row.createdAt);
  n.edit_version = row.editVersion;
  n.edited_at = apiTime(row.editedAt);
  n.event = event;
  n.id = row.id;
  n.kind = row.kind;
  n.kind_source = row.kindSource;
  n.mood = row.mood;
  n.name = name();
  n.person_ids = personIDs;
  n.pinned = bool(row.pinnedAt);
  if (row.pinnedAt) n.pinned_at = apiTime(*row.pinnedAt);
  n.project_ids = projectIDs;
  // Set only for notes that have a deposit time; for others the field stays at its default.
  if (row.depositedAt) n.received_via_api = api::ReceivedViaAPI{apiTime(*row.depositedAt), row.depositSource};
  n.tag_ids = tagIDs;
  n.title = row.title;
  n.title_generated = generated;
  n.updated_at = apiTime(row.updatedAt);
  return n;
}

// Expects a note loaded with summary set; otherwise the excerpt of a titled note would be empty.
api::NoteSummary loaded::summary() const {
  api::NoteSummary n;
  n.category_id = row.categoryID;
  n.created_at = apiTime(row.createdAt);
  n.edit_version = row.editVersion;
  n.edited_at = apiTime(row.editedAt);
  // Only the shown excerpt is cut here; name() works from the uncut one.
  n.excerpt = excerptCut(excerpt);
  n.id = row.id;
  n.image_count = row.imageCount;
  n.kind = row.kind;
  n.kind_source = row.kindSource;
  n.mood = row.mood;
  n.name = name();
  n.person_ids = personIDs;
  n.pinned = bool(row.pinnedAt);
  if (row.pinnedAt) n.pinned_at = apiTime(*row.pinnedAt);
  n.project_ids = projectIDs;
  n.tag_ids = tagIDs;
  n.title = row.title;
  n.title_generated = generated;
  n.updated_at = apiTime(row.updatedAt);
  return n;
}

// Uses the same loader and JSON form as a full page, so a single note can't differ from a listed
// one. An id without a row becomes NotFound.
Result<api::Note> Store::One(const db::Tx& tx, const std::string& id) const {
  auto page = TRY(loadPage(*this, tx, {id}, false));
  if (page.empty()) return Fail(api::NotFound());
  return page.front().json();
}

}  // namespace velmo::notes
