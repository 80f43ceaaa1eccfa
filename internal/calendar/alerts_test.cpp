// The desktop alerts' window and order, event search's matching and
// ranking, and a person's meetings through the API.
#include <date/tz.h>
#include <fmt/format.h>

#include "api/models/shared.gen.hpp"
#include "calendar/fixture_test.hpp"
#include "calendar/reads.hpp"

namespace velmo::calendar::testing {
namespace {

using W = api::ServerInterfaceWrapper;

// Every value of a member, in order.
std::vector<std::string> all(const std::string& body, std::string_view name) {
  std::vector<std::string> out;
  const std::string needle = fmt::format("\"{}\":", name);
  // Moves on by one character after each hit, so every later occurrence is found, whichever object
  // it sits in.
  for (auto at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) {
    auto v = at + needle.size();
    // A text is read up to the next quote, so the values looked at here must not contain an
    // escaped one. Other values end at a comma or closing brace.
    if (body[v] == '"') out.push_back(body.substr(v + 1, body.find('"', v + 1) - v - 1));
    else out.push_back(body.substr(v, body.find_first_of(",}", v) - v));
  }
  return out;
}

// Adds helpers for finding an occurrence by title and for hiding or ignoring it through the API,
// as a client would.
class Views : public CalendarTest {
 protected:
  // The key of the occurrence titled so on the day in the range view.
  std::string keyOf(std::string_view title, std::string_view day) {
    // The same day as both ends limits the view to that day, so a title used on several days still
    // leads to the right occurrence.
    auto r = bound("GET", fmt::format("/api/v1/calendar?from={0}&to={0}", day), "", &W::GetCalendar);
    auto at = r.body.find(fmt::format("\"title\":\"{}\"", title));
    EXPECT_NE(at, std::string::npos) << title << ": " << r.body;
    // The key stands before the title in each event, so the nearest one backwards is the event's
    // own. The quote that opens the pattern keeps link_key from matching.
    return at == std::string::npos ? "" : member(r.body, "key", r.body.rfind("\"key\":\"", at));
  }
  void mark(std::string_view what, std::string_view feed, std::string_view title, std::string_view day) {
    // The request body wraps its fields in the singular of the path's last part.
    const std::string wrapper = what == "hidden_events" ? "hidden_event" : "ignored_event";
    auto a = bound("POST", fmt::format("/api/v1/calendar/{}", what),
                   fmt::format(R"({{"{}":{{"key":"{}","feed_id":"{}","date":"{}"}}}})", wrapper, keyOf(title, day),
                               feed, day),
                   what == "hidden_events" ? &W::HideCalendarEvent : &W::IgnoreCalendarEvent);
    EXPECT_EQ(a.status, 204) << a.body;
  }
  static std::string timed(std::string_view uid, std::string_view start, std::string_view title) {
    // A half-hour event; a start that ends in Z is in UTC, whatever zone the store uses.
    return fmt::format("UID:{}\r\nDTSTART:{}\r\nDURATION:PT30M\r\nSUMMARY:{}\r\n", uid, start, title);
  }
};

// Now is 2027-03-10 12:00 UTC: the window runs from 11:58 to 00:00 on the
// 11th, and in Tokyo (UTC+9) it crosses midnight.
TEST_F(Views, AlertsFallInTheirWindow) {
  // With this zone the search spans two local days: 11:58 UTC is 20:58 on the 10th, and 00:10 UTC
  // is 09:10 on the 11th.
  store_.Zone = [](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone("Asia/Tokyo"); };
  auto alerts = [&] { return bound("GET", "/api/v1/calendar/alerts", "", &W::GetCalendarAlerts); };
  // Its event at 13:00 lies well inside the window, so an empty answer shows that a feed without
  // alert_minutes is left out.
  const std::string quiet = addFeed("Quiet", "https://cal.example/quiet.ics",
                                    body(calendarBody({timed("q", "20270310T130000Z", "Quiet")})));
  auto none = alerts();
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"data":[]})" "\n");

