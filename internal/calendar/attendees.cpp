// Occurrences as the API's calendar events, with their first ten attendees
// matched to people.
#include <unordered_map>
#include <unordered_set>

#include "api/models/shared.gen.hpp"
#include "calendar/internal.hpp"
#include "calendar/types.hpp"
#include "people/people.hpp"

namespace velmo::calendar {
namespace {

// Takes the day in UTC and applies no zone. Flooring keeps times before 1970 on their own day,
// where truncation would move them to the next.
api::Date dateOf(Time t) { return api::Date(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t))); }

}  // namespace

// Writes ids as a JSON array, so 4 and 9 become [4,9]. json_each unpacks it in SQL, which lets a
// list of any length travel as one bound value.
std::string idList(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

// The query must select event, name, name key, email and organizer in this order. Null texts
// become empty ones, which match takes as nothing to look up.
Status readAttendees(db::Rows& q, std::vector<attendeeRow>& rows) {
  while (TRY(q.Next())) {
    attendeeRow r;
    std::optional<std::string> name, key, email;
    TRY(q.Scan(r.event, name, key, email, r.organizer));
    r.name = name.value_or("");
    r.nameKey = key.value_or("");
    r.email = email.value_or("");
    rows.push_back(std::move(r));
  }
  return {};
}

// Gathers the distinct addresses and name keys of all rows, looks them up in one call, then picks
// a person for each row. The result has one entry per row in the same order, empty where nobody
// matched; eventsJSON relies on that.
Result<std::vector<std::string>> match(const db::Tx& tx, const std::vector<attendeeRow>& rows) {
  std::vector<std::string> emails, names;
  std::unordered_set<std::string> seenEmail, seenName;
  auto addEmail = [&](const std::string& e) {
    if (!e.empty() && seenEmail.insert(e).second) emails.push_back(e);
  };
  for (const auto& r : rows) {
    addEmail(r.email);
    // An address found in the name is looked up like an email.
    addEmail(address(r.name));
    if (!r.nameKey.empty() && seenName.insert(r.nameKey).second) names.push_back(r.nameKey);
  }
  people::Attendees found;
  if (!emails.empty() || !names.empty()) found = TRY(people::MatchAttendees(tx, emails, names));
  std::vector<std::string> out;
  out.reserve(rows.size());
  auto in = [](const std::map<std::string, std::string>& m, const std::string& k) -> std::string {
    if (k.empty()) return {};
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  for (const auto& r : rows) {
    // The email decides first, then an address in the name, and the name key only when neither
    // finds anyone.
    std::string id = in(found.ByEmail, r.email);
    if (id.empty()) id = in(found.ByEmail, address(r.name));
    if (id.empty()) id = in(found.ByName, r.nameKey);
    out.push_back(std::move(id));
  }
  return out;
}

// Fills what the occurrence and its event hold. The event pointer must be set; type and attendees
// are added by eventsJSON, which has them from the database.
api::CalendarEvent occurrenceJSON(const Occurrence& o) {
  const Event& e = *o.Event;
  api::CalendarEvent out;
  out.key = o.Key;
  out.link_key = o.LinkKey;
  out.feed_id = o.FeedID;
  out.title = e.Title;
  out.all_day = o.AllDay;
  if (o.AllDay) {
    out.start_on = dateOf(o.StartOn);
    out.end_on = dateOf(o.EndOn);
  } else {
    out.starts_at = api::Time(o.Start);
    out.ends_at = api::Time(o.End);
  }
  out.location = orNull(e.Location);
  out.description = orNull(e.Description);
  out.url = orNull(e.URL);
  // Comes from the event rather than from the rows read, so it can exceed the ten attendees
  // listed.
  out.attendee_count = e.AttendeeCount;
  out.attendee_names = e.AttendeeNames;
  out.rrule = orNull(o.RRule);
  out.repeats = o.Repeats;
  if (o.Repeats) out.series_key = seriesKey(o.FeedID, e.UID);
  if (!o.Ignored.empty()) out.ignored = api::CalendarEventIgnored(o.Ignored);
  if (!e.MeetingProvider.empty())
    out.meeting = api::CalendarMeeting{api::CalendarMeetingProvider(e.MeetingProvider), e.MeetingURL};
  return out;
}

// Gives one event per occurrence in the order received, which Alerts relies on when pairing by
// index. The second list holds each matched person once, in the order first met.
Result<std::pair<std::vector<api::CalendarEvent>, std::vector<std::string>>> eventsJSON(
    const db::Tx& tx, const std::vector<Occurrence>& occ) {
  std::pair<std::vector<api::CalendarEvent>, std::vector<std::string>> out;
  if (occ.empty()) return out;
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  // Repeats of one event share its id, so seven occurrences of a series read its attendees once.
  for (const auto& o : occ)
    if (seen.insert(o.Event->ID).second) ids.push_back(o.Event->ID);

  std::vector<attendeeRow> rows;
  auto q = TRY(tx.Query("SELECT event_id, name, name_key, email, organizer FROM calendar_attendees "
                        "WHERE event_id IN (SELECT value FROM json_each(?)) AND position < 10 "
                        "ORDER BY event_id, position",
                        idList(ids)));
  TRY(readAttendees(q, rows));
  const auto people = TRY(match(tx, rows));
  std::unordered_map<std::int64_t, std::vector<api::CalendarAttendee>> byEvent;
  std::unordered_set<std::string> seenPeople;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    api::CalendarAttendee a;
    // Someone invited without a name is shown by email address.
    a.name = r.name.empty() ? r.email : r.name;
    a.email = orNull(r.email);
    a.organizer = r.organizer;
    a.person_id = orNull(people[i]);
    if (!people[i].empty() && seenPeople.insert(people[i]).second) out.second.push_back(people[i]);
    byEvent[r.event].push_back(std::move(a));
  }
  const auto types = TRY(eventTypes(tx, ids));
  out.first.reserve(occ.size());
  for (const auto& o : occ) {
    auto ev = occurrenceJSON(o);
    if (auto it = types.find(o.Event->ID); it != types.end()) ev.type_key = it->second;
    // Copied, not moved, because later occurrences of the same event need the list too.
    if (auto it = byEvent.find(o.Event->ID); it != byEvent.end()) ev.attendees = it->second;
    out.first.push_back(std::move(ev));
  }
  return out;
}

}  // namespace velmo::calendar
