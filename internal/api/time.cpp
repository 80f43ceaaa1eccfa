/*
 * Converts instants and calendar days to and from their text and JSON forms. Both kinds of text
 * start with ParseDay, and both kinds of output go through PutDay, so a Time and a Date agree on
 * how a day looks. A Time holds UTC seconds plus a nanosecond part that is never negative; the
 * offset is carried beside them and plays no part in writing. ParseTime is the strict parser,
 * while Bind, which ReadJSON also uses, first trims the text and repairs a lost plus sign.
 */
#include "api/time.hpp"

#include <charconv>

#include <fmt/format.h>

#include "api/strutil.hpp"
#include "base/time.hpp"

namespace velmo::api {

using namespace std::chrono;

namespace {

// Reads YYYY-MM-DD at s[0..10).
bool ParseDay(std::string_view s, year_month_day& out) {
  int y, m, d;
  if (!ParseDigits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !ParseDigits(s, 5, 2, m) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d))
    return false;
  // ok() turns away days the calendar lacks, such as 2025-02-30; `out` is written only on success.
  year_month_day ymd{year(y), month(unsigned(m)), day(unsigned(d))};
  if (!ymd.ok()) return false;
  out = ymd;
  return true;
}

}  // namespace

Time::Time(velmo::Time t) {
  auto ms = t.time_since_epoch().count();
  // Rounds down, not toward zero, so that nanos_ stays non-negative before 1970: -1 ms gives
  // second -1 and 999,000,000 ns.
  auto s = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  seconds_ = s;
  nanos_ = std::int32_t((ms - s * 1000) * 1000000);
}

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, int offset_minutes) {
  Time t;
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // The remainder of a negative count is negative, so a second is borrowed: 0 s and -1 ns become
  // -1 s and 999,999,999 ns. Comparison relies on this single form for each instant.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = std::int16_t(offset_minutes);
  return t;
}

Time Time::UTC() const { return FromUnix(seconds_, nanos_, 0); }

// Since nanos_ is never negative, the division cuts toward the earlier millisecond, before 1970
// too.
velmo::Time Time::Millis() const { return velmo::Time(milliseconds(seconds_ * 1000 + nanos_ / 1000000)); }

namespace {

// Needs v below 100, as a larger value would yield a character that is no digit.
char* Put2(char* p, unsigned v) {
  *p++ = char('0' + v / 10);
  *p++ = char('0' + v % 10);
  return p;
}

// Writes YYYY-MM-DD (years outside 0 to 9999 in full).
char* PutDay(char* p, year_month_day ymd) {
  int y = int(ymd.year());
  if (y >= 0 && y <= 9999) {
    p = Put2(p, unsigned(y / 100));
    p = Put2(p, unsigned(y % 100));
  } else {
    auto r = std::to_chars(p, p + 12, y);
    p = r.ptr;
  }
  *p++ = '-';
  p = Put2(p, unsigned(ymd.month()));
  *p++ = '-';
  return Put2(p, unsigned(ymd.day()));
}

// The JSON form into buf (at least 40 bytes); returns the end.
char* PutTime(char* p, std::int64_t secs, std::int32_t nanos) {
  sys_seconds s{seconds(secs)};
  // floor, unlike a plain cast, keeps the time of day within 0 to 86399 before 1970: second -1
  // falls on 1969-12-31 at 23:59:59.
  auto day = floor<days>(s);
  p = PutDay(p, year_month_day{day});
  auto tod = (s - day).count();
  *p++ = 'T';
  p = Put2(p, unsigned(tod / 3600));
  *p++ = ':';
  p = Put2(p, unsigned(tod / 60 % 60));
  *p++ = ':';
  p = Put2(p, unsigned(tod % 60));
  *p++ = '.';
  unsigned ms = unsigned(nanos / 1000000);
  *p++ = char('0' + ms / 100);
  p = Put2(p, ms % 100);
  *p++ = 'Z';
  return p;
}

}  // namespace

std::string Time::Format() const {
  char buf[48];
  return std::string(buf, PutTime(buf, seconds_, nanos_));
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return velmo::Fail(fmt::format("parsing time \"{}\": not an RFC 3339 date-time", s)); };
  year_month_day ymd;
  int h, mi, se;
  if (!ParseDay(s, ymd) || s.size() < 19 || s[10] != 'T' || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se))
    return bad();
  // A leap second, written as :60, is refused here.
  if (h > 23 || mi > 59 || se > 59) return bad();
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Missing digits count as zeros up to nine places, so ".12" becomes 120,000,000 ns.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (pos + 6 > s.size() || !ParseDigits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !ParseDigits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    // The sign covers hours and minutes alike: "-05:30" is -330.
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se);
  // Local time is ahead of UTC by the offset, hence the subtraction: 01:00 at +02:00 is 23:00 UTC
  // on the day before.
  auto utc = local - minutes(offset);
  // The offset may carry the instant past year 9999 or before year 0, which
  // the UTC form that every time is written in cannot show.
  int utc_year = int(year_month_day{floor<days>(utc)}.year());
  if (utc_year < 0 || utc_year > 9999) return bad();
  return Time::FromUnix(utc.time_since_epoch().count(), nanos, offset);
}

Status Time::Bind(std::string_view text) {
  std::string_view s = detail::Trim(text);
  // A "+" sent unescaped in a query string arrives as a blank.
  if (s.size() > 6 && s[s.size() - 6] == ' ' && s[s.size() - 3] == ':') {
    std::string fixed(s);
    fixed[fixed.size() - 6] = '+';
    *this = TRY(ParseTime(fixed));
    return {};
  }
  *this = TRY(ParseTime(s));
  return {};
}

void Time::WriteJSON(json::Writer& w) const {
  char buf[48];
  buf[0] = '"';
  char* end = PutTime(buf + 1, seconds_, nanos_);
  *end++ = '"';
  w.Verbatim(std::string_view(buf, std::size_t(end - buf)));
}

json::ReadResult Time::ReadJSON(json::Reader& r) {
  // A null leaves the value as it was.
  if (r.ConsumeNull()) return {};
  std::string scratch;
  std::string_view s;
  if (auto st = r.StringView(s, scratch); !st) return st;
  auto b = Bind(s);
  if (!b)
    return std::unexpected(json::ReadError{json::ReadError::Kind::Value, {}, b.error().Text(), r.offset()});
  return {};
}

Result<Date> Date::Parse(std::string_view text) {
  year_month_day ymd;
  // A day of the calendar starts at year 1; "0000" reads as digits but names none.
  if (text.size() != 10 || !ParseDay(text, ymd) || int(ymd.year()) < 1)
    return velmo::Fail(fmt::format("parsing date \"{}\": not a YYYY-MM-DD date", text));
  return Date(ymd);
}

std::string Date::Format() const {
  char buf[24];
  return std::string(buf, PutDay(buf, d_));
}

void Date::WriteJSON(json::Writer& w) const {
  char buf[24];
  buf[0] = '"';
  char* end = PutDay(buf + 1, d_);
  *end++ = '"';
  w.Verbatim(std::string_view(buf, std::size_t(end - buf)));
}

json::ReadResult Date::ReadJSON(json::Reader& r) {
  if (r.ConsumeNull()) return {};
  std::string scratch;
  std::string_view s;
  if (auto st = r.StringView(s, scratch); !st) return st;
  auto d = Parse(s);
  if (!d) return std::unexpected(json::ReadError{json::ReadError::Kind::Value, {}, d.error().Text(), r.offset()});
  *this = *d;
  return {};
}

}  // namespace velmo::api
