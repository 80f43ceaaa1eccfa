// The assistants' calendar tools through the registry, and the references
// notes keep to calendar events.
#include <fmt/format.h>

#include "calendar/fixture_test.hpp"
#include "calendar/reads.hpp"
#include "tools/tools.hpp"

namespace velmo::calendar::testing {
namespace {

using W = api::ServerInterfaceWrapper;

// Runs the tools through a registry over a feed with a weekly standup and a single review, and
// checks their JSON by searching its text. Some tests compare this with the HTTP range view, or
// write entries straight into the database to set up a case. Others take a reference to an event,
// sync a changed feed and follow the reference again. SetUp must add the feed before a test runs,
// since feed_ goes into the expected texts and requests.
class CalendarTools : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this test the
    // set-up would go on with a broken fixture.
    if (HasFatalFailure()) return;
    // The standup starts on Monday 8 March 2027 and repeats on the 15th; the review falls on
    // Wednesday the 10th. The tests below depend on these days not overlapping.
    feed_ = addFeed("Work", "https://cal.example/feed.ics",
                    body(calendarBody({"UID:standup\r\nDTSTART:20270308T090000Z\r\nDURATION:PT15M\r\n"
                                       "RRULE:FREQ=WEEKLY\r\nSUMMARY:Standup\r\n",
                                       "UID:one\r\nDTSTART:20270310T140000Z\r\nDURATION:PT1H\r\nSUMMARY:Review\r\n"
                                       "ATTENDEE;CN=Ana:mailto:ana@example.com\r\n"
                                       "ATTENDEE;CN=Ben:mailto:ben@example.com\r\n"})));
    // Tools keeps a pointer to store_. reg_ belongs to the derived class, so it is destroyed
    // before the inherited store_ and db_.
    reg_ = std::make_unique<tools::Registry>(tools::NewRegistry(*db_, Tools(store_)));
  }
  Result<api::RawJSON> call(std::string_view name, const std::string& args) { return reg_->Call(ctx_, name, args); }
  // For calls that should succeed; a failure is recorded and gives an empty text. The streamed
  // message is evaluated only when the expectation fails, so error() isn't read from a good
  // result.
  std::string text(std::string_view name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << args << ": " << r.error().Text();
    return r ? r->text : std::string();
  }
  std::string feed_;
  std::unique_ptr<tools::Registry> reg_;
};

TEST_F(CalendarTools, ListEventsChecksItsDays) {
  EXPECT_EQ(reg_->Tools().size(), 2u);
  EXPECT_EQ(reg_->Tools()[0].Name, "list_events");
  EXPECT_EQ(reg_->Tools()[1].Name, "list_person_meetings");
  // An empty error marks a call that must succeed. The first two rows sit on either side of the
  // limit: 31 days and 32 days, counting both.
  struct row {
    std::string args, error;
  } rows[] = {
      {R"({"from":"2027-01-01","to":"2027-01-31"})", ""},
      {R"({"from":"2027-01-01","to":"2027-02-01"})", "to must be at most 31 days after from, counting both"},
      {R"({"from":"2027-01-02","to":"2027-01-01"})", "to must be on or after from"},
      {R"({"from":"2027-02-30","to":"2027-03-01"})", "from must be a date, YYYY-MM-DD"},
      {R"({"from":"2027-03-01","to":"2027-03-01","event_types":"bogus"})", "event_types must contain event type keys or none"},
  };
  for (const auto& r : rows) {
    auto got = call("list_events", r.args);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << r.args;
      continue;
    }
    // This has to be an ASSERT, because the next line reads the error, which a successful result
    // doesn't have.
    ASSERT_FALSE(got) << r.args;
    EXPECT_NE(got.error().Text().find(r.error), std::string::npos) << got.error().Text();
  }
  // 1 January to 3 April is 92 days apart, so 93 counting both: one more than allowed.
  auto meetings = call("list_person_meetings", R"({"person_id":"01hzzzzzzzzzzzzzzzzzzzzzzz","from":"2027-01-01","to":"2027-04-03"})");
  ASSERT_FALSE(meetings);
  EXPECT_NE(meetings.error().Text().find("to must be at most 92 days after from, counting both"), std::string::npos)
      << meetings.error().Text();
  // 91 days apart is 92 days counting both: the range passes, the person is unknown.
  auto within = call("list_person_meetings", R"({"person_id":"01hzzzzzzzzzzzzzzzzzzzzzzz","from":"2027-01-01","to":"2027-04-02"})");
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error().Text().find("92 days"), std::string::npos) << within.error().Text();
}

