/*
 * Turns the text of a calendar feed into a bounded list of events. parseFeed walks the VEVENT
 * components; eventFrom reads each through readEvent, settles its recurrence rule, computes its
 * range and checks it with fits. Dates and times pass through parseWhen, which resolves zones with
 * the feed's one resolver, and when::key gives them a comparable text form. One work budget is
 * shared by the whole feed, so the cost of all its rules is limited together. The attendee budget
 * is applied last, once the final list of events is known.
 */
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <openssl/sha.h>

#include "base/encoding.hpp"
#include "calendar/internal.hpp"
#include "text/text.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// Changes only the bytes a to z, so UTF-8 text keeps its other characters intact.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && upperASCII(s.substr(0, prefix.size())) == upperASCII(prefix);
}

}  // namespace

std::string Event::String() const { return UID + "/" + RecurrenceID + " " + QuoteText(Title); }

// The length tells the kind: 8 characters for a date, 15 for a floating time, 16 with Z for an
// instant. Instants are written in UTC, so 10:00 in Berlin on 1 March 2024 becomes
// 20240301T090000Z, and the same instant given in another zone gets the same key.
std::string when::key() const {
  auto s = floor<seconds>(t);
  auto d = floor<days>(s);
  year_month_day ymd{d};
  if (isDate) return fmt::format("{:04}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  hh_mm_ss tod{s - d};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), floating ? "" : "Z");
}

// Accepts YYYYMMDD, YYYYMMDDTHHMMSS and the latter with Z. Z wins over tzid. A zone that can't be
// resolved doesn't fail the value: it becomes floating, with the clock reading held in t as if it
// were UTC.
std::optional<when> parseWhen(std::string_view text, std::string_view tzid, resolver& r) {
  std::string_view s = trimSpace(text);
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (s.size() != 8 && s.size() != 15 && !(s.size() == 16 && (s[15] == 'Z' || s[15] == 'z'))) return std::nullopt;
  if (!ParseDigits(s, 0, 4, y) || !ParseDigits(s, 4, 2, mo) || !ParseDigits(s, 6, 2, d)) return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(mo)), std::chrono::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  if (s.size() == 8) return when{true, Time(sys_days(ymd)), "", false};
  // Second 60 is let through for leap seconds and rolls over, so 23:59:60 becomes midnight of the
  // next day.
  if (s[8] != 'T' || !ParseDigits(s, 9, 2, h) || !ParseDigits(s, 11, 2, mi) || !ParseDigits(s, 13, 2, se) || h > 23 ||
      mi > 59 || se > 60)
    return std::nullopt;
  auto clock = seconds(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(se);
  if (s.size() == 16) return when{false, Time(clock), "UTC", false};
  if (!tzid.empty()) {
    const std::string& name = r.zone(tzid);
    if (!name.empty())
      if (auto z = location(name)) return when{false, time_point_cast<milliseconds>((*z)->Sys(local_seconds(clock))), name, false};
  }
  return when{false, Time(clock), "", true};
}

std::optional<when> parseProp(const Prop* p, resolver& r) {
  if (!p) return std::nullopt;
  const std::string* tz = p->Param("TZID");
  auto w = parseWhen(p->value, tz ? *tz : std::string_view(), r);
  if (!w) return w;
  const std::string* value = p->Param("VALUE");
  // A value declared as a DATE but written with a time is reduced to its day. A zoned time uses
  // the day in its own zone, as the UTC day may be the one before or after.
  if (value && upperASCII(*value) == "DATE" && !w->isDate) {
    const Zone* z = &Zone::UTC();
    if (!w->floating && !w->zone.empty())
      if (auto loaded = location(w->zone)) z = *loaded;
    Time day = w->floating ? Time(floor<days>(w->t)) : date(zoned{w->t, z});
    return when{true, day, "", false};
  }
  return w;
}

// Each property may hold a comma-separated list, and of a period such as start/end only the start
// counts. Unreadable parts are skipped, duplicates are removed by key, and keys past the first
// 1000 are dropped.
std::vector<std::string> keys(const std::vector<const Prop*>& props, resolver& r) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Prop* p : props) {
    const std::string* tz = p->Param("TZID");
    std::string_view v = p->value;
    for (std::size_t pos = 0; pos <= v.size();) {
      std::size_t comma = v.find(',', pos);
      std::string_view part = v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      part = part.substr(0, part.find('/'));
      if (auto w = parseWhen(part, tz ? *tz : std::string_view(), r)) {
        std::string k = w->key();
        if (out.size() < 1000 && seen.insert(k).second) out.push_back(std::move(k));
      }
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  return out;
}

// Weeks and days must come before the T, hours, minutes and seconds after it: "P1DT2H" gives 86400
// + 7200 = 93600 seconds. Malformed text gives nullopt, while a well-formed negative duration
// gives zero.
std::optional<nanoseconds> parseDuration(std::string_view text) {
  std::string s = upper(trimSpace(text));
  std::string_view v = s;
  bool negative = !v.empty() && v[0] == '-';
  while (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.size() < 3 || v[0] != 'P') return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;
  bool inTime = false;
  std::int64_t number = 0;
  int digits = 0;
  for (char c : v.substr(1)) {
    if (c >= '0' && c <= '9') {
      // Six digits at most keep number small, so number * 10 can't overflow.
      if (++digits > 6) return std::nullopt;
      number = number * 10 + (c - '0');
      continue;
    }
    if (c == 'T') {
      if (inTime || digits) return std::nullopt;
      inTime = true;
      continue;
    }
    if (!digits) return std::nullopt;
    std::int64_t unit;  // in seconds
    if (!inTime && c == 'W') unit = 7 * 86400;
    else if (!inTime && c == 'D') unit = 86400;
    else if (inTime && c == 'H') unit = 3600;
    else if (inTime && c == 'M') unit = 60;
    else if (inTime && c == 'S') unit = 1;
    else return std::nullopt;
    // 999999 weeks in nanoseconds exceed 64 bits, so the product and sum are formed in 128 bits
    // and the total is clamped to the largest 64-bit value.
    __int128 add = __int128(number) * unit * 1'000'000'000;
    total = std::int64_t(std::min<__int128>(__int128(total) + add, kMax));
    number = 0;
    digits = 0;
  }
  // Digits left over have no unit, as in "PT15".
  if (digits) return std::nullopt;
  return negative ? nanoseconds(0) : nanoseconds(total);
}

// Upper-cases the parts and drops empty ones, so " freq=daily;;count=3 " becomes
// "FREQ=DAILY;COUNT=3". A rule that can't be parsed or is too costly gives an empty string, and
// the event is then read as one without a rule.
std::string normalRRule(std::string_view text) {
  std::string out;
  std::string_view rest = trimSpace(text);
  for (std::size_t pos = 0; pos <= rest.size();) {
    std::size_t semi = rest.find(';', pos);
    std::string part = upper(trimSpace(rest.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos)));
    if (!part.empty()) {
      if (!out.empty()) out += ';';
      out += part;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (out.empty() || out.size() > 1000) return {};
  auto o = parseRule(out, Zone::UTC());
  if (!o || o->freq > Freq::Daily || o->interval > 1000 || !o->byeaster.empty() || o->bysetpos.size() > 7) return {};
  // An empty list counts as one so that it leaves the product unchanged. Three hours and two
  // minutes make 3 * 2 * 1 = 6 times a day; more than 24 is refused.
  auto n1 = [](const auto& v) { return v.empty() ? std::size_t(1) : v.size(); };
  if (n1(o->byhour) * n1(o->byminute) * n1(o->bysecond) > 24) return {};
  if (o->bymonth.size() + o->byweekno.size() + o->byyearday.size() + o->bymonthday.size() + o->byday.size() +
          o->bysetpos.size() > 64)
    return {};
  return out;
}

// Trims again after cutting, because the cut may fall just behind a space. The limit is in runes,
// so a UTF-8 character is never split.
std::string cut(std::string_view text, std::size_t n) {
  std::string_view t = trimSpace(text);
  if (RuneCount(t) <= n) return std::string(t);
  return std::string(trimSpace(FirstRunes(t, n)));
}

std::string oneLine(std::string_view text) { return text::Squish(text); }

bool webLink(std::string_view link) {
  return link.size() <= 2048 && (startsWithFold(link, "https://") || startsWithFold(link, "http://")) &&
         link.find_first_of(" \n\t") == std::string_view::npos;
}

// Returns the lower-cased address, or an empty string if the text isn't one. It needs exactly one
// @ with something on both sides. A colon is refused, so a mailto: prefix must be removed first.
std::string address(std::string_view text) {
  std::string a = text::LowerASCII(trimSpace(text));
  if (a.size() > 254 || a.find(':') != std::string::npos) return {};
  auto at = a.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size() || a.find('@', at + 1) != std::string::npos) return {};
  for (unsigned char c : a)
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',') return {};
  return a;
}

