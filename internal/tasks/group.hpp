// The tasks' handler group of the API facade.
#pragma once

#include "api/routes.gen.hpp"
#include "tasks/tasks.hpp"

namespace velmo::tasks {

// Hands each task operation of the route table to Handlers; the handlers
// read their query parameters themselves, so the bound ones are not used.
class Group final : public api::TasksHandlers {
 public:
  // Held by value, so it lives as long as the group. Its S must point at the store before requests
  // are served.
  Handlers h;

  using W = http::ResponseWriter;
  using R = http::Request;
  // Because each method is marked override, a changed signature in the route table stops the build
  // here instead of leaving an operation without its handler.
  void ListTaskLists(W& w, R& r, api::ListTaskListsParams) override { h.ListTaskLists(w, r); }
  void CreateTaskList(W& w, R& r, api::CreateTaskListParams) override { h.CreateTaskList(w, r); }
  // The id is passed on as it came: its form and whether the list exists are left to the handler.
  void DeleteTaskList(W& w, R& r, std::string id) override { h.DeleteTaskList(w, r, id); }
  void GetTaskList(W& w, R& r, std::string id) override { h.GetTaskList(w, r, id); }
  void UpdateTaskList(W& w, R& r, std::string id) override { h.UpdateTaskList(w, r, id); }
  // Only the bound parameters are dropped; the id still has to be handed over, as the handler
  // takes it as an argument.
  void RestoreTaskList(W& w, R& r, std::string id, api::RestoreTaskListParams) override { h.RestoreTaskList(w, r, id); }
  void ListTasks(W& w, R& r, api::ListTasksParams) override { h.ListTasks(w, r); }
  void CreateTask(W& w, R& r, api::CreateTaskParams) override { h.CreateTask(w, r); }
  void DeleteTask(W& w, R& r, std::string id) override { h.DeleteTask(w, r, id); }
  void GetTask(W& w, R& r, std::string id) override { h.GetTask(w, r, id); }
  void UpdateTask(W& w, R& r, std::string id) override { h.UpdateTask(w, r, id); }
  void RestoreTask(W& w, R& r, std::string id, api::RestoreTaskParams) override { h.RestoreTask(w, r, id); }
  void GetTaskHistory(W& w, R& r, std::string id, api::GetTaskHistoryParams) override { h.GetTaskHistory(w, r, id); }
  // Stopping and starting name their task by id alone, while GetNow below takes none.
  void StopTask(W& w, R& r, std::string id) override { h.StopTask(w, r, id); }
  void StartTask(W& w, R& r, std::string id) override { h.StartTask(w, r, id); }
  void GetNow(W& w, R& r) override { h.GetNow(w, r); }
  void GetTaskSettings(W& w, R& r) override { h.GetTaskSettings(w, r); }
  void UpdateTaskSettings(W& w, R& r) override { h.UpdateTaskSettings(w, r); }
  void GetTaskCounts(W& w, R& r, api::GetTaskCountsParams) override { h.GetTaskCounts(w, r); }
  // A query parameter added to an operation later has to be read from r in its handler, as nothing
  // but the request, the response and the id gets through this class.
  void ListProjectTaskCounts(W& w, R& r) override { h.ListProjectTaskCounts(w, r); }
};

}  // namespace velmo::tasks
