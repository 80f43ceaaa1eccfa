// Hidden and ignored occurrences: the undo window of a hide, the checks of
// the request, the owner's day, the marks the shown and heeded expansions
// give, and the pruning after a sync.
#include <date/tz.h>
#include <fmt/format.h>

#include "calendar/fixture_test.hpp"

namespace velmo::calendar::testing {
namespace {

using W = api::ServerInterfaceWrapper;

// A weekly standup from Monday 2027-03-08 09:00 UTC, and one event at 23:00
// UTC on Thursday 2027-03-11, which is Friday in Berlin.
const std::string kBody = calendarBody({"UID:standup\r\nDTSTART:20270308T090000Z\r\nDURATION:PT15M\r\n"
                                        "RRULE:FREQ=WEEKLY\r\nSUMMARY:Standup\r\n",
                                        "UID:late\r\nDTSTART:20270311T230000Z\r\nDURATION:PT30M\r\nSUMMARY:Late\r\n"});

// Gives each test a synced feed and an owner in Berlin, so that the owner's day and the UTC day
// can differ. The requests go through the API's wrapper, while key, shown and marks read the store
// directly.
class HiddenEvents : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    // A fatal assertion in the base SetUp leaves that function alone, so without this check the
    // code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    store_.Zone = [](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone("Europe/Berlin"); };
    feed_ = addFeed("Work", "https://cal.example/feed.ics", body(kBody));
  }

  // The key of the feed's occurrence of a UID on a day.
  std::string key(std::string_view uid, std::string_view day) {
    // Stays empty when nothing matches. The search uses the shown expansion, so a key has to be
    // fetched before its occurrence is hidden.
    std::string out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      for (const auto& o : TRY(shown(tx, day, day)))
        if (o.Event->UID == uid) out = o.Key;
      return {};
    });
    EXPECT_TRUE(st);
    return out;
  }
  Result<std::vector<Occurrence>> shown(const db::Tx& tx, std::string_view from, std::string_view to, bool heeded = false) {
    // Kept in a member because the occurrences returned are read through their Event after this
    // function ends. Each call replaces the events, so results of an earlier call shouldn't be
    // used after a new one.
    keep_ = TRY(eventsBetween(tx, Time(*parseDate("2027-01-01")), Time(*parseDate("2028-01-01"))));
    const Zone* z = TRY(store_.zone(tx));
    work w{kReadWork};
    auto f = Time(*parseDate(from)), t = Time(*parseDate(to));
    return heeded ? expandHeeded(tx, keep_, f, *z, w, t) : expandShown(tx, keep_, f, *z, w, t);
  }
  // "title ignored-mark" of each shown (or heeded) occurrence of March.
  std::vector<std::string> marks(bool heeded = false) {
    std::vector<std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      // The date is that of the UTC start, not the owner's day: "Late" is listed under 2027-03-11,
      // although requests must name it by the 12th.
      for (const auto& o : TRY(shown(tx, "2027-03-01", "2027-03-31", heeded)))
        out.push_back(fmt::format("{} {}{}", formatDate(floor<std::chrono::days>(o.Start)), o.Event->Title,
                                  o.Ignored.empty() ? "" : " " + o.Ignored));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }

  Answer hideReq(std::string_view key, std::string_view feed, std::string_view day) {
    // Doubled braces are fmt's escape for single ones. The values go in without JSON escaping, so
    // they mustn't contain quotes or backslashes.
    return bound("POST", "/api/v1/calendar/hidden_events",
                 fmt::format(R"({{"hidden_event":{{"key":"{}","feed_id":"{}","date":"{}"}}}})", key, feed, day),
                 &W::HideCalendarEvent);
  }
  Answer unhideReq(const std::string& key) {
    // The key is given twice, in the path and as the path parameter the wrapper binds.
    return bound("DELETE", "/api/v1/calendar/hidden_events/" + key, "", &W::UnhideCalendarEvent, {{"key", key}});
  }
  Answer ignoreReq(std::string_view key, std::string_view day, bool repeats) {
    return bound("POST", "/api/v1/calendar/ignored_events",
                 fmt::format(R"({{"ignored_event":{{"key":"{}","feed_id":"{}","date":"{}","repeats":{}}}}})", key,
                             feed_, day, repeats),
                 &W::IgnoreCalendarEvent);
  }
  Answer unignoreReq(const std::string& key, std::string_view day) {
    // The feed and day are needed beside the key because unignoring looks up the occurrence on
    // that day first.
    return bound("DELETE", fmt::format("/api/v1/calendar/ignored_events/{}?feed_id={}&date={}", key, feed_, day), "",
                 &W::UnignoreCalendarEvent, {{"key", key}});
  }

  // Id of the feed added in SetUp.
  std::string feed_;
  std::vector<FeedEvent> keep_;
};

