// Desktop alerts: the alerts of timed feed events that fall from 2 minutes
// ago to 12 hours ahead, for the feeds whose owner asked for them.
#include <algorithm>

#include "api/answer.hpp"
#include "api/models/calendar.gen.hpp"
#include "calendar/handlers.hpp"
#include "calendar/reads.hpp"

namespace velmo::calendar {

using namespace std::chrono;

namespace {

constexpr auto kAlertsBehind = minutes(2);
constexpr auto kAlertsAhead = hours(12);
// The most alert_minutes can hold: events starting this long after the
// window may still alert inside it.
constexpr auto kMaxAlertLead = minutes(10);

}  // namespace

// A feed with no value is absent from the map, while 0 is a real setting that means an alert at
// the start itself.
Result<std::map<std::string, std::int64_t>> alertMinutes(const db::Tx& tx) {
  auto rows = TRY(tx.Query("SELECT id, alert_minutes FROM calendar_feeds WHERE alert_minutes IS NOT NULL"));
  std::map<std::string, std::int64_t> out;
  while (TRY(rows.Next())) {
    std::string id;
    std::int64_t m = 0;
    TRY(rows.Scan(id, m));
    out.emplace(std::move(id), m);
  }
  return out;
}

Result<std::vector<api::CalendarAlert>> Alerts(const Store& s, const db::Tx& tx) {
  const auto lead = TRY(alertMinutes(tx));
  // Without a feed that wants alerts, neither the zone nor the events are read.
  if (lead.empty()) return std::vector<api::CalendarAlert>{};
  const calendar::Zone* z = TRY(s.zone(tx));
  const Time now = tx.Now(), first = now - kAlertsBehind, last = now + kAlertsAhead;
  // At 12:00 the window ends at 00:00, yet an event at 00:05 with a lead of 10 minutes alerts at
  // 23:55, so the search has to reach 00:10.
  const Time reach = last + kMaxAlertLead;
  const db::Arg args[] = {db::Arg(reach), db::Arg(first)};
  // A coarse choice by stored range, where a null range_to counts as no end. The exact test is
  // made on each occurrence below.
  auto stored = TRY(eventsWhere(tx,
                                "{0}.all_day = 0 AND {0}.range_from < ? AND ({0}.range_to IS NULL OR {0}.range_to > ?) "
                                "AND {0}.feed_id IN (SELECT id FROM calendar_feeds WHERE alert_minutes IS NOT NULL)",
                                args));
  work w{kReadWork};
  // The bounds are whole days in the zone, so occurrences outside the window can come back too.
  auto occ = TRY(expandHeeded(tx, stored, date(zoned{first, z}), *z, w, date(zoned{reach, z})));
  // Running out of work units isn't an error: the alerts found so far are still returned.
  if (w.units <= 0) s.Log.Warn("calendar: alerts reached the read limit; some repeats are left out");

  struct due {
    Time at;
    std::int64_t minutes;
  };
  std::vector<std::pair<Occurrence, due>> kept;
  for (auto& o : occ) {
    if (o.AllDay) continue;
    auto m = lead.find(o.FeedID);
    if (m == lead.end()) continue;
    const Time at = o.Start - minutes(m->second);
    // Both ends belong to the window: at 12:00, an alert at 11:58:00 is kept and one at 11:57:59
    // isn't.
    if (at < first || at > last) continue;
    kept.emplace_back(std::move(o), due{at, m->second});
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second.at != b.second.at) return a.second.at < b.second.at;
    // The key settles equal times, so the order doesn't vary between reads.
    return a.first.Key < b.first.Key;
  });
  std::vector<Occurrence> ordered;
  ordered.reserve(kept.size());
  for (const auto& [o, d] : kept) ordered.push_back(o);
  // One event comes back per occurrence, in the same order, so index i below fits both lists.
  auto events = TRY(eventsJSON(tx, ordered)).first;
  std::vector<api::CalendarAlert> out;
  out.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    out.push_back(api::CalendarAlert{.alert_at = api::Time(kept[i].second.at),
                                     .event = std::move(events[i]),
                                     .minutes = kept[i].second.minutes});
  return out;
}

void Handlers::GetCalendarAlerts(W& w, R& r) {
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::Single<std::vector<api::CalendarAlert>>> {
    return api::Single<std::vector<api::CalendarAlert>>{TRY(Alerts(*S, tx))};
  });
}

}  // namespace velmo::calendar
