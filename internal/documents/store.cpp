// Reading documents and their links, the document JSON, and link upkeep
// when a linked record goes to the trash or comes back.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "api/errors.hpp"
#include "api/models/documents.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "text/text.hpp"
#include "documents/internal.hpp"
#include "projects/projects.hpp"
#include "tasks/tasks.hpp"
#include "uploads/uploads.hpp"
#include "zones/today.hpp"

namespace velmo::documents {

const Error& ErrUnreadableImage() {
  static const Error& e = *new Error(Error::New("the image can't be read"));
  return e;
}

Result<document> scanDocument(const db::Rows& rows) {
  document d;
  TRY(rows.Scan(d.id, d.kind, d.name, d.folderID, d.emailID, d.uploadID, d.deletedAt, d.created, d.updated,
                d.datedOn, d.datedOnSet, d.depositedAt, d.depositSource));
  return d;
}

Result<document> liveDocument(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM documents WHERE id = ? AND deleted_at IS NULL", kDocumentColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  return scanDocument(rows);
}

Result<link> scanLink(const db::Rows& rows) {
  link l;
  std::array<std::optional<std::string>, 4> targets;
  TRY(rows.Scan(l.id, l.documentID, targets[0], targets[1], targets[2], targets[3], l.hidden, l.created));
  for (std::size_t i = 0; i < targets.size(); i++)
    if (targets[i]) {
      l.column = std::string(linkKinds[i].column);
      l.target = *targets[i];
    }
  return l;
}

Result<std::vector<link>> links(const db::Tx& tx, const std::vector<std::string>& ids, bool liveOnly) {
  std::vector<link> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM document_links WHERE document_id IN ({}){} ORDER BY id",
                                           kLinkColumns, db::Marks(ids.size()),
                                           liveOnly ? " AND target_hidden = 0" : ""),
                               args));
  while (TRY(rows.Next())) out.push_back(TRY(scanLink(rows)));
  return out;
}

api::DocumentLink json(const link& l) {
  api::DocumentLink out;
  out.id = l.id;
  out.document_id = l.documentID;
  out.created_at = db::Time(l.created);
  if (l.column == "note_id") out.note_id = l.target;
  if (l.column == "project_id") out.project_id = l.target;
  if (l.column == "task_id") out.task_id = l.target;
  if (l.column == "person_id") out.person_id = l.target;
  return out;
}

Result<std::vector<std::string>> idListArgs(const db::Tx& tx, std::string_view sql, std::span<const db::Arg> args) {
  auto rows = TRY(tx.QueryArgs(sql, args));
  std::vector<std::string> out;
  while (TRY(rows.Next())) {
    std::string id;
    TRY(rows.Scan(id));
    out.push_back(std::move(id));
  }
  return out;
}

namespace {

// The ids among `ids`, in their order, that the query over "id IN (...)" finds.
Result<std::vector<std::string>> liveIn(const db::Tx& tx, std::string_view table, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto found = TRY(idListArgs(
      tx, fmt::format("SELECT id FROM {} WHERE deleted_at IS NULL AND id IN ({})", table, db::Marks(ids.size())), args));
  std::set<std::string> live(found.begin(), found.end());
  for (const auto& id : ids)
    if (live.contains(id)) out.push_back(id);
  return out;
}

Result<std::vector<std::string>> liveNotes(const db::Tx& tx, const std::vector<std::string>& ids) {
  return liveIn(tx, "notes", ids);
}
Result<std::vector<std::string>> livePeople(const db::Tx& tx, const std::vector<std::string>& ids) {
  return liveIn(tx, "people", ids);
}
Result<std::vector<std::string>> liveProjects(const db::Tx& tx, const std::vector<std::string>& ids) {
  return projects::LiveIDs(tx, ids);
}
Result<std::vector<std::string>> liveTasks(const db::Tx& tx, const std::vector<std::string>& ids) {
  return tasks::LiveIDs(tx, ids);
}

std::string dayIn(const date::time_zone* zone, std::int64_t ms) {
  return zones::TodayIn(zone, db::Time(ms)).Text();
}

}  // namespace

const std::array<kind, 4> linkKinds = {{
    {"note", "note_id", "note_ids", liveNotes},
    {"project", "project_id", "project_ids", liveProjects},
    {"task", "task_id", "task_ids", liveTasks},
    {"person", "person_id", "person_ids", livePeople},
}};

const kind& kindOf(std::string_view column) {
  for (const auto& k : linkKinds)
    if (k.column == column) return k;
  std::fprintf(stderr, "documents: no link column %.*s\n", int(column.size()), column.data());
  std::abort();
}