// ---------------------------------------------------------------- reading a feed

namespace {

// The pointers lead into c.props, so the component must outlive the result and stay unchanged.
std::vector<const Prop*> all(const Component& c, std::string_view name) {
  std::vector<const Prop*> out;
  for (const auto& p : c.props)
    if (p.name == name) out.push_back(&p);
  return out;
}

// A missing property and a blank one both give an empty string.
std::string valueOf(const Component& c, std::string_view name) {
  const Prop* p = c.First(name);
  return p ? std::string(trimSpace(unescape(p->value))) : std::string();
}

std::string_view withoutMailto(std::string_view s) {
  if (startsWithFold(s, "mailto:")) s.remove_prefix(7);
  return s;
}

std::string param(const Prop& p, std::string_view name) {
  const std::string* v = p.Param(name);
  return v ? *v : std::string();
}

// Builds a stable UID from the raw values, so the same component gets the same one on every read.
// The NUL bytes keep the boundaries between the fields distinct. Half of the digest is used: 16
// bytes, 32 hex digits.
std::string derivedUID(std::string_view uid, const Component& c) {
  std::string bytes(uid);
  bytes += '\0';
  if (const Prop* p = c.First("DTSTART")) bytes += p->value;
  bytes += '\0';
  if (const Prop* p = c.First("SUMMARY")) bytes += p->value;
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  return "velmo-" + Hex(std::string_view(reinterpret_cast<const char*>(sum), 16));
}

// The calendar day of a parsed time as midnight UTC: a floating time's
// clock reading, a zoned time's reading in its zone.
Time dayOf(const when& w) {
  if (w.isDate || w.floating) return Time(floor<days>(w.t));
  const Zone* z = &Zone::UTC();
  if (auto loaded = location(w.zone)) z = *loaded;
  return date(zoned{w.t, z});
}

// Never returns null: floating times and zones that can't be loaded fall back to UTC, which
// matches how floating readings are stored.
const Zone* zoneOf(const when& w) {
  if (w.floating || w.zone.empty()) return &Zone::UTC();
  if (auto loaded = location(w.zone)) return *loaded;
  return &Zone::UTC();
}

std::int64_t toMS(nanoseconds d) { return duration_cast<milliseconds>(d).count(); }

}  // namespace

