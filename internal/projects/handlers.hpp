// The projects operations of the API: the package's handler group of the route
// table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/projects.gen.hpp"
#include "api/models/projects.gen.hpp"
#include "projects/projects.hpp"

namespace velmo::projects {

// The API operations of projects, members, events, activity and deadlines.
class Handlers final : public api::ProjectsHandlers {
 public:
  // Borrowed, not owned, and null until it is set. The member operations go straight to S->DB, so
  // it must point to a store before the first request and stay valid through the last one.
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListProjects(W& w, R& r, api::ListProjectsParams) override;
  void CreateProject(W& w, R& r, api::CreateProjectParams) override;
  void PutProjectCoverPhoto(W& w, R& r, std::string id) override;
  void PutProjectCoverUnsplash(W& w, R& r, std::string id) override;
  void DeleteProject(W& w, R& r, std::string id) override;
  void GetProject(W& w, R& r, std::string id) override;
  void UpdateProject(W& w, R& r, std::string id) override;
  void RestoreProject(W& w, R& r, std::string id, api::RestoreProjectParams) override;
  void UnpinProject(W& w, R& r, std::string id) override;
  void PinProject(W& w, R& r, std::string id) override;
  void ListProjectActivity(W& w, R& r, std::string id, api::ListProjectActivityParams) override;
  // The bound parameters go unused: the definition takes project_id and person_id from the
  // request's own query and answers a malformed id with 400.
  void ListProjectMembers(W& w, R& r, api::ListProjectMembersParams) override;
  void CreateProjectMember(W& w, R& r, api::CreateProjectMemberParams) override;
  void DeleteProjectMember(W& w, R& r, std::string id) override;
  void GetProjectMember(W& w, R& r, std::string id) override;
  // Changes the role and nothing else; a body that holds only other fields, such as person_id, is
  // answered with 400 once the membership is found.
  void UpdateProjectMember(W& w, R& r, std::string id) override;
  void ListProjectEvents(W& w, R& r, api::ListProjectEventsParams) override;
  void ListUpcomingDeadlines(W& w, R& r, api::ListUpcomingDeadlinesParams) override;
  void ListProjectLastActivity(W& w, R& r) override;
};

}  // namespace velmo::projects
