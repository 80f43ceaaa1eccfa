/*
 * Builds small iCalendar texts and checks what the reader makes of them. Most tests put property
 * lines into one VEVENT and go through parseICS, a zone resolver and readEvent, which skips the
 * window and duplicate handling. The tests of whole feeds call parseFeed, where old events are
 * dropped, copies are merged and the event limit applies. The attendee cap and the final check of
 * an event are called directly on events built in code. Since that check may also clear fields, it
 * gets a fresh event each time.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// The window's start: 2022-06-01 00:00 UTC.
const Time kWindow = Time(sys_days(year(2022) / June / 1));

// Each item must end in a line break, because END:VEVENT is put right behind it. Calendar-wide
// properties go in head. The frame uses CRLF while most cases use bare LF, so the parser meets
// both in one text.
std::string calendarOf(const std::vector<std::string>& vevents, std::string_view head = "") {
  std::string s = "BEGIN:VCALENDAR\r\n" + std::string(head);
  for (const auto& v : vevents) s += "BEGIN:VEVENT\r\n" + v + "END:VEVENT\r\n";
  return s + "END:VCALENDAR\r\n";
}

// Returns the first event of the first calendar, or nothing if readEvent refuses it. The resolver
// is built from the whole tree, so the text must be parsed in full first.
std::optional<Event> one(std::string_view lines) {
  auto ics = parseICS(calendarOf({std::string(lines)}));
  resolver r(ics.roots);
  return readEvent(ics.roots.at(0).children.at(0), r);
}

TEST(FeedReading, AllDaySpans) {
  struct Case {
    std::string lines, startOn, endOn;
  };
  // DTEND names the day after the last, so the 4th gives an end on the 3rd. An end on or before
  // the start, or one with a time, leaves a single day. A started day counts in full: P1DT1H
  // covers two. DTEND wins over DURATION. Results stop at 9999-12-31, and a huge duration is cut
  // to about 292 years.
  const std::vector<Case> cases = {
      {"DTSTART;VALUE=DATE:20240301\nDTEND;VALUE=DATE:20240302\n", "2024-03-01", "2024-03-01"},
      {"DTSTART;VALUE=DATE:20240301\nDTEND;VALUE=DATE:20240304\n", "2024-03-01", "2024-03-03"},
      {"DTSTART;VALUE=DATE:20240301\nDTEND;VALUE=DATE:20240301\n", "2024-03-01", "2024-03-01"},
      {"DTSTART;VALUE=DATE:20240301\nDTEND;VALUE=DATE:20240220\n", "2024-03-01", "2024-03-01"},
      {"DTSTART;VALUE=DATE:20240301\nDURATION:PT1H\n", "2024-03-01", "2024-03-01"},
      {"DTSTART;VALUE=DATE:20240301\nDURATION:P1DT1H\n", "2024-03-01", "2024-03-02"},
      {"DTSTART;VALUE=DATE:20240301\nDURATION:P0D\n", "2024-03-01", "2024-03-01"},
      {"DTSTART;VALUE=DATE:99991230\nDURATION:P10D\n", "9999-12-30", "9999-12-31"},
      {"DTSTART;VALUE=DATE:20240301\nDTEND:20240310T100000Z\n", "2024-03-01", "2024-03-01"},
      {"DTSTART;VALUE=DATE:20240301\nDTEND;VALUE=DATE:20240303\nDURATION:P9D\n", "2024-03-01", "2024-03-02"},
      {"DTSTART;VALUE=DATE:00010101\nDURATION:P999999W\n", "0001-01-01", "0293-04-11"},
  };
  for (const auto& c : cases) {
    auto e = one("UID:a\n" + c.lines);
    ASSERT_TRUE(e) << c.lines;
    EXPECT_TRUE(e->AllDay);
    EXPECT_EQ(e->StartOn, c.startOn) << c.lines;
    EXPECT_EQ(e->EndOn, c.endOn) << c.lines;
    // Even the clamped spans must pass the final check.
    EXPECT_TRUE(fits(*e)) << c.lines;
  }
}

TEST(FeedReading, TimedStartsAndDurations) {
  const std::int64_t h = 3'600'000;
  struct Case {
    std::string lines;
    std::string zone;
    std::int64_t startsAt, duration;
  };
  const std::int64_t nine = 1709283600000;  // 2024-03-01 09:00 UTC
  // An end before the start gives length 0, and DTEND wins over DURATION unless it can't be read.
  // A date as end gives 24 hours here, not the 15 left until midnight. 09:00 in Berlin is 08:00
  // UTC in winter, hence nine - h. An unknown zone name leaves the event floating, with its
  // reading kept as if in UTC.
  const std::vector<Case> cases = {
      {"DTSTART:20240301T090000Z\nDTEND:20240301T080000Z\n", "UTC", nine, 0},
      {"DTSTART:20240301T090000Z\nDTEND:20240301T100000Z\nDURATION:PT5H\n", "UTC", nine, h},
      {"DTSTART:20240301T090000Z\nDURATION:PT5H\n", "UTC", nine, 5 * h},
      {"DTSTART:20240301T090000Z\nDTEND;VALUE=DATE:20240302\n", "UTC", nine, 24 * h},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000\n", "Europe/Berlin", nine - h, 0},
      {"DTSTART;TZID=Nowhere:20240301T090000\n", "", nine, 0},
      // A floating end read in the start's zone.
      {"DTSTART;TZID=Europe/Berlin:20240301T090000\nDTEND:20240301T100000\n", "Europe/Berlin", nine - h, h},
      // A zoned end's clock reading read as UTC beside a floating start.
      {"DTSTART:20240301T090000\nDTEND;TZID=Europe/Berlin:20240301T110000\n", "", nine, 2 * h},
      {"DTSTART:20240301T090000Z\nDTEND:garbage\nDURATION:PT1H\n", "UTC", nine, h},
  };
  for (const auto& c : cases) {
    auto e = one("UID:a\n" + c.lines);
    ASSERT_TRUE(e) << c.lines;
    EXPECT_FALSE(e->AllDay);
    EXPECT_EQ(e->Zone, c.zone) << c.lines;
    EXPECT_EQ(e->StartsAt, c.startsAt) << c.lines;
    EXPECT_EQ(e->DurationMS, c.duration) << c.lines;
  }
  // Twelve digits without the T are no valid start, and an event without a readable start is
  // dropped.
  EXPECT_FALSE(one("UID:a\nDTSTART:202403010900\n"));
  EXPECT_FALSE(one("UID:a\n"));
}

TEST(FeedReading, IdentityStatusAndRecurrence) {
  auto override = one("UID: u1 \nRECURRENCE-ID;TZID=Europe/Berlin:20240301T090000\nSTATUS:Cancelled\n"
                      "DTSTART:20240302T090000Z\nRRULE:FREQ=DAILY\nEXDATE:20240303T090000Z\n");
  ASSERT_TRUE(override);
  EXPECT_EQ(override->UID, "u1");
  // The zoned reading of 09:00 in Berlin is turned into UTC, the same form instance keys have, so
  // the override can be matched with its instance.
  EXPECT_EQ(override->RecurrenceID, "20240301T080000Z");
  EXPECT_TRUE(override->Cancelled);
  // An override stands for one instance, so a rule or excluded dates on it are dropped.
  EXPECT_EQ(override->RRule, "");
  EXPECT_TRUE(override->ExDates.empty());
  // A cancelled event that isn't an override is dropped at once. A cancelled override, as above,
  // must be kept, because it is what removes its instance.
  EXPECT_FALSE(one("UID:u1\nSTATUS:cancelled\nDTSTART:20240302T090000Z\n"));
  // A date stays a date and, below, a floating reading stays without Z: neither is pushed into
  // UTC.
  EXPECT_EQ(one("UID:u\nRECURRENCE-ID;VALUE=DATE:20240301\nDTSTART:20240302\n")->RecurrenceID, "20240301");
  EXPECT_EQ(one("UID:u\nRECURRENCE-ID:20240301T090000\nDTSTART:20240302\n")->RecurrenceID, "20240301T090000");
  // Names and values are put in capitals and the empty part between the semicolons is removed.
  EXPECT_EQ(one("UID:u\nDTSTART:20240302T090000Z\nRRULE:freq=weekly;;byday=mo\n")->RRule, "FREQ=WEEKLY;BYDAY=MO");

  // A missing or overlong UID is derived from the start and the title, the same each time.
  auto missing = one("DTSTART:20240302T090000Z\nSUMMARY:x\n");
  auto again = one("DTSTART:20240302T090000Z\nSUMMARY:x\n");
  auto other = one("DTSTART:20240302T090000Z\nSUMMARY:y\n");
  auto longer = one("UID:" + std::string(1001, 'u') + "\nDTSTART:20240302T090000Z\n");
  ASSERT_TRUE(missing && again && other && longer);
  // The prefix "velmo-" has 6 characters and the derived part 32.
  EXPECT_EQ(missing->UID.size(), 6u + 32u);
  EXPECT_TRUE(missing->UID.starts_with("velmo-"));
  EXPECT_EQ(missing->UID, again->UID);
  EXPECT_NE(missing->UID, other->UID);
  EXPECT_TRUE(longer->UID.starts_with("velmo-"));
  // 1,000 characters is the longest UID kept as it is; one more and it is replaced by a derived
  // one.
  EXPECT_EQ(one("UID:" + std::string(1000, 'u') + "\nDTSTART:20240302T090000Z\n")->UID, std::string(1000, 'u'));
}

TEST(FeedReading, Texts) {
  auto e = one("UID:a\nDTSTART:20240302T090000Z\nSUMMARY:  Team\\n  \\\"sync\\\" \n"
               "LOCATION:" + std::string(1200, 'l') + "\nDESCRIPTION:Join https://meet.google.com/abc-defg-hij\n"
               "URL:ftp://x.example\n"
               "ATTENDEE;CN=\" Ann \":mailto:ann@x.example\nATTENDEE:MAILTO:Bob@X.example\nATTENDEE;CN=\"\":x\n");
  ASSERT_TRUE(e);
  // The escaped line break and the spaces around it shrink to one space, and the outer spaces go.
  EXPECT_EQ(e->Title, "Team \"sync\"");
  EXPECT_EQ(e->Location.size(), 1000u);
  // A link with another scheme than the web's is dropped, not the event.
  EXPECT_EQ(e->URL, "");
  EXPECT_EQ(e->MeetingProvider, "google_meet");
  EXPECT_EQ(e->MeetingURL, "https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(e->AttendeeCount, 3);
  // The name is the trimmed CN. Without a usable one it is the address with mailto: removed in any
  // case, its own capitals kept; the last attendee shows that a bare value serves as well.
  EXPECT_EQ(e->AttendeeNames, (std::vector<std::string>{"Ann", "Bob@X.example", "x"}));
}

TEST(FeedReading, Participants) {
  auto e = one("UID:a\nDTSTART:20240302T090000Z\n"
               "ORGANIZER;CN=Org:mailto:org@x.example\n"
               "ATTENDEE;CN=Org Again:mailto:ORG@x.example\n"
               "ATTENDEE;CUTYPE=ROOM;CN=Room 1:mailto:room@x.example\n"
               "ATTENDEE;EMAIL=Eve@X.example;CN=Eve:urn:uuid:1\n"
               "ATTENDEE;CN=Named Only:urn:uuid:2\n");
  ASSERT_TRUE(e);
  // The attendee with the organizer's address in other capitals is merged into the organizer,
  // whose name stays. Addresses are put in lower case. Where the value is no mail address the
  // EMAIL parameter is used, and without that the address stays empty. Only the room has the last
  // flag set.
  const std::vector<Attendee> want = {
      {"Org", "org@x.example", true, false},
      {"Room 1", "room@x.example", false, true},
      {"Eve", "eve@x.example", false, false},
      {"Named Only", "", false, false},
  };
  EXPECT_EQ(e->Attendees, want);
  EXPECT_TRUE(e->AttendeesComplete);

  struct Case {
    std::string lines;
    bool complete;
  };
  // The list counts as complete when it accounts for each participant. A group stands for people
  // it doesn't name, and an entry with neither name nor address can't be told apart from others. A
  // group that doesn't take part has no effect.
  for (const auto& c : std::vector<Case>{{"ATTENDEE;CUTYPE=GROUP:mailto:g@x.example\n", false},
                                         {"ATTENDEE;CUTYPE=INDIVIDUAL:mailto:g@x.example\n", true},
                                         {"ATTENDEE;CUTYPE=RESOURCE:mailto:g@x.example\n", true},
                                         {"ATTENDEE;ROLE=non-participant;CUTYPE=GROUP:mailto:g@x.example\n", true},
                                         {"ATTENDEE:urn:uuid:3\n", false}}) {
    auto got = one("UID:a\nDTSTART:20240302T090000Z\n" + c.lines);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->AttendeesComplete, c.complete) << c.lines;
  }
  // A participant excluded twice stays excluded; once included, it is not.
  auto twice = one("UID:a\nDTSTART:20240302T090000Z\nATTENDEE;CUTYPE=ROOM:mailto:r@x.example\n"
                   "ATTENDEE;CN=R:mailto:r@x.example\n");
  ASSERT_EQ(twice->Attendees.size(), 1u);
  EXPECT_FALSE(twice->Attendees[0].TypeExcluded);
  // The first line had no name, so the merged entry takes the one from the second.
  EXPECT_EQ(twice->Attendees[0].Name, "R");
}

TEST(FeedReading, FeedWideAttendeeCap) {
  // 300 × 200 makes 60,000 attendees, 10,000 over the cap passed below.
  std::vector<Event> events(300);
  for (auto& e : events) {
    e.Attendees.resize(200);
    e.AttendeesComplete = true;
  }
  capAttendees(events, 50000);
  // 300 × 10 first; the 47,000 left fill the earliest events by 190 each: 247
  // reach 200, the next takes the last 80, the rest keep 10.
  int full = 0;
  std::size_t total = 0;
  for (const auto& e : events) {
    EXPECT_GE(e.Attendees.size(), 10u);
    full += e.Attendees.size() == 200;
    total += e.Attendees.size();
    // The complete flag must go exactly when an event loses attendees, or a cut list would pass
    // for a full one.
    EXPECT_EQ(e.AttendeesComplete, e.Attendees.size() == 200);
  }
  EXPECT_EQ(total, 50000u);
  // 247 × 190 takes 46,930 of the 47,000; the 70 left over lift the next event from 10 to 80.
  EXPECT_EQ(full, 247);
  EXPECT_EQ(events[0].Attendees.size(), 200u);
  EXPECT_EQ(events[299].Attendees.size(), 10u);
}

TEST(FeedReading, Fits) {
  // The smallest event that passes. Each case makes its own and changes one thing, so a refusal
  // has one cause.
  auto base = [] {
    Event e;
    e.UID = "u";
    e.StartsAt = 1;
    return e;
  };
  struct Case {
    std::string name;
    std::function<void(Event&)> change;
    bool fits;
  };
  // Date keys have 8 characters and UTC keys 16, so 7 and 17 lie just outside. A timed event must
  // not carry a day, and an all-day one needs two real dates in order. A zone that is too long
  // doesn't cost the event; it is only cleared.
  const std::vector<Case> cases = {
      {"plain", [](Event&) {}, true},
      {"empty uid", [](Event& e) { e.UID.clear(); }, false},
      {"recurrence id of 7", [](Event& e) { e.RecurrenceID = "2024030"; }, false},
      {"recurrence id of 17", [](Event& e) { e.RecurrenceID = "20240301T090000ZZ"; }, false},
      {"range backwards", [](Event& e) { e.RangeFrom = 5, e.RangeTo = 4; }, false},
      {"timed with a day", [](Event& e) { e.StartOn = "2024-03-01"; }, false},
      {"all-day backwards", [](Event& e) { e.AllDay = true, e.StartOn = "2024-03-02", e.EndOn = "2024-03-01"; }, false},
      {"all-day bad date", [](Event& e) { e.AllDay = true, e.StartOn = "2024-02-30", e.EndOn = "2024-03-01"; }, false},
      {"long title", [](Event& e) { e.Title = std::string(501, 't'); }, false},
      {"long zone is cleared", [](Event& e) { e.Zone = std::string(101, 'z'); }, true},
  };
  for (const auto& c : cases) {
    Event e = base();
    c.change(e);
    EXPECT_EQ(fits(e), c.fits) << c.name;
  }
  Event m = base();
  m.MeetingProvider = "zoom";
  // A meeting link must use https. Its provider is cleared along with it, so neither is left
  // without the other.
  m.MeetingURL = "http://zoom.us/j/1";
  // Eight characters of scheme and 2,041 more make 2,049, which is too long to keep.
  m.URL = "https://" + std::string(2041, 'a');
  m.Zone = std::string(101, 'z');
  EXPECT_TRUE(fits(m));
  EXPECT_EQ(m.MeetingProvider, "");
  EXPECT_EQ(m.MeetingURL, "");
  EXPECT_EQ(m.URL, "");
  EXPECT_EQ(m.Zone, "");
}

TEST(FeedReading, Feeds) {
  auto read = [](const std::string& body) { return parseFeed(body, kWindow); };
  // A body without a VCALENDAR is not a failure of the reader: it returns a result with found
  // unset, and the caller decides.
  EXPECT_FALSE(read("BEGIN:VEVENT\nEND:VEVENT\n")->found);

  auto f = read(calendarOf({"UID:a\nDTSTART:20240301T090000Z\nSUMMARY:first\n",
                            "UID:b\nDTSTART:20240301T090000Z\n",
                            "UID:a\nDTSTART:20240302T090000Z\nSUMMARY:second\n",
                            "UID:a\nRECURRENCE-ID:20240301T090000Z\nDTSTART:20240301T100000Z\n",
                            "UID:old\nDTSTART:20200301T090000Z\n",
                            "UID:a\nDTSTART:20200301T090000Z\nSUMMARY:stale copy\n",
                            "UID:c\nDTSTART:20240301T090000Z\nDTEND:20240301T100000Z\n"},
                           "X-WR-CALNAME:  Work \\, home \r\n"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->found);
  EXPECT_EQ(f->name, "Work , home");
  // Seven go in and four stay: the second "a" replaces the first, the override counts as its own
  // event, and the two from 2020 end before the window. The old copy of "a" is dropped before
  // copies are merged, so it can't replace the newer one.
  ASSERT_EQ(f->events.size(), 4u);
  EXPECT_EQ(f->events[0].Title, "second");  // the last kept copy, at the first one's place
  EXPECT_EQ(f->events[1].UID, "b");
  EXPECT_EQ(f->events[2].RecurrenceID, "20240301T090000Z");
  const Event& c = f->events[3];
  EXPECT_EQ(*c.RangeTo - c.RangeFrom, 3'600'000);
  auto floating = read(calendarOf({"UID:c\nDTSTART:20240301T090000\nDTEND:20240301T100000\n"}));
  const Event& fl = floating->events.at(0);
  // A floating event's zone is known only when it is read, so its range is widened by 14 hours
  // each way.
  EXPECT_EQ(fl.RangeFrom, c.RangeFrom - 14 * 3'600'000);
  EXPECT_EQ(*fl.RangeTo, *c.RangeTo + 14 * 3'600'000);
  auto forever = read(calendarOf({"UID:r\nDTSTART:20200301T090000Z\nRRULE:FREQ=WEEKLY\n"}));
  // The start is older than the window, but a rule without an end has an open range and can't be
  // stale.
  EXPECT_FALSE(forever->events.at(0).RangeTo);
  // A series whose UNTIL lies before the window becomes a single, stale event.
  auto ended = read(calendarOf({"UID:r\nDTSTART:20200301T090000Z\nRRULE:FREQ=WEEKLY;UNTIL=20210101T000000Z\n"}));
  EXPECT_TRUE(ended->events.empty());
  // Nested VEVENTs are not the calendar's.
  auto nested = read("BEGIN:VCALENDAR\nBEGIN:VTODO\nBEGIN:VEVENT\nUID:n\nDTSTART:20240301T090000Z\nEND:VEVENT\n"
                     "END:VTODO\nEND:VCALENDAR\n");
  EXPECT_TRUE(nested->events.empty());
}

TEST(FeedReading, EventLimit) {
  std::string body = "BEGIN:VCALENDAR\n";
  for (int i = 0; i < kMaxFeedEvents; ++i)
    body += fmt::format("BEGIN:VEVENT\nUID:e{}\nDTSTART:20240301T090000Z\nEND:VEVENT\n", i);
  auto exact = parseFeed(body + "END:VCALENDAR\n", kWindow);
  ASSERT_TRUE(exact);
  // The limit itself is still allowed.
  EXPECT_EQ(exact->events.size(), std::size_t(kMaxFeedEvents));
  // A second "e7" replaces the first, so the number of distinct events stays at the limit.
  auto copy = parseFeed(body + "BEGIN:VEVENT\nUID:e7\nDTSTART:20240301T090000Z\nEND:VEVENT\nEND:VCALENDAR\n", kWindow);
  ASSERT_TRUE(copy);
  // One new UID goes over the limit, and the whole feed is refused instead of being cut.
  auto more = parseFeed(body + "BEGIN:VEVENT\nUID:new\nDTSTART:20240301T090000Z\nEND:VEVENT\nEND:VCALENDAR\n", kWindow);
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().Is(ErrTooManyEvents()));
}

}  // namespace
}  // namespace velmo::calendar
