// Task lists: planning, creation, update, their API, deletion, restore and
// the purge of lists and tasks whose undo window has passed.
#include <fmt/format.h>

#include "sync/sync.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"
#include "undo/undo.hpp"
#include "vocab/vocab.hpp"

namespace velmo::tasks {

namespace {

struct taskList {
  std::string id, name, color;
  OptText icon;
  std::int64_t position = 0;
  OptMs deletedAt;
  std::int64_t created = 0, updated = 0;
};
constexpr std::string_view kListColumns = "id, name, color, icon, position, deleted_at, created_at, updated_at";

Status scanList(const db::Rows& r, taskList& l) {
  return r.Scan(l.id, l.name, l.color, l.icon, l.position, l.deletedAt, l.created, l.updated);
}

struct listInput {
  api::Opt<api::RawJSON> name, color, icon, position;
};
BOOST_DESCRIBE_STRUCT(listInput, (), (name, color, icon, position))

const std::vector<std::string>& palette() {
  static const std::vector<std::string> p = vocab::ColorKeys();
  return p;
}

std::string trimWS(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}


// The name lower-cased, as the unique key of live lists holds it.
std::string nameKey(std::string_view name) { return text::Lower(name); }

Result<taskList> liveList(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM task_lists WHERE id = ? AND deleted_at IS NULL", kListColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  taskList l;
  TRY(scanList(rows, l));
  return l;
}

Result<std::string> unusedListColor(const db::Tx& tx, std::string_view skip) {
  auto used = TRY(db::SelectIDs(tx, "SELECT DISTINCT color FROM task_lists WHERE deleted_at IS NULL AND id <> ?",
                            std::vector<db::Arg>{db::Arg(skip)}));
  for (const auto& c : palette())
    if (std::find(used.begin(), used.end(), c) == used.end()) return c;
  return palette().front();
}

Result<std::optional<std::int64_t>> planList(const db::Tx& tx, const listInput& in, taskList& l,
                                             const std::optional<taskList>& stored) {
  valid::Errors errs;
  bool creating = !stored;
  if (in.name.Set || creating) {
    auto [v, ok] = str(in.name);
    l.name = ok ? text::Squish(v) : "";
  }
  if (in.color.Set) {
    auto [v, ok] = str(in.color);
    l.color = text::LowerASCII(trimWS(ok ? v : "?"));
  } else if (creating) {
    l.color.clear();
  }
  if (in.icon.Set) {
    auto [v, ok] = str(in.icon);
    std::string icon = trimWS(ok ? v : "?");
    if (icon.empty())
      l.icon.reset();
    else
      l.icon = icon;
  }
  if (l.color.empty() && !l.name.empty()) l.color = TRY(unusedListColor(tx, l.id));
  if (!l.name.empty()) {
    if (RuneCount(l.name) > 100)
      errs.Add("name", "is too long (maximum is 100 characters)");
    else if ((creating || l.name != stored->name) && TRY(listNameTaken(tx, l.name, l.id)))
      errs.Add("name", "is already used by another list");
  } else {
    errs.Add("name", "can't be blank");
  }
  if (!l.color.empty() && std::find(palette().begin(), palette().end(), l.color) == palette().end())
    errs.Add("color", "isn't one of the palette colours");
  if (l.icon && (creating || !stored->icon || *stored->icon != *l.icon) && !vocab::IsIcon(*l.icon))
    errs.Add("icon", "isn't one of the picker icons");
  std::optional<std::int64_t> requested;
  if (in.position.Set && !in.position.Null) {
    auto rq = position(in.position.Value);
    if (!rq.problem.empty())
      errs.Add("position", rq.problem);
    else if (rq.pos && (creating || *rq.pos != stored->position))
      requested = rq.pos;
  }
  TRY(errs.Err());
  return requested;
}

constexpr std::string_view kListOrder =
    "SELECT id, position FROM task_lists WHERE deleted_at IS NULL ORDER BY position, id";

Result<std::string> createList(const db::Tx& tx, const listInput& in) {
  taskList l;
  auto requested = TRY(planList(tx, in, l, std::nullopt));
  std::int64_t pos = 0;
  TRY(tx.QueryRow("SELECT coalesce(max(position), 0) + 1 FROM task_lists WHERE deleted_at IS NULL").Scan(pos));
  std::string id = tx.NewID();
  auto st = tx.QueryRow("INSERT INTO task_lists (id, name, name_key, sort_key, color, icon, position, created_at, "
                        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                        id, l.name, nameKey(l.name), text::Fold(l.name), l.color, l.icon, pos, tx.Now(), tx.Now())
                .Scan(id);
  if (!st) return Fail(listConstraintProblem(st.error()));
  if (requested) TRY(renumber(tx, "task_lists", kListOrder, {}, *requested, id));
  return id;
}

Status updateList(const db::Tx& tx, const std::string& id, const listInput& in) {
  auto stored = TRY(liveList(tx, id));
  taskList l = stored;
  auto requested = TRY(planList(tx, in, l, stored));
  if (l.name != stored.name || l.color != stored.color || l.icon != stored.icon) {
    auto st = tx.Exec("UPDATE task_lists SET name = ?, name_key = ?, sort_key = ?, color = ?, icon = ?, updated_at = ? "
                      "WHERE id = ?",
                      l.name, nameKey(l.name), text::Fold(l.name), l.color, l.icon, tx.Now(), id);
    if (!st) return Fail(listConstraintProblem(st.error()));
  }
  if (requested) TRY(renumber(tx, "task_lists", kListOrder, {}, *requested, id));
  return {};
}

Result<listInput> decodeList(http::Request& r) {
  listInput in;
  TRY(api::Decode(r, "task_list", in));
  if (!in.name.Set && !in.color.Set && !in.icon.Set && !in.position.Set)
    return Fail(api::ParamError("task_list", "is missing or invalid"));
  return in;
}

template <class Op>
void respondList(const Store& s, http::ResponseWriter& w, http::Request& r, int status, Op op) {
  api::TaskListResponse out;
  std::string id;
  auto st = s.DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    id = TRY(op(tx));
    auto lists = TRY(listsJSON(tx, {id}));
    if (!lists.empty()) out.data = std::move(lists.front());
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  if (status == 201) w.header().Set("Location", fmt::format("{}{}/task_lists/{}", api::Origin(r.ctx), "/api/v1", id));
  api::JSON(w, status, out);
}

Result<std::string> freeListName(const db::Tx& tx, std::string_view name) {
  std::string candidate;
  for (int n = 2;; ++n) {
    std::string suffix = fmt::format(" ({})", n);
    std::string base(FirstRunes(name, 100 - suffix.size()));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    candidate = base + suffix;
    if (!TRY(listNameTaken(tx, candidate, ""))) return candidate;
  }
}

}  // namespace

Result<std::vector<api::TaskList>> listsJSON(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::vector<api::TaskList> out;
  if (ids.empty()) return out;
  std::map<std::string, taskList> byID;
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT {} FROM task_lists WHERE id IN ({})", kListColumns, db::Marks(ids.size())),
                               db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    taskList l;
    TRY(scanList(rows, l));
    byID.emplace(l.id, std::move(l));
  }
  for (const auto& id : ids) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    const taskList& l = it->second;
    out.push_back(api::TaskList{.color = l.color,
                                .created_at = api::Time(db::Time(l.created)),
                                .icon = l.icon,
                                .id = l.id,
                                .name = l.name,
                                .position = l.position,
                                .updated_at = api::Time(db::Time(l.updated))});
  }
  return out;
}

