// References from notes to calendar events: an own entry, or one occurrence
// of a feed event named by feed, UID and instance, found again after syncs.
#include "api/models/shared.gen.hpp"
#include "calendar/reads.hpp"
#include "people/people.hpp"

namespace velmo::calendar {

using namespace std::chrono;

namespace {

// Puts every problem on the one field "event", whichever part of the reference caused it.
Error refError(std::string_view text) {
  valid::Errors errs;
  errs.Add("event", text);
  return errs.Err().error();
}

// Shifts to the zone's clock before cutting to the day: 23:30 UTC in a zone one hour ahead gives
// the next date.
std::string dayIn(Time t, const calendar::Zone& z) {
  return formatDate(sys_days(floor<days>(z.Local(floor<seconds>(t)).time_since_epoch())));
}

}  // namespace

// Builds the reference to store from one of two exclusive forms: an entry id alone, or feed, key
// and date together. Title and start are copied in as they are now, while `LinkKey` is what a feed
// event is later found by.
Result<EventRef> LinkRef(const Store& s, const db::Tx& tx, std::string_view entryID, std::string_view feedID,
                         std::string_view key, std::string_view day) {
  const calendar::Zone* z = TRY(s.zone(tx));
  EventRef ref;
  if (!entryID.empty()) {
    if (!feedID.empty() || !key.empty() || !day.empty())
      return Fail(refError("needs either an entry_id or a feed_id, key and date, not both"));
    auto e = loadEntry(tx, entryID);
    if (!e) {
      // Only a 404 becomes a field problem; any other failure is passed on unchanged, so a
      // database error isn't reported as bad input.
      if (auto a = api::AsError(e.error()); a && a->Status == 404) return Fail(refError("isn't one of your events"));
      return Fail(e.error());
    }
    ref.LinkKey = ref.EntryID = e->id;
    ref.Title = e->title;
    ref.AllDay = e->allDay;
    if (e->allDay) ref.StartOn = e->startOn;
    else {
      ref.StartsAt = *e->startsAt;
      ref.StartOn = dayIn(FromUnixMillis(*e->startsAt), *z);
    }
    return ref;
  }
  auto d = parseDate(day);
  if (feedID.empty() || key.empty() || key.size() > 64 || !d)
    return Fail(refError("needs an event's entry_id, or its feed_id, key and date"));
  auto found = TRY(occurrenceOn(s, tx, feedID, key, *d));
  if (!found) return Fail(refError("isn't one of your calendar's events on that day"));
  const Occurrence& o = found->occ;
  ref.LinkKey = o.LinkKey;
  ref.FeedID = o.FeedID;
  ref.UID = o.Event->UID;
  ref.Instance = o.Instance;
  ref.Title = o.Event->Title;
  ref.AllDay = o.AllDay;
  // An all-day start is cut to its date without the zone, since midnight UTC read in a zone behind
  // UTC would fall on the day before.
  if (o.AllDay) ref.StartOn = formatDate(sys_days(floor<days>(o.StartOn)));
  else {
    ref.StartsAt = UnixMillis(o.Start);
    ref.StartOn = dayIn(o.Start, *z);
  }
  return ref;
}

// Finds a feed event again without a stored date: works out from the event's current rows where
// the instance starts, expands a few days around it and picks the occurrence with the same
// `LinkKey`. None means that it is gone, cancelled, hidden or no longer of the same kind; errors
// are left for failed reads.
Result<std::optional<foundOccurrence>> linkedOccurrence(const db::Tx& tx, const calendar::Zone& z, const EventRef& ref) {
  const db::Arg args[] = {db::Arg(ref.FeedID), db::Arg(ref.UID)};
  foundOccurrence f;
  f.events = TRY(eventsWhere(tx, "{0}.feed_id = ? AND {0}.uid = ?", args));
  if (f.events.empty()) return std::optional<foundOccurrence>();
  std::optional<Time> start;
  const Event* master = nullptr;
  for (const auto& fe : f.events) {
    // A row that overrides this instance decides the start, because a moved instance may lie far
    // from the date in its key. A cancelled one ends the search, even when the master still
    // exists.
    if (!ref.Instance.empty() && fe.Event.RecurrenceID == ref.Instance) {
      if (fe.Event.Cancelled) return std::optional<foundOccurrence>();
      start = firstStart(fe.Event, z).t;
    }
    if (fe.Event.RecurrenceID.empty()) master = &fe.Event;
  }
  if (!start) {
    if (!master) return std::optional<foundOccurrence>();
    const bool repeats = !master->RRule.empty() || !master->RDates.empty();
    const zoned first = firstStart(*master, z);
    if (ref.Instance.empty()) {
      // An empty instance names an event that doesn't repeat. If the event has since gained a rule
      // or extra dates, the reference fits no single occurrence; the check below covers the
      // opposite change.
      if (repeats) return std::optional<foundOccurrence>();
      start = first.t;
    } else {
      if (!repeats) return std::optional<foundOccurrence>();
      auto at = fromKey(*master, ref.Instance, first);
      if (!at) return std::optional<foundOccurrence>();
      start = at->t;
    }
  }
  // The window is centred on the local day and reaches two days to each side: a start on 10 March
  // expands 8 to 12 March.
  const sys_days day = sys_days(floor<days>(z.Local(floor<seconds>(*start)).time_since_epoch()));
  work w{kReadWork};
  auto occ = TRY(expandShown(tx, f.events, Time(day - days(2)), z, w, Time(day + days(2))));
  for (auto& o : occ)
    if (o.LinkKey == ref.LinkKey) {
      // The occurrence points into `f.events`, so the two travel together. Moving the vector keeps
      // its elements in place, whereas a copy would leave the pointer on the old ones.
      f.occ = std::move(o);
      return std::optional<foundOccurrence>(std::move(f));
    }
  return std::optional<foundOccurrence>();
}

Result<std::optional<api::CalendarEvent>> Linked(const Store& s, const db::Tx& tx, const EventRef& ref) {
  if (!ref.EntryID.empty()) {
    auto e = loadEntry(tx, ref.EntryID);
    if (!e) {
      // A deleted entry is an ordinary outcome here and gives none, unlike in `LinkRef`, where it
      // is the caller's mistake.
      if (auto a = api::AsError(e.error()); a && a->Status == 404) return std::optional<api::CalendarEvent>();
      return Fail(e.error());
    }
    return std::optional<api::CalendarEvent>(e->event(sys_days::min(), sys_days::max(), Time::min(), Time::max()).first);
  }
  const calendar::Zone* z = TRY(s.zone(tx));
  auto found = TRY(linkedOccurrence(tx, *z, ref));
  if (!found) return std::optional<api::CalendarEvent>();
  // One occurrence goes in and the events come back in order, so the front one is its event.
  auto events = TRY(eventsJSON(tx, {found->occ})).first;
  return std::optional<api::CalendarEvent>(std::move(events.front()));
}

// Gives the number of participants besides the owner, and whether the event still exists. An own
// entry counts 0 others.
Result<std::pair<int, bool>> LinkedOthers(const Store& s, const db::Tx& tx, const EventRef& ref) {
  if (!ref.EntryID.empty()) return std::pair<int, bool>(0, TRY(Linked(s, tx, ref)).has_value());
  const calendar::Zone* z = TRY(s.zone(tx));
  auto found = TRY(linkedOccurrence(tx, *z, ref));
  if (!found) return std::pair<int, bool>(0, false);
  std::vector<attendeeRow> rows;
  auto q = TRY(tx.Query("SELECT event_id, name, name_key, email, organizer FROM calendar_attendees WHERE event_id = ? "
                        "ORDER BY position",
                        found->occ.Event->ID));
  TRY(readAttendees(q, rows));
  int owner = 0;
  // Each row matched to the owner's person is counted, so an owner listed under two addresses is
  // taken off twice.
  if (auto me = TRY(people::LoadMe(tx))) {
    for (const auto& p : TRY(match(tx, rows)))
      if (p == me->ID) ++owner;
  }
  int others = int(rows.size()) - owner;
  // With no row matched to the owner, one of several is taken to be them: four unmatched rows give
  // 3, but a single row stays 1.
  if (owner == 0 && others > 1) --others;
  return std::pair<int, bool>(others, true);
}

}  // namespace velmo::calendar
