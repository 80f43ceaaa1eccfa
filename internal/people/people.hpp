// People: the people the owner knows, with their aliases, photo, time zone,
// key dates, e-mail addresses, phone numbers, social profiles, positions at
// companies and links to one another. One person is the owner themself (Me).
//
// The package is laid out as every domain package is:
//
//   Store      the data access: function fields filled at start-up and hook
//              lists that other stores append to.
//   save road  buildPlan (inside the writer's transaction, reads only, every
//              problem collected) -> apply (writes the person and its rows,
//              the search rows, then runs the hooks).
//   handlers   Handlers (handlers.hpp), the people's group of the route
//              table (people, person links and the upcoming key dates).
//   lifecycle  soft delete, restore within the undo window, purge in steps.
//   feeds      the reads other features make: names, matching, key dates,
//              briefings, insights and the assistants' tools.
//
// Every store function runs inside the caller's transaction (db::Tx) and
// keeps no state; the hooks are filled once before the server serves.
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
#include "tools/tools.hpp"
#include "zones/today.hpp"

namespace velmo::jobs {
class Runner;
}
namespace velmo::companies {
class Store;
struct Hooks;
}  // namespace velmo::companies

namespace velmo::people {

using AvatarMap = std::map<std::string, api::Avatar>;

// The subscribers of people; each list runs in registration order inside
// the writer's transaction of the change, the first error aborting it.
struct Hooks {
  hooks::ID Created;
  hooks::ID Renamed;      // the name or the aliases changed
  hooks::ID Readdressed;  // e-mail addresses were added or changed
  hooks::ID Rezoned;      // Me's time zone changed
  hooks::ID Deleted;
  hooks::ID Restored;
  hooks::ID Purged;       // in the final purge transaction, before the row goes
  hooks::IDAsks Purging;  // each pass in a write transaction of its own; true when more remains
  // The avatar service: the photos of people, and setting or removing one
  // (a signed upload id, or none).
  std::function<Result<AvatarMap>(const db::Tx&, const std::vector<std::string>&)> Avatars;
  std::function<Status(const db::Tx&, const std::string&, const std::optional<std::string>&)> SetAvatar;
  // Extra members of the get_person tool's answer, by member name.
  std::map<std::string, std::function<Result<api::RawJSON>(const db::Tx&, const std::string&)>> Details;
};

// What other packages need to name a person.
struct Ref {
  std::string Name;
  std::vector<std::string> Aliases;
  bool Deleted = false;
  bool Me = false;
  bool operator==(const Ref&) const = default;
};

// The owner's own person.
struct Owner {
  std::string ID, Name, TimeZone;
};

// The arguments of the job "refresh_person".
struct RefreshArgs {
  std::string person_id;
};
BOOST_DESCRIBE_STRUCT(RefreshArgs, (), (person_id))

// A person the note insights may match.
struct Matchable {
  std::string ID, Name;
  std::vector<std::string> Aliases;
  bool Me = false;
};
// One of a person's positions, with its company's name.
struct Job {
  std::string Title, CompanyID, Company;
};
// A person linked to another one, with the roles they have.
struct Linked {
  std::string ID, Name, Role;
};
// A coming key date of one person, for briefings.
struct ComingKeyDate {
  std::string ID, Kind, Label;
  std::chrono::sys_days On;
  std::int64_t Years = 0;
};

// One person found in a text.
struct Naming {
  std::string ID, Name, Email;
  int Count = 0;
  bool operator==(const Naming&) const = default;
};
// The people a text can name (live people other than Me).
class Namer {
 public:
  // The people the text names, most often named first.
  std::vector<Naming> Find(std::string_view text) const;
  // For each person, their name's words when they have two or more, then
  // their e-mail addresses: what a text must contain to name them.
  std::vector<std::string> Phrases() const;

 private:
  friend Result<Namer> LoadNamer(const db::Tx& tx, const std::string& id);
  struct entry {
    std::string id, name, key;
    std::vector<std::string> emails;
  };
  std::vector<entry> people_;
  std::map<std::string, std::size_t> byEmail_;
};

// The problems of a name given on the spot, or the new person's id.
struct Named {
  std::string ID;
  std::vector<std::string> Problems;
};

class Store {
 public:
  db::DB* DB = nullptr;
  struct Hooks Hooks;
  // The owner's day, read on the caller's transaction; absent: the
  // transaction's date in UTC.
  zones::OwnerToday Today;
  log::Logger Log;
  // The companies that positions name; may be absent.
  const companies::Store* Companies = nullptr;

