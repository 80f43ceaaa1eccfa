/*
 * Converts between millisecond times and ISO text, and writes durations as text. FormatISO splits
 * a time into its day and the time of day; ParseISO checks the text piece by piece with
 * ParseDigits, then adds the pieces up and takes the zone offset away. FormatDuration works on an
 * unsigned magnitude and leaves fractions to AppendFrac. The functions share no state.
 */
#include "base/time.hpp"

#include <fmt/format.h>

namespace velmo {

using namespace std::chrono;

Time SystemNow() { return time_point_cast<milliseconds>(system_clock::now()); }

std::string FormatISO(Time t) {
  // floor rounds towards the past, so a time before 1970 still gets a time of day that isn't
  // negative: -1 ms falls on 1969-12-31 at 23:59:59.999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{t - day};
  int year = int(ymd.year());
  if (year < 0 || year > 9999)
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, unsigned(ymd.month()), unsigned(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
  // Every time the API writes comes here: digits by hand, not through fmt.
  std::string out = "0000-00-00T00:00:00.000Z";
  // Fills width digits from the right, so short values keep their leading zeros: put(20, 3, 7)
  // writes "007".
  auto put = [&](std::size_t at, std::size_t width, long long v) {
    for (std::size_t i = width; i-- > 0; v /= 10) out[at + i] = char('0' + v % 10);
  };
  put(0, 4, year);
  put(5, 2, unsigned(ymd.month()));
  put(8, 2, unsigned(ymd.day()));
  put(11, 2, hms.hours().count());
  put(14, 2, hms.minutes().count());
  put(17, 2, hms.seconds().count());
  put(20, 3, hms.subseconds().count());
  return out;
}

bool ParseDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Result<Time> ParseISO(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("invalid time \"{}\"", s)); };
  int y, mo, d, h, mi, se;
  // The size test comes before any fixed position is indexed: 19 characters for date and time, and
  // at least one for the zone.
  if (!ParseDigits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseDigits(s, 14, 2, mi) || s[16] != ':' || !ParseDigits(s, 17, 2, se))
    return bad();
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  std::size_t pos = 19;
  int ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
    // Takes three digits, with zeros for missing ones: ".5" gives 500 and ".1239" gives 123.
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (start + i < pos ? s[start + i] - '0' : 0);
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !ParseDigits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // 03:21 at +02:00 has offset_min 120, so minutes(21 - 120) leads to 01:21 UTC; crossing midnight
  // moves the date by itself.
  return Time(sys_days(ymd)) + hours(h) + minutes(mi - offset_min) + seconds(se) + milliseconds(ms);
}

namespace {

// Writes v (a fraction of 10^prec units) with trailing zeros dropped, as Go does.
void AppendFrac(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t unit = 1;
  for (int i = 0; i < prec; ++i) unit *= 10;
  out += std::to_string(v / unit);
  std::uint64_t frac = v % unit;
  if (frac == 0) return;
  // Padding to prec keeps the zeros after the point: 1050000 with prec 6 leaves 50000, padded to
  // "050000" and trimmed to "05", so "1.05".
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, since the smallest int64 has no positive counterpart.
  std::uint64_t u = neg ? std::uint64_t(0) - std::uint64_t(ns) : std::uint64_t(ns);
  std::string out = neg ? "-" : "";
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // 90 s leaves 30 s and total_min 1, so "1m30s". Once there are hours, zero minutes are written
  // too: "1h0m0s".
  std::uint64_t secs_ns = u % 60'000'000'000ULL;
  std::uint64_t total_min = u / 60'000'000'000ULL;
  std::string tail;
  AppendFrac(tail, secs_ns, 9);
  tail += "s";
  if (total_min == 0) return out + tail;
  std::uint64_t h = total_min / 60, m = total_min % 60;
  if (h > 0) out += std::to_string(h) + "h";
  out += std::to_string(m) + "m";
  return out + tail;
}

}  // namespace velmo
