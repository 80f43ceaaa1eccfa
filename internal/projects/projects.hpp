// Projects: the owner's undertakings with their status, dates, description,
// cover, pin and members, the history of their status, deadline and
// membership changes, and the activity feed that merges what other stores
// report about them.
//
// The package is laid out like every domain package:
//
//   Store      the data access; function fields and source lists that the
//              composition root fills, and hook lists other stores append to.
//   save road  decodeInput (no database) -> plan (inside the writer's
//              transaction, every problem collected) -> apply (the row, the
//              cover's upload, events, search rows, rename hooks).
//   handlers   one method per API operation, overriding the generated
//              group of the route table (projects/handlers.hpp).
//   reactions  the callbacks FollowPeople appends to the people's hooks.
//   tools      get_project and list_projects for the assistants.
//
// Store functions run inside the caller's transaction and keep no state;
// the lists and function fields are filled once before the server serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

namespace velmo::covers {
struct Store;
}
namespace velmo::notebody {
class Admissions;
}

namespace velmo::projects {

// The subscribers of project changes; each list runs in the order added,
// inside the caller's write transaction, the first error aborting it.
struct Hooks {
  hooks::ID Renamed;      // a save changed the name, or a restore had to
  hooks::ID Deleted;      // end of a soft delete
  hooks::ID Restored;     // end of a restore
  hooks::IDAsks Purging;  // rounds of their own transactions before a purge; true when more remains
  hooks::ID Purged;       // the purge's last transaction, before the row goes
};

// The people store's hook lists that this store follows.
struct PeopleHookLists {
  hooks::ID* Deleted = nullptr;
  hooks::ID* Restored = nullptr;
  hooks::ID* Purged = nullptr;
};

// What creating a person by name gives: the new id, or the name's problems
// (no person made).
struct NewPerson {
  std::string ID;
  std::vector<std::string> Problems;
};
using CreatePersonFunc = std::function<Result<NewPerson>(const db::Tx&, std::string_view name)>;

// A due day relative to today, both midnight UTC of their dates.
struct Deadline {
  std::chrono::sys_days Day;

  // Days from today to the due day, negative once it has passed.
  int Days(std::chrono::sys_days today) const;
  // "Overdue by 2 days", "Due today", "Due Friday", "Due in 9 days", "Due 5 Mar 2027".
  std::string LongText(std::chrono::sys_days today) const;
  // "Overdue", "Today", "Tomorrow", "5 Mar", "5 Mar 2027".
  std::string ShortText(std::chrono::sys_days today) const;
};

// One project found by the search.
struct Found {
  std::string ID, Name, Status;
  std::optional<std::string> Deadline;  // YYYY-MM-DD

  // "Active · due tomorrow", "On hold · overdue", "Done".
  std::string Subtitle(std::chrono::sys_days today) const;
};

// A live project offered to AI matching, and a project's name for insights.
struct Matchable {
  std::string ID, Name, Status;
};
struct Ref {
  std::string Name;
  bool Deleted = false;
};

struct DeadlineCount {
  std::int64_t InFortnight = 0, Overdue = 0;
};

// The arguments of the assistant tools.
struct GetProjectArgs {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(GetProjectArgs, (), (id))
struct ListProjectsArgs {
  api::Omittable<std::string> status;
  api::Omittable<std::string> person_id;
  api::Omittable<std::int64_t> limit;
  api::Omittable<std::string> cursor;
};
BOOST_DESCRIBE_STRUCT(ListProjectsArgs, (), (status, person_id, limit, cursor))

class Store {
 public:
  db::DB* DB = nullptr;
  // Where reading the descriptions clients send waits its turn; none: the
  // process's.
  notebody::Admissions* Parses = nullptr;
  // People.CreateNamed: a person made by name for a new membership.
  CreatePersonFunc CreatePerson;
  struct Hooks Hooks;
  // The owner's day, read on the caller's transaction; absent: the
  // transaction's UTC date.
  zones::OwnerToday Today;
  // The feed's sources after the project's own events, in registration order.
  std::vector<ActivitySource> Activity;
  std::vector<LatestSource> ActivityLatest;
  // Cover photos; absent: photo covers are shown as none and cannot be set.
  covers::Store* Covers = nullptr;
  // Picks an index below n for a new project's colour; absent: uniformly at random.
  std::function<int(int)> Pick;
  log::Logger Log;

  // --- deletion, restore and purge ---
  Status SoftDelete(const db::Tx& tx, const std::string& id) const;
  Status Restore(const db::Tx& tx, const std::string& id) const;
  Result<int> PurgeDue(const Context& ctx) const;
  Result<int> Purge(const Context& ctx, const std::vector<std::string>& ids) const;

  // --- readers ---
  // API projects for these ids in order, deleted ones included, ids without a row skipped.
  Result<std::vector<api::Project>> JSON(const db::Tx& tx, const std::vector<std::string>& ids) const;
  Result<std::vector<Found>> Search(const db::Tx& tx, std::string_view query, int limit) const;
  Result<DeadlineCount> DeadlineCounts(const db::Tx& tx, std::chrono::sys_days today) const;
  Result<std::vector<api::CalendarProjectDate>> DatesBetween(const db::Tx& tx, std::chrono::sys_days first,
                                                             std::chrono::sys_days last) const;
  // The owner's date (midnight UTC of it) on this transaction.
  std::chrono::sys_days today(const db::Tx& tx) const;

  // --- assistant tools: get_project, list_projects ---
  std::vector<tools::Tool> Tools() const;

  // --- reactions to people ---
  void FollowPeople(const PeopleHookLists& h) const;
  Status PersonDeleted(const db::Tx& tx, const std::string& id) const;
  Status PersonRestored(const db::Tx& tx, const std::string& id) const;
  Status PersonPurged(const db::Tx& tx, const std::string& id) const;
};

// Lookups for other stores, inside their transactions.
// id -> name, deleted projects included.
Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids);
// Whether a row with this id exists, deleted or not.
Result<bool> Exists(const db::Tx& tx, std::string_view id);
// The given ids of live projects, in the given order, repeats kept.
Result<std::vector<std::string>> LiveIDs(const db::Tx& tx, const std::vector<std::string>& ids);
// The live project whose lower-cased name is the given name lower-cased.
Result<std::optional<std::string>> Named(const db::Tx& tx, std::string_view name);
// Whether any live project exists.
Result<bool> Started(const db::Tx& tx);
// Every live project, by id.
Result<std::vector<Matchable>> Matchables(const db::Tx& tx);
// id -> name and deleted flag, for every given id with a row.
Result<std::map<std::string, Ref>> Refs(const db::Tx& tx, const std::vector<std::string>& ids);


}  // namespace velmo::projects
