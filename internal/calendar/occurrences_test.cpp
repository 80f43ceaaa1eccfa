// The range view and the day's events against python3-recurring-ical-events,
// over iCalendar files that nobody here wrote (the test files Debian ships
// with python3-icalendar and evolution-data-server-tests) plus two own
// entries: for a window of 42 days from each file's first start, in
// Berlin, both must list the same occurrences (start and title).
#include <boost/json.hpp>
#include <date/tz.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "api/models/shared.gen.hpp"
#include "calendar/fixture_test.hpp"
#include "calendar/reads.hpp"
#include "calendar/realfiles_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::calendar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using Listed = std::vector<std::pair<std::string, std::string>>;  // start, title

// Where the lists differ on purpose: the case ("file" or "file, day") and why.
const std::map<std::string, std::string>& differences() {
  // A floating start is read in the owner's zone here, as a clock reading
  // of the owner's day; python3-recurring-ical-events reads it as UTC. The
  // file also excludes instances of its floating start by UTC dates, which
  // name no instance of a floating start, so here they stay.
  static const std::string floating =
      "a floating DTSTART is read in the owner's zone, not as UTC, and UTC EXDATEs exclude no floating instance";
  static const std::map<std::string, std::string> m = {
      {"recurrence.ics", floating},
      {"recurrence.ics, day", floating},
  };
  return m;
}

std::string startKey(const api::CalendarEvent& e) {
  if (e.all_day) return e.start_on ? e.start_on->Format() : "";
  const auto t = floor<seconds>(e.starts_at ? e.starts_at->Millis() : Time{});
  return date::format("%Y%m%dT%H%M%SZ", t);
}

Listed listed(const std::vector<api::CalendarEvent>& events) {
  Listed out;
  for (const auto& e : events) out.emplace_back(startKey(e), e.title);
  std::sort(out.begin(), out.end());
  return out;
}

struct testCase {
  std::string name, file, extra, from, to;
  Listed ours;
};

class Occurrences : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    if (HasFatalFailure()) return;
    store_.Zone = [](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone("Europe/Berlin"); };
    feed_ = addFeed("Files");
  }

  // Stores the file's events in the feed, and two own entries on the days
  // after `first`: the iCalendar text that stands for them.
  std::string store(const std::vector<Event>& events, sys_days first) {
    EXPECT_TRUE(write([&](db::Tx& tx) -> Status {
      TRY(store_.replaceEvents(tx, feed_, events));
      TRY(tx.Exec("DELETE FROM calendar_entries"));
      const std::int64_t at = UnixMillis(Time(first + days(1)) + hours(8));  // 09:00 in Berlin in winter
      TRY(tx.Exec("INSERT INTO calendar_entries (id, title, all_day, start_on, starts_at, ends_at, zone, created_at, "
                  "updated_at) VALUES ('01hentry0000000000000000a1', 'Own call', 0, ?, ?, ?, 'Europe/Berlin', 1, 1), "
                  "('01hentry0000000000000000a2', 'Own day', 1, ?, NULL, NULL, NULL, 1, 1)",
                  formatDate(first + days(1)), at, at + 1'800'000, formatDate(first + days(2))));
      return {};
    }));
    const auto t = floor<seconds>(Time(first + days(1)) + hours(8));
    const std::string d = date::format("%Y%m%d", first + days(2)), e = date::format("%Y%m%d", first + days(3));
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//entries//EN\r\n"
        "BEGIN:VEVENT\r\nUID:own-call\r\nDTSTART:{0}\r\nDTEND:{1}\r\nSUMMARY:Own call\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:own-day\r\nDTSTART;VALUE=DATE:{2}\r\nDTEND;VALUE=DATE:{3}\r\nSUMMARY:Own day\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n",
        date::format("%Y%m%dT%H%M%SZ", t), date::format("%Y%m%dT%H%M%SZ", t + minutes(30)), d, e);
  }

  std::string feed_;
};

TEST_F(Occurrences, AgreeWithRecurringIcalEvents) {
  if (testutil::Shell("/usr/bin/python3 -c 'import recurring_ical_events; print(1)' 2>/dev/null") != "1\n")
    GTEST_SKIP() << "python3-recurring-ical-events isn't installed";
  auto all = RealICSFiles();
  if (all.empty()) GTEST_SKIP() << "no test files";
  auto berlin = location("Europe/Berlin");
  ASSERT_TRUE(berlin);

  std::vector<testCase> cases;
  for (const auto& f : all) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto feed = parseFeed(text, Time(sys_days(year(1900) / 1 / 1)));
    if (!feed || feed->events.empty()) continue;
    // The window starts on the UTC day of the file's first start.
    std::optional<sys_days> first;
    for (const auto& e : feed->events) {
      const sys_days d = e.AllDay ? parseDate(e.StartOn).value_or(sys_days::max()) : floor<days>(FromUnixMillis(e.StartsAt));
      if (!first || d < *first) first = d;
    }
    if (!first || *first > sys_days(year(9000) / 1 / 1)) continue;
    const std::string extra = store(feed->events, *first);
    const sys_days last = *first + days(41);
    testCase range{f.filename().string(), f.string(), extra, formatDate(*first), formatDate(last), {}};
    testCase day{range.name + ", day", f.string(), extra, range.from, range.from, {}};
    ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      range.ours = listed(TRY(store_.events(tx, *first, last, **berlin)).first);
      day.ours = listed(TRY(eventsOn(store_, tx, *first, *first)));
      return {};
    }));
    cases.push_back(std::move(range));
    cases.push_back(std::move(day));
  }
  ASSERT_GT(cases.size(), 20u);

  boost::json::array input;
  for (const auto& c : cases)
    input.push_back({{"file", c.file}, {"extra", c.extra}, {"zone", "Europe/Berlin"}, {"from", c.from}, {"to", c.to}});
  const fs::path in = dir_ / "cases.json";
  std::ofstream(in) << boost::json::serialize(input);
  const std::string out = testutil::Shell(fmt::format(
      "/usr/bin/python3 {} < {}", (testutil::SourceDir() / "internal/calendar/testdata/occurrences.py").string(),
      in.string()));
  boost::system::error_code ec;
  auto theirs = boost::json::parse(out, ec);
  ASSERT_FALSE(ec) << out;
  ASSERT_EQ(theirs.as_array().size(), cases.size());

  int compared = 0, occurrences = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name + " " + c.from + ".." + c.to);
    const auto& t = theirs.as_array()[i];
    if (t.is_null()) continue;  // refused by python3-icalendar
    Listed want;
    for (const auto& o : t.as_array())
      want.emplace_back(std::string(o.as_array()[0].as_string()), std::string(o.as_array()[1].as_string()));
    if (auto d = differences().find(c.name); d != differences().end()) {
      EXPECT_NE(c.ours, want) << "no longer differs: " << d->second;
      continue;
    }
    EXPECT_EQ(c.ours, want);
    ++compared;
    occurrences += int(want.size());
  }
  EXPECT_GT(compared, 20);
  EXPECT_GT(occurrences, 60);
}

}  // namespace
}  // namespace velmo::calendar::testing
