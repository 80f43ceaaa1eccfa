// The package's own records and helpers, shared by its source files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "covers/covers.hpp"
#include "listing/listing.hpp"
#include "projects/projects.hpp"
#include "valid/valid.hpp"

namespace velmo::projects {

using OptText = std::optional<std::string>;
using OptMs = std::optional<std::int64_t>;

// The five statuses in the order every message lists them, and the open ones.
inline constexpr std::array<std::string_view, 5> kStatuses = {"planned", "active", "on_hold", "done", "cancelled"};
inline constexpr std::string_view kOpen = "('planned', 'active', 'on_hold')";
bool isStatus(std::string_view s);
bool isOpen(std::string_view s);
// The status's label from the vocabulary; empty for an unknown status.
std::string statusLabel(std::string_view s);

// One membership row.
struct member {
  std::string id, projectID, personID;
  OptText role;
  std::int64_t created = 0, updated = 0;
};
inline constexpr std::string_view kMemberColumns =
    "project_members.id, project_members.project_id, project_members.person_id, project_members.role, "
    "project_members.created_at, project_members.updated_at";
Result<std::vector<member>> scanMembers(db::Rows& rows);
api::ProjectMember memberJSON(const member& m);
// The membership is live: neither its person nor its project is deleted.
inline constexpr std::string_view kLiveMember =
    "NOT EXISTS (SELECT 1 FROM people WHERE people.id = project_members.person_id AND people.deleted_at IS NOT NULL) "
    "AND NOT EXISTS (SELECT 1 FROM projects WHERE projects.id = project_members.project_id AND projects.deleted_at "
    "IS NOT NULL)";

// The savable state of a project.
struct values {
  std::string name, status = "active";
  OptText startDate, deadline, ref, url;
  std::string description;
  std::optional<covers::Cover> cover;
};

// One row of projects, completed by load.
struct project {
  std::string id;
  values v;
  std::optional<api::Cover> coverJSON;
  OptMs deletedAt, pinnedAt;
  std::int64_t created = 0, updated = 0;
  OptMs statusChanged;
  std::vector<member> members;
};

Result<std::map<std::string, project>> load(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::optional<project>> loadOne(const Store& s, const db::Tx& tx, const std::string& id);
Result<project> liveOne(const Store& s, const db::Tx& tx, const std::string& id);
api::Project toJSON(const project& p);
Result<api::Project> jsonOne(const Store& s, const db::Tx& tx, const std::string& id);

// One event row.
struct event {
  std::string id, projectID, kind;
  OptText from, to, personID, role;
  std::int64_t created = 0, updated = 0;
};
inline constexpr std::string_view kEventColumns =
    "project_events.id, project_events.project_id, project_events.kind, project_events.from_value, "
    "project_events.to_value, project_events.person_id, project_events.role, project_events.created_at, "
    "project_events.updated_at";
// The event is visible: no person, or a person not in the bin.
inline constexpr std::string_view kVisibleEvent =
    "(project_events.person_id IS NULL OR NOT EXISTS (SELECT 1 FROM people WHERE people.id = "
    "project_events.person_id AND people.deleted_at IS NOT NULL))";
Result<std::vector<event>> scanEvents(db::Rows& rows);
api::ProjectEvent eventJSON(const event& e);
Status recordEvent(const db::Tx& tx, const std::string& project, std::string_view kind, const OptText& from,
                   const OptText& to, const OptText& person, const OptText& role);
Status recordChanges(const db::Tx& tx, const std::string& project, const values& before, const values& after);
Status recordChange(const db::Tx& tx, const std::string& project, std::string_view kind, OptText from,
                    const OptText& to);
Result<std::map<std::string, std::int64_t>> statusChanged(const db::Tx& tx, const std::vector<std::string>& ids);
Status followEventsUndo(const db::Tx& tx, const std::string& project, bool restored);
Status followPersonEvents(const db::Tx& tx, const std::string& person, bool restored);

// The save road.
struct input {
  api::Opt<std::string> name, status, start_date, deadline, external_reference, external_url;
  api::Opt<api::RawJSON> description_html, cover;
  // The description sanitised and whether its stored form would be too
  // long, set by prepare; none when it could not be sanitised: too long
  // (descriptionTooBig) or nested too deeply.
  std::optional<std::string> description;
  bool descriptionTooBig = false;

  bool any() const;
  // Sanitises the description when one was sent; no database access, so
  // it runs before the writer's transaction.
  Status prepare();
};
BOOST_DESCRIBE_STRUCT(input, (), (name, status, start_date, deadline, external_reference, external_url,
                                  description_html, cover))
struct change {
  values v;
  std::optional<values> before;
  bool changed = false, renamed = false, searchChanged = false;
  std::string coverUpload;  // a signed upload id to claim
};
Result<input> decodeInput(const Store& s, http::Request& r);
Result<change> plan(const Store& s, const db::Tx& tx, const input& in, const std::optional<project>& stored);
Result<std::string> apply(const Store& s, const db::Tx& tx, const std::string& id, const change& c);
Status refreshSearch(const db::Tx& tx, const std::string& id);
Status deleteSearch(const db::Tx& tx, const std::string& id);

// Listing of the API's list and the list_projects tool.
Result<listing::Spec> listSpec(const std::vector<std::string>& statuses, const std::string& person);

// Sets updated_at of those rows of the table to the transaction's time.
Status bump(const db::Tx& tx, std::string_view table, const std::vector<std::string>& ids);
// YYYY-MM-DD with a year above 0; none otherwise.
std::optional<std::chrono::sys_days> date(const OptText& s);
std::string day(std::chrono::sys_days d);
std::optional<api::Date> apiDate(const OptText& s);

bool wellFormedID(std::string_view s);
// id -> name of live people.
Result<std::map<std::string, std::string>> peopleNames(const db::Tx& tx, const std::vector<std::string>& ids);

}  // namespace velmo::projects
