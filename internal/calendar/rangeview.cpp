// The range view: everything that falls on a run of at most 42 days.
#include <algorithm>
#include <unordered_set>

#include "api/models/calendar.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "calendar/handlers.hpp"
#include "calendar/internal.hpp"
#include "calendar/reads.hpp"
#include "api/answer.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"

namespace velmo::calendar {

using namespace std::chrono;

// Expands the stored feed events over the days from `from` to `to`, both included, then merges in
// the owner's entries. The second list comes from eventsJSON unchanged, and Range passes it to
// People->JSON as the ids of the people to load.
Result<std::pair<std::vector<api::CalendarEvent>, std::vector<std::string>>> Store::events(
    const db::Tx& tx, sys_days from, sys_days to, const calendar::Zone& zone) const {
  // `to` is itself a shown day, so the window ends at the midnight after it, in the owner's zone.
  const Time start = midnight(from, zone), end = midnight(to + days(1), zone);
  auto stored = TRY(eventsBetween(tx, start, end));
  work w{kReadWork};
  auto occ = TRY(expandShown(tx, stored, Time(from), zone, w, Time(to)));
  // A spent budget is not an error: the answer still goes out, with some repeats missing.
  if (w.units <= 0)
    Log.Warn("calendar: a read reached its limit; some repeats are left out",
             {{"from", formatDate(from)}, {"to", formatDate(to)}});
  auto out = TRY(eventsJSON(tx, occ));
  auto entries = TRY(entryOccurrences(tx, from, to, start, end));
  out.first = withEntries(std::move(out.first), std::move(entries), zone);
  return out;
}

Result<api::CalendarRange> Store::Range(const db::Tx& tx, sys_days from, sys_days to) const {
  const calendar::Zone* z = TRY(zone(tx));
  api::CalendarRange out;
  // Today is the date on the zone's clock, not the UTC date: at 23:30 UTC a zone one hour ahead is
  // already on the next day.
  out.today = api::Date(year_month_day(sys_days(floor<days>(z->Local(floor<seconds>(tx.Now())).time_since_epoch()))));
  out.from = api::Date(year_month_day(from));
  out.to = api::Date(year_month_day(to));
  auto [evs, ids] = TRY(events(tx, from, to, *z));
  out.events = std::move(evs);
  // Tasks, Projects and People may each be unset; the read then goes on without them.
  if (Tasks) out.tasks = TRY(Tasks->DueBetween(tx, from, to));
  if (Projects) out.project_dates = TRY(Projects->DatesBetween(tx, from, to));
  if (People) {
    out.key_dates = TRY(People->KeyDatesBetweenJSON(tx, from, to));
    out.people = TRY(People->JSON(tx, ids));
    // People are ordered by folded name, each name folded once; the stable sort keeps the order of
    // People->JSON where folded names are equal.
    std::vector<std::pair<std::string, api::Person>> keyed;
    for (auto& p : out.people) keyed.emplace_back(text::Fold(p.name), std::move(p));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.people.clear();
    for (auto& [k, p] : keyed) out.people.push_back(std::move(p));
  }
  return out;
}

void Handlers::GetCalendar(W& w, R& r, api::GetCalendarParams p) {
  std::optional<std::vector<std::string>> filter;
  if (p.event_types) {
    auto parsed = parseEventTypes(*p.event_types);
    if (!parsed) return api::Fail(w, r, parsed.error());
    filter = std::move(*parsed);
  }
  const sys_days from = p.from->days(), to = p.to->days();
  if (to < from) return api::Fail(w, r, api::ParamError("to", "must be on or after from"));
  // Both ends count, so 42 days is a difference of 41: 1 March to 11 April passes, 12 April is
  // refused.
  if (to - from >= days(42)) return api::Fail(w, r, api::ParamError("to", "must be at most 42 days after from, counting both"));
  // Runs before the read transaction opens; a failure here ends the request.
  if (S->Tasks)
    if (auto st = S->Tasks->Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::Single<api::CalendarRange>> {
    auto range = TRY(S->Range(tx, from, to));
    if (filter) {
      // The filter narrows the events, then the people to attendees of the events kept. Tasks,
      // project dates and key dates stay whole.
      std::erase_if(range.events, [&](const api::CalendarEvent& e) { return !typeKept(*filter, e.type_key); });
      std::unordered_set<std::string> kept;
      for (const auto& e : range.events)
        for (const auto& a : e.attendees)
          if (a.person_id) kept.insert(*a.person_id);
      std::erase_if(range.people, [&](const api::Person& p) { return !kept.contains(p.id); });
    }
    return api::Single<api::CalendarRange>{std::move(range)};
  });
}

}  // namespace velmo::calendar
