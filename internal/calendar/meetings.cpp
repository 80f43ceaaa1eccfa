// A person's meetings: the occurrences of feed events with an attendee
// matched to that person.
#include <algorithm>
#include <unordered_set>

#include "api/answer.hpp"
#include "api/models/calendar.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "calendar/handlers.hpp"
#include "calendar/reads.hpp"
#include "people/people.hpp"

namespace velmo::calendar {

using namespace std::chrono;

namespace {

// An all-day occurrence counts from midnight of its first day in the zone, which puts it on one
// time line with timed ones for sorting.
Time starts(const Occurrence& o, const calendar::Zone& zone) {
  return o.AllDay ? midnight(sys_days(floor<days>(o.StartOn)), zone) : o.Start;
}

// Both comparisons are strict: an all-day occurrence whose EndOn is today isn't over yet, nor is a
// timed one that ends exactly now.
bool over(const Occurrence& o, sys_days today, Time now) {
  return o.AllDay ? sys_days(floor<days>(o.EndOn)) < today : o.End < now;
}

struct meetingsMeta {
  std::int64_t limit = 0;
  bool has_more = false;
};
// Generic code sees only the members listed here, so a new field has to be added to this list too.
BOOST_DESCRIBE_STRUCT(meetingsMeta, (), (limit, has_more))
struct meetingsResponse {
  std::vector<api::CalendarEvent> data;
  meetingsMeta meta;
};
BOOST_DESCRIBE_STRUCT(meetingsResponse, (), (data, meta))

}  // namespace

// Returns the ids of events in the window with an attendee matched to the person, each id once, in
// the order the rows were read. The keys only narrow the search; match decides for each attendee
// row.
Result<std::vector<std::int64_t>> meetingEvents(const db::Tx& tx, const std::string& person,
                                                const std::vector<std::string>& emails, const std::string& sortKey,
                                                Time start, Time end) {
  auto found = TRY(people::MatchAttendees(tx, emails, sortKey.empty() ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{sortKey}));
  std::vector<std::string> byEmail, byName;
  // An email that resolves to someone else, or to nobody, is left out of the search.
  for (const auto& e : emails)
    if (auto it = found.ByEmail.find(e); it != found.ByEmail.end() && it->second == person) byEmail.push_back(e);
  // Name keys are searched for the person's emails too, so an attendee whose name key is an
  // address is found as well.
  byName = byEmail;
  if (auto it = found.ByName.find(sortKey); !sortKey.empty() && it != found.ByName.end() && it->second == person)
    byName.push_back(sortKey);

  std::vector<attendeeRow> rows;
  for (auto [column, list] : {std::pair<std::string_view, const std::vector<std::string>*>{"email", &byEmail},
                              {"name_key", &byName}}) {
    if (list->empty()) continue;
    // The column name is formatted into the SQL, which is sound only because it comes from the two
    // literals above; the values are bound. The inner query takes events that begin before end and
    // either end after start or have no end (a NULL range_to), and the outer one reads their
    // matching attendees.
    auto q = TRY(tx.Query(
        fmt::format("SELECT a.event_id, a.name, a.name_key, a.email, a.organizer FROM calendar_attendees a "
                    "WHERE a.{0} IN (SELECT value FROM json_each(?1)) AND a.event_id IN ("
                    "SELECT DISTINCT b.event_id FROM calendar_attendees b JOIN calendar_events e ON e.id = b.event_id "
                    "WHERE b.{0} IN (SELECT value FROM json_each(?1)) AND e.range_from < ?2 "
                    "AND (e.range_to IS NULL OR e.range_to > ?3) LIMIT 20000)",
                    column),
        *jsonList(*list), end, start));
    TRY(readAttendees(q, rows));
  }
  // matched runs parallel to rows, so rows must not be reordered or filtered between this call and
  // the loop below.
  const auto matched = TRY(match(tx, rows));
  std::vector<std::int64_t> out;
  // One event can come up through both columns or through several attendees; seen keeps its first
  // row only.
  std::unordered_set<std::int64_t> seen;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (matched[i] == person && seen.insert(rows[i].event).second) out.push_back(rows[i].event);
  return out;
}

// Returns the person's occurrences from first to last, both days included, and whether there were
// more than limit. With upcoming set, those already over are dropped; without it they stay, and
// the cut below is placed around now.
Result<std::pair<std::vector<api::CalendarEvent>, bool>> meetings(const Store& s, const db::Tx& tx,
                                                                  const std::string& person, sys_days first,
                                                                  bool upcoming, int limit, sys_days last) {
  auto keys = TRY(people::MatchKeys(tx, person));
  const calendar::Zone* z = TRY(s.zone(tx));
  // The end is midnight after the last day, so that day is covered whole.
  const Time start = midnight(first, *z), end = midnight(last + days(1), *z);
  auto ids = TRY(meetingEvents(tx, person, keys.Emails, keys.SortKey, start, end));
  std::pair<std::vector<api::CalendarEvent>, bool> out;
  if (ids.empty()) return out;
  const std::string list = idList(ids);
  const db::Arg args[] = {db::Arg(list)};
  auto stored = TRY(eventsWhere(tx, "{0}.id IN (SELECT value FROM json_each(?))", args));
  // The masters of matched overrides, so their series expand whole.
  auto masters = TRY(eventsWhere(
      tx,
      "{0}.recurrence_id IS NULL AND EXISTS (SELECT 1 FROM calendar_events o WHERE o.id IN "
      "(SELECT value FROM json_each(?)) AND o.recurrence_id IS NOT NULL AND o.feed_id = {0}.feed_id AND o.uid = {0}.uid)",
      args));
  // A master can be matched in its own right and already be in stored; adding it twice would
  // expand its series twice.
  std::unordered_set<std::int64_t> have;
  for (const auto& fe : stored) have.insert(fe.Event.ID);
  for (auto& m : masters)
    if (have.insert(m.Event.ID).second) stored.push_back(std::move(m));
  work w{kReadWork};
  auto occ = TRY(expandHeeded(tx, stored, Time(first), *z, w, Time(last)));
  // Running out of work units isn't an error: the answer goes out with what was expanded, and the
  // log tells of the gap.
  if (w.units <= 0) s.Log.Warn("calendar: a person's meetings reached the read limit; some repeats are left out",
                                    {{"person", person}});
  // Masters loaded only for their overrides must not show up themselves. If the person attends
  // just one moved instance of a weekly series, the series is expanded but only that instance
  // stays.
  const std::unordered_set<std::int64_t> wanted(ids.begin(), ids.end());
  const Time now = tx.Now();
  // Today is the date in the zone, not in UTC: at 23:30 UTC in winter it is already tomorrow in
  // Berlin.
  const sys_days today = sys_days(floor<days>(z->Local(floor<seconds>(now)).time_since_epoch()));
  std::erase_if(occ, [&](const Occurrence& o) {
    return !wanted.contains(o.Event->ID) || (upcoming && over(o, today, now));
  });
  // At the same start all-day occurrences go first, and other ties keep the order of the
  // expansion.
  std::stable_sort(occ.begin(), occ.end(), [&](const Occurrence& a, const Occurrence& b) {
    const Time sa = starts(a, *z), sb = starts(b, *z);
    if (sa != sb) return sa < sb;
    return a.AllDay && !b.AllDay;
  });
  // Taken before the cut, since afterwards the size equals limit.
  out.second = occ.size() > std::size_t(limit);
  if (out.second) {
    std::size_t from = 0;
    while (from < occ.size() && over(occ[from], today, now)) ++from;
    // Too few left after the past ones, so the slice moves back to stay full. With 10 occurrences,
    // a limit of 5 and the first 8 over, from goes from 8 back to 5 and the last five are
    // returned.
    if (occ.size() - from < std::size_t(limit)) from = occ.size() - limit;
    occ = std::vector<Occurrence>(occ.begin() + from, occ.begin() + from + limit);
  }
  out.first = TRY(eventsJSON(tx, occ)).first;
  return out;
}

Result<std::pair<std::vector<api::CalendarEvent>, bool>> Meetings(const Store& s, const db::Tx& tx,
                                                                  const std::string& person, int limit) {
  const calendar::Zone* z = TRY(s.zone(tx));
  // The window is counted from the local date, the same way meetings works out today.
  const sys_days today = sys_days(floor<days>(z->Local(floor<seconds>(tx.Now())).time_since_epoch()));
  return meetings(s, tx, person, today, true, limit, today + days(60));
}

void Handlers::ListPersonMeetings(W& w, R& r, std::string id, api::ListPersonMeetingsParams p) {
  // The limit is checked before the read begins and before it is narrowed to int.
  const std::int64_t limit = p.limit.value_or(5);
  if (limit < 1 || limit > 20) return api::Fail(w, r, api::ParamError("limit", "must be a whole number from 1 to 20"));
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<meetingsResponse> {
    auto [events, more] = TRY(Meetings(*S, tx, id, int(limit)));
    return meetingsResponse{std::move(events), {limit, more}};
  });
}

}  // namespace velmo::calendar
