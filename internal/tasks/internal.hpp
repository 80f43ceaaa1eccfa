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
#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/models/tasks.gen.hpp"
#include "base/encoding.hpp"
#include "db/db.hpp"
#include "listing/listing.hpp"
#include "notebody/notebody.hpp"
#include "tasks/tasks.hpp"
#include "valid/valid.hpp"
#include "zones/today.hpp"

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
struct TaskRow {
  std::string id, title, status = "open";
  OptText startOn, deadlineOn, expiresOn;
  OptMs completedAt, archivedAt;
  bool expired = false;
  std::array<OptText, 2> homes;  // [kListHome] the task list, [kProjectHome] the project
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
// The two homes a task may have, as indexes of TaskRow::homes and kHomeFields.
inline constexpr std::size_t kListHome = 0, kProjectHome = 1;
inline constexpr std::array<std::string_view, 2> kHomeFields = {"task_list_id", "project_id"};

Status scanTask(const db::Rows& rows, TaskRow& t);
Result<std::optional<TaskRow>> loadTask(const db::Tx& tx, std::string_view id);
Result<TaskRow> liveTask(const db::Tx& tx, std::string_view id);

// The SQL condition selecting a home's tasks and its argument (none for the Inbox).
std::pair<std::string, OptText> homeCondition(const std::array<OptText, 2>& homes);

// Dates.
std::optional<std::chrono::year_month_day> parseYMD(std::string_view s);
std::string day(std::chrono::sys_days d);
Result<std::int64_t> expiredAt(std::string_view date, const date::time_zone* zone);
// The owner's day, through the store's Today (UTC when it is absent).
zones::Today ownerDay(const Store& s, const db::Tx& tx);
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

// A description as sent, sanitised and read before any transaction: the
// costly part of a description, kept away from the writer.
struct PreparedDescription {
  std::string body;  // the stored form
  std::vector<notebody::Attachment> attachments;
  std::vector<std::string> problems;  // the sanitiser's
  bool tooLong = false, blank = false;
};
PreparedDescription prepareDescription(std::string_view html);
// The description of a task, checked for a save.
struct Description {
  std::string body;
  std::vector<std::string> pending;  // tag names to make, distinct ignoring case
};
// The checks that need the database (the tags and projects it names), inside
// the writer's transaction; every problem goes into `problems`.
Status checkDescription(const db::Tx& tx, const PreparedDescription& in, Description& out,
                        std::vector<std::string>& problems);
Status saveDescription(const Store& s, const db::Tx& tx, const Description& d, const std::string& taskID);
// The plain text of each description, rendered with the names of what it mentions.
Result<std::vector<std::string>> descriptionTexts(const db::Tx& tx, const std::vector<std::string>& bodies);
Status forget(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids);
bool blankBody(std::string_view body);

// Reactions: a column of task_references to filter on (person_id, tag_id,
// project_id); any other name fails.
Result<std::string_view> referenceColumn(std::string_view c);

// Search rows: a task's replaced, removed, or written for a new task (its
// seq never used before, so it has none to replace).
Status refreshSearch(const db::Tx& tx, const std::string& id, std::string_view title);
Status deleteSearch(const db::Tx& tx, const std::string& id);
Status addSearch(const db::Tx& tx, std::int64_t seq, std::string_view title);

// The save road's input: members as sent.
struct Input {
  api::Opt<std::string> title, status, start_on, deadline_on, expires_on;
  api::Opt<api::RawJSON> task_list_id, project_id, assignee_id, position, before_task_id, description_html,
      document_ids, document_uploads, note_ids;

  std::array<OptText, 2> homeIDs;
  OptText assigneeID;
  const Deposited* deposit = nullptr;
  std::vector<std::string> documentIDs, uploads, noteIDs;
  std::optional<PreparedDescription> description;

