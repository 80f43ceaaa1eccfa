// The range view: its parameter checks, the days an event falls on in the
// owner's zone, hidden and ignored occurrences, attendees, and the empty
// lists of an empty calendar.
#include <date/tz.h>
#include <fmt/format.h>

#include "calendar/fixture_test.hpp"

namespace velmo::calendar::testing {
namespace {

using W = api::ServerInterfaceWrapper;

// Runs the calendar route on a store whose zone is fixed to Europe/London. That zone is at UTC+0
// on the days from 8 to 12 March 2027, so the feed's UTC times are also the owner's clock times.
class RangeView : public CalendarTest {
 protected:
  void SetUp() override {
    CalendarTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before store_ is used.
    if (HasFatalFailure()) return;
    store_.Zone = [](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone("Europe/London"); };
  }
  Answer range(std::string_view from, std::string_view to, std::string_view types = "") {
    std::string q = fmt::format("/api/v1/calendar?from={}&to={}", from, to);
    // An empty `types` leaves the parameter out altogether, which is a different request from
    // "none".
    if (!types.empty()) q += fmt::format("&event_types={}", types);
    return bound("GET", q, "", &W::GetCalendar);
  }
  // The titles of the answer's events, in order.
  static std::vector<std::string> titles(const std::string& body) {
    std::vector<std::string> out;
    // A plain text scan: resuming one character past the last hit moves it on to the next title
    // field.
    for (auto at = body.find("\"title\":\""); at != std::string::npos; at = body.find("\"title\":\"", at + 1))
      out.push_back(member(body, "title", at));
    return out;
  }
};

TEST_F(RangeView, TheDaysAreChecked) {
  // An empty message means that only the status is checked, as for 30 February, a date that does
  // not exist.
  struct row {
    std::string_view from, to;
    int status;
    std::string_view message;
  } rows[] = {
      {"2027-03-10", "2027-03-10", 200, ""},
      {"2027-03-01", "2027-04-11", 200, ""},  // 41 days apart
      {"2027-03-01", "2027-04-12", 400, "to must be at most 42 days after from, counting both."},
      {"2027-03-10", "2027-03-09", 400, "to must be on or after from."},
      {"2027-02-30", "2027-03-01", 400, ""},
      {"2027-03-01", "2037-03-01", 400, "to must be at most 42 days after from, counting both."},
  };
  for (const auto& r : rows) {
    auto a = range(r.from, r.to);
    EXPECT_EQ(a.status, r.status) << r.from << " " << r.to << ": " << a.body;
    if (!r.message.empty()) {
      EXPECT_NE(a.body.find(r.message), std::string::npos) << a.body;
    }
  }
  // One unknown key refuses the whole list, even beside a valid one.
  auto bad = range("2027-03-01", "2027-03-02", "meeting,bogus");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("event_types must contain event type keys or none."), std::string::npos) << bad.body;
  // A repeated key and a space after the comma are both accepted.
  EXPECT_EQ(range("2027-03-01", "2027-03-02", "none,meeting, none").status, 200);
}

TEST_F(RangeView, AnEmptyCalendarHasEmptyLists) {
  auto a = range("2027-03-10", "2027-03-12");
  ASSERT_EQ(a.status, 200) << a.body;
  // Each list has to be present as [], neither null nor left out.
  for (std::string_view list : {"events", "tasks", "project_dates", "key_dates", "people"})
    EXPECT_NE(a.body.find(fmt::format("\"{}\":[]", list)), std::string::npos) << list << ": " << a.body;
  EXPECT_EQ(member(a.body, "today"), "2027-03-10");
  EXPECT_EQ(member(a.body, "from"), "2027-03-10");
  EXPECT_EQ(member(a.body, "to"), "2027-03-12");
}

TEST_F(RangeView, EventsOnTheirDays) {
  // Three kinds of event: a timed one from 23:00 on the 10th to 01:00 on the 11th, an all-day one
  // whose DTEND of the 11th is exclusive, and a daily one at 09:00 from the 8th to the 12th. The
  // feed's id is kept for the hide and ignore requests below.
  const std::string feed = addFeed(
      "Work", "https://cal.example/feed.ics",
      body(calendarBody({"UID:deploy\r\nDTSTART:20270310T230000Z\r\nDTEND:20270311T010000Z\r\nSUMMARY:Deploy\r\n"
                         "ATTENDEE;CN=Ana Lima:mailto:ana@example.com\r\nORGANIZER:mailto:lead@example.com\r\n"
                         "LOCATION:https://meet.google.com/abc-defg-hij\r\n",
                         "UID:trip\r\nDTSTART;VALUE=DATE:20270308\r\nDTEND;VALUE=DATE:20270311\r\nSUMMARY:Trip\r\n",
                         "UID:standup\r\nDTSTART:20270308T090000Z\r\nDURATION:PT15M\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
                         "SUMMARY:Standup\r\n"})));
  // The deploy crosses midnight: on both days; the trip's last day is the 10th.
  EXPECT_EQ(titles(range("2027-03-10", "2027-03-10").body), (std::vector<std::string>{"Trip", "Standup", "Deploy"}));
  // Deploy leads here because it began the evening before, ahead of the 09:00 standup; on the
  // 10th, its 23:00 start put it last.
  EXPECT_EQ(titles(range("2027-03-11", "2027-03-11").body), (std::vector<std::string>{"Deploy", "Standup"}));
  // These events have no type, so "none" keeps them and "meeting" drops them.
  EXPECT_EQ(titles(range("2027-03-11", "2027-03-11", "none").body), (std::vector<std::string>{"Deploy", "Standup"}));
  EXPECT_TRUE(titles(range("2027-03-11", "2027-03-11", "meeting").body).empty());

  auto day = range("2027-03-10", "2027-03-10");
  ASSERT_EQ(day.status, 200) << day.body;
  const std::string& b = day.body;
  // An all-day event keeps its own first day, even when the range starts later, and has no start
  // instant.
  EXPECT_NE(b.find(R"("start_on":"2027-03-08","starts_at":null)"), std::string::npos) << b;
  // The exclusive DTEND of the 11th is answered as the last day, the 10th.
  EXPECT_NE(b.find(R"("end_on":"2027-03-10")"), std::string::npos) << b;
  // The meeting link is picked out of the LOCATION text.
  EXPECT_NE(b.find(R"("meeting":{"provider":"google_meet","url":"https://meet.google.com/abc-defg-hij"})"),
            std::string::npos)
      << b;
  // The organizer is listed first, though the feed gives it after the attendee, and without a CN
  // its address serves as its name.
  EXPECT_NE(b.find(R"("attendees":[{"email":"lead@example.com","name":"lead@example.com","organizer":true,"person_id":null},)"
                   R"({"email":"ana@example.com","name":"Ana Lima","organizer":false,"person_id":null}])"),
            std::string::npos)
      << b;
  // The pattern stops at the opening quote of series_key, so the key's value is left open.
  EXPECT_NE(b.find(R"("repeats":true,"rrule":"FREQ=DAILY;COUNT=5","series_key":")"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("feed_id":")" + feed + "\""), std::string::npos);

