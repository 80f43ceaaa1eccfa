// The cache of a feed's events: replacing a feed's rows and their
// participants, and selecting stored rows by a condition or a window.
#include <deque>
#include <unordered_map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "calendar/internal.hpp"
#include "calendar/types.hpp"
#include "text/text.hpp"

namespace velmo::calendar {
namespace {

// The order is shared by three places: this list, the arguments bound in replaceEvents and the
// Scan in eventsWhere, which reads the row id first. A column added or moved here must change in
// all three, or values land in the wrong fields.
constexpr std::string_view kColumns[] = {
    "feed_id",     "uid",          "recurrence_id",    "cancelled",   "all_day",        "start_on",
    "end_on",      "starts_at",    "zone",             "duration_ms", "rrule",          "rdates",
    "exdates",     "range_from",   "range_to",         "title",       "location",       "description",
    "url",         "meeting_provider", "meeting_url",  "attendee_count", "attendee_names", "attendees_complete"};
// Limits the values bound by one statement: 200 rows of 24 columns are 4800, and 500 participants
// of 7 columns are 3500.
constexpr std::size_t kEventsPerInsert = 200;
constexpr std::size_t kAttendeesPerInsert = 500;

// NULL for an empty text. The argument points into `s`, which must outlive it.
db::Arg nonEmpty(const std::string& s) { return s.empty() ? db::Arg(nullptr) : db::Arg(s); }

// "(?, ?, ...)" repeated `rows` times for `width` values each.
std::string marks(std::size_t rows, std::size_t width) {
  std::string one = "(";
  for (std::size_t i = 0; i < width; ++i) one += i ? ", ?" : "?";
  one += ")";
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) out += (i ? ", " : "") + one;
  return out;
}

}  // namespace

// An empty list becomes NULL rather than "[]". eventsWhere depends on this, as it takes a non-NULL
// rdates to mean that the event recurs.
std::optional<std::string> jsonList(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return boost::json::serialize(a);
}

std::vector<std::string> fromJSON(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    // One item that is not a string discards the whole list, including the items already read.
    // NULL, malformed text and anything but an array also give an empty list.
    if (!item.is_string()) return {};
    out.emplace_back(item.as_string());
  }
  return out;
}

std::string prefixed(std::string_view alias) {
  std::string out;
  for (auto c : kColumns) out += fmt::format("{}{}.{}", out.empty() ? "" : ", ", alias, c);
  return out;
}

// Runs after the feed's events are inserted, because it reads their new row ids back and matches
// them to the events by uid and recurrence id.
Status insertAttendees(const db::Tx& tx, std::string_view feedID, const std::vector<Event>& events) {
  std::unordered_map<std::string, std::int64_t> ids;
  auto rows = TRY(tx.Query("SELECT id, uid, coalesce(recurrence_id, '') FROM calendar_events WHERE feed_id = ?", feedID));
  while (TRY(rows.Next())) {
    std::int64_t id;
    std::string uid, rid;
    TRY(rows.Scan(id, uid, rid));
    // The zero character keeps the two parts apart; without it "ab" with "c" and "a" with "bc"
    // would share a key.
    ids.emplace(uid + '\0' + rid, id);
  }
  // A deque, because adding at its end leaves earlier strings where they are. A vector would move
  // them as it grows and leave the arguments pointing at freed memory.
  std::deque<std::string> keys;  // the folded names the arguments point into
  std::vector<db::Arg> args;
  std::size_t pending = 0;
  auto flush = [&]() -> Status {
    if (pending == 0) return {};
    TRY(tx.ExecArgs("INSERT INTO calendar_attendees (event_id, position, name, name_key, email, organizer, "
                    "type_excluded) VALUES " + marks(pending, 7),
                    args));
    // Cleared only after the statement has run, since the arguments point into keys.
    args.clear();
    keys.clear();
    pending = 0;
    return {};
  };
  for (const auto& e : events) {
    auto it = ids.find(e.UID + '\0' + e.RecurrenceID);
    if (it == ids.end()) continue;
    for (std::size_t i = 0; i < e.Attendees.size(); ++i) {
      const Attendee& a = e.Attendees[i];
      const std::string& key = keys.emplace_back(a.Name.empty() ? std::string() : text::Fold(a.Name));
      args.emplace_back(it->second);
      args.emplace_back(std::int64_t(i));
      args.emplace_back(a.Name.empty() ? db::Arg(nullptr) : db::Arg(a.Name));
      args.emplace_back(key.empty() ? db::Arg(nullptr) : db::Arg(key));
      args.emplace_back(a.Email.empty() ? db::Arg(nullptr) : db::Arg(a.Email));
      args.emplace_back(a.Organizer);
      args.emplace_back(a.TypeExcluded);
      // A full batch is written at once and the last flush takes the rest. With nothing pending,
      // flush returns early, as an INSERT without rows is not valid SQL.
      if (++pending == kAttendeesPerInsert) TRY(flush());
    }
  }
  return flush();
}

