// The calendar's assistant tool list_events, and the reader of a span of
// days that it and the day's events share.
#include <fmt/format.h>

#include <map>

#include "api/models/shared.gen.hpp"
#include "calendar/entries.hpp"
#include "calendar/reads.hpp"
#include "people/people.hpp"
#include "tools/tools.hpp"

namespace velmo::calendar {

using namespace std::chrono;

namespace {

// Answers two assistant tools with JSON, each from one read transaction. list_events reads a span
// of days through eventsOn, which joins feed occurrences and the owner's own entries, then drops
// unwanted types. list_person_meetings takes its events from meetings instead, but shares the day
// parsing, the range check and the name lookup. TodaysEvents uses the same span reader for a
// single day and leaves out hidden calendars. An error from a step wrapped in TRY ends the call
// and goes back to the caller.
struct ListEventsArgs {
  api::Omittable<std::string> event_types;
  std::string from, to;
};
// Boost.Describe sees just the fields listed here, so a new argument has to be added to this list
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(ListEventsArgs, (), (event_types, from, to))

struct ListPersonMeetingsArgs {
  std::string person_id;
  api::Omittable<std::string> from, to;
};
BOOST_DESCRIBE_STRUCT(ListPersonMeetingsArgs, (), (person_id, from, to))

Result<sys_days> parseDay(std::string_view name, std::string_view text) {
  auto d = parseDate(text);
  if (!d) return Fail(tools::invalid({{std::string(name), {"must be a date, YYYY-MM-DD"}}}));
  return *d;
}

// n counts both end days. With n = 31, 1 to 31 January is a difference of 30 and passes; 1 January
// to 1 February is 31 and is refused. The order test comes first because a negative difference
// would pass the second one.
Status checkRange(sys_days first, sys_days last, int n) {
  if (last < first) return Fail(tools::invalid({{"to", {"must be on or after from"}}}));
  if (last - first >= days(n))
    return Fail(tools::invalid({{"to", {fmt::format("must be at most {} days after from, counting both", n)}}}));
  return {};
}

}  // namespace

// Both days are included, and one day is read by passing it twice. The length of the span isn't
// checked here; the tools do that with checkRange before calling.
Result<std::vector<api::CalendarEvent>> eventsOn(const Store& s, const db::Tx& tx, sys_days first, sys_days last) {
  const calendar::Zone* z = TRY(s.zone(tx));
  // The end is the midnight after the last day, worked out in the owner's zone rather than by
  // adding 24 hours, so a day on which the clocks change is covered whole.
  const Time start = midnight(first, *z), end = midnight(last + days(1), *z);
  auto stored = TRY(eventsBetween(tx, start, end));
  // The budget for expanding repeats. When it runs out the read still succeeds with what was
  // found, and the warning below is the sign that the list is short.
  work w{kReadWork};
  auto occ = TRY(expandHeeded(tx, stored, Time(first), *z, w, Time(last)));
  if (w.units <= 0)
    s.Log.Warn("calendar: a read reached its limit; some repeats are left out",
               {{"from", formatDate(first)}, {"to", formatDate(last)}});
  auto events = TRY(eventsJSON(tx, occ)).first;
  // Entries get the range in both forms, as dates and as instants, since an entry may be all day
  // or have a start time.
  auto entries = TRY(entryOccurrences(tx, first, last, start, end));
  return withEntries(std::move(events), std::move(entries), *z);
}

// Feed ids, person ids and the built-in calendar's key share one map, so a reader can look up each
// id the same way. Repeated feed ids in the list do no harm: IN returns a calendar's row once.
Result<std::map<std::string, std::string>> EventNames(const db::Tx& tx, const std::vector<api::CalendarEvent>& events) {
  std::vector<std::string> feeds, persons;
  bool own = false;
  for (const auto& e : events) {
    if (e.feed_id) feeds.push_back(*e.feed_id);
    else own = true;
    for (const auto& a : e.attendees)
      if (a.person_id) persons.push_back(*a.person_id);
  }
  auto names = TRY(people::Names(tx, persons));
  // The built-in calendar is named only when one of the events has no feed_id, which marks it as
  // the owner's own.
  if (own) names["velmo"] = kBuiltInName;
  if (!feeds.empty()) {
    auto rows = TRY(tx.Query("SELECT id, name FROM calendar_feeds WHERE id IN (SELECT value FROM json_each(?))",
                             *jsonList(feeds)));
    while (TRY(rows.Next())) {
      std::string id, name;
      TRY(rows.Scan(id, name));
      names[id] = std::move(name);
    }
  }
  return names;
}

// Hidden calendars are removed before the names are gathered, so the map holds no calendar or
// person that only a hidden event would have brought.
Result<std::pair<std::vector<api::CalendarEvent>, std::map<std::string, std::string>>> TodaysEvents(
    const Store& s, const db::Tx& tx, sys_days day) {
  auto events = TRY(eventsOn(s, tx, day, day));
  const auto hidden = TRY(hiddenFromToday(tx));
  const bool ownHidden = TRY(LoadVelmo(tx)).HiddenFromToday;
  std::erase_if(events, [&](const api::CalendarEvent& e) {
    return e.feed_id ? hidden.contains(*e.feed_id) : ownHidden;
  });
  auto names = TRY(EventNames(tx, events));
  return std::pair{std::move(events), std::move(names)};
}

Result<api::RawJSON> listEvents(const Store& s, const db::Tx& tx, const std::string& eventTypes,
                                const std::string& from, const std::string& to) {
  // Unset means every event is kept; a set filter goes through typeKept for each event.
  std::optional<std::vector<std::string>> filter;
  if (!eventTypes.empty()) {
    auto parsed = parseEventTypes(eventTypes);
    if (!parsed) return Fail(tools::invalid({{"event_types", {"must contain event type keys or none"}}}));
    filter = std::move(*parsed);
  }
  const sys_days first = TRY(parseDay("from", from)), last = TRY(parseDay("to", to));
  TRY(checkRange(first, last, 31));
  auto events = TRY(eventsOn(s, tx, first, last));
  // Filtering comes before EventNames so that names covers just the events returned.
  if (filter) std::erase_if(events, [&](const api::CalendarEvent& e) { return !typeKept(*filter, e.type_key); });
  auto names = TRY(EventNames(tx, events));
  const calendar::Zone* z = TRY(s.zone(tx));
  // The transaction's clock is turned into local time and cut to the day: 19:00 UTC on the 10th is
  // already the 11th in Auckland.
  const std::string today = formatDate(sys_days(floor<days>(z->Local(floor<seconds>(tx.Now())).time_since_epoch())));
  // Doubled braces print as single ones. Marshalled values bring their own quotes, while today is
  // a bare date and is quoted in the template.
  return api::RawJSON(fmt::format(R"({{"from":{},"to":{},"today":"{}","time_zone":{},"events":{},"names":{}}})",
                                  TRY(api::json::Marshal(from)), TRY(api::json::Marshal(to)), today,
                                  TRY(api::json::Marshal(z->Name())), TRY(api::json::Marshal(events)),
                                  TRY(api::json::Marshal(names))));
}

// A missing or empty bound falls back to its default by itself. With today 2027-03-10 the range is
// 2027-02-08 to 2027-05-09, 91 days counting both, which fits the limit of 92. Giving only a from
// far in the past can therefore fail the range check against the default to.
Result<api::RawJSON> listPersonMeetings(const Store& s, const db::Tx& tx, const ListPersonMeetingsArgs& a) {
  const calendar::Zone* z = TRY(s.zone(tx));
  const sys_days today = sys_days(floor<days>(z->Local(floor<seconds>(tx.Now())).time_since_epoch()));
  sys_days first = today - days(30), last = today + days(60);
  if (!a.from.value_or("").empty()) first = TRY(parseDay("from", *a.from));
  if (!a.to.value_or("").empty()) last = TRY(parseDay("to", *a.to));
  TRY(checkRange(first, last, 92));
  auto [events, more] = TRY(meetings(s, tx, a.person_id, first, false, 50, last));
  auto names = TRY(EventNames(tx, events));
  // The dates come from the resolved days, not from the arguments, because either argument may
  // have been left out.
  return api::RawJSON(fmt::format(
      R"({{"from":"{}","to":"{}","today":"{}","time_zone":{},"events":{},"has_more":{},"names":{}}})",
      formatDate(first), formatDate(last), formatDate(today), TRY(api::json::Marshal(z->Name())),
      TRY(api::json::Marshal(events)), more, TRY(api::json::Marshal(names))));
}

// The handlers keep a pointer to the store, so the store must outlive the returned tools.
std::vector<tools::Tool> Tools(const Store& store) {
  const Store* s = &store;
  auto list = tools::New<ListEventsArgs>(
      "list_events", "List calendar events",
      "Events from the owner's calendars between two dates: title, times (UTC, or dates for all-day events), "
      "location, description, meeting link and attendees, each matched to a person the owner knows where possible "
      "(person_id), and the calendar it's in (feed_id; null with entry_id set for the owner's own events, on the "
      "calendar names gives as \"velmo\"); names maps them to names. Dates are in the owner's time_zone; `today` is "
      "the owner's date now. For one person's meetings use list_person_meetings.",
      {{"event_types",
        "Optional comma-separated event type keys (from vocabulary), or none for untyped events; matches any."},
       {"from", "The first day, YYYY-MM-DD, in the owner's time zone."},
       {"to", "The last day, YYYY-MM-DD, at most 31 days after from counting both."}},
      [s](const Context&, const db::Tx& tx, const ListEventsArgs& a) {
        return listEvents(*s, tx, a.event_types.value_or(""), a.from, a.to);
      });
  auto meetings = tools::New<ListPersonMeetingsArgs>(
      "list_person_meetings", "List a person's meetings",
      "Calendar events with one person among the attendees, past and upcoming, soonest first: by default from 30 "
      "days ago to 60 days ahead. Up to 50; has_more says there were others in the range (narrow it). Find the "
      "person's id with search or list_people first. Dates are in the owner's time_zone.",
      {{"person_id", "The person's id, from search or list_people."},
       {"from", "The first day, YYYY-MM-DD (default 30 days ago)."},
       {"to", "The last day, YYYY-MM-DD (default 60 days ahead), at most 92 days after from counting both."}},
      [s](const Context&, const db::Tx& tx, const ListPersonMeetingsArgs& a) { return listPersonMeetings(*s, tx, a); });
  // The registry test expects this order, with list_events first.
  return {list, meetings};
}

}  // namespace velmo::calendar
