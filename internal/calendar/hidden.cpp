// Hidden occurrences of feed events: gone from every listing, across syncs,
// undoable for 25 seconds; the lookup of one occurrence by key and day; and
// the two filtered expansions every reader of feed occurrences goes through.
#include <date/tz.h>

#include <unordered_set>

#include "calendar/internal.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// In milliseconds, to be subtracted from UnixMillis; an age of exactly this much can still be
// undone.
constexpr std::int64_t kUndoMS = 25'000;

}  // namespace

Result<const calendar::Zone*> Store::zone(const db::Tx& tx) const {
  // UTC stands in when no zone source is set, when it gives null and when location doesn't know
  // the name. An error from the source itself is passed on, not replaced by UTC.
  if (!Zone) return &calendar::Zone::UTC();
  const date::time_zone* tz = TRY(Zone(tx));
  if (tz == nullptr) return &calendar::Zone::UTC();
  auto z = location(tz->name());
  return z ? *z : &calendar::Zone::UTC();
}

Time midnight(sys_days d, const calendar::Zone& z) {
  // Reads the day count as local time and lets the zone convert it: midnight of 2027-03-12 in
  // Berlin, at UTC+1, is 2027-03-11T23:00Z.
  return time_point_cast<milliseconds>(z.Sys(local_seconds(d.time_since_epoch())));
}

Result<std::optional<foundOccurrence>> occurrenceOn(const Store& s, const db::Tx& tx, std::string_view feedID,
                                                    std::string_view key, sys_days day) {
  const Zone* z = TRY(s.zone(tx));
  // The end is the next day's own midnight, not start plus 24 hours, because a day on which the
  // clocks change lasts 23 or 25 hours.
  const Time start = midnight(day, *z), end = midnight(day + days(1), *z);
  const db::Arg args[] = {db::Arg(feedID), db::Arg(end), db::Arg(start)};
  foundOccurrence f;
  // Narrows the events to those whose range overlaps the day; a null range_to has no end. The
  // arguments follow the placeholders, so end comes before start.
  f.events = TRY(eventsWhere(tx, "{0}.feed_id = ? AND {0}.range_from < ? AND ({0}.range_to IS NULL OR {0}.range_to > ?)",
                             args));
  work w{kReadWork};
  // The same day as both ends expands that one day. This is the plain expand, without the hidden
  // filter, so an occurrence already hidden is still found and hiding it again succeeds.
  auto occ = TRY(expand(tx.Context(), f.events, Time(day), *z, Time(day), w));
  for (auto& o : occ)
    if (o.Key == key) {
      // The events go back together with the occurrence, whose Event callers read afterwards.
      // Moving the vector leaves its elements at their addresses.
      f.occ = std::move(o);
      return std::optional<foundOccurrence>(std::move(f));
    }
  return std::optional<foundOccurrence>();
}

Result<foundOccurrence> namedOccurrence(const Store& s, const db::Tx& tx, std::string_view key,
                                        std::string_view feedID, std::string_view dateText) {
  valid::Errors errs;
  auto day = parseDate(dateText);
  if (!day) errs.Add("date", "isn't a date");
  if (key.empty() || key.size() > 64) errs.Add("key", "isn't an event's key");
  std::int64_t feeds = 0;
  TRY(tx.QueryRow("SELECT count(*) FROM calendar_feeds WHERE id = ?", feedID).Scan(feeds));
  if (feeds == 0) errs.Add("feed_id", "isn't a calendar");
  // The checks above gather their errors so one answer names them all. Returning here also
  // guarantees that day holds a value when it is dereferenced below.
  TRY(errs.Err());
  auto found = TRY(occurrenceOn(s, tx, feedID, key, *day));
  if (!found) {
    valid::Errors none;
    none.Add("key", "isn't one of the calendar's events on that day");
    // An error was just added, so this always returns, and found has a value past this block.
    TRY(none.Err());
  }
  return std::move(*found);
}

Status hide(const Store& s, const db::Tx& tx, const MarkInput& in) {
  auto f = TRY(namedOccurrence(s, tx, in.key, in.feed_id, in.date));
  // A repeated hide keeps the first hidden_at, so it doesn't restart the undo time. The uid is
  // stored for pruneHidden to match against the feed's events.
  TRY(tx.Exec("INSERT INTO calendar_hidden_events (key, feed_id, hidden_at, uid) VALUES (?, ?, ?, ?) "
              "ON CONFLICT (key) DO NOTHING",
              f.occ.Key, in.feed_id, tx.Now(), f.occ.Event->UID));
  return {};
}

Status unhide(const db::Tx& tx, std::string_view key) {
  // Hidden at 100000, a key can be undone up to 125000, where the limit is 100000; at 125001 the
  // limit is 100001 and no row matches. An expired key and an unknown one both end in the 404
  // below.
  auto res = TRY(tx.Exec("DELETE FROM calendar_hidden_events WHERE key = ? AND hidden_at >= ?", key,
                         UnixMillis(tx.Now()) - kUndoMS));
  if (res.rowsAffected == 0) return Fail(api::NotFound());
  return {};
}

Result<std::unordered_set<std::string>> hiddenKeys(const db::Tx& tx) {
  std::unordered_set<std::string> out;
  auto rows = TRY(tx.Query("SELECT key FROM calendar_hidden_events"));
  while (TRY(rows.Next())) {
    std::string k;
    TRY(rows.Scan(k));
    out.insert(std::move(k));
  }
  return out;
}

Result<std::unordered_set<std::string>> hiddenFromToday(const db::Tx& tx) {
  std::unordered_set<std::string> out;
  auto rows = TRY(tx.Query("SELECT id FROM calendar_feeds WHERE hidden_from_today = 1"));
  while (TRY(rows.Next())) {
    std::string id;
    TRY(rows.Scan(id));
    out.insert(std::move(id));
  }
  return out;
}

Result<std::vector<Occurrence>> expandShown(const db::Tx& tx, const std::vector<FeedEvent>& events, Time from,
                                            const calendar::Zone& owner, work& w, Time to) {
  auto occ = TRY(expand(tx.Context(), events, from, owner, to, w));
  if (occ.empty()) return occ;
  const auto hidden = TRY(hiddenKeys(tx));
  // Hidden occurrences are dropped before markIgnored runs, so marks are worked out just for those
  // that remain.
  if (!hidden.empty()) std::erase_if(occ, [&](const Occurrence& o) { return hidden.contains(o.Key); });
  TRY(markIgnored(tx, occ));
  return occ;
}

Result<std::vector<Occurrence>> expandHeeded(const db::Tx& tx, const std::vector<FeedEvent>& events, Time from,
                                             const calendar::Zone& owner, work& w, Time to) {
  auto occ = TRY(expandShown(tx, events, from, owner, w, to));
  // Depends on expandShown having filled in Ignored; an empty mark means the occurrence counts.
  std::erase_if(occ, [](const Occurrence& o) { return !o.Ignored.empty(); });
  return occ;
}

Status pruneHidden(const db::Tx& tx, std::string_view feedID) {
  // Rows without a uid can't be matched to an event and are kept. The feed's calendar_events must
  // already hold the newly synced events, or marks would be judged against the old ones.
  TRY(tx.Exec("DELETE FROM calendar_hidden_events WHERE feed_id = ?1 AND uid IS NOT NULL "
              "AND uid NOT IN (SELECT uid FROM calendar_events WHERE feed_id = ?1)",
              feedID));
  return {};
}

}  // namespace velmo::calendar
