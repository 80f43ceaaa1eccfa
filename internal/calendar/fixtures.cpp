// The sample feeds: a crowded day, a work week with a repeating series that
// has a moved and a cancelled instance, family and personal repeats, and
// three years of bank holidays, all placed around today in London.
#include "calendar/fixtures.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "base/url.hpp"
#include "calendar/zones.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

std::string host(std::string_view word) { return fmt::format("{}@{}", word, kFixturesHost); }

// Zero-padded to eight digits, the iCalendar DATE form: 10 March 2027 gives 20270310.
std::string ymd(sys_days d) {
  year_month_day v(d);
  return fmt::format("{:04}{:02}{:02}", int(v.year()), unsigned(v.month()), unsigned(v.day()));
}
// Gives 20270310T093000 for 9:30. There is no trailing Z, so the time is local to whatever TZID
// the caller puts in front, or floating when there is none.
std::string at(sys_days d, int h, int m) { return fmt::format("{}T{:02}{:02}00", ymd(d), h, m); }

// The lines of one feed's body.
class writer {
 public:
  std::vector<std::string> lines;

  // The props are complete content lines and are written as given, as is the title, so callers do
  // any iCalendar escaping themselves.
  void event(std::string_view uid, std::string_view title, std::vector<std::string> props) {
    lines.push_back("BEGIN:VEVENT");
    lines.push_back("UID:" + host(uid));
    lines.push_back("SUMMARY:" + std::string(title));
    for (auto& p : props) lines.push_back(std::move(p));
    lines.push_back("END:VEVENT");
  }
};

std::string london(std::string_view prop, sys_days d, int h, int m) {
  return fmt::format("{};TZID=Europe/London:{}", prop, at(d, h, m));
}
// A London event from h1:m1 on d1 to h2:m2 on d2.
std::vector<std::string> span(sys_days d1, int h1, int m1, sys_days d2, int h2, int m2) {
  return {london("DTSTART", d1, h1, m1), london("DTEND", d2, h2, m2)};
}
std::vector<std::string> span(sys_days d, int h1, int m1, int h2, int m2) { return span(d, h1, m1, d, h2, m2); }
// DTEND is the day after the last one, as iCalendar wants for dates: a single day d is allDay(d, d
// + days(1)).
std::vector<std::string> allDay(sys_days first, sys_days endExclusive) {
  return {"DTSTART;VALUE=DATE:" + ymd(first), "DTEND;VALUE=DATE:" + ymd(endExclusive)};
}
// Takes the left list by value and appends to it, so a time span and its extra properties can be
// written as one expression.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string person(std::string_view prop, std::string_view name, std::string_view email) {
  // Without a name the CN parameter is left out altogether instead of being written empty.
  if (name.empty()) return fmt::format("{}:mailto:{}", prop, email);
  return fmt::format("{};CN={}:mailto:{}", prop, name, email);
}
std::string attendee(std::string_view name, std::string_view email) { return person("ATTENDEE", name, email); }

// Whole property lines, ready for event(). Between them they put the meeting link in two vendor
// properties and in LOCATION; workWeek adds the CONFERENCE property and a link inside a
// description, so the feeds cover several places where a link can be found.
const std::string kMeet = "X-GOOGLE-CONFERENCE:https://meet.google.com/kpd-wqmz-rtx";
const std::string kTeams =
    "X-MICROSOFT-SKYPETEAMSMEETINGURL:https://teams.microsoft.com/l/meetup-join/19%3ameeting_"
    "NjY4ZTg5YjctZmFrZQ%40thread.v2/0";
const std::string kZoom = "LOCATION:https://example.zoom.us/j/81234567890";

