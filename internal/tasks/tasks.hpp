// Tasks: the owner's units of work, their lists, work sessions ("Now"),
// date history, named views and counts.
//
// The package is laid out the way every domain package is:
//
//   Store      the data access, shared by everything below; function
//              fields that other stores fill at start-up, and hook lists
//              that other stores append to.
//   save road  check (no database) -> plan (reads, inside the writer's
//              transaction, every problem collected) -> save (writes the
//              row and everything that hangs on it, then the events).
//   handlers   one method per API operation: decode, sweep, one
//              transaction, answer through api::JSON or api::Fail.
//   lifecycle  delete, restore and purge, within and after the undo window.
//   reactions  the functions this store appends to other stores' hooks.
//   search     the search rows of tasks and the global search's finders.
//   tools      the assistant tool list_tasks.
//
// Every store function runs inside the caller's transaction (db::Tx) and
// keeps no state of its own; the hook lists and function fields are filled
// once before the server serves and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/shared.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "hooks/hooks.hpp"
#include "http/http.hpp"
#include "projects/activity.hpp"
#include "tools/tools.hpp"
#include "zones/today.hpp"

namespace date {
class time_zone;
}
namespace velmo::tags {
class Store;
}
namespace velmo::notebody {
class Admissions;
}

namespace velmo::tasks {

// One change event of a task, handed to the Events subscribers.
struct Event {
  std::string Type;  // "task.created", "task.completed", "task.deadline_changed", "task.start_changed", "task.expired"
  std::string TaskID;
  std::optional<std::string> Previous;  // the date before, for the two date events
  bool operator==(const Event&) const = default;
};

// The subscribers of task changes; each list runs in the order added, inside
// the writer's transaction of the change, the first error aborting it.
struct Hooks {
  hooks::IDs Changed;                             // tasks deleted, restored, hidden or shown with their home
  hooks::List<const std::vector<Event>&> Events;  // a save or the expiry sweep produced events
  hooks::ID ListPurged;                           // a task list was purged, just before its row goes

  // Events and Changed, told only when there is something to tell.
  Status events(const db::Tx& tx, const std::vector<Event>& evs) const;
  Status changed(const db::Tx& tx, const std::vector<std::string>& ids) const;
};

// The hook lists of the people or projects store this store follows.
struct RecordHookLists {
  hooks::ID* Renamed = nullptr;
  hooks::ID* Deleted = nullptr;
  hooks::ID* Restored = nullptr;
  hooks::ID* Purged = nullptr;
};
// The hook lists of the tags store.
struct TagHookLists {
  hooks::IDAsks* InUse = nullptr;
  hooks::ID* Renamed = nullptr;
  hooks::ID* Deleting = nullptr;
  hooks::List<const std::string&, const std::string&>* Merging = nullptr;
};

// A task item collected by the send-to service.
struct Deposited {
  std::string ID;  // becomes the task's id
  std::string Title;
  std::string DescriptionHTML;
  std::string StartOn, DeadlineOn, ExpiresOn;  // YYYY-MM-DD or empty
  std::string List;                            // a task list's name, or empty
  std::string Project;                         // a project's name, or empty
  std::string Assignee;                        // a name, alias or e-mail address, or empty
  std::string Source;                          // the sender's label, or empty
  Time At;                                     // when the item reached the service
};

// Readers for the AI work around notes and people.
struct Matchable {
  std::string ID, Title, Status, StartOn, DeadlineOn, PersonID, ProjectID, AssigneeID;
};
struct Ref {
  std::string Title;
  bool Deleted = false;
};
struct Delegated {
  std::string ID, Title, Status, StartOn, DeadlineOn;
  std::int64_t CompletedAt = 0;
  std::int64_t Created = 0;
};

// One task found by the search.
struct Found {
  std::string ID, Title, Status;
  bool Expired = false;
  std::optional<std::string> Deadline, Expires;
  std::optional<std::int64_t> ClosedAt;
  std::string Home;  // its list's name, else its project's, else empty (the Inbox)

