// The owner's view choices, synced between devices: app-wide choices and,
// per place (a task page, a person's, project's or list's tasks, a Library
// place), that place's own choices. A change names only what it changes; an
// import merges locally kept choices without overriding any made here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/models/views.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "hooks/hooks.hpp"
#include "http/http.hpp"
#include "tasks/tasks.hpp"

namespace velmo::jobs {
class Runner;
}

namespace velmo::views {

// The body of a change or an import.
struct input {
  api::Opt<api::RawJSON> wide_text, projects_order, people_arrange, people_show, calendar_view, hidden_calendars,
      places;
};
BOOST_DESCRIBE_STRUCT(input, (), (wide_text, projects_order, people_arrange, people_show, calendar_view,
                                  hidden_calendars, places))

class Store {
 public:
  db::DB* DB = nullptr;
  // Whether a document folder row exists; absent counts every folder as existing.
  std::function<Result<bool>(const db::Tx&, const std::string&)> FolderExists;

  Result<api::Views> Load(const db::Tx& tx) const;
  Result<api::Views> Change(const db::Tx& tx, const input& in, bool import) const;
  // Forgets every place whose record no longer exists; the number forgotten.
  Result<int> Sweep(const Context& ctx) const;
  // "sweep_view_places", every 24 hours.
  void RegisterJobs(jobs::Runner& r) const;

  // Forgetting a place as soon as its record is purged.
  void FollowPeople(hooks::ID& purged) const;
  void FollowProjects(hooks::ID& purged) const;
  void FollowTasks(tasks::Hooks& h) const;
  void FollowDocuments(hooks::ID& folderDeleted) const;
  Status Forget(const db::Tx& tx, const std::string& place) const;
};


}  // namespace velmo::views
