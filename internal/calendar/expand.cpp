/*
 * Turns feed events into the dated occurrences that touch a window of days, and works out how far
 * an event reaches in time. expand groups events by feed and UID, instances merges the first start
 * with rule dates and extra dates, and overrides then replace the instances whose key they carry.
 * Rules pass through ruleOptions, which refuses costly ones and makes implied fields explicit;
 * walk relies on that when it skips ahead. The work budget is shared across calls and drained by
 * charge and walk, so its units carry over from one event to the next. settleRule and bounds use
 * the same helpers on a single event, with UTC standing for the owner's zone.
 */
#include <algorithm>
#include <limits>
#include <unordered_map>

#include <openssl/sha.h>

#include "base/encoding.hpp"
#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// Stands in for the rule text when a series has extra dates but no rule. Being non-empty, it marks
// the occurrences as repeating; expand blanks it again before filling RRule.
constexpr std::string_view kRDateMarker = "RDATE";

std::int64_t unitCost(Freq f) {
  switch (f) {
    case Freq::Daily: return 1;
    case Freq::Weekly: return 2;
    case Freq::Monthly: return 3;
    case Freq::Yearly: return 40;
    default: return 0;
  }
}

sys_seconds secs(Time t) { return floor<seconds>(t); }
Time ms(sys_seconds t) { return time_point_cast<milliseconds>(t); }

// The zone pointer is dereferenced unchecked, so it must be set. Flooring keeps times before 1970
// in the right second.
local_seconds clockOf(const zoned& z) { return z.zone->Local(secs(z.t)); }

std::string clockText(local_seconds l, bool withTime) {
  auto d = floor<days>(l);
  year_month_day ymd{d};
  if (!withTime) return fmt::format("{:04}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  hh_mm_ss tod{l - d};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

// YYYYMMDD and, from position 9, HHMMSS.
std::optional<sys_days> keyDate(std::string_view s) {
  int y, m, d;
  if (!ParseDigits(s, 0, 4, y) || !ParseDigits(s, 4, 2, m) || !ParseDigits(s, 6, 2, d)) return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(m)), std::chrono::day(unsigned(d))};
  // Digits alone are not enough: 20240230 gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}
// The length test comes first because s[8] is read right after it. Second 60 is accepted for leap
// seconds and rolls over, so 235960 gives 24 hours, the next midnight.
std::optional<seconds> keyTime(std::string_view s) {
  int h, mi, se;
  if (s.size() < 15 || s[8] != 'T' || !ParseDigits(s, 9, 2, h) || !ParseDigits(s, 11, 2, mi) ||
      !ParseDigits(s, 13, 2, se) || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  return hours(h) + minutes(mi) + seconds(se);
}

// The zero byte between parts keeps "ab","c" apart from "a","bc". Fifteen bytes of the hash encode
// to exactly 20 Base64 characters, with no padding needed.
std::string digest15(std::initializer_list<std::string_view> parts) {
  std::string bytes;
  bool firstPart = true;
  for (auto p : parts) {
    if (!firstPart) bytes += '\0';
    bytes.append(p);
    firstPart = false;
  }
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(sum), 15));
}

Time midnight(sys_days d) { return Time(d); }

}  // namespace

// The first instant after the last four-digit year, used as an exclusive upper end.
Time horizon() { return Time(sys_days(year(10000) / January / 1)); }

std::optional<sys_days> parseDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !ParseDigits(s, 0, 4, y) || !ParseDigits(s, 5, 2, m) ||
      !ParseDigits(s, 8, 2, d))
    return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(m)), std::chrono::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