const Error& ErrTooManyEvents() {
  // Allocated once and never freed, so the reference stays valid even during shutdown.
  static const Error& e = *new Error(Error::New("too many events"));
  return e;
}

// The EMAIL parameter comes first, then the property's value, then a CN that is itself an address.
// Each source is used only if address accepts it.
std::string attendeeAddress(const Prop& p) {
  if (const std::string* email = p.Param("EMAIL"))
    if (auto a = address(*email); !a.empty()) return a;
  if (auto a = address(withoutMailto(trimSpace(unescape(p.value)))); !a.empty()) return a;
  return address(oneLine(param(p, "CN")));
}

// The flag beside the list says whether it holds every guest. Counts that differ in the component,
// a CUTYPE such as GROUP, a guest with neither name nor address, or a full list clear it.
std::pair<std::vector<Attendee>, bool> attendees(const Component& c) {
  bool complete = c.attendees == c.held && !c.identitiesIncomplete;
  std::vector<Attendee> out;
  auto take = [&](const Prop& p, bool organizer) {
    Attendee a;
    a.Name = cut(oneLine(param(p, "CN")), 200);
    a.Organizer = organizer;
    std::string cutype = upper(param(p, "CUTYPE"));
    a.TypeExcluded = cutype == "RESOURCE" || cutype == "ROOM" || upper(param(p, "ROLE")) == "NON-PARTICIPANT";
    if (!a.TypeExcluded && !cutype.empty() && cutype != "INDIVIDUAL") complete = false;
    a.Email = attendeeAddress(p);
    if (!a.Email.empty()) {
      // A repeated address is merged into its first entry, which stays excluded only if both
      // copies are. This precedes the size check, so a repeat never makes a full list incomplete.
      auto listed = std::find_if(out.begin(), out.end(), [&](const Attendee& o) { return o.Email == a.Email; });
      if (listed != out.end()) {
        listed->TypeExcluded = listed->TypeExcluded && a.TypeExcluded;
        if (listed->Name.empty()) listed->Name = a.Name;
        return;
      }
    }
    if ((a.Name.empty() && a.Email.empty()) || out.size() >= std::size_t(kMaxAttendees)) {
      complete = false;
      return;
    }
    out.push_back(std::move(a));
  };
  // The organizer goes first, so an ATTENDEE line with the same address merges into that entry and
  // keeps its Organizer mark.
  if (const Prop* org = c.First("ORGANIZER")) take(*org, true);
  for (const auto& p : c.props)
    if (p.name == "ATTENDEE") take(p, false);
  return {std::move(out), complete};
}

