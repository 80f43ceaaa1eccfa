/*
 * Checks how deadlines are worded, which ones are listed as upcoming, how they are counted and
 * which dates reach the calendar. The wording tests pass their own today to Deadline. The others
 * store projects through the fixture, with the store's Today fixed at 10 March 2027, so the
 * distances between dates stay the same whenever the tests run.
 */
#include <gtest/gtest.h>

#include "api/models/shared.gen.hpp"
#include "projects/fixture_test.hpp"

namespace velmo::projects {
namespace {

using testing::Answer;
using testing::ProjectsTest;

using namespace std::chrono;

sys_days ymd(int y, unsigned m, unsigned d) { return sys_days(year(y) / month(m) / std::chrono::day(d)); }

TEST(Deadline, Texts) {
  const sys_days today = ymd(2027, 3, 10);  // a Wednesday
  struct Case {
    // The cases sit on both sides of each change of wording: 6 days still name the weekday and 7
    // are counted, 60 are still counted and 61 give the full date.
    int days;
    const char* longText;
    const char* shortText;
  } cases[] = {
      {-3, "Overdue by 3 days", "Overdue"}, {-1, "Overdue by 1 day", "Overdue"},  {0, "Due today", "Today"},
      {1, "Due tomorrow", "Tomorrow"},       {6, "Due Tuesday", "16 Mar"},         {7, "Due in 7 days", "17 Mar"},
      {60, "Due in 60 days", "9 May"},       {61, "Due 10 May 2027", "10 May"},    {300, "Due 4 Jan 2028", "4 Jan 2028"},
  };
  for (const auto& c : cases) {
    Deadline d{today + days(c.days)};
    EXPECT_EQ(d.LongText(today), c.longText) << c.days;
    EXPECT_EQ(d.ShortText(today), c.shortText) << c.days;
  }
  // Across New Year the short form stays short within 60 days.
  EXPECT_EQ(Deadline{ymd(2028, 1, 4)}.ShortText(ymd(2027, 12, 25)), "4 Jan");
  // This is 61 days ahead, one past the border, so the year comes back.
  EXPECT_EQ(Deadline{ymd(2028, 2, 24)}.ShortText(ymd(2027, 12, 25)), "24 Feb 2028");
}

class DeadlinesTest : public ProjectsTest {
 protected:
  void SetUp() override {
    ProjectsTest::SetUp();
    store_.Today = [](const db::Tx&) { return zones::Today{ymd(2027, 3, 10), nullptr}; };
  }
  Answer upcoming(const std::string& query) {
    return call("GET", "/api/v1/upcoming_deadlines" + query, "",
                [&](auto& w, auto& r) { handlers_.ListUpcomingDeadlines(w, r, {}); });
  }
};

TEST_F(DeadlinesTest, UpcomingAndCounts) {
  std::string overdue = create(R"({"name":"Late","deadline":"2027-03-01"})");
  std::string today = create(R"({"name":"Now","deadline":"2027-03-10"})");
  std::string soon = create(R"({"name":"Soon","deadline":"2027-04-05"})");
  std::string far = create(R"({"name":"Far","deadline":"2027-06-01"})");
  // A done project is not open, so its past deadline must not raise the overdue count to 2.
  create(R"({"name":"Done","deadline":"2027-03-02","status":"done"})");
  auto a = upcoming("");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_LT(a.body.find(overdue), a.body.find(today));
  EXPECT_LT(a.body.find(today), a.body.find(soon));
  // 1 June is 83 days ahead, outside the 30 days that apply without parameters.
  EXPECT_FALSE(has(a.body, far));
  EXPECT_TRUE(has(a.body, R"({"date":"2027-03-01","overdue":true,)"));
  EXPECT_TRUE(has(a.body, R"({"date":"2027-03-10","overdue":false,)"));
  // A limit alone drops the 30 days, so the project 83 days ahead appears. The four open projects
  // just fit the limit.
  auto limited = upcoming("?limit=4");
  EXPECT_TRUE(has(limited.body, far)) << limited.body;
  // Besides the values on either side of the range, a plus sign and a trailing letter are refused
  // too.
  for (const char* bad : {"?days=0", "?days=91", "?days=+5", "?days=5d"}) {
    auto r = upcoming(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(has(r.body, "days must be a whole number from 1 to 90.")) << bad;
  }
  EXPECT_EQ(upcoming("?limit=101").status, 400);
  DeadlineCount c;
  hook([&](const db::Tx& tx) -> Status {
    c = TRY(store_.DeadlineCounts(tx, ymd(2027, 3, 10)));
    return {};
  });
  // The fortnight holds the deadline of 10 March; 5 April is 26 days ahead and falls outside.
  EXPECT_EQ(c.InFortnight, 1);
  EXPECT_EQ(c.Overdue, 1);
}

TEST_F(DeadlinesTest, CalendarDates) {
  // Start and deadline share a day, so the project gives two entries and their order rests on the
  // kind.
  std::string both = create(R"({"name":"Both","start_date":"2027-03-12","deadline":"2027-03-12"})");
  create(R"({"name":"Outside","deadline":"2027-05-12"})");
  std::vector<api::CalendarProjectDate> dates;
  bool started = false;
  hook([&](const db::Tx& tx) -> Status {
    dates = TRY(store_.DatesBetween(tx, ymd(2027, 3, 1), ymd(2027, 3, 31)));
    started = TRY(Started(tx));
    return {};
  });
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_EQ(dates[0].kind.str(), "deadline");
  EXPECT_EQ(dates[1].kind.str(), "start");
  EXPECT_EQ(dates[0].project.id, both);
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace velmo::projects
