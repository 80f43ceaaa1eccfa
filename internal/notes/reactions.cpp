// Notes following the records their bodies name: people, projects, tags and
// categories; and the job that refreshes the notes of a renamed record.
#include <fmt/format.h>

#include "categories/categories.hpp"
#include "jobs/args.hpp"
#include "jobs/jobs.hpp"
#include "notes/internal.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tags/tags.hpp"

namespace velmo::notes {

namespace {

// The job kind that Enqueue stores and RegisterJobs registers, and the prefix of the unique keys
// below, so all three have to keep using this one constant.
constexpr std::string_view kReindex = "reindex_notes";

// Enqueues inside the caller's transaction, handing over a unique key. Two renames of one record
// before the job has run leave a single row in jobs.
Status queueReindex(const db::Tx& tx, ReindexArgs a, std::string key) {
  return jobs::Enqueue(tx, kReindex, a, jobs::Unique(std::move(key)));
}

// Rewrites every note that carries the tag, then the finishing step, then
// the notes' search rows.
Status rewriteTagged(const db::Tx& tx, const std::string& tag, const notebody::Callback& fn,
                     const std::function<Status()>& finish) {
  const db::Arg a[] = {db::Arg(tag)};
  // The ids are read before any change because finish deletes or moves the very taggings this
  // query selects; the search refresh at the end still needs the full list.
  auto ids = TRY(idList(tx, "SELECT note_id FROM taggings WHERE tag_id = ? ORDER BY note_id", a));
  // Skipping finish here loses nothing: both callers' finishing steps touch only taggings rows of
  // this tag, and there are none.
  if (ids.empty()) return {};
  for (const auto& id : ids) {
    std::string body;
    TRY(tx.QueryRow("SELECT body_html FROM notes WHERE id = ?", id).Scan(body));
    auto rewritten = TRY(notebody::Bind(body, fn));
    // Only the body and updated_at move. edit_version stays, so an owner who is editing the note
    // does not get a stale edit conflict from a tag change.
    TRY(tx.Exec("UPDATE notes SET body_html = ?, updated_at = ? WHERE id = ?", rewritten.body, tx.Now(), id));
  }
  // Runs before the refresh so that refreshSearch sees the taggings as they will stay.
  TRY(finish());
  // Steps through the ids in groups of kBatch, with min cutting the last one short. Were kBatch
  // 500, 1001 ids would go as 500, 500 and 1.
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    std::vector<std::string> group(ids.begin() + long(i), ids.begin() + long(std::min(ids.size(), i + kBatch)));
    TRY(refreshSearch(tx, group));
  }
  return {};
}

}  // namespace

// People --------------------------------------------------------------------------

Status Store::PersonRenamed(const db::Tx& tx, const std::string& id) const {
  // A person's key has no kind in the middle, unlike those of projects and tags, which keep the
  // three sorts of record from sharing a key.
  return queueReindex(tx, ReindexArgs{.person_id = id}, fmt::format("{}:{}", kReindex, id));
}

// A rename only queues a job, while the other events change notes within the hook's own
// transaction. The lambdas hold a plain this pointer, so the Store must outlive the hooks.
void Store::FollowPeople(people::Hooks& h) const {
  h.Renamed.Add([this](const db::Tx& tx, const std::string& id) { return PersonRenamed(tx, id); });
  h.Deleted.Add([this](const db::Tx& tx, const std::string& id) { return BumpMentioning(tx, id); });
  h.Restored.Add([this](const db::Tx& tx, const std::string& id) { return BumpMentioning(tx, id); });
  // Purging does one round and reports whether more is left; Purged then finishes whatever remains
  // in a single transaction.
  h.Purging.Add([this](const db::Tx& tx, const std::string& id) { return UnwrapSomeMentions(tx, id); });
  h.Purged.Add([this](const db::Tx& tx, const std::string& id) { return UnwrapMentions(tx, id); });
}

// Projects ------------------------------------------------------------------------

Status Store::ProjectRenamed(const db::Tx& tx, const std::string& id) const {
  return queueReindex(tx, ReindexArgs{.project_id = id}, fmt::format("{}:project:{}", kReindex, id));
}