// The first pass gives each event up to 10 places, the second hands out what is left in list
// order. With a budget of 30 and lists of 25, 5 and 12, the first pass gives 10, 5 and 10; the 5
// left over go to the first event, which ends with 15 if kMaxAttendees allows it.
void capAttendees(std::vector<Event>& events, int budget) {
  std::vector<int> share(events.size(), 0);
  auto size = [&](std::size_t i) { return int(std::min<std::size_t>(events[i].Attendees.size(), kMaxAttendees)); };
  for (std::size_t i = 0; i < events.size(); ++i) {
    share[i] = std::min({10, size(i), budget});
    budget -= share[i];
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The event's own share returns to the budget before it is set anew, so the second pass can
    // raise a share but not lower it.
    budget += share[i];
    share[i] = std::min({kMaxAttendees, size(i), budget});
    budget -= share[i];
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& list = events[i].Attendees;
    if (list.size() > std::size_t(share[i])) {
      list.resize(std::size_t(share[i]));
      events[i].AttendeesComplete = false;
    }
  }
}

// Clears an optional field that breaks its limit and keeps the event; a breach in the other fields
// returns false, and parseFeed leaves the event out.
bool fits(Event& e) {
  const bool meetingOK = !e.MeetingProvider.empty() &&
                         (e.MeetingURL.empty() || (e.MeetingURL.size() <= 2048 && startsWithFold(e.MeetingURL, "https://")));
  if (!meetingOK) e.MeetingProvider.clear(), e.MeetingURL.clear();
  if (e.URL.size() > 2048) e.URL.clear();
  if (RuneCount(e.Zone) > 100) e.Zone.clear();

  const std::size_t uid = RuneCount(e.UID);
  if (uid == 0 || uid > 1000) return false;
  // These are the shortest and longest forms that when::key writes.
  if (!e.RecurrenceID.empty() && (e.RecurrenceID.size() < 8 || e.RecurrenceID.size() > 16)) return false;
  if (RuneCount(e.RRule) > 1000 || RuneCount(e.Title) > 500 || RuneCount(e.Location) > 1000 ||
      RuneCount(e.Description) > 4000)
    return false;
  if (e.RangeTo && *e.RangeTo < e.RangeFrom) return false;
  if (e.AttendeeCount < 0 || e.DurationMS < 0) return false;
  if (!e.AllDay) return e.StartOn.empty() && e.EndOn.empty();
  auto s = parseDate(e.StartOn), t = parseDate(e.EndOn);
  return s && t && *t >= *s;
}

