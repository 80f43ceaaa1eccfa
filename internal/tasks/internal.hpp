// The package's own records and helpers, shared by its source files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "base/encoding.hpp"
#include "projects/projects.hpp"
#include "db/db.hpp"
#include "people/people.hpp"
#include "tasks/tasks.hpp"
#include "valid/valid.hpp"

namespace velmo::tasks {

using OptText = std::optional<std::string>;
using OptMs = std::optional<std::int64_t>;

// The live clause, the first condition of every reader the owner sees.
inline constexpr std::string_view kLive = "tasks.deleted_at IS NULL AND tasks.home_deleted = 0";
inline constexpr std::string_view kInbox =
    "tasks.task_list_id IS NULL AND tasks.person_id IS NULL AND tasks.project_id IS NULL";
inline constexpr std::string_view kTaskColumns =
    "tasks.id, tasks.title, tasks.status, tasks.start_on, tasks.deadline_on, tasks.expires_on, tasks.completed_at, "
    "tasks.archived_at, tasks.expired, tasks.task_list_id, tasks.project_id, tasks.assignee_id, "
    "tasks.assignee_hidden, tasks.position, tasks.home_deleted, tasks.description_html, tasks.deleted_at, "
    "tasks.created_at, tasks.updated_at, tasks.deposited_at, tasks.deposit_source, tasks.planned_start_on, "
    "tasks.planned_start_set_at, tasks.delegated_at";
inline constexpr std::int64_t kSettle = 600000;  // ten minutes, in ms

// One row of tasks.
struct task {
  std::string id, title, status = "open";
  OptText startOn, deadlineOn, expiresOn;
  OptMs completedAt, archivedAt;
  bool expired = false;
  std::array<OptText, 2> homes;  // task list, project
  OptText assignee;
  bool assigneeHidden = false;
  std::int64_t position = 0;
  bool homeDeleted = false;
  std::string description;
  OptMs deletedAt;
  std::int64_t created = 0, updated = 0;
  OptMs depositedAt;
  OptText depositSource;
  OptText plannedStartOn;
  OptMs plannedSetAt, delegatedAt;

  OptText delegatedTo() const { return assigneeHidden ? std::nullopt : assignee; }
  bool live() const { return !deletedAt && !homeDeleted; }
};
inline constexpr std::array<std::string_view, 2> kHomeFields = {"task_list_id", "project_id"};

Status scanTask(const db::Rows& rows, task& t);
Result<std::optional<task>> loadTask(const db::Tx& tx, std::string_view id);
Result<task> liveTask(const db::Tx& tx, std::string_view id);

// The SQL condition selecting a home's tasks and its argument (none for the Inbox).
std::pair<std::string, OptText> homeCondition(const std::array<OptText, 2>& homes);

// Dates.
std::optional<std::chrono::year_month_day> parseYMD(std::string_view s);
std::string day(std::chrono::sys_days d);
Result<std::int64_t> expiredAt(std::string_view date, const date::time_zone* zone);
struct Today {
  std::string text;  // YYYY-MM-DD
  std::chrono::sys_days date;
  const date::time_zone* zone = nullptr;
};
Result<Today> today(const Store& s, const db::Tx& tx);
std::string plusDays(std::string_view date, int n);

// Positions.
Status renumber(const db::Tx& tx, std::string_view table, std::string_view query, std::span<const db::Arg> args,
                std::int64_t requested, std::string_view moved);
struct Requested {
  std::optional<std::int64_t> pos;
  std::string problem;
};
Requested position(const api::RawJSON& raw);
// A member read as text: absent or null give "" and ok; a string or number its text; others not ok.
std::pair<std::string, bool> str(const api::Opt<api::RawJSON>& m);

// The description of a task, parsed for a save.
struct description {
  std::string body;
  std::vector<std::string> pending;  // tag names to make, distinct ignoring case
};
Status parseDescription(const db::Tx& tx, std::string_view html, description& out, std::vector<std::string>& problems);
Status saveDescription(const Store& s, const db::Tx& tx, const description& d, const std::string& taskID);
// The plain text of each description, rendered with the names of what it mentions.
Result<std::vector<std::string>> descriptionTexts(const db::Tx& tx, const std::vector<std::string>& bodies);
Status forget(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids);
bool blankBody(std::string_view body);

// Search rows.
Status refreshSearch(const db::Tx& tx, const std::string& id, std::string_view title);
Status deleteSearch(const db::Tx& tx, const std::string& id);

// The save road's input: members as sent.
struct input {
  api::Opt<std::string> title, status, start_on, deadline_on, expires_on;
  api::Opt<api::RawJSON> task_list_id, project_id, assignee_id, position, before_task_id, description_html,
      document_ids, document_uploads, note_ids;

