// The calendar's package-private functions: expansion and its keys,
// meeting detection and the reading of feed events. Declared here so the
// tests (and fuzz targets) can call them directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/models/calendar.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "calendar/calendar.hpp"
#include "calendar/fetch.hpp"
#include "calendar/ics.hpp"
#include "calendar/rrule.hpp"
#include "calendar/zones.hpp"
#include "valid/valid.hpp"

namespace velmo::calendar {

// ---------------------------------------------------------------- expansion

// The work budget of one call chain: rule walks lower it, nothing raises it.
struct work {
  std::int64_t units = 0;
};
inline constexpr std::int64_t kFeedWork = 60'000'000;
inline constexpr std::int64_t kReadWork = 20'000'000;
inline constexpr int kMaxOccurrences = 20000;
inline constexpr int kMaxWalk = 50000;

// A point in time with the zone it is read in.
struct zoned {
  Time t{};
  const Zone* zone = &Zone::UTC();
};

// 10000-01-01 00:00 UTC, where every walk ends.
Time horizon();

std::pair<const Zone*, bool> eventLocation(const Event& e, const Zone& fallback);
zoned firstStart(const Event& e, const Zone& zone);
std::string instanceKey(const Event& e, const zoned& t);
std::optional<zoned> fromKey(const Event& e, std::string_view key, const zoned& ref);

std::string occurrenceKey(std::string_view feedID, std::string_view uid, std::string_view instance);
std::string seriesKey(std::string_view feedID, std::string_view uid);
std::string linkKey(std::string_view feedID, std::string_view uid, std::string_view instance);

// The calendar day of a point in time in its zone, as midnight UTC.
Time date(const zoned& t);
inline Time date(Time t) { return date(zoned{t, &Zone::UTC()}); }
Time day(const Occurrence& o, const Zone& zone);
std::optional<std::chrono::sys_days> parseDate(std::string_view yyyy_mm_dd);
std::string formatDate(std::chrono::sys_days d);  // YYYY-MM-DD
int spanDays(const Event& e);

std::optional<RuleOptions> ruleOptions(const Event& e, const zoned& first);
std::string_view untilValue(std::string_view rule);
void charge(work& w, const RuleOptions& o, Time from, Time to);
RuleOptions rebase(const RuleOptions& o, Time lower);
// Walks the rule from `lower` (fast-forwarded when it has no COUNT) to
// before `upper`; true when the budget ran out.
bool walk(Time lower, Time upper, work& w, const std::function<void(Time)>& visit, const RuleOptions& o);
void instances(const Event& e, const Zone& owner, Time lower, Time upper, work& w,
               const std::function<void(const zoned&, const std::string&)>& visit);

// The occurrences of the events on the days of `from` to `to`, in the
// owner's zone, sorted; fails only when the context is cancelled.
Result<std::vector<Occurrence>> expand(const Context& ctx, const std::vector<FeedEvent>& events, Time from,
                                       const Zone& owner, Time to, work& w);

// Clears a rule that can never matter; false only when the budget ran out.
bool settleRule(Event& e, Time cutoff, work& w);
struct range {
  std::int64_t from = 0;
  std::optional<std::int64_t> to;
  bool ok = true;
};
range bounds(const Event& e, work& w);

}  // namespace velmo::calendar

namespace velmo::calendar {

// ---------------------------------------------------------------- meetings

struct meeting {
  std::string provider;  // google_meet, teams, zoom, webex, whereby, jitsi, goto, other; empty for none
  std::string url;
  bool operator==(const meeting&) const = default;
};

// The online meeting of an event: a recognised link in a conference text,
// then in the URL, location or description; else the first conference
// link, or a location that is nothing but a link, as "other".
meeting detectMeeting(const std::vector<std::string>& conferences, std::string_view url, std::string_view location,
                      std::string_view description);
// The accepted https links among the first 20 links of a text.
std::vector<std::string> links(std::string_view text);
std::string_view trimLink(std::string_view link);
// The link written back in its parsed form when it is an acceptable https
// link (at most 2,048 bytes, a host, no user information).
std::optional<std::string> httpsLink(std::string_view link);
std::optional<std::string> onlyLink(std::string_view text);
// The provider of an accepted link, or empty.
std::string providerOf(std::string_view link);

}  // namespace velmo::calendar

