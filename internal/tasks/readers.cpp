// Readers for the AI work around notes and people.
#include <date/tz.h>
#include <fmt/format.h>

#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

// The argument order must match the SELECT in Matchables. NULL columns become empty strings, so
// users of Matchable see no difference between the two.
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

// Collects tasks from four groups in order of priority: the ids in taskIDs in any status, then
// open tasks by id, by assignee and by project. A task found in several groups appears once, at
// its first place, and limit applies to the total.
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
    // The limit is bound last, after the ids, to match its place in the query. Each group may
    // fetch the full limit because some rows can be repeats: with 4 of 10 found, at most 4 of the
    // next 10 are, leaving enough to fill up.
    args.emplace_back(limit);
    // Within a group, the nearest deadlines come first and tasks without one come last.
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

// Fills in only the id and title; the other fields keep their defaults. Past 5000 open tasks, the
// oldest are left out.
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

// Tasks that are no longer live are still returned, marked as Deleted. An id with no row is simply
// absent from the map.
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

// Open tasks are returned whatever their age, completed ones only from since onwards. Open tasks
// come first, those without a deadline at their end. For completed tasks the CASE gives NULL, so
// they sort by deadline and then by latest completion. Hidden delegations are left out.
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
    // Zero stands for a task with no completion time.
    d.CompletedAt = completed.value_or(0);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace velmo::tasks