TEST_F(CalendarTools, ListEventsLeavesOutHiddenAndIgnored) {
  // The 10th holds the review alone, as the standup repeats on Mondays.
  const std::string t = text("list_events", R"({"from":"2027-03-10","to":"2027-03-10"})");
  EXPECT_NE(t.find(R"("from":"2027-03-10","to":"2027-03-10","today":"2027-03-10","time_zone":"UTC")"), std::string::npos) << t;
  // The whole names object is matched, so this also shows that neither attendee was matched to a
  // person.
  EXPECT_NE(t.find(fmt::format(R"("names":{{"{}":"Work"}})", feed_)), std::string::npos) << t;
  EXPECT_EQ(t.find("velmo"), std::string::npos);
  EXPECT_NE(t.find("Review"), std::string::npos);

  // Ignore the review: gone from the tool, still in the range view.
  auto range = bound("GET", "/api/v1/calendar?from=2027-03-10&to=2027-03-10", "", &W::GetCalendar);
  // The event's key is printed before its title, so the search goes back from the title to the
  // nearest key. Reordering these JSON fields would pick up another event's key.
  auto at = range.body.find("\"title\":\"Review\"");
  const std::string key = member(range.body, "key", range.body.rfind("\"key\":\"", at));
  ASSERT_EQ(bound("POST", "/api/v1/calendar/ignored_events",
                  fmt::format(R"({{"ignored_event":{{"key":"{}","feed_id":"{}","date":"2027-03-10"}}}})", key, feed_),
                  &W::IgnoreCalendarEvent)
                .status,
            204);
  EXPECT_EQ(text("list_events", R"({"from":"2027-03-10","to":"2027-03-10"})").find("Review"), std::string::npos);
  EXPECT_NE(bound("GET", "/api/v1/calendar?from=2027-03-10&to=2027-03-10", "", &W::GetCalendar).body.find("Review"),
            std::string::npos);

  // An own entry brings the built-in calendar's name.
  ASSERT_TRUE(exec("INSERT INTO calendar_entries (id, title, all_day, start_on, created_at, updated_at) "
                   "VALUES ('01hentry0000000000000000aa', 'Dentist', 1, '2027-03-10', 1, 1)"));
  EXPECT_NE(text("list_events", R"({"from":"2027-03-10","to":"2027-03-10"})").find(R"("velmo":"My Velmo Calendar")"),
            std::string::npos);
}

// First come references that must be refused, each with its own message, then two events followed
// through a sync.
TEST_F(CalendarTools, NoteReferences) {
  // Gives "ok" and the link key, or the refusal's text. The refusal goes into out and the lambda
  // returns success, so st tells only whether the read itself worked.
  auto check = [&](std::string_view entry, std::string_view feed, std::string_view key, std::string_view day) {
    std::string out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto r = LinkRef(store_, tx, entry, feed, key, day);
      out = r ? "ok " + r->LinkKey : r.error().Text();
      return {};
    });
    EXPECT_TRUE(st);
    return out;
  };
  // An entry is named by its id alone; adding a date is refused before the id is looked up.
  EXPECT_NE(check("01hzzzzzzzzzzzzzzzzzzzzzzz", "", "", "2027-03-10").find("not both"), std::string::npos);
  EXPECT_NE(check("", feed_, "k", "2026-13-01").find("needs an event's entry_id, or its feed_id, key and date"),
            std::string::npos);
  // A key of 65 characters is turned down as malformed, with the same message as the impossible
  // month above.
  EXPECT_NE(check("", feed_, std::string(65, 'k'), "2027-03-10").find("needs an event's entry_id"), std::string::npos);
  // Here the form is right, so the message comes from the lookup: no event on that day has this
  // key.
  EXPECT_NE(check("", feed_, "nokey", "2027-03-10").find("isn't one of your calendar's events on that day"),
            std::string::npos);
  EXPECT_NE(check("01hzzzzzzzzzzzzzzzzzzzzzzz", "", "", "").find("isn't one of your events"), std::string::npos);

  // A weekly occurrence stays linked through a sync that changes its title.
  auto range = bound("GET", "/api/v1/calendar?from=2027-03-15&to=2027-03-15", "", &W::GetCalendar);
  // The 15th holds only the standup, so the first key and link_key in the body are its own.
  const std::string key = member(range.body, "key"), link = member(range.body, "link_key");
  EventRef ref;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    ref = TRY(LinkRef(store_, tx, "", feed_, key, "2027-03-15"));
    return {};
  }));
  EXPECT_EQ(ref.LinkKey, link);
  EXPECT_EQ(ref.StartOn, "2027-03-15");
  // The new feed keeps both UIDs. The standup gets another title but the same start, and the
  // review moves from the 10th to the 17th.
  fetch_.answer(body(calendarBody({"UID:standup\r\nDTSTART:20270308T090000Z\r\nDURATION:PT15M\r\n"
                                   "RRULE:FREQ=WEEKLY\r\nSUMMARY:Daily sync\r\n",
                                   "UID:one\r\nDTSTART:20270317T140000Z\r\nDURATION:PT1H\r\nSUMMARY:Review\r\n"
                                   "ATTENDEE;CN=Ana:mailto:ana@example.com\r\n"
                                   "ATTENDEE;CN=Ben:mailto:ben@example.com\r\n"})));
  advance(61'000);
  ASSERT_TRUE(store_.SyncFeed(ctx_, feed_));
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    // ref was taken before the sync, so finding the new title shows that the link doesn't hang on
    // the old one.
    auto found = TRY(Linked(store_, tx, ref));
    EXPECT_TRUE(found);
    if (found) { EXPECT_EQ(found->title, "Daily sync"); }
    auto [others, exists] = TRY(LinkedOthers(store_, tx, ref));
    EXPECT_TRUE(exists);
    // The standup has no attendees in the feed, hence no others.
    EXPECT_EQ(others, 0);
    return {};
  }));

  // A single event moved a week later stays linked; two attendees, the
  // owner not known: one other.
  auto r = bound("GET", "/api/v1/calendar?from=2027-03-17&to=2027-03-17", "", &W::GetCalendar);
  // As above, the inner find locates the title and rfind steps back to the key of the same event.
  const std::string reviewKey = member(r.body, "key", r.body.rfind("\"key\":\"", r.body.find("\"title\":\"Review\"")));
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    auto review = TRY(LinkRef(store_, tx, "", feed_, reviewKey, "2027-03-17"));
    auto [others, exists] = TRY(LinkedOthers(store_, tx, review));
    EXPECT_EQ(others, 1);
    EXPECT_TRUE(exists);
    return {};
  }));
}

