// The calendar: subscribed feeds, the cache of their events and their
// sync. The records here are a feed event as stored, its participants, and
// the dated occurrences that expanding stored events for a window gives;
// `Store` is the package's data access.
//
// The pure core: the iCalendar reader (ics.hpp), feed time zones
// (zones.hpp), the recurrence-rule expander (rrule.hpp), expansion and the
// keys of occurrences, series and links, online-meeting detection and the
// feed-event reader (internal.hpp); the fetcher is fetch.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"

namespace date {
class time_zone;
}
namespace velmo::secret {
class Sealer;
}
namespace velmo::jobs {
class Runner;
}
namespace velmo::api {
struct CalendarEvent;
struct CalendarRange;
}
namespace velmo::tasks {
class Store;
}
namespace velmo::people {
class Store;
}
namespace velmo::projects {
class Store;
}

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

class Fetcher;
class Zone;
struct feedLock;

// The label every feed address is sealed under.
inline constexpr std::string_view kAddressLabel = "calendar_feeds.address";

// The calendar's data access, one per server. Fill the fields before the
// server serves; they are only read afterwards.
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  db::DB* DB = nullptr;
  log::Logger Log;                            // may be empty
  const secret::Sealer* Sealer = nullptr;     // opens and seals feed addresses
  const calendar::Fetcher* Fetch = nullptr;
  // The owner's time zone (UTC when absent, or when it gives none).
  std::function<Result<const date::time_zone*>(const db::Tx&)> Zone;

  // The neighbours the range view reads; each may be absent.
  const tasks::Store* Tasks = nullptr;
  const people::Store* People = nullptr;
  const projects::Store* Projects = nullptr;

  // The owner's zone as the calendar loads it.
  Result<const calendar::Zone*> zone(const db::Tx& tx) const;

  // Everything on the days from `from` to `to`, both included.
  Result<api::CalendarRange> Range(const db::Tx& tx, std::chrono::sys_days from, std::chrono::sys_days to) const;
  // The shown events of those days in the zone, and the people matched to
  // their attendees in order of first appearance.
  Result<std::pair<std::vector<api::CalendarEvent>, std::vector<std::string>>> events(
      const db::Tx& tx, std::chrono::sys_days from, std::chrono::sys_days to, const calendar::Zone& zone) const;

  // Replaces every stored event of a feed, with their participants, inside
  // the caller's write transaction.
  Status replaceEvents(const db::Tx& tx, std::string_view feedID, const std::vector<Event>& events) const;

  // The sync of one feed: fetched outside any transaction, the outcome
  // recorded on the feed. Fetch and read failures are recorded, not errors.
  Status SyncFeed(const Context& ctx, const std::string& feedID) const;
  // Queues a sync job for every due feed; the number queued.
  Result<int> Dispatch(const Context& ctx) const;
  // Syncs every feed, at most 4 at once: the ids and the first error.
  std::pair<std::vector<std::string>, Status> SyncAll(const Context& ctx) const;
  // Registers the two sync job kinds on the runner.
  void RegisterJobs(jobs::Runner& r) const;

  // Takes the feed's sync lock: the unlock function, or the context's error.
  Result<std::function<void()>> lock(const Context& ctx, const std::string& feedID) const;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<feedLock>, std::less<>> locks_;
};

// The rows of calendar_events for which the SQL condition holds, with the
// overrides of every repeating master among them. In the condition "{0}"
// stands for the row's table alias.
Result<std::vector<FeedEvent>> eventsWhere(const db::Tx& tx, std::string_view condition,
                                           std::span<const db::Arg> args);
// The rows whose range touches [from, to).
Result<std::vector<FeedEvent>> eventsBetween(const db::Tx& tx, Time from, Time to);

}  // namespace velmo::calendar