// Gives nullopt without a readable DTSTART, and for a cancelled component that has no
// RECURRENCE-ID. A cancelled single occurrence is kept and marked, as it still replaces one date
// of its series.
std::optional<Event> readEvent(const Component& c, resolver& r) {
  auto start = parseProp(c.First("DTSTART"), r);
  if (!start) return std::nullopt;
  Event e;
  std::string uid = valueOf(c, "UID");
  std::size_t uidLen = RuneCount(uid);
  e.UID = uidLen == 0 || uidLen > 1000 ? derivedUID(uid, c) : uid;
  if (auto rid = parseProp(c.First("RECURRENCE-ID"), r)) e.RecurrenceID = rid->key();
  if (upper(valueOf(c, "STATUS")) == "CANCELLED") {
    if (e.RecurrenceID.empty()) return std::nullopt;
    e.Cancelled = true;
  }
  std::optional<nanoseconds> dur;
  if (const Prop* p = c.First("DURATION")) dur = parseDuration(unescape(p->value));
  auto end = parseProp(c.First("DTEND"), r);

  if (start->isDate) {
    e.AllDay = true;
    const sys_days first = floor<days>(start->t);
    std::int64_t count = 1;
    // DTEND is exclusive: 1 March to 3 March counts 2 days, so EndOn is 2 March. A duration is
    // rounded up to whole days, so PT36H also gives 2.
    if (end && end->isDate)
      count = duration_cast<hours>(end->t - start->t).count() / 24;
    else if (dur)
      count = dur->count() / 86'400'000'000'000 + (dur->count() % 86'400'000'000'000 != 0);
    const std::int64_t room = (sys_days(year(9999) / December / 31) - first).count() + 1;
    // At least one day, even if the end is missing or lies before the start, and never past 31
    // December 9999, so the formatted year keeps four digits.
    std::int64_t span = std::min({std::max<std::int64_t>(count, 1), room, std::int64_t(106752)});
    e.StartOn = formatDate(first);
    e.EndOn = formatDate(first + days(span - 1));
  } else {
    e.Zone = start->zone.size() > 100 ? std::string() : start->zone;
    e.StartsAt = UnixMillis(start->t);
    std::int64_t ms = 0;
    if (end && end->isDate) {
      // With a date as its end, a timed event lasts the whole days between the two calendar days,
      // both taken as midnight UTC.
      ms = UnixMillis(end->t) - UnixMillis(dayOf(*start));
    } else if (end) {
      Time endAt = end->t;
      // When only one side is floating, the two can't be subtracted directly. For a start at 09:00
      // in Berlin in winter (08:00 UTC) and a floating end of 10:00, the end is read in Berlin as
      // 09:00 UTC, which gives one hour instead of two.
      if (end->floating != start->floating) {
        // The end's clock reading, read in the start's zone.
        local_seconds reading = end->floating ? local_seconds(floor<seconds>(end->t).time_since_epoch())
                                              : zoneOf(*end)->Local(floor<seconds>(end->t));
        endAt = time_point_cast<milliseconds>(zoneOf(*start)->Sys(reading)) + (end->t - floor<seconds>(end->t));
      }
      ms = UnixMillis(endAt) - UnixMillis(start->t);
    } else if (dur) {
      ms = toMS(*dur);
    }
    e.DurationMS = std::max<std::int64_t>(ms, 0);
  }

  // Only the series itself carries a rule and extra or excluded dates; on a single changed
  // occurrence they are ignored.
  if (e.RecurrenceID.empty()) {
    if (const Prop* p = c.First("RRULE")) e.RRule = normalRRule(unescape(p->value));
    e.RDates = keys(all(c, "RDATE"), r);
    e.ExDates = keys(all(c, "EXDATE"), r);
  }
  if (const Prop* p = c.First("SUMMARY")) e.Title = cut(oneLine(unescape(p->value)), 500);
  std::string location = valueOf(c, "LOCATION"), description = valueOf(c, "DESCRIPTION"), url = valueOf(c, "URL");

  std::vector<std::string> conferences;
  for (std::string_view name : {"X-GOOGLE-CONFERENCE", "X-MICROSOFT-SKYPETEAMSMEETINGURL",
                                "X-MICROSOFT-ONLINEMEETINGCONFLINK", "CONFERENCE"})
    for (const Prop* p : all(c, name)) conferences.push_back(unescape(p->value));
  // Gets the full location and description, before they are cut below, so that a link beyond the
  // limit can still be found.
  auto m = detectMeeting(conferences, url, location, description);
  e.MeetingProvider = std::move(m.provider);
  e.MeetingURL = std::move(m.url);

  e.Location = cut(location, 1000);
  e.Description = cut(description, 4000);
  e.URL = webLink(url) ? url : std::string();

  // This is the component's own count and may be larger than the lists. AttendeeNames holds up to
  // ten display names, with the address standing in for a missing CN.
  e.AttendeeCount = c.attendees;
  for (const auto& p : c.props) {
    if (e.AttendeeNames.size() >= 10) break;
    if (p.name != "ATTENDEE") continue;
    std::string name(trimSpace(param(p, "CN")));
    if (name.empty()) name = std::string(trimSpace(withoutMailto(trimSpace(unescape(p.value)))));
    name = cut(oneLine(name), 200);
    if (!name.empty()) e.AttendeeNames.push_back(std::move(name));
  }
  auto [list, complete] = attendees(c);
  e.Attendees = std::move(list);
  e.AttendeesComplete = complete;
  return e;
}

