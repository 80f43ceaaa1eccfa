/*
 * Turns zone names into Zone objects, and the TZID texts of a feed into such names. A resolver
 * indexes the feed's VTIMEZONE components, then tries known on the text and on parts of it before
 * it falls back to a definition or a display prefix. known asks the Windows table first and
 * location second, so trying a name may also load it. location keeps its zones in one process-wide
 * map under a lock, while a resolver's own memory has no lock.
 */
#include "calendar/zones.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <date/tz.h>

#include "base/encoding.hpp"
#include "zones/convert.hpp"
#include "zones/zones.hpp"

namespace velmo::calendar {
namespace {

struct WindowsEntry {
  std::string_view windows, iana;
};
constexpr WindowsEntry kWindows[] = {
#include "windows_zones.inc"
};
// windowsZone does a binary search, which needs this order. It is plain byte order, so upper and
// lower case differ.
static_assert(std::is_sorted(std::begin(kWindows), std::end(kWindows),
                             [](const WindowsEntry& a, const WindowsEntry& b) { return a.windows < b.windows; }));

// Zones are held by pointer and nothing here erases one, so the pointers location hands out stay
// valid while the map grows.
struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Zone>> zones;
};
Cache& cache() {
  static Cache c;
  return c;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The display prefix "(UTC+01:00) " or "(GMT) ", read as the pattern
// ^\((?:UTC|GMT)(?:([+-])(\d{1,2}):?(\d{2}))?\)\s* reads it (trying the
// longer hours and the colon first): its length, and the offset it names
// as +HHMM (+0000 without one). Zero when there is no prefix.
std::size_t displayPrefix(std::string_view s, std::string& offset) {
  if (s.size() < 5 || s[0] != '(') return 0;
  std::string_view head = s.substr(1, 3);
  if (head != "UTC" && head != "GMT") return 0;
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (!isDigit(s[i])) return false;
    return true;
  };
  auto rest = [&](std::size_t p) {
    while (p < s.size() && isASCIISpace(s[p])) ++p;
    return p;
  };
  if (s[4] == ')') {
    offset = "+0000";
    return rest(5);
  }
  if (s[4] != '+' && s[4] != '-') return 0;
  // For (UTC+530) two hour digits read 53 and leave one digit before the bracket, so the loop
  // falls back to one: hour 5, minutes 30, giving +0530. Ranges are not checked here: +99:00 gives
  // +9900, which parseOffset rejects.
  for (std::size_t hours : {2u, 1u}) {
    if (!digits(5, hours)) continue;
    for (bool colon : {true, false}) {
      std::size_t m = 5 + hours;
      if (colon) {
        if (m >= s.size() || s[m] != ':') continue;
        ++m;
      }
      if (!digits(m, 2) || m + 2 >= s.size() || s[m + 2] != ')') continue;
      std::string hh(s.substr(5, hours));
      offset = std::string(1, s[4]) + (hours == 1 ? "0" + hh : hh) + std::string(s.substr(m, 2));
      return rest(m + 3);
    }
  }
  return 0;
}

}  // namespace

const Zone& Zone::UTC() {
  static const Zone utc("UTC", std::chrono::seconds(0));
  return utc;
}

std::chrono::seconds Zone::Offset(std::chrono::sys_seconds t) const {
  if (!tz_) return fixed_;
  return zones::Info(tz_, t).offset;
}

// info.first is the only offset of the reading, or the one before the change when the reading is
// doubled or skipped. New York's 01:30 on 4 November 2007 uses -4 hours and gives 05:30 UTC.
std::chrono::sys_seconds Zone::Sys(std::chrono::local_seconds l) const {
  if (!tz_) return std::chrono::sys_seconds(l.time_since_epoch() - fixed_);
  auto info = zones::Info(tz_, date::local_seconds(l.time_since_epoch()));
  return std::chrono::sys_seconds(l.time_since_epoch() - info.first.offset);
}

