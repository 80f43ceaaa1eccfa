// Task listing with named views, the counts of the task pages, and the
// project task counts.
#include <date/tz.h>
#include <fmt/format.h>

#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/models/tasks.gen.hpp"
#include "api/params.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

// Splits tasks between the owner and others: one without an assignee, or whose assignee is hidden,
// counts as the owner's, and kDelegated is the other side. The parentheses keep the OR together
// when this is joined to other conditions with AND.
constexpr std::string_view kOwners = "(tasks.assignee_id IS NULL OR tasks.assignee_hidden = 1)";
constexpr std::string_view kDelegated = "tasks.assignee_id IS NOT NULL AND tasks.assignee_hidden = 0";
constexpr std::string_view kNoHome =
    "tasks.task_list_id IS NULL AND tasks.person_id IS NULL AND tasks.project_id IS NULL";

// One row of the view table. An empty order leaves the listing on position; otherwise it names the
// sort column applyView puts first.
struct NamedView {
  std::string_view name;
  // The condition and how many of its arguments are today (t) or soon (s), in order.
  std::string_view where;
  // One letter for each ? in where. For due_not_today it is "st": the deadline is compared with
  // the date 14 days ahead, the start with today.
  std::string_view argOrder;
  // orderSQL, when set, replaces the plain column for that one order. today_queue uses it to give
  // tasks without a deadline the date 9999-12-31, so that they sort after dated ones when
  // ascending.
  std::string_view order, orderSQL, direction;
};