std::string formatDate(sys_days d) {
  year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// The end date is inclusive, so 1 to 3 March gives 2 and a one-day event gives 0.
int spanDays(const Event& e) {
  // Unreadable dates count as the zero date, 1 January of the year 1.
  const sys_days zero = sys_days(year(1) / January / 1);
  auto s = parseDate(e.StartOn).value_or(zero), t = parseDate(e.EndOn).value_or(zero);
  return int((t - s).count());
}

// Gives the local calendar day, written as midnight UTC; it is not the instant at which that day
// starts locally. For 23:30Z on 1 March in Berlin the result is 2 March 00:00 UTC.
Time date(const zoned& t) { return midnight(sys_days(floor<days>(clockOf(t)).time_since_epoch())); }

Time day(const Occurrence& o, const Zone& zone) { return o.AllDay ? o.StartOn : date(zoned{o.Start, &zone}); }

// The flag is true when the fallback was taken, which tells firstStart to treat the stored time as
// a wall-clock reading.
std::pair<const Zone*, bool> eventLocation(const Event& e, const Zone& fallback) {
  if (!e.Zone.empty())
    if (auto z = location(e.Zone)) return {*z, false};
  return {&fallback, true};
}

zoned firstStart(const Event& e, const Zone& zone) {
  if (e.AllDay) {
    auto d = parseDate(e.StartOn).value_or(sys_days(year(1) / January / 1));
    return {midnight(d), &Zone::UTC()};
  }
  auto [loc, fellBack] = eventLocation(e, zone);
  if (!fellBack) return {FromUnixMillis(e.StartsAt), loc};
  // Without a zone of its own, the event's StartsAt holds a clock reading written as if it were
  // UTC. A stored 09:00 on 1 March becomes 08:00Z when the fallback zone is Berlin.
  auto reading = floor<seconds>(FromUnixMillis(e.StartsAt)).time_since_epoch();
  return {ms(loc->Sys(local_seconds(reading))), loc};
}

// Gives 20240301 for all-day events, 20240301T090000 for floating ones and 20240301T080000Z for
// zoned ones. Floating keys use the wall clock because their instant shifts with the viewer's
// zone. Exclusions and overrides are matched on this text, so its form must not drift.
std::string instanceKey(const Event& e, const zoned& t) {
  if (e.AllDay) return clockText(clockOf(t), false);
  if (e.Zone.empty()) return clockText(clockOf(t), true);
  return clockText(local_seconds(secs(t.t).time_since_epoch()), true) + "Z";
}

// Reads the forms instanceKey writes, and also accepts a form that does not suit the event: an
// all-day event ignores any time part. A key without Z is wall-clock time in the zone of ref; one
// with Z is a UTC instant that merely carries that zone along.
std::optional<zoned> fromKey(const Event& e, std::string_view key, const zoned& ref) {
  const Zone* z = ref.zone ? ref.zone : &Zone::UTC();
  auto d = keyDate(key);
  if (!d) return std::nullopt;
  auto localDay = local_seconds(d->time_since_epoch());
  if (key.size() == 8) {
    if (e.AllDay) return zoned{midnight(*d), &Zone::UTC()};
    // A bare date on a timed event borrows the clock time of ref: 20240305 with a first start at
    // 09:00 means 09:00 on 5 March.
    auto refClock = clockOf(zoned{ref.t, z});
    auto tod = refClock - floor<days>(refClock);
    return zoned{ms(z->Sys(localDay + tod)), z};
  }
  if (key.size() != 15 && !(key.size() == 16 && key[15] == 'Z')) return std::nullopt;
  auto tod = keyTime(key);
  if (!tod) return std::nullopt;
  if (key.size() == 15) {
    if (e.AllDay) return zoned{midnight(*d), &Zone::UTC()};
    return zoned{ms(z->Sys(localDay + *tod)), z};
  }
  if (e.AllDay) return zoned{midnight(*d), &Zone::UTC()};
  return zoned{ms(sys_seconds(d->time_since_epoch()) + *tod), z};
}

std::string occurrenceKey(std::string_view feedID, std::string_view uid, std::string_view instance) {
  return digest15({feedID, uid, instance});
}
std::string seriesKey(std::string_view feedID, std::string_view uid) { return digest15({"series", feedID, uid}); }
std::string linkKey(std::string_view feedID, std::string_view uid, std::string_view instance) {
  return digest15({"link", feedID, uid, instance});
}

// The result points into rule and must not outlive it. The match is case-sensitive, so it expects
// the upper-case form of a rule. It is empty when there is no UNTIL.
std::string_view untilValue(std::string_view rule) {
  for (std::size_t p = 0; p <= rule.size();) {
    std::size_t semi = rule.find(';', p);
    std::string_view part = rule.substr(p, semi == std::string_view::npos ? std::string_view::npos : semi - p);
    if (part.starts_with("UNTIL=")) return part.substr(6);
    if (semi == std::string_view::npos) break;
    p = semi + 1;
  }
  return {};
}

// An empty result means there is no rule or it was refused; callers then go on with the first
// start and the extra dates. The returned options point at the zone of first, or at UTC, so that
// zone must outlive them.
std::optional<RuleOptions> ruleOptions(const Event& e, const zoned& first) {
  if (e.RRule.empty()) return std::nullopt;
  const Zone& z = first.zone ? *first.zone : Zone::UTC();
  auto parsed = parseRule(e.RRule, z);
  if (!parsed) return std::nullopt;
  RuleOptions o = std::move(*parsed);
  if (o.freq > Freq::Daily || o.interval > 1000) return std::nullopt;
  // Caps the times per day at 24. An empty list counts as 1, since it is later filled with the
  // single value from the start.
  auto n1 = [](const auto& v) { return v.empty() ? std::size_t(1) : v.size(); };
  if (n1(o.byhour) * n1(o.byminute) * n1(o.bysecond) > 24) return std::nullopt;
  if (o.bymonth.size() + o.byweekno.size() + o.byyearday.size() + o.bymonthday.size() + o.byday.size() +
              o.bysetpos.size() > 64 ||
      o.bysetpos.size() > 7 || !o.byeaster.empty())
    return std::nullopt;
  o.start = secs(first.t);
  o.zone = &z;
  if (untilValue(e.RRule).size() == 8 && !e.AllDay && o.until) {
    // A date UNTIL takes in the whole of that day.
    auto untilClock = z.Local(*o.until);
    // The day is added on the local clock, not to the instant, so a day of 23 or 25 hours still
    // ends at its own last second.
    o.until = z.Sys(untilClock + days(1)) - seconds(1);
  }
  auto clock = z.Local(o.start);
  auto d = floor<days>(clock);
  year_month_day ymd{d};
  hh_mm_ss tod{clock - d};
  int month = int(unsigned(ymd.month())), mday = int(unsigned(ymd.day()));
  // Ties a yearly rule that has only month days to the month of the start: BYMONTHDAY=10 with a
  // start in March is held to 10 March.
  if (o.freq == Freq::Yearly && !o.bymonthday.empty() && o.bymonth.empty() && o.byweekno.empty() &&
      o.byyearday.empty() && o.byday.empty() && o.bysetpos.empty())
    o.bymonth = {month};
  // What a rule leaves out is taken from the start and written down here. rebase later moves the
  // start to midnight on some other day, so anything still implied would be derived from that day
  // instead. Weekdays count from Monday as 0.
  if (o.byweekno.empty() && o.byyearday.empty() && o.bymonthday.empty() && o.byday.empty()) {
    if (o.freq == Freq::Yearly) {
      if (o.bymonth.empty()) o.bymonth = {month};
      o.bymonthday = {mday};
    } else if (o.freq == Freq::Monthly) {
      o.bymonthday = {mday};
    } else if (o.freq == Freq::Weekly) {
      o.byday = {ByDay{int(weekday(sys_days(d.time_since_epoch())).iso_encoding()) - 1, 0}};
    }
  }
  if (o.byhour.empty()) o.byhour = {int(tod.hours().count())};
  if (o.byminute.empty()) o.byminute = {int(tod.minutes().count())};
  if (o.bysecond.empty()) o.bysecond = {int(tod.seconds().count())};
  if (!Rule::build(o)) return std::nullopt;
  return o;
}

// Prices the stretch the rule iterator had to search, whether or not it found dates there. A
// weekly rule with one weekday over 70 days has 10 periods and weight 9, so it costs (10 + 1) * 2
// * 9 / 8 = 24 units.
void charge(work& w, const RuleOptions& o, Time from, Time to) {
  std::int64_t d = duration_cast<seconds>(to - from).count() / 86400;
  if (d < 0) d = 0;
  std::int64_t i = std::max(o.interval, 1);
  std::int64_t periods = 0;
  switch (o.freq) {
    case Freq::Yearly: periods = d / (365 * i); break;
    case Freq::Monthly: periods = d / (28 * i); break;
    // A long interval still pays for each 28 days passed: every 100 weeks over 2,800 days is 4
    // periods, but 100 are charged.
    case Freq::Weekly: periods = std::max(d / (7 * i), d / 28); break;
    case Freq::Daily: periods = std::max(d / i, d / 28); break;
    default: break;
  }
  std::int64_t weight = 8 + std::int64_t(o.bymonth.size() + o.byweekno.size() + o.byyearday.size() +
                                         o.bymonthday.size() + o.byday.size()) +
                        4 * std::int64_t(o.bysetpos.size());
  w.units -= (periods + 1) * unitCost(o.freq) * weight / 8;
}

// Moves the start close to lower so that the iterator need not step through years of earlier
// dates. It must not be used on a rule with COUNT, since the skipped dates would no longer be
// counted.
RuleOptions rebase(const RuleOptions& o, Time lower) {
  const Zone& z = o.zone ? *o.zone : Zone::UTC();
  auto startDay = floor<days>(z.Local(o.start));
  auto lowerDay = floor<days>(z.Local(secs(lower)));
  year_month_day s{startDay}, l{lowerDay};
  std::int64_t n = 0;
  local_days weekStart = startDay;
  switch (o.freq) {
    case Freq::Yearly: n = int(l.year()) - int(s.year()); break;
    case Freq::Monthly:
      n = 12 * (int(l.year()) - int(s.year())) + (int(unsigned(l.month())) - int(unsigned(s.month())));
      break;
    case Freq::Weekly: {
      int wd = int(weekday(startDay).iso_encoding()) - 1;
      // Goes back to the first day of the start's week. For a Thursday (3) that is 3 days with
      // weeks from Monday (0), or 4 with weeks from Sunday (6).
      weekStart = startDay - days((wd - o.wkst + 7) % 7);
      n = (lowerDay - weekStart).count() / 7;
      break;
    }
    default: n = (lowerDay - startDay).count();
  }
  std::int64_t i = std::max(o.interval, 1);
  // Rounds down to a whole number of intervals to keep the rhythm. Every 3 days from 1 March with
  // lower on 12 March gives 11, then 9, so the new start is 10 March.
  n -= n % i;
  if (n <= 0) return o;
  local_days at;
  switch (o.freq) {
    // Yearly and monthly rules restart on the first of the period, a date that exists in every
    // month; keeping day 31 or 29 February might not give a real date.
    case Freq::Yearly: at = local_days(year(int(s.year()) + int(n)) / January / 1); break;
    case Freq::Monthly: {
      auto ym = year_month(s.year(), s.month()) + months(n);
      at = local_days(ym / 1);
      break;
    }
    case Freq::Weekly: at = weekStart + days(7 * n); break;
    default: at = startDay + days(n);
  }
  RuleOptions r = o;
  r.start = z.Sys(local_seconds(at));
  return r;
}

// Returns true only when the budget ran out, so dates may be missing. Visited times lie before
// upper but may fall before lower, because rebase goes back to the start of a period; callers must
// filter.
bool walk(Time lower, Time upper, work& w, const std::function<void(Time)>& visit, const RuleOptions& opts) {
  RuleOptions o = opts.count == 0 ? rebase(opts, lower) : opts;
  auto rule = Rule::build(o);
  if (!rule) return false;
  Time prev = ms(o.start);
  int taken = 0;
  for (int step = 0; step < kMaxWalk; ++step) {
    if (w.units <= 0) return true;
    auto next = rule->next();
    if (!next) {
      // A rule that used up its COUNT ended without further searching. Otherwise the iterator
      // looked in vain up to UNTIL or the horizon, and that empty stretch is charged too.
      if (o.count > 0 && taken >= o.count) break;
      charge(w, o, prev, o.until ? ms(*o.until) : horizon());
      break;
    }
    Time t = ms(*next);
    // Charged before the test against upper, because the search for this date has already been
    // done.
    charge(w, o, prev, t);
    w.units -= 20;
    if (t >= upper) break;
    visit(t);
    prev = t;
    ++taken;
  }
  return false;
}

void instances(const Event& e, const Zone& owner, Time lower, Time upper, work& w,
               const std::function<void(const zoned&, const std::string&)>& visit) {
  zoned first = firstStart(e, owner);
  // The first start counts as an instance even when the rule itself would not produce it. The rule
  // often yields it again, and the key comparison below drops the repeat.
  std::vector<zoned> all = {first};
  if (auto o = ruleOptions(e, first))
    walk(lower, upper, w, [&](Time t) { all.push_back(zoned{t, first.zone}); }, *o);
  for (const auto& k : e.RDates)
    if (auto t = fromKey(e, k, first); t && t->t < upper) all.push_back(*t);
  std::stable_sort(all.begin(), all.end(), [](const zoned& a, const zoned& b) { return a.t < b.t; });
  std::string last;
  bool any = false;
  auto excluded = [&](const std::string& k) { return std::find(e.ExDates.begin(), e.ExDates.end(), k) != e.ExDates.end(); };
  for (const auto& t : all) {
    std::string key = instanceKey(e, t);
    if (any && key == last) continue;
    if (excluded(key)) continue;
    // A date-only exclusion removes a timed event's instances on that local day, whatever their
    // time.
    if (!e.AllDay && excluded(clockText(clockOf(t), false))) continue;
    // The key is moved into last afterwards, so the visit has to come first.
    visit(t, key);
    last = std::move(key);
    any = true;
  }
}

// Both from and to name whole days in the owner's zone, and the last day is included. The
// occurrences point into events, which must outlive the result. An error is returned only when the
// context reports one.
Result<std::vector<Occurrence>> expand(const Context& ctx, const std::vector<FeedEvent>& events, Time from,
                                       const Zone& owner, Time to, work& w) {
  const Time firstDay = date(from), lastDay = date(to);
  auto localMidnight = [&](Time d) { return ms(owner.Sys(local_seconds(secs(d).time_since_epoch()))); };
  // The day is added to the calendar date before conversion, so the window ends at local midnight
  // even when the clocks change.
  const Time windowStart = localMidnight(firstDay), windowEnd = localMidnight(lastDay + days(1));

  struct group {
    const FeedEvent* master = nullptr;
    std::vector<std::pair<std::string, const FeedEvent*>> overrides;  // by RecurrenceID, first seen first
  };
  std::vector<group> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& fe : events) {
    std::string id = fe.FeedID + '\0' + fe.Event.UID;
    auto [it, fresh] = index.try_emplace(std::move(id), groups.size());
    if (fresh) groups.emplace_back();
    group& g = groups[it->second];
    if (fe.Event.RecurrenceID.empty()) {
      // A later master for the same UID replaces an earlier one. Overrides with the same
      // RecurrenceID do likewise but keep their first position.
      g.master = &fe;
      continue;
    }
    auto o = std::find_if(g.overrides.begin(), g.overrides.end(),
                          [&](const auto& p) { return p.first == fe.Event.RecurrenceID; });
    if (o != g.overrides.end()) o->second = &fe;
    else g.overrides.emplace_back(fe.Event.RecurrenceID, &fe);
  }

  std::vector<Occurrence> out;
  auto offer = [&](const FeedEvent& fe, const zoned& start, const std::string& key, std::string_view ruleText,
                   bool isOverride) {
    if (out.size() >= std::size_t(kMaxOccurrences)) {
      // Emptying the budget makes later walks stop at once and shows the caller that the list was
      // cut short.
      w.units = 0;
      return;
    }
    const Event& e = fe.Event;
    Occurrence o;
    o.RRule = ruleText == kRDateMarker ? std::string() : std::string(ruleText);
    o.Instance = isOverride || !ruleText.empty() ? key : std::string();
    o.Key = occurrenceKey(fe.FeedID, e.UID, key);
    // Instance is empty for an event that does not repeat, so its link key stays the same when the
    // event moves, while Key changes with the start.
    o.LinkKey = linkKey(fe.FeedID, e.UID, o.Instance);
    o.Repeats = !ruleText.empty() || isOverride;
    o.Event = &e;
    o.FeedID = fe.FeedID;
    o.AllDay = e.AllDay;
    if (e.AllDay) {
      o.StartOn = date(start);
      o.EndOn = o.StartOn + days(spanDays(e));
      if (o.StartOn > lastDay || o.EndOn < firstDay) return;
    } else {
      o.Start = start.t;
      o.End = start.t + milliseconds(e.DurationMS);
      if (!(o.Start < windowEnd && o.End >= windowStart)) return;
      // An event that ends exactly as the window opens is left out, but one of zero length at that
      // moment stays in.
      if (o.End > o.Start && o.End == windowStart) return;
    }
    out.push_back(std::move(o));
  };

  for (const auto& g : groups) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    std::string ruleText;
    if (g.master) {
      const Event& m = g.master->Event;
      ruleText = !m.RRule.empty() ? m.RRule : !m.RDates.empty() ? std::string(kRDateMarker) : std::string();
      Time lower, upper;
      if (m.AllDay) {
        lower = firstDay - days(spanDays(m) + 2);
        upper = lastDay + days(1);
      } else {
        // The duration is lowered so that the subtraction cannot overflow.
        __int128 room = __int128(UnixMillis(windowStart)) - std::numeric_limits<std::int64_t>::min() - 48LL * 3600 * 1000;
        std::int64_t dur = std::int64_t(std::clamp<__int128>(room, 0, m.DurationMS));
        // Only a rough lower limit that keeps the walk short; offer makes the exact test against
        // the window.
        lower = windowStart - milliseconds(dur) - hours(48);
        upper = windowEnd;
      }
      instances(m, owner, lower, upper, w, [&](const zoned& t, const std::string& key) {
        // A cancelled override also suppresses the master's instance here and is skipped in the
        // loop below, which is how a single date disappears.
        for (const auto& [rid, _] : g.overrides)
          if (rid == key) return;
        offer(*g.master, t, key, ruleText, false);
      });
    }
    for (const auto& [rid, fe] : g.overrides) {
      if (fe->Event.Cancelled) continue;
      // The override is placed at its own start but keeps the key of the instance it replaces, so
      // a moved date keeps its identity. This also runs for overrides that have no master.
      offer(*fe, firstStart(fe->Event, owner), rid, ruleText, true);
    }
  }

  std::sort(out.begin(), out.end(), [&](const Occurrence& a, const Occurrence& b) {
    Time da = day(a, owner), db = day(b, owner);
    if (da != db) return da < db;
    if (a.AllDay != b.AllDay) return a.AllDay;
    if (a.Start != b.Start) return a.Start < b.Start;
    if (a.Event->Title != b.Event->Title) return a.Event->Title < b.Event->Title;
    // Keys settle the remaining ties so that the order does not depend on the order of the input.
    return a.Key < b.Key;
  });
  return out;
}

