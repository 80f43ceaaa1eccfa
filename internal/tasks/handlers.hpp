// The task operations of the API: the tasks' handler group of the route
// table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/tasks.gen.hpp"
#include "api/models/tasks.gen.hpp"
#include "tasks/tasks.hpp"

namespace velmo::tasks {

// Tasks, task lists, Now, the task settings, counts and history. Each
// operation decodes its input, runs the lazy sweep, does its work and
// renders its answer in one transaction, and answers.
class Handlers final : public api::TasksHandlers {
 public:
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListTaskLists(W& w, R& r, api::ListTaskListsParams p) override;
  void CreateTaskList(W& w, R& r, api::CreateTaskListParams) override;
  void DeleteTaskList(W& w, R& r, std::string id) override;
  void GetTaskList(W& w, R& r, std::string id) override;
  void UpdateTaskList(W& w, R& r, std::string id) override;
  void RestoreTaskList(W& w, R& r, std::string id, api::RestoreTaskListParams) override;
  void ListTasks(W& w, R& r, api::ListTasksParams p) override;
  void CreateTask(W& w, R& r, api::CreateTaskParams) override;
  void DeleteTask(W& w, R& r, std::string id) override;
  void GetTask(W& w, R& r, std::string id) override;
  void UpdateTask(W& w, R& r, std::string id) override;
  void RestoreTask(W& w, R& r, std::string id, api::RestoreTaskParams) override;
  void GetTaskHistory(W& w, R& r, std::string id, api::GetTaskHistoryParams) override;
  void StopTask(W& w, R& r, std::string id) override;
  void StartTask(W& w, R& r, std::string id) override;
  void GetNow(W& w, R& r) override;
  void GetTaskSettings(W& w, R& r) override;
  void UpdateTaskSettings(W& w, R& r) override;
  void GetTaskCounts(W& w, R& r, api::GetTaskCountsParams p) override;
  void ListProjectTaskCounts(W& w, R& r) override;
};

}  // namespace velmo::tasks