// The references and the bodies stay as they are, since a deleted project can come back. Deleted
// notes are bumped too, as the query has no deleted_at condition.
Status Store::BumpReferencing(const db::Tx& tx, const std::string& id) const {
  TRY(tx.Exec("UPDATE notes SET updated_at = ? WHERE id IN (SELECT note_id FROM project_references WHERE project_id "
              "= ?)",
              tx.Now(), id));
  return {};
}

// Does one round of turning references into plain text, so a project named Apollo leaves "^Apollo"
// in the body. True means another round is needed.
Result<bool> Store::UnwrapSomeReferences(const db::Tx& tx, const std::string& id) const {
  auto names = TRY(projects::Names(tx, {id}));
  std::string label = "^" + names[id];
  return unwrapSome(*this, tx, "project_references", "project_id", notebody::Kind::Project, id,
                    [label](const notebody::Attachment&) { return label; });
}

Status Store::UnwrapReferences(const db::Tx& tx, const std::string& id) const {
  // The work happens in the condition: each pass unwraps one round, and the loop ends on the first
  // false or leaves through TRY on an error.
  while (TRY(UnwrapSomeReferences(tx, id))) {
  }
  return {};
}

void Store::FollowProjects(projects::Hooks& h) const {
  h.Renamed.Add([this](const db::Tx& tx, const std::string& id) { return ProjectRenamed(tx, id); });
  h.Deleted.Add([this](const db::Tx& tx, const std::string& id) { return BumpReferencing(tx, id); });
  h.Restored.Add([this](const db::Tx& tx, const std::string& id) { return BumpReferencing(tx, id); });
  h.Purging.Add([this](const db::Tx& tx, const std::string& id) { return UnwrapSomeReferences(tx, id); });
  h.Purged.Add([this](const db::Tx& tx, const std::string& id) { return UnwrapReferences(tx, id); });
}

// Tags ----------------------------------------------------------------------------

Status Store::TagRenamed(const db::Tx& tx, const std::string& id) const {
  return queueReindex(tx, ReindexArgs{.tag_id = id}, fmt::format("{}:tag:{}", kReindex, id));
}

// Turns each element of this tag into the text "#name" and then drops its taggings. It has to run
// while tags::Names can still find the tag.
Status Store::UnwrapTag(const db::Tx& tx, const std::string& id) const {
  auto names = TRY(tags::Names(tx, {id}));
  std::string label = "#" + names[id];
  return rewriteTagged(
      tx, id,
      [&](const notebody::Attachment& a) -> notebody::Replacement {
        if (a.Kind == notebody::Kind::Tag && a.ID == id) return notebody::AsText(label);
        return notebody::Keep(a);
      },
      [&]() -> Status {
        TRY(tx.Exec("DELETE FROM taggings WHERE tag_id = ?", id));
        return {};
      });
}

// Points the elements of one tag at another. A note that carried both keeps two elements in its
// body, now with the same id, but ends with one tagging.
Status Store::MergeTag(const db::Tx& tx, const std::string& from, const std::string& into) const {
  return rewriteTagged(
      tx, from,
      [&](const notebody::Attachment& a) -> notebody::Replacement {
        if (a.Kind != notebody::Kind::Tag || a.ID != from) return notebody::Keep(a);
        notebody::Attachment t;
        t.Kind = notebody::Kind::Tag;
        t.ID = into;
        return notebody::Keep(t);
      },
      [&]() -> Status {
        // OR IGNORE covers notes that already carry the target tag. The copy must come before the
        // delete, because it selects from the rows the delete removes.
        TRY(tx.Exec("INSERT OR IGNORE INTO taggings (note_id, tag_id) SELECT note_id, ? FROM taggings WHERE tag_id = ?",
                    into, from));
        TRY(tx.Exec("DELETE FROM taggings WHERE tag_id = ?", from));
        return {};
      });
}

void Store::FollowTags(tags::Hooks& h) const {
  h.Renamed.Add([this](const db::Tx& tx, const std::string& id) { return TagRenamed(tx, id); });
  h.Deleting.Add([this](const db::Tx& tx, const std::string& id) { return UnwrapTag(tx, id); });
  h.Merging.Add([this](const db::Tx& tx, const std::string& from, const std::string& into) {
    return MergeTag(tx, from, into);
  });
}