// The order of the rows is also the order in which the parameter error lists the names. A
// comparison with a NULL date isn't true in SQL, so a task without start_on is in neither today
// nor upcoming.
const std::vector<NamedView>& views() {
  // The conditions repeat in full what kOwners, kNoHome and kDelegated say, and overallCounts has
  // its own form of several of them. Change a view and its count together, or the number shown
  // will differ from the tasks listed.
  static const std::vector<NamedView> v = {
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

// Maps the order names a listing may offer to their columns. listSpec looks names up with at(),
// which throws for a missing key, so a new order in the views or in applyStatuses needs an entry
// here as well.
const std::map<std::string, listing::Column>& sortColumns() {
  static const std::map<std::string, listing::Column> c = {
      {"position", {"position", false}},       {"created_at", {"created_at", false}},
      {"updated_at", {"updated_at", false}},   {"id", {"id", true}},
      {"start_on", {"start_on", true}},        {"deadline_on", {"deadline_on", true}},
      {"closed_at", {"closed_at", false}},     {"completed_at", {"completed_at", false}},
  };
  return c;
}

// The statuses a list may filter on, in the order the parameter error names them.
constexpr std::string_view kStatuses[] = {api::TaskStatus::Open, api::TaskStatus::Completed, api::TaskStatus::Archived};

std::string joinNames(const std::vector<std::string_view>& v) {
  std::string s;
  for (auto n : v) s += (s.empty() ? "" : ", ") + std::string(n);
  return s;
}

// Returns a pointer into the static table, valid for the life of the program, or nullptr for an
// unknown name.
const NamedView* findView(std::string_view name) {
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

// The home filter of a listing or the counts: at most one of inbox=true,
// task_list_id, person_id and project_id.
template <class Params>
Result<HomeFilter> homeFilter(const Params& p) {
  // The order of these entries, after inbox, decides which parameter an error blames when several
  // are given.
  const std::pair<std::string_view, const std::optional<std::string>*> homes[] = {
      {"task_list_id", &p.task_list_id}, {"person_id", &p.person_id}, {"project_id", &p.project_id}};
  std::vector<std::pair<std::string_view, std::string>> present;
  if (p.inbox) present.emplace_back("inbox", p.inbox->str());
  for (const auto& [name, v] : homes)
    if (*v) present.emplace_back(name, **v);
  HomeFilter out;
  // An empty piece is how listSpec, countsQuery and pageCounts recognise that no home was asked
  // for.
  if (present.empty()) return out;
  // Blames the second and names the first: inbox=true with project_id gives "project_id can't be
  // combined with inbox". A third home isn't mentioned.
  if (present.size() >= 2)
    return Fail(api::ParamError(present[1].first, fmt::format("can't be combined with {}", present[0].first)));
  const auto& [name, value] = present[0];
  if (name == "inbox") {
    // inbox is a switch with one legal value; any other is an error and doesn't mean "outside the
    // inbox".
    if (value != decltype(p.inbox)::value_type::True) return Fail(api::ParamError("inbox", "must be true"));
    out.clause = fmt::format("{} AND {}", kNoHome, kOwners);
    out.piece = "inbox";
    return out;
  }
  if (!wellFormedID(value)) return Fail(api::ParamError(name, "must be an id"));
  // The name comes from the fixed table above, so it can be formatted into the SQL, while the id
  // from the request is bound as an argument.
  out.clause = fmt::format("tasks.{} = ?", name);
  out.args.emplace_back(value);
  out.piece = fmt::format("{}:{}", name, value);
  return out;
}

namespace {

// A named view: its condition with today's and the fortnight's dates, and
// its own order.
void applyView(const NamedView& v, const zones::Today& td, listing::Spec& spec, std::vector<std::string>& orders) {
  // Both are YYYY-MM-DD text, which compares in date order. With today at 2027-03-10, soon is
  // 2027-03-24, and a deadline on that very day still counts as due soon.
  std::string today = td.Text(), soon = plusDays(today, 14);
  spec.Where.emplace_back(v.where);
  for (char a : v.argOrder) spec.Args.emplace_back(a == 't' ? today : soon);
  // Assigned, not appended, so this has to run before the home, link and assignee parts add theirs
  // to Filter.
  spec.Filter = fmt::format("view:{}", v.name);
  if (!v.order.empty()) {
    // The view's own order goes in front of the general ones: upcoming offers start_on, position,
    // created_at, updated_at and id.
    orders.insert(orders.begin(), std::string(v.order));
    spec.Order = v.order;
  }
  spec.Direction = v.direction;
}

// status=open,completed: completed_at becomes an order when only completed
// tasks are listed.
Status applyStatuses(const api::ListTasksParams& p, listing::Spec& spec, std::vector<std::string>& orders) {
  auto list = TRY(api::ValueList("status", *p.status, kStatuses));
  // Exactly one status, and it is completed. With status=open,completed the completed_at order is
  // neither offered nor accepted.
  bool onlyCompleted = list.size() == 1 && list[0] == api::TaskStatus::Completed;
  // Tested here so that the answer explains the condition, which a plain list of allowed orders
  // wouldn't do.
  if (p.order && *p.order == api::ListTasksParamsOrder::CompletedAt && !onlyCompleted)
    return Fail(api::ParamError("order", "can be completed_at only with status=completed"));
  std::string joined;
  // Builds the filter text and the arguments in the same order. For open,completed the condition
  // becomes status IN (?,?) and the filter status:open,completed.
  for (const auto& st : list) {
    joined += (joined.empty() ? "" : ",") + st;
    spec.Args.emplace_back(st);
  }
  std::string marks;
  for (std::size_t i = 0; i < list.size(); ++i) marks += i ? ",?" : "?";
  spec.Where.push_back(fmt::format("status IN ({})", marks));
  spec.Filter = "status:" + joined;
  if (onlyCompleted) orders.emplace_back(api::ListTasksParamsOrder::CompletedAt);
  return {};
}

// note_id or document_id: the tasks linked to that note or document.
Status applyLinked(const Store& s, const db::Tx& tx, const api::ListTasksParams& p, listing::Spec& spec) {
  if (p.note_id && p.document_id) return Fail(api::ParamError("document_id", "can't be combined with note_id"));
  // Pairs each parameter with the Store member that supplies its task ids. The two are exclusive,
  // so at most one round of the loop adds a condition.
  const std::tuple<std::string_view, const std::optional<std::string>*, const decltype(s.NoteTaskIDs)*> linked[] = {
      {"note_id", &p.note_id, &s.NoteTaskIDs}, {"document_id", &p.document_id, &s.DocumentTaskIDs}};
  for (const auto& [name, value, fn] : linked) {
    if (!*value) continue;
    const std::string& id = **value;
    if (!wellFormedID(id)) return Fail(api::ParamError(name, "must be an id"));
    std::vector<std::string> ids;
    // A lookup that hasn't been set leaves ids empty, which is treated as having no linked tasks.
    if (*fn) ids = TRY((*fn)(tx, id));
    if (ids.empty()) {
      // A constant false condition gives an empty listing. Leaving the condition out would list
      // tasks that have no link at all.
      spec.Where.emplace_back("0");
    } else {
      spec.Where.push_back(fmt::format("tasks.id IN ({})", db::Marks(ids.size())));
      for (auto& t : ids) spec.Args.emplace_back(std::move(t));
    }
    // Names the note or document and not the task ids, so the filter text stays the same between
    // pages even if the links change.
    spec.Filter += fmt::format("|{}:{}", name, id);
  }
  return {};
}

}  // namespace

// Turns the request into a listing, with each step adding its condition and its arguments together
// so that the ? marks and Args stay in step. view=upcoming with a person_id gives Where of kLive,
// the view and the person, Args of today and the id, and Filter "view:upcoming|person_id:" plus
// the id. The view or status step must come first because it overwrites Filter.
Result<listing::Spec> listSpec(const Store& s, const db::Tx& tx, const api::ListTasksParams& p) {
  listing::Spec spec{.Name = "tasks", .From = "tasks", .Where = {std::string(kLive)}, .Order = "position"};
  std::vector<std::string> orders = {"position", "created_at", "updated_at", "id"};
  const NamedView* v = nullptr;
  if (p.view) {
    v = findView(*p.view);
    if (!v) return Fail(api::ParamError("view", "must be one of " + viewNames()));
    if (p.status) return Fail(api::ParamError("status", "can't be combined with view"));
    applyView(*v, ownerDay(s, tx), spec, orders);
  } else if (p.status) {
    TRY(applyStatuses(p, spec, orders));
  }
  auto home = TRY(homeFilter(p));
  if (!home.piece.empty()) {
    spec.Where.push_back(home.clause);
    spec.Args.insert(spec.Args.end(), home.args.begin(), home.args.end());
    spec.Filter += "|" + home.piece;
  }
  TRY(applyLinked(s, tx, p, spec));
  if (p.assignee_id) {
    const std::string& id = *p.assignee_id;
    if (!wellFormedID(id)) return Fail(api::ParamError("assignee_id", "must be an id"));
    // A task with a hidden assignee counts as the owner's, so it isn't found under that assignee.
    spec.Where.emplace_back("tasks.assignee_id = ? AND tasks.assignee_hidden = 0");
    spec.Args.emplace_back(id);
    spec.Filter += "|assignee_id:" + id;
  }
  for (const auto& o : orders) {
    auto col = sortColumns().at(o);
    // Only the view's own order gets the replacement expression; the other orders of the same
    // listing keep their plain columns.
    if (v && !v->orderSQL.empty() && o == v->order) col = {std::string(v->orderSQL), true};
    spec.Columns.emplace(o, col);
  }
  spec.Orders = orders;
  return spec;
}

// Goes through listSpec like a request with view=name, so it returns the same tasks in the same
// default order, and an unknown name fails with the same ParamError. Only the first page is
// returned: next is dropped, so the caller can't tell whether limit cut the result short.
Result<std::vector<std::string>> Store::View(const db::Tx& tx, std::string_view name, int limit) const {
  api::ListTasksParams p;
  p.view = api::ListTasksParamsView(name);
  auto spec = TRY(listSpec(*this, tx, p));
  auto [ids, next] = TRY(api::ListIDs(tx, "", "", limit, "", std::move(spec)));
  return ids;
}

// Counts ------------------------------------------------------------------------

Result<CountsQuery> countsQuery(const api::GetTaskCountsParams& p) {
  using V = api::GetTaskCountsParamsView;
  // Only the views that have a page of their own; due_soon, for one, is a valid listing view but
  // is refused here.
  static const std::vector<std::string_view> pageViews = {V::Inbox, V::Today, V::Upcoming, V::Logbook};
  CountsQuery q;
  if (p.view) {
    q.view = p.view->str();
    if (std::find(pageViews.begin(), pageViews.end(), q.view) == pageViews.end())
      return Fail(api::ParamError("view", "must be one of " + joinNames(pageViews)));
  }
  q.home = TRY(homeFilter(p));
  // A home can be narrowed to its logbook but not to today or upcoming, which run across homes.
  if (!q.home.piece.empty() && p.view && q.view != V::Logbook)
    return Fail(api::ParamError("view", "can't be combined with a home, except logbook"));
  // Without a view or a home only the overall counts are wanted, and taskCounts leaves the page
  // part unset.
  q.page = p.view || !q.home.piece.empty();
  return q;
}

namespace {

// The counts of the task pages and of every task list.
Status overallCounts(const db::Tx& tx, const std::string& today, api::TaskCounts& c) {
  std::string soon = plusDays(today, 14);
  // One pass over the live open tasks fills all six counts. ?1 is today and ?2 is 14 days ahead,
  // numbered because today is used several times. A task may fall into several counts: an owner's
  // task with a deadline before today is in both overdue and due_soon. The columns must stay in
  // the order Scan reads them.
  TRY(tx.QueryRow(fmt::format("SELECT "
                              "count(*) FILTER (WHERE {nohome} AND start_on IS NULL AND {own}), "
                              "count(*) FILTER (WHERE start_on <= ?1 AND {own}), "
                              "count(*) FILTER (WHERE (start_on <= ?1 OR (start_on IS NULL AND deadline_on IS NOT "
                              "NULL)) AND {own}), "
                              "count(*) FILTER (WHERE deadline_on <= ?2 AND {own}), "
                              "count(*) FILTER (WHERE deadline_on < ?1 AND {own}), "
                              "count(*) FILTER (WHERE {dele}) "
                              "FROM tasks WHERE {live} AND status = 'open'",
                              fmt::arg("nohome", kNoHome), fmt::arg("own", kOwners), fmt::arg("dele", kDelegated),
                              fmt::arg("live", kLive)),
                  today, soon)
          .Scan(c.inbox, c.today, c.today_queue, c.due_soon, c.overdue, c.delegated));
  std::map<std::string, std::int64_t> perList;
  {
    // Grouping yields rows only for lists with open tasks. The block around it lets go of rows
    // before the next query runs.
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
  // Starts from the lists themselves, so a list with no open tasks is still reported, with 0, and
  // the order follows the lists' positions.
  for (const auto& id :
       TRY(db::SelectIDs(tx, "SELECT id FROM task_lists WHERE deleted_at IS NULL ORDER BY position, id", {})))
    c.task_lists.push_back({id, perList.contains(id) ? perList[id] : 0});
  return {};
}

// The counts of one page: a view, a home, or a home's logbook.
Result<api::TaskCounts::Page> pageCounts(const db::Tx& tx, const CountsQuery& q, const zones::Today& td) {
  std::string base(kLive);
  std::vector<db::Arg> baseArgs;
  if (!q.home.piece.empty()) {
    base += " AND " + q.home.clause;
    // std::get throws for anything but a string; homeFilter puts only the id into args, which
    // meets this.
    for (const auto& a : q.home.args) baseArgs.emplace_back(std::get<std::string>(a));
  }
  // Home arguments go before the condition's own, matching the order of the ? marks. The condition
  // is joined with a bare AND, so one with an OR at its top level must bring its own parentheses,
  // as kOwners does.
  auto count = [&](std::string_view cond, std::vector<db::Arg> extra) -> Result<std::int64_t> {
    std::vector<db::Arg> args = baseArgs;
    args.insert(args.end(), extra.begin(), extra.end());
    std::int64_t n = 0;
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT count(*) FROM tasks WHERE {} AND {}", base, cond), args));
    if (TRY(rows.Next())) TRY(rows.Scan(n));
    return n;
  };
  using V = api::GetTaskCountsParamsView;
  const std::string today = td.Text();
  api::TaskCounts::Page p;
  std::string ownOpen = fmt::format("status = 'open' AND {}", kOwners);
  if (q.view == V::Inbox) {
    p.open = TRY(count(fmt::format("{} AND {} AND start_on IS NULL", ownOpen, kNoHome), {}));
  } else if (q.view == V::Today) {
    p.open = TRY(count(ownOpen + " AND start_on <= ?", {db::Arg(today)}));
    // The bounds are expiredAt of yesterday and of today in the owner's zone. The range is half
    // open: a completion exactly at from counts, one exactly at to doesn't.
    std::int64_t from = TRY(expiredAt(plusDays(today, -1), td.zone)), to = TRY(expiredAt(today, td.zone));
    p.completed_today = TRY(count(
        fmt::format("status = 'completed' AND {} AND completed_at >= ? AND completed_at < ?", kOwners),
        {db::Arg(from), db::Arg(to)}));
  } else if (q.view == V::Upcoming) {
    p.open = TRY(count(ownOpen + " AND start_on > ?", {db::Arg(today)}));
  } else if (q.view == V::Logbook) {
    // Archived tasks are split by the expired flag, so each falls under either wont_do or expired.
    // With a home given, base limits all three counts to it.
    p.completed = TRY(count("status = 'completed'", {}));
    p.wont_do = TRY(count("status = 'archived' AND expired = 0", {}));
    p.expired = TRY(count("status = 'archived' AND expired = 1", {}));
  } else {
    // A home's page counts all its live tasks, including delegated ones, since kOwners isn't
    // applied here.
    p.open = TRY(count("status = 'open'", {}));
    p.completed = TRY(count("status = 'completed'", {}));
  }
  return p;
}

}  // namespace

// Reads the owner's day once, so the overall and page counts can't straddle midnight and disagree
// about today.
Result<api::TaskCounts> taskCounts(const Store& s, const db::Tx& tx, const CountsQuery& q) {
  auto td = ownerDay(s, tx);
  api::TaskCounts c;
  TRY(overallCounts(tx, td.Text(), c));
  if (q.page) c.page = TRY(pageCounts(tx, q, td));
  return c;
}

// Started and DueNotStarted don't overlap: with today at 2027-03-10, a task started on 03-09 and
// due on 03-12 is only in Started, while one starting on 03-20 with the same deadline is in
// DueNotStarted. As in the views, due reaches 14 days ahead, inclusive.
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

// Both ends are inclusive, so first equal to last asks for a single day. Archived tasks are left
// out, completed ones stay in.
Result<std::vector<api::Task>> Store::DueBetween(const db::Tx& tx, std::chrono::sys_days first,
                                                 std::chrono::sys_days last) const {
  auto ids = TRY(db::SelectIDs(tx,
                           fmt::format("SELECT id FROM tasks WHERE {} AND status IN ('open', 'completed') AND "
                                       "deadline_on BETWEEN ? AND ? ORDER BY deadline_on, title, id",
                                       kLive),
                           std::vector<db::Arg>{db::Arg(day(first)), db::Arg(day(last))}));
  return tasksJSON(*this, tx, ids);
}

// True once there is a live task of whatever status or a list that isn't deleted, so an empty list
// is enough.
Result<bool> Started(const db::Tx& tx) {
  bool b = false;
  TRY(tx.QueryRow(fmt::format("SELECT EXISTS (SELECT 1 FROM tasks WHERE {}) OR EXISTS (SELECT 1 FROM task_lists WHERE "
                              "deleted_at IS NULL)",
                              kLive))
          .Scan(b));
  return b;
}

// Two queries merged by project: the first creates the entries with their counts, the second adds
// each project's next task. A project with no live open or completed task has no entry.
Result<std::vector<api::ProjectTaskCount>> projectTaskCounts(const Store& s, const db::Tx& tx) {
  std::vector<api::ProjectTaskCount> out;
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
      // Holds the index and not a pointer, because push_back may move the entries as out grows.
      at[c.project_id] = out.size();
      out.push_back(std::move(c));
    }
  }
  auto td = ownerDay(s, tx);
  // Ranks the open tasks of each project and keeps the first. Tasks that start after today go
  // last, since coalesce gives 1 for them and 0 for those started or undated; then come dated
  // before undated, the earlier deadline, position and id. With today at 2027-03-10, a task
  // starting on 03-20 and due on 03-11 ranks behind one without dates.
  auto rows = TRY(tx.Query(fmt::format("SELECT project_id, id, title, start_on, deadline_on FROM (SELECT project_id, "
                                       "id, title, start_on, deadline_on, row_number() OVER (PARTITION BY project_id "
                                       "ORDER BY coalesce(start_on > ?, 0), deadline_on IS NULL, deadline_on, "
                                       "position, id) AS n FROM tasks WHERE {} AND project_id IS NOT NULL AND "
                                       "status = 'open') WHERE n = 1",
                                       kLive),
                           td.Text()));
  while (TRY(rows.Next())) {
    std::string project;
    OptText start, deadline;
    decltype(api::ProjectTaskCount::next_task)::value_type next;
    TRY(rows.Scan(project, next.id, next.title, start, deadline));
    if (start) next.start_on = TRY(api::Date::Parse(*start));
    if (deadline) next.deadline_on = TRY(api::Date::Parse(*deadline));
    // A project whose tasks are all completed gets no row from this query, so its next_task stays
    // unset.
    if (auto it = at.find(project); it != at.end()) out[it->second].next_task = std::move(next);
  }
  return out;
}

}  // namespace velmo::tasks
