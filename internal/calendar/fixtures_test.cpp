// The sample feeds: names from paths, overrides, entity tags through a day
// change, the bank holidays, and every generated feed read back by the
// calendar's own reader.
#include "calendar/fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// Dereferences the parse result unchecked, so the text has to be a valid ISO time; the callers
// here pass literals.
Time at(std::string_view iso) { return *ParseISO(iso); }
sys_days sysDayOf(std::string_view d) { return *parseDate(d); }

// One sample-feed set wired to a fetcher, with a clock the test moves by assigning to now. The
// lambda reads now at each call, so a change shows in the next fetch without rebuilding anything.
// It captures this, and the fetcher holds a pointer to fx, so both rely on the object staying
// where it was built.
struct clockFixtures {
  std::atomic<std::int64_t> now{UnixMillis(at("2026-12-16T12:00:00Z"))};  // a Wednesday
  Fixtures fx{[this] { return FromUnixMillis(now.load()); }};
  Fetcher fetcher{seconds(1), seconds(1)};
  clockFixtures() {
    // Offline makes hosts other than the reserved one fail as unreachable, so a test can ask for
    // them without touching the network.
    fetcher.Offline = true;
    fetcher.Fixtures = &fx;
  }
  // An etag from an earlier answer makes the fetch conditional; the empty default asks for the
  // full body.
  FetchResult get(std::string_view address, std::string_view etag = "") const {
    return fetcher.Fetch({}, address, etag, "");
  }
};

TEST(Fixtures, NamesComeFromThePath) {
  // Stripping happens once at each end: "//work.ics" keeps its second slash and "/work.ics.ics"
  // keeps one ".ics". Case is kept as well, which matters because feed names are looked up
  // case-sensitively.
  struct row {
    std::string_view path, name;
  } rows[] = {{"/work.ics", "work"}, {"/work", "work"}, {"work.ics", "work"}, {"/Work.ics", "Work"},
              {"/seed-work.ics", "seed-work"}, {"//work.ics", "/work"}, {"/work.ics.ics", "work.ics"}};
  for (const auto& r : rows) EXPECT_EQ(fixtureName(r.path), r.name) << r.path;
}

TEST(Fixtures, TheReservedHostIsAnsweredWithoutTheNetwork) {
  clockFixtures c;
  // An empty code means the fetch must succeed. Scheme, port and the host's letter case don't
  // matter, while the path's case does: "Work.ics" is not found. The parent domain velmo.test
  // isn't answered by the fixtures.
  struct row {
    std::string_view address, code;
    int status;
  } rows[] = {
      {"https://feeds.velmo.test/work.ics", "", 0},
      {"webcal://feeds.velmo.test/holidays.ics", "", 0},
      {"https://FEEDS.velmo.test:8443/busy", "", 0},
      {"https://feeds.velmo.test/Work.ics", "not_found", 404},
      {"https://feeds.velmo.test/nothing.ics", "not_found", 404},
      {"https://cal.example/work.ics", "unreachable", 0},  // offline: any other host
      {"https://velmo.test/work.ics", "unreachable", 0},
  };
  for (const auto& r : rows) {
    auto got = c.get(r.address);
    if (r.code.empty()) {
      ASSERT_TRUE(got) << r.address << ": " << got.error().Code;
      EXPECT_TRUE(got->Body.starts_with("BEGIN:VCALENDAR\r\n")) << r.address;
    } else {
      ASSERT_FALSE(got) << r.address;
      // Status 0 goes with "unreachable", where no HTTP answer came; "not_found" carries the 404
      // the fixtures gave.
      EXPECT_EQ(got.error(), (FetchError{std::string(r.code), r.status})) << r.address;
    }
  }

  // Without the fixtures the host is a host like any other.
  Fetcher plain(seconds(1), seconds(1));
  // Offline here too, so the lack of fixtures shows as "unreachable" instead of a real connection
  // attempt.
  plain.Offline = true;
  auto got = plain.Fetch({}, "https://feeds.velmo.test/work.ics", "", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code, "unreachable");
  // A relaxed copy keeps them.
  EXPECT_TRUE(c.fetcher.Relaxed(seconds(5))->Fetch({}, "https://feeds.velmo.test/work.ics", "", ""));
}

