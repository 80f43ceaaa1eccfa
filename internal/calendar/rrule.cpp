/*
 * Turns the text of a recurrence rule into instants, one at a time. parseRule reads the text into
 * options, and Rule::build checks them, fills in what the rule leaves to its start and sets a
 * cursor on the start's local date. From there next() hands out instants from a pending list; when
 * that runs dry, fill() collects those of the cursor's year, month, week or day, and advance()
 * moves the cursor on by the interval. Both lean on the day tables of the cursor's year, so
 * rebuild() has to run before fill() whenever the year or month changes. Dates and times are
 * worked out as clock readings in the rule's zone and turned into instants last.
 */
#include "calendar/rrule.hpp"

#include <algorithm>
#include <charconv>

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// A weekday's index here is its number throughout: Monday is 0 and Sunday 6, as in weekdayOf.
constexpr std::string_view kWeekdays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
// The cursor stops past this year, so a rule with neither COUNT nor UNTIL still ends.
constexpr int kMaxYear = 9999;

// The remainder in 0 to m - 1, also for a negative `a`, where % alone would give a negative one:
// floorMod(-3, 7) is 4.
int floorMod(long long a, int m) { return int(((a % m) + m) % m); }
bool isLeap(int y) { return year(y).is_leap(); }
int weekdayOf(sys_days d) { return int(weekday(d).iso_encoding()) - 1; }

Error bad(std::string_view text, std::string_view why) {
  return Error::New(fmt::format("rule \"{}\": {}", text, why));
}

// from_chars takes no leading plus, so it is removed first. The whole text has to be a number, so
// "3x" fails.
bool parseInt(std::string_view s, int& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 9) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// An empty item fails the list, so "1,,2" and an empty value are both refused.
bool parseInts(std::string_view s, std::vector<int>& out) {
  out.clear();
  for (std::size_t p = 0;;) {
    std::size_t c = s.find(',', p);
    int v;
    if (!parseInt(s.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p), v)) return false;
    out.push_back(v);
    if (c == std::string_view::npos) return true;
    p = c + 1;
  }
}

int weekdayCode(std::string_view s) {
  for (int i = 0; i < 7; ++i)
    if (kWeekdays[i] == s) return i;
  return -1;
}

// YYYYMMDD, YYYYMMDDTHHMMSS (a clock reading in `zone`) or the same with Z.
std::optional<sys_seconds> parseUntil(std::string_view s, const Zone& zone) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The length tells the three forms apart: 8 for a date, 15 with a clock reading, 16 with the Z
  // as well.
  if (s.size() != 8 && s.size() != 15 && s.size() != 16) return std::nullopt;
  if (!ParseDigits(s, 0, 4, y) || !ParseDigits(s, 4, 2, mo) || !ParseDigits(s, 6, 2, d)) return std::nullopt;
  if (s.size() > 8) {
    if (s[8] != 'T' || !ParseDigits(s, 9, 2, h) || !ParseDigits(s, 11, 2, mi) || !ParseDigits(s, 13, 2, se))
      return std::nullopt;
    if (s.size() == 16 && s[15] != 'Z') return std::nullopt;
  }
  year_month_day ymd{year(y), month(unsigned(mo)), std::chrono::day(unsigned(d))};
  // Second 60 is let through for a leap second and rolls over: 235960 becomes midnight of the next
  // day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto clock = seconds(sys_days(ymd).time_since_epoch()) + hours(h) + minutes(mi) + seconds(se);
  // With Z the reading is already UTC; otherwise it is a clock reading in `zone`, and a bare date
  // is that day's midnight there.
  if (s.size() == 16) return sys_seconds(clock);
  return zone.Sys(local_seconds(clock));
}

