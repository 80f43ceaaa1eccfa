/*
 * Changes projects through the handlers while moving the test clock, then reads the project_events
 * table to see which rows the merging left. The histories are compared as short from>to strings,
 * so one vector shows both the values and their order. The last test calls the list handler and
 * checks its project filter and its answer to a malformed id.
 */
#include <gtest/gtest.h>

#include "projects/fixture_test.hpp"

namespace velmo::projects {
namespace {

using testing::ProjectsTest;

constexpr std::int64_t kMinute = 60000;

class EventsTest : public ProjectsTest {
 protected:
  // A null value is written as "-", so "->2025-03-01" is a deadline set where none was. The query
  // covers the events of all projects, which is why the tests using it create just one.
  std::vector<std::string> events(const std::string& kind) {
    std::vector<std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT coalesce(from_value, '-') || '>' || coalesce(to_value, '-') FROM project_events "
                               "WHERE kind = ? ORDER BY created_at, id",
                               kind));
      while (TRY(rows.Next())) {
        std::string s;
        TRY(rows.Scan(s));
        out.push_back(s);
      }
      return {};
    });
    EXPECT_TRUE(st);
    return out;
  }
  using V = std::vector<std::string>;
};

TEST_F(EventsTest, QuickChangesMerge) {
  std::string id = create(R"({"name":"Roof"})");
  ASSERT_EQ(update(id, R"({"status":"on_hold"})").status, 200);
  // Kept to show below that merging replaces the row instead of updating it.
  std::string first = one<std::string>("SELECT id FROM project_events");
  advance(6 * kMinute);
  ASSERT_EQ(update(id, R"({"status":"done"})").status, 200);
  EXPECT_EQ(events("status"), V{"active>done"});
  EXPECT_EQ(tombstones("project_event", first), 1);
  EXPECT_NE(one<std::string>("SELECT id FROM project_events"), first);
  advance(10 * kMinute);  // exactly ten minutes still merges
  // The merged row dates from minute six, not from the first change, so exactly 600000 ms have
  // passed. Its start was active, hence nothing is left.
  ASSERT_EQ(update(id, R"({"status":"active"})").status, 200);
  EXPECT_EQ(events("status"), V{});
  ASSERT_EQ(update(id, R"({"status":"planned"})").status, 200);
  // 660000 ms is past the window, so the next change gets its own row.
  advance(11 * kMinute);
  ASSERT_EQ(update(id, R"({"status":"done"})").status, 200);
  EXPECT_EQ(events("status"), (V{"active>planned", "planned>done"}));
  EXPECT_TRUE(has(get(id).body, R"("status_changed_at":")"));
}

TEST_F(EventsTest, DeadlinesAndStatusInOneSave) {
  std::string id = create(R"({"name":"Roof"})");
  ASSERT_EQ(update(id, R"({"deadline":"2025-03-01","status":"on_hold"})").status, 200);
  EXPECT_EQ(one<std::string>("SELECT kind FROM project_events ORDER BY seq LIMIT 1"), "status");
  EXPECT_EQ(events("deadline"), V{"->2025-03-01"});
  // Clearing the deadline undoes the event just written, while the status event, being of another
  // kind, stays.
  ASSERT_EQ(update(id, R"({"deadline":null})").status, 200);
  EXPECT_EQ(events("deadline"), V{});
  EXPECT_EQ(events("status"), V{"active>on_hold"});
  advance(11 * kMinute);
  ASSERT_EQ(update(id, R"({"deadline":"2025-04-01"})").status, 200);
  advance(11 * kMinute);
  // An empty string clears the deadline as null does, and the event stores null.
  ASSERT_EQ(update(id, R"({"deadline":""})").status, 200);
  EXPECT_EQ(events("deadline"), (V{"->2025-04-01", "2025-04-01>-"}));
}

TEST_F(EventsTest, ListFiltersByProject) {
  std::string a = create(R"({"name":"A"})");
  std::string b = create(R"({"name":"B"})");
  ASSERT_EQ(update(a, R"({"status":"done"})").status, 200);
  // Both projects have an event of the same kind and values, so just the ids can tell whether the
  // filter worked.
  ASSERT_EQ(update(b, R"({"status":"done"})").status, 200);
  auto listed = call("GET", "/api/v1/project_events?project_id=" + a, "",
                     [&](auto& w, auto& r) { handlers_.ListProjectEvents(w, r, {}); });
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(has(listed.body, R"("from":"active")") && has(listed.body, R"("kind":"status")")) << listed.body;
  EXPECT_TRUE(has(listed.body, a) && !has(listed.body, b));
  auto bad = call("GET", "/api/v1/project_events?project_id=x", "",
                  [&](auto& w, auto& r) { handlers_.ListProjectEvents(w, r, {}); });
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(has(bad.body, "project_id must be an id."));
}

}  // namespace
}  // namespace velmo::projects