TEST(Fixtures, TheEntityTagHoldsThroughTheLondonDay) {
  clockFixtures c;
  auto first = c.get("https://feeds.velmo.test/work.ics");
  ASSERT_TRUE(first);
  // Two quotes around 16 characters. The quotes belong to the tag and go back unchanged with the
  // next fetch.
  ASSERT_EQ(first->ETag.size(), 18u);
  EXPECT_EQ(first->ETag.front(), '"');
  EXPECT_EQ(first->ETag.back(), '"');
  // With no modification time given, the entity tag alone decides whether a later fetch is
  // answered as unchanged.
  EXPECT_TRUE(first->LastModified.empty());

  c.now = UnixMillis(at("2026-12-16T23:59:00Z"));  // still the 16th in London (GMT)
  auto same = c.get("https://feeds.velmo.test/work.ics", first->ETag);
  ASSERT_TRUE(same);
  // An unchanged answer has no body but repeats the tag, so the caller keeps a tag for its next
  // fetch.
  EXPECT_TRUE(same->NotModified);
  EXPECT_TRUE(same->Body.empty());
  EXPECT_EQ(same->ETag, first->ETag);

  // A minute later it is midnight in London, which is on UTC in December. The feed is now built
  // around the 17th, so the old tag no longer matches and a full body comes back.
  c.now = UnixMillis(at("2026-12-17T00:00:00Z"));
  auto next = c.get("https://feeds.velmo.test/work.ics", first->ETag);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->NotModified);
  EXPECT_NE(next->ETag, first->ETag);
  EXPECT_NE(next->Body, first->Body);

  // Summer time: 23:30 UTC is already the next London day.
  auto summer = fixtureFeed("busy", at("2026-07-01T23:30:00Z"));
  ASSERT_TRUE(summer);
  // British Summer Time is UTC+1, so 23:30 UTC on 1 July is 00:30 on 2 July, and the feed has an
  // all-day event on that date.
  EXPECT_NE(summer->find("DTSTART;VALUE=DATE:20260702\r\n"), std::string::npos);
}

