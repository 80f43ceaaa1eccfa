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
    auto args = textArgs(*g.ids);
    args.emplace_back(limit);
    auto rows = TRY(tx.QueryArgs(
        fmt::format("SELECT id, title, status, start_on, deadline_on, person_id, project_id, assignee_id FROM tasks "
                    "WHERE {} AND {} ORDER BY deadline_on IS NULL, deadline_on, created_at DESC, id LIMIT ?",
                    kLive, fmt::format(fmt::runtime(g.cond), marks(g.ids->size()))),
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
      fmt::format("SELECT id, title, NOT ({}) FROM tasks WHERE id IN ({})", kLive, marks(ids.size())), textArgs(ids)));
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

ToolInfo Store::ListTasksTool() const {
  return ToolInfo{
      .Name = "list_tasks",
      .Title = "List tasks",
      .Description =
          "The owner's tasks in their own order, open ones unless status says otherwise. Each has its title, status, "
          "start date (when to start on it) and deadline (dates in the owner's time_zone; `today` is the owner's date "
          "now), and what it's filed under: a project or a task list, else the Inbox, and who it's delegated to "
          "(assignee_id; null: the owner) (names maps their ids to names); how often it's been put off (delays: its "
          "start moved later; deadline_moves; planned_start_on is the start first planned), and now_since when the "
          "owner is working on it now. Filter by a person (find ids with search): the tasks mentioning them, or with "
          "assignee_id the tasks delegated to them; by a project: the tasks filed under it or mentioning it; or by "
          "deadline with due_before. Page with next_cursor when it isn't null.",
      .Enums = {{"status", {"open", "completed", "archived"}}},
  };
}

namespace {

// The registry's refusal of tool arguments: 422 invalid_arguments.
api::Error invalidArguments(const std::map<std::string, std::string>& problems) {
  api::Error e{.Status = 422, .Code = "invalid_arguments"};
  std::string msg;
  for (const auto& [name, p] : problems) {
    if (!msg.empty()) msg += "; ";
    msg += name == "base" ? p : name + " " + p;
    e.Details[name] = {p};
  }
  e.Message = "Invalid arguments: " + msg + ".";
  return e;
}

velmo::Error asInvalidArguments(const velmo::Error& err) {
  auto e = api::AsError(err);
  if (!e || (e->Code != "invalid_parameter" && e->Code != "validation_failed")) return err;
  api::Error out = *e;
  out.Status = 422;
  out.Code = "invalid_arguments";
  std::string msg;
  for (const auto& [name, ps] : e->Details)
    for (const auto& p : ps) msg += (msg.empty() ? "" : "; ") + (name == "base" ? p : name + " " + p);
  out.Message = "Invalid arguments: " + msg + ".";
  return out;
}

struct toolResult {
  std::vector<api::RawJSON> tasks;
  std::map<std::string, std::string> names;
  std::string time_zone;
  std::string today;
  api::Omittable<std::optional<std::string>> next_cursor;
};
BOOST_DESCRIBE_STRUCT(toolResult, (), (tasks, names, time_zone, today, next_cursor))

}  // namespace

Result<api::RawJSON> Store::ListTasks(const db::Tx& tx, const ListTasksArgs& a) const {
  std::map<std::string, std::string> problems;
  std::int64_t limit = a.limit.value_or(0);
  if (limit == 0) limit = 20;
  if (limit < 1 || limit > 50) problems["limit"] = "must be a whole number from 1 to 50";
  std::string status = a.status.value_or("");
  if (status.empty()) status = "open";
  if (status != "open" && status != "completed" && status != "archived")
    problems["status"] = "must be open, completed or archived";
  for (auto [name, v] : {std::pair{"person_id", &a.person_id}, std::pair{"project_id", &a.project_id},
                         std::pair{"assignee_id", &a.assignee_id}})
    if (v->has_value() && !v->value().empty() && !api::IsID(v->value())) problems[name] = "must be an id";
  if (a.due_before && !a.due_before->empty() && !parseYMD(*a.due_before))
    problems["due_before"] = "must be a date, YYYY-MM-DD";
  if (!problems.empty()) return Fail(invalidArguments(problems));
  http::Values q;
  q.Set("status", status);
  auto specR = listSpec(*this, tx, q);
  if (!specR) return Fail(asInvalidArguments(specR.error()));
  auto spec = std::move(*specR);
  if (a.person_id && !a.person_id->empty()) {
    spec.Where.emplace_back("tasks.id IN (SELECT task_id FROM task_references WHERE person_id = ?)");
    spec.Args.emplace_back(*a.person_id);
    spec.Filter += "|about:person_id:" + *a.person_id;
  }
  if (a.project_id && !a.project_id->empty()) {
    spec.Where.emplace_back(
        "(tasks.project_id = ? OR tasks.id IN (SELECT task_id FROM task_references WHERE project_id = ?))");
    spec.Args.emplace_back(*a.project_id);
    spec.Args.emplace_back(*a.project_id);
    spec.Filter += "|about:project_id:" + *a.project_id;
  }
  if (a.assignee_id && !a.assignee_id->empty()) {
    spec.Where.emplace_back("tasks.assignee_id = ? AND tasks.assignee_hidden = 0");
    spec.Args.emplace_back(*a.assignee_id);
    spec.Filter += "|assignee:" + *a.assignee_id;
  }
  if (a.due_before && !a.due_before->empty()) {
    spec.Where.emplace_back("deadline_on <= ?");
    spec.Args.emplace_back(*a.due_before);
    spec.Filter += "|due:" + *a.due_before;
  }
  auto page = api::ListIDs(tx, "", "", int(limit), a.cursor.value_or(""), std::move(spec));
  if (!page) return Fail(asInvalidArguments(page.error()));
  auto body = TRY(ToolJSON(tx, page->first));
  // ToolJSON's object without its closing brace, then next_cursor.
  std::string text = std::move(body.text);
  text.pop_back();
  text += ",\"next_cursor\":";
  text += page->second ? TRY(api::json::Marshal(*page->second)) : "null";
  text += "}";
  return api::RawJSON(std::move(text));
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
  for (auto& [id, n] : TRY(projectNames(tx, projects))) r.names[id] = n;
  if (!lists.empty()) {
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, name FROM task_lists WHERE id IN ({})", marks(lists.size())),
                                 textArgs(lists)));
    while (TRY(rows.Next())) {
      std::string id, name;
      TRY(rows.Scan(id, name));
      r.names[id] = name;
    }
  }
  for (auto& [id, p] : TRY(lookupPeople(tx, people))) r.names[id] = p.name;
  for (const auto& t : tasks) {
    // The task without its stored HTML description.
    std::string j = TRY(api::json::Marshal(t));
    std::string key = "\"description_html\":";
    auto at = j.find(key);
    if (at != std::string::npos) {
      std::string html = TRY(api::json::Marshal(t.description_html));
      std::size_t end = at + key.size() + html.size();
      if (end < j.size() && j[end] == ',') ++end;
      j.erase(at, end - at);
    }
    r.tasks.emplace_back(std::move(j));
  }
  auto td = TRY(today(*this, tx));
  r.time_zone = std::string(td.zone->name());
  r.today = td.text;
  return api::RawJSON(TRY(api::json::Marshal(r)));
}

}  // namespace velmo::tasks