  // --- saving ---
  // Creates a person from a body as the API accepts it (bare or wrapped in
  // "person").
  Result<std::string> Create(const db::Tx& tx, std::string_view body, std::chrono::sys_days today) const;
  // Creates a person with only a name; a refused name comes back as problems.
  Result<Named> CreateNamed(const db::Tx& tx, std::string_view name) const;
  // The API objects of the people, in the order of the ids (repeats kept,
  // unknown ids left out), soft-deleted ones alike.
  Result<std::vector<api::Person>> JSON(const db::Tx& tx, const std::vector<std::string>& ids) const;
  // Links two existing people; answers the link's id.
  Result<std::string> Link(const db::Tx& tx, const std::string& person, const std::string& related,
                           const std::string& kind, const std::string& note) const;

  // --- lifecycle ---
  Status SoftDelete(const db::Tx& tx, const std::string& id) const;
  Status Restore(const db::Tx& tx, const std::string& id) const;
  // Purges the people whose undo window has passed (outside any transaction).
  Result<int> PurgeDue(const Context& ctx) const;
  Result<int> Purge(const Context& ctx, const std::vector<std::string>& ids) const;
  // Registers "refresh_person".
  void RegisterJobs(jobs::Runner& r) const;
  // Rebuilds a person's sort key and search rows (no row: nothing to do).
  Status Refresh(const db::Tx& tx, const std::string& id) const;

  // --- feeds ---
  // get_person, then list_people.
  std::vector<tools::Tool> Tools() const;
  Result<std::vector<api::UpcomingKeyDate>> KeyDatesBetweenJSON(const db::Tx& tx, std::chrono::sys_days from,
                                                                std::chrono::sys_days to) const;

  // --- reactions to companies ---
  // Subscribes positions to the companies' InUse and Deleting hooks.
  void FollowCompanies(companies::Hooks& h) const;
  Result<bool> CompanyInUse(const db::Tx& tx, const std::string& id) const;
  Status CompanyDeleting(const db::Tx& tx, const std::string& id) const;

  // The owner's date (midnight UTC of it) on this transaction.
  std::chrono::sys_days today(const db::Tx& tx) const;
};

// --- reads for other packages ---
// id -> Ref for the people among the ids (live or soft-deleted).
Result<std::map<std::string, Ref>> Lookup(const db::Tx& tx, const std::vector<std::string>& ids);
// The ids of live people among the given ones, in the given order.
Result<std::vector<std::string>> LiveIDs(const db::Tx& tx, const std::vector<std::string>& ids);
// Whether a person row has the id, live or soft-deleted.
Result<bool> Exists(const db::Tx& tx, std::string_view id);
// id -> name of the live people among the ids (Me included).
Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids);

// --- Me ---
Result<std::optional<Owner>> LoadMe(const db::Tx& tx);
Result<std::string> CreateMe(const db::Tx& tx, std::string_view name, std::string_view timeZone);
// {"id", "name"} of Me, or none.
Result<std::optional<api::RawJSON>> MeJSON(const db::Tx& tx);
// Whether any live person other than Me exists.
Result<bool> Started(const db::Tx& tx);

// --- search and matching ---
// The live people that best match the query, best first; limit <= 0: all.
Result<std::vector<std::string>> Search(const db::Tx& tx, std::string_view query, int limit);
// The one live person a free text names (a name, an alias or an e-mail
// address), and the alias it was found through; an empty id for none.
struct Matched {
  std::string ID, Alias;
};
Result<Matched> Match(const db::Tx& tx, std::string_view text);
// Calendar attendees to people: lower-cased addresses and folded names to
// the one live person each names.
struct Attendees {
  std::map<std::string, std::string> ByEmail, ByName;
};
Result<Attendees> MatchAttendees(const db::Tx& tx, const std::vector<std::string>& emails,
                                 const std::vector<std::string>& sortKeys);
// The keys one live person is matched by: their addresses lower-cased and
// their sort key.
struct Keys {
  std::vector<std::string> Emails;
  std::string SortKey;
};
Result<Keys> MatchKeys(const db::Tx& tx, const std::string& id);
// The people texts can name: everyone (empty id) or one person.
Result<Namer> LoadNamer(const db::Tx& tx, const std::string& id);

// --- key dates (days at midnight UTC, both ends included) ---
Result<std::int64_t> KeyDatesBetween(const db::Tx& tx, std::chrono::sys_days from, std::chrono::sys_days to);
Result<std::vector<ComingKeyDate>> KeyDatesComing(const db::Tx& tx, const std::string& person,
                                                  std::chrono::sys_days from, int days);

// --- for insights and briefings ---
Result<std::vector<Matchable>> Matchables(const db::Tx& tx);
Result<std::map<std::string, std::vector<Job>>> Jobs(const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::vector<Linked>> LinkedTo(const db::Tx& tx, const std::string& id);


}  // namespace velmo::people