TEST(Fixtures, OverridesAnswerInPlaceOfTheFeed) {
  clockFixtures c;
  const std::string url = "https://feeds.velmo.test/work.ics";
  // 404 and 410 both become "not_found" but keep their own status. The 5xx rows are
  // "server_error", and the rest, even 302 and 199, are "denied". The "x" body of the 404 row
  // changes nothing.
  struct row {
    int status;
    std::string_view body, code;
    int wantStatus;
  } rows[] = {
      {410, "", "not_found", 410}, {404, "x", "not_found", 404}, {403, "", "denied", 403},
      {302, "", "denied", 302},    {199, "", "denied", 199},     {503, "", "server_error", 503},
      {500, "", "server_error", 500},
  };
  for (const auto& r : rows) {
    // The same name is set again in each round, so a new override has to replace the one before
    // it.
    c.fx.Set("work", r.status, std::string(r.body));
    auto got = c.get(url);
    ASSERT_FALSE(got) << r.status;
    EXPECT_EQ(got.error(), (FetchError{std::string(r.code), r.wantStatus})) << r.status;
  }
  c.fx.Set("work", 200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  auto served = c.get(url);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Body, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  // An override with an empty body is served empty; another feed is untouched.
  c.fx.Set("work", 204, "");
  // A 204 with no body is still an override: removal takes status 0 and an empty body together.
  auto empty = c.get(url);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Body.empty());
  EXPECT_NE(c.get("https://feeds.velmo.test/busy.ics")->Body, "");
  // Status 0 and no body removes it; so does Reset.
  c.fx.Set("work", 0, "");
  // The override body served earlier began with BEGIN:VCALENDAR too; the VERSION line right after
  // it tells the generated feed apart.
  EXPECT_TRUE(c.get(url)->Body.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"));
  c.fx.Set("work", 500, "");
  // Two feeds are overridden so that Reset is seen to clear more than a single name.
  c.fx.Set("busy", 500, "");
  c.fx.Reset();
  EXPECT_TRUE(c.get(url));
  EXPECT_TRUE(c.get("https://feeds.velmo.test/busy.ics"));
}

TEST(Fixtures, EasterAndTheBankHolidays) {
  // 22 March and 25 April are the earliest and latest dates Easter can fall on, so 2285 and 2038
  // test both ends of the calculation.
  struct easter {
    int year;
    std::string_view date;
  } easters[] = {{2025, "2025-04-20"}, {2026, "2026-04-05"}, {2008, "2008-03-23"},
                 {2038, "2038-04-25"}, {2285, "2285-03-22"}, {2000, "2000-04-23"}};
  for (const auto& e : easters) EXPECT_EQ(formatDate(easterSunday(e.year)), e.date) << e.year;

  std::vector<std::string> got;
  // Easter 2026 is 5 April, so Good Friday is two days before it, on the 3rd, and Easter Monday
  // one day after, on the 6th.
  for (const auto& h : bankHolidays(2026)) got.push_back(formatDate(h.date) + " " + h.name);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2026-01-01 New Year\u2019s Day", "2026-04-03 Good Friday", "2026-04-06 Easter Monday",
                     "2026-05-04 Early May bank holiday", "2026-05-25 Spring bank holiday",
                     "2026-08-31 Summer bank holiday", "2026-12-25 Christmas Day",
                     "2026-12-28 Boxing Day"}));  // the 26th is a Saturday

  // The row is an index into the list in the order checked above: 0 is New Year's Day, 4 spring, 5
  // summer, 6 and 7 the Christmas pair. In 2021 the 25th and 26th are a Saturday and a Sunday, so
  // the pair moves to Monday 27 and Tuesday 28, not both to the Monday.
  struct moved {
    int year;
    std::size_t row;
    std::string_view date;
  } moves[] = {
      {2021, 6, "2021-12-27"}, {2021, 7, "2021-12-28"},  // 25 December a Saturday
      {2022, 6, "2022-12-26"}, {2022, 7, "2022-12-27"},  // a Sunday
      {2023, 0, "2023-01-02"},                           // 1 January a Sunday
      {2022, 0, "2022-01-03"},                           // a Saturday
      {2020, 7, "2020-12-28"},                           // 26 December a Saturday
      {2027, 4, "2027-05-31"}, {2027, 5, "2027-08-30"},  // last Mondays that are the last day
  };
  for (const auto& m : moves) EXPECT_EQ(formatDate(bankHolidays(m.year)[m.row].date), m.date) << m.year;
}

TEST(Fixtures, TheWeekStartsOnMonday) {
  struct row {
    std::string_view now, moved;  // the moved standup is on W + 2
  } rows[] = {
      {"2026-12-20T12:00:00Z", "20261216"},  // a Sunday: W six days back
      {"2026-12-21T12:00:00Z", "20261223"},  // a Monday: W is today
      {"2026-12-16T12:00:00Z", "20261216"},
  };
  for (const auto& r : rows) {
    auto body = fixtureFeed("work", at(r.now));
    ASSERT_TRUE(body);
    // RECURRENCE-ID names the slot the instance was moved from, 09:30 local, not its new time of
    // 11:00. Its date is W + 2, so it shows which Monday the feed took as W: for Sunday 20
    // December that is the 14th, giving the 16th.
    EXPECT_NE(body->find("RECURRENCE-ID;TZID=Europe/London:" + std::string(r.moved) + "T093000\r\n"),
              std::string::npos)
        << r.now;
  }
}

