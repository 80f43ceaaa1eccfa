#include <limits>
#include <unordered_set>

#include "base/encoding.hpp"
#include "calendar/internal.hpp"
#include "text/text.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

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

std::string when::key() const {
  auto s = floor<seconds>(t);
  auto d = floor<days>(s);
  year_month_day ymd{d};
  if (isDate) return fmt::format("{:04}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  hh_mm_ss tod{s - d};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(), floating ? "" : "Z");
}

std::optional<when> parseWhen(std::string_view text, std::string_view tzid, resolver& r) {
  std::string_view s = trimSpace(text);
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (s.size() != 8 && s.size() != 15 && !(s.size() == 16 && (s[15] == 'Z' || s[15] == 'z'))) return std::nullopt;
  if (!ParseDigits(s, 0, 4, y) || !ParseDigits(s, 4, 2, mo) || !ParseDigits(s, 6, 2, d)) return std::nullopt;
  year_month_day ymd{year(y), month(unsigned(mo)), std::chrono::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  if (s.size() == 8) return when{true, Time(sys_days(ymd)), "", false};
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
  if (value && upperASCII(*value) == "DATE" && !w->isDate) {
    const Zone* z = &Zone::UTC();
    if (!w->floating && !w->zone.empty())
      if (auto loaded = location(w->zone)) z = *loaded;
    Time day = w->floating ? Time(floor<days>(w->t)) : date(zoned{w->t, z});
    return when{true, day, "", false};
  }
  return w;
}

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
    __int128 add = __int128(number) * unit * 1'000'000'000;
    total = std::int64_t(std::min<__int128>(__int128(total) + add, kMax));
    number = 0;
    digits = 0;
  }
  if (digits) return std::nullopt;
  return negative ? nanoseconds(0) : nanoseconds(total);
}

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
  auto n1 = [](const auto& v) { return v.empty() ? std::size_t(1) : v.size(); };
  if (n1(o->byhour) * n1(o->byminute) * n1(o->bysecond) > 24) return {};
  if (o->bymonth.size() + o->byweekno.size() + o->byyearday.size() + o->bymonthday.size() + o->byday.size() +
          o->bysetpos.size() > 64)
    return {};
  return out;
}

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

std::string address(std::string_view text) {
  std::string a = text::LowerASCII(trimSpace(text));
  if (a.size() > 254 || a.find(':') != std::string::npos) return {};
  auto at = a.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size() || a.find('@', at + 1) != std::string::npos) return {};
  for (unsigned char c : a)
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',') return {};
  return a;
}

}  // namespace velmo::calendar