  // With no lead, the alert falls on the start. Edge and At the end sit exactly on the two bounds,
  // while Too late misses the first by a second and Past the end the last by a minute. The weekly
  // event began on the 3rd at 23:00, so its repeat on the 10th is the one due. The all-day event
  // must never alert.
  const std::string now = addFeed(
      "Now", "https://cal.example/now.ics",
      body(calendarBody({timed("end", "20270311T000000Z", "At the end"), timed("past", "20270311T000100Z", "Past the end"),
                         timed("begun", "20270310T115900Z", "Begun"), timed("edge", "20270310T115800Z", "Edge"),
                         timed("late", "20270310T115759Z", "Too late"), timed("b", "20270310T140000Z", "Same"),
                         timed("a", "20270310T140000Z", "Same"), timed("hide", "20270310T150000Z", "Hidden"),
                         timed("ign", "20270310T160000Z", "Ignored"),
                         "UID:day\r\nDTSTART;VALUE=DATE:20270310\r\nSUMMARY:All day\r\n",
                         "UID:wk\r\nDTSTART:20270303T230000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Weekly\r\n"})));
  // Starts five minutes after the window closes, but its lead of ten minutes puts the alert at
  // 23:55, inside it.
  const std::string lead = addFeed("Lead", "https://cal.example/lead.ics",
                                   body(calendarBody({timed("l", "20270311T000500Z", "Ahead")})));
  // Zero asks for an alert at the start, unlike the null that leaves Quiet silent.
  ASSERT_TRUE(exec(fmt::format("UPDATE calendar_feeds SET alert_minutes = 0 WHERE id = '{}'", now)));
  ASSERT_TRUE(exec(fmt::format("UPDATE calendar_feeds SET alert_minutes = 10 WHERE id = '{}'", lead)));
  // 15:00 and 16:00 UTC are 00:00 and 01:00 on the 11th in Tokyo, so both are looked up under that
  // day.
  mark("hidden_events", now, "Hidden", "2027-03-11");  // midnight has passed in Tokyo
  mark("ignored_events", now, "Ignored", "2027-03-11");

  auto a = alerts();
  ASSERT_EQ(a.status, 200) << a.body;
  // Ordered by alert time, not by start: Ahead starts at 00:05 yet comes before At the end, which
  // starts at 00:00.
  EXPECT_EQ(all(a.body, "title"),
            (std::vector<std::string>{"Edge", "Begun", "Same", "Same", "Weekly", "Ahead", "At the end"}));
  EXPECT_EQ(all(a.body, "alert_at"),
            (std::vector<std::string>{"2027-03-10T11:58:00.000Z", "2027-03-10T11:59:00.000Z", "2027-03-10T14:00:00.000Z",
                                      "2027-03-10T14:00:00.000Z", "2027-03-10T23:00:00.000Z", "2027-03-10T23:55:00.000Z",
                                      "2027-03-11T00:00:00.000Z"}));
  EXPECT_EQ(all(a.body, "minutes"), (std::vector<std::string>{"0", "0", "0", "0", "0", "10", "0"}));
  // Two alerts at one time come in key order.
  const auto keys = all(a.body, "key");
  // Stops the test on a wrong count, since the next check indexes into the list.
  ASSERT_EQ(keys.size(), 7u);
  EXPECT_LT(keys[2], keys[3]);
  // The feed's id appears nowhere in the answer, so none of its events slipped in.
  EXPECT_EQ(a.body.find(quiet), std::string::npos);
}

TEST_F(Views, SearchFindsWordStartsNearestFirst) {
  const std::string feed = addFeed(
      "Work", "https://cal.example/feed.ics",
      body(calendarBody({timed("dentist", "20270312T090000Z", "Dentist"),
                         "UID:board\r\nDTSTART:20270310T110000Z\r\nDTEND:20270310T130000Z\r\nSUMMARY:Board meeting\r\n"
                         "LOCATION:Room 4\r\n",
                         timed("far", "20270318T120000Z", "Dentist far"), timed("ign", "20270311T090000Z", "Dental"),
                         timed("hid", "20270311T100000Z", "Dentures")})));
  // Dental and Dentures also begin with dent and are nearer than Dentist, so they would show up
  // ahead of it if ignored or hidden events were searched.
  mark("ignored_events", feed, "Dental", "2027-03-11");
  mark("hidden_events", feed, "Dentures", "2027-03-11");
  // An entry of the app's own calendar, with no feed, so the search has to merge two sources.
  ASSERT_TRUE(exec("INSERT INTO calendar_entries (id, title, all_day, start_on, created_at, updated_at) "
                   "VALUES ('01hentry0000000000000000aa', 'Dentist follow-up', 1, '2027-03-09', 1, 1)"));
  ASSERT_TRUE(exec("UPDATE calendar_velmo SET color = 'rose'"));

  // A query word must start a word of the event: tist finds nothing inside Dentist. Each word may
  // match in the title or the location and in any order, as board room and room meet show. A query
  // of only dashes finds nothing, while an empty one lists the nearest events, with the meeting
  // under way first. Without a day, Dentist far, eight days ahead, isn't found; naming its day
  // brings it up.
  struct row {
    std::string query;
    std::optional<std::chrono::sys_days> day;
    int limit;
    std::vector<std::string> titles;
  } rows[] = {
      // The own entry ended 12 hours ago, the dentist starts in 45 hours.
      {"dent", {}, 10, {"Dentist follow-up", "Dentist"}},
      {"tist", {}, 10, {}},
      {"board room", {}, 10, {"Board meeting"}},
      {"room meet", {}, 10, {"Board meeting"}},
      {"--", {}, 10, {}},
      {"", {}, 2, {"Board meeting", "Dentist follow-up"}},
      {"", std::chrono::sys_days(std::chrono::year(2027) / 3 / 12), 10, {"Dentist"}},
      {"dent", std::chrono::sys_days(std::chrono::year(2027) / 3 / 18), 10, {"Dentist far"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    std::vector<FoundEvent> hits;
    ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      hits = TRY(SearchEvents(store_, tx, r.query, r.day, r.limit));
      return {};
    }));
    std::vector<std::string> titles;
    for (const auto& h : hits) titles.push_back(h.Event.title);
    EXPECT_EQ(titles, r.titles);
    for (const auto& h : hits) {
      // An event without feed_id comes from the app's own calendar, which decides both the name
      // and the colour expected.
      EXPECT_EQ(h.Calendar, h.Event.feed_id ? "Work" : "My Velmo Calendar");
      EXPECT_EQ(h.Color, h.Event.feed_id ? "blue" : "rose");
    }
  }
}