Status retarget(const db::Tx& tx, std::string_view column, const std::vector<std::string>& ids) {
  const kind& k = kindOf(column);
  if (ids.empty()) return {};
  auto live = TRY(k.live(tx, ids));
  auto args = db::TextArgs(ids);
  TRY(tx.ExecArgs(fmt::format("UPDATE document_links SET target_hidden = 1 WHERE {} IN ({})", k.column,
                              db::Marks(ids.size())),
                  args));
  if (!live.empty()) {
    auto largs = db::TextArgs(live);
    TRY(tx.ExecArgs(fmt::format("UPDATE document_links SET target_hidden = 0 WHERE {} IN ({})", k.column,
                                db::Marks(live.size())),
                    largs));
  }
  std::vector<db::Arg> touchArgs{tx.Now()};
  touchArgs.insert(touchArgs.end(), args.begin(), args.end());
  TRY(tx.ExecArgs(fmt::format("UPDATE documents SET updated_at = ? WHERE id IN (SELECT document_id FROM document_links "
                              "WHERE {} IN ({}))",
                              k.column, db::Marks(ids.size())),
                  touchArgs));
  return {};
}

Status bumpTasksLinked(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto args = db::TextArgs(ids);
  auto taskIDs = TRY(idListArgs(tx,
                                fmt::format("SELECT DISTINCT task_id FROM document_links WHERE task_id IS NOT NULL AND "
                                            "document_id IN ({}) ORDER BY task_id",
                                            db::Marks(ids.size())),
                                args));
  return tasks::Touch(tx, taskIDs);
}

Status touch(const db::Tx& tx, const std::string& id) {
  TRY(tx.Exec("UPDATE documents SET updated_at = ? WHERE id = ?", tx.Now(), id));
  return {};
}

Result<std::vector<api::Document>> Store::JSON(const db::Tx& tx, std::string_view origin,
                                               const std::vector<std::string>& ids) const {
  std::vector<api::Document> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  std::map<std::string, document> rows;
  std::vector<std::string> uploadIDs;
  {
    auto q = TRY(tx.QueryArgs(
        fmt::format("SELECT {} FROM documents WHERE id IN ({})", kDocumentColumns, db::Marks(ids.size())), args));
    while (TRY(q.Next())) {
      auto d = TRY(scanDocument(q));
      uploadIDs.push_back(d.uploadID);
      rows.emplace(d.id, std::move(d));
    }
  }
  auto ups = TRY(Uploads->List(tx, uploadIDs));
  std::map<std::string, std::vector<link>> byDoc;
  for (auto& l : TRY(links(tx, ids, true))) byDoc[l.documentID].push_back(std::move(l));
  const date::time_zone* zone = zones::UTC();
  if (Zone) zone = TRY(Zone(tx));
  auto states = TRY(analysisStates(tx, ids));
  std::map<std::string, EmailParts> mails;
  if (Emails) mails = TRY(Emails(tx, origin, ids));

  for (const auto& id : ids) {
    auto it = rows.find(id);
    if (it == rows.end()) continue;
    const document& d = it->second;
    api::Document j;
    j.id = d.id;
    j.kind = api::DocumentKind(d.kind);
    j.name = d.name;
    j.folder_id = d.folderID;
    j.email_id = d.emailID;
    j.created_at = db::Time(d.created);
    j.updated_at = db::Time(d.updated);
    std::string day = d.datedOn ? *d.datedOn : dayIn(zone, d.created);
    if (auto parsed = api::Date::Parse(day)) j.dated_on = *parsed;
    j.dated_on_set = d.datedOnSet;
    if (d.depositedAt) j.received_via_api = api::ReceivedViaAPI{db::Time(*d.depositedAt), d.depositSource};
    std::string base = fmt::format("{}/api/v1/documents/{}", origin, d.id);
    j.file.url = base + "/file";
    j.file.download_url = j.file.url + "?disposition=attachment";
    if (auto u = ups.find(d.uploadID); u != ups.end()) {
      j.file.filename = u->second.Filename;
      j.file.content_type = api::DocumentFileContentType(u->second.ContentType);
      j.file.byte_size = u->second.ByteSize;
      if (d.kind == "image") {
        j.file.width = u->second.Width;
        j.file.height = u->second.Height;
      }
      if (d.kind == "pdf" && u->second.PageThumbnail.value_or(false)) j.file.thumbnail_url = base + "/thumbnail";
    }
    if (d.kind == "image") j.file.thumbnail_url = base + "/thumbnail";
    auto& ls = byDoc[d.id];
    std::stable_sort(ls.begin(), ls.end(), [](const link& a, const link& b) {
      auto place = [](const link& l) {
        for (std::size_t i = 0; i < linkKinds.size(); i++)
          if (linkKinds[i].column == l.column) return i;
        return linkKinds.size();
      };
      if (place(a) != place(b)) return place(a) < place(b);
      return a.id < b.id;
    });
    for (const auto& l : ls) {
      api::Document::Links x;
      x.id = l.id;
      if (l.column == "note_id") x.note_id = l.target, j.note_ids.push_back(l.target);
      if (l.column == "project_id") x.project_id = l.target, j.project_ids.push_back(l.target);
      if (l.column == "task_id") x.task_id = l.target, j.task_ids.push_back(l.target);
      if (l.column == "person_id") x.person_id = l.target, j.person_ids.push_back(l.target);
      j.links.push_back(std::move(x));
    }
    for (auto* v : {&j.note_ids, &j.project_ids, &j.task_ids, &j.person_ids}) std::sort(v->begin(), v->end());
    if (auto st = states.find(d.id); st != states.end()) j.analysis = st->second;
    if (auto m = mails.find(d.id); m != mails.end()) {
      j.email = std::move(m->second.details);
      j.from_email = std::move(m->second.origin);
    }
    out.push_back(std::move(j));
  }
  return out;
}