// The order matters: old rows go first, participants need the new row ids, and type assignment and
// pruning then work on the new set. A failure after the delete leaves the feed half replaced
// inside the transaction, so the caller must not commit it.
Status Store::replaceEvents(const db::Tx& tx, std::string_view feedID, const std::vector<Event>& events) const {
  TRY(tx.Exec("DELETE FROM calendar_events WHERE feed_id = ?", feedID));
  std::string columns;
  for (auto c : kColumns) columns += fmt::format("{}{}", columns.empty() ? "" : ", ", c);
  for (std::size_t from = 0; from < events.size(); from += kEventsPerInsert) {
    // 450 events are written as batches of 200, 200 and 50.
    const std::size_t n = std::min(kEventsPerInsert, events.size() - from);
    std::deque<std::optional<std::string>> lists;  // the JSON texts the arguments point into
    std::vector<db::Arg> args;
    args.reserve(n * std::size(kColumns));
    for (std::size_t i = from; i < from + n; ++i) {
      const Event& e = events[i];
      args.emplace_back(feedID);
      args.emplace_back(e.UID);
      args.emplace_back(nonEmpty(e.RecurrenceID));
      args.emplace_back(e.Cancelled);
      args.emplace_back(e.AllDay);
      args.emplace_back(nonEmpty(e.StartOn));
      args.emplace_back(nonEmpty(e.EndOn));
      // An all-day event is described by its dates alone, so instant, zone and duration are NULL.
      // eventsWhere reads them back as 0 and an empty text.
      if (e.AllDay) {
        args.emplace_back(nullptr);
        args.emplace_back(nullptr);
        args.emplace_back(nullptr);
      } else {
        args.emplace_back(e.StartsAt);
        args.emplace_back(nonEmpty(e.Zone));
        args.emplace_back(e.DurationMS);
      }
      args.emplace_back(nonEmpty(e.RRule));
      args.emplace_back(lists.emplace_back(jsonList(e.RDates)));
      args.emplace_back(lists.emplace_back(jsonList(e.ExDates)));
      args.emplace_back(e.RangeFrom);
      args.emplace_back(e.RangeTo);
      args.emplace_back(e.Title);
      args.emplace_back(nonEmpty(e.Location));
      args.emplace_back(nonEmpty(e.Description));
      args.emplace_back(nonEmpty(e.URL));
      args.emplace_back(nonEmpty(e.MeetingProvider));
      args.emplace_back(nonEmpty(e.MeetingURL));
      args.emplace_back(std::int64_t(e.AttendeeCount));
      args.emplace_back(lists.emplace_back(jsonList(e.AttendeeNames)));
      args.emplace_back(e.AttendeesComplete);
    }
    TRY(tx.ExecArgs(fmt::format("INSERT INTO calendar_events ({}) VALUES {}", columns, marks(n, std::size(kColumns))),
                    args));
  }
  TRY(insertAttendees(tx, feedID, events));
  const typer t = TRY(newTyper(*this, tx));
  TRY(assignNewEventTypes(tx, t, feedID));
  TRY(pruneHidden(tx, feedID));
  TRY(pruneIgnored(tx, feedID));
  return pruneEventTypes(tx, feedID);
}

