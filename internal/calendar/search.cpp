// Event search for the global search: the days around today (or the one
// day asked for), events whose title and location words start with every
// query word, nearest to now first.
#include <algorithm>

#include "api/models/shared.gen.hpp"
#include "calendar/entries.hpp"
#include "calendar/reads.hpp"
#include "text/text.hpp"

namespace velmo::calendar {

using namespace std::chrono;

Result<std::map<std::string, std::pair<std::string, std::string>>> calendarNames(const db::Tx& tx) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto rows = TRY(tx.Query("SELECT id, name, color FROM calendar_feeds"));
  while (TRY(rows.Next())) {
    std::string id, name, color;
    TRY(rows.Scan(id, name, color));
    out.emplace(std::move(id), std::pair{std::move(name), std::move(color)});
  }
  // The empty id stands for the built-in calendar: SearchEvents looks up events without a feed id
  // under this key.
  out[""] = {std::string(kBuiltInName), TRY(LoadVelmo(tx)).Color};
  return out;
}

bool wordStarts(const std::vector<std::string>& query, const api::CalendarEvent& e) {
  if (query.empty()) return true;
  // Title and location are folded because the query words come from folded text. Word order is
  // free, and one event word may satisfy several query words.
  const auto words = text::Words(text::Fold(e.title + " " + e.location.value_or("")));
  return std::all_of(query.begin(), query.end(), [&](const std::string& q) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(q); });
  });
}

std::int64_t distance(Time now, const Zone& zone, const api::CalendarEvent& e) {
  Time start{}, end{};
  if (e.all_day) {
    start = midnight(e.start_on ? e.start_on->days() : sys_days{}, zone);
    // end_on is the last day included, so the event ends at the following midnight: one ending on
    // 5 May lasts until 6 May begins.
    end = midnight((e.end_on ? e.end_on->days() : sys_days{}) + days(1), zone);
  } else {
    start = e.starts_at ? e.starts_at->Millis() : Time{};
    end = e.ends_at ? e.ends_at->Millis() : start;
  }
  // Minutes are cut off, so an event starting in 59 seconds ranks with those under way, at 0.
  if (now < start) return duration_cast<minutes>(start - now).count();
  if (now > end) return duration_cast<minutes>(now - end).count();
  return 0;
}

Result<std::vector<FoundEvent>> SearchEvents(const Store& s, const db::Tx& tx, std::string_view folded,
                                             std::optional<sys_days> day, int limit) {
  const calendar::Zone* z = TRY(s.zone(tx));
  sys_days first, last;
  if (day) {
    first = last = *day;
  } else {
    const sys_days today = floor<days>(date(zoned{tx.Now(), z}));
    first = today - days(7);
    last = today + days(7);
  }
  const auto query = text::Words(folded);
  // Text without a single word, such as bare punctuation, finds nothing; without this check it
  // would match everything, as a blank query does.
  if (query.empty() && !text::TrimSpace(folded).empty()) return std::vector<FoundEvent>{};
  auto events = TRY(s.events(tx, first, last, *z)).first;
  std::erase_if(events, [&](const api::CalendarEvent& e) { return e.ignored || !wordStarts(query, e); });
  if (!day) {
    const Time now = tx.Now();
    std::vector<std::pair<std::int64_t, api::CalendarEvent>> ranked;
    ranked.reserve(events.size());
    // std::move is only a cast here. The event is moved when the pair is built, after distance has
    // returned.
    for (auto& e : events) ranked.emplace_back(distance(now, *z, e), std::move(e));
    // The stable sort keeps the store's order among events equally far away.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    events.clear();
    for (auto& [d, e] : ranked) events.push_back(std::move(e));
  }
  // Cut only after ranking, so the nearest events survive. A negative limit counts as zero.
  if (events.size() > std::size_t(std::max(limit, 0))) events.resize(std::size_t(std::max(limit, 0)));
  const auto names = TRY(calendarNames(tx));
  std::vector<FoundEvent> out;
  out.reserve(events.size());
  for (auto& e : events) {
    // Looked up first, since the next line moves the event away.
    auto it = names.find(e.feed_id.value_or(""));
    FoundEvent f{.Event = std::move(e)};
    if (it != names.end()) std::tie(f.Calendar, f.Color) = it->second;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace velmo::calendar
