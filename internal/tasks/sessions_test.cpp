/*
 * Checks when work sessions end: at a stop time, at the task's expiry, when another task is
 * started or when the task is completed. The first test calls StopTime::at directly with fixed
 * days around clock changes. The others set the fixture's clock, create and start tasks through
 * the handlers, move the clock on and then read the session's end from the database. Expected
 * instants are written in UTC, so a local time has to be converted before it is compared. Several
 * tests act well after the due moment, to show that the recorded end is the due moment and not the
 * time of the call.
 */
#include <gtest/gtest.h>

#include <date/tz.h>

#include "tasks/fixture_test.hpp"

namespace velmo::tasks {
namespace {

using testing::TasksTest;

// Milliseconds since 1970, the unit in which sessions and tasks store their times.
std::int64_t utc(int y, int mo, int d, int h, int mi) {
  using namespace std::chrono;
  return (sys_days(year(y) / mo / d) + hours(h) + minutes(mi)).time_since_epoch() / milliseconds(1);
}

// Each day is given by an instant around its local noon, well away from the clock change, so it
// names the date without doubt. In the first Berlin change case 02:30 doesn't exist, and the
// wanted 01:00 UTC is 03:00 local. In the second it occurs twice, and 00:30 UTC is the first.
TEST(StopTimes, MomentOnADay) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  const auto* ny = date::locate_zone("America/New_York");
  struct Case {
    const char* what;
    const date::time_zone* zone;
    int minute;
    std::int64_t day;
    std::int64_t want;
  } cases[] = {
      {"ordinary day", berlin, 18 * 60, utc(2027, 3, 10, 12, 0), utc(2027, 3, 10, 17, 0)},
      {"clocks forward 02:00 -> 03:00: 02:30 stops at 03:00", berlin, 2 * 60 + 30, utc(2027, 3, 28, 12, 0),
       utc(2027, 3, 28, 1, 0)},
      {"clocks back 03:00 -> 02:00: the first 02:30", berlin, 2 * 60 + 30, utc(2027, 10, 31, 12, 0),
       utc(2027, 10, 31, 0, 30)},
      {"after the change", berlin, 4 * 60, utc(2027, 10, 31, 12, 0), utc(2027, 10, 31, 3, 0)},
      {"New York forward", ny, 2 * 60 + 15, utc(2027, 3, 14, 16, 0), utc(2027, 3, 14, 7, 0)},
      {"New York back: the first 01:30", ny, 90, utc(2027, 11, 7, 16, 0), utc(2027, 11, 7, 5, 30)},
      {"midnight", ny, 0, utc(2027, 11, 7, 16, 0), utc(2027, 11, 7, 4, 0)},
  };
  // The second field, the time the stop was added, can be 0 because StopTime::at doesn't read it.
  for (const auto& c : cases) EXPECT_EQ((StopTime{c.minute, 0}.at(c.day, c.zone)), c.want) << c.what;
}

class NowTest : public TasksTest {
 protected:
  testing::Answer start(const std::string& id) {
    return call("PUT", "/", "", [&](auto& w, auto& r) { handlers_.StartTask(w, r, id); });
  }
  testing::Answer now() {
    return call("GET", "/api/v1/now", "", [&](auto& w, auto& r) { handlers_.GetNow(w, r); });
  }
  testing::Answer stopTimes(const std::string& body) {
    return call("PATCH", "/", body, [&](auto& w, auto& r) { handlers_.UpdateTaskSettings(w, r); });
  }
  // max skips sessions that are still open, so -1 means that none of the task's sessions has
  // ended. For a task started more than once it gives the latest end.
  std::int64_t endedAt(const std::string& id) {
    return one<std::int64_t>("SELECT coalesce(max(ended_at), -1) FROM task_sessions WHERE task_id = ?", id);
  }
};

TEST_F(NowTest, StopTimeAddedLaterEndsOnlyAfterItWasAdded) {
  at(utc(2027, 3, 10, 17, 0));
  std::string id = create(R"({"title":"Write"})");
  ASSERT_EQ(start(id).status, 200);
  at(utc(2027, 3, 10, 18, 30));
  ASSERT_EQ(stopTimes(R"({"now_stop_times":["18:00"]})").status, 200);  // added after 18:00 today
  // The 18:00 of 10 March lies after the session's start but before the stop was added at 18:30,
  // so this sweep must leave the session open.
  at(utc(2027, 3, 11, 9, 0));
  ASSERT_TRUE(store_.Sweep(ctx_));
  EXPECT_EQ(endedAt(id), -1);
  at(utc(2027, 3, 11, 19, 0));
  // No sweep runs between moving the clock and this request, so asking for the current task must
  // itself apply the stop. The end is 18:00, not the 19:00 of the request.
  auto n = now();
  EXPECT_NE(n.body.find("\"data\":null"), std::string::npos) << n.body;
  EXPECT_EQ(endedAt(id), utc(2027, 3, 11, 18, 0));
}

TEST_F(NowTest, StopsAtTheStopTimeAcrossDaylightSaving) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  store_.Today = [berlin](const db::Tx& tx) { return zones::TodayIn(berlin, tx.Now()); };
  at(utc(2027, 3, 27, 10, 0));
  ASSERT_EQ(stopTimes(R"({"now_stop_times":["02:30","18:00"]})").status, 200);
  // 20:00 UTC is 21:00 in Berlin, past that day's 18:00, so the next stop is 02:30 on the 28th.
  // The clock skips that reading, which moves the stop to 01:00 UTC.
  at(utc(2027, 3, 27, 20, 0));  // after 18:00 local
  std::string id = create(R"({"title":"Late"})");
  ASSERT_EQ(start(id).status, 200);
  auto n = now();
  EXPECT_NE(n.body.find("\"stops_at\":\"2027-03-28T01:00:00.000Z\""), std::string::npos) << n.body;
  at(utc(2027, 3, 28, 8, 0));
  ASSERT_TRUE(store_.Sweep(ctx_));
  EXPECT_EQ(endedAt(id), utc(2027, 3, 28, 1, 0));  // 03:00 local, when the clock jumped past 02:30
}