Result<bool> listNameTaken(const db::Tx& tx, std::string_view name, std::string_view skip) {
  bool taken = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM task_lists WHERE name_key = ? AND deleted_at IS NULL AND id <> ?)",
                  nameKey(name), skip)
          .Scan(taken));
  return taken;
}

velmo::Error listConstraintProblem(const velmo::Error& err) {
  if (db::IsUnique(err, "task_lists.name_key")) {
    valid::Errors errs;
    errs.Add("name", "is already used by another list");
    return errs.Err().error();
  }
  return err;
}

Result<std::optional<std::string>> ListNamed(const db::Tx& tx, std::string_view name) {
  auto ids = TRY(db::SelectIDs(tx, "SELECT id FROM task_lists WHERE name_key = ? AND deleted_at IS NULL",
                           std::vector<db::Arg>{db::Arg(nameKey(name))}));
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(ids.front());
}

Result<bool> ListExists(const db::Tx& tx, std::string_view id) {
  bool b = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM task_lists WHERE id = ?)", id).Scan(b));
  return b;
}

// Hiding and showing a home's tasks ------------------------------------------

Status hideHome(const Store& s, const db::Tx& tx, std::string_view column, const std::string& id, bool hide) {
  auto ids = TRY(db::SelectIDs(tx, fmt::format("SELECT id FROM tasks WHERE {} = ? AND deleted_at IS NULL ORDER BY id", column),
                           std::vector<db::Arg>{db::Arg(id)}));
  TRY(tx.Exec(fmt::format("UPDATE tasks SET home_deleted = ? WHERE {} = ?", column), hide ? 1 : 0, id));
  if (hide) {
    const db::Arg a[] = {db::Arg(id)};
    TRY(endSessions(tx, fmt::format("task_id IN (SELECT id FROM tasks WHERE {} = ?)", column), a));
  }
  if (ids.empty()) return {};
  TRY(Touch(tx, ids));
  if (hide)
    TRY(sync::Record(tx, "task", ids));
  else
    TRY(sync::Revoke(tx, "task", ids));
  return s.Hooks.changed(tx, ids);
}

