// Event types: the event_types filter of the calendar's listings, the
// saved type of each feed component (rules, then title words, then the
// attendees decide it once), the owner's choice per series, and its route.
#include <algorithm>
#include <set>

#include "api/answer.hpp"
#include "calendar/entries.hpp"
#include "calendar/handlers.hpp"
#include "calendar/types.hpp"
#include "people/people.hpp"
#include "text/text.hpp"
#include "vocab/vocab.hpp"

namespace velmo::calendar {

// The result is sorted and free of duplicates, which typeKept relies on: "none, meeting,none"
// gives meeting, none. One unknown item fails the whole filter. Empty text still yields one empty
// item, which is checked like the others.
Result<std::vector<std::string>> parseEventTypes(std::string_view text) {
  static const std::vector<std::string> keys = vocab::Keys("event_types");
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = text.find(',', at);
    std::string item(trimSpace(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    if (item != "none" && std::find(keys.begin(), keys.end(), item) == keys.end())
      return Fail(api::ParamError("event_types", "must contain event type keys or none"));
    out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The filter must be sorted, as parseEventTypes leaves it, because this is a binary search. A
// missing type is looked up as "none", and an empty filter keeps nothing.
bool typeKept(const std::vector<std::string>& filter, const std::optional<std::string>& typeKey) {
  return std::binary_search(filter.begin(), filter.end(), typeKey.value_or("none"));
}

}  // namespace velmo::calendar

// ---------------------------------------------------------------- saved types and choices

namespace velmo::calendar {

// Overrides join on feed and uid, so one covers a whole series, while saved types also match the
// recurrence id. An event without either is in the map with nullopt; an id that isn't in the table
// is absent.
Result<std::unordered_map<std::int64_t, std::optional<std::string>>> eventTypes(const db::Tx& tx,
                                                                                const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, std::optional<std::string>> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.Query(
      "SELECT e.id, o.feed_id IS NOT NULL, o.type_key, s.type_key FROM calendar_events e "
      "LEFT JOIN calendar_event_type_overrides o ON o.feed_id = e.feed_id AND o.uid = e.uid "
      "LEFT JOIN calendar_event_types s ON s.feed_id = e.feed_id AND s.uid = e.uid "
      "AND s.recurrence_id = coalesce(e.recurrence_id, '') "
      "WHERE e.id IN (SELECT value FROM json_each(?))",
      idList(ids)));
  while (TRY(rows.Next())) {
    std::int64_t id = 0;
    bool chosen = false;
    std::optional<std::string> choice, saved;
    TRY(rows.Scan(id, chosen, choice, saved));
    // An override with a null key is a choice of no type and must still beat the saved one. That
    // is why the query asks whether the row exists instead of testing its key.
    out.emplace(id, chosen ? choice : saved);
  }
  return out;
}

// An empty string in the result means no type. Ids that feedRuleEvents doesn't return are left
// out, and assignEventTypesBatch then saves them with null.
Result<std::unordered_map<std::int64_t, std::string>> inferFeedTypes(const db::Tx& tx, const typer& t,
                                                                      const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, std::string> out;
  if (ids.empty()) return out;
  const auto read = TRY(feedRuleEvents(tx, ids, *t.owner, t.needsAttendees()));
  std::vector<std::int64_t> marked;
  for (auto id : ids) {
    auto it = read.find(id);
    if (it == read.end()) continue;
    // A matching rule ends the search even when it carries no key.
    if (auto m = t.match(it->second.ev)) {
      out[id] = m->value_or("");
      continue;
    }
    auto [key, decided] = titleType(it->second.title);
    out[id] = key;
    // The title's key is already stored as the fallback. Attendees are consulted only if the title
    // didn't decide and the event is marked complete, since a missing guest could turn a meeting
    // into a one_to_one.
    if (!decided && it->second.complete) marked.push_back(id);
  }
  if (marked.empty()) return out;

  std::vector<attendeeRow> rows;
  auto q = TRY(tx.Query("SELECT event_id, name, name_key, email, organizer FROM calendar_attendees "
                        "WHERE event_id IN (SELECT value FROM json_each(?)) AND type_excluded = 0 "
                        "ORDER BY event_id, position",
                        idList(marked)));
  TRY(readAttendees(q, rows));
  const auto people = TRY(match(tx, rows));
  const auto me = TRY(people::LoadMe(tx));
  // Without a record of the owner no guest can be recognised as the owner, so the keys found so
  // far stand.
  if (!me) return out;
  // The set counts each identity once, so a person listed under two addresses counts once if both
  // match that person. The prefixes keep person ids and addresses from colliding. A guest with
  // neither makes the tally uncertain.
  struct guests {
    std::set<std::string> identities;
    bool owner = false, uncertain = false;
  };
  std::unordered_map<std::int64_t, guests> tally;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    guests& g = tally[rows[i].event];
    if (people[i] == me->ID)
      g.owner = true;
    else if (!people[i].empty())
      g.identities.insert("person:" + people[i]);
    else if (!rows[i].email.empty())
      g.identities.insert("email:" + rows[i].email);
    else
      g.uncertain = true;
  }
  for (auto id : marked) {
    auto it = tally.find(id);
    // The owner must be among the guests and no guest may be uncertain. The owner plus one other
    // gives one_to_one, plus two gives meeting; the owner alone keeps the title's key.
    if (it == tally.end() || !it->second.owner || it->second.uncertain) continue;
    if (it->second.identities.size() == 1)
      out[id] = "one_to_one";
    else if (it->second.identities.size() >= 2)
      out[id] = "meeting";
  }
  return out;
}

// Types up to 500 events that have no saved row and returns how many it picked; 0 tells the
// callers' loops to stop. An empty feedID covers all feeds. masters may be null.
Result<int> assignEventTypesBatch(const db::Tx& tx, const typer& t, std::string_view feedID,
                                  const std::map<std::string, std::optional<std::string>, std::less<>>* masters) {
  struct pick {
    std::int64_t id;
    std::string uid, rid;
  };
  std::vector<pick> picks;
  {
    const std::string sql = fmt::format(
        "SELECT e.id, e.uid, coalesce(e.recurrence_id, '') FROM calendar_events e WHERE {}NOT EXISTS "
        "(SELECT 1 FROM calendar_event_types s WHERE s.feed_id = e.feed_id AND s.uid = e.uid "
        "AND s.recurrence_id = coalesce(e.recurrence_id, '')) ORDER BY e.id LIMIT 500",
        feedID.empty() ? "" : "e.feed_id = ? AND ");
    // The feed is bound only when the SQL text contains its placeholder.
    auto rows = TRY(feedID.empty() ? tx.Query(sql) : tx.Query(sql, feedID));
    while (TRY(rows.Next())) {
      pick p;
      TRY(rows.Scan(p.id, p.uid, p.rid));
      picks.push_back(std::move(p));
    }
  }
  if (picks.empty()) return 0;
  std::unordered_map<std::int64_t, std::optional<std::string>> keys;
  std::vector<std::int64_t> infer;
  for (const auto& p : picks) {
    // A changed occurrence takes the type saved for its series, even a null one, instead of being
    // inferred by itself.
    if (masters && !p.rid.empty())
      if (auto it = masters->find(p.uid); it != masters->end()) {
        keys[p.id] = it->second;
        continue;
      }
    infer.push_back(p.id);
  }
  for (auto& [id, key] : TRY(inferFeedTypes(tx, t, infer)))
    keys[id] = key.empty() ? std::nullopt : std::optional<std::string>(key);
  // The whole batch travels as one JSON array and is inserted by one statement. An event without a
  // type gets a row with a null key: the row marks it as done, and without it the same events
  // would be picked again and the loop would not end.
  std::string list = "[";
  for (const auto& p : picks) {
    if (list.size() > 1) list += ",";
    const auto& k = keys[p.id];
    list += fmt::format("{{\"id\":{},\"key\":{}}}", p.id, k ? "\"" + *k + "\"" : "null");
  }
  list += "]";
  TRY(tx.Exec("INSERT INTO calendar_event_types (feed_id, uid, recurrence_id, type_key) "
              "SELECT e.feed_id, e.uid, coalesce(e.recurrence_id, ''), a.value ->> '$.key' "
              "FROM json_each(?) a JOIN calendar_events e ON e.id = a.value ->> '$.id' "
              "ON CONFLICT DO NOTHING",
              list));
  return int(picks.size());
}

// The series types are read once, before the first batch, so the map holds only those saved
// earlier. Only rows with an empty recurrence id are series types.
Status assignNewEventTypes(const db::Tx& tx, const typer& t, std::string_view feedID) {
  std::map<std::string, std::optional<std::string>, std::less<>> masters;
  {
    auto rows = TRY(tx.Query("SELECT uid, type_key FROM calendar_event_types WHERE feed_id = ? AND recurrence_id = ''",
                             feedID));
    while (TRY(rows.Next())) {
      std::string uid;
      std::optional<std::string> key;
      TRY(rows.Scan(uid, key));
      masters.emplace(std::move(uid), std::move(key));
    }
  }
  while (TRY(assignEventTypesBatch(tx, t, feedID, &masters)) > 0) {
  }
  return {};
}

// Rows go only when no event of the feed has their uid any more; an owner's choice stays while a
// single occurrence is left.
Status pruneEventTypes(const db::Tx& tx, std::string_view feedID) {
  TRY(tx.Exec("DELETE FROM calendar_event_type_overrides WHERE feed_id = ? AND uid NOT IN "
              "(SELECT uid FROM calendar_events WHERE feed_id = ?)",
              feedID, feedID));
  TRY(tx.Exec("DELETE FROM calendar_event_types WHERE feed_id = ? AND uid NOT IN "
              "(SELECT uid FROM calendar_events WHERE feed_id = ?)",
              feedID, feedID));
  return {};
}

// A null typeKey is stored as a row and not as a deletion, so eventTypes can tell a choice of no
// type from no choice.
Status setEventType(const db::Tx& tx, std::string_view feedID, std::string_view uid,
                    const std::optional<std::string>& typeKey) {
  TRY(tx.Exec("INSERT INTO calendar_event_type_overrides (feed_id, uid, type_key) VALUES (?, ?, ?) "
              "ON CONFLICT (feed_id, uid) DO UPDATE SET type_key = excluded.type_key",
              feedID, uid, typeKey));
  return {};
}

// Each batch runs in its own write transaction with a freshly built typer, so batches already
// written stay saved if a later one fails.
Status AssignMissingTypes(const Store& s, const Context& ctx) {
  while (true) {
    int n = 0;
    TRY(s.DB->Write(ctx, [&](db::Tx& tx) -> Status {
      const typer t = TRY(newTyper(s, tx));
      n = TRY(assignEventTypesBatch(tx, t, "", nullptr));
      return {};
    }));
    if (n == 0) return {};
  }
}

namespace {

// Opt separates a type_key that wasn't sent, which is refused, from null, which means no type.
struct typeChoice {
  std::string key, feed_id, date;
  api::Opt<std::string> type_key;
};
// Boost.Describe lists the members here by name, so a new member must be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(typeChoice, (), (key, feed_id, date, type_key))

}  // namespace

void Handlers::SetCalendarEventType(W& w, R& r) {
  typeChoice in;
  if (auto st = api::Decode(r, "event_type", in); !st) return api::Fail(w, r, st.error());
  if (!in.type_key.Set || (!in.type_key.Null && !isEventType(in.type_key.Value)))
    return api::Fail(w, r, fieldError("type_key", "must be a valid type key or null"));
  std::optional<std::string> key;
  if (!in.type_key.Null) key = in.type_key.Value;
  // The key, feed and date must name an occurrence before anything is written. The choice is then
  // stored under that event's UID, so it applies to the whole series.
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) -> Status {
    auto found = TRY(namedOccurrence(*S, tx, in.key, in.feed_id, in.date));
    return setEventType(tx, in.feed_id, found.occ.Event->UID, key);
  });
}

}  // namespace velmo::calendar
