/*
 * Sends requests through the route table, where the fixture's helpers call the handler methods
 * directly, to show that the paths for people, person links and upcoming key dates arrive at the
 * handlers and their store.
 */
#include "people/handlers.hpp"

#include <gtest/gtest.h>

#include "api/router.hpp"
#include "people/fixture_test.hpp"

namespace velmo::people {
namespace {

using testing::PeopleTest;

// The route table reaches the people handlers.
TEST_F(PeopleTest, RoutesReachTheHandlers) {
  api::Server server;
  server.people = &handlers_;
  auto routes = api::Routes(server);
  const auto send = [&](std::string method, std::string target, std::string body) {
    // The content type is set only when there is a body, so the GET requests carry none.
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body), body.empty() ? "" : "application/json");
    r.ctx = ctx_;
    api::testing::Recorder w;
    routes(w, r);
    return std::pair{w.status, w.body};
  };
  // The list request below looks for this person, so the creation has to come first.
  auto [created, body] = send("POST", "/api/v1/people", R"({"name":"Routed"})");
  ASSERT_EQ(created, 201) << body;
  auto [listed, list] = send("GET", "/api/v1/people", "");
  EXPECT_EQ(listed, 200) << list;
  EXPECT_TRUE(has(list, "Routed"));
  auto [bad, answer] = send("GET", "/api/v1/person_links?person_id=nope", "");
  EXPECT_EQ(bad, 400) << answer;
  // The message is checked too, as the status alone wouldn't show that person_id was the reason.
  EXPECT_TRUE(has(answer, "must be a person id")) << answer;
  auto [upcoming, dates] = send("GET", "/api/v1/upcoming_key_dates?days=7", "");
  EXPECT_EQ(upcoming, 200) << dates;
}

}  // namespace
}  // namespace velmo::people
