// The calendar's records: a feed event as stored, its participants, and the
// dated occurrences that expanding stored events for a window gives.
//
// The package is pure so far: the iCalendar reader (ics.hpp), feed time
// zones (zones.hpp), the recurrence-rule expander (rrule.hpp), expansion
// and the keys of occurrences, series and links, online-meeting detection
// and the feed-event reader (internal.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace velmo::calendar {

// One participant of a feed event.
struct Attendee {
  std::string Name;   // from CN, one line, at most 200 characters; may be empty
  std::string Email;  // lower case; may be empty
  bool Organizer = false;
  bool TypeExcluded = false;  // a room, a resource or a non-participant
  bool operator==(const Attendee&) const = default;
};

// One event of a feed as stored: a master (which may repeat), a single
// event, or an override of one instance of a master.
struct Event {
  std::int64_t ID = 0;        // the stored row; 0 when freshly read
  std::string UID;
  std::string RecurrenceID;   // empty, or the instance key an override replaces
  bool Cancelled = false;     // an override that cancels its instance
  bool AllDay = false;
  std::string StartOn;        // all-day: first day, YYYY-MM-DD
  std::string EndOn;          // all-day: last day, inclusive
  std::int64_t StartsAt = 0;  // timed: Unix ms; a floating time's clock reading taken as UTC
  std::string Zone;           // timed: "UTC", a zone name or +HHMM; empty when floating
  std::int64_t DurationMS = 0;
  std::string RRule;          // the normalised rule, or empty
  std::vector<std::string> RDates;   // instance keys of extra instances
  std::vector<std::string> ExDates;  // instance keys of excluded instances
  std::int64_t RangeFrom = 0;               // no occurrence touches time before this (Unix ms)
  std::optional<std::int64_t> RangeTo;      // nor after this; none when it repeats forever
  std::string Title, Location, Description, URL;
  std::string MeetingProvider, MeetingURL;
  int AttendeeCount = 0;  // ATTENDEE lines of the VEVENT, kept or not
  bool AttendeesComplete = false;
  std::vector<std::string> AttendeeNames;
  std::vector<Attendee> Attendees;

  // `UID/RecurrenceID "Title"`, the title quoted with backslash escapes.
  std::string String() const;
  bool operator==(const Event&) const = default;
};

// A stored event with its feed.
struct FeedEvent {
  std::string FeedID;
  calendar::Event Event;
};

// One dated occurrence of a feed event. Dates are midnight UTC of the day.
struct Occurrence {
  std::string Key;                         // names this occurrence across syncs
  const calendar::Event* Event = nullptr;  // the master, or the override standing for the instance
  std::string FeedID;
  std::string RRule;                       // the master's rule; empty for RDATEs only
  bool Repeats = false;
  std::string Instance;                    // the instance key; empty for a single event
  std::string LinkKey;
  bool AllDay = false;
  Time Start{}, End{};                     // timed only
  Time StartOn{}, EndOn{};                 // all-day only; EndOn inclusive
  std::string Ignored;                     // "", "event" or "repeats"
};

}  // namespace velmo::calendar
