// What the calendar lends the rest of the server to read: the events of a
// span of days, a person's meetings, the assistants' tools and the
// references notes keep to events, with the owner's entries as the range
// reads see them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/models/calendar.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "calendar/internal.hpp"

namespace velmo::tools {
class Tool;
}

namespace velmo::calendar {

// A note's stored reference to an event: an own entry (EntryID), or a feed
// occurrence (FeedID, UID and Instance, which may be empty); with the title
// and start it had when linked.
struct EventRef {
  std::string LinkKey, EntryID, FeedID, UID, Instance, Title;
  bool AllDay = false;
  std::int64_t StartsAt = 0;  // Unix ms; 0 for an all-day event
  std::string StartOn;        // YYYY-MM-DD
};

// One stored own entry.
struct entry {
  std::string id, title, startOn;
  bool allDay = false;
  std::optional<std::int64_t> startsAt, endsAt;
  std::optional<std::string> zone, location, notes;
  std::int64_t created = 0, updated = 0;
  std::optional<std::int64_t> deletedAt, depositedAt;
  std::optional<std::string> depositSource, typeKey;
  bool typeChosen = false;

  // The entry as a range read's event, and whether it falls inside the days
  // (all day) or the window (timed).
  std::pair<api::CalendarEvent, bool> event(std::chrono::sys_days first, std::chrono::sys_days last, Time start,
                                            Time end) const;
};

// The live entry, or 404.
Result<entry> loadEntry(const db::Tx& tx, std::string_view id);
// The live entries inside the days and the window, as events.
Result<std::vector<api::CalendarEvent>> entryOccurrences(const db::Tx& tx, std::chrono::sys_days first,
                                                          std::chrono::sys_days last, Time start, Time end);
// The feed events with the entries merged in, in the one order of events.
std::vector<api::CalendarEvent> withEntries(std::vector<api::CalendarEvent> events,
                                            std::vector<api::CalendarEvent> entries, const Zone& zone);
// Whether any feed or live own entry exists.
Result<bool> Started(const db::Tx& tx);

// The heeded events of the days with the owner's entries merged in.
Result<std::vector<api::CalendarEvent>> eventsOn(const Store& s, const db::Tx& tx, std::chrono::sys_days first,
                                                 std::chrono::sys_days last);
// Record id to display name for the feeds and people the events name, and
// "velmo" when an own entry is among them.
Result<std::map<std::string, std::string>> EventNames(const db::Tx& tx, const std::vector<api::CalendarEvent>& events);

// The stored events over [start, end) with an attendee matched to the person.
Result<std::vector<std::int64_t>> meetingEvents(const db::Tx& tx, const std::string& person,
                                                const std::vector<std::string>& emails, const std::string& sortKey,
                                                Time start, Time end);
// A person's meetings on the days from `first` to `last`, at most `limit`
// (the first not over and those after, or else the last ones), and whether
// there were more; `upcoming` leaves out those that are over.
Result<std::pair<std::vector<api::CalendarEvent>, bool>> meetings(const Store& s, const db::Tx& tx,
                                                                  const std::string& person,
                                                                  std::chrono::sys_days first, bool upcoming,
                                                                  int limit, std::chrono::sys_days last);
// A person's meetings from today to 60 days ahead that are not over.
Result<std::pair<std::vector<api::CalendarEvent>, bool>> Meetings(const Store& s, const db::Tx& tx,
                                                                  const std::string& person, int limit);

// The name of the built-in calendar of the owner's entries.
inline constexpr std::string_view kBuiltInName = "My Velmo Calendar";

// The day's heeded events for Today, without the feeds hidden from Today
// (and the own entries while the built-in calendar is), and their names.
Result<std::pair<std::vector<api::CalendarEvent>, std::map<std::string, std::string>>> TodaysEvents(
    const Store& s, const db::Tx& tx, std::chrono::sys_days day);

// Desktop alerts: feed id to alert_minutes of every alerting feed, and the
// alerts falling from 2 minutes ago to 12 hours ahead, earliest first.
Result<std::map<std::string, std::int64_t>> alertMinutes(const db::Tx& tx);
Result<std::vector<api::CalendarAlert>> Alerts(const Store& s, const db::Tx& tx);

// One hit of event search, with its calendar's name and colour.
struct FoundEvent {
  api::CalendarEvent Event;
  std::string Calendar, Color;
};
// Feed id to the feed's name and colour; the empty id is the built-in calendar.
Result<std::map<std::string, std::pair<std::string, std::string>>> calendarNames(const db::Tx& tx);
// Whether every query word starts a word of the event's title or location.
bool wordStarts(const std::vector<std::string>& query, const api::CalendarEvent& e);
// Whole minutes between now and the event's span; 0 while it runs.
std::int64_t distance(Time now, const Zone& zone, const api::CalendarEvent& e);
// At most `limit` shown, not ignored events matching the folded query: on
// the day given in the range view's order, else within a week of today,
// nearest to now first.
Result<std::vector<FoundEvent>> SearchEvents(const Store& s, const db::Tx& tx, std::string_view folded,
                                             std::optional<std::chrono::sys_days> day, int limit);

// The assistants' tools, list_events then list_person_meetings.
std::vector<tools::Tool> Tools(const Store& s);

// A note's reference to an event: checked, or a validation error on
// "event"; the event it names now, or none when it is gone; how many
// attendees other than the owner it has, and whether it still exists.
Result<EventRef> LinkRef(const Store& s, const db::Tx& tx, std::string_view entryID, std::string_view feedID,
                         std::string_view key, std::string_view day);
Result<std::optional<api::CalendarEvent>> Linked(const Store& s, const db::Tx& tx, const EventRef& ref);
Result<std::pair<int, bool>> LinkedOthers(const Store& s, const db::Tx& tx, const EventRef& ref);
// The shown occurrence a feed reference names now, or none.
Result<std::optional<foundOccurrence>> linkedOccurrence(const db::Tx& tx, const Zone& z, const EventRef& ref);

}  // namespace velmo::calendar