// Clears a rule that is refused, never yields a date, or has an UNTIL before the cutoff and no
// COUNT. It returns false only when the budget was already spent, leaving the rule undecided and
// untouched.
bool settleRule(Event& e, Time cutoff, work& w) {
  zoned first = firstStart(e, Zone::UTC());
  auto o = ruleOptions(e, first);
  if (!o) {
    e.RRule.clear();
    return true;
  }
  if (w.units <= 0) return false;
  // COUNT and UNTIL are lifted to ask whether the pattern can produce any date at all.
  RuleOptions m = *o;
  m.count = 0;
  m.until = sys_seconds(sys_days(year(9999) / December / 31)) + hours(23) + minutes(59) + seconds(59);
  std::int64_t i = std::max(o->interval, 1);
  auto clock = first.zone->Local(secs(first.t));
  auto d = floor<days>(clock);
  year_month_day ymd{d};
  std::int64_t y = int(ymd.year());
  std::int64_t gap = 9999 - y - 400 * i;
  // The calendar repeats after 400 years, weekdays included, so moving the start by a multiple of
  // 400 * i years keeps both pattern and interval. From 2024 with interval 1 the gap is 7,575, the
  // move 7,200 years and the new start 9224, which leaves at least one full cycle to search before
  // 9999.
  if (gap > 0) {
    std::int64_t by = 400 * i * (gap / (400 * i));
    year_month_day moved{year(int(y + by)), ymd.month(), ymd.day()};
    m.start = sys_seconds(sys_days(moved).time_since_epoch()) + (clock - d);
    m.zone = &Zone::UTC();
  }
  bool produces = false;
  if (auto rule = Rule::build(m)) {
    if (auto next = rule->next()) {
      produces = true;
      w.units -= 20;
      charge(w, m, ms(m.start), ms(*next));
    } else {
      charge(w, m, ms(m.start), horizon());
    }
  }
  if (!produces || (o->count == 0 && o->until && ms(*o->until) < cutoff)) e.RRule.clear();
  return true;
}

