// Task descriptions: parsing, saving with their tags, references to the
// people, tags and projects they name, and their plain text.
#include <fmt/format.h>

#include "notebody/notebody.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tags/tags.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"

namespace velmo::tasks {

namespace {

constexpr std::size_t kMaxBody = notebody::kMaxBody;
// Bounds each problem list and, through the missing list, the number of existence queries one
// description can cause.
constexpr std::size_t kMaxProblems = 50;


// Once the list is full further problems are dropped silently. The cap also keeps the linear
// search for duplicates short.
void addOnce(std::vector<std::string>& list, std::string p) {
  if (list.size() >= kMaxProblems) return;
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

// Removes the tags that nothing uses any more through the tags store, or,
// when none is wired, through one that knows only this store's claim.
Status dropUnusedTags(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return s.Tags->DeleteUnused(tx, ids);
}

}  // namespace

// An attachment counts as content even without text around it, so a body holding just one mention
// is not blank.
bool blankBody(std::string_view body) {
  if (!notebody::Attachments(body).empty()) return false;
  return !notebody::ShowsText(body);
}

// Needs no transaction, so the parsing can be done before one is opened. The attachments and the
// blank flag are read from parsed.body and must be taken before it is moved out.
PreparedDescription prepareDescription(std::string_view html) {
  auto parsed = notebody::Parse(html);
  PreparedDescription out;
  out.attachments = notebody::Attachments(parsed.body);
  out.tooLong = parsed.tooLong || parsed.body.size() > kMaxBody;
  out.blank = blankBody(parsed.body);
  out.body = std::move(parsed.body);
  out.problems = std::move(parsed.problems);
  return out;
}

// What is wrong with the description goes into problems; an error status means that a query
// failed. The output is filled in even when there are problems, so callers have to look at the
// list before saving.
Status checkDescription(const db::Tx& tx, const PreparedDescription& in, Description& out,
                        std::vector<std::string>& problems) {
  out = Description{in.body, {}};
  std::vector<std::string> missing, tagNames;
  std::set<std::string> checked, seenNames;
  bool image = false;
  for (const auto& a : in.attachments) {
    switch (a.Kind) {
      case notebody::Kind::Tag:
        // The prefixes "t" and "p" let tags and projects share one set without an equal id hiding
        // the other. Each id is looked up once, and after fifty missing ones the queries stop.
        if (missing.size() < kMaxProblems && checked.insert("t" + a.ID).second) {
          bool exists = false;
          TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM tags WHERE id = ?)", a.ID).Scan(exists));
          if (!exists) addOnce(missing, fmt::format("has a tag that doesn't exist (tag-id {})", a.ID));
        }
        break;
      case notebody::Kind::TagName: {
        std::string name = tags::NormalizeName(a.TagName);
        // A name such as "#--" normalises to nothing and is passed over without a problem. It
        // never reaches pending, so TypedTags drops its element on saving.
        if (name.empty()) break;
        if (auto p = tags::Problem(name); !p.empty()) {
          // Names of up to 30 characters are shown whole; one of 31 becomes its first 27 and three
          // dots, 30 again.
          std::string shown = RuneCount(name) > 30 ? std::string(FirstRunes(name, 27)) + "..." : name;
          addOnce(tagNames, fmt::format("has a tag that {}: \u201c{}\u201d", p, shown));
        } else if (seenNames.insert(text::Fold(name)).second) {
          out.pending.push_back(name);
        }
        break;
      }
      case notebody::Kind::Project:
        if (missing.size() < kMaxProblems && checked.insert("p" + a.ID).second && !TRY(projects::Exists(tx, a.ID)))
          addOnce(missing, fmt::format("has a project that doesn't exist (project-id {})", a.ID));
        break;
      case notebody::Kind::Image:
        image = true;
        break;
      // An unknown person is no problem here; syncReferences simply writes no row for them.
      case notebody::Kind::Mention:
        break;
    }
  }
  // The order below is the order of the report, and the cap of fifty now holds for all kinds
  // together, so earlier kinds win the room.
  std::vector<std::string> all;
  for (const auto& p : in.problems) addOnce(all, p);
  for (auto& p : missing) addOnce(all, std::move(p));
  if (image) addOnce(all, "can't include images");
  if (in.tooLong) addOnce(all, "is too long (at most 1 MB)");
  for (auto& p : tagNames) addOnce(all, std::move(p));
  problems = std::move(all);
  // A blank description has no attachments, so no pending names are lost by storing it as the
  // empty string.
  if (in.blank) out.body.clear();
  return {};
}

// Replaces all reference rows of the task instead of patching them. The old tags must be read
// before the delete, and unused tags are dropped last, when the rows already show the new state.
// With old tags A and B and new tags B and C, just A is offered for removal.
static Status syncReferences(const Store& s, const db::Tx& tx, const std::string& taskID,
                             const std::vector<notebody::Attachment>& atts) {
  auto newTags = notebody::IDs(atts, notebody::Kind::Tag);
  auto oldTags = TRY(db::SelectIDs(tx, "SELECT tag_id FROM task_references WHERE task_id = ? AND tag_id IS NOT NULL",
                               std::vector<db::Arg>{db::Arg(taskID)}));
  std::vector<std::string> dropped;
  for (const auto& t : oldTags)
    if (std::find(newTags.begin(), newTags.end(), t) == newTags.end()) dropped.push_back(t);
  auto mentioned = notebody::IDs(atts, notebody::Kind::Mention);
  auto people = TRY(people::Lookup(tx, mentioned));
  TRY(tx.Exec("DELETE FROM task_references WHERE task_id = ?", taskID));
  // A mention of someone not found stays in the body but gets no row.
  for (const auto& p : mentioned)
    if (people.contains(p)) TRY(tx.Exec("INSERT INTO task_references (task_id, person_id) VALUES (?, ?)", taskID, p));
  for (const auto& t : newTags) TRY(tx.Exec("INSERT INTO task_references (task_id, tag_id) VALUES (?, ?)", taskID, t));
  for (const auto& p : notebody::IDs(atts, notebody::Kind::Project))
    TRY(tx.Exec("INSERT INTO task_references (task_id, project_id) VALUES (?, ?)", taskID, p));
  return dropUnusedTags(s, tx, dropped);
}

// The typed tags are found or made first because binding needs their ids. An error after that
// leaves new tags in the transaction, so the caller must not commit it.
Status saveDescription(const Store& s, const db::Tx& tx, const Description& d, const std::string& taskID) {
  auto typed = TRY(tags::TypedTags::Make(tx, d.pending));
  notebody::Bound bound;
  if (!d.body.empty()) {
    // The body was sanitised before the transaction: only the tags it
    // names by name are put in, without parsing it again.
    bound = TRY(notebody::Bind(d.body, [&](const notebody::Attachment& a) -> notebody::Replacement {
      switch (a.Kind) {
        case notebody::Kind::Mention:
        case notebody::Kind::Tag:
        case notebody::Kind::Project:
          return notebody::Keep(a);
        case notebody::Kind::TagName:
          return typed.Resolve(a);
        // Images end up here and are removed from the body, as is any kind added later without a
        // case of its own.
        default:
          return notebody::kDrop;
      }
    }));
    // Measured again because a bound tag element can differ in length from the typed one, so a
    // body that fitted before may not fit now.
    if (bound.body.size() > kMaxBody) {
      valid::Errors errs;
      errs.Add("description", "is too long (at most 1 MB)");
      return errs.Err();
    }
  }
  // For an empty description bound is still empty: this clears the column, and the sync then
  // removes every reference. It needs the bound attachments, since the prepared ones still hold
  // typed names without ids.
  TRY(tx.Exec("UPDATE tasks SET description_html = ? WHERE id = ?", bound.body, taskID));
  return syncReferences(s, tx, taskID, bound.attachments);
}

// Collects the attachments of all bodies first, so names cost at most one lookup per kind, however
// many bodies there are. The result has one text per body at the same index, empty for an empty
// body.
Result<std::vector<std::string>> descriptionTexts(const db::Tx& tx, const std::vector<std::string>& bodies) {
  std::vector<std::string> out(bodies.size());
  std::vector<notebody::Attachment> all;
  for (const auto& b : bodies)
    if (!b.empty())
      for (auto& a : notebody::Attachments(b)) all.push_back(std::move(a));
  notebody::Names names;
  if (!all.empty()) {
    for (auto& [id, p] : TRY(people::Lookup(tx, notebody::IDs(all, notebody::Kind::Mention))))
      names.AddPerson(id, p.Name, p.Aliases);
    for (auto& [id, n] : TRY(tags::Names(tx, notebody::IDs(all, notebody::Kind::Tag)))) names.Tags[id] = n;
    for (auto& [id, n] : TRY(projects::Names(tx, notebody::IDs(all, notebody::Kind::Project)))) names.Projects[id] = n;
  }
  for (std::size_t i = 0; i < bodies.size(); ++i)
    if (!bodies[i].empty()) out[i] = notebody::BodyText(bodies[i], names);
  return out;
}

// Clears what hangs on the tasks but leaves their own rows alone. The tags are read while the
// reference rows still exist and offered for removal after those rows are gone, since a remaining
// row could still claim them.
Status forget(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto args = db::TextArgs(ids);
  auto tags = TRY(db::SelectIDs(tx,
                            fmt::format("SELECT DISTINCT tag_id FROM task_references WHERE tag_id IS NOT NULL AND "
                                        "task_id IN ({}) ORDER BY tag_id",
                                        db::Marks(ids.size())),
                            args));
  TRY(tx.ExecArgs(fmt::format("DELETE FROM task_references WHERE task_id IN ({})", db::Marks(ids.size())), args));
  for (const auto& id : ids) TRY(deleteSearch(tx, id));
  return dropUnusedTags(s, tx, tags);
}

// The labels of a person's mentions, for unwrapping them on a purge.
std::string mentionLabel(const std::string& id, const people::Ref& p, const notebody::Attachment& a) {
  // One mention needs just its own person's names, so the label is found without a query.
  notebody::Names n;
  n.AddPerson(id, p.Name, p.Aliases);
  return n.Label(a);
}

}  // namespace velmo::tasks