// Two outcomes must be kept apart: ok false means the rule or its range couldn't be worked out,
// and parseFeed gives up on the whole feed; fits false costs only this event.
eventRead eventFrom(const Component& c, resolver& r, Time windowStart, work& w) {
  eventRead out;
  auto e = readEvent(c, r);
  if (!e) return out;
  out.event = std::move(*e);
  if (!out.event.RRule.empty() && !settleRule(out.event, windowStart, w)) {
    out.ok = false;
    return out;
  }
  range b = bounds(out.event, w);
  if (!b.ok) {
    out.ok = false;
    return out;
  }
  out.event.RangeFrom = b.from;
  out.event.RangeTo = b.to;
  out.fits = fits(out.event);
  return out;
}

// A body without a calendar returns with found unset and is not an error. The name comes from the
// first root whose X-WR-CALNAME isn't blank. Events that ended before windowStart are left out.
Result<feedBody> parseFeed(std::string_view body, Time windowStart) {
  ICS ics = parseICS(body);
  feedBody out;
  if (!ics.found) return out;
  out.found = true;
  if (ics.tooLarge) return Fail(ErrTooManyEvents());
  resolver r(ics.roots);
  work w{kFeedWork};
  std::unordered_map<std::string, std::size_t> seen;
  const std::int64_t cutoff = UnixMillis(windowStart);
  bool named = false;
  for (const auto& root : ics.roots) {
    if (!named)
      if (const Prop* p = root.First("X-WR-CALNAME")) {
        out.name = std::string(trimSpace(unescape(p->value)));
        named = !out.name.empty();
      }
    for (const auto& child : root.children) {
      if (child.name != "VEVENT") continue;
      auto read = eventFrom(child, r, windowStart, w);
      if (!read.ok) return Fail(ErrTooManyEvents());
      if (!read.fits || (read.event.RangeTo && *read.event.RangeTo < cutoff)) continue;
      // The NUL separates UID and recurrence id, so two different pairs can't form the same text.
      std::string identity = read.event.UID + '\0' + read.event.RecurrenceID;
      if (auto it = seen.find(identity); it != seen.end()) {
        // A later copy replaces the earlier one in place, so the indexes in seen stay valid. It
        // also comes before the limit check, so a repeat doesn't count as a further event.
        out.events[it->second] = std::move(read.event);
        continue;
      }
      if (out.events.size() >= std::size_t(kMaxFeedEvents)) return Fail(ErrTooManyEvents());
      seen.emplace(std::move(identity), out.events.size());
      out.events.push_back(std::move(read.event));
    }
  }
  capAttendees(out.events, kFeedAttendeeBudget);
  return out;
}

}  // namespace velmo::calendar