  bool any() const;
  // The shapes of the members, with no database access (400s and the id
  // members' 422), then prepare.
  Status check();
  // Sanitises the description when one was sent.
  Status prepare();
};
BOOST_DESCRIBE_STRUCT(Input, (), (title, status, start_on, deadline_on, expires_on, task_list_id, project_id,
                                  assignee_id, position, before_task_id, description_html, document_ids,
                                  document_uploads, note_ids))

struct Change {
  TaskRow t;
  bool creating = false;
  const Deposited* deposit = nullptr;
  std::optional<TaskRow> before;
  std::optional<std::int64_t> requested;
  std::optional<Description> desc;
  bool changed = false, titleChanged = false, assigneeChanged = false;

  std::vector<Event> events() const;
  void settleDates(std::int64_t now);
};

Result<Change> plan(const Store& s, const db::Tx& tx, Input& in, const std::optional<TaskRow>& stored);
Result<std::string> save(const Store& s, const db::Tx& tx, Change& c, const Input& in);
Status recordDates(const db::Tx& tx, const Change& c, std::string_view today);
Result<std::map<std::string, std::pair<std::int64_t, std::int64_t>>> dateCounts(const db::Tx& tx,
                                                                                const std::vector<std::string>& ids);
Status projectMoved(const db::Tx& tx, const std::string& id, const std::string& title, const OptText& from,
                    const OptText& to);

// Work sessions and stop times.
struct OpenSession {
  std::string taskID;
  std::int64_t started = 0;
};
Result<OpenSession> openSession(const db::Tx& tx);
Status endSessions(const db::Tx& tx, std::string_view cond, std::span<const db::Arg> args);
Status endSessionsAt(const db::Tx& tx, std::int64_t end, std::string_view cond, std::span<const db::Arg> args);
struct StopTime {
  int minute = 0;
  std::int64_t added = 0;
  std::int64_t at(std::int64_t dayInstant, const date::time_zone* zone) const;
};
Result<std::vector<StopTime>> loadStopTimes(const db::Tx& tx);
int wallMinute(std::int64_t instant, const date::time_zone* zone);
bool onLocalDay(std::int64_t instant, const date::time_zone* zone, std::chrono::year_month_day d);
struct DueStop {
  std::string taskID;
  std::int64_t at = 0;
  bool due = false;
};
Result<DueStop> dueStop(const db::Tx& tx, const date::time_zone* zone);
Status applyStop(const Store& s, const db::Tx& tx);
Result<OptMs> nextStop(const db::Tx& tx, const TaskRow& t, const date::time_zone* zone);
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

// Listing and counts.
Result<listing::Spec> listSpec(const Store& s, const db::Tx& tx, const api::ListTasksParams& p);
struct HomeFilter {
  std::string clause;
  std::vector<listing::Value> args;
  std::string piece;
};
// The counts asked for, checked before any database work.
struct CountsQuery {
  std::string view;  // empty: none
  HomeFilter home;
  bool page = false;  // a view or a home was asked for
};
Result<CountsQuery> countsQuery(const api::GetTaskCountsParams& p);
Result<api::TaskCounts> taskCounts(const Store& s, const db::Tx& tx, const CountsQuery& q);
Result<std::vector<api::ProjectTaskCount>> projectTaskCounts(const Store& s, const db::Tx& tx);

// The date history of a live task, one page.
Result<api::TaskHistoryResponse> taskHistory(http::ResponseWriter& w, const http::Request& r, const db::Tx& tx,
                                             const std::string& id);

// Task lists: reads, the save road and the operations of the API.
Result<api::TaskList> liveListJSON(const db::Tx& tx, const std::string& id);
struct ListInput {
  api::Opt<api::RawJSON> name, color, icon, position;
};
BOOST_DESCRIBE_STRUCT(ListInput, (), (name, color, icon, position))
Result<ListInput> decodeList(http::Request& r);
Result<std::string> createList(const db::Tx& tx, const ListInput& in);
Status updateList(const db::Tx& tx, const std::string& id, const ListInput& in);
// The name lower-cased, as the unique key of live lists holds it.
std::string nameKey(std::string_view name);
// The name with the first free " (n)" after it, n from 2.
Result<std::string> freeListName(const db::Tx& tx, std::string_view name);
bool wellFormedID(std::string_view s);

}  // namespace velmo::tasks
