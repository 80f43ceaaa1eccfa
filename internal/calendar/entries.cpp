// The owner's own calendar entries as the range reads see them: one day
// each, all day or timed, merged among the feeds' events in the one order
// of events.
#include <algorithm>

#include "api/models/shared.gen.hpp"
#include "calendar/entries.hpp"
#include "calendar/reads.hpp"

namespace velmo::calendar {

using namespace std::chrono;

// Reads calendar_entries rows and turns them into events for a range of days. kEntryColumns and
// scanEntry work by position, so a column added to one must go at the same place in the other.
// entryOccurrences runs a broad query by stored day, then entry::event builds each event and says
// whether it really falls in the range. withEntries puts the survivors among the feeds' events and
// sorts the whole by the days of the reader's zone.
const std::string_view kEntryColumns =
    "id, title, all_day, start_on, starts_at, ends_at, zone, location, notes, created_at, updated_at, deleted_at, "
    "deposited_at, deposit_source, type_key, type_chosen";

Result<entry> scanEntry(db::Rows& rows) {
  entry e;
  TRY(rows.Scan(e.id, e.title, e.allDay, e.startOn, e.startsAt, e.endsAt, e.zone, e.location, e.notes, e.created,
                e.updated, e.deletedAt, e.depositedAt, e.depositSource, e.typeKey, e.typeChosen));
  return e;
}

namespace {

// The deposit time alone decides: an entry with a time but no source still gets the marker.
std::optional<api::ReceivedViaAPI> received(const entry& e) {
  if (!e.depositedAt) return std::nullopt;
  return api::ReceivedViaAPI{api::Time(FromUnixMillis(*e.depositedAt)), e.depositSource};
}

}  // namespace

std::optional<api::ReceivedViaAPI> receivedOf(const entry& e) { return received(e); }

// A soft-deleted row counts as absent here, so a change to it answers not found.
Result<entry> loadEntry(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(
      fmt::format("SELECT {} FROM calendar_entries WHERE id = ? AND deleted_at IS NULL", kEntryColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  return scanEntry(rows);
}

Result<bool> Started(const db::Tx& tx) {
  bool started = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM calendar_feeds) OR "
                  "EXISTS (SELECT 1 FROM calendar_entries WHERE deleted_at IS NULL)")
          .Scan(started));
  return started;
}

std::pair<api::CalendarEvent, bool> entry::event(sys_days first, sys_days last, Time start, Time end) const {
  api::CalendarEvent e;
  e.key = e.link_key = id;
  e.entry_id = id;
  e.title = title;
  e.all_day = allDay;
  e.location = location;
  e.description = notes;
  e.type_key = typeKey;
  e.received_via_api = received(*this);
  if (allDay || !startsAt || !endsAt) {
    // An unreadable date falls back to 1970-01-01 instead of failing the whole read.
    const sys_days d = parseDate(startOn).value_or(sys_days{});
    e.start_on = e.end_on = api::Date(year_month_day(d));
    return {std::move(e), d >= first && d <= last};
  }
  e.starts_at = api::Time(FromUnixMillis(*startsAt));
  e.ends_at = api::Time(FromUnixMillis(*endsAt));
  // The overlap is strict at both ends: an entry ending at 10:00 is outside a window that starts
  // at 10:00.
  return {std::move(e), *startsAt < UnixMillis(end) && *endsAt > UnixMillis(start)};
}

Result<std::vector<api::CalendarEvent>> entryOccurrences(const db::Tx& tx, sys_days first, sys_days last, Time start,
                                                          Time end) {
  std::vector<api::CalendarEvent> out;
  // start_on is the day in the entry's own zone, which can differ from the reader's, so the query
  // takes two days more on each side and event() drops the surplus. An entry on 2027-01-15 at
  // 08:00 in Auckland belongs to the 14th in UTC.
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM calendar_entries WHERE deleted_at IS NULL "
                                       "AND start_on BETWEEN ? AND ? ORDER BY start_on, id",
                                       kEntryColumns),
                           formatDate(first - days(2)), formatDate(last + days(2))));
  while (TRY(rows.Next())) {
    auto e = TRY(scanEntry(rows));
    auto [ev, inside] = e.event(first, last, start, end);
    if (inside) out.push_back(std::move(ev));
  }
  return out;
}

std::vector<api::CalendarEvent> withEntries(std::vector<api::CalendarEvent> events,
                                            std::vector<api::CalendarEvent> entries, const calendar::Zone& zone) {
  if (entries.empty()) return events;
  for (auto& e : entries) events.push_back(std::move(e));
  struct sortKey {
    sys_days day;
    bool timed;
    std::int64_t start;
  };
  auto keyOf = [&](const api::CalendarEvent& e) {
    // An all-day event keeps its written day whatever the zone; a timed one gets the day its start
    // has in the reader's zone.
    if (e.all_day && e.start_on) return sortKey{e.start_on->days(), false, 0};
    const Time t = e.starts_at ? e.starts_at->Millis() : Time{};
    return sortKey{sys_days(floor<days>(zone.Local(floor<seconds>(t)).time_since_epoch())), true, UnixMillis(t)};
  };
  std::vector<std::pair<sortKey, api::CalendarEvent>> keyed;
  keyed.reserve(events.size());
  // keyOf has finished reading the event before emplace_back moves it into the pair.
  for (auto& e : events) keyed.emplace_back(keyOf(e), std::move(e));
  // All-day events lead their day. Title and key settle equal starts, so the order doesn't depend
  // on which list an event came from.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first.day != b.first.day) return a.first.day < b.first.day;
    if (a.first.timed != b.first.timed) return !a.first.timed;
    if (a.first.start != b.first.start) return a.first.start < b.first.start;
    if (a.second.title != b.second.title) return a.second.title < b.second.title;
    return a.second.key < b.second.key;
  });
  std::vector<api::CalendarEvent> out;
  out.reserve(keyed.size());
  for (auto& [k, e] : keyed) out.push_back(std::move(e));
  return out;
}

}  // namespace velmo::calendar