  std::string Subtitle(std::chrono::sys_days today, const date::time_zone* zone) const;
  std::string Icon() const;
};
struct FoundList {
  std::string ID, Name, Color;
};

// The arguments of the assistant tool list_tasks; every one is optional.
struct ListTasksArgs {
  api::Omittable<std::string> status;
  api::Omittable<std::string> person_id;
  api::Omittable<std::string> project_id;
  api::Omittable<std::string> assignee_id;
  api::Omittable<std::string> due_before;
  api::Omittable<std::int64_t> limit;
  api::Omittable<std::string> cursor;
};
BOOST_DESCRIBE_STRUCT(ListTasksArgs, (), (status, person_id, project_id, assignee_id, due_before, limit, cursor))

using LinkMap = std::map<std::string, std::vector<std::string>>;

class Store {
 public:
  db::DB* DB = nullptr;
  // Where reading the descriptions clients send waits its turn; none: the
  // process's.
  notebody::Admissions* Parses = nullptr;
  // The owner's day and zone, read on the caller's transaction; absent
  // means UTC.
  zones::OwnerToday Today;
  // Links to documents and notes, filled by their stores; each may be absent.
  std::function<Result<LinkMap>(const db::Tx&, const std::vector<std::string>&)> DocumentIDs;
  std::function<Result<std::vector<std::string>>(const db::Tx&, const std::vector<std::string>& ids,
                                                 const std::vector<std::string>& uploads)>
      CheckDocuments;
  std::function<Status(const db::Tx&, const std::string& task, const std::optional<std::vector<std::string>>& ids,
                       const std::vector<std::string>& uploads)>
      SetDocuments;
  std::function<Result<LinkMap>(const db::Tx&, const std::vector<std::string>&)> NoteIDs;
  std::function<Result<std::vector<std::string>>(const db::Tx&, const std::vector<std::string>&)> CheckNotes;
  std::function<Status(const db::Tx&, const std::string& task, const std::vector<std::string>& ids)> SetNotes;
  std::function<Result<std::vector<std::string>>(const db::Tx&, const std::string&)> NoteTaskIDs;
  std::function<Result<std::vector<std::string>>(const db::Tx&, const std::string&)> DocumentTaskIDs;
  // The tags store, which removes the tags that descriptions no longer
  // name; this store follows its hooks.
  const tags::Store* Tags = nullptr;
  struct Hooks Hooks;
  log::Logger Log;

  // --- expiry and purge (run outside any transaction) ---
  // Applies a due Now stop and archives the tasks whose expiry day ended.
  Status Sweep(const Context& ctx) const;
  // Removes task lists and tasks whose undo window has passed.
  Result<int> PurgeDue(const Context& ctx) const;

  // --- the save road for callers with a transaction of their own ---
  Status Update(const db::Tx& tx, const std::string& id, std::string_view body) const;
  Status AddDeposited(const db::Tx& tx, const Deposited& d) const;
  Status SoftDelete(const db::Tx& tx, const std::string& id) const;
  Status Restore(const db::Tx& tx, const std::string& id) const;
  Status SoftDeleteList(const db::Tx& tx, const std::string& id) const;
  Status RestoreList(const db::Tx& tx, const std::string& id) const;

  // --- readers for other subsystems ---
  Status TaskJSON(const db::Tx& tx, const std::string& id, api::Task& out) const;
  Result<std::vector<api::Task>> DueBetween(const db::Tx& tx, std::chrono::sys_days first,
                                            std::chrono::sys_days last) const;
  Result<std::vector<std::string>> View(const db::Tx& tx, std::string_view name, int limit) const;
  Result<std::vector<Found>> Search(const db::Tx& tx, std::string_view query, std::string_view day, int limit) const;
  Result<std::vector<Found>> Latest(const db::Tx& tx, std::string_view day, int limit) const;
  Result<std::vector<FoundList>> ListSearch(const db::Tx& tx, std::string_view query, int limit) const;

