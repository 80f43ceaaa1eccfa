// The assistant tools get_project and list_projects.
#include <fmt/format.h>

#include "api/models/shared.gen.hpp"
#include "projects/internal.hpp"

namespace velmo::projects {

namespace {

// {"<key>": value without description_html, "names": person id -> name}.
template <class T>
Result<std::string> withNames(const db::Tx& tx, std::string_view key, const T& value,
                              const std::vector<api::Project>& projects) {
  // The object is returned without its closing brace, so that listProjects can add next_cursor.
  // Each caller must add the brace itself. A person in several projects is listed several times
  // here, but names, being a map, holds them once.
  std::vector<std::string> people;
  for (const auto& p : projects)
    for (const auto& m : p.members) people.push_back(m.person_id);
  auto names = TRY(peopleNames(tx, people));
  auto stripped = TRY(tools::Strip(value, {"description_html"}));
  return fmt::format("{{{}:{},\"names\":{}", TRY(api::json::Marshal(std::string(key))), stripped.text,
                     TRY(api::json::Marshal(names)));
}

// Goes through liveOne, so a deleted project is refused as not found.
Result<api::RawJSON> getProject(const Store& s, const db::Tx& tx, const GetProjectArgs& a) {
  auto p = toJSON(TRY(liveOne(s, tx, a.id)));
  auto text = TRY(withNames(tx, "project", p, {p}));
  return api::RawJSON(text + "}");
}

// Each check in turn, the first refusal answering.
Result<api::RawJSON> listProjects(const Store& s, const db::Tx& tx, const ListProjectsArgs& a) {
  // A missing limit is passed on as 0, so an explicit 0 is treated just like none.
  int limit = TRY(tools::Limit(a.limit.value_or(0)));
  const std::string person = a.person_id.value_or(""), status = a.status.value_or("");
  TRY(tools::IDs({"person_id", person}));
  // Stays empty when no status is given, which leaves the list unfiltered. "open" is no status of
  // its own and is spelled out as the three that isOpen accepts.
  std::vector<std::string> statuses;
  if (status == "open")
    statuses = {"planned", "active", "on_hold"};
  else if (isStatus(status))
    statuses = {status};
  else if (!status.empty())
    return Fail(tools::invalid({{"status", {"must be open, planned, active, on_hold, done or cancelled"}}}));
  auto spec = TRY(listSpec(statuses, person));
  // The ids come in page order and JSON keeps that order, so the projects line up with the cursor
  // for the next page.
  auto [ids, next] = TRY(api::ListIDs(tx, "", "", limit, a.cursor.value_or(""), std::move(spec)));
  auto projects = TRY(s.JSON(tx, ids));
  auto text = TRY(withNames(tx, "projects", projects, projects));
  text += ",\"next_cursor\":";
  // The last page says null and doesn't drop the key, so a caller can tell the end of the list
  // from the value.
  text += next ? TRY(api::json::Marshal(*next)) : "null";
  return api::RawJSON(text + "}");
}

}  // namespace

std::vector<tools::Tool> Store::Tools() const {
  // The tools hold this bare pointer and use it on every call, so the store must outlive them.
  const Store* s = this;
  auto get = tools::New<GetProjectArgs>(
      "get_project", "Get a project",
      "One of the owner's projects: its status, start date and deadline, description, external reference and "
      "members (people, with their roles; names maps each person id to their name). Find its id with search or "
      "list_projects first. For its notes use list_notes with project_id; for its tasks, list_tasks with project_id.",
      {{"id", "The project's id, from search or list_projects."}},
      [s](const Context&, const db::Tx& tx, const GetProjectArgs& a) { return getProject(*s, tx, a); });
  auto list = tools::New<ListProjectsArgs>(
      "list_projects", "List projects",
      "The owner's projects by name, with their members (names maps each person id to their name). Filter by "
      "status or by a member's person_id. Page with next_cursor when it isn't null.",
      {
          {"status", "Only projects with this status; open is planned, active and on hold together."},
          {"person_id", "Only projects this person is a member of."},
          {"limit", "How many, 1 to 50 (default 20)."},
          {"cursor", "next_cursor from the previous page."},
      },
      [s](const Context&, const db::Tx& tx, const ListProjectsArgs& a) { return listProjects(*s, tx, a); });
  // These values repeat what listProjects accepts, "open" included. A new status has to be added
  // here, in the refusal text there and in the description.
  return {get, list.Enum("status", {"open", "planned", "active", "on_hold", "done", "cancelled"})};
}

}  // namespace velmo::projects