template <class T>
void sortUnique(std::vector<T>& v) {
  // unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// `zero` says whether 0 is a value: hours, minutes and seconds start at 0, while days, weeks and
// positions count from 1, or from -1 at the end.
bool allIn(const std::vector<int>& v, int lo, int hi, bool zero) {
  for (int x : v)
    if (x < lo || x > hi || (!zero && x == 0)) return false;
  return true;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Reads syntax only: the ranges of the BY values are checked in Rule::build. Names and values are
// matched in upper case, an unknown name is an error, and a name given twice keeps its last value.
// `zone` serves UNTIL alone; the start and zone in the options are left for the caller to set.
Result<RuleOptions> parseRule(std::string_view text, const Zone& zone) {
  RuleOptions o;
  bool haveFreq = false;
  std::string_view rest = text;
  if (rest.empty()) return std::unexpected(bad(text, "empty"));
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Refuses a trailing semicolon, as in "FREQ=DAILY;", which would otherwise end the loop
    // unnoticed.
    if (semi != std::string_view::npos && rest.empty()) return std::unexpected(bad(text, "empty part"));
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::unexpected(bad(text, "a part without a value"));
    std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
    bool ok = true;
    if (name == "FREQ") {
      static constexpr std::pair<std::string_view, Freq> freqs[] = {
          {"YEARLY", Freq::Yearly},     {"MONTHLY", Freq::Monthly},   {"WEEKLY", Freq::Weekly},
          {"DAILY", Freq::Daily},       {"HOURLY", Freq::Hourly},     {"MINUTELY", Freq::Minutely},
          {"SECONDLY", Freq::Secondly}};
      ok = false;
      for (auto [n, f] : freqs)
        if (n == value) o.freq = f, ok = haveFreq = true;
    } else if (name == "INTERVAL") {
      ok = parseInt(value, o.interval) && o.interval >= 1;
    } else if (name == "COUNT") {
      ok = parseInt(value, o.count) && o.count >= 1;
    } else if (name == "UNTIL") {
      o.until = parseUntil(value, zone);
      ok = o.until.has_value();
    } else if (name == "WKST") {
      o.wkst = weekdayCode(value);
      ok = o.wkst >= 0;
    } else if (name == "BYDAY") {
      o.byday.clear();
      for (std::size_t p = 0; ok;) {
        std::size_t c = value.find(',', p);
        std::string_view item = value.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p);
        ByDay b;
        // The last two letters are the weekday and what stands before them is its number: "-1FR"
        // gives weekday 4 and n = -1. A written 0 is refused, because n = 0 stands for a weekday
        // without a number.
        ok = item.size() >= 2 && (b.weekday = weekdayCode(item.substr(item.size() - 2))) >= 0;
        if (ok && item.size() > 2) ok = parseInt(item.substr(0, item.size() - 2), b.n) && b.n != 0;
        if (ok) o.byday.push_back(b);
        if (c == std::string_view::npos) break;
        p = c + 1;
      }
    } else {
      std::vector<int>* list = name == "BYSETPOS"     ? &o.bysetpos
                               : name == "BYMONTH"    ? &o.bymonth
                               : name == "BYMONTHDAY" ? &o.bymonthday
                               : name == "BYYEARDAY"  ? &o.byyearday
                               : name == "BYWEEKNO"   ? &o.byweekno
                               : name == "BYHOUR"     ? &o.byhour
                               : name == "BYMINUTE"   ? &o.byminute
                               : name == "BYSECOND"   ? &o.bysecond
                               : name == "BYEASTER"   ? &o.byeaster
                                                      : nullptr;
      ok = list && parseInts(value, *list);
    }
    if (!ok) return std::unexpected(bad(text, fmt::format("cannot read {}", name)));
  }
  if (!haveFreq) return std::unexpected(bad(text, "no FREQ"));
  return o;
}