// Every feed reads back through the calendar's reader, with every UID on the
// reserved host and the meetings of the providers' own forms found.
TEST(Fixtures, EveryFeedReadsBack) {
  const Time now = at("2026-12-16T12:00:00Z");
  // The event counts hold for this fixed now; another day can change them.
  struct row {
    std::string_view name, calendar;
    std::size_t events;
  } rows[] = {{"busy", "Busy", 18},         {"work", "Work", 9},         {"seed-work", "Work", 11},
              {"family", "Family", 3},      {"personal", "Personal", 3}, {"holidays", "UK holidays", 24}};
  // Keyed by feed name and UID, so the same UID in two feeds keeps two entries.
  std::map<std::string, std::string> meetings;
  for (const auto& r : rows) {
    auto body = fixtureFeed(r.name, now);
    ASSERT_TRUE(body) << r.name;
    EXPECT_TRUE(body->ends_with("END:VCALENDAR\r\n"));
    auto feed = parseFeed(*body, windowStart(now));
    ASSERT_TRUE(feed) << r.name;
    EXPECT_EQ(feed->name, r.calendar);
    EXPECT_EQ(feed->events.size(), r.events) << r.name;
    std::set<std::string> uids;
    for (const auto& e : feed->events) {
      EXPECT_TRUE(e.UID.ends_with("@feeds.velmo.test")) << e.UID;
      // A changed instance shares its UID with the series and differs in RecurrenceID, so the pair
      // has to be unique within a feed, not the UID alone.
      uids.insert(e.UID + "/" + e.RecurrenceID);
      if (!e.MeetingProvider.empty()) meetings[std::string(r.name) + " " + e.UID] = e.MeetingProvider;
    }
    EXPECT_EQ(uids.size(), feed->events.size()) << r.name;
  }
  // Indexing a missing key gives an empty string, so a meeting that wasn't found shows up as a
  // failed comparison.
  EXPECT_EQ(meetings["busy busy-sync@feeds.velmo.test"], "teams");
  EXPECT_EQ(meetings["busy busy-checkin@feeds.velmo.test"], "google_meet");
  EXPECT_EQ(meetings["busy busy-vendor@feeds.velmo.test"], "zoom");
  EXPECT_EQ(meetings["work review@feeds.velmo.test"], "whereby");
  EXPECT_EQ(meetings["work new-york@feeds.velmo.test"], "other");
  EXPECT_FALSE(fixtureFeed("Work", now));
}

// The work week: the standup every weekday but the moved Wednesday (at 11:00
// under its own title) and the cancelled Friday.
TEST(Fixtures, TheStandupHasAMovedAndACancelledInstance) {
  const Time now = at("2026-12-16T12:00:00Z");
  auto feed = parseFeed(*fixtureFeed("work", now), windowStart(now));
  ASSERT_TRUE(feed);
  std::vector<FeedEvent> stored;
  for (auto& e : feed->events) stored.push_back({"f", e});
  work w{kReadWork};
  const Zone& london = **location("Europe/London");
  // The end day is included, so Friday the 18th is inside the range and its absence from the
  // result below comes from the cancellation, not from the cut-off.
  auto occ = expand({}, stored, Time(sysDayOf("2026-12-14")), london, Time(sysDayOf("2026-12-18")), w);
  ASSERT_TRUE(occ);
  std::vector<std::string> standups;
  for (const auto& o : *occ)
    if (o.Event->UID == "standup@feeds.velmo.test") standups.push_back(FormatISO(o.Start) + " " + o.Event->Title);
  // London is on UTC in December, so the local 09:30 prints as 09:30Z. The moved instance takes
  // the place of the Wednesday one instead of being added to it.
  EXPECT_EQ(standups, (std::vector<std::string>{
                          "2026-12-14T09:30:00.000Z Standup", "2026-12-15T09:30:00.000Z Standup",
                          "2026-12-16T11:00:00.000Z Standup (moved)", "2026-12-17T09:30:00.000Z Standup"}));
}

}  // namespace
}  // namespace velmo::calendar