TEST_F(NowTest, ExpiryEndsTheSessionAndArchives) {
  const auto* ny = date::locate_zone("America/New_York");
  store_.Today = [ny](const db::Tx& tx) { return zones::TodayIn(ny, tx.Now()); };
  // New York is five hours behind UTC on this date, so 10 March ends there at 05:00 UTC on the
  // 11th. The sweeps at 04:59 and 06:00 fall on either side of that moment.
  std::string id = create(R"({"title":"Expiring","expires_on":"2027-03-10"})");
  ASSERT_EQ(start(id).status, 200);
  EXPECT_NE(now().body.find("\"stops_at\":\"2027-03-11T05:00:00.000Z\""), std::string::npos);
  // Creating and starting the task may have raised events; clearing them leaves only the sweeps'
  // to count.
  events_.clear();
  at(utc(2027, 3, 11, 4, 59));
  ASSERT_TRUE(store_.Sweep(ctx_));
  EXPECT_EQ(one<std::string>("SELECT status FROM tasks WHERE id = ?", id), "open");
  at(utc(2027, 3, 11, 6, 0));
  ASSERT_TRUE(store_.Sweep(ctx_));
  EXPECT_EQ(one<std::string>("SELECT status FROM tasks WHERE id = ?", id), "archived");
  EXPECT_EQ(one<std::int64_t>("SELECT archived_at FROM tasks WHERE id = ?", id), utc(2027, 3, 11, 5, 0));
  EXPECT_EQ(endedAt(id), utc(2027, 3, 11, 5, 0));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Type, "task.expired");
}

TEST_F(NowTest, StartRulesAndSettings) {
  std::string a = create(R"({"title":"A","start_on":"2027-03-20"})");
  std::string b = create(R"({"title":"B"})");
  ASSERT_EQ(start(a).status, 200);
  // Starting a task planned for 20 March pulls its start date back to the current day.
  EXPECT_EQ(one<std::string>("SELECT start_on FROM tasks WHERE id = ?", a), "2027-03-10");
  auto ua = one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", a);
  // The clock moves on a second so that an unwanted write to updated_at would show.
  advance(1000);
  ASSERT_EQ(start(a).status, 200);  // already Now: nothing changes
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", a), ua);
  ASSERT_EQ(start(b).status, 200);
  // Starting B ends A's session at the current time, one second after the fixture's start, so only
  // one task is being worked on.
  EXPECT_EQ(endedAt(a), testing::kStart + 1000);
  ASSERT_EQ(update(b, R"({"status":"completed"})").status, 200);
  EXPECT_NE(endedAt(b), -1);
  auto closed = start(b);
  EXPECT_EQ(closed.status, 422);
  EXPECT_NE(closed.body.find("A closed task can't be worked on."), std::string::npos) << closed.body;
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {R"({"now_stop_times":["18:00","07:05"]})", 200, R"(["07:05","18:00"])"},
      {R"({"now_stop_times":["7:05"]})", 422, "Now stop times must be times like 18:00."},
      {R"({"now_stop_times":["24:00"]})", 422, "must be times like 18:00"},
      {R"({"now_stop_times":[5]})", 422, "must be times like 18:00"},
      {R"({"now_stop_times":["07:00","07:00"]})", 422, "can't include a time twice"},
      {R"({"now_stop_times":["a","b","c","d","e","f","g","h","i","j","k","l","m"]})", 422,
       "can't have more than 12 times"},
      {R"({"other":1})", 400, "task_settings is missing or invalid."},
      {R"({"now_stop_times":null})", 200, R"("now_stop_times":[])"},
  };
  // The cases share one store and run in order. The first shows that times come back sorted. The
  // list of thirteen letters is refused for its length although none of them is a time, so the
  // count is checked before the format.
  for (const auto& c : cases) {
    auto r = stopTimes(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.needle), std::string::npos) << c.body << " " << r.body;
  }
}

}  // namespace
}  // namespace velmo::tasks