// Gives the earliest and latest milliseconds the event can touch; an absent end means it never
// stops, and a final false means the budget ran out.
range bounds(const Event& e, work& w) {
  zoned first = firstStart(e, Zone::UTC());
  // All-day and floating events follow the viewer's clock, which can differ from UTC by up to 14
  // hours, so both ends are widened by that much.
  std::int64_t pad = e.AllDay || e.Zone.empty() ? 14LL * 3600 * 1000 : 0;
  Time earliest = first.t, latest = first.t;
  if (auto o = ruleOptions(e, first)) {
    if (o->count > 0) {
      // With COUNT the last date is known only by walking through them all.
      if (walk(first.t, horizon(), w, [&](Time t) { latest = std::max(latest, t); }, *o)) return {0, {}, false};
    } else if (!o->until) {
      return {UnixMillis(first.t) - pad, std::nullopt, true};
    } else {
      // UNTIL serves as an upper limit without a walk, so the range may reach past the real last
      // date.
      latest = std::max(latest, ms(*o->until));
    }
  }
  for (const auto& k : e.RDates)
    if (auto t = fromKey(e, k, first)) {
      earliest = std::min(earliest, t->t);
      latest = std::max(latest, t->t);
    }
  // The last all-day date is inclusive, hence the extra day: 1 to 3 March has span 2 and ends at 4
  // March 00:00.
  Time end = e.AllDay ? latest + days(spanDays(e) + 1) : latest + milliseconds(e.DurationMS);
  return {UnixMillis(earliest) - pad, UnixMillis(end) + pad, true};
}

}  // namespace velmo::calendar
