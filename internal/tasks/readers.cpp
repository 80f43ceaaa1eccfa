// Readers for the AI work around notes and people, and the assistant tool.
#include <date/tz.h>
#include <fmt/format.h>

#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

Status scanMatchable(const db::Rows& r, Matchable& m) {
  OptText start, deadline, person, project, assignee;
  TRY(r.Scan(m.ID, m.Title, m.Status, start, deadline, person, project, assignee));
  m.StartOn = start.value_or("");
  m.DeadlineOn = deadline.value_or("");
  m.PersonID = person.value_or("");
  m.ProjectID = project.value_or("");
  m.AssigneeID = assignee.value_or("");
  return {};
}

}  // namespace

Result<std::vector<Matchable>> Matchables(const db::Tx& tx, const std::vector<std::string>& taskIDs,
                                          const std::vector<std::string>& openIDs, int limit,
                                          const std::vector<std::string>& people,
                                          const std::vector<std::string>& projects) {
  std::vector<Matchable> out;
  std::set<std::string> seen;
  struct group {
    const std::vector<std::string>* ids;
    std::string_view cond;
  } groups[] = {{&taskIDs, "id IN ({})"},
                {&openIDs, "status = 'open' AND id IN ({})"},
                {&people, "status = 'open' AND assignee_id IN ({})"},
                {&projects, "status = 'open' AND project_id IN ({})"}};
  for (const auto& g : groups) {
    if (g.ids->empty() || int(out.size()) >= limit) continue;
    auto args = db::TextArgs(*g.ids);
    args.emplace_back(limit);
    auto rows = TRY(tx.QueryArgs(
        fmt::format("SELECT id, title, status, start_on, deadline_on, person_id, project_id, assignee_id FROM tasks "
                    "WHERE {} AND {} ORDER BY deadline_on IS NULL, deadline_on, created_at DESC, id LIMIT ?",
                    kLive, fmt::format(fmt::runtime(g.cond), db::Marks(g.ids->size()))),
        args));
    while (TRY(rows.Next())) {
      Matchable m;
      TRY(scanMatchable(rows, m));
      if (int(out.size()) >= limit || !seen.insert(m.ID).second) continue;
      out.push_back(std::move(m));
    }
  }
  return out;
}