// Checks the options, then fills in from the start whatever the rule leaves open. The rule it
// returns is ready for next().
Result<Rule> Rule::build(const RuleOptions& o) {
  auto refuse = [](std::string_view why) { return std::unexpected(Error::New(fmt::format("rule: {}", why))); };
  // This and the later comparisons need the Freq enumerators to run from the coarsest to the
  // finest.
  if (o.freq > Freq::Daily) return refuse("frequencies finer than DAILY are not expanded");
  if (!o.byeaster.empty()) return refuse("BYEASTER is not supported");
  // A count of 0 passes, since fill() takes it as no limit.
  if (o.interval < 1 || o.count < 0 || o.wkst < 0 || o.wkst > 6) return refuse("bad INTERVAL, COUNT or WKST");
  if (!allIn(o.bymonth, 1, 12, false) || !allIn(o.bymonthday, -31, 31, false) ||
      !allIn(o.byyearday, -366, 366, false) || !allIn(o.byweekno, -53, 53, false) || !allIn(o.byhour, 0, 23, true) ||
      !allIn(o.byminute, 0, 59, true) || !allIn(o.bysecond, 0, 59, true) || !allIn(o.bysetpos, -366, 366, false))
    return refuse("a BY value out of range");
  for (const auto& b : o.byday)
    if (b.weekday < 0 || b.weekday > 6 || b.n < -53 || b.n > 53) return refuse("a BYDAY value out of range");

  Rule r;
  r.freq_ = o.freq;
  // Only a pointer is kept, so the zone must outlive the rule.
  r.zone_ = o.zone ? o.zone : &Zone::UTC();
  r.start_ = o.start;
  r.interval_ = o.interval;
  r.wkst_ = o.wkst;
  r.count_ = o.count;
  r.until_ = o.until;
  r.bysetpos_ = o.bysetpos;
  r.bymonth_ = o.bymonth;
  r.byyearday_ = o.byyearday;
  r.byweekno_ = o.byweekno;
  sortUnique(r.bymonth_);
  sortUnique(r.byyearday_);
  sortUnique(r.byweekno_);

  local_seconds ls = r.zone_->Local(o.start);
  local_days ld = floor<days>(ls);
  year_month_day ymd{ld};
  auto tod = hh_mm_ss<seconds>(ls - ld);
  int sy = int(ymd.year()), sm = int(unsigned(ymd.month())), sd = int(unsigned(ymd.day()));
  if (sy < 1 || sy > kMaxYear) return refuse("a start outside the years 1 to 9999");

  std::vector<int> bymonthday = o.bymonthday;
  std::vector<ByDay> byday = o.byday;
  // With no BY part that picks days, the start picks them. A monthly rule from 31 January gets day
  // 31, so shorter months have no instance; a yearly one also takes the start's month, unless
  // BYMONTH gives others. A daily rule needs nothing.
  if (o.byweekno.empty() && o.byyearday.empty() && o.bymonthday.empty() && o.byday.empty()) {
    if (o.freq == Freq::Yearly) {
      if (r.bymonth_.empty()) r.bymonth_ = {sm};
      bymonthday = {sd};
    } else if (o.freq == Freq::Monthly) {
      bymonthday = {sd};
    } else if (o.freq == Freq::Weekly) {
      byday = {ByDay{weekdayOf(sys_days(ld.time_since_epoch())), 0}};
    }
  }
  // Days counted from the end of the month are kept apart, as keepDay looks them up in a table of
  // their own.
  for (int d : bymonthday) (d > 0 ? r.bymonthday_ : r.bynmonthday_).push_back(d);
  sortUnique(r.bymonthday_);
  sortUnique(r.bynmonthday_);
  for (const auto& b : byday) {
    // A number such as the 2 in 2TU counts within a month or year; in weekly and daily rules it is
    // dropped and the bare weekday remains.
    if (b.n == 0 || o.freq > Freq::Monthly) r.byweekday_ |= 1u << b.weekday;
    else r.bynweekday_.push_back(b);
  }
  // An hour, minute or second not given comes from the start's clock. The times are every
  // combination: BYHOUR=9,17 with BYMINUTE=0,30 gives four a day.
  std::vector<int> hs = o.byhour.empty() ? std::vector<int>{int(tod.hours().count())} : o.byhour;
  std::vector<int> ms = o.byminute.empty() ? std::vector<int>{int(tod.minutes().count())} : o.byminute;
  std::vector<int> ss = o.bysecond.empty() ? std::vector<int>{int(tod.seconds().count())} : o.bysecond;
  for (int h : hs)
    for (int m : ms)
      for (int s : ss) r.timeset_.push_back(hours(h) + minutes(m) + seconds(s));
  sortUnique(r.timeset_);

  r.year_ = sy;
  r.month_ = sm;
  r.day_ = sd;
  r.weekday_ = weekdayOf(sys_days(ld.time_since_epoch()));
  // The first fill() reads these tables, so they have to exist before the rule is handed out.
  r.rebuild(sy, sm);
  return r;
}