// Categories -----------------------------------------------------------------------

Result<bool> Store::CategoryInUse(const db::Tx& tx, const std::string& id) const {
  bool used = false;
  // Deleted notes count as use, because they still hold the category id and can be restored with
  // it.
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM notes WHERE category_id = ?)", id).Scan(used));
  return used;
}

Status Store::CategoryDeleting(const db::Tx& tx, const std::string& id) const {
  // Clears deleted notes as well; one restored later would otherwise point at a category that is
  // gone.
  TRY(tx.Exec("UPDATE notes SET category_id = NULL, updated_at = ? WHERE category_id = ?", tx.Now(), id));
  return {};
}

void Store::FollowCategories(categories::Hooks& h) const {
  // Assigned rather than added: InUse holds one answer, so a second assignment would replace this
  // one.
  h.InUse = [this](const db::Tx& tx, const std::string& id) { return CategoryInUse(tx, id); };
  h.Deleting.Add([this](const db::Tx& tx, const std::string& id) { return CategoryDeleting(tx, id); });
}

// The reindex job ------------------------------------------------------------------

namespace {

// The table and column names are formatted straight into the SQL, so they must come from literals
// like those in Reindex. The own query takes one placeholder, the record's id.
struct recordKind {
  std::string_view table, column, own;
};

}  // namespace

// Pages through the notes that carry the record in id order, one write transaction a page. A run
// that stops halfway can start again from the beginning, since notes already bumped are not bumped
// twice.
Status Store::Reindex(const Context& ctx, const ReindexArgs& a) const {
  recordKind k{"mentions", "person_id", "SELECT updated_at FROM people WHERE id = ?"};
  std::string id = a.person_id;
  // A tag id wins over a project id, and with neither the job is about a person.
  if (!a.tag_id.empty()) {
    k = {"taggings", "tag_id", "SELECT updated_at FROM tags WHERE id = ?"};
    id = a.tag_id;
  } else if (!a.project_id.empty()) {
    k = {"project_references", "project_id", "SELECT updated_at FROM projects WHERE id = ?"};
    id = a.project_id;
  }
  std::string after;
  for (bool more = true; more;) {
    TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
      // Asks for one row more than a page holds, only to learn whether another page follows. The
      // extra row is cut off below and read again next time.
      const db::Arg args[] = {db::Arg(id), db::Arg(after), db::Arg(std::int64_t(kBatch + 1))};
      auto ids = TRY(idList(
          tx, fmt::format("SELECT note_id FROM {} WHERE {} = ? AND note_id > ? ORDER BY note_id LIMIT ?", k.table, k.column),
          args));
      more = ids.size() > std::size_t(kBatch);
      if (more) ids.resize(kBatch);
      if (ids.empty()) return {};
      after = ids.back();
      std::vector<db::Arg> up{db::Arg(tx.Now())};
      for (const auto& n : ids) up.emplace_back(n);
      // The arguments follow the placeholders: the time, the note ids, then the record's id for
      // the subquery. Three notes make five arguments.
      up.emplace_back(id);
      // A note changed after the record keeps its time: with a rename at 1000, a note at 0 is
      // bumped and one at 2000 is not. If the record is gone the subquery is NULL and nothing is
      // bumped.
      TRY(tx.ExecArgs(fmt::format("UPDATE notes SET updated_at = ? WHERE id IN ({}) AND updated_at <= ({})",
                                  db::Marks(ids.size()), k.own),
                      up));
      // Covers the whole page, including the notes the update above passed over, since their
      // search rows may hold the old name.
      return refreshSearch(tx, ids);
    }));
  }
  return {};
}

void Store::RegisterJobs(jobs::Runner& r) const {
  r.Register(std::string(kReindex), jobs::Handle<ReindexArgs>(std::string(kReindex), [this](const Context& ctx,
                                                                                          const ReindexArgs& a) {
               return Reindex(ctx, a);
             }));
  r.Register("type_notes_from_events",
             jobs::Handle<jobs::NoArgs>("type_notes_from_events",
                                        [this](const Context& ctx, const jobs::NoArgs&) { return TypeFromEvents(ctx); }));
}

}  // namespace velmo::notes