// D is today and T tomorrow. The day is built to strain a layout: the workshop, interview and
// lunch overlap from 11:45 to 12:00, while other events touch end to start, such as the vendor
// call and the handover at 10:00.
void busy(writer& w, sys_days D) {
  const sys_days T = D + days(1);
  w.event("busy-conference", "Conference",
          allDay(D, D + days(2)) + std::vector<std::string>{"LOCATION:ExCeL London", "TRANSP:TRANSPARENT"});
  w.event("busy-sync", "Morning sync", span(D, 8, 0, 8, 15) + std::vector{kTeams});
  w.event("busy-checkin", "Product check-in",
          span(D, 9, 0, 9, 30) + std::vector{kMeet, attendee("Ana Lima", "ana.lima@example.com"),
                                             attendee("Ben Carter", "ben@example.org")});
  w.event("busy-vendor", "Vendor call", span(D, 9, 30, 10, 0) + std::vector{kZoom});
  w.event("busy-handover", "Support handover", span(D, 10, 0, 10, 30) + std::vector{kTeams});
  w.event("busy-workshop", "Strategy workshop",
          span(D, 10, 0, 13, 0) + std::vector<std::string>{"LOCATION:Room 3.14",
                                                           "DESCRIPTION:Bring the survey results.\nLunch is provided."});
  w.event("busy-interview", "Interview: backend engineer",
          span(D, 11, 15, 12, 0) + std::vector{kZoom, person("ORGANIZER", "Dev Patel", "dev.patel@example.com"),
                                               attendee("Dev Patel", "dev.patel@example.com"),
                                               attendee("Hiring Manager", "hiring@example.org")});
  w.event("busy-lunch", "Lunch with Sam",
          span(D, 11, 45, 12, 15) + std::vector{std::string("LOCATION:Dishoom Shoreditch"),
                                                attendee("Sam Taylor", "sam.taylor@example.com")});
  // This and the next two share exactly 14:00 to 14:30, so neither start nor length can order
  // them.
  w.event("busy-budget", "Budget review", span(D, 14, 0, 14, 30) + std::vector<std::string>{"LOCATION:Room 4.02"});
  w.event("busy-partner", "Partner sync", span(D, 14, 0, 14, 30) + std::vector{kZoom});
  w.event("busy-crit", "Design crit", span(D, 14, 0, 14, 30) + std::vector{kMeet});
  w.event("busy-quick", "Quick call", span(D, 16, 0, 16, 15));
  // Starts with the quick call but outlasts it, and has both a meeting link and a room.
  w.event("busy-roadmap", "Roadmap session",
          span(D, 16, 0, 17, 0) + std::vector{kMeet, std::string("LOCATION:Room 2.01"),
                                              attendee("Chloe Martin", "chloe.martin@example.net"),
                                              attendee("Erin Walsh", "erin@example.org")});
  w.event("busy-sydney", "Call with the Sydney office", span(D, 21, 0, 21, 45) + std::vector{kTeams});
  w.event("busy-keynote", "Opening keynote", span(T, 9, 0, 10, 0) + std::vector<std::string>{"LOCATION:Hall A"});
  w.event("busy-panel", "Panel discussion", span(T, 10, 0, 11, 0) + std::vector<std::string>{"LOCATION:Hall B"});
  w.event("busy-coffee", "Coffee with Chloe",
          span(T, 10, 30, 11, 0) + std::vector{std::string("LOCATION:Café Nero"),
                                               attendee("Chloe Martin", "chloe.martin@example.net")});
  // The comma is escaped as iCalendar text requires; the doubled backslash yields a single one in
  // the feed.
  w.event("busy-booth", "Booth duty", span(T, 14, 0, 15, 30) + std::vector<std::string>{"LOCATION:Stand 12\\, Hall A"});
}