namespace velmo::calendar {

// ---------------------------------------------------------------- feed events

// A parsed date or date-time of a feed.
struct when {
  bool isDate = false;
  Time t{};           // a date: its midnight UTC; a floating time: its clock reading as UTC
  std::string zone;   // the resolved zone name; empty when none
  bool floating = false;
  // YYYYMMDD for a date, YYYYMMDDTHHMMSS for a floating time, else the
  // instant in UTC with a final Z.
  std::string key() const;
};

std::optional<when> parseWhen(std::string_view text, std::string_view tzid, resolver& r);
std::optional<when> parseProp(const Prop* p, resolver& r);
// The keys of the dates of RDATE or EXDATE properties, each once, at most 1,000.
std::vector<std::string> keys(const std::vector<const Prop*>& props, resolver& r);

// An RFC 5545 duration (weeks, days, hours, minutes, seconds); a negative
// one reads as 0. Saturates at the largest count of nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);
// The rule trimmed, upper-cased and without empty parts when the calendar
// can expand it, else empty.
std::string normalRRule(std::string_view text);

std::string cut(std::string_view text, std::size_t n);
std::string oneLine(std::string_view text);
bool webLink(std::string_view link);
// The lower-cased e-mail address a text holds, or empty.
std::string address(std::string_view text);

}  // namespace velmo::calendar

namespace velmo::calendar {

// ---------------------------------------------------------------- reading a feed

// The version of the reading rules; a feed read under an older one is read
// again in full at its next sync.
inline constexpr int kParserVersion = 6;
inline constexpr int kMaxFeedEvents = 20000;
inline constexpr int kFeedAttendeeBudget = 50000;

// The feed holds more than the reader takes: a reading limit, more than
// 20,000 distinct events, or a used-up work budget.
const Error& ErrTooManyEvents();

// The participants of a VEVENT (organizer first, at most 200) and whether
// they are every participant the feed named.
std::pair<std::vector<Attendee>, bool> attendees(const Component& c);
std::string attendeeAddress(const Prop& p);
// Cuts the events' participants to a feed-wide budget: every event keeps up
// to 10, then the earliest events fill up to 200.
void capAttendees(std::vector<Event>& events, int budget);

// The last checks of an event: clears an unusable meeting, link or zone,
// then tells whether the event is kept.
bool fits(Event& e);

// One VEVENT as an event, without its range; none when it has no readable
// start or is a cancelled master.
std::optional<Event> readEvent(const Component& c, resolver& r);

struct eventRead {
  Event event;
  bool fits = false;
  bool ok = true;  // false only when the work budget ran out
};
eventRead eventFrom(const Component& c, resolver& r, Time windowStart, work& w);

struct feedBody {
  std::string name;  // the calendar's own name, or empty
  std::vector<Event> events;
  bool found = false;  // the body holds a calendar
};
// Reads a fetched body into its events that reach past `windowStart`; the
// only error is ErrTooManyEvents().
Result<feedBody> parseFeed(std::string_view body, Time windowStart);

}  // namespace velmo::calendar

namespace velmo::calendar {

// ---------------------------------------------------------------- stored events

// The text, or none for an empty one.
inline std::optional<std::string> orNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A list as a JSON array of strings; none for an empty list.
std::optional<std::string> jsonList(const std::vector<std::string>& list);
// The list a JSON column holds; empty for none or a value that is not an
// array of strings.
std::vector<std::string> fromJSON(const std::optional<std::string>& text);
// The stored event columns, each prefixed with the alias and a dot.
std::string prefixed(std::string_view alias);
Status insertAttendees(const db::Tx& tx, std::string_view feedID, const std::vector<Event>& events);

}  // namespace velmo::calendar

namespace velmo::calendar {

// ---------------------------------------------------------------- feeds

// One row of calendar_feeds.
struct feed {
  std::string id, name, color, sealed, host, every;
  std::optional<std::string> etag, lastModified;
  db::Bytes digest;
  int parsedWith = 0;
  std::optional<std::int64_t> lastSynced, lastAttempt;
  int failures = 0;
  std::optional<std::string> lastError;
  std::optional<std::int64_t> lastStatus, alertMinutes;
  bool hiddenFromToday = false;
  std::int64_t nextSync = 0, created = 0, updated = 0;

