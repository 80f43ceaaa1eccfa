// The projects' handler group of the API facade: projects, their members,
// events, activity and upcoming deadlines.
#pragma once

#include "api/routes.gen.hpp"
#include "projects/projects.hpp"

namespace velmo::projects {

// Hands each operation of the route table to Handlers; the handlers read
// their query parameters themselves, so the bound ones are not used.
class Group final : public api::ProjectsHandlers {
 public:
  // Its S must point to a store before the first request, since the handlers use it without a
  // check. The member is public so that the owner can set it.
  Handlers h;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListProjects(W& w, R& r, api::ListProjectsParams) override { h.ListProjects(w, r); }
  // Handlers returns the new project in the answer, so nothing has to be passed back here.
  void CreateProject(W& w, R& r, api::CreateProjectParams) override { h.CreateProject(w, r); }
  // The id goes on as it came from the path. Whether such a project exists is found out in
  // Handlers, within a transaction.
  void PutProjectCoverPhoto(W& w, R& r, std::string id) override { h.PutProjectCoverPhoto(w, r, id); }
  void PutProjectCoverUnsplash(W& w, R& r, std::string id) override { h.PutProjectCoverUnsplash(w, r, id); }
  void DeleteProject(W& w, R& r, std::string id) override { h.DeleteProject(w, r, id); }
  void GetProject(W& w, R& r, std::string id) override { h.GetProject(w, r, id); }
  void UpdateProject(W& w, R& r, std::string id) override { h.UpdateProject(w, r, id); }
  void RestoreProject(W& w, R& r, std::string id, api::RestoreProjectParams) override { h.RestoreProject(w, r, id); }
  void UnpinProject(W& w, R& r, std::string id) override { h.UnpinProject(w, r, id); }
  // Pinning a pinned project or unpinning an unpinned one changes nothing and still answers with
  // the project.
  void PinProject(W& w, R& r, std::string id) override { h.PinProject(w, r, id); }
  // The handler takes limit and cursor from the request, and ties the cursor to this id.
  void ListProjectActivity(W& w, R& r, std::string id, api::ListProjectActivityParams) override {
    h.ListProjectActivity(w, r, id);
  }
  void ListProjectMembers(W& w, R& r, api::ListProjectMembersParams) override { h.ListProjectMembers(w, r); }
  void CreateProjectMember(W& w, R& r, api::CreateProjectMemberParams) override { h.CreateProjectMember(w, r); }
  void DeleteProjectMember(W& w, R& r, std::string id) override { h.DeleteProjectMember(w, r, id); }
  void GetProjectMember(W& w, R& r, std::string id) override { h.GetProjectMember(w, r, id); }
  void UpdateProjectMember(W& w, R& r, std::string id) override { h.UpdateProjectMember(w, r, id); }
  // The project_id filter is read from the request's query by the handler.
  void ListProjectEvents(W& w, R& r, api::ListProjectEventsParams) override { h.ListProjectEvents(w, r); }
  void ListUpcomingDeadlines(W& w, R& r, api::ListUpcomingDeadlinesParams) override { h.ListUpcomingDeadlines(w, r); }
  // Has no parameters: the answer holds all live projects at once, without pages.
  void ListProjectLastActivity(W& w, R& r) override { h.ListProjectLastActivity(w, r); }
};

}  // namespace velmo::projects