TEST_F(HiddenEvents, AHideCanBeUndoneFor25Seconds) {
  const std::string k = key("standup", "2027-03-15");
  ASSERT_FALSE(k.empty());
  ASSERT_EQ(hideReq(k, feed_, "2027-03-15").status, 204);
  // Inside the undo time, so the undo below works at an age of 20 seconds.
  advance(20'000);
  EXPECT_EQ(hideReq(k, feed_, "2027-03-15").status, 204);  // the first hidden_at stays
  EXPECT_EQ(unhideReq(k).status, 204);

  // The undo removed the row, so this hide starts a new 25 seconds.
  ASSERT_EQ(hideReq(k, feed_, "2027-03-15").status, 204);
  advance(25'000);
  EXPECT_EQ(unhideReq(k).status, 204);  // exactly 25 seconds

  ASSERT_EQ(hideReq(k, feed_, "2027-03-15").status, 204);
  // One millisecond past the limit; the hide is now permanent and the undo answers 404, as it does
  // for a key that was never hidden.
  advance(25'001);
  auto late = unhideReq(k);
  EXPECT_EQ(late.status, 404);
  EXPECT_NE(late.body.find("\"not_found\""), std::string::npos) << late.body;
  EXPECT_EQ(unhideReq("nothing").status, 404);

  // Hidden from the shown expansion (and so the heeded one), the rest kept.
  auto shownNow = marks();
  EXPECT_EQ(std::count(shownNow.begin(), shownNow.end(), "2027-03-15 Standup"), 0);
  // A hide concerns one occurrence: the next week's standup has a key of its own and stays.
  EXPECT_EQ(std::count(shownNow.begin(), shownNow.end(), "2027-03-22 Standup"), 1);
  auto heeded = marks(true);
  EXPECT_EQ(std::count(heeded.begin(), heeded.end(), "2027-03-15 Standup"), 0);
}

TEST_F(HiddenEvents, TheRequestIsChecked) {
  // The first row fails all three checks at once, and the message lists them in the order they are
  // made. Keys of 65 and 64 characters sit on both sides of the length limit: the second passes it
  // and fails at the lookup.
  struct row {
    std::string key, feed, day;
    std::string want;
  } rows[] = {
      {"", "nofeed", "2027-02-30",
       "\"message\":\"Date isn't a date, Key isn't an event's key, and Feed isn't a calendar.\""},
      {std::string(65, 'k'), feed_, "2027-03-15", "isn't an event's key"},
      {std::string(64, 'k'), feed_, "2027-03-15", "isn't one of the calendar's events on that day"},
      // 23:00 UTC on the 11th is the 12th in the owner's zone.
      {key("late", "2027-03-12"), feed_, "2027-03-11", "isn't one of the calendar's events on that day"},
  };
  for (const auto& r : rows) {
    auto a = hideReq(r.key, r.feed, r.day);
    EXPECT_EQ(a.status, 422) << r.key;
    EXPECT_NE(a.body.find(r.want), std::string::npos) << a.body;
    // ignoreReq sends the fixture's feed whatever the row says, yet the first row still fails by
    // its key and date.
    auto i = ignoreReq(r.key, r.day, false);
    EXPECT_EQ(i.status, 422) << i.body;
  }
  // None of the refused requests may leave a row behind.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_hidden_events"), 0);
  ASSERT_FALSE(key("late", "2027-03-12").empty());
  // The occurrence refused above under the 11th is accepted under the 12th, its day in Berlin.
  EXPECT_EQ(hideReq(key("late", "2027-03-12"), feed_, "2027-03-12").status, 204);
  EXPECT_EQ(one<std::string>("SELECT uid FROM calendar_hidden_events"), "late");
}

TEST_F(HiddenEvents, IgnoringMarksAndHeedingDrops) {
  // Two occurrences of one series, so a mark set through one can be checked on the other.
  const std::string k15 = key("standup", "2027-03-15"), k22 = key("standup", "2027-03-22");
  const std::string late = key("late", "2027-03-12");
  // One occurrence.
  ASSERT_EQ(ignoreReq(k15, "2027-03-15", false).status, 204);
  EXPECT_EQ(ignoreReq(k15, "2027-03-15", false).status, 204);
  auto m = marks();
  // A single ignored occurrence is marked "event", and the rest of the series stays unmarked.
  EXPECT_NE(std::find(m.begin(), m.end(), "2027-03-15 Standup event"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "2027-03-22 Standup"), m.end());
  // The whole series wins over the single mark.
  ASSERT_EQ(ignoreReq(k22, "2027-03-22", true).status, 204);
  m = marks();
  // The Mondays of March 2027 from the 8th are the 8th, 15th, 22nd and 29th, so all four carry the
  // series mark, the 15th included.
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](auto& s) { return s.ends_with("Standup repeats"); }), 4);
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](auto& s) { return s.ends_with("Standup event"); }), 0);
  auto heeded = marks(true);
  EXPECT_EQ(heeded, (std::vector<std::string>{"2027-03-11 Late"}));  // its start in UTC
  // Stopping through any one occurrence ends both.
  EXPECT_EQ(unignoreReq(k15, "2027-03-15").status, 204);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_ignored_events"), 0);
  // The occurrence exists but nothing is ignored any more, so there is nothing to remove.
  EXPECT_EQ(unignoreReq(k15, "2027-03-15").status, 404);
  EXPECT_EQ(unignoreReq(k15, "2027-03-16").status, 404);  // no such occurrence that day
  // `repeats` on a single event ignores that occurrence.
  ASSERT_EQ(ignoreReq(late, "2027-03-12", true).status, 204);
  // Stored under the occurrence's own key although repeats was sent, and so marked "event" below,
  // not "repeats".
  EXPECT_EQ(one<std::string>("SELECT key FROM calendar_ignored_events"), late);
  m = marks();
  EXPECT_NE(std::find(m.begin(), m.end(), "2027-03-11 Late event"), m.end());
}