// Prepares the tables, indexed by day from 0 for 1 January, that keepDay and fill read. Most
// depend on the year alone and are kept while it stays the same; the numbered weekdays of a
// monthly rule also depend on the month.
void Rule::rebuild(int y, int m) {
  YearInfo& ii = ii_;
  bool newYear = ii.year != y;
  if (newYear) {
    ii.year = y;
    ii.yearlen = isLeap(y) ? 366 : 365;
    ii.nextyearlen = isLeap(y + 1) ? 366 : 365;
    ii.first = sys_days(year(y) / January / 1);
    ii.weekday = weekdayOf(ii.first);
    // Seven days of the next January are added, because a week that begins in late December runs
    // on into them.
    int n = ii.yearlen + 7;
    ii.mmask.assign(n, 0);
    ii.mdaymask.assign(n, 0);
    ii.nmdaymask.assign(n, 0);
    for (int mo = 1, i = 0; mo <= 13 && i < n; ++mo) {
      int yy = mo == 13 ? y + 1 : y, mm = mo == 13 ? 1 : mo;
      int len = int(unsigned(year_month_day_last(year(yy), month_day_last(month(unsigned(mm)))).day()));
      if (mo <= 12) ii.mrange[mo - 1] = i;
      for (int d = 1; d <= len && i < n; ++d, ++i) {
        ii.mmask[i] = static_cast<signed char>(mm);
        ii.mdaymask[i] = static_cast<signed char>(d);
        // The day counted from the month's end: in a month of 31 days, the 31st is -1 and the 1st
        // is -31.
        ii.nmdaymask[i] = static_cast<signed char>(d - len - 1);
      }
    }
    // Closes December, so that mrange[m] is the end of month m for all twelve.
    ii.mrange[12] = ii.yearlen;
    ii.wnomask.clear();
    if (!byweekno_.empty()) {
      ii.wnomask.assign(n, 0);
      auto wday = [&](int i) { return floorMod(ii.weekday + i, 7); };
      auto mark = [&](int i) {
        // A week from day i up to the next week start.
        for (int j = 0; j < 7; ++j) {
          if (i >= 0 && i < n) ii.wnomask[i] = 1;
          ++i;
          if (wday(i) == wkst_) break;
        }
      };
      // The first week start of the year: 1 January 2027 is a Friday, so with weeks from Monday
      // this is 3, the 4th. Week 1 needs at least four days in the year. Three days before it are
      // too few, so week 1 starts at 3; with four or more they are week 1 themselves, and no1wkst
      // becomes 0.
      int no1wkst = floorMod(7 - ii.weekday + wkst_, 7), firstwkst = no1wkst;
      int wyearlen;
      if (no1wkst >= 4) {
        no1wkst = 0;
        wyearlen = ii.yearlen + floorMod(ii.weekday - wkst_, 7);
      } else {
        wyearlen = ii.yearlen - no1wkst;
      }
      // A remainder of four days or more makes one more week: 2027 has 365 - 3 = 362 days, 51
      // weeks and 5 days, so 52 weeks.
      int numweeks = wyearlen / 7 + (wyearlen % 7) / 4;
      for (int w : byweekno_) {
        if (w < 0) w += numweeks + 1;
        if (!(w > 0 && w <= numweeks)) continue;
        int i;
        if (w > 1) {
          i = no1wkst + (w - 1) * 7;
          // When 1 January falls inside week 1, that week is short and the later ones start
          // earlier. In 2026, with firstwkst 4, week 2 starts at 7 - 3 = 4, Monday 5 January.
          if (no1wkst != firstwkst) i -= 7 - firstwkst;
        } else {
          i = no1wkst;
        }
        mark(i);
      }
      if (contains(byweekno_, 1)) {
        // Week 1 of the next year may begin in this one.
        int i = no1wkst + numweeks * 7;
        if (no1wkst != firstwkst) i -= 7 - firstwkst;
        // In 2024 that week starts at index 364, 30 December, which is inside the year and so is
        // marked.
        if (i < ii.yearlen) mark(i);
      }
      if (no1wkst) {
        // Days before this year's week 1 belong to last year's last week.
        int lnumweeks;
        // With -1 listed, the last week matches whatever its number is, so the number need not be
        // worked out.
        if (!contains(byweekno_, -1)) {
          int lweekday = weekdayOf(sys_days(year(y - 1) / January / 1));
          int lno1wkst = floorMod(7 - lweekday + wkst_, 7);
          int lyearlen = isLeap(y - 1) ? 366 : 365;
          if (lno1wkst >= 4) lnumweeks = 52 + floorMod(lyearlen + floorMod(lweekday - wkst_, 7), 7) / 4;
          else lnumweeks = 52 + floorMod(ii.yearlen - no1wkst, 7) / 4;
        } else {
          lnumweeks = -1;
        }
        if (contains(byweekno_, lnumweeks))
          for (int i = 0; i < no1wkst; ++i) ii.wnomask[i] = 1;
      }
    }
  }
  // Marks the days that numbered weekdays name. They count within the cursor's month in a monthly
  // rule, within each BYMONTH month in a yearly one, and within the whole year when that has no
  // BYMONTH.
  if (!bynweekday_.empty() && (newYear || m != ii.nwdayMonth) && freq_ <= Freq::Monthly) {
    std::vector<std::pair<int, int>> ranges;
    if (freq_ == Freq::Yearly) {
      if (!bymonth_.empty())
        for (int mo : bymonth_) ranges.emplace_back(ii.mrange[mo - 1], ii.mrange[mo]);
      else
        ranges.emplace_back(0, ii.yearlen);
    } else {
      ranges.emplace_back(ii.mrange[m - 1], ii.mrange[m]);
    }
    ii.nwdaymask.assign(ii.yearlen, 0);
    for (auto [first, last] : ranges) {
      last -= 1;
      for (const auto& b : bynweekday_) {
        int i;
        if (b.n < 0) {
          // Counts back from the last day. For -1FR in March 2027, the 31st is a Wednesday (2),
          // and floorMod(2 - 4, 7) = 5 days back is Friday the 26th.
          i = last + (b.n + 1) * 7;
          i -= floorMod(floorMod(ii.weekday + i, 7) - b.weekday, 7);
        } else {
          // Counts on from the first day. For 2TU in March 2027, the 1st plus 7 is Monday the 8th,
          // and one more day is Tuesday the 9th.
          i = first + (b.n - 1) * 7;
          i += floorMod(7 - floorMod(ii.weekday + i, 7) + b.weekday, 7);
        }
        // A fifth weekday that the month lacks lands outside the range and is dropped.
        if (first <= i && i <= last) ii.nwdaymask[i] = 1;
      }
    }
  }
  ii.nwdayMonth = m;
}