Result<std::vector<Matchable>> OpenTitles(const db::Tx& tx) {
  std::vector<Matchable> out;
  auto rows = TRY(tx.Query(fmt::format(
      "SELECT id, title FROM tasks WHERE {} AND status = 'open' ORDER BY created_at DESC, id LIMIT 5000", kLive)));
  while (TRY(rows.Next())) {
    Matchable m;
    TRY(rows.Scan(m.ID, m.Title));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::map<std::string, Ref>> Refs(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, Ref> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.QueryArgs(
      fmt::format("SELECT id, title, NOT ({}) FROM tasks WHERE id IN ({})", kLive, db::Marks(ids.size())), db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string id;
    Ref r;
    TRY(rows.Scan(id, r.Title, r.Deleted));
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

Result<std::vector<Delegated>> DelegatedTo(const db::Tx& tx, const std::string& person, std::int64_t since) {
  std::vector<Delegated> out;
  auto rows = TRY(tx.Query(fmt::format("SELECT id, title, status, start_on, deadline_on, completed_at, created_at FROM "
                                       "tasks WHERE {} AND assignee_id = ? AND assignee_hidden = 0 AND (status = "
                                       "'open' OR (status = 'completed' AND completed_at >= ?)) ORDER BY status = "
                                       "'completed', CASE WHEN status = 'open' THEN deadline_on IS NULL END, "
                                       "deadline_on, completed_at DESC, id",
                                       kLive),
                           person, since));
  while (TRY(rows.Next())) {
    Delegated d;
    OptText start, deadline;
    OptMs completed;
    TRY(rows.Scan(d.ID, d.Title, d.Status, start, deadline, completed, d.Created));
    d.StartOn = start.value_or("");
    d.DeadlineOn = deadline.value_or("");
    d.CompletedAt = completed.value_or(0);
    out.push_back(std::move(d));
  }
  return out;
}

// The assistant tool ------------------------------------------------------------

namespace {

struct toolResult {
  api::RawJSON tasks;
  std::map<std::string, std::string> names;
  std::string time_zone;
  std::string today;
  api::Omittable<std::optional<std::string>> next_cursor;
};
BOOST_DESCRIBE_STRUCT(toolResult, (), (tasks, names, time_zone, today, next_cursor))

// list_tasks: each check in turn, the first refusal answering; the listing's
// own refusals (a cursor of another listing) are re-coded by the registry.
Result<api::RawJSON> listTasks(const Store& s, const db::Tx& tx, const ListTasksArgs& a) {
  int limit = TRY(tools::Limit(a.limit.value_or(0)));
  std::string status = a.status.value_or("");
  if (status.empty()) status = "open";
  if (status != "open" && status != "completed" && status != "archived")
    return Fail(tools::invalid({{"status", {"must be open, completed or archived"}}}));
  http::Values q;
  q.Set("status", status);
  auto spec = TRY(listSpec(s, tx, q));
  const std::string person = a.person_id.value_or(""), project = a.project_id.value_or(""),
                    assignee = a.assignee_id.value_or(""), due = a.due_before.value_or("");
  if (!person.empty()) {
    TRY(tools::IDs({"person_id", person}));
    spec.Where.emplace_back("tasks.id IN (SELECT task_id FROM task_references WHERE person_id = ?)");
    spec.Args.emplace_back(person);
    spec.Filter += "|about:person_id:" + person;
  }
  if (!project.empty()) {
    TRY(tools::IDs({"project_id", project}));
    spec.Where.emplace_back(
        "(tasks.project_id = ? OR tasks.id IN (SELECT task_id FROM task_references WHERE project_id = ?))");
    spec.Args.emplace_back(project);
    spec.Args.emplace_back(project);
    spec.Filter += "|about:project_id:" + project;
  }
  if (!assignee.empty()) {
    TRY(tools::IDs({"assignee_id", assignee}));
    spec.Where.emplace_back("tasks.assignee_id = ? AND tasks.assignee_hidden = 0");
    spec.Args.emplace_back(assignee);
    spec.Filter += "|assignee:" + assignee;
  }
  if (!due.empty()) {
    if (!parseYMD(due)) return Fail(tools::invalid({{"due_before", {"must be a date, YYYY-MM-DD"}}}));
    spec.Where.emplace_back("deadline_on <= ?");
    spec.Args.emplace_back(due);
    spec.Filter += "|due:" + due;
  }
  auto page = TRY(api::ListIDs(tx, "", "", limit, a.cursor.value_or(""), std::move(spec)));
  auto body = TRY(s.ToolJSON(tx, page.first));
  // ToolJSON's object without its closing brace, then next_cursor.
  std::string text = std::move(body.text);
  text.pop_back();
  text += ",\"next_cursor\":";
  text += page.second ? TRY(api::json::Marshal(*page.second)) : "null";
  text += "}";
  return api::RawJSON(std::move(text));
}

}  // namespace

std::vector<tools::Tool> Store::Tools() const {
  const Store* s = this;
  auto list = tools::New<ListTasksArgs>(
      "list_tasks", "List tasks",
      "The owner's tasks in their own order, open ones unless status says otherwise. Each has its title, status, "
      "start date (when to start on it) and deadline (dates in the owner's time_zone; `today` is the owner's date "
      "now), and what it's filed under: a project or a task list, else the Inbox, and who it's delegated to "
      "(assignee_id; null: the owner) (names maps their ids to names); how often it's been put off (delays: its "
      "start moved later; deadline_moves; planned_start_on is the start first planned), and now_since when the "
      "owner is working on it now. Filter by a person (find ids with search): the tasks mentioning them, or with "
      "assignee_id the tasks delegated to them; by a project: the tasks filed under it or mentioning it; or by "
      "deadline with due_before. Page with next_cursor when it isn't null.",
      {
          {"status", "open (the default), completed or archived (expired or discarded)."},
          {"person_id", "Only tasks mentioning this person in their description."},
          {"project_id", "Only tasks filed under this project or mentioning it in their description."},
          {"assignee_id", "Only tasks delegated to this person."},
          {"due_before", "Only tasks with a deadline on or before this date (YYYY-MM-DD, in the owner's time zone)."},
          {"limit", "How many, 1 to 50 (default 20)."},
          {"cursor", "next_cursor from the previous page, with the same filters."},
      },
      [s](const Context&, const db::Tx& tx, const ListTasksArgs& a) { return listTasks(*s, tx, a); });
  return {list.Enum("status", {"open", "completed", "archived"})};
}

Result<api::RawJSON> Store::ToolJSON(const db::Tx& tx, const std::vector<std::string>& ids) const {
  auto tasks = TRY(tasksJSON(*this, tx, ids));
  std::vector<std::string> projects, lists, people;
  for (const auto& t : tasks) {
    if (t.project_id) projects.push_back(*t.project_id);
    if (t.task_list_id) lists.push_back(*t.task_list_id);
    if (t.assignee_id) people.push_back(*t.assignee_id);
  }
  toolResult r;
  for (auto& [id, n] : TRY(projects::Names(tx, projects))) r.names[id] = n;
  if (!lists.empty()) {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, name FROM task_lists WHERE id IN ({})", db::Marks(lists.size())),
                                 db::TextArgs(lists)));
    while (TRY(rows.Next())) {
      std::string id, name;
      TRY(rows.Scan(id, name));
      r.names[id] = name;
    }
  }
  for (auto& [id, p] : TRY(people::Lookup(tx, people))) r.names[id] = p.Name;
  // The tasks without their stored HTML descriptions.
  r.tasks = TRY(tools::Strip(tasks, {"description_html"}));
  auto td = TRY(today(*this, tx));
  r.time_zone = std::string(td.zone->name());
  r.today = td.text;
  return api::RawJSON(TRY(api::json::Marshal(r)));
}

}  // namespace velmo::tasks
