/*
 * Sends a create request and then an inbox listing through the route table, both with the
 * fixture's context, and expects the title created by the first in the body of the second, so the
 * two requests must reach the same handlers.
 */
#include "tasks/handlers.hpp"

#include <gtest/gtest.h>

#include "api/router.hpp"
#include "tasks/fixture_test.hpp"

namespace velmo::tasks {
namespace {

using testing::TasksTest;

// The route table reaches the task handlers.
TEST_F(TasksTest, RoutesReachTheHandlers) {
  api::Server server;
  server.tasks = &handlers_;
  auto routes = api::Routes(server);
  auto post = api::testing::MakeRequest("POST", "/api/v1/tasks", R"({"title":"Routed"})");
  post.ctx = ctx_;
  api::testing::Recorder w;
  routes(w, post);
  ASSERT_EQ(w.status, 201) << w.body;
  auto get = api::testing::MakeRequest("GET", "/api/v1/tasks?view=inbox", "", "");
  get.ctx = ctx_;
  api::testing::Recorder l;
  routes(l, get);
  EXPECT_EQ(l.status, 200) << l.body;
  EXPECT_NE(l.body.find("Routed"), std::string::npos);
}

}  // namespace
}  // namespace velmo::tasks