Status Store::SoftDeleteList(const db::Tx& tx, const std::string& id) const {
  auto r = TRY(tx.Exec("UPDATE task_lists SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                       tx.Now(), tx.Now(), id));
  if (!r.rowsAffected) return Fail(api::NotFound());
  TRY(sync::Record(tx, "task_list", {std::string_view(id)}));
  TRY(hideHome(*this, tx, "task_list_id", id, true));
  return undo::SchedulePurge(tx);
}

Status Store::RestoreList(const db::Tx& tx, const std::string& id) const {
  std::string name;
  OptMs deletedAt;
  auto st = tx.QueryRow("SELECT name, deleted_at FROM task_lists WHERE id = ?", id).Scan(name, deletedAt);
  if (!st) return st.error().Is(db::ErrNoRows()) ? Fail(api::NotFound()) : st;
  if (!deletedAt) return {};
  if (!undo::Restorable(db::Time(*deletedAt), tx.Now())) return Fail(api::NotFound());
  if (TRY(listNameTaken(tx, name, id))) name = TRY(freeListName(tx, name));
  auto up = tx.Exec("UPDATE task_lists SET deleted_at = NULL, name = ?, name_key = ?, sort_key = ?, updated_at = ? "
                    "WHERE id = ?",
                    name, nameKey(name), text::Fold(name), tx.Now(), id);
  if (!up) return Fail(listConstraintProblem(up.error()));
  TRY(sync::Revoke(tx, "task_list", {std::string_view(id)}));
  return hideHome(*this, tx, "task_list_id", id, false);
}

// Purging ---------------------------------------------------------------------

Status purgeTasks(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  TRY(sync::Record(tx, "task", ids));
  TRY(forget(s, tx, ids));
  TRY(tx.ExecArgs(fmt::format("DELETE FROM tasks WHERE id IN ({})", db::Marks(ids.size())), db::TextArgs(ids)));
  return {};
}

static Result<bool> purgeList(const Store& s, const db::Tx& tx, const std::string& id) {
  OptMs deletedAt;
  auto st = tx.QueryRow("SELECT deleted_at FROM task_lists WHERE id = ?", id).Scan(deletedAt);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return false;
    return Fail(st.error());
  }
  if (!deletedAt || undo::Restorable(db::Time(*deletedAt), tx.Now())) return false;
  TRY(purgeTasks(s, tx, TRY(db::SelectIDs(tx, "SELECT id FROM tasks WHERE task_list_id = ? ORDER BY id",
                                      std::vector<db::Arg>{db::Arg(id)}))));
  for (const auto& h : s.Hooks.ListPurged) TRY(h(tx, id));
  TRY(tx.Exec("DELETE FROM task_lists WHERE id = ?", id));
  return true;
}

static Result<bool> purgeTask(const Store& s, const db::Tx& tx, const std::string& id) {
  OptMs deletedAt;
  auto st = tx.QueryRow("SELECT deleted_at FROM tasks WHERE id = ?", id).Scan(deletedAt);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return false;
    return Fail(st.error());
  }
  if (!deletedAt || undo::Restorable(db::Time(*deletedAt), tx.Now())) return false;
  TRY(purgeTasks(s, tx, {id}));
  return true;
}

