// A feed served by a real CalDAV server, Radicale, on 127.0.0.1: the
// calendar's export address is subscribed, its repeating event in a zone
// with a summer-time change expands as the server wrote it, an unchanged
// export changes nothing, a new item is read at the next sync, and a removed
// calendar is not_found with the events kept.
#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "calendar/fixture_test.hpp"
#include "http/server.hpp"
#include "testutil/testutil.hpp"

namespace velmo::calendar::testing {
namespace {

using namespace std::chrono;

// A Radicale with no sign-in, storing in a temporary folder, stopped by its
// pid.
struct Radicale {
  testutil::TempDir dir;
  std::string addr;
  // Stays 0 until a server was started, and the destructor then signals nothing.
  pid_t pid = 0;
  bool up = false;
  Radicale() {
    // curl is needed as well, because the start-up check and all requests go through it.
    if (!std::filesystem::exists("/usr/bin/radicale") || !testutil::Have("curl")) return;
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    // Taken while the first port is still held, so the two can't be the same.
    ln = http::Listen("tcp", "127.0.0.1:0");  // frees the first port for Radicale
    // The server runs in the background with its output sent to the log, so the shell returns at
    // once and the only text it prints is the pid from echo.
    std::string out = testutil::Shell(fmt::format(
        "/usr/bin/radicale --config '' --server-hosts {0} --auth-type none --rights-type authenticated "
        "--storage-filesystem-folder {1}/collections --logging-level warning >{1}/radicale.log 2>&1 & echo $!",
        addr, dir.path().string()));
    // Text that isn't a number gives 0, which skips the wait below and leaves up false.
    pid = std::atoi(out.c_str());
    for (int i = 0; i < 100 && pid > 0 && !up; ++i) {
      // curl writes 000 when it got no HTTP answer. Any real status, even an error, shows that the
      // server is listening.
      up = curl("-o /dev/null -w '%{http_code}' http://" + addr + "/") != "000";
      if (!up) std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ~Radicale() {
    // This depends on pid, not on up, so a server that started but never answered is stopped too.
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  // The arguments pass through a shell, so callers quote what needs quoting. The time limit keeps
  // a hanging server from blocking the test.
  static std::string curl(const std::string& args) { return testutil::Shell("curl -s --max-time 5 " + args); }
  // The status of a request with an iCalendar body from a file.
  std::string send(const std::string& method, const std::string& path, const std::string& body = "") {
    // The doubled braces leave %{http_code} for curl, while the single pair takes the method. The
    // body is discarded, so the status is all that is returned.
    std::string args = fmt::format("-o /dev/null -w '%{{http_code}}' -X {} ", method);
    if (!body.empty()) {
      auto file = dir / "body.ics";
      // The body goes through a file, which spares it shell quoting, and --data-binary keeps the
      // CRLF line ends that plain --data would strip from a file.
      std::ofstream(file, std::ios::trunc | std::ios::binary) << body;
      args += "-H 'Content-Type: text/calendar; charset=utf-8' --data-binary @" + file.string() + " ";
    }
    return curl(args + "http://" + addr + path);
  }
};

// Summer time begins on the last Sunday of March and ends on the last Sunday of October. In 2027
// it begins on 28 March, which falls inside the series tested below.
constexpr std::string_view kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Pass false for zone when no event names a TZID, as with all-day events; the time zone block is
// then left out.
std::string item(std::string_view events, bool zone = true) {
  return fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Velmo tests//EN\r\n{}{}END:VCALENDAR\r\n",
                     zone ? kBerlin : "", events);
}

class RadicaleFeeds : public CalendarTest {};

TEST_F(RadicaleFeeds, TheExportOfACalDAVCalendar) {
  Radicale rad;
  if (!rad.up) GTEST_SKIP() << "radicale isn't available";
  // The parent collection has to exist before the calendar can be made in it. On failure the
  // server's log is printed, as the status alone says little.
  ASSERT_EQ(rad.send("MKCOL", "/owner/"), "201") << testutil::Shell("cat " + (rad.dir / "radicale.log").string());
  ASSERT_EQ(rad.send("MKCALENDAR", "/owner/work/"), "201") << testutil::Shell("cat " + (rad.dir / "radicale.log").string());
  // Ten Mondays and Wednesdays from 1 March run to 31 March. The EXDATE takes out the 3rd, which
  // still uses up one of the COUNT, and the second VEVENT moves the 8th from 09:30 to 11:00. Nine
  // instances are left.
  ASSERT_EQ(rad.send("PUT", "/owner/work/standup.ics",
                     item("BEGIN:VEVENT\r\nUID:standup@radicale.test\r\nDTSTAMP:20270101T000000Z\r\n"
                          "DTSTART;TZID=Europe/Berlin:20270301T093000\r\nDTEND;TZID=Europe/Berlin:20270301T094500\r\n"
                          "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20270303T093000\r\n"
                          "SUMMARY:Standup\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:standup@radicale.test\r\nDTSTAMP:20270101T000000Z\r\n"
                          "RECURRENCE-ID;TZID=Europe/Berlin:20270308T093000\r\n"
                          "DTSTART;TZID=Europe/Berlin:20270308T110000\r\nDTEND;TZID=Europe/Berlin:20270308T111500\r\n"
                          "SUMMARY:Standup (moved)\r\nEND:VEVENT\r\n")),
            "201");
  ASSERT_EQ(rad.send("PUT", "/owner/work/trip.ics",
                     item("BEGIN:VEVENT\r\nUID:trip@radicale.test\r\nDTSTAMP:20270101T000000Z\r\n"
                          "DTSTART;VALUE=DATE:20270320\r\nDTEND;VALUE=DATE:20270323\r\nSUMMARY:Trip\r\n"
                          "ATTENDEE;CN=Ana Lima:mailto:ana@example.com\r\nEND:VEVENT\r\n",
                          false)),
            "201");

  Fetcher real(seconds(5), seconds(10));
  store_.Fetch = &real;
  // The address is the collection itself, not one item, so a GET returns all its items as one
  // calendar.
  const std::string url = fmt::format("http://{}/owner/work/", rad.addr);
  auto a = bound("POST", "/api/v1/calendar_feeds",
                 R"({"calendar_feed":{"name":"Work","address":")" + url + R"(","color":"teal"}})",
                 &api::ServerInterfaceWrapper::CreateCalendarFeed);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = member(a.body, "id");

  // The override's recurrence id is stored in UTC: 09:30 in Berlin in winter becomes 08:30Z.
  // SQLite sorts NULL first, so the master comes before its override.
  EXPECT_EQ(one<std::string>("SELECT group_concat(uid || '/' || coalesce(recurrence_id, '') || '/' || title, ' | ') "
                             "FROM (SELECT * FROM calendar_events ORDER BY uid, recurrence_id)"),
            "standup@radicale.test//Standup | standup@radicale.test/20270308T083000Z/Standup (moved) | "
            "trip@radicale.test//Trip");
  EXPECT_EQ(one<std::string>("SELECT zone FROM calendar_events WHERE recurrence_id IS NULL AND all_day = 0"),
            "Europe/Berlin");
  // DTEND is exclusive in iCalendar but end_on is the last day itself, so 23 March is stored as
  // the 22nd.
  EXPECT_EQ(one<std::string>("SELECT start_on || ' ' || end_on FROM calendar_events WHERE all_day = 1"),
            "2027-03-20 2027-03-22");

  // March in Berlin: ten instances, one excluded, one moved; summer time
  // from the 28th.
  std::vector<std::string> got;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    const Zone& berlin = *TRY(location("Europe/Berlin"));
    // The expansion's end names the last day, which is included: the 31st is given as its
    // midnight, yet its 07:30 instance is expected below.
    auto from = Time(*parseDate("2027-03-01")), to = Time(*parseDate("2027-03-31"));
    // The query's range is wider than the expansion's on both sides, so the expansion alone
    // decides what falls in the window.
    auto events = TRY(eventsBetween(tx, Time(*parseDate("2027-02-28")), Time(*parseDate("2027-04-02"))));
    work w{kReadWork};
    // The all-day trip is skipped, and 16 characters keep the start down to the minute.
    for (const auto& o : TRY(expand(ctx_, events, from, berlin, to, w)))
      if (!o.AllDay) got.push_back(FormatISO(o.Start).substr(0, 16));
    return {};
  }));
  // Starts are in UTC, so 09:30 in Berlin is 08:30 up to the 24th and 07:30 from the 29th, after
  // the clocks change. The moved instance at 11:00 shows as 10:00 on the 8th.
  EXPECT_EQ(got, (std::vector<std::string>{"2027-03-01T08:30", "2027-03-08T10:00", "2027-03-10T08:30",
                                           "2027-03-15T08:30", "2027-03-17T08:30", "2027-03-22T08:30",
                                           "2027-03-24T08:30", "2027-03-29T07:30", "2027-03-31T07:30"}));

