// Tasks in a project's activity feed: the tasks completed in it (rank 1) and
// the tasks moved into or out of it (rank 2, from task_project_changes).
#include <fmt/format.h>

#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

// The rank orders entries that share one millisecond: at the same instant completions come ahead
// of project changes. It is also part of the cursor, so a different number would move the place
// where the next page starts.
constexpr int kCompletedRank = 1;
constexpr int kChangeRank = 2;

// Placeholders are filled by position, so the order here must match both queries below: the
// project first, then whatever the cursor condition needs, the limit last.
std::vector<db::Arg> withLimit(std::vector<db::Arg> args, const std::string& project, int limit) {
  args.insert(args.begin(), project);
  args.emplace_back(limit);
  return args;
}

}  // namespace

// Works in two steps: the query picks ids and times for one page, then tasksJSON renders those ids
// in a single call.
Result<std::vector<projects::Entry>> Store::ProjectActivity(const db::Tx& tx, const std::string& project,
                                                            const std::optional<projects::Mark>& cursor,
                                                            int limit) const {
  // With a cursor at time T and rank 2, completions at T are already past and stay out; with rank
  // 0 at T they still come; with rank 1 the id decides.
  auto cond = projects::After(cursor, kCompletedRank, "tasks.completed_at", "tasks.id");
  auto marks = TRY(projects::ScanMarks(
      tx, kCompletedRank,
      fmt::format("SELECT tasks.id, tasks.completed_at FROM tasks WHERE tasks.project_id = ? AND tasks.status = "
                  "'completed' AND tasks.completed_at IS NOT NULL AND {} AND {} ORDER BY tasks.completed_at DESC, "
                  "tasks.id DESC LIMIT ?",
                  kLive, cond.SQL),
      withLimit(std::move(cond.Args), project, limit)));
  std::vector<projects::Entry> out;
  if (marks.empty()) return out;
  std::vector<std::string> ids;
  for (const auto& m : marks) ids.push_back(m.ID);
  std::map<std::string, api::Task> rendered;
  // Keyed by id so that the marks alone decide the order of the page, whatever order the rendered
  // tasks come in.
  for (auto& t : TRY(tasksJSON(*this, tx, ids))) rendered.emplace(t.id, std::move(t));
  for (auto& m : marks) {
    auto it = rendered.find(m.ID);
    // A mark whose task was not rendered is left out, so a page can hold fewer entries than the
    // limit.
    if (it == rendered.end()) continue;
    projects::Entry e{.Mark = std::move(m)};
    e.Item.kind = api::ProjectActivityKind::Task;
    e.Item.at = FromUnixMillis(e.Mark.At);
    e.Item.task = std::move(it->second);
    out.push_back(std::move(e));
  }
  return out;
}

// The title comes from the change row and the tasks table is not consulted, so a move stays in the
// feed after its task has been purged.
Result<std::vector<projects::Entry>> Store::ProjectTaskChanges(const db::Tx& tx, const std::string& project,
                                                               const std::optional<projects::Mark>& cursor,
                                                               int limit) const {
  auto cond = projects::After(cursor, kChangeRank, "created_at", "id");
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, kind, task_id, title, created_at FROM task_project_changes "
                                           "WHERE project_id = ? AND {} ORDER BY created_at DESC, id DESC LIMIT ?",
                                           cond.SQL),
                               withLimit(std::move(cond.Args), project, limit)));
  std::vector<projects::Entry> out;
  while (TRY(rows.Next())) {
    api::ProjectTaskChange c;
    std::string kind;
    std::int64_t at = 0;
    TRY(rows.Scan(c.id, kind, c.task_id, c.title, at));
    c.change = std::move(kind);
    // The mark takes its copy of the id here, before c is moved into the item below.
    projects::Entry e{.Mark = {.At = at, .Rank = kChangeRank, .ID = c.id}};
    e.Item.kind = api::ProjectActivityKind::TaskChange;
    e.Item.at = FromUnixMillis(at);
    e.Item.task_change = std::move(c);
    out.push_back(std::move(e));
  }
  return out;
}

// Uses the same conditions as ProjectActivity, so a project whose completed tasks are all hidden
// there has no entry here either.
Result<std::map<std::string, std::int64_t>> Store::ProjectActivityLatest(const db::Tx& tx) const {
  return projects::ScanLatest(tx, fmt::format("SELECT tasks.project_id, max(tasks.completed_at) FROM tasks WHERE "
                                              "tasks.project_id IS NOT NULL AND tasks.status = 'completed' AND "
                                              "tasks.completed_at IS NOT NULL AND {} GROUP BY tasks.project_id",
                                              kLive));
}

// Has no condition on live tasks, matching ProjectTaskChanges: the removal of a task since purged
// still counts as the project's latest change.
Result<std::map<std::string, std::int64_t>> Store::ProjectTaskChangesLatest(const db::Tx& tx) const {
  return projects::ScanLatest(tx, "SELECT project_id, max(created_at) FROM task_project_changes GROUP BY project_id");
}

}  // namespace velmo::tasks
