// The owner's day: its date in the owner's zone, the week's start of the
// notes count, and the today tool's answer around the day's events.
#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include "api/models/shared.gen.hpp"
#include "api/store_test.hpp"
#include "projects/projects.hpp"
#include "people/people.hpp"
#include "tasks/tasks.hpp"
#include "today/today.hpp"
#include "tools/tools.hpp"
#include "zones/today.hpp"

namespace velmo::today {
namespace {

using api::testing::kStart;  // 2027-03-10 12:00 UTC
using W = api::ServerInterfaceWrapper;

// Puts the stores and the handler on the test database, with the owner's zone fixed so that the
// local date can run ahead of the UTC one.
class Today : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this check keeps the
    // lines below from running on a half-made fixture.
    if (HasFatalFailure()) return;
    tasks_.DB = projects_.DB = people_.DB = db_.get();
    // Athens is two hours ahead of UTC in March.
    tasks_.Today = [](const db::Tx& tx) { return zones::TodayIn(date::locate_zone("Europe/Athens"), tx.Now()); };
    handlers_.DB = db_.get();
    handlers_.Tasks = &tasks_;
    handlers_.Projects = &projects_;
    server_.today = &handlers_;
  }
  tasks::Store tasks_;
  projects::Store projects_;
  people::Store people_;
  Handlers handlers_;
};

TEST_F(Today, TheDayIsTheOwnersDate) {
  // 23:30 UTC is 01:30 on the 11th in Athens.
  advance((11 * 60 + 30) * 60'000);
  // This week starts at 00:00 on the 5th in Athens, 22:00 UTC on the 4th.
  const std::int64_t weekStart = kStart - (5 * 24 + 14) * 3'600'000LL;
  // One note lies exactly on the week's start and one a second before it, so the expected
  // notes_this_week of 1 shows that the start itself is included.
  ASSERT_TRUE(exec(fmt::format(
      "INSERT INTO notes (id, title, edited_at, created_at, updated_at) VALUES "
      "('01hnote000000000000000000a', 'On the start', {0}, 0, 0), ('01hnote000000000000000000b', 'Before', {1}, 0, 0)",
      weekStart, weekStart - 1000)));
  // The 25th is exactly 14 days after the 11th, which tests the included last day. The 10th is
  // overdue only by the Athens date, since in UTC it is still the 10th.
  ASSERT_TRUE(exec("INSERT INTO projects (id, name, name_key, sort_key, status, deadline, created_at, updated_at) VALUES "
                   "('01hproject000000000000000a', 'Edge', 'edge', 'edge', 'active', '2027-03-25', 0, 0), "
                   "('01hproject000000000000000b', 'Late', 'late', 'late', 'active', '2027-03-10', 0, 0)"));
  // The unknown query parameter must not fail the request, unlike an unknown argument of the tool.
  auto a = bound("GET", "/api/v1/today?unknown=1", "", &W::GetToday);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"data":{"date":"2027-03-11","deadlines_in_fortnight":1,"key_dates_in_fortnight":0,)"
                    R"("notes_this_week":1,"overdue_deadlines":1,"pinned_notes":0,"tasks_due_not_today":0,)"
                    R"("tasks_inbox":0,"tasks_today":0}})" "\n");
}

TEST_F(Today, TheToolJoinsTheDaysEvents) {
  std::vector<std::chrono::sys_days> asked;
  Sources s{.Tasks = &tasks_, .People = &people_, .Projects = &projects_};
  // Takes the sources by value, so setting Events on s later does not change a registry built
  // earlier.
  auto reg = [&](Sources src) { return tools::NewRegistry(*db_, {Tool(std::move(src))}); };

  // The clock stands at kStart here, 14:00 in Athens, so the date is the 10th. The empty argument
  // text counts as an empty object.
  auto bare = reg(s).Call(ctx_, "today", "");
  ASSERT_TRUE(bare) << bare.error().Text();
  // The searched texts span neighbouring keys, so they also pin the order in which the tool adds
  // them.
  EXPECT_NE(bare->text.find(R"("time_zone":"Europe/Athens","today":"2027-03-10")"), std::string::npos) << bare->text;
  EXPECT_NE(bare->text.find(R"("me":null,"events":[],"key_dates":[])"), std::string::npos) << bare->text;

  s.Events = [&](const db::Tx&, std::chrono::sys_days d)
      -> Result<std::pair<std::vector<api::CalendarEvent>, std::map<std::string, std::string>>> {
    asked.push_back(d);
    api::CalendarEvent e;
    e.key = e.link_key = "k1";
    e.title = "Standup";
    return std::pair{std::vector{e}, std::map<std::string, std::string>{{"velmo", "My Velmo Calendar"}}};
  };
  auto r = reg(s);
  auto got = r.Call(ctx_, "today", "{}");
  ASSERT_TRUE(got) << got.error().Text();
  // A single entry shows that the events were asked for once, with the owner's date.
  EXPECT_EQ(asked, std::vector{std::chrono::sys_days(std::chrono::year(2027) / 3 / 10)});
  EXPECT_NE(got->text.find(R"("velmo":"My Velmo Calendar")"), std::string::npos) << got->text;
  EXPECT_NE(got->text.find(R"("title":"Standup")"), std::string::npos) << got->text;
  EXPECT_NE(got->text.find(R"("counts":{"date":"2027-03-10",)"), std::string::npos) << got->text;

  // The refusal comes from the schema check, before the tool's own function is reached.
  auto refused = r.Call(ctx_, "today", R"({"day":"2027-03-10"})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("day isn't an argument of this tool"), std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace velmo::today