  // Radicale answers no conditional GET: the unchanged export is recognised
  // by its content and nothing is rewritten.
  ASSERT_TRUE(exec("UPDATE calendar_events SET title = 'kept' WHERE all_day = 1"));
  advance(61'000);
  ASSERT_TRUE(store_.SyncFeed(ctx_, id));
  // The marker would have turned back into Trip had the events been written again.
  EXPECT_EQ(one<std::string>("SELECT title FROM calendar_events WHERE all_day = 1"), "kept");
  EXPECT_EQ(one<std::int64_t>("SELECT failures FROM calendar_feeds"), 0);

  // A new item is in the next export.
  ASSERT_EQ(rad.send("PUT", "/owner/work/review.ics",
                     item("BEGIN:VEVENT\r\nUID:review@radicale.test\r\nDTSTAMP:20270101T000000Z\r\n"
                          "DTSTART;TZID=Europe/Berlin:20270305T140000\r\nDURATION:PT1H\r\nSUMMARY:Review\r\n"
                          "LOCATION:https://meet.google.com/abc-defg-hij\r\nEND:VEVENT\r\n")),
            "201");
  advance(61'000);
  ASSERT_TRUE(store_.SyncFeed(ctx_, id));
  // The standup series, its moved instance, the trip and the review make four rows.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 4);
  // The export has changed, so this time the events are rewritten and the marker is gone.
  EXPECT_EQ(one<std::string>("SELECT title FROM calendar_events WHERE all_day = 1"), "Trip");
  // The link stands only in LOCATION, so this also covers meeting detection during a sync.
  EXPECT_EQ(one<std::string>("SELECT meeting_provider FROM calendar_events WHERE uid = 'review@radicale.test'"),
            "google_meet");

  // The calendar removed on the server: not_found, the events kept.
  ASSERT_EQ(rad.send("DELETE", "/owner/work/"), "200");
  advance(61'000);
  // As with an unchanged feed the call succeeds; what went wrong is read from the feed's row.
  ASSERT_TRUE(store_.SyncFeed(ctx_, id));
  EXPECT_EQ(one<std::string>("SELECT last_error FROM calendar_feeds"), "not_found");
  EXPECT_EQ(one<std::int64_t>("SELECT last_error_status FROM calendar_feeds"), 404);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 4);
}

}  // namespace
}  // namespace velmo::calendar::testing
