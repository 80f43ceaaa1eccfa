// The assistant tool list_tasks.
#include <date/tz.h>
#include <fmt/format.h>

#include "api/models/shared.gen.hpp"
#include "api/models/tasks.gen.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

// ToolJSON fills all but next_cursor, which it leaves unset because listTasks appends that key to
// the finished text itself. Setting it in both places would put the key in the object twice.
struct ToolResult {
  api::RawJSON tasks;
  std::map<std::string, std::string> names;
  std::string time_zone;
  std::string today;
  api::Omittable<std::optional<std::string>> next_cursor;
};
BOOST_DESCRIBE_STRUCT(ToolResult, (), (tasks, names, time_zone, today, next_cursor))

// list_tasks: each check in turn, the first refusal answering; the listing's
// own refusals (a cursor of another listing) are re-coded by the registry.
Result<api::RawJSON> listTasks(const Store& s, const db::Tx& tx, const ListTasksArgs& a) {
  // An absent limit goes on as 0, so leaving it out and passing 0 are treated alike.
  int limit = TRY(tools::Limit(a.limit.value_or(0)));
  std::string status = a.status.value_or("");
  // An empty status counts as absent, so it becomes open before the validity check can refuse it.
  if (status.empty()) status = api::TaskStatus::Open;
  if (!api::TaskStatus(status).Valid())
    return Fail(tools::invalid({{"status", {"must be open, completed or archived"}}}));
  api::ListTasksParams p;
  p.status = status;
  // The status alone makes the base listing, and each filter below narrows it by adding to three
  // parts in step. Args are bound by position, so a condition and its values must be appended
  // together. Filter tells listings apart when a cursor comes back, so it must name every added
  // condition: person p1 with due date 2025-03-01 adds "|about:person_id:p1|due:2025-03-01".
  auto spec = TRY(listSpec(s, tx, p));
  const std::string person = a.person_id.value_or(""), project = a.project_id.value_or(""),
                    assignee = a.assignee_id.value_or(""), due = a.due_before.value_or("");
  if (!person.empty()) {
    TRY(tools::IDs({"person_id", person}));
    // A subquery instead of a join keeps a task that mentions the person several times from being
    // listed more than once.
    spec.Where.emplace_back("tasks.id IN (SELECT task_id FROM task_references WHERE person_id = ?)");
    spec.Args.emplace_back(person);
    spec.Filter += "|about:person_id:" + person;
  }
  if (!project.empty()) {
    TRY(tools::IDs({"project_id", project}));
    spec.Where.emplace_back(
        "(tasks.project_id = ? OR tasks.id IN (SELECT task_id FROM task_references WHERE project_id = ?))");
    // Bound twice, once for each placeholder in the condition above.
    spec.Args.emplace_back(project);
    spec.Args.emplace_back(project);
    spec.Filter += "|about:project_id:" + project;
  }
  if (!assignee.empty()) {
    TRY(tools::IDs({"assignee_id", assignee}));
    // A task whose assignee is marked hidden doesn't match, even when the id is the one asked for.
    spec.Where.emplace_back("tasks.assignee_id = ? AND tasks.assignee_hidden = 0");
    spec.Args.emplace_back(assignee);
    spec.Filter += "|assignee:" + assignee;
  }
  if (!due.empty()) {
    if (!parseYMD(due)) return Fail(tools::invalid({{"due_before", {"must be a date, YYYY-MM-DD"}}}));
    // The bound is inclusive: 2025-03-01 keeps a task due that day. A task without a deadline
    // drops out, since comparing NULL is never true in SQL.
    spec.Where.emplace_back("deadline_on <= ?");
    spec.Args.emplace_back(due);
    spec.Filter += "|due:" + due;
  }
  auto page = TRY(api::ListIDs(tx, "", "", limit, a.cursor.value_or(""), std::move(spec)));
  auto body = TRY(s.ToolJSON(tx, page.first));
  // ToolJSON's object without its closing brace, then next_cursor.
  std::string text = std::move(body.text);
  // This relies on ToolJSON's text ending in its closing brace and already holding at least one
  // key before the comma. An object ending "today":"2025-03-01"} then ends
  // "today":"2025-03-01","next_cursor":null} on the last page.
  text.pop_back();
  text += ",\"next_cursor\":";
  text += page.second ? TRY(api::json::Marshal(*page.second)) : "null";
  text += "}";
  return api::RawJSON(std::move(text));
}

}  // namespace

std::vector<tools::Tool> Store::Tools() const {
  // The handler keeps this bare pointer, so the Store must outlive the tools returned and stay at
  // the same address.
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
  return {list.Enum("status", {std::string(api::TaskStatus::Open), std::string(api::TaskStatus::Completed),
                                 std::string(api::TaskStatus::Archived)})};
}

// Loads the tasks, gathers the ids they refer to, then resolves projects, task lists and people
// into the one names map. An id that several tasks share ends up as a single entry.
Result<api::RawJSON> Store::ToolJSON(const db::Tx& tx, const std::vector<std::string>& ids) const {
  auto tasks = TRY(tasksJSON(*this, tx, ids));
  std::vector<std::string> projects, lists, people;
  for (const auto& t : tasks) {
    if (t.project_id) projects.push_back(*t.project_id);
    if (t.task_list_id) lists.push_back(*t.task_list_id);
    if (t.assignee_id) people.push_back(*t.assignee_id);
  }
  ToolResult r;
  for (auto& [id, n] : TRY(projects::Names(tx, projects))) r.names[id] = n;
  if (!lists.empty()) {
    // The number of placeholders must equal the number of ids bound. Repeated ids are harmless, as
    // IN still returns each row once.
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
  // Zone and date come from the same value, so today is the date in the time_zone reported beside
  // it.
  auto td = ownerDay(*this, tx);
  r.time_zone = std::string(td.zone->name());
  r.today = td.Text();
  return api::RawJSON(TRY(api::json::Marshal(r)));
}

}  // namespace velmo::tasks