TEST_F(HiddenEvents, ASyncPrunesTheMarksOfEventsThatLeft) {
  const std::string late = key("late", "2027-03-12");
  ASSERT_EQ(ignoreReq(late, "2027-03-12", false).status, 204);
  ASSERT_EQ(hideReq(late, feed_, "2027-03-12").status, 204);
  ASSERT_EQ(hideReq(key("standup", "2027-03-15"), feed_, "2027-03-15").status, 204);
  // A hidden row without a uid, which pruning can't tie to an event and has to leave alone.
  ASSERT_TRUE(exec(fmt::format("INSERT INTO calendar_hidden_events (key, feed_id, hidden_at) VALUES ('old', '{}', 1)",
                               feed_)));
  // The next body lacks "late"; the standup stays.
  fetch_.answer(body(calendarBody({"UID:standup\r\nDTSTART:20270308T090000Z\r\nDURATION:PT15M\r\n"
                                   "RRULE:FREQ=WEEKLY\r\nSUMMARY:Standup\r\n"})));
  advance(61'000);
  ASSERT_TRUE(store_.SyncFeed(ctx_, feed_));
  // The inner query sorts the rows to give the joined text a fixed order. A row without a uid
  // appears by its key, hence "old"; "late" is gone because the new body no longer has that event.
  EXPECT_EQ(one<std::string>("SELECT group_concat(coalesce(uid, key), ',') FROM "
                             "(SELECT * FROM calendar_hidden_events ORDER BY coalesce(uid, key))"),
            "old,standup");
  // The ignore mark set on "late" is pruned by the same sync.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_ignored_events"), 0);
  // Removing the feed removes the rest.
  ASSERT_EQ(bound("DELETE", "/api/v1/calendar_feeds/" + feed_, "", &W::DeleteCalendarFeed, {{"id", feed_}}).status, 204);
  // Removing the feed also takes the row without a uid, which the sync had kept.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_hidden_events"), 0);
}

}  // namespace
}  // namespace velmo::calendar::testing
