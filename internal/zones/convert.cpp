#include "zones/convert.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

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
// TZif file, when there is one that reads.
struct Ongoing {
  date::sys_seconds from;
  std::optional<Posix::time_zone> rule;
};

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
    try {
      o.rule.emplace(*tz);
    } catch (const std::exception&) {
      // A rule ptz.h can't read (a negative time of day, as Greenland's
      // "M3.5.0/-1"): the listed changes are all there is.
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
  if (o.rule && t >= o.from) return o.rule->get_info(t);
  return zone->get_info(t);
}

date::local_info Info(const date::time_zone* zone, date::local_seconds t) {
  const Ongoing& o = ongoing(zone);
  // A day after the last listed change a reading lies past it in any
  // offset; nearer, the listed change and the rule that made it agree.
  if (o.rule && t >= date::local_seconds(o.from.time_since_epoch()) + date::days(1)) return o.rule->get_info(t);
  return zone->get_info(t);
}

}  // namespace velmo::zones