Result<int> Store::PurgeDue(const Context& ctx) const {
  std::int64_t cutoff = db::Millis(DB->Now()) - std::chrono::duration_cast<std::chrono::milliseconds>(undo::kWindow).count();
  std::vector<std::string> lists, tasks;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    lists = TRY(db::SelectIDs(tx, "SELECT id FROM task_lists WHERE deleted_at < ? ORDER BY id",
                          std::vector<db::Arg>{db::Arg(cutoff)}));
    tasks = TRY(db::SelectIDs(tx, "SELECT id FROM tasks WHERE deleted_at < ? ORDER BY id",
                          std::vector<db::Arg>{db::Arg(cutoff)}));
    return {};
  }));
  int n = 0;
  for (const auto& id : lists) {
    bool purged = false;
    auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
      purged = TRY(purgeList(*this, tx, id));
      return {};
    });
    if (!st) return Fail(st.error());
    n += purged;
  }
  for (const auto& id : tasks) {
    bool purged = false;
    auto st = DB->Write(ctx, [&](db::Tx& tx) -> Status {
      purged = TRY(purgeTask(*this, tx, id));
      return {};
    });
    if (!st) return Fail(st.error());
    n += purged;
  }
  return n;
}

// The API ----------------------------------------------------------------------

void Handlers::ListTaskLists(http::ResponseWriter& w, http::Request& r) const {
  api::List<api::TaskList> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    listing::Spec spec{.Name = "task_lists",
                       .From = "task_lists",
                       .Where = {"deleted_at IS NULL"},
                       .Columns = {{"position", {"position"}},
                                   {"id", {"id", true}},
                                   {"name", {"sort_key", true}},
                                   {"updated_at", {"updated_at"}}},
                       .Orders = {"position", "id", "name", "updated_at"},
                       .Order = "position"};
    auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
    out.data = TRY(listsJSON(tx, ids));
    out.meta = meta;
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::GetTaskList(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  api::TaskListResponse out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(liveList(tx, id));
    out.data = TRY(listsJSON(tx, {id})).front();
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::CreateTaskList(http::ResponseWriter& w, http::Request& r) const {
  auto in = decodeList(r);
  if (!in) return api::Fail(w, r, in.error());
  respondList(*S, w, r, 201, [&](const db::Tx& tx) { return createList(tx, *in); });
}

void Handlers::UpdateTaskList(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto in = decodeList(r);
  if (!in) return api::Fail(w, r, in.error());
  respondList(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(updateList(tx, id, *in));
    return id;
  });
}

void Handlers::DeleteTaskList(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) { return S->SoftDeleteList(tx, id); });
  if (!st) return api::Fail(w, r, st.error());
  w.WriteHeader(204);
}

void Handlers::RestoreTaskList(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  respondList(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(S->RestoreList(tx, id));
    return id;
  });
}

}  // namespace velmo::tasks
