/*
 * Checks where yearly key dates fall in a window of days, in which order they come and whose are
 * left out, through the package's functions and through the list operation. Rows go straight into
 * key_dates, so a test can pick its dates freely, and come back through upcomingKeyDates. Most
 * windows have a fixed first day and don't depend on today. The operation's test does, because the
 * handler starts its window at the store's today. People, calls and transactions come from the
 * PeopleTest fixture.
 */
#include <gtest/gtest.h>

#include "people/fixture_test.hpp"

namespace velmo::people {
namespace {

using namespace std::chrono;
using testing::PeopleTest;

sys_days ymd(int y, int m, int d) { return sys_days(year(y) / month(unsigned(m)) / day(unsigned(d))); }

class KeyDatesTest : public PeopleTest {
 protected:
  // Stores a key date as the save road would have, whatever today is.
  std::string dated(const std::string& person, const std::string& kind, int d, int m, std::optional<int> y = {}) {
    std::string id;
    hook([&](const db::Tx& tx) -> Status {
      id = tx.NewID();
      TRY(tx.Exec("INSERT INTO key_dates (id, person_id, kind, label, day, month, year, created_at, updated_at) VALUES "
                  "(?, ?, ?, ?, ?, ?, ?, 0, 0)",
                  id, person, kind, kind == "other" ? OptText("x") : OptText(), d, m, y));
      return {};
    });
    return id;
  }
  std::vector<upcoming> window(sys_days from, int days, std::optional<std::vector<std::string>> kinds = {}) {
    return *read([&](const db::Tx& tx) { return upcomingKeyDates(tx, from, days, kinds); });
  }
};

TEST_F(KeyDatesTest, LeapDaysYearsAndWindows) {
  std::string p = named("Leap");
  dated(p, "birthday", 29, 2, 2000);
  auto list = window(ymd(2028, 2, 20), 30);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].date, ymd(2028, 2, 29));
  EXPECT_EQ(list[0].years, 28);
  // 2027 has no 29 February, so the date moves to 1 March, and the years are still counted from
  // 2000.
  list = window(ymd(2027, 2, 20), 30);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].date, ymd(2027, 3, 1));
  EXPECT_EQ(list[0].years, 27);
  // A day later the 2027 occurrence is past, and the next one, 29 February 2028, lies far outside
  // the 30 days.
  EXPECT_TRUE(window(ymd(2027, 3, 2), 30).empty());
  // Across the year's end.
  std::string q = named("January");
  dated(q, "birthday", 5, 1, 1990);
  list = window(ymd(2026, 12, 20), 30);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].date, ymd(2027, 1, 5));
  EXPECT_EQ(list[0].years, 37);
  // Today counts; yesterday is a year away.
  std::string r = named("Today");
  dated(r, "anniversary", 10, 3);
  dated(r, "first_met", 9, 3, 2027);
  list = window(ymd(2027, 3, 10), 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].date, ymd(2027, 3, 10));
  EXPECT_FALSE(list[0].years);
  // Both ends belong to the range: first_met on the 9th and the anniversary on the 10th make 2.
  auto n = *read([&](const db::Tx& tx) { return KeyDatesBetween(tx, ymd(2027, 3, 9), ymd(2027, 3, 10)); });
  EXPECT_EQ(n, 2);
}

TEST_F(KeyDatesTest, OrderAndWhoIsLeftOut) {
  std::string b = named("Bea"), a = named("Al");
  std::string owner = me();
  std::string gone = named("Gone");
  dated(b, "birthday", 12, 3);
  dated(a, "name_day", 12, 3);
  dated(a, "birthday", 12, 3);
  dated(owner, "anniversary", 12, 3);
  dated(gone, "birthday", 12, 3);
  ASSERT_EQ(remove(gone).status, 204);
  auto list = window(ymd(2027, 3, 10), 5);
  // Five rows were stored and three remain, without the owner's and the deleted person's. On the
  // shared day Al sorts before Bea, and a birthday ranks ahead of a name day.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].personID, a);
  EXPECT_EQ(list[0].kd.kind, "birthday");
  EXPECT_EQ(list[1].kd.kind, "name_day");
  EXPECT_EQ(list[2].personID, b);
  EXPECT_EQ(window(ymd(2027, 3, 10), 5, std::vector<std::string>{"name_day"}).size(), 1u);
  // An empty list of kinds selects nothing, whereas leaving the list out, as above, selects all of
  // them.
  EXPECT_TRUE(window(ymd(2027, 3, 10), 5, std::vector<std::string>{}).empty());
  auto coming = *read([&](const db::Tx& tx) { return KeyDatesComing(tx, a, ymd(2027, 3, 10), 5); });
  ASSERT_EQ(coming.size(), 2u);
  EXPECT_EQ(coming[0].Label, "Birthday");
  EXPECT_EQ(coming[1].Label, "Name day");
}

TEST_F(KeyDatesTest, TheOperation) {
  std::string p = named("Pat");
  dated(p, "birthday", 15, 3, 2000);
  dated(p, "anniversary", 20, 3);
  dated(p, "other", 11, 5);
  const auto list = [&](const std::string& q) {
    return call("GET", "/api/v1/upcoming_key_dates" + q, "", [&](auto& w, auto& r) { handlers_.ListUpcomingKeyDates(w, r, {}); });
  };
  auto a = list("");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.rfind(R"({"data":[{"date":"2027-03-15","key_date":{)", 0), 0u) << a.body;
  EXPECT_TRUE(has(a.body, R"("person":{"avatar":null,"id":")" + p + R"(","name":"Pat"},"years":27})")) << a.body;
  EXPECT_TRUE(has(a.body, R"("years":null)")) << a.body;
  EXPECT_FALSE(has(a.body, "2027-05-11")) << a.body;
  // 11 May lies beyond the default 30 days but within 90.
  EXPECT_TRUE(has(list("?days=90").body, "2027-05-11"));
  a = list("?kind=birthday,%20anniversary");
  EXPECT_EQ(a.status, 200) << a.body;
  // %2B5 decodes to +5, so a sign is refused even before a number that is in range.
  for (std::string q : {"?days=0", "?days=91", "?days=-1", "?days=%2B5", "?days=5x"}) {
    a = list(q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_TRUE(has(a.body, "days must be a whole number from 1 to 90.")) << q << a.body;
  }
  for (std::string q : {"?kind=birthday,cake", "?kind=", "?kind[]=birthday"}) {
    a = list(q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_TRUE(has(a.body, "kind must be a comma-separated list of birthday, anniversary, work_anniversary, "
                            "first_met, name_day, memorial, other."))
        << q << a.body;
  }
  // 15 and 20 March are the two ends of the range, and both count.
  auto between = *read([&](const db::Tx& tx) { return store_.KeyDatesBetweenJSON(tx, ymd(2027, 3, 15), ymd(2027, 3, 20)); });
  EXPECT_EQ(between.size(), 2u);
}

}  // namespace
}  // namespace velmo::people