// W is the Monday of the week that holds D. Series and their exceptions hang off W to keep their
// weekdays, while one-off events hang off D so that today is never empty, even at a weekend.
void workWeek(writer& w, sys_days D, sys_days W, bool seed) {
  const std::string meet = kMeet;
  // Starting 28 days back lands on a Monday again, which BYDAY includes, and gives the series past
  // instances. The rule has no end.
  w.event("standup", "Standup",
          std::vector{london("DTSTART", W - days(28), 9, 30), std::string("DURATION:PT15M"),
                      std::string("RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"), meet,
                      attendee("Ana Lima", "ana.lima@example.com"), attendee("Farah Khan", "farah.khan@example.com")});
  // The same UID with a RECURRENCE-ID replaces one instance of the series: Wednesday's 9:30 moves
  // to 11:00. The RECURRENCE-ID has to equal the original start, so a change to the series' time
  // must be repeated here and in the cancellation below.
  w.event("standup", "Standup (moved)",
          std::vector{london("RECURRENCE-ID", W + days(2), 9, 30), london("DTSTART", W + days(2), 11, 0),
                      std::string("DURATION:PT15M"), meet});
  // Friday's instance, cancelled by its status rather than by an EXDATE on the series.
  w.event("standup", "Standup",
          std::vector{london("RECURRENCE-ID", W + days(4), 9, 30), std::string("STATUS:CANCELLED"),
                      london("DTSTART", W + days(4), 9, 30)});
  w.event("planning", "Sprint planning",
          span(D, 10, 0, 11, 0) +
              std::vector{kTeams, std::string("DESCRIPTION:Agenda: goals for the sprint\\nBring your estimates"),
                          std::string("LOCATION:Room 1.07"), attendee("Ana Lima", "ana.lima@example.com"),
                          attendee("Ben Carter", "ben@example.org"), attendee("Farah Khan", "farah.khan@example.com"),
                          attendee("Erin Walsh", "erin@example.org"), attendee("", "guest@example.net"),
                          attendee("Dev Patel", "dev.patel@example.com"),
                          person("ORGANIZER", "Ana Lima", "ana.lima@example.com")});
  // W - 27 is a Tuesday, so the first start agrees with BYDAY=TU.
  w.event("one-to-one", "1:1 with Ben",
          std::vector{london("DTSTART", W - days(27), 14, 0), std::string("DURATION:PT30M"),
                      std::string("RRULE:FREQ=WEEKLY;BYDAY=TU"), kZoom});
  // Timed in its own zone, so it shows at 14:00 in London, or at 13:00 in the weeks when only one
  // of the two places has changed its clocks.
  w.event("new-york", "New York sync",
          std::vector<std::string>{"DTSTART;TZID=America/New_York:" + at(D, 9, 0), "DURATION:PT30M",
                                   "CONFERENCE;VALUE=URI;FEATURE=VIDEO:https://video.example.com/room/ny-sync"});
  auto review = span(D, 15, 30, 16, 30) +
                std::vector<std::string>{"DESCRIPTION:Join at https://whereby.com/velmo-design-review"};
  // Must come before the event() call below, which takes a copy of the list.
  if (seed) review.push_back(attendee("Sam Taylor", "sam@example.net"));
  w.event("review", "Design review", review);
  if (seed) {
    w.event("coffee", "Coffee catch-up",
            std::vector{london("DTSTART", D + days(1), 11, 0), std::string("DURATION:PT30M"),
                        std::string("LOCATION:Café Bohème"), attendee("Sam Taylor", "sam@example.net")});
    w.event("quarterly", "Quarterly business review",
            std::vector{london("DTSTART", D + days(2), 14, 0), std::string("DURATION:PT1H"),
                        std::string("LOCATION:Boardroom"), meet, attendee("Ana Lima", "ana.lima@example.com"),
                        attendee("Ben Carter", "ben@example.org"), attendee("Erin Walsh", "erin@example.org")});
  }
  // Ends at 00:30 on the next day, so this 90-minute event belongs to two dates.
  w.event("deploy", "Release deploy", span(D, 23, 0, D + days(1), 0, 30));
  // W + 8 is next week's Tuesday, and the exclusive end at W + 11 makes Thursday the last day.
  w.event("offsite", "Team offsite",
          allDay(W + days(8), W + days(11)) + std::vector<std::string>{"LOCATION:Lisbon"});
}

void family(writer& w, sys_days D, sys_days W) {
  // Runs from yesterday to D + 2, so today falls inside an all-day event that has already begun.
  w.event("visit", "Grandparents visiting", allDay(D - days(1), D + days(3)));
  w.event("school", "School run",
          std::vector<std::string>{london("DTSTART", W - days(28), 8, 15), "DURATION:PT30M",
                                   "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"});
  // W - 25 is a Thursday, in step with BYDAY=TH.
  w.event("piano", "Piano lesson",
          std::vector<std::string>{london("DTSTART", W - days(25), 17, 0), "DURATION:PT45M", "RRULE:FREQ=WEEKLY;BYDAY=TH"});
}

