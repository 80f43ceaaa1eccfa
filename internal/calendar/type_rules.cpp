// Matching the owner's type rules: conditions over folded texts, attendee
// counts, the start minute in the owner's zone and the calendar; the first
// rule in order decides. Events still untyped are walked to be typed by a
// new or changed rule, or counted for a rule's preview.
#include <set>
#include <unordered_set>

#include "calendar/entries.hpp"
#include "calendar/types.hpp"
#include "text/text.hpp"

namespace velmo::calendar {

using namespace std::chrono;

// Types events by the owner's rules. loadRules reads the rules in order, and newTyper joins them
// with the owner's zone. Feed events and own entries are both turned into a ruleEvent, whose texts
// are folded the same way as the conditions' texts, so that plain comparison works. The typer then
// asks each rule in turn, and a rule asks its conditions. eachUntyped feeds stored untyped events
// through this, either to write the types or to count what one rule would take.
bool ruleCondition::matches(const ruleEvent& e) const {
  if (kind == "name_contains") return e.name.find(folded) != std::string::npos;
  if (kind == "name_equals") return e.name == folded;
  if (kind == "location_contains") return e.location.find(folded) != std::string::npos;
  if (kind == "attendee_email_contains") {
    // One matching address is enough.
    for (const auto& m : e.emails)
      if (m.find(folded) != std::string::npos) return true;
    return false;
  }
  if (kind == "attendee_count") {
    if (comparison == "at_most") return e.attendees <= count;
    if (comparison == "at_least") return e.attendees >= count;
    // A comparison other than at_most and at_least asks for the exact count.
    return e.attendees == count;
  }
  if (kind == "starts_between") {
    // A negative start stands for no start time. Without this test an overnight range would accept
    // it through e.start < to.
    if (e.start < 0) return false;
    // The end minute is left out: 540 to 600 takes 09:00 up to 09:59.
    if (from < to) return from <= e.start && e.start < to;
    // The range runs past midnight: 1320 to 360 takes 23:00 (1380) and 05:00 (300) but not 06:00
    // (360). Equal ends also come here and take every timed event.
    return e.start >= from || e.start < to;
  }
  if (kind == "calendar") return e.feedID == feedID.value_or("");
  // An unknown kind matches nothing, which keeps its whole rule from matching, since a rule needs
  // all its conditions.
  return false;
}

bool typeRule::matches(const ruleEvent& e) const {
  // Without this, a rule with no conditions would fall through the loop and match every event.
  if (conditions.empty()) return false;
  for (const auto& c : conditions)
    if (!c.matches(e)) return false;
  return true;
}

// Gives the index into rules, or -1 for no match. The order of rules decides between several that
// match, so they must stay sorted as loadRules returns them.
int typer::first(const ruleEvent& e) const {
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (rules[i].matches(e)) return int(i);
  return -1;
}

// The outer optional is empty when no rule matches; the inner one is empty when the matching rule
// sets no type. Callers must keep the two apart: entryType stops at the second case and goes on to
// the title words only in the first.
std::optional<std::optional<std::string>> typer::match(const ruleEvent& e) const {
  const int i = first(e);
  if (i < 0) return std::nullopt;
  return rules[std::size_t(i)].typeKey;
}

// Lets eachUntyped skip reading the attendee rows when no condition looks at them.
bool typer::needsAttendees() const {
  for (const auto& r : rules)
    for (const auto& c : r.conditions)
      if (c.kind == "attendee_email_contains" || c.kind == "attendee_count") return true;
  return false;
}

// Minutes since midnight on the owner's wall clock, 0 to 1439: 09:30 local gives 570. Flooring
// drops the seconds downwards for times before 1970 too.
int startMinute(Time t, const Zone& zone) {
  const auto local = zone.Local(floor<seconds>(t));
  return int(duration_cast<minutes>(local - floor<days>(local)).count());
}

// A null ids loads every rule; an empty list loads none and asks the database nothing. Ids without
// a rule are simply absent from the result.
Result<std::vector<typeRule>> loadRules(const db::Tx& tx, const std::vector<std::string>* ids) {
  std::vector<typeRule> out;
  if (ids && ids->empty()) return out;
  const std::string only = ids ? " WHERE id IN (SELECT value FROM json_each(?))" : "";
  const std::string onlyRules = ids ? " WHERE rule_id IN (SELECT value FROM json_each(?))" : "";
  const std::optional<std::string> list = ids ? jsonList(*ids) : std::nullopt;
  // The parameter is bound only when the WHERE clause that uses it was added, so text and bindings
  // stay in step.
  auto bind = [&](const std::string& sql) { return ids ? tx.Query(sql, *list) : tx.Query(sql); };
  {
    auto rows = TRY(bind("SELECT id, position, type_key, created_at, updated_at FROM calendar_type_rules" + only +
                         " ORDER BY position, id"));
    while (TRY(rows.Next())) {
      typeRule r;
      TRY(rows.Scan(r.id, r.position, r.typeKey, r.created, r.updated));
      out.push_back(std::move(r));
    }
  }
  if (out.empty()) return out;
  // Conditions arrive sorted by rule_id while the rules are sorted by position, so each condition
  // finds its rule through this index.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < out.size(); ++i) at.emplace(out[i].id, i);
  auto rows = TRY(bind("SELECT rule_id, kind, text, comparison, count, from_minute, to_minute, feed_id "
                       "FROM calendar_type_rule_conditions" +
                       onlyRules + " ORDER BY rule_id, position"));
  while (TRY(rows.Next())) {
    std::string rule;
    ruleCondition c;
    std::optional<std::string> text, comparison;
    std::optional<std::int64_t> count, from, to;
    TRY(rows.Scan(rule, c.kind, text, comparison, count, from, to, c.feedID));
    // Columns that a kind doesn't use may be null and become empty or zero; matches reads only the
    // fields of its own kind.
    c.text = text.value_or("");
    c.folded = text::Fold(c.text);
    c.comparison = comparison.value_or("");
    c.count = int(count.value_or(0));
    c.from = int(from.value_or(0));
    c.to = int(to.value_or(0));
    // A condition whose rule wasn't loaded is dropped.
    if (auto it = at.find(rule); it != at.end()) out[it->second].conditions.push_back(std::move(c));
  }
  return out;
}

// The typer holds a pointer to the zone, not a copy, so it shouldn't be kept beyond the zone it
// was given.
Result<typer> newTyper(const Store& s, const db::Tx& tx) {
  typer t;
  t.owner = TRY(s.zone(tx));
  t.rules = TRY(loadRules(tx));
  return t;
}

// The result is keyed by event id, and an id with no row is missing from it, so callers must look
// before they read. Without withAttendees the emails stay empty and the count is the stored one.
Result<std::unordered_map<std::int64_t, feedComponent>> feedRuleEvents(const db::Tx& tx,
                                                                        const std::vector<std::int64_t>& ids,
                                                                        const Zone& owner, bool withAttendees) {
  std::unordered_map<std::int64_t, feedComponent> out;
  if (ids.empty()) return out;
  const std::string list = idList(ids);
  {
    auto rows = TRY(tx.Query("SELECT id, feed_id, title, coalesce(location, ''), all_day, coalesce(starts_at, 0), "
                             "coalesce(zone, ''), attendee_count, attendees_complete FROM calendar_events "
                             "WHERE id IN (SELECT value FROM json_each(?))",
                             list));
    while (TRY(rows.Next())) {
      std::int64_t id = 0, count = 0;
      feedComponent c;
      Event e;
      TRY(rows.Scan(id, c.ev.feedID, c.title, e.Location, e.AllDay, e.StartsAt, e.Zone, count, c.complete));
      c.ev.name = text::Fold(c.title);
      c.ev.location = text::Fold(e.Location);
      // The count is at least 1, even when nothing is stored.
      c.ev.attendees = count > 0 ? int(count) : 1;
      // All-day events get no start minute. For the others the minute is read in the owner's zone,
      // whatever zone the event is in.
      if (!e.AllDay) c.ev.start = startMinute(firstStart(e, owner).t, owner);
      out.emplace(id, std::move(c));
    }
  }
  if (!withAttendees) return out;
  std::unordered_map<std::int64_t, int> counted;
  auto rows = TRY(tx.Query("SELECT event_id, email, type_excluded FROM calendar_attendees "
                           "WHERE event_id IN (SELECT value FROM json_each(?)) ORDER BY event_id, position",
                           list));
  while (TRY(rows.Next())) {
    std::int64_t id = 0;
    std::optional<std::string> email;
    bool excluded = false;
    TRY(rows.Scan(id, email, excluded));
    auto it = out.find(id);
    if (it == out.end()) continue;
    // An excluded attendee's address can still match a condition; only the count below leaves it
    // out.
    if (email) it->second.ev.emails.push_back(text::Fold(*email));
    if (!excluded) ++counted[id];
  }
  for (auto& [id, c] : out) {
    const int n = counted.contains(id) ? counted[id] : 0;
    // A complete list is counted from its rows: three with one excluded give 2. For an incomplete
    // one the larger number stands: 250 stored with 200 rows read gives 250.
    if (c.complete)
      c.ev.attendees = n > 0 ? n : 1;
    else
      c.ev.attendees = std::max({c.ev.attendees, n, 1});
  }
  return out;
}

// Builds the same kind of event for an own entry. Only name, location and start are filled in;
// feed and attendee fields keep their defaults.
ruleEvent entryRuleEvent(std::string_view title, const std::optional<std::string>& location,
                         std::optional<std::int64_t> startsAt, const Zone& owner) {
  ruleEvent e;
  e.name = text::Fold(title);
  e.location = location ? text::Fold(*location) : std::string();
  if (startsAt) e.start = startMinute(FromUnixMillis(*startsAt), owner);
  return e;
}

// Rules go before the built-in title words. A title with no phrase and one whose phrases disagree
// both end up without a type.
std::optional<std::string> entryType(const typer& t, const ruleEvent& e, std::string_view title) {
  if (auto m = t.match(e)) return *m;
  auto [key, decided] = titleType(title);
  if (key.empty()) return std::nullopt;
  return key;
}

// Visits untyped feed events in batches, then own entries. Events of a series with an override are
// passed over, as are entries whose type was chosen. A failing visit ends the walk.
Status typer::eachUntyped(const db::Tx& tx, const std::function<Status(const untypedEvent&)>& visit) const {
  const bool attendees = needsAttendees();
  // Each batch resumes after the last key seen. A visit may give rows a type and so take them out
  // of the query; counting an offset would then skip others.
  std::string lastFeed, lastUID, lastRID;
  while (true) {
    std::vector<untypedEvent> batch;
    std::vector<std::int64_t> ids;
    auto rows = TRY(tx.Query(
        "SELECT t.feed_id, t.uid, t.recurrence_id, e.id FROM calendar_event_types t "
        "JOIN calendar_events e ON e.feed_id = t.feed_id AND e.uid = t.uid "
        "AND coalesce(e.recurrence_id, '') = t.recurrence_id "
        "WHERE t.type_key IS NULL AND NOT EXISTS (SELECT 1 FROM calendar_event_type_overrides o "
        "WHERE o.feed_id = t.feed_id AND o.uid = t.uid) "
        "AND (t.feed_id, t.uid, t.recurrence_id) > (?, ?, ?) "
        "ORDER BY t.feed_id, t.uid, t.recurrence_id LIMIT 500",
        lastFeed, lastUID, lastRID));
    while (TRY(rows.Next())) {
      untypedEvent u;
      std::int64_t id = 0;
      TRY(rows.Scan(u.feedID, u.uid, u.rid, id));
      ids.push_back(id);
      batch.push_back(std::move(u));
    }
    if (batch.empty()) break;
    auto read = TRY(feedRuleEvents(tx, ids, *owner, attendees));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto it = read.find(ids[i]);
      // ids and batch run in parallel by index, so an event without data is skipped rather than
      // removed.
      if (it == read.end()) continue;
      batch[i].ev = std::move(it->second.ev);
      TRY(visit(batch[i]));
    }
    // Only ev was moved into the batch, so the key fields are still whole here.
    lastFeed = batch.back().feedID;
    lastUID = batch.back().uid;
    lastRID = batch.back().rid;
  }
  auto rows = TRY(tx.Query("SELECT id, title, location, starts_at FROM calendar_entries "
                           "WHERE deleted_at IS NULL AND type_key IS NULL AND type_chosen = 0 ORDER BY id"));
  while (TRY(rows.Next())) {
    // An entry sets entryID and no feed key; the visitors tell the two kinds apart by that.
    untypedEvent u;
    std::string title;
    std::optional<std::string> location;
    std::optional<std::int64_t> startsAt;
    TRY(rows.Scan(u.entryID, title, location, startsAt));
    u.ev = entryRuleEvent(title, location, startsAt, *owner);
    TRY(visit(u));
  }
  return {};
}