// Whether day `i` passes every BY part that is set; a part left empty lets each day through. In a
// weekly rule `i` can lie past the year's end.
bool Rule::keepDay(int i) const {
  const YearInfo& ii = ii_;
  if (!bymonth_.empty() && !contains(bymonth_, ii.mmask[i])) return false;
  if (!byweekno_.empty() && !ii.wnomask[i]) return false;
  if (byweekday_ && !(byweekday_ & (1u << floorMod(ii.weekday + i, 7)))) return false;
  if (!bynweekday_.empty() && (i >= int(ii.nwdaymask.size()) || !ii.nwdaymask[i])) return false;
  // A match from either end of the month is enough, so BYMONTHDAY=1,-1 keeps both the first and
  // the last day.
  if ((!bymonthday_.empty() || !bynmonthday_.empty()) && !contains(bymonthday_, ii.mdaymask[i]) &&
      !contains(bynmonthday_, ii.nmdaymask[i]))
    return false;
  if (!byyearday_.empty()) {
    // Day 364 of a 365-day year is both 365 and -1. Past the year's end the count starts afresh:
    // index 366 is day 2 of the next year.
    bool in = i < ii.yearlen
                  ? contains(byyearday_, i + 1) || contains(byyearday_, -ii.yearlen + i)
                  : contains(byyearday_, i + 1 - ii.yearlen) || contains(byyearday_, -ii.nextyearlen + i - ii.yearlen);
    if (!in) return false;
  }
  return true;
}