  // Hidden: gone; ignored: listed with its mark.
  auto key = [&](std::string_view title) {
    auto at = b.find(fmt::format("\"title\":\"{}\"", title));
    // Searches backwards from the title, so it relies on an event's key being written before its
    // title. The quote before key stops "series_key" from matching.
    auto start = b.rfind("\"key\":\"", at);
    return member(b, "key", start);
  };
  const std::string trip = key("Trip"), standup = key("Standup");
  ASSERT_FALSE(trip.empty());
  // The trip is hidden under the 8th, its first day, although it was read from the range of the
  // 10th.
  ASSERT_EQ(bound("POST", "/api/v1/calendar/hidden_events",
                  fmt::format(R"({{"hidden_event":{{"key":"{}","feed_id":"{}","date":"2027-03-08"}}}})", trip, feed),
                  &W::HideCalendarEvent)
                .status,
            204);
  // The standup repeats, so the date given is that of the occurrence shown on the 10th.
  ASSERT_EQ(bound("POST", "/api/v1/calendar/ignored_events",
                  fmt::format(R"({{"ignored_event":{{"key":"{}","feed_id":"{}","date":"2027-03-10"}}}})", standup, feed),
                  &W::IgnoreCalendarEvent)
                .status,
            204);
  auto after = range("2027-03-10", "2027-03-10");
  // The hidden trip has left the list, while the ignored standup keeps its place.
  EXPECT_EQ(titles(after.body), (std::vector<std::string>{"Standup", "Deploy"}));
  EXPECT_NE(after.body.find(R"("ignored":"event")"), std::string::npos) << after.body;
}

}  // namespace
}  // namespace velmo::calendar::testing
