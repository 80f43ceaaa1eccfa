/*
 * Checks how a feed's events are stored and read back through the database the fixture provides.
 * replace() swaps the feed's whole event list in one write transaction, and between() reads the
 * events that touch a time window. The tests compare what comes back with what went in, and count
 * raw rows where the loaded events would not show a difference. The last test covers the
 * conversion of string lists to and from JSON columns and needs no database.
 */
#include <fmt/format.h>

#include "calendar/fixture_test.hpp"

namespace velmo::calendar::testing {
namespace {

class StoredEvents : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check a
    // feed would be added to a half-built fixture.
    if (HasFatalFailure()) return;
    feed_ = addFeed("Work");
  }

  Status replace(const std::vector<Event>& events) {
    return write([&](db::Tx& tx) { return store_.replaceEvents(tx, feed_, events); });
  }

  // Sorting by row ID lets the tests index the result in insertion order. A failed read is
  // reported with EXPECT, since ASSERT can't be used in a function that returns a value, and gives
  // an empty list.
  std::vector<FeedEvent> between(std::int64_t from, std::int64_t to) {
    std::vector<FeedEvent> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      out = TRY(eventsBetween(tx, db::Time(from), db::Time(to)));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Event.ID < b.Event.ID; });
    return out;
  }

  static Event timed(std::string uid, std::int64_t at, std::int64_t to) {
    Event e;
    e.UID = std::move(uid);
    e.StartsAt = at;
    e.Zone = "UTC";
    e.RangeFrom = at;
    e.RangeTo = to;
    e.Title = "t";
    return e;
  }

  std::string feed_;
};

TEST_F(StoredEvents, RoundTripAndBatches) {
  std::vector<Event> events;
  for (int i = 0; i < 201; ++i) events.push_back(timed(fmt::format("e{}", i), 1000 + i, 2000 + i));
  Event& rich = events[0];
  rich.RRule = "FREQ=DAILY";
  // The rule has neither COUNT nor UNTIL, so the range has no end.
  rich.RangeTo.reset();
  rich.RDates = {"20270301T090000Z"};
  rich.AttendeeNames = {"Ann \"A\"", "Bob"};
  rich.MeetingProvider = "zoom";
  rich.MeetingURL = "https://zoom.us/j/1";
  rich.Location = "Room";
  for (int i = 0; i < 200; ++i) rich.Attendees.push_back({fmt::format("P{}", i), fmt::format("p{}@x.example", i)});
  rich.Attendees[1].Name = "";
  rich.Attendees[2].Name = "\xCC\x81";  // a lone combining accent folds to nothing
  Event allDay;
  allDay.UID = "day";
  allDay.AllDay = true;
  allDay.StartOn = allDay.EndOn = "2027-03-01";
  allDay.RangeFrom = 0;
  allDay.RangeTo = 5;
  events.push_back(allDay);
  ASSERT_TRUE(replace(events));

  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 202);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_attendees"), 200);
  // Positions count from 0, so 200 participants end at 199.
  EXPECT_EQ(one<std::int64_t>("SELECT max(position) FROM calendar_attendees"), 199);
  // The participant with the empty name is stored with NULL in both columns; the next one keeps
  // its name but gets no key.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_attendees WHERE name IS NULL AND name_key IS NULL"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_attendees WHERE name IS NOT NULL AND name_key IS NULL"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events WHERE rdates IS NULL"), 201);

  auto got = between(0, 1'000'000);
  ASSERT_EQ(got.size(), 202u);
  Event back = got[0].Event;
  EXPECT_EQ(got[0].FeedID, feed_);
  back.ID = 0;
  Event want = rich;
  want.Attendees.clear();  // participants are not loaded with the event
  EXPECT_EQ(back, want);
  Event day = got[201].Event;
  day.ID = 0;
  EXPECT_EQ(day, allDay);

  // Replacing with nothing removes every row and participant.
  ASSERT_TRUE(replace({}));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_attendees"), 0);
}

TEST_F(StoredEvents, WindowsBringTheOverridesOfTheirMasters) {
  Event master = timed("w", 0, 100);
  master.RRule = "FREQ=WEEKLY;COUNT=2";
  Event moved = timed("w", 5000, 5100);  // moved into the window
  moved.RecurrenceID = "19700101T000000Z";
  Event far = timed("w", 90000, 90100);
  far.RecurrenceID = "19700108T000000Z";
  far.Cancelled = true;
  // Starting at 0 with no end, this event touches each window that ends after 0.
  Event forever = timed("f", 0, 0);
  forever.RangeTo.reset();
  forever.RRule = "FREQ=DAILY";
  ASSERT_TRUE(replace({master, moved, far, forever}));

  // The window holds only the moved override: it comes alone.
  auto w1 = between(4000, 6000);
  // The master's range, 0 to 100, misses this window, so the override at 90000 isn't brought
  // along.
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(w1[0].Event.RecurrenceID, "19700101T000000Z");
  EXPECT_EQ(w1[1].Event.UID, "f");
  // A window of the master brings every override, however far.
  auto w2 = between(0, 50);
  // The master touches 0 to 50 and brings the overrides at 5000 and 90000; the endless event is
  // the fourth.
  ASSERT_EQ(w2.size(), 4u);
  EXPECT_TRUE(w2[2].Event.Cancelled);
  // A window that ends at the forever event's start doesn't take it.
  EXPECT_TRUE(between(-100, 0).empty());
}

TEST_F(StoredEvents, AFailedReplacementKeepsThePreviousRows) {
  ASSERT_TRUE(replace({timed("keep", 0, 10)}));
  // Both events have the same UID and no RecurrenceID, so the write fails and its transaction is
  // rolled back as a whole.
  auto st = replace({timed("dup", 0, 10), timed("dup", 5, 10)});
  ASSERT_FALSE(st);
  EXPECT_EQ(one<std::string>("SELECT uid FROM calendar_events"), "keep");
}

TEST(StoredLists, JSONColumns) {
  EXPECT_EQ(jsonList({}), std::nullopt);
  EXPECT_EQ(fromJSON(jsonList({"a\"b", "\\", "é"})), (std::vector<std::string>{"a\"b", "\\", "é"}));
  // Valid JSON that isn't a list of strings reads as an empty list, not as an error.
  EXPECT_TRUE(fromJSON(std::string("[1]")).empty());
  EXPECT_TRUE(fromJSON(std::string("{}")).empty());
  EXPECT_TRUE(fromJSON(std::nullopt).empty());
}

}  // namespace
}  // namespace velmo::calendar::testing