// Own entries join a day's events in the one order: all day first, then by
// start, the day read in the reader's zone.
TEST_F(CalendarTools, EntriesJoinTheDaysEvents) {
  addFeed("Jan", "https://jan.example/feed.ics",
          body(calendarBody({"UID:a\r\nDTSTART:20270110T203000Z\r\nDURATION:PT30M\r\nSUMMARY:Feed late\r\n",
                             "UID:b\r\nDTSTART;VALUE=DATE:20270110\r\nSUMMARY:Feed day\r\n"})));
  // 08:00 on the 11th in Auckland (UTC+13) is 19:00 on the 10th in UTC.
  ASSERT_TRUE(exec(
      "INSERT INTO calendar_entries (id, title, all_day, start_on, starts_at, ends_at, zone, created_at, updated_at) VALUES "
      "('01hentry0000000000000000a1', 'Auckland call', 0, '2027-01-11', 1799607600000, 1799611200000, "
      "'Pacific/Auckland', 1, 1), "
      "('01hentry0000000000000000a2', 'Own day', 1, '2027-01-10', NULL, NULL, NULL, 1, 1), "
      "('01hentry0000000000000000a3', 'Next day', 1, '2027-01-11', NULL, NULL, NULL, 1, 1)"));
  // A deleted entry on the same day, which must not show up among the titles.
  ASSERT_TRUE(exec("INSERT INTO calendar_entries (id, title, all_day, start_on, created_at, updated_at, deleted_at) "
                   "VALUES ('01hentry0000000000000000a4', 'Gone', 1, '2027-01-10', 1, 1, 1)"));
  auto a = bound("GET", "/api/v1/calendar?from=2027-01-10&to=2027-01-10", "", &W::GetCalendar);
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> titles;
  // Restarting one character past the last match walks through the titles in the order the body
  // gives them, which is what the next check compares.
  for (auto at = a.body.find("\"title\":\""); at != std::string::npos; at = a.body.find("\"title\":\"", at + 1))
    titles.push_back(member(a.body, "title", at));
  // The two all-day events lead, then 19:00 and 20:30 UTC. The Auckland call is listed although
  // its own start_on is the 11th, while "Next day", all day on the 11th, is not.
  EXPECT_EQ(titles, (std::vector<std::string>{"Feed day", "Own day", "Auckland call", "Feed late"}));
  EXPECT_NE(a.body.find(R"("entry_id":"01hentry0000000000000000a2")"), std::string::npos) << a.body;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    EXPECT_TRUE(TRY(Started(tx)));
    return {};
  }));
}

}  // namespace
}  // namespace velmo::calendar::testing