  std::array<OptText, 2> homeIDs;
  OptText assigneeID;
  const Deposited* deposit = nullptr;
  std::vector<std::string> documentIDs, uploads, noteIDs;

  bool any() const;
  Status check();
};
BOOST_DESCRIBE_STRUCT(input, (), (title, status, start_on, deadline_on, expires_on, task_list_id, project_id,
                                  assignee_id, position, before_task_id, description_html, document_ids,
                                  document_uploads, note_ids))

struct change {
  task t;
  bool creating = false;
  const Deposited* deposit = nullptr;
  std::optional<task> before;
  std::optional<std::int64_t> requested;
  std::optional<description> desc;
  bool changed = false, titleChanged = false, assigneeChanged = false;

  std::vector<Event> events() const;
  void settleDates(std::int64_t now);
};

Result<change> plan(const Store& s, const db::Tx& tx, input& in, const std::optional<task>& stored);
Result<std::string> save(const Store& s, const db::Tx& tx, change& c, const input& in);
Status recordDates(const db::Tx& tx, const change& c, std::string_view today);
Result<std::map<std::string, std::pair<std::int64_t, std::int64_t>>> dateCounts(const db::Tx& tx,
                                                                                const std::vector<std::string>& ids);
Status projectMoved(const db::Tx& tx, const std::string& id, const std::string& title, const OptText& from,
                    const OptText& to);

// Work sessions and stop times.
struct openSessionRow {
  std::string taskID;
  std::int64_t started = 0;
};
Result<openSessionRow> openSession(const db::Tx& tx);
Status endSessions(const db::Tx& tx, std::string_view cond, std::span<const db::Arg> args);
Status endSessionsAt(const db::Tx& tx, std::int64_t end, std::string_view cond, std::span<const db::Arg> args);
struct stopTime {
  int minute = 0;
  std::int64_t added = 0;
  std::int64_t at(std::int64_t dayInstant, const date::time_zone* zone) const;
};
Result<std::vector<stopTime>> loadStopTimes(const db::Tx& tx);
int wallMinute(std::int64_t instant, const date::time_zone* zone);
bool onLocalDay(std::int64_t instant, const date::time_zone* zone, std::chrono::year_month_day d);
struct dueStopResult {
  std::string taskID;
  std::int64_t at = 0;
  bool due = false;
};
Result<dueStopResult> dueStop(const db::Tx& tx, const date::time_zone* zone);
Status applyStop(const Store& s, const db::Tx& tx);
Result<OptMs> nextStop(const db::Tx& tx, const task& t, const date::time_zone* zone);
Result<int> sweep(const Store& s, const db::Tx& tx);

// Rendering.
Result<std::vector<api::Task>> tasksJSON(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids);
Result<api::Task> taskJSON(const Store& s, const db::Tx& tx, const std::string& id);

// Task lists.
Result<std::vector<api::TaskList>> listsJSON(const db::Tx& tx, const std::vector<std::string>& ids);
Result<bool> listNameTaken(const db::Tx& tx, std::string_view name, std::string_view skip);
velmo::Error listConstraintProblem(const velmo::Error& err);
Status hideHome(const Store& s, const db::Tx& tx, std::string_view column, const std::string& id, bool hide);
Status purgeTasks(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids);

// Listing.
Result<listing::Spec> listSpec(const Store& s, const db::Tx& tx, const http::Values& q);
struct homeFilterResult {
  std::string clause;
  std::vector<listing::Value> args;
  std::string piece;
};
Result<homeFilterResult> homeFilter(const http::Values& q);
bool wellFormedID(std::string_view s);

}  // namespace velmo::tasks
