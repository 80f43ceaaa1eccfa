// The task store and its handlers over the stores' test database, with the
// events the store publishes.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/store_test.hpp"
#include "tags/tags.hpp"
#include "tasks/handlers.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks::testing {

using api::testing::Answer;
using api::testing::ClassedBolds;
using api::testing::kStart;
using api::testing::Reopening;
using api::testing::Repeat;

class TasksTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    store_.DB = db_.get();
    tags_.DB = db_.get();
    store_.Tags = &tags_;
    store_.FollowTags({&tags_.Hooks.InUse, &tags_.Hooks.Renamed, &tags_.Hooks.Deleting, &tags_.Hooks.Merging});
    handlers_.S = &store_;
    server_.tasks = &handlers_;
    store_.Hooks.Events.Add([this](const db::Tx&, const std::vector<Event>& evs) -> Status {
      events_.insert(events_.end(), evs.begin(), evs.end());
      return {};
    });
  }

  // Creates a task through the API and returns its id.
  std::string create(const std::string& json) {
    auto a = call("POST", "/api/v1/tasks", json, [&](auto& w, auto& r) { handlers_.CreateTask(w, r, {}); });
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/tasks/" + id, json, [&](auto& w, auto& r) { handlers_.UpdateTask(w, r, id); });
  }

  // Rows of the people and projects stores, as those stores would write them.
  void person(std::string_view id, std::string_view name) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES ('{}', '{}', "
                                 "lower('{}'), 0, 0)",
                                 id, name, name)));
  }
  void project(std::string_view id, std::string_view name) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO projects (id, name, name_key, sort_key, created_at, updated_at) VALUES "
                                 "('{}', '{}', lower('{}'), lower('{}'), 0, 0)",
                                 id, name, name, name)));
  }

  tags::Store tags_;
  Store store_;
  Handlers handlers_;
  std::vector<Event> events_;
};

}  // namespace velmo::tasks::testing
