#include "zones/convert.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <date/date.h>
// ptz.h names hh_mm_ss inside a function that sees both date's and
// std::chrono's; one in its own namespace is found first.
namespace Posix {
template <class D>
using hh_mm_ss = date::hh_mm_ss<D>;
}  // namespace Posix
#include <date/ptz.h>

namespace velmo::zones {
namespace {

// Where date/tz reads the system's zones from.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

// What a zone does from its last listed change on: the rule that closes its
// TZif file, when there is one that reads. `shift` is how much later than
// the zone's own the rule's changes fall (see `readable`).
struct Ongoing {
  date::sys_seconds from;
  std::optional<Posix::time_zone> rule;
  std::chrono::seconds shift{0};
};

// A rule's time of day, "[+-]h[:mm[:ss]]", in seconds.
std::optional<long> timeOfDay(std::string_view t) {
  bool negative = !t.empty() && t.front() == '-';
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  long total = 0;
  for (long unit : {3600L, 60L, 1L}) {
    long n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end == t.data()) return std::nullopt;
    total += n * unit;
    t.remove_prefix(std::size_t(end - t.data()));
    if (t.empty()) return negative ? -total : total;
    if (t.front() != ':') return std::nullopt;
    t.remove_prefix(1);
  }
  return std::nullopt;
}

// ptz.h reads times of day from 0 to 24 hours only, but a rule may change
// at a negative time (Greenland's "M3.5.0/-1": 23:00 the day before). Such a
// rule is rewritten with every change time moved later by the same amount,
// which moves each of its changes that much later; the caller looks that
// much later in it. The rule as given, and no shift, when none is negative.
std::pair<std::string, std::chrono::seconds> readable(const std::string& tz) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    auto comma = tz.find(',', at);
    parts.push_back(tz.substr(at, comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (parts.size() != 3) return {tz, {}};
  std::vector<long> times;
  for (std::size_t i = 1; i < 3; ++i) {
    auto slash = parts[i].find('/');
    auto t = slash == std::string::npos ? std::optional<long>(7200) : timeOfDay(std::string_view(parts[i]).substr(slash + 1));
    if (!t) return {tz, {}};
    times.push_back(*t);
    parts[i] = parts[i].substr(0, slash);
  }
  long shift = -std::min({times[0], times[1], 0L});
  if (shift == 0) return {tz, {}};
  std::string out = parts[0];
  for (std::size_t i = 0; i < 2; ++i) {
    long t = times[i] + shift;
    out += "," + parts[i + 1] + "/" + std::to_string(t / 3600) + ":" + std::to_string(t / 60 % 60) + ":" +
           std::to_string(t % 60);
  }
  return {out, std::chrono::seconds(shift)};
}

// The POSIX TZ string at the end of a TZif file of version 2 or later: the
// last line, between the file's last two line feeds.
std::optional<std::string> footer(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return std::nullopt;
  std::ifstream f(std::string(kZoneDir) + name, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (data.size() < 46 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') return std::nullopt;
  auto start = data.rfind('\n', data.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  std::string tz = data.substr(start + 1, data.size() - start - 2);
  if (tz.empty()) return std::nullopt;
  return tz;
}

Ongoing load(const date::time_zone* zone) {
  Ongoing o;
  // Past the last listed change date/tz keeps that change's offset for good.
  o.from = zone->get_info(date::sys_days(date::year(9999) / 1 / 1)).begin;
  if (auto tz = footer(std::string(zone->name()))) {
    auto [rule, shift] = readable(*tz);
    try {
      o.rule.emplace(rule);
      o.shift = shift;
    } catch (const std::exception&) {
      // A rule ptz.h can't read: the listed changes are all there is.
    }
  }
  return o;
}

const Ongoing& ongoing(const date::time_zone* zone) {
  thread_local const date::time_zone* lastZone = nullptr;
  thread_local const Ongoing* last = nullptr;
  if (zone == lastZone) return *last;
  static auto& mu = *new std::shared_mutex;
  static auto& loaded = *new std::unordered_map<const date::time_zone*, std::unique_ptr<const Ongoing>>;
  const Ongoing* found = nullptr;
  {
    std::shared_lock lock(mu);
    if (auto it = loaded.find(zone); it != loaded.end()) found = it->second.get();
  }
  if (!found) {
    auto made = std::make_unique<const Ongoing>(load(zone));
    std::unique_lock lock(mu);
    found = loaded.try_emplace(zone, std::move(made)).first->second.get();
  }
  lastZone = zone;
  last = found;
  return *found;
}

}  // namespace

date::sys_info Info(const date::time_zone* zone, date::sys_seconds t) {
  const Ongoing& o = ongoing(zone);
  if (!o.rule || t < o.from) return zone->get_info(t);
  date::sys_info i = o.rule->get_info(t + o.shift);
  i.begin -= o.shift;
  i.end -= o.shift;
  return i;
}

date::local_info Info(const date::time_zone* zone, date::local_seconds t) {
  const Ongoing& o = ongoing(zone);
  // A day after the last listed change a reading lies past it in any
  // offset; nearer, the listed change and the rule that made it agree.
  if (!o.rule || t < date::local_seconds(o.from.time_since_epoch()) + date::days(1)) return zone->get_info(t);
  date::local_info i = o.rule->get_info(t + o.shift);
  i.first.begin -= o.shift;
  i.first.end -= o.shift;
  if (i.result != date::local_info::unique) {
    i.second.begin -= o.shift;
    i.second.end -= o.shift;
  }
  return i;
}

}  // namespace velmo::zones
