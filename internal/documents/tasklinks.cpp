// Documents of tasks (the four functions the tasks store borrows: the
// documents of tasks, the tasks of a document, the check and the setting of
// a task's documents and uploads) and the documents' share of a project's
// activity feed.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/context.hpp"
#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "documents/internal.hpp"
#include "projects/activity.hpp"
#include "tasks/tasks.hpp"
#include "uploads/uploads.hpp"

namespace velmo::documents {

namespace {

constexpr int kActivityRank = 3;
constexpr std::array<std::string_view, 4> kTaskUploadTypes = {"application/pdf", "image/png", "image/jpeg",
                                                               "image/webp"};
constexpr std::string_view kDeletedDocument = "include one that was deleted; remove it and try again";
constexpr std::string_view kUnfinishedUpload = "include an upload that didn't finish; remove it and try again";
constexpr std::string_view kTinyImage =
    "include an image that's too small to be useful; images must be at least 200 \u00d7 200 pixels";

// The live documents among the ids, by id.
Result<std::vector<std::string>> liveDocuments(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  auto args = db::TextArgs(ids);
  return idListArgs(tx,
                    fmt::format("SELECT id FROM documents WHERE deleted_at IS NULL AND id IN ({}) ORDER BY id",
                                db::Marks(ids.size())),
                    args);
}

}  // namespace

Result<tasks::LinkMap> taskDocumentIDs(const db::Tx& tx, const std::vector<std::string>& taskIDs) {
  tasks::LinkMap out;
  if (taskIDs.empty()) return out;
  auto args = db::TextArgs(taskIDs);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT l.task_id, l.document_id FROM document_links l JOIN documents d ON "
                                           "d.id = l.document_id WHERE l.task_id IN ({}) AND d.deleted_at IS NULL "
                                           "ORDER BY l.created_at, l.seq",
                                           db::Marks(taskIDs.size())),
                               args));
  while (TRY(rows.Next())) {
    std::string task, doc;
    TRY(rows.Scan(task, doc));
    out[task].push_back(std::move(doc));
  }
  return out;
}

Result<std::vector<std::string>> documentTaskIDs(const db::Tx& tx, const std::string& id) {
  return idList(tx,
                "SELECT l.task_id FROM document_links l JOIN documents d ON d.id = l.document_id WHERE "
                "l.document_id = ? AND l.task_id IS NOT NULL AND d.deleted_at IS NULL",
                id);
}

Status bumpDocument(const db::Tx& tx, const std::string& id) { return touch(tx, id); }

Result<taskUploadResult> taskUpload(const Store& s, const db::Tx& tx, const std::string& uploadID) {
  taskUploadResult r;
  auto u = TRY(s.Uploads->Unused(tx, uploadID, kTaskUploadTypes));
  if (!u) {
    r.problem = kUnfinishedUpload;
    return r;
  }
  if (u->ContentType != "application/pdf") {
    std::int64_t w = u->Width, h = u->Height;
    if (w < 64 || h < 64 || w * h < 40'000) {
      r.problem = kTinyImage;
      return r;
    }
  }
  r.usable = true;
  r.upload = std::move(*u);
  return r;
}

Result<std::vector<std::string>> Store::checkTaskDocuments(const db::Tx& tx, const std::vector<std::string>& ids,
                                                           const std::vector<std::string>& uploadIDs) const {
  std::vector<std::string> problems;
  if (!ids.empty()) {
    auto [distinct, ok] = parseIDs(ids);
    if (!ok || TRY(liveDocuments(tx, distinct)).size() < distinct.size()) problems.emplace_back(kDeletedDocument);
  }
  for (const auto& u : uploadIDs) {
    auto r = TRY(taskUpload(*this, tx, u));
    if (!r.usable) {
      problems.push_back(std::move(r.problem));
      break;
    }
  }
  return problems;
}

