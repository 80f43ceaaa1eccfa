// Ignored occurrences of feed events: one occurrence, or every occurrence
// of a repeating event (the empty key). They stay in the range view, marked,
// and are left out of every other reader.
#include <set>
#include <unordered_set>

#include "calendar/internal.hpp"

namespace velmo::calendar {

// Reads the whole table once and sorts its rows into two sets, so each occurrence costs two
// lookups and no query of its own. An occurrence that matches neither set keeps the mark it came
// with.
Status markIgnored(const db::Tx& tx, std::vector<Occurrence>& occ) {
  if (occ.empty()) return {};
  std::set<std::pair<std::string, std::string>, std::less<>> events;  // (feed, UID) ignored whole
  std::unordered_set<std::string> keys;
  auto rows = TRY(tx.Query("SELECT feed_id, uid, key FROM calendar_ignored_events"));
  while (TRY(rows.Next())) {
    std::string feed, uid, key;
    TRY(rows.Scan(feed, uid, key));
    // A row with an empty key covers the whole event and is matched by feed and UID; other rows
    // are matched by their key alone.
    if (key.empty()) events.emplace(std::move(feed), std::move(uid));
    else keys.insert(std::move(key));
  }
  if (events.empty() && keys.empty()) return {};
  for (auto& o : occ) {
    // The whole-event test comes first, so an occurrence ignored both ways reads "repeats".
    if (events.contains(std::pair<std::string, std::string>(o.FeedID, o.Event->UID))) o.Ignored = "repeats";
    else if (keys.contains(o.Key)) o.Ignored = "event";
  }
  return {};
}

Status ignore(const Store& s, const db::Tx& tx, const MarkInput& in) {
  auto f = TRY(namedOccurrence(s, tx, in.key, in.feed_id, in.date));
  // The wish to ignore every occurrence counts only when the occurrence repeats; for a single
  // event its own key is stored even with `repeats` set.
  const std::string key = in.repeats && f.occ.Repeats ? std::string() : f.occ.Key;
  // Ignoring the same thing twice succeeds and leaves the stored row, with its first `ignored_at`,
  // as it was.
  TRY(tx.Exec("INSERT INTO calendar_ignored_events (feed_id, uid, key, ignored_at) VALUES (?, ?, ?, ?) "
              "ON CONFLICT DO NOTHING",
              in.feed_id, f.occ.Event->UID, key, tx.Now()));
  return {};
}

Status unignore(const Store& s, const db::Tx& tx, std::string_view key, std::string_view feedID,
                std::chrono::sys_days day) {
  auto f = TRY(occurrenceOn(s, tx, feedID, key, day));
  if (!f) return Fail(api::NotFound());
  // Both rows go at once, so unignoring one occurrence of an event ignored whole brings back all
  // its occurrences, except those with an ignore of their own.
  auto res = TRY(tx.Exec("DELETE FROM calendar_ignored_events WHERE feed_id = ? AND uid = ? AND key IN (?, '')",
                         feedID, f->occ.Event->UID, key));
  if (res.rowsAffected == 0) return Fail(api::NotFound());
  return {};
}

Status pruneIgnored(const db::Tx& tx, std::string_view feedID) {
  // Compares with the stored events, so it has to run after a sync has written them. The subquery
  // is bound to the same feed because another feed may hold the same UID.
  TRY(tx.Exec("DELETE FROM calendar_ignored_events WHERE feed_id = ?1 "
              "AND uid NOT IN (SELECT uid FROM calendar_events WHERE feed_id = ?1)",
              feedID));
  return {};
}

}  // namespace velmo::calendar