// Returns how many entries plus how many series got a type. A series with several changed
// recurrence rows counts once, through the set.
Result<int> typer::typeUntyped(const db::Tx& tx) const {
  if (rules.empty()) return 0;
  int entries = 0;
  std::set<std::pair<std::string, std::string>> series;
  TRY(eachUntyped(tx, [&](const untypedEvent& u) -> Status {
    auto m = match(u.ev);
    // Neither "no rule" nor "a rule that sets no type" writes anything.
    if (!m || !*m) return {};
    if (!u.entryID.empty()) {
      // The update repeats the walk's conditions, so it can't overwrite a type already there, and
      // rowsAffected shows whether it counted.
      auto res = TRY(tx.Exec("UPDATE calendar_entries SET type_key = ?, updated_at = ? WHERE id = ? "
                             "AND deleted_at IS NULL AND type_key IS NULL AND type_chosen = 0",
                             **m, tx.Now(), u.entryID));
      if (res.rowsAffected > 0) ++entries;
      return {};
    }
    auto res = TRY(tx.Exec("UPDATE calendar_event_types SET type_key = ? WHERE feed_id = ? AND uid = ? "
                           "AND recurrence_id = ? AND type_key IS NULL AND NOT EXISTS (SELECT 1 FROM "
                           "calendar_event_type_overrides o WHERE o.feed_id = ? AND o.uid = ?)",
                           **m, u.feedID, u.uid, u.rid, u.feedID, u.uid));
    if (res.rowsAffected > 0) series.emplace(u.feedID, u.uid);
    return {};
  }));
  return entries + int(series.size());
}

// Counts entries and series for which the rule at index is the first match. An event that rule 0
// takes isn't counted for rule 1 even if both match, just as when types are written.
Result<int> typer::countMatching(const db::Tx& tx, int index) const {
  int entries = 0;
  std::set<std::pair<std::string, std::string>> series;
  TRY(eachUntyped(tx, [&](const untypedEvent& u) -> Status {
    if (first(u.ev) != index) return {};
    if (!u.entryID.empty())
      ++entries;
    else
      series.emplace(u.feedID, u.uid);
    return {};
  }));
  return entries + int(series.size());
}

Result<int> typeUntyped(const Store& s, const db::Tx& tx) {
  const typer t = TRY(newTyper(s, tx));
  return t.typeUntyped(tx);
}

}  // namespace velmo::calendar