// Collects the instants of the cursor's period into pending_, in order, and sets done_ once UNTIL
// or COUNT rules out any more. The days run from `start` up to, but not including, `end`.
void Rule::fill() {
  pending_.clear();
  next_ = 0;
  const YearInfo& ii = ii_;
  int start, end;
  switch (freq_) {
    case Freq::Yearly:
      start = 0, end = ii.yearlen;
      break;
    case Freq::Monthly:
      start = ii.mrange[month_ - 1], end = ii.mrange[month_];
      break;
    case Freq::Weekly: {
      int i =
          int((sys_days(year(year_) / month(unsigned(month_)) / std::chrono::day(unsigned(day_))) - ii.first).count());
      start = i;
      // The week ends before the next week start, so the first one may be short: from a Wednesday,
      // with weeks from Monday, it has five days.
      for (int j = 0; j < 7; ++j) {
        ++i;
        if (floorMod(ii.weekday + i, 7) == wkst_) break;
      }
      end = i;
      break;
    }
    default: {
      int i =
          int((sys_days(year(year_) / month(unsigned(month_)) / std::chrono::day(unsigned(day_))) - ii.first).count());
      start = i, end = i + 1;
    }
  }
  // A period that begins (a day's margin for offset changes) after UNTIL
  // holds no instance, and neither does any later one.
  if (until_ && zone_->Sys(local_seconds((ii.first + std::chrono::days(start - 1)).time_since_epoch())) > *until_) {
    done_ = true;
    return;
  }
  std::vector<int> days;
  for (int i = start; i < end; ++i)
    if (keepDay(i)) days.push_back(i);
  // The clock time is put on each date before the zone is applied, so 09:00 stays 09:00 across a
  // change of offset.
  auto at = [&](int dayIndex, seconds tod) {
    return zone_->Sys(local_seconds((ii.first + std::chrono::days(dayIndex)).time_since_epoch()) + tod);
  };
  std::vector<sys_seconds> found;
  if (!bysetpos_.empty()) {
    int nt = int(timeset_.size()), nd = int(days.size());
    std::vector<std::pair<int, int>> picked;  // (day index, time index)
    // Positions run through the times of the first day, then those of the second, and so on. With
    // two times a day, position 4 is the second day's second time.
    for (int pos : bysetpos_) {
      int daypos, timepos;
      if (pos < 0) {
        // C++ division rounds towards zero, hence the shift. With two times a day, -1 gives daypos
        // -1 and timepos 1: the last day's last time, once the number of days is added.
        daypos = (pos >= 0 ? pos : pos - nt + 1) / nt;  // floor division
        timepos = pos - daypos * nt;
      } else {
        daypos = (pos - 1) / nt;
        timepos = (pos - 1) % nt;
      }
      if (daypos < 0) daypos += nd;
      if (daypos < 0 || daypos >= nd) continue;
      picked.emplace_back(days[daypos], timepos);
    }
    for (auto [d, t] : picked) found.push_back(at(d, timeset_[t]));
  } else {
    for (int d : days)
      for (auto tod : timeset_) found.push_back(at(d, tod));
  }
  // Clock readings moved by a change of offset can leave their order.
  std::sort(found.begin(), found.end());
  // BYSETPOS=1,-1 picks the same instant twice in a period that has just one; COUNT must count it
  // once.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  for (auto t : found) {
    // The list is sorted, so no later instant can pass either. Those already pending are still
    // handed out.
    if (until_ && t > *until_) {
      done_ = true;
      return;
    }
    // Instants of the first period that lie before the start are skipped and do not use up COUNT.
    if (t < start_) continue;
    if (count_ > 0 && yielded_ >= count_) {
      done_ = true;
      return;
    }
    pending_.push_back(t);
    ++yielded_;
  }
  if (count_ > 0 && yielded_ >= count_) done_ = true;
}