void personal(writer& w, sys_days D, sys_days W) {
  // Uses at() directly, with neither TZID nor Z: these are floating times, unlike the London ones
  // elsewhere, and they depend on how the reader places such times.
  w.event("gym", "Gym",
          std::vector<std::string>{"DTSTART:" + at(W - days(28), 7, 0), "DTEND:" + at(W - days(28), 8, 0),
                                   "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR"});
  w.event("dentist", "Dentist",
          std::vector<std::string>{london("DTSTART", D + days(1), 8, 30), "DURATION:PT30M",
                                   "LOCATION:12 High Street\\, Islington"});
  w.event("dinner", "Dinner with friends",
          std::vector<std::string>{london("DTSTART", D, 19, 0), "DURATION:PT2H", "LOCATION:Luigi's Trattoria"});
}

void holidays(writer& w, sys_days D) {
  const int y = int(year_month_day(D).year());
  // The years on both sides are included so that there are holidays before and after today even in
  // January or December. The date serves as the UID, which works because no two of the holidays
  // share one.
  for (int year = y - 1; year <= y + 1; ++year)
    for (const auto& h : bankHolidays(year))
      w.event(ymd(h.date), h.name, allDay(h.date, h.date + days(1)) + std::vector<std::string>{"TRANSP:TRANSPARENT"});
}

// A weekday date, or the Monday after a Saturday or a Sunday.
sys_days offWeekend(sys_days d) {
  const unsigned wd = weekday(d).c_encoding();  // Sunday is 0
  if (wd == 6) return d + days(2);
  if (wd == 0) return d + days(1);
  return d;
}
sys_days firstMonday(year_month ym) { return sys_days(ym / Monday[1]); }
sys_days lastMonday(year_month ym) {
  // Steps back at most six days from the month's end: August 2027 ends on a Tuesday, so the result
  // is the 30th.
  sys_days d(ym / last);
  while (weekday(d) != Monday) d -= days(1);
  return d;
}

std::string etagOf(std::string_view body) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), sum);
  std::string out = "\"";
  // Eight bytes of the digest give 16 hex digits; with the quotes the tag has 18 characters, well
  // within the 100 that header() accepts.
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", sum[i]);
  return out + "\"";
}

}  // namespace

// "/work.ics" becomes "work". One leading slash and one final ".ics" are removed if present, and
// anything else is returned unchanged, so this also fixes the form of the names that overrides are
// looked up by.
std::string fixtureName(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with(".ics")) path.remove_suffix(4);
  return std::string(path);
}

// The Gregorian computus in integer arithmetic, where each division must truncate. For 2027: a =
// 13, h = 1, l = 5 and m = 0, so the sum is 120; 120 / 31 = 3 and 120 % 31 + 1 = 28, which is 28
// March.
sys_days easterSunday(int y) {
  const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31, day = (h + l - 7 * m + 114) % 31 + 1;
  return sys_days(year(y) / month / day);
}

std::vector<holiday> bankHolidays(int y) {
  const sys_days easter = easterSunday(y);
  // Moved off the weekend first, because Boxing Day is counted from the result and so cannot land
  // on the same day. In 2027 the 25th is a Saturday: Christmas moves to Monday the 27th and Boxing
  // Day to Tuesday the 28th. In 2026 Christmas stays on Friday and Boxing Day moves from Saturday
  // to Monday the 28th.
  const sys_days christmas = offWeekend(sys_days(year(y) / December / 25));
  return {
      {offWeekend(sys_days(year(y) / January / 1)), "New Year\u2019s Day"},
      {easter - days(2), "Good Friday"},
      {easter + days(1), "Easter Monday"},
      {firstMonday(year(y) / May), "Early May bank holiday"},
      {lastMonday(year(y) / May), "Spring bank holiday"},
      {lastMonday(year(y) / August), "Summer bank holiday"},
      {christmas, "Christmas Day"},
      {offWeekend(christmas + days(1)), "Boxing Day"},
  };
}

