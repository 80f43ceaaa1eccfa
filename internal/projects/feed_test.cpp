/*
 * Checks the merged feed of a project and the latest activity of live projects by calling the
 * handlers directly. The tests register extra sources on the fixture's store, next to the events
 * the handlers themselves write, and read the order of entries back from the kinds in the JSON.
 * Moving the clock sets the entries apart or lets them share a millisecond, which is where the
 * ranks decide.
 */
#include <gtest/gtest.h>

#include "api/models/projects.gen.hpp"
#include "projects/fixture_test.hpp"

namespace velmo::projects {
namespace {

using testing::Answer;
using testing::kAnn;
using testing::ProjectsTest;

class FeedTest : public ProjectsTest {
 protected:
  Answer feed(const std::string& id, const std::string& query = "") {
    return call("GET", "/api/v1/projects/" + id + "/activity" + query, "",
                [&](auto& w, auto& r) { handlers_.ListProjectActivity(w, r, id, {}); });
  }
  Answer latest() {
    return call("GET", "/", "", [&](auto& w, auto& r) { handlers_.ListProjectLastActivity(w, r); });
  }
  // A source of rank 1 with entries at the given times, as the tasks store supplies.
  void source(std::vector<std::int64_t> times) {
    // Applies cursor and limit itself, since the handler does not filter what a source returns.
    // The times must be given newest first, as nothing here sorts them before the limit cuts.
    store_.Activity.push_back([times](const db::Tx&, const std::string&, const std::optional<Mark>& cursor,
                                      int limit) -> Result<std::vector<Entry>> {
      std::vector<Entry> out;
      for (std::size_t i = 0; i < times.size() && int(out.size()) < limit; ++i) {
        Entry e{.Mark = {.At = times[i], .Rank = 1, .ID = fmt::format("01tttttttttttttttttttttt{:02}", i)}};
        if (cursor && !e.Mark.After(*cursor)) continue;
        e.Item.kind = api::ProjectActivityKind::Task;
        e.Item.at = FromUnixMillis(times[i]);
        out.push_back(std::move(e));
      }
      return out;
    });
  }
  // Collects each "kind" in the body, nested ones included. An event entry thus gives two strings,
  // its event's kind and then its own: "member_added", "event". The step of 8 is the length of the
  // searched text.
  static std::vector<std::string> kinds(const std::string& body) {
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = body.find("\"kind\":\"", at)) != std::string::npos;) {
      at += 8;
      out.push_back(body.substr(at, body.find('"', at) - at));
    }
    return out;
  }
  using V = std::vector<std::string>;
};

TEST_F(FeedTest, NewProjectShowsItsCreation) {
  std::string id = create(R"({"name":"Roof"})");
  auto a = feed(id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(kinds(a.body), V{"created"});
  EXPECT_TRUE(has(a.body, R"("next_cursor":null)"));
  // An id that no project has gives 404, not an empty feed.
  EXPECT_EQ(feed("01zzzzzzzzzzzzzzzzzzzzzzzz").status, 404);
}

TEST_F(FeedTest, PagesMergeSourcesInFeedOrder) {
  std::string id = create(R"({"name":"Roof"})");
  advance(1000);
  ASSERT_EQ(update(id, R"({"status":"done"})").status, 200);  // an event at start + 1000
  const std::int64_t t = testing::kStart;
  // At start + 1000 the event has rank 0 and the task rank 1, so the event must come first
  // although the times are equal.
  source({t + 1000, t + 500});  // a task at the event's very millisecond, one earlier
  std::vector<std::string> seen;
  std::string cursor;
  // Ten rounds are more than the four entries need. The bound ends the loop even if the cursor
  // does not run out, and the comparison below then fails.
  for (int page = 0; page < 10; ++page) {
    auto a = feed(id, "?limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(a.status, 200) << a.body;
    // An event entry's own kind follows its event's ("status").
    seen.push_back(kinds(a.body).back());
    cursor = member(a.body, "next_cursor");
    if (cursor.empty()) break;
  }
  EXPECT_EQ(seen, (V{"event", "task", "task", "created"}));
  // A cursor of this feed is refused by another project's.
  std::string other = create(R"({"name":"Other"})");
  // The first page leaves more entries behind, so it carries a cursor to try on the other project.
  auto first = feed(id, "?limit=1");
  auto refused = feed(other, "?limit=1&cursor=" + member(first.body, "next_cursor"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(has(refused.body, "cursor is invalid or belongs to a different listing.")) << refused.body;
}

TEST_F(FeedTest, MemberEventsOfPeopleInTheBin) {
  std::string id = create(R"({"name":"Roof"})");
  person(kAnn, "Ann");
  advance(5000);
  addMember(id, kAnn);
  EXPECT_EQ(kinds(feed(id).body), (V{"member_added", "event", "created"}));
  std::string at = member(latest().body, "last_activity_at");
  // The member event is hidden while its person is in the bin, so the feed shrinks to the creation
  // and the latest activity falls back from start + 5000 to the creation time.
  trashPerson(kAnn, true);
  EXPECT_EQ(kinds(feed(id).body), V{"created"});
  EXPECT_NE(member(latest().body, "last_activity_at"), at);
}

TEST_F(FeedTest, LatestActivityOfLiveProjects) {
  std::string a = create(R"({"name":"A"})");
  std::string gone = create(R"({"name":"Gone"})");
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, gone); }).status, 204);
  // Reports an activity seven seconds after the start, later than the creation, so it must win:
  // 12:00:07. The lambda holds a by reference and may run only while this test does.
  store_.ActivityLatest.push_back([&](const db::Tx&) -> Result<std::map<std::string, std::int64_t>> {
    return std::map<std::string, std::int64_t>{{a, testing::kStart + 7000}};
  });
  auto l = latest();
  ASSERT_EQ(l.status, 200);
  // Comparing the whole body also shows that the deleted project is absent.
  EXPECT_EQ(l.body, fmt::format(R"({{"data":[{{"last_activity_at":"2027-03-10T12:00:07.000Z","project_id":"{}"}}]}})", a) + "\n");
}

}  // namespace
}  // namespace velmo::projects