// The first half selects rows that meet the condition themselves. The second adds the changed
// instances of a recurring event whose main row meets it, even when the instance does not: one
// moved from this week to next month is still needed, so that its original slot is not shown.
// UNION drops rows found by both halves. The condition is a format string in which {0} is the
// table alias.
Result<std::vector<FeedEvent>> eventsWhere(const db::Tx& tx, std::string_view condition, std::span<const db::Arg> args) {
  const std::string sql = fmt::format(
      "SELECT e.id, {} FROM calendar_events e WHERE {} "
      "UNION "
      "SELECT o.id, {} FROM calendar_events o JOIN calendar_events m ON m.feed_id = o.feed_id AND m.uid = o.uid "
      "WHERE o.recurrence_id IS NOT NULL AND m.recurrence_id IS NULL AND (m.rrule IS NOT NULL OR m.rdates IS NOT NULL) "
      "AND ({})",
      prefixed("e"), fmt::format(fmt::runtime(condition), "e"), prefixed("o"), fmt::format(fmt::runtime(condition), "m"));
  // The condition appears twice in the statement, so its arguments are bound twice, in the same
  // order.
  std::vector<db::Arg> both(args.begin(), args.end());
  both.insert(both.end(), args.begin(), args.end());
  auto rows = TRY(tx.QueryArgs(sql, both));
  std::vector<FeedEvent> out;
  while (TRY(rows.Next())) {
    FeedEvent fe;
    Event& e = fe.Event;
    std::optional<std::string> rid, startOn, endOn, zone, rrule, rdates, exdates, location, description, url, provider,
        meetingURL, names;
    std::optional<std::int64_t> startsAt, duration, rangeTo;
    TRY(rows.Scan(e.ID, fe.FeedID, e.UID, rid, e.Cancelled, e.AllDay, startOn, endOn, startsAt, zone, duration, rrule,
                  rdates, exdates, e.RangeFrom, rangeTo, e.Title, location, description, url, provider, meetingURL,
                  e.AttendeeCount, names, e.AttendeesComplete));
    e.RecurrenceID = rid.value_or("");
    e.StartOn = startOn.value_or("");
    e.EndOn = endOn.value_or("");
    e.StartsAt = startsAt.value_or(0);
    e.Zone = zone.value_or("");
    e.DurationMS = duration.value_or(0);
    e.RRule = rrule.value_or("");
    e.RDates = fromJSON(rdates);
    e.ExDates = fromJSON(exdates);
    // Stays optional, unlike the other fields, because NULL means a range without end and 0 would
    // be a real instant.
    e.RangeTo = rangeTo;
    e.Location = location.value_or("");
    e.Description = description.value_or("");
    e.URL = url.value_or("");
    e.MeetingProvider = provider.value_or("");
    e.MeetingURL = meetingURL.value_or("");
    e.AttendeeNames = fromJSON(names);
    out.push_back(std::move(fe));
  }
  return out;
}

Result<std::vector<FeedEvent>> eventsBetween(const db::Tx& tx, Time from, Time to) {
  // The upper bound comes first, as in the condition. Both comparisons are strict, so an event
  // that ends exactly at `from` or begins exactly at `to` is left out.
  const db::Arg args[] = {db::Arg(to), db::Arg(from)};
  return eventsWhere(tx, "{0}.range_from < ? AND ({0}.range_to IS NULL OR {0}.range_to > ?)", args);
}

}  // namespace velmo::calendar
