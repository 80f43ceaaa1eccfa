/*
 * Drives feed syncs, the dispatcher and the sync endpoints with a scripted fetcher and a clock
 * that is moved by hand. A test sets the next answer on fetch_, advances the clock past the
 * 60-second spacing, syncs, and then reads the feed's columns and events. The fetcher also records
 * its calls, which shows whether a request was made and with which validators, and can run a hook
 * during a fetch to change the row between loading and saving. Without the advance a sync succeeds
 * but does nothing, so a forgotten one shows up as stale columns.
 */
#include <fmt/format.h>

#include <thread>

#include "calendar/fixture_test.hpp"
#include "jobs/jobs.hpp"

namespace velmo::calendar::testing {
namespace {

using namespace std::chrono;
using W = api::ServerInterfaceWrapper;

TEST(SyncBackOff, WaitsPerInterval) {
  struct Case {
    std::string every;
    std::vector<minutes> waits;  // after failures 1, 2, ...
  };
  // The lists run past the cap to show that the wait stays there. For 15 minutes the sixth wait
  // would be 8 hours and is cut to 6; a daily feed is above six hours from the start and never
  // grows.
  const std::vector<Case> cases = {
      {"15_minutes", {minutes(15), minutes(30), hours(1), hours(2), hours(4), hours(6), hours(6)}},
      {"30_minutes", {minutes(30), hours(1), hours(2), hours(4), hours(6), hours(6)}},
      {"hourly", {hours(1), hours(2), hours(4), hours(6), hours(6)}},
      {"6_hours", {hours(6), hours(6), hours(6)}},
      {"daily", {hours(24), hours(24), hours(24)}},
  };
  for (const auto& c : cases)
    for (std::size_t n = 1; n <= c.waits.size(); ++n)
      EXPECT_EQ(backOff(*interval(c.every), int(n)), c.waits[n - 1]) << c.every << " " << n;
  // Doubling this often would overflow, so this passes only because the loop stops at the cap.
  EXPECT_EQ(backOff(*interval("15_minutes"), 1000000), hours(6));
}

class Sync : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    if (HasFatalFailure()) return;
    // Adding the feed already fetches it once and stores its validators and one event. That call
    // is cleared below, and 61 seconds pass so that the first sync of a test isn't skipped.
    id_ = addFeed("Work", "https://cal.example/feed.ics",
                  body(calendarBody({"UID:a\r\nDTSTART:20270310T090000Z\r\n"}), "\"e1\"", "Wed, 10 Mar 2027"));
    fetch_.calls.clear();
    advance(61'000);
  }
  Status sync() { return store_.SyncFeed(ctx_, id_); }
  // Both helpers select without a WHERE, so they suit tests with a single feed row; text() turns
  // NULL into an empty string.
  std::int64_t col(const std::string& c) { return one<std::int64_t>("SELECT " + c + " FROM calendar_feeds"); }
  std::string text(const std::string& c) { return one<std::string>("SELECT coalesce(" + c + ", '') FROM calendar_feeds"); }
  std::string id_;
};

TEST_F(Sync, ConditionalFetchesAndUnchangedBodies) {
  // A 304 without validators keeps the stored ones and the events.
  fetch_.answer(Fetched{.NotModified = true});
  ASSERT_TRUE(sync());
  ASSERT_EQ(fetch_.calls.size(), 1u);
  EXPECT_EQ(fetch_.calls[0].etag, "\"e1\"");
  EXPECT_EQ(fetch_.calls[0].lastModified, "Wed, 10 Mar 2027");
  EXPECT_EQ(text("etag"), "\"e1\"");
  EXPECT_EQ(col("last_synced_at"), kStart + 61'000);
  // The feed syncs every 30 minutes, so the next one is due 1,800,000 ms after this attempt.
  EXPECT_EQ(col("next_sync_at"), kStart + 61'000 + 30 * 60'000);

  // A 304 with a new ETag takes it.
  advance(61'000);
  fetch_.answer(Fetched{.NotModified = true, .ETag = "\"e2\""});
  ASSERT_TRUE(sync());
  EXPECT_EQ(text("etag"), "\"e2\"");
  EXPECT_EQ(text("last_modified"), "Wed, 10 Mar 2027");

  // The same body again: nothing read, validators from the answer (none).
  ASSERT_TRUE(exec("UPDATE calendar_events SET title = 'kept'"));
  advance(61'000);
  fetch_.answer(body(calendarBody({"UID:a\r\nDTSTART:20270310T090000Z\r\n"})));
  ASSERT_TRUE(sync());
  // The full answer had no ETag, so the stored one is cleared, unlike after a 304.
  EXPECT_EQ(text("etag"), "");
  EXPECT_EQ(one<std::string>("SELECT title FROM calendar_events"), "kept");

  // An older reader's feed is fetched without validators and read again.
  ASSERT_TRUE(exec("UPDATE calendar_feeds SET parsed_with = 0, etag = 'x'"));
  advance(61'000);
  // The fetcher still gives the same body. Its digest matches the stored one, so only the old
  // parser version causes the new read.
  ASSERT_TRUE(sync());
  EXPECT_EQ(fetch_.calls.back().etag, "");
  EXPECT_EQ(col("parsed_with"), kParserVersion);
  // The event has no SUMMARY, so reading it again replaces the marker with an empty title.
  EXPECT_EQ(one<std::string>("SELECT title FROM calendar_events"), "");

  // A changed body replaces the events.
  advance(61'000);
  fetch_.answer(body(calendarBody({"UID:b\r\nDTSTART:20270310T090000Z\r\n", "UID:c\r\nDTSTART:20270310T090000Z\r\n"})));
  ASSERT_TRUE(sync());
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 2);
}

TEST_F(Sync, FailuresBackOffAndKeepTheEvents) {
  struct Case {
    FetchResult answer;
    std::string code;
    std::int64_t status;  // -1: none stored
  };
  const std::vector<Case> cases = {
      {std::unexpected(FetchError{"server_error", 503}), "server_error", 503},
      {std::unexpected(FetchError{"timed_out", 0}), "timed_out", -1},
      {body("garbage"), "not_calendar", -1},
      // A refusal whose status the column can't hold keeps its own code.
      {std::unexpected(FetchError{"denied", 999}), "denied", -1},
      {std::unexpected(FetchError{"denied", 42}), "denied", -1},
  };
  // Minutes to wait after failures 1 to 5 of a 30-minute feed; the fifth would be 480 and is
  // capped at 360.
  const std::vector<std::int64_t> waits = {30, 60, 120, 240, 360};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fetch_.answer(cases[i].answer);
    // The sync itself succeeds, since a refused fetch that gets recorded is a finished sync.
    ASSERT_TRUE(sync()) << i;
    EXPECT_EQ(text("last_error"), cases[i].code) << i;
    EXPECT_EQ(one<std::int64_t>("SELECT coalesce(last_error_status, -1) FROM calendar_feeds"), cases[i].status) << i;
    EXPECT_EQ(col("failures"), std::int64_t(i + 1));
    EXPECT_EQ(col("next_sync_at") - col("last_attempt_at"), waits[i] * 60'000) << i;
    EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 1);
    // Far less than the back-off, but enough: SyncFeed checks only the spacing, while next_sync_at
    // matters to the dispatcher.
    advance(61'000);
  }
  auto got = bound("GET", "/api/v1/calendar_feeds/" + id_, "", &W::GetCalendarFeed, {{"id", id_}});
  EXPECT_NE(got.body.find(R"("sync_error":{"code":"denied","failures":5,"http_status":null})"), std::string::npos)
      << got.body;
  // A calendar without events is still a valid answer, so it clears the error and the failure
  // count.
  fetch_.answer(body(calendarBody({})));
  ASSERT_TRUE(sync());
  EXPECT_EQ(col("failures"), 0);
  EXPECT_EQ(text("last_error"), "");
}

TEST_F(Sync, SpacingAndTheStateOfTheRow) {
  // Within 60 seconds of the last attempt (or after it, the clock set back): nothing.
  advance(-2000);
  ASSERT_TRUE(sync());
  // Now the clock stands 61 seconds before the attempt; the 122 seconds added below bring it back
  // to 61 after.
  advance(-120'000);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(fetch_.calls.empty());
  advance(122'000);

  // A key that no longer opens the address.
  ASSERT_TRUE(exec("UPDATE calendar_feeds SET address = 'v1.AAAA'"));
  ASSERT_TRUE(sync());
  EXPECT_EQ(text("last_error"), "address_unreadable");
  // The address is opened before the request, so nothing was fetched.
  EXPECT_TRUE(fetch_.calls.empty());

  // Re-addressed during the fetch: the result is dropped.
  auto sealed = sealer_->Seal("https://cal.example/feed.ics", kAddressLabel);
  // The failure just recorded is cleared too, so that the count below shows only what the next
  // sync does.
  ASSERT_TRUE(exec("UPDATE calendar_feeds SET address = '" + sealed + "', failures = 0, last_error = NULL"));
  advance(61'000);
  fetch_.answer(std::unexpected(FetchError{"tls", 0}));
  // The hook runs while SyncFeed holds no transaction, so its write can go through between the
  // load and the save.
  fetch_.during = [&] { EXPECT_TRUE(exec("UPDATE calendar_feeds SET address = 'v1.other'")); };
  ASSERT_TRUE(sync());
  // The fetch failed, but for an address the feed no longer has, so the failure isn't counted.
  EXPECT_EQ(col("failures"), 0);

  // Removed during the fetch: nothing written, the sync succeeds.
  ASSERT_TRUE(exec("UPDATE calendar_feeds SET address = '" + sealed + "'"));
  advance(61'000);
  fetch_.during = [&] { EXPECT_TRUE(exec("DELETE FROM calendar_feeds")); };
  ASSERT_TRUE(sync());
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_feeds"), 0);
}

TEST_F(Sync, AResultThatCantBeSavedIsRecordedAsNotSaved) {
  // Two copies of one identity are refused by the unique index.
  std::string dup = "UID:a\r\nDTSTART:20270310T090000Z\r\n";
  fetch_.answer(body(calendarBody({dup, "UID:b\r\nDTSTART:20270310T090000Z\r\n"})));
  // The body parses, but inserting b aborts, so the transaction is undone after the feed's row was
  // already updated in it. The second write then records the failure.
  ASSERT_TRUE(exec("CREATE TRIGGER refuse BEFORE INSERT ON calendar_events WHEN NEW.uid = 'b' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_TRUE(sync());
  EXPECT_EQ(text("last_error"), "not_saved");
  EXPECT_EQ(col("failures"), 1);
  // The event from SetUp is still there, because the replacement was rolled back as a whole.
  EXPECT_EQ(one<std::string>("SELECT uid FROM calendar_events"), "a");
}

TEST_F(Sync, DispatchQueuesDueFeedsOnce) {
  fetch_.answer(body(calendarBody({})));
  const std::string other = addFeed("Home", "https://cal.example/home.ics");
  // Both times are long past, and Home's is the earlier, so its job is queued first although Work
  // was added before it.
  ASSERT_TRUE(exec(fmt::format("UPDATE calendar_feeds SET next_sync_at = CASE id WHEN '{}' THEN 5 ELSE 7 END", other)));
  auto n = store_.Dispatch(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // No sync has run, so both feeds are still due and counted again, but the unique key leaves only
  // two jobs.
  EXPECT_EQ(*store_.Dispatch(ctx_), 2);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM jobs WHERE kind = 'sync_calendar_feed'"), 2);
  EXPECT_EQ(one<std::string>("SELECT json_extract(args, '$.feed_id') FROM jobs WHERE kind = 'sync_calendar_feed' "
                             "ORDER BY id LIMIT 1"),
            other);
  // This is 10,000 seconds after the start and the clock has moved about a minute, so neither feed
  // is due.
  ASSERT_TRUE(exec("UPDATE calendar_feeds SET next_sync_at = " + std::to_string(kStart + 10'000'000)));
  ASSERT_TRUE(exec("DELETE FROM jobs"));
  advance(1000);  // a write transaction now would keep the new time
  // The version would change with a commit, so comparing it shows that Dispatch stopped after its
  // read.
  const db::DataVersion before = db_->Version();
  EXPECT_EQ(*store_.Dispatch(ctx_), 0);
  EXPECT_TRUE(before == db_->Version());  // nothing due: nothing committed
}

TEST_F(Sync, SyncNowOperations) {
  fetch_.answer(body(calendarBody({})));
  addFeed("Home", "https://cal.example/home.ics");
  fetch_.calls.clear();
  advance(61'000);
  // Two syncs of one feed at once fetch once: the second waits, then finds the fresh attempt.
  fetch_.during = [] { std::this_thread::sleep_for(milliseconds(50)); };
  // Whichever call gets the lock second loads the row after the first has saved its attempt, and
  // the spacing check ends it without a fetch.
  std::jthread t([&] { EXPECT_TRUE(store_.SyncFeed(ctx_, id_)); });
  EXPECT_TRUE(store_.SyncFeed(ctx_, id_));
  t.join();
  EXPECT_EQ(fetch_.calls.size(), 1u);

  auto all = bound("POST", "/api/v1/calendar_feeds/sync", "", &W::SyncCalendarFeeds);
  ASSERT_EQ(all.status, 200) << all.body;
  // The clock hasn't moved since Work was synced, so the spacing skips it while Home is fetched.
  EXPECT_EQ(fetch_.calls.size(), 2u);  // the other feed only
  // Home comes first in the answer although Work was added first.
  EXPECT_LT(all.body.find("\"Home\""), all.body.find("\"Work\""));
  EXPECT_EQ(all.body.find("\"meta\""), std::string::npos);
  // A sync skipped by the spacing still answers 200.
  auto single = bound("POST", "/api/v1/calendar_feeds/" + id_ + "/sync", "", &W::SyncCalendarFeed, {{"id", id_}});
  EXPECT_EQ(single.status, 200);
  // The endpoint reports an unknown feed, whereas SyncFeed treats a missing row as success.
  EXPECT_EQ(bound("POST", "/api/v1/calendar_feeds/nope/sync", "", &W::SyncCalendarFeed, {{"id", "nope"}}).status, 404);
  ASSERT_TRUE(exec("DELETE FROM calendar_feeds"));
  auto none = bound("POST", "/api/v1/calendar_feeds/sync", "", &W::SyncCalendarFeeds);
  EXPECT_EQ(none.body, "{\"data\":[]}\n");
}

TEST_F(Sync, BadBodiesEndWithACodeOrAreReadSafely) {
  // The loop adds 26 bytes at a time and stops at 64 below the limit, so with the 15-byte closing
  // line the body stays at least 24 bytes under kMaxBody. The refusal must then come from the
  // parser and not from the size.
  std::string many = "BEGIN:VCALENDAR\r\n";
  while (many.size() < kMaxBody - 64) many += "BEGIN:VEVENT\r\nEND:VEVENT\r\n";
  many += "END:VCALENDAR\r\n";
  std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Custom\r\n";
  // Each round adds one STANDARD and one DAYLIGHT part, 10,000 in all, with years from 1000 to
  // 5999.
  for (int i = 0; i < 5000; ++i)
    zone += fmt::format("BEGIN:STANDARD\r\nDTSTART:{:04}1027T030000\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
                        "BEGIN:DAYLIGHT\r\nDTSTART:{:04}0330T020000\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n",
                        1000 + i % 8000, 1000 + i % 8000);
  zone += "END:VTIMEZONE\r\n";
  auto withZone = [&](std::string event) {
    return "BEGIN:VCALENDAR\r\n" + zone + "BEGIN:VEVENT\r\n" + event + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  std::string manyRules = "BEGIN:VCALENDAR\r\n";
  // A count of ten million is accepted for a single event below; it is the 5,000 such rules
  // together that get this body refused.
  for (int i = 0; i < 5000; ++i)
    manyRules += fmt::format("BEGIN:VEVENT\r\nUID:r{}\r\nDTSTART:20270310T090000Z\r\n"
                             "RRULE:FREQ=DAILY;COUNT=10000000;BYHOUR=1,2,3,4,5,6,7,8,9,10,11,12\r\nEND:VEVENT\r\n", i);
  manyRules += "END:VCALENDAR\r\n";
  struct Case {
    std::string name, body;
    std::string code;       // empty: read
    std::string title;      // of the one event read
    std::string rule;
  };
  // Cases with a code must leave the old event in place; the others must store exactly one event.
  // A rule that is too frequent is dropped and its event kept, bytes that aren't UTF-8 are removed
  // from the title, and an overlong line loses its text but not the event. The title with such
  // bytes is written as two literals because the letter b would otherwise be taken as part of the
  // hex escape.
  const std::vector<Case> cases = {
      {"20 MiB of events", many, "too_many_events"},
      {"rules that would take too long", manyRules, "too_many_events"},
      {"a count of ten million", calendarBody({"UID:c\r\nDTSTART:20270310T090000Z\r\nSUMMARY:c\r\n"
                                               "RRULE:FREQ=DAILY;COUNT=10000000\r\n"}),
       "", "c", "FREQ=DAILY;COUNT=10000000"},
      {"every second", calendarBody({"UID:s\r\nDTSTART:20270310T090000Z\r\nSUMMARY:s\r\nRRULE:FREQ=SECONDLY\r\n"}),
       "", "s", ""},
      {"10,000 zone transitions", withZone("UID:z\r\nDTSTART;TZID=Custom:20270310T090000\r\nSUMMARY:z\r\n"), "", "z", ""},
      {"a zone that is a path", calendarBody({"UID:p\r\nDTSTART;TZID=../../etc/passwd:20270310T090000\r\nSUMMARY:p\r\n"}),
       "", "p", ""},
      {"invalid UTF-8", calendarBody({"UID:u\r\nDTSTART:20270310T090000Z\r\nSUMMARY:a\xFF\xFE" "b\xC3\r\n"}), "", "ab", ""},
      {"a line of 1 MB", calendarBody({"UID:l\r\nDTSTART:20270310T090000Z\r\nSUMMARY:" + std::string(1 << 20, 'x') +
                                       "\r\nLOCATION:here\r\n"}),
       "", "", ""},
      {"not a calendar at all", std::string(4096, '\xFF'), "not_calendar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The feed starts from its one good event each time.
    ASSERT_TRUE(exec("UPDATE calendar_feeds SET parsed_with = 0"));
    // With parsed_with at 0 this body is read even if its digest matches the stored one, so each
    // case starts from the same single event and no error.
    fetch_.answer(body(calendarBody({"UID:good\r\nDTSTART:20270310T090000Z\r\n"})));
    advance(61'000);
    ASSERT_TRUE(sync());
    fetch_.answer(body(c.body));
    advance(61'000);
    ASSERT_TRUE(sync());
    if (!c.code.empty()) {
      EXPECT_EQ(text("last_error"), c.code);
      // The refused body didn't touch the events.
      EXPECT_EQ(one<std::string>("SELECT uid FROM calendar_events"), "good");
      continue;
    }
    EXPECT_EQ(text("last_error"), "");
    ASSERT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 1);
    EXPECT_EQ(one<std::string>("SELECT title FROM calendar_events"), c.title);
    EXPECT_EQ(one<std::string>("SELECT coalesce(rrule, '') FROM calendar_events"), c.rule);
  }
}

TEST_F(Sync, FeedAddressesStayOutOfTheLogAndTheAnswers) {
  auto out = std::make_shared<log::MemoryOutput>();
  const log::Logger logger(out, log::Format::Json, log::Level::Debug);
  // The default logger is shared by the whole process, so it is kept here and put back before the
  // log is checked.
  const log::Logger before = log::Default();
  log::SetDefault(logger);
  // The store logs through its own logger, so replacing the default alone would miss its lines.
  store_.Log = logger;
  const std::string secret = "https://cal.example/private/s3cr3t-t0ken/basic.ics?key=k3y";
  std::vector<std::string> answers;
  // A create that fails, one that works, failing syncs and a write that can't be saved.
  fetch_.answer(std::unexpected(FetchError{"denied", 401}));
  answers.push_back(bound("POST", "/api/v1/calendar_feeds",
                          R"({"calendar_feed":{"address":")" + secret + R"(","color":"red"}})", &W::CreateCalendarFeed)
                        .body);
  const std::string id = addFeed("Secret", secret);
  // Created after the feed was added, so it refuses only the events of the syncs below.
  ASSERT_TRUE(exec("CREATE TRIGGER refuse BEFORE INSERT ON calendar_events BEGIN SELECT RAISE(ABORT, 'no'); END"));
  // A failed fetch, a body that isn't a calendar, and a good calendar whose events can't be
  // inserted. The last one makes SyncFeed log an error.
  for (FetchResult r : {FetchResult(std::unexpected(FetchError{"tls", 0})), body("junk"),
                        body(calendarBody({"UID:z\r\nDTSTART:20270310T090000Z\r\n"}))}) {
    advance(61'000);
    fetch_.answer(r);
    answers.push_back(bound("POST", "/api/v1/calendar_feeds/" + id + "/sync", "", &W::SyncCalendarFeed, {{"id", id}}).body);
  }
  // Proves that the last sync got as far as the failed save, the path that writes to the log.
  EXPECT_EQ(one<std::string>("SELECT last_error FROM calendar_feeds WHERE id = ?", id), "not_saved");
  log::SetDefault(before);
  const auto lines = out->Lines();
  // An empty log would pass the search below without proving anything.
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    EXPECT_EQ(l.find("k3y"), std::string::npos) << l;
  }
  for (const auto& a : answers) EXPECT_EQ(a.find("s3cr3t"), std::string::npos) << a;
}

TEST_F(Sync, TheLockWaitEndsWithTheContext) {
  // lock() returns the function that releases the lock; until it is called, another lock on the
  // same feed has to wait.
  auto held = store_.lock(ctx_, id_);
  ASSERT_TRUE(held);
  auto [short_, cancel] = WithTimeout(ctx_, milliseconds(50));
  auto waited = store_.lock(short_, id_);
  ASSERT_FALSE(waited);
  // The wait ends with the context's own error, so a caller can tell a timeout from a failure.
  EXPECT_TRUE(waited.error().Is(ErrDeadlineExceeded()));
  (*held)();
  // Succeeds only if the release worked and the wait that timed out left nothing locked.
  auto again = store_.lock(ctx_, id_);
  ASSERT_TRUE(again);
  (*again)();
}

}  // namespace
}  // namespace velmo::calendar::testing