std::optional<std::string> fixtureFeed(std::string_view name, Time now) {
  // The list of known feeds with their calendar titles. A name added here also needs a branch
  // below, or its feed comes out as a calendar without events.
  static const std::map<std::string_view, std::string_view, std::less<>> display = {
      {"busy", "Busy"},         {"work", "Work"},         {"seed-work", "Work"},
      {"family", "Family"},     {"personal", "Personal"}, {"holidays", "UK holidays"},
  };
  auto it = display.find(name);
  if (it == display.end()) return std::nullopt;

  // UTC stands in when the London zone cannot be loaded, so a feed is still produced.
  const Zone* zone = &Zone::UTC();
  if (auto z = location("Europe/London")) zone = *z;
  // Today's date by London clocks, held as a plain date and not as an instant. At 23:30 UTC in
  // July it is already 00:30 in London, so D is the next day.
  const sys_days D(floor<days>(zone->Local(floor<seconds>(now)).time_since_epoch()));
  // Monday has ISO number 1 and Sunday 7, so a Wednesday goes back two days and a Sunday six,
  // never forward.
  const sys_days W = D - days(weekday(D).iso_encoding() - 1);

  writer w;
  w.lines = {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Velmo//Fixtures//EN",
             "X-WR-CALNAME:" + std::string(it->second), "X-WR-TIMEZONE:Europe/London"};
  if (name == "busy") busy(w, D);
  if (name == "work" || name == "seed-work") workWeek(w, D, W, name == "seed-work");
  if (name == "family") family(w, D, W);
  if (name == "personal") personal(w, D, W);
  if (name == "holidays") holidays(w, D);
  w.lines.push_back("END:VCALENDAR");
  std::string out;
  for (const auto& l : w.lines) out += l + "\r\n";
  return out;
}

void Fixtures::Set(const std::string& name, int status, std::string body) {
  std::lock_guard g(mu_);
  // Status 0 with an empty body restores the generated feed. Status 0 with a body serves that body
  // as a success, and an empty body can be served by giving a 2xx status.
  if (status == 0 && body.empty()) {
    overrides_.erase(name);
    return;
  }
  overrides_[name] = fixtureOverride{status, std::move(body)};
}

void Fixtures::Reset() {
  std::lock_guard g(mu_);
  overrides_ = {};
}

FetchResult Fixtures::fetch(const Address& address, std::string_view etag) const {
  auto u = ParseUri(address.text);
  // An address that does not parse gives an empty name, which is no known feed and ends as
  // not_found unless an override is set for it.
  const std::string name = fixtureName(u ? std::string(u->path()) : std::string());
  std::optional<fixtureOverride> o;
  {
    // The override is copied out so that the lock is not held while a feed is generated and
    // hashed.
    std::lock_guard g(mu_);
    if (auto it = overrides_.find(name); it != overrides_.end()) o = it->second;
  }
  std::string body;
  // The override's body is ignored on this path. Anything that is not a 2xx, 404, 410 or 5xx ends
  // as denied, a 304 included.
  if (o && o->status != 0 && (o->status < 200 || o->status > 299)) {
    const int s = o->status;
    if (s == 404 || s == 410) return std::unexpected(FetchError{"not_found", s});
    if (s >= 500) return std::unexpected(FetchError{"server_error", s});
    return std::unexpected(FetchError{"denied", s});
  }
  if (o) {
    body = std::move(o->body);
  } else {
    auto generated = fixtureFeed(name, now_());
    if (!generated) return std::unexpected(FetchError{"not_found", 404});
    body = std::move(*generated);
  }
  // Hashed from the body about to be served, so setting an override changes the tag. A generated
  // feed depends only on its name and the London date, so its tag holds for the rest of that day.
  std::string tag = etagOf(body);
  // An exact comparison with a tag that always has quotes, so an empty etag never matches and gets
  // the full body.
  if (etag == tag) return Fetched{.NotModified = true, .ETag = std::move(tag)};
  return Fetched{.Body = std::move(body), .ETag = std::move(tag)};
}

}  // namespace velmo::calendar