  api::CalendarFeed json() const;
};

// The request body's feed object.
struct Input {
  api::Opt<std::string> name, address, color, sync_every;
  api::Opt<std::int64_t> alert_minutes;
  api::Opt<bool> hidden_from_today;
  bool any() const {
    return name.Set || address.Set || color.Set || sync_every.Set || alert_minutes.Set || hidden_from_today.Set;
  }
};
BOOST_DESCRIBE_STRUCT(Input, (), (name, address, color, sync_every, alert_minutes, hidden_from_today))

// The values to store after the checks.
struct checked {
  std::string name, address, host, color, every = "30_minutes";
  std::optional<std::int64_t> alert;
  bool hiddenFromToday = false;
};

// What reading a fetched body gives.
struct parsedFeed {
  std::string Name;
  std::vector<Event> Events;
};

// The interval of a sync_every key; none for an unknown key.
std::optional<std::chrono::milliseconds> interval(std::string_view every);
// The label of a sync failure, with its status in parentheses when it has one.
std::string ErrorLabel(const FetchError& e);

Result<feed> loadFeed(const db::Tx& tx, std::string_view id);
Result<std::vector<api::CalendarFeed>> feedsJSON(const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::vector<std::string>> feedIDs(const db::Tx& tx);
Result<bool> nameTaken(const db::Tx& tx, std::string_view name, const feed* stored);
Result<std::string> freeName(const db::Tx& tx, std::string_view name);
// The checks of a create (no stored feed) or a change: the values, and the
// field problems collected in `errs`.
// The field problems of a feed's input, as one validation error whose
// sentence names "color" as "Colour".
class fieldErrors {
 public:
  void Add(std::string_view field, std::string_view message);
  Status Err() const;

 private:
  std::vector<std::string> fields_;
  std::map<std::string, std::vector<std::string>> m_;
};
Result<checked> check(const db::Tx& tx, const Input& in, const feed* stored, fieldErrors& errs);
Result<checked> checkOnly(const db::Tx& tx, const Input& in, const feed* stored);
velmo::Error conflict(const velmo::Error& err);
velmo::Error fetchProblem(const FetchError& e);
// A fetched body read into the feed's name and events that reach past
// now less two years and a day.
std::expected<parsedFeed, FetchError> parse(std::string_view body, Time now);
Time windowStart(Time now);
// Fetches an address without validators and reads it; a failure is the
// validation error on the address.
Result<std::pair<Fetched, parsedFeed>> readAddress(const Store& s, const Context& ctx, const std::string& address);
Result<std::string> insertFeed(const Store& s, const db::Tx& tx, const checked& c, const Fetched& f, const parsedFeed& p);
Status updateFeed(const Store& s, const db::Tx& tx, const feed& stored, const checked& c, const Fetched* f,
                  const parsedFeed* p);
// Removes the feed, after every type rule that names it.
Status deleteFeed(const db::Tx& tx, std::string_view id);
// Removes rules whole, each with its deletion record.
Status deleteRules(const db::Tx& tx, const std::vector<std::string>& ids);
// Removes every rule with a calendar condition naming the feed.
Status deleteFeedRules(const db::Tx& tx, std::string_view feedID);
// The SHA-256 of a body.
db::Bytes digestOf(std::string_view body);

Result<std::string> Create(const Store& s, const Context& ctx, const Input& in);
Status Update(const Store& s, const Context& ctx, const std::string& id, const Input& in);

// The outcome of reading a feed for a sync: the answer and the read body, or
// the failure.
struct readOutcome {
  Fetched fetched;
  std::optional<parsedFeed> parsed;  // none when the body was not read
  std::optional<FetchError> failure;
};
readOutcome read(const Store& s, const Context& ctx, const feed& f, Time now);
Status recordSuccess(const Store& s, const db::Tx& tx, const feed& f, const Fetched& got, const parsedFeed* p);
Status recordFailure(const db::Tx& tx, const feed& f, const FetchError& e);
// The wait after the n-th failure in a row.
std::chrono::milliseconds backOff(std::chrono::milliseconds every, int n);

// ---------------------------------------------------------------- hidden and ignored

// Midnight of a day in a zone.
Time midnight(std::chrono::sys_days d, const Zone& z);

// One occurrence with the stored events it points into.
struct foundOccurrence {
  std::vector<FeedEvent> events;
  Occurrence occ;
};
// The feed's occurrence with that key on that day in the owner's zone, hidden
// and ignored ones included; none when there is no such occurrence.
Result<std::optional<foundOccurrence>> occurrenceOn(const Store& s, const db::Tx& tx, std::string_view feedID,
                                                    std::string_view key, std::chrono::sys_days day);
// The same after checking the request's values: a validation error on date,
// key and feed_id, or on key when the feed has no such occurrence that day.
Result<foundOccurrence> namedOccurrence(const Store& s, const db::Tx& tx, std::string_view key,
                                        std::string_view feedID, std::string_view date);

// The body of a hide or an ignore.
struct MarkInput {
  std::string key, feed_id, date;
  bool repeats = false;
};
BOOST_DESCRIBE_STRUCT(MarkInput, (), (key, feed_id, date, repeats))

Status hide(const Store& s, const db::Tx& tx, const MarkInput& in);
// Ends a hide made within the last 25 seconds; 404 otherwise.
Status unhide(const db::Tx& tx, std::string_view key);
Status ignore(const Store& s, const db::Tx& tx, const MarkInput& in);
// Ends the occurrence's own ignore and its event's whole ignore; 404 when
// neither was there.
Status unignore(const Store& s, const db::Tx& tx, std::string_view key, std::string_view feedID,
                std::chrono::sys_days day);

Result<std::unordered_set<std::string>> hiddenKeys(const db::Tx& tx);
Result<std::unordered_set<std::string>> hiddenFromToday(const db::Tx& tx);
// Sets the ignored mark of each occurrence ("repeats" over "event").
Status markIgnored(const db::Tx& tx, std::vector<Occurrence>& occ);
// The expansion without hidden occurrences, ignored ones marked.
Result<std::vector<Occurrence>> expandShown(const db::Tx& tx, const std::vector<FeedEvent>& events, Time from,
                                            const Zone& owner, work& w, Time to);
// The shown expansion without the ignored occurrences.
Result<std::vector<Occurrence>> expandHeeded(const db::Tx& tx, const std::vector<FeedEvent>& events, Time from,
                                             const Zone& owner, work& w, Time to);
// After a sync: the hides (with a UID) and ignores of events the feed no
// longer has.
Status pruneHidden(const db::Tx& tx, std::string_view feedID);
Status pruneIgnored(const db::Tx& tx, std::string_view feedID);

// ---------------------------------------------------------------- API events

// One stored attendee as the API's events read it.
struct attendeeRow {
  std::int64_t event = 0;
  std::string name, nameKey, email;
  bool organizer = false;
};
// Appends the rows of a query of calendar_attendees' event_id, name,
// name_key, email and organizer.
Status readAttendees(db::Rows& q, std::vector<attendeeRow>& rows);
// Stored-event ids as a JSON array.
std::string idList(const std::vector<std::int64_t>& ids);
// The person each row is matched to, empty where none.
Result<std::vector<std::string>> match(const db::Tx& tx, const std::vector<attendeeRow>& rows);
// The occurrence's own members of an API event.
api::CalendarEvent occurrenceJSON(const Occurrence& o);
// The API events of the occurrences, in order, and the people matched to
// their attendees.
Result<std::pair<std::vector<api::CalendarEvent>, std::vector<std::string>>> eventsJSON(
    const db::Tx& tx, const std::vector<Occurrence>& occ);

// The keys of an event_types filter, sorted and distinct, or the parameter
// error on event_types.
Result<std::vector<std::string>> parseEventTypes(std::string_view text);
// Whether a type (none for no type) passes a parsed filter.
bool typeKept(const std::vector<std::string>& filter, const std::optional<std::string>& typeKey);

// Removes the Idempotency-Key header of the calendar's action requests.
bool ignoresIdempotency(std::string_view method, std::string_view path);

}  // namespace velmo::calendar