// Moves the cursor on by `interval_` periods and rebuilds the tables if they no longer fit, or
// sets done_ when the year passes kMaxYear.
void Rule::advance() {
  bool fixday = false;
  switch (freq_) {
    case Freq::Yearly:
      year_ += interval_;
      if (year_ > kMaxYear) {
        done_ = true;
        return;
      }
      rebuild(year_, month_);
      return;
    case Freq::Monthly: {
      long long m = (long long)month_ + interval_;
      if (m > 12) {
        long long div = m / 12;
        m %= 12;
        long long y = year_ + div;
        // A remainder of 0 is December of the year before: November plus 13 is 24, which gives two
        // years and month 0, so December of the next year.
        if (m == 0) m = 12, --y;
        if (y > kMaxYear) {
          done_ = true;
          return;
        }
        year_ = int(y);
      }
      month_ = int(m);
      rebuild(year_, month_);
      return;
    }
    case Freq::Weekly:
      // Goes back to the start of the current week, then on by whole weeks. From a Wednesday with
      // weeks from Monday and an interval of 2, that is -2 + 14 = 12 days, a Monday. After this
      // step the cursor stays on week starts.
      if (wkst_ > weekday_) day_ += -(weekday_ + 1 + (6 - wkst_)) + interval_ * 7;
      else day_ += -(weekday_ - wkst_) + interval_ * 7;
      weekday_ = wkst_;
      fixday = true;
      break;
    default:
      day_ += interval_;
      fixday = true;
  }
  // Each month has 28 days, so up to there the date is valid as it stands.
  if (fixday && day_ > 28) {
    auto dim = [&] { return int(unsigned(year_month_day_last(year(year_), month_day_last(month(unsigned(month_)))).day())); };
    int daysInMonth = dim();
    if (day_ > daysInMonth) {
      // A long interval can cross several months: 30 January plus 40 is day 70, less 31 and then
      // 28 gives 11 March in a common year.
      while (day_ > daysInMonth) {
        day_ -= daysInMonth;
        if (++month_ == 13) {
          month_ = 1;
          if (++year_ > kMaxYear) {
            done_ = true;
            return;
          }
        }
        daysInMonth = dim();
      }
      rebuild(year_, month_);
    }
  }
  if (freq_ == Freq::Daily) weekday_ = floorMod(weekday_ + interval_, 7);
}

// The next instant in ascending order, or none once the rule has ended. What is pending goes out
// before done_ is looked at, so the last period is not lost.
std::optional<sys_seconds> Rule::next() {
  // A period can be empty, as in three of four years for a yearly rule from 29 February, so this
  // goes on until one yields something or the rule ends.
  while (next_ >= pending_.size()) {
    if (done_) return std::nullopt;
    fill();
    if (!done_) advance();
    if (next_ < pending_.size()) break;
  }
  return pending_[next_++];
}

}  // namespace velmo::calendar