Status Store::setTaskDocuments(const db::Tx& tx, const std::string& task,
                               const std::optional<std::vector<std::string>>& ids,
                               const std::vector<std::string>& uploadIDs) const {
  auto currentList = TRY(idList(tx,
                                "SELECT d.id FROM document_links l JOIN documents d ON d.id = l.document_id WHERE "
                                "l.task_id = ? AND d.deleted_at IS NULL ORDER BY d.id",
                                task));
  std::set<std::string> current(currentList.begin(), currentList.end()), wanted;
  if (!ids) {
    wanted = current;
  } else {
    std::vector<std::string> wellFormed;
    for (const auto& id : *ids)
      if (wellFormedID(id)) wellFormed.push_back(id);
    std::sort(wellFormed.begin(), wellFormed.end());
    wellFormed.erase(std::unique(wellFormed.begin(), wellFormed.end()), wellFormed.end());
    for (auto& id : TRY(liveDocuments(tx, wellFormed))) wanted.insert(std::move(id));
  }
  const kind& taskKind = kindOf("task_id");
  bool changed = false;
  std::set<std::string> seen;
  for (const auto& u : uploadIDs) {
    if (!seen.insert(u).second) continue;
    auto r = TRY(taskUpload(*this, tx, u));
    if (!r.usable) return {};
    change c{&taskKind, {task}, {}};
    auto id = TRY(createFromUpload(*this, tx, std::nullopt, {c}, r.upload));
    current.insert(id);
    wanted.insert(id);
    changed = true;
  }
  for (const auto& id : wanted) {
    if (current.contains(id)) continue;
    TRY(applyLinks(tx, id, {change{&taskKind, {task}, {}}}, &Hooks));
    TRY(bumpDocument(tx, id));
    changed = true;
  }
  for (const auto& id : current) {
    if (wanted.contains(id)) continue;
    TRY(applyLinks(tx, id, {change{&taskKind, {}, {task}}}, &Hooks));
    TRY(bumpDocument(tx, id));
    changed = true;
  }
  if (changed) TRY(tasks::Touch(tx, {task}));
  return {};
}

void Store::FollowTasks(tasks::Store& t) const {
  FollowTasks(t.Hooks.Changed);
  t.DocumentIDs = taskDocumentIDs;
  t.DocumentTaskIDs = documentTaskIDs;
  t.CheckDocuments = [this](const db::Tx& tx, const std::vector<std::string>& ids,
                            const std::vector<std::string>& uploads) { return checkTaskDocuments(tx, ids, uploads); };
  t.SetDocuments = [this](const db::Tx& tx, const std::string& task,
                          const std::optional<std::vector<std::string>>& ids, const std::vector<std::string>& uploads) {
    return setTaskDocuments(tx, task, ids, uploads);
  };
}

// --- the project activity feed ---

Result<std::vector<projects::Entry>> Store::ProjectActivity(const db::Tx& tx, const std::string& project,
                                                            const std::optional<projects::Mark>& cursor,
                                                            int limit) const {
  auto cond = projects::After(cursor, kActivityRank, "l.created_at", "l.document_id");
  std::vector<db::Arg> args{project};
  args.insert(args.end(), cond.Args.begin(), cond.Args.end());
  args.emplace_back(std::int64_t(limit));
  auto marks = TRY(projects::ScanMarks(
      tx, kActivityRank,
      fmt::format("SELECT l.document_id, l.created_at FROM document_links l JOIN documents d ON d.id = l.document_id "
                  "WHERE l.project_id = ? AND l.target_hidden = 0 AND d.deleted_at IS NULL AND {} ORDER BY "
                  "l.created_at DESC, l.document_id DESC LIMIT ?",
                  cond.SQL),
      args));
  std::vector<projects::Entry> out;
  if (marks.empty()) return out;
  std::vector<std::string> ids;
  for (const auto& m : marks) ids.push_back(m.ID);
  std::map<std::string, api::Document> byID;
  for (auto& d : TRY(JSON(tx, api::Origin(tx.Context()), ids))) {
    std::string id = d.id;
    byID.emplace(std::move(id), std::move(d));
  }
  for (const auto& m : marks) {
    auto it = byID.find(m.ID);
    if (it == byID.end()) continue;
    projects::Entry e;
    e.Mark = m;
    e.Item.kind = api::ProjectActivityKind::Document;
    e.Item.at = db::Time(m.At);
    e.Item.document = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::map<std::string, std::int64_t>> Store::ProjectActivityLatest(const db::Tx& tx) const {
  return projects::ScanLatest(tx,
                              "SELECT l.project_id, max(l.created_at) FROM document_links l JOIN documents d ON d.id = "
                              "l.document_id WHERE l.project_id IS NOT NULL AND l.target_hidden = 0 AND d.deleted_at "
                              "IS NULL GROUP BY l.project_id");
}

}  // namespace velmo::documents
