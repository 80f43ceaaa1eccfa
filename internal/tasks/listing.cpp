// Task listing with named views, the counts of the task pages, and the
// project task counts.
#include <date/tz.h>
#include <fmt/format.h>

#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

constexpr std::string_view kOwners = "(tasks.assignee_id IS NULL OR tasks.assignee_hidden = 1)";
constexpr std::string_view kDelegated = "tasks.assignee_id IS NOT NULL AND tasks.assignee_hidden = 0";
constexpr std::string_view kNoHome =
    "tasks.task_list_id IS NULL AND tasks.person_id IS NULL AND tasks.project_id IS NULL";

struct view {
  std::string_view name;
  // The condition and how many of its arguments are today (t) or soon (s), in order.
  std::string_view where;
  std::string_view argOrder;
  std::string_view order, orderSQL, direction;
};

const std::vector<view>& views() {
  static const std::vector<view> v = {
      {"inbox",
       "tasks.status = 'open' AND tasks.task_list_id IS NULL AND tasks.person_id IS NULL AND tasks.project_id IS NULL "
       "AND tasks.start_on IS NULL AND (tasks.assignee_id IS NULL OR tasks.assignee_hidden = 1)",
       "", "", "", ""},
      {"today", "tasks.status = 'open' AND tasks.start_on <= ? AND (tasks.assignee_id IS NULL OR tasks.assignee_hidden = 1)",
       "t", "", "", ""},
      {"upcoming", "tasks.status = 'open' AND tasks.start_on > ? AND (tasks.assignee_id IS NULL OR tasks.assignee_hidden = 1)",
       "t", "start_on", "", ""},
      {"due_soon",
       "tasks.status = 'open' AND tasks.deadline_on <= ? AND (tasks.assignee_id IS NULL OR tasks.assignee_hidden = 1)", "s",
       "deadline_on", "", ""},
      {"due_not_today",
       "tasks.status = 'open' AND tasks.deadline_on <= ? AND (tasks.start_on IS NULL OR tasks.start_on > ?) AND "
       "(tasks.assignee_id IS NULL OR tasks.assignee_hidden = 1)",
       "st", "deadline_on", "", ""},
      {"today_queue",
       "tasks.status = 'open' AND (tasks.start_on <= ? OR (tasks.start_on IS NULL AND tasks.deadline_on IS NOT NULL)) "
       "AND (tasks.assignee_id IS NULL OR tasks.assignee_hidden = 1)",
       "t", "deadline_on", "coalesce(deadline_on, '9999-12-31')", ""},
      {"delegated", "tasks.status = 'open' AND tasks.assignee_id IS NOT NULL AND tasks.assignee_hidden = 0", "", "", "",
       ""},
      {"logbook", "tasks.status <> 'open'", "", "closed_at", "", "desc"},
  };
  return v;
}

const std::map<std::string, listing::Column>& sortColumns() {
  static const std::map<std::string, listing::Column> c = {
      {"position", {"position", false}},       {"created_at", {"created_at", false}},
      {"updated_at", {"updated_at", false}},   {"id", {"id", true}},
      {"start_on", {"start_on", true}},        {"deadline_on", {"deadline_on", true}},
      {"closed_at", {"closed_at", false}},     {"completed_at", {"completed_at", false}},
  };
  return c;
}

const std::vector<std::string_view> kStatuses = {"open", "completed", "archived"};

std::string joinNames(const std::vector<std::string_view>& v) {
  std::string s;
  for (auto n : v) s += (s.empty() ? "" : ", ") + std::string(n);
  return s;
}

