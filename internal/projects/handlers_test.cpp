/*
 * Calls the project handlers directly, without routing, and checks status codes, response bodies
 * and stored rows. The projects come from the fixture's create helper, and the ids it returns are
 * searched for in later answers. The tests cover the list's filters, order and cursors, the pin
 * operations, and calls made through the generated base class.
 */
#include <gtest/gtest.h>

#include "api/handlers/projects.gen.hpp"
#include "api/models/projects.gen.hpp"
#include "projects/fixture_test.hpp"
#include "projects/handlers.hpp"

namespace velmo::projects {
namespace {

using testing::Answer;
using testing::kAnn;
using testing::ProjectsTest;

class HandlersTest : public ProjectsTest {
 protected:
  Answer pin(const std::string& id, bool on) {
    return call(on ? "PUT" : "DELETE", "/", "", [&](auto& w, auto& r) {
      on ? handlers_.PinProject(w, r, id) : handlers_.UnpinProject(w, r, id);
    });
  }
};

TEST_F(HandlersTest, ListFiltersAndOrders) {
  // The three are created as Beta, alpha, Gamma but expected as alpha, Beta, Gamma. A plain byte
  // comparison would put the lower-case alpha last.
  std::string b = create(R"({"name":"Beta","status":"planned"})");
  std::string a = create(R"({"name":"alpha"})");
  std::string c = create(R"({"name":"Gamma","status":"done"})");
  person(kAnn, "Ann");
  addMember(c, kAnn);

  auto all = list("");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_LT(all.body.find(a), all.body.find(b));
  EXPECT_LT(all.body.find(b), all.body.find(c));
  // %20 decodes to a space, so a blank after the comma must be tolerated; an empty entry, as in
  // the refused cases below, must not.
  auto two = list("?status=planned,%20done");
  EXPECT_TRUE(has(two.body, b) && has(two.body, c) && !has(two.body, a)) << two.body;
  for (const char* bad : {"?status=open", "?status=", "?status=active,,done"}) {
    auto refused = list(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(has(refused.body, "status must be a comma-separated list of planned, active, on_hold, done, cancelled."))
        << refused.body;
  }
  EXPECT_TRUE(has(list(fmt::format("?person_id={}", kAnn)).body, c));
  EXPECT_EQ(list("?person_id=nope").status, 400);
  // The membership row stays, but with its person in the bin the filter matches no project.
  trashPerson(kAnn, true);
  EXPECT_TRUE(has(list(fmt::format("?person_id={}", kAnn)).body, R"("data":[])"));

  // A cursor of one filter is refused by another.
  auto page = list("?limit=1&status=planned,active");
  std::string cursor = member(page.body, "next_cursor");
  ASSERT_FALSE(cursor.empty()) << page.body;
  EXPECT_EQ(list("?limit=1&status=planned,active&cursor=" + cursor).status, 200);
  // Dropping active changes the filter, so the cursor that just worked must now give 400.
  EXPECT_EQ(list("?limit=1&status=planned&cursor=" + cursor).status, 400);
}

TEST_F(HandlersTest, PinsKeepTheirFirstTime) {
  std::string id = create(R"({"name":"Roof"})");
  auto first = pin(id, true);
  ASSERT_EQ(first.status, 200) << first.body;
  std::string at = member(first.body, "pinned_at");
  // Moves the clock so that a second pin that wrote a new time would show.
  advance(5000);
  auto again = pin(id, true);
  EXPECT_EQ(member(again.body, "pinned_at"), at);
  EXPECT_TRUE(has(again.body, R"("pinned":true)"));
  EXPECT_TRUE(has(pin(id, false).body, R"("pinned":false,"pinned_at":null)"));
  EXPECT_EQ(pin(id, false).status, 200);
  // Pinning and unpinning leave no trace in the project's event history.
  EXPECT_EQ(count("SELECT count(*) FROM project_events"), 0);
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, id); }).status, 204);
  EXPECT_EQ(pin(id, true).status, 404);
  EXPECT_EQ(get(id).status, 404);
  EXPECT_EQ(update(id, R"({"name":"x"})").status, 404);
  EXPECT_EQ(call("PUT", "/", "", [&](auto& w, auto& r) { handlers_.PutProjectCoverPhoto(w, r, id); }).status, 404);
}

TEST_F(HandlersTest, GroupReachesTheHandlers) {
  // Going through the base reference shows that the overrides are reached by virtual dispatch.
  api::ProjectsHandlers& g = handlers_;
  auto a = call("POST", "/", R"({"name":"Roof"})",
                [&](auto& w, auto& r) { g.CreateProject(w, r, api::CreateProjectParams{}); });
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(call("GET", "/", "", [&](auto& w, auto& r) { g.ListProjectLastActivity(w, r); }).status, 200);
}

}  // namespace
}  // namespace velmo::projects
