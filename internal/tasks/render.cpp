// Stored tasks as API tasks, a whole list at a time.
#include <fmt/format.h>

#include "api/models/shared.gen.hpp"
#include "api/received.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

// A stored date that doesn't parse is rendered as no date, the same as a missing one, so one
// unreadable value doesn't fail the whole list.
std::optional<api::Date> apiDate(const OptText& d) {
  if (!d) return std::nullopt;
  auto p = api::Date::Parse(*d);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<api::Time> apiTime(const OptMs& ms) {
  if (!ms) return std::nullopt;
  return api::Time(db::Time(*ms));
}

api::Task json(const TaskRow& t, std::string descriptionText, bool hasDocuments) {
  api::Task a;
  a.archived_at = apiTime(t.archivedAt);
  a.assignee_id = t.delegatedTo();
  a.completed_at = apiTime(t.completedAt);
  a.created_at = api::Time(db::Time(t.created));
  a.deadline_on = apiDate(t.deadlineOn);
  // The time is withheld when delegatedTo() names nobody, even if the row still holds one, so that
  // it agrees with assignee_id.
  a.delegated_at = t.delegatedTo() ? apiTime(t.delegatedAt) : std::nullopt;
  a.description_html = t.description;
  a.description_text = std::move(descriptionText);
  a.expired = t.expired;
  a.expires_on = apiDate(t.expiresOn);
  a.has_documents = hasDocuments;
  a.id = t.id;
  a.planned_start_on = apiDate(t.plannedStartOn);
  a.position = t.position;
  a.project_id = t.homes[kProjectHome];
  a.received_via_api = api::Received(t.depositedAt, t.depositSource);
  a.start_on = apiDate(t.startOn);
  a.status = t.status;
  a.task_list_id = t.homes[kListHome];
  a.title = t.title;
  a.updated_at = api::Time(db::Time(t.updated));
  return a;
}

}  // namespace

// The answer follows the order of ids, not that of the query. An id without a row is skipped, so
// the list can be shorter than ids. The query doesn't look at deleted_at, so leaving out deleted
// tasks is up to the caller.
Result<std::vector<api::Task>> tasksJSON(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::Task> out;
  if (ids.empty()) return out;
  std::map<std::string, TaskRow> byID;
  std::vector<std::string> found, bodies;
  {
    // The block ends the life of rows before the next queries run on the same transaction.
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM tasks WHERE id IN ({})", kTaskColumns, db::Marks(ids.size())),
                                 db::TextArgs(ids)));
    while (TRY(rows.Next())) {
      TaskRow t;
      TRY(scanTask(rows, t));
      // found and bodies grow in step, so index i means the same task in both. Both copies are
      // taken before the row is moved into the map.
      found.push_back(t.id);
      bodies.push_back(t.description);
      byID.emplace(t.id, std::move(t));
    }
  }
  auto texts = TRY(descriptionTexts(tx, bodies));
  std::map<std::string, std::string> textOf;
  // Relies on descriptionTexts answering one text per body, in the order given.
  for (std::size_t i = 0; i < found.size(); ++i) textOf[found[i]] = std::move(texts[i]);
  LinkMap docs, notes;
  // Both lookups are optional. Without them the maps stay empty, and tasks render with
  // has_documents false.
  if (s.DocumentIDs) docs = TRY(s.DocumentIDs(tx, found));
  if (s.NoteIDs) notes = TRY(s.NoteIDs(tx, found));
  auto counts = TRY(dateCounts(tx, found));
  auto open = TRY(openSession(tx));
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    auto d = docs.find(id);
    bool hasDocs = d != docs.end() && !d->second.empty();
    api::Task a = json(it->second, textOf[id], hasDocs);
    if (auto c = counts.find(id); c != counts.end()) {
      a.delays = c->second.first;
      a.deadline_moves = c->second.second;
    }
    if (open.taskID == id) a.now_since = api::Time(db::Time(open.started));
    if (hasDocs) a.document_ids = d->second;
    if (auto n = notes.find(id); n != notes.end()) a.note_ids = n->second;
    out.push_back(std::move(a));
  }
  return out;
}

Result<api::Task> taskJSON(const Store& s, const db::Tx& tx, const std::string& id) {
  auto list = TRY(tasksJSON(s, tx, {id}));
  // An id without a row gives an empty Task and no error, so a caller that must tell the two apart
  // has to check first.
  if (list.empty()) return api::Task{};
  return std::move(list.front());
}

Status Store::TaskJSON(const db::Tx& tx, const std::string& id, api::Task& out) const {
  out = TRY(taskJSON(*this, tx, id));
  return {};
}

}  // namespace velmo::tasks