std::string trimWS(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

Result<std::vector<std::string>> statusParam(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    auto j = text.find(',', i);
    std::string piece = trimWS(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (std::find(kStatuses.begin(), kStatuses.end(), piece) == kStatuses.end())
      return Fail(api::ParamError("status", "must be a comma-separated list of " + joinNames(kStatuses)));
    out.push_back(std::move(piece));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

const view* findView(std::string_view name) {
  for (const auto& v : views())
    if (v.name == name) return &v;
  return nullptr;
}

std::string viewNames() {
  std::vector<std::string_view> names;
  for (const auto& v : views()) names.push_back(v.name);
  return joinNames(names);
}

}  // namespace

Result<homeFilterResult> homeFilter(const http::Values& q) {
  static const std::vector<std::string_view> homeParams = {"inbox", "task_list_id", "person_id", "project_id"};
  std::vector<std::string_view> present;
  for (auto p : homeParams)
    if (q.Has(p)) present.push_back(p);
  homeFilterResult out;
  if (present.empty()) return out;
  if (present.size() >= 2)
    return Fail(api::ParamError(present[1], fmt::format("can't be combined with {}", present[0])));
  std::string value = q.Get(present[0]);
  if (present[0] == "inbox") {
    if (value != "true") return Fail(api::ParamError("inbox", "must be true"));
    out.clause = fmt::format("{} AND {}", kNoHome, kOwners);
    out.piece = "inbox";
    return out;
  }
  if (!wellFormedID(value)) return Fail(api::ParamError(present[0], "must be an id"));
  out.clause = fmt::format("tasks.{} = ?", present[0]);
  out.args.emplace_back(value);
  out.piece = fmt::format("{}:{}", present[0], value);
  return out;
}

Result<listing::Spec> listSpec(const Store& s, const db::Tx& tx, const http::Values& q) {
  listing::Spec spec{.Name = "tasks", .From = "tasks", .Where = {std::string(kLive)}, .Order = "position"};
  std::vector<std::string> orders = {"position", "created_at", "updated_at", "id"};
  const view* v = nullptr;
  if (q.Has("view")) {
    v = findView(q.Get("view"));
    if (!v) return Fail(api::ParamError("view", "must be one of " + viewNames()));
    if (q.Has("status")) return Fail(api::ParamError("status", "can't be combined with view"));
    auto td = TRY(today(s, tx));
    std::string soon = plusDays(td.text, 14);
    spec.Where.emplace_back(v->where);
    for (char a : v->argOrder) spec.Args.emplace_back(a == 't' ? td.text : soon);
    spec.Filter = fmt::format("view:{}", v->name);
    if (!v->order.empty()) {
      orders.insert(orders.begin(), std::string(v->order));
      spec.Order = v->order;
    }
    spec.Direction = v->direction;
  } else if (q.Has("status")) {
    auto list = TRY(statusParam(q.Get("status")));
    bool onlyCompleted = list.size() == 1 && list[0] == "completed";
    if (q.Get("order") == "completed_at" && !onlyCompleted)
      return Fail(api::ParamError("order", "can be completed_at only with status=completed"));
    std::string joined;
    for (const auto& st : list) {
      joined += (joined.empty() ? "" : ",") + st;
      spec.Args.emplace_back(st);
    }
    std::string m;
    for (std::size_t i = 0; i < list.size(); ++i) m += i ? ",?" : "?";
    spec.Where.push_back(fmt::format("status IN ({})", m));
    spec.Filter = "status:" + joined;
    if (onlyCompleted) orders.emplace_back("completed_at");
  }
  auto home = TRY(homeFilter(q));
  if (!home.piece.empty()) {
    spec.Where.push_back(home.clause);
    spec.Args.insert(spec.Args.end(), home.args.begin(), home.args.end());
    spec.Filter += "|" + home.piece;
  }
  if (q.Has("note_id") && q.Has("document_id"))
    return Fail(api::ParamError("document_id", "can't be combined with note_id"));
  for (std::string_view p : {"note_id", "document_id"}) {
    if (!q.Has(p)) continue;
    std::string id = q.Get(p);
    if (!wellFormedID(id)) return Fail(api::ParamError(p, "must be an id"));
    const auto& fn = p == "note_id" ? s.NoteTaskIDs : s.DocumentTaskIDs;
    std::vector<std::string> ids;
    if (fn) ids = TRY(fn(tx, id));
    if (ids.empty()) {
      spec.Where.emplace_back("0");
    } else {
      spec.Where.push_back(fmt::format("tasks.id IN ({})", db::Marks(ids.size())));
      for (auto& t : ids) spec.Args.emplace_back(std::move(t));
    }
    spec.Filter += fmt::format("|{}:{}", p, id);
  }
  if (q.Has("assignee_id")) {
    std::string id = q.Get("assignee_id");
    if (!wellFormedID(id)) return Fail(api::ParamError("assignee_id", "must be an id"));
    spec.Where.emplace_back("tasks.assignee_id = ? AND tasks.assignee_hidden = 0");
    spec.Args.emplace_back(id);
    spec.Filter += "|assignee_id:" + id;
  }
  for (const auto& o : orders) {
    auto col = sortColumns().at(o);
    if (v && !v->orderSQL.empty() && o == v->order) col = {std::string(v->orderSQL), true};
    spec.Columns.emplace(o, col);
  }
  spec.Orders = orders;
  return spec;
}

void Handlers::ListTasks(http::ResponseWriter& w, http::Request& r) const {
  if (auto st = S->Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  api::List<api::Task> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    auto spec = TRY(listSpec(*S, tx, r.Query()));
    auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
    out.data = TRY(tasksJSON(*S, tx, ids));
    out.meta = std::move(meta);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

Result<std::vector<std::string>> Store::View(const db::Tx& tx, std::string_view name, int limit) const {
  http::Values q;
  q.Set("view", name);
  auto spec = TRY(listSpec(*this, tx, q));
  auto [ids, next] = TRY(api::ListIDs(tx, "", "", limit, "", std::move(spec)));
  return ids;
}

// Counts ------------------------------------------------------------------------

void Handlers::GetTaskCounts(http::ResponseWriter& w, http::Request& r) const {
  auto q = r.Query();
  static const std::vector<std::string_view> pageViews = {"inbox", "today", "upcoming", "logbook"};
  std::string v = q.Get("view");
  if (q.Has("view") && std::find(pageViews.begin(), pageViews.end(), v) == pageViews.end())
    return api::Fail(w, r, api::ParamError("view", "must be one of " + joinNames(pageViews)));
  auto home = homeFilter(q);
  if (!home) return api::Fail(w, r, home.error());
  if (!home->piece.empty() && q.Has("view") && v != "logbook")
    return api::Fail(w, r, api::ParamError("view", "can't be combined with a home, except logbook"));
  if (auto st = S->Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  api::Single<api::TaskCounts> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    auto td = TRY(today(*S, tx));
    std::string soon = plusDays(td.text, 14);
    auto& c = out.data;
    TRY(tx.QueryRow(fmt::format(
                        "SELECT "
                        "count(*) FILTER (WHERE {nohome} AND start_on IS NULL AND {own}), "
                        "count(*) FILTER (WHERE start_on <= ?1 AND {own}), "
                        "count(*) FILTER (WHERE (start_on <= ?1 OR (start_on IS NULL AND deadline_on IS NOT NULL)) "
                        "AND {own}), "
                        "count(*) FILTER (WHERE deadline_on <= ?2 AND {own}), "
                        "count(*) FILTER (WHERE deadline_on < ?1 AND {own}), "
                        "count(*) FILTER (WHERE {dele}) "
                        "FROM tasks WHERE {live} AND status = 'open'",
                        fmt::arg("nohome", kNoHome), fmt::arg("own", kOwners), fmt::arg("dele", kDelegated),
                        fmt::arg("live", kLive)),
                    td.text, soon)
            .Scan(c.inbox, c.today, c.today_queue, c.due_soon, c.overdue, c.delegated));
    std::map<std::string, std::int64_t> perList;
    {
      auto rows = TRY(tx.Query(fmt::format("SELECT task_list_id, count(*) FROM tasks WHERE {} AND status = 'open' AND "
                                           "task_list_id IS NOT NULL GROUP BY task_list_id",
                                           kLive)));
      while (TRY(rows.Next())) {
        std::string id;
        std::int64_t n = 0;
        TRY(rows.Scan(id, n));
        perList[id] = n;
      }
    }
    for (const auto& id :
         TRY(db::SelectIDs(tx, "SELECT id FROM task_lists WHERE deleted_at IS NULL ORDER BY position, id", {})))
      c.task_lists.push_back({id, perList.contains(id) ? perList[id] : 0});
    if (!q.Has("view") && home->piece.empty()) return {};
    std::string base(kLive);
    std::vector<db::Arg> baseArgs;
    if (!home->piece.empty()) {
      base += " AND " + home->clause;
      for (const auto& a : home->args) baseArgs.emplace_back(std::get<std::string>(a));
    }
    auto count = [&](std::string_view cond, std::vector<db::Arg> extra) -> Result<std::int64_t> {
      std::vector<db::Arg> args = baseArgs;
      args.insert(args.end(), extra.begin(), extra.end());
      std::int64_t n = 0;
      auto rows = TRY(tx.QueryArgs(fmt::format("SELECT count(*) FROM tasks WHERE {} AND {}", base, cond), args));
      if (TRY(rows.Next())) TRY(rows.Scan(n));
      return n;
    };
    api::TaskCounts::Page p;
    std::string ownOpen = fmt::format("status = 'open' AND {}", kOwners);
    if (v == "inbox") {
      p.open = TRY(count(fmt::format("{} AND {} AND start_on IS NULL", ownOpen, kNoHome), {}));
    } else if (v == "today") {
      p.open = TRY(count(ownOpen + " AND start_on <= ?", {db::Arg(td.text)}));
      std::int64_t from = TRY(expiredAt(plusDays(td.text, -1), td.zone)), to = TRY(expiredAt(td.text, td.zone));
      p.completed_today = TRY(count(fmt::format("status = 'completed' AND {} AND completed_at >= ? AND completed_at < ?",
                                                kOwners),
                                    {db::Arg(from), db::Arg(to)}));
    } else if (v == "upcoming") {
      p.open = TRY(count(ownOpen + " AND start_on > ?", {db::Arg(td.text)}));
    } else if (v == "logbook") {
      p.completed = TRY(count("status = 'completed'", {}));
      p.wont_do = TRY(count("status = 'archived' AND expired = 0", {}));
      p.expired = TRY(count("status = 'archived' AND expired = 1", {}));
    } else {
      p.open = TRY(count("status = 'open'", {}));
      p.completed = TRY(count("status = 'completed'", {}));
    }
    c.page = p;
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

Result<TodayCount> TodayCounts(const db::Tx& tx, std::chrono::sys_days todayDate) {
  std::string t = day(todayDate), soon = day(todayDate + std::chrono::days(14));
  TodayCount c;
  TRY(tx.QueryRow(fmt::format("SELECT count(*) FILTER (WHERE start_on <= ?1), "
                              "count(*) FILTER (WHERE deadline_on <= ?2 AND (start_on IS NULL OR start_on > ?1)), "
                              "count(*) FILTER (WHERE {}) "
                              "FROM tasks WHERE {} AND status = 'open' AND {}",
                              kNoHome, kLive, kOwners),
                  t, soon)
          .Scan(c.Started, c.DueNotStarted, c.Inbox));
  return c;
}

Result<std::vector<api::Task>> Store::DueBetween(const db::Tx& tx, std::chrono::sys_days first,
                                                 std::chrono::sys_days last) const {
  auto ids = TRY(db::SelectIDs(tx,
                           fmt::format("SELECT id FROM tasks WHERE {} AND status IN ('open', 'completed') AND "
                                       "deadline_on BETWEEN ? AND ? ORDER BY deadline_on, title, id",
                                       kLive),
                           std::vector<db::Arg>{db::Arg(day(first)), db::Arg(day(last))}));
  return tasksJSON(*this, tx, ids);
}

Result<bool> Started(const db::Tx& tx) {
  bool b = false;
  TRY(tx.QueryRow(fmt::format("SELECT EXISTS (SELECT 1 FROM tasks WHERE {}) OR EXISTS (SELECT 1 FROM task_lists WHERE "
                              "deleted_at IS NULL)",
                              kLive))
          .Scan(b));
  return b;
}

void Handlers::ListProjectTaskCounts(http::ResponseWriter& w, http::Request& r) const {
  if (auto st = S->Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  api::Single<std::vector<api::ProjectTaskCount>> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    std::map<std::string, std::size_t> at;
    {
      auto rows = TRY(tx.Query(fmt::format("SELECT project_id, count(*) FILTER (WHERE status = 'open'), count(*) "
                                           "FILTER (WHERE status = 'completed') FROM tasks WHERE {} AND project_id IS "
                                           "NOT NULL AND status IN ('open', 'completed') GROUP BY project_id ORDER BY "
                                           "project_id",
                                           kLive)));
      while (TRY(rows.Next())) {
        api::ProjectTaskCount c;
        TRY(rows.Scan(c.project_id, c.open, c.completed));
        at[c.project_id] = out.data.size();
        out.data.push_back(std::move(c));
      }
    }
    auto td = TRY(today(*S, tx));
    auto rows = TRY(tx.Query(fmt::format("SELECT project_id, id, title, start_on, deadline_on FROM (SELECT project_id, "
                                         "id, title, start_on, deadline_on, row_number() OVER (PARTITION BY project_id "
                                         "ORDER BY coalesce(start_on > ?, 0), deadline_on IS NULL, deadline_on, "
                                         "position, id) AS n FROM tasks WHERE {} AND project_id IS NOT NULL AND "
                                         "status = 'open') WHERE n = 1",
                                         kLive),
                             td.text));
    while (TRY(rows.Next())) {
      std::string project;
      OptText start, deadline;
      decltype(api::ProjectTaskCount::next_task)::value_type next;
      TRY(rows.Scan(project, next.id, next.title, start, deadline));
      if (start) next.start_on = TRY(api::Date::Parse(*start));
      if (deadline) next.deadline_on = TRY(api::Date::Parse(*deadline));
      if (auto it = at.find(project); it != at.end()) out.data[it->second].next_task = std::move(next);
    }
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

}  // namespace velmo::tasks