  // --- sources of a project's activity feed ---
  // Completed tasks of the project (rank 1) and its task moves (rank 2).
  Result<std::vector<projects::Entry>> ProjectActivity(const db::Tx& tx, const std::string& project,
                                                       const std::optional<projects::Mark>& cursor, int limit) const;
  Result<std::vector<projects::Entry>> ProjectTaskChanges(const db::Tx& tx, const std::string& project,
                                                          const std::optional<projects::Mark>& cursor,
                                                          int limit) const;
  Result<std::map<std::string, std::int64_t>> ProjectActivityLatest(const db::Tx& tx) const;
  Result<std::map<std::string, std::int64_t>> ProjectTaskChangesLatest(const db::Tx& tx) const;

  // --- the assistant tool ---
  // The store's tools for the assistants' registry: list_tasks.
  std::vector<tools::Tool> Tools() const;
  Result<api::RawJSON> ToolJSON(const db::Tx& tx, const std::vector<std::string>& ids) const;

  // --- reactions to people, projects and tags ---
  void FollowPeople(const RecordHookLists& h) const;
  void FollowProjects(const RecordHookLists& h) const;
  void FollowTags(const TagHookLists& h) const;
  Status PersonRenamed(const db::Tx& tx, const std::string& id) const;
  Status PersonDeleted(const db::Tx& tx, const std::string& id) const;
  Status PersonRestored(const db::Tx& tx, const std::string& id) const;
  Status PersonPurged(const db::Tx& tx, const std::string& id) const;
  Status ProjectRenamed(const db::Tx& tx, const std::string& id) const;
  Status ProjectDeleted(const db::Tx& tx, const std::string& id) const;
  Status ProjectRestored(const db::Tx& tx, const std::string& id) const;
  Status ProjectPurged(const db::Tx& tx, const std::string& id) const;
  Result<bool> TagInUse(const db::Tx& tx, const std::string& id) const;
  Status TagRenamed(const db::Tx& tx, const std::string& id) const;
  Status TagDeleting(const db::Tx& tx, const std::string& id) const;
  Status TagMerging(const db::Tx& tx, const std::string& merged, const std::string& target) const;
};

// Whether any live task or any task list that is not deleted exists.
Result<bool> Started(const db::Tx& tx);
// Today's three summary counts: started, due but not started, in the Inbox.
struct TodayCount {
  std::int64_t Started = 0, DueNotStarted = 0, Inbox = 0;
};
Result<TodayCount> TodayCounts(const db::Tx& tx, std::chrono::sys_days today);
// The given ids of live tasks, in the given order.
Result<std::vector<std::string>> LiveIDs(const db::Tx& tx, const std::vector<std::string>& ids);
// Marks tasks changed for sync.
Status Touch(const db::Tx& tx, const std::vector<std::string>& ids);
// The live task list with this name, ignoring case.
Result<std::optional<std::string>> ListNamed(const db::Tx& tx, std::string_view name);
// Whether a task list row with this id exists, deleted or not.
Result<bool> ListExists(const db::Tx& tx, std::string_view id);
// id -> title for tasks in any state.
Result<std::map<std::string, std::string>> Titles(const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::vector<Matchable>> Matchables(const db::Tx& tx, const std::vector<std::string>& taskIDs,
                                          const std::vector<std::string>& openIDs, int limit,
                                          const std::vector<std::string>& people,
                                          const std::vector<std::string>& projects);
Result<std::vector<Matchable>> OpenTitles(const db::Tx& tx);
Result<std::map<std::string, Ref>> Refs(const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::vector<Delegated>> DelegatedTo(const db::Tx& tx, const std::string& person, std::int64_t since);

}  // namespace velmo::tasks