TEST_F(Views, SearchDistanceCountsWholeMinutes) {
  const Time now = FromUnixMillis(kStart);
  api::CalendarEvent timed;
  timed.starts_at = api::Time(now + std::chrono::seconds(119));
  // The end plays no part while the start is still ahead: 119 seconds count as one whole minute,
  // not two.
  timed.ends_at = api::Time(now + std::chrono::hours(1));
  EXPECT_EQ(distance(now, Zone::UTC(), timed), 1);
  // Now lies between start and end, so the distance is zero however long ago the event began.
  timed.starts_at = api::Time(now - std::chrono::hours(2));
  EXPECT_EQ(distance(now, Zone::UTC(), timed), 0);
  // Once it is over, the distance is counted from the end: 61 seconds give one minute, though the
  // start was two hours ago.
  timed.ends_at = api::Time(now - std::chrono::seconds(61));
  EXPECT_EQ(distance(now, Zone::UTC(), timed), 1);
  // An all-day event runs from midnight to midnight in the zone.
  api::CalendarEvent day;
  day.all_day = true;
  day.start_on = day.end_on = api::Date(std::chrono::year(2027) / 3 / 11);
  auto tokyo = location("Asia/Tokyo");
  ASSERT_TRUE(tokyo);
  EXPECT_EQ(distance(now, **tokyo, day), 180);  // it is 21:00 on the 10th in Tokyo
  // The 10th is the current day in Tokyo, so the event is under way and three hours from its end
  // still give zero.
  day.start_on = api::Date(std::chrono::year(2027) / 3 / 10);
  EXPECT_EQ(distance(now, **tokyo, day), 0);
}

TEST_F(Views, PersonMeetingsRoute) {
  struct row {
    std::string query;
    int status;
    std::string message;
  } rows[] = {
      {"?limit=0", 400, "limit must be a whole number from 1 to 20."},
      {"?limit=21", 400, "limit must be a whole number from 1 to 20."},
      {"", 404, "Not found."},
  };
  // The person exists in none of these rows, yet a bad limit answers 400, so the limit is checked
  // before the person is looked up.
  for (const auto& r : rows) {
    auto a = bound("GET", "/api/v1/people/01hnobody00000000000000000/meetings" + r.query, "", &W::ListPersonMeetings,
                   {{"id", "01hnobody00000000000000000"}});
    EXPECT_EQ(a.status, r.status) << r.query << ": " << a.body;
    EXPECT_NE(a.body.find(r.message), std::string::npos) << a.body;
  }

  // Seven daily meetings, more than the default page of five, all with the same attendee.
  addFeed("Work", "https://cal.example/feed.ics",
          body(calendarBody({"UID:one\r\nDTSTART:20270311T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=7\r\n"
                             "SUMMARY:Pairing\r\nATTENDEE;CN=Ana Lima:mailto:ana@example.com\r\n"})));
  // The person is stored without an email address, so the meetings can only be found through the
  // attendee's name.
  ASSERT_TRUE(exec("INSERT INTO people (id, name, sort_key, created_at, updated_at) "
                   "VALUES ('01hperson0000000000000000a', 'Ana Lima', 'ana lima', 0, 0)"));
  const std::vector<std::pair<std::string, std::string>> ana{{"id", "01hperson0000000000000000a"}};
  // Without a limit, five of the seven come back and has_more is true.
  auto five = bound("GET", "/api/v1/people/01hperson0000000000000000a/meetings", "", &W::ListPersonMeetings, ana);
  ASSERT_EQ(five.status, 200) << five.body;
  EXPECT_EQ(all(five.body, "title").size(), 5u);
  EXPECT_NE(five.body.find(R"("meta":{"limit":5,"has_more":true})"), std::string::npos) << five.body;
  // The limit equals the number of meetings, so has_more must be false: a full page alone doesn't
  // mean that more follow.
  auto seven = bound("GET", "/api/v1/people/01hperson0000000000000000a/meetings?limit=7", "", &W::ListPersonMeetings, ana);
  EXPECT_NE(seven.body.find(R"("meta":{"limit":7,"has_more":false})"), std::string::npos) << seven.body;
  EXPECT_NE(seven.body.find(R"("person_id":"01hperson0000000000000000a")"), std::string::npos);
}

}  // namespace
}  // namespace velmo::calendar::testing