Result<int> parseOffset(std::string_view s) {
  auto bad = [&] { return std::unexpected(Error::New("bad offset " + QuoteText(s))); };
  if ((s.size() != 5 && s.size() != 7) || (s[0] != '+' && s[0] != '-')) return bad();
  for (std::size_t i = 1; i < s.size(); ++i)
    if (!isDigit(s[i])) return bad();
  auto two = [&](std::size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  int h = two(1), m = two(3), sec = s.size() == 7 ? two(5) : 0;
  if (h > 23 || m > 59 || sec > 59) return bad();
  int total = h * 3600 + m * 60 + sec;
  return s[0] == '-' ? -total : total;
}

Result<const Zone*> location(std::string_view name) {
  auto& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.zones.find(std::string(name)); it != c.zones.end()) return it->second.get();
  }
  // Built with no lock held, so a slow load does not block readers. On a bad name TRY returns
  // before the map is touched.
  std::unique_ptr<Zone> z;
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
    int off = TRY(parseOffset(name));
    z = std::make_unique<Zone>("UTC" + std::string(name), std::chrono::seconds(off));
  } else if (name.empty() || name == "UTC") {
    z = std::make_unique<Zone>("UTC", std::chrono::seconds(0));
  } else {
    const date::time_zone* tz = TRY(zones::Location(name));
    z = std::make_unique<Zone>(std::string(name), tz);
  }
  std::unique_lock lock(c.mu);
  // Another thread may have added the name since the first lookup. try_emplace then keeps the
  // existing entry and z is dropped, so both callers get the same pointer.
  auto [it, inserted] = c.zones.try_emplace(std::string(name), std::move(z));
  return it->second.get();
}

std::string_view windowsZone(std::string_view name) {
  auto it = std::lower_bound(std::begin(kWindows), std::end(kWindows), name,
                             [](const WindowsEntry& e, std::string_view n) { return e.windows < n; });
  return it != std::end(kWindows) && it->windows == name ? it->iana : std::string_view();
}

std::size_t windowsZoneCount() { return std::size(kWindows); }

std::string known(std::string_view name) {
  if (name.empty()) return {};
  if (name.size() == 5) {
    std::string l(name);
    std::transform(l.begin(), l.end(), l.begin(), [](char ch) { return char(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
    if (l == "local") return {};
  }
  // The table goes first, so UTC becomes Etc/UTC rather than staying UTC.
  if (auto w = windowsZone(name); !w.empty()) return std::string(w);
  if (location(name)) return std::string(name);
  return {};
}

std::string standardOffset(const Component& vtz) {
  for (std::string_view kind : {"STANDARD", "DAYLIGHT"}) {
    const std::string* best = nullptr;
    std::string bestStart, bestOffset;
    for (const auto& child : vtz.children) {
      if (child.name != kind) continue;
      const Prop* to = child.First("TZOFFSETTO");
      if (!to) continue;
      std::string off(trimSpace(unescape(to->value)));
      if (!parseOffset(off)) continue;
      const Prop* start = child.First("DTSTART");
      std::string s = start ? unescape(start->value) : std::string();
      // Start times compare as text, which is time order for the form 20070101T000000. A missing
      // DTSTART is empty and loses to any other text; on a tie the first child stays.
      if (!best || s > bestStart) {
        best = &to->value;
        bestStart = std::move(s);
        bestOffset = std::move(off);
      }
    }
    // Drops the seconds: +010000 becomes +0100.
    if (best) return bestOffset.substr(0, 5);
  }
  return {};
}

resolver::resolver(const std::vector<Component>& roots) {
  for (const auto& root : roots)
    for (const auto& child : root.children) {
      if (child.name != "VTIMEZONE") continue;
      const Prop* id = child.First("TZID");
      if (!id) continue;
      std::string key = unescape(id->value);
      if (key.empty()) continue;
      // Points into roots, which must outlive the resolver unchanged. A repeated TZID keeps its
      // last definition.
      vtimezones_[key] = &child;
    }
}

const std::string& resolver::zone(std::string_view tzid) {
  std::string key(tzid);
  if (auto it = seen_.find(key); it != seen_.end()) return it->second;
  std::string name = resolve(tzid);
  // References to unordered_map values survive later inserts, so earlier results stay usable.
  // Empty answers are remembered too.
  return seen_.emplace(std::move(key), std::move(name)).first->second;
}

std::string resolver::resolve(std::string_view tzid) const {
  std::string_view t = trimSpace(tzid);
  if (auto k = known(t); !k.empty()) return k;
  if (!t.empty() && t[0] == '/') {
    // /producer/2005_1/America/New_York is tried as 2005_1/America/New_York, then as
    // America/New_York. The first part is always dropped, so /America/New_York leaves just
    // New_York.
    std::string_view rest = t;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Candidates from the second part on, then the third, ...
    for (std::size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/', slash + 1))
      if (auto k = known(rest.substr(slash + 1)); !k.empty()) return k;
  }
  std::string fallback;
  std::string offset;
  if (std::size_t n = displayPrefix(t, offset); n > 0) {
    if (auto k = known(trimSpace(t.substr(n))); !k.empty()) return k;
    // Held back, not returned, so that a VTIMEZONE below can win over the prefix.
    fallback = offset;
  }
  // Looked up by the untrimmed text, as the constructor does not trim its keys.
  if (auto it = vtimezones_.find(std::string(tzid)); it != vtimezones_.end())
    if (auto off = standardOffset(*it->second); !off.empty()) return off;
  return fallback;
}

}  // namespace velmo::calendar