Result<api::Document> Store::DocumentJSON(const db::Tx& tx, std::string_view origin, const std::string& id) const {
  auto list = TRY(JSON(tx, origin, {id}));
  if (list.empty()) return api::Document{};
  return std::move(list.front());
}

// --- reactions ---

Status Store::PersonTrashed(const db::Tx& tx, const std::string& id) const { return retarget(tx, "person_id", {id}); }
Status Store::ProjectTrashed(const db::Tx& tx, const std::string& id) const {
  return retarget(tx, "project_id", {id});
}
Status Store::NoteTrashed(const db::Tx& tx, const std::string& id) const { return retarget(tx, "note_id", {id}); }
Status Store::TasksChanged(const db::Tx& tx, const std::vector<std::string>& ids) const {
  return retarget(tx, "task_id", ids);
}
Status Store::OwnerRezoned(const db::Tx& tx, const std::string&) const {
  TRY(tx.Exec("UPDATE documents SET updated_at = ? WHERE dated_on IS NULL", tx.Now()));
  return {};
}

void Store::FollowPeople(hooks::ID& deleted, hooks::ID& restored, hooks::ID& rezoned) const {
  auto fn = [this](const db::Tx& tx, const std::string& id) { return PersonTrashed(tx, id); };
  deleted.Add(fn);
  restored.Add(fn);
  rezoned.Add([this](const db::Tx& tx, const std::string& id) { return OwnerRezoned(tx, id); });
}
void Store::FollowProjects(hooks::ID& deleted, hooks::ID& restored) const {
  auto fn = [this](const db::Tx& tx, const std::string& id) { return ProjectTrashed(tx, id); };
  deleted.Add(fn);
  restored.Add(fn);
}
void Store::FollowNotes(hooks::ID& deleted, hooks::ID& restored) const {
  auto fn = [this](const db::Tx& tx, const std::string& id) { return NoteTrashed(tx, id); };
  deleted.Add(fn);
  restored.Add(fn);
}
void Store::FollowTasks(hooks::IDs& changed) const {
  changed.Add([this](const db::Tx& tx, const std::vector<std::string>& ids) { return TasksChanged(tx, ids); });
}

// --- lookups ---

Result<bool> Started(const db::Tx& tx) {
  bool any = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM documents WHERE deleted_at IS NULL) OR EXISTS (SELECT 1 FROM folders)")
          .Scan(any));
  return any;
}

Result<bool> FolderExists(const db::Tx& tx, std::string_view id) {
  bool any = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM folders WHERE id = ?)", id).Scan(any));
  return any;
}

Result<std::optional<std::string>> FolderNamed(const db::Tx& tx, std::string_view parent, std::string_view name) {
  auto ids = TRY(idList(tx, "SELECT id FROM folders WHERE coalesce(parent_id, '') = ? AND name_key = ?", parent,
                        text::LowerSimple(name)));
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(ids.front());
}

Result<std::set<std::string>> LinkedPeople(const db::Tx& tx, std::string_view id) {
  auto ids = TRY(idList(tx, "SELECT person_id FROM document_links WHERE document_id = ? AND person_id IS NOT NULL", id));
  return std::set<std::string>(ids.begin(), ids.end());
}

Result<std::map<std::string, Exists>> Existing(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, Exists> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT id, name, deleted_at IS NOT NULL FROM documents WHERE id IN ({})", db::Marks(ids.size())),
      args));
  while (TRY(rows.Next())) {
    std::string id;
    Exists e;
    TRY(rows.Scan(id, e.Name, e.Deleted));
    out.emplace(std::move(id), std::move(e));
  }
  return out;
}

Result<std::set<std::string>> Present(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::set<std::string> out;
  if (ids.empty()) return out;
  auto args = db::TextArgs(ids);
  for (auto& id : TRY(idListArgs(tx, fmt::format("SELECT id FROM documents WHERE id IN ({})", db::Marks(ids.size())), args)))
    out.insert(std::move(id));
  return out;
}

Result<std::string> Role(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query("SELECT kind, email_id IS NOT NULL FROM documents WHERE id = ?", id));
  if (!TRY(rows.Next())) return std::string();
  std::string kind;
  bool attachment = false;
  TRY(rows.Scan(kind, attachment));
  if (kind == "email") return std::string("email");
  return std::string(attachment ? "attachment" : "document");
}

}  // namespace velmo::documents
