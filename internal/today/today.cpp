/*
 * Gathers the figures of the owner's day from the task, note, people and project queries, and
 * hands them out by two routes. Counts settles the date and zone once and runs each query against
 * them in the caller's transaction. GetToday answers with those counts alone, while the function
 * inside Tool calls Counts first and then builds a larger JSON object around the task queue.
 * Because both routes share Counts, the two answers follow the same rules for the date and the
 * week.
 */
#include "today/today.hpp"

#include <boost/json.hpp>
#include <date/tz.h>

#include "api/answer.hpp"
#include "api/models/shared.gen.hpp"
#include "api/models/today.gen.hpp"
#include "notes/notes.hpp"
#include "people/people.hpp"
#include "projects/projects.hpp"
#include "tasks/tasks.hpp"
#include "tools/tools.hpp"
#include "zones/today.hpp"
#include "zones/convert.hpp"

namespace velmo::today {

using namespace std::chrono;

namespace {

// The fortnight runs from today to 14 days ahead, both included.
constexpr days kFortnight{14};
constexpr int kQueue = 20;

// With no members, the schema has no properties, so any argument a call names is refused before
// the tool runs.
struct NoArgs {};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

std::string zoneName(const date::time_zone* z) { return z == zones::UTC() ? "UTC" : std::string(z->name()); }

// Turns JSON text back into a value so that it nests in the answer as an object or list; assigning
// the text itself would give a quoted string.
Result<boost::json::value> parsed(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Fail(Errorf("today: reading {}: {}", text.substr(0, 40), ec.message()));
  return v;
}

template <class T>
Result<boost::json::value> asJSON(const T& v) {
  return parsed(TRY(api::json::Marshal(v)));
}

}  // namespace

Result<Counted> Counts(const db::Tx& tx, const tasks::Store& tasks, const projects::Store& projects) {
  // The local date can differ from the UTC one: 23:30 UTC on the 10th is already the 11th in
  // Athens.
  const zones::Today now = tasks.Today ? tasks.Today(tx) : zones::TodayIn(nullptr, tx.Now());
  const sys_days d = now.date;
  Counted out{.Zone = now.zone};
  api::Today& c = out.Counts;
  c.date = api::Date(year_month_day(d));
  const auto t = TRY(tasks::TodayCounts(tx, d));
  c.tasks_today = t.Started;
  c.tasks_due_not_today = t.DueNotStarted;
  c.tasks_inbox = t.Inbox;
  // This week: from midnight of the date six days back, in the zone.
  const Time weekStart = time_point_cast<milliseconds>(
      zones::ToSys(now.zone, date::local_days((d - days(6)).time_since_epoch()), date::choose::earliest));
  // On 11 March the window opens at 00:00 on the 5th, so it covers today and the six days before
  // it. Where a clock change repeats midnight, the earlier one counts.
  std::tie(c.notes_this_week, c.pinned_notes) = TRY(notes::Counts(tx, weekStart));
  c.key_dates_in_fortnight = TRY(people::KeyDatesBetween(tx, d, d + kFortnight));
  const auto p = TRY(projects.DeadlineCounts(tx, d));
  c.deadlines_in_fortnight = p.InFortnight;
  c.overdue_deadlines = p.Overdue;
  return out;
}

void Handlers::GetToday(http::ResponseWriter& w, http::Request& r) {
  if (auto st = Tasks->Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  api::Read(w, r, *DB, [&](db::Tx& tx) -> Result<api::Single<api::Today>> {
    return api::Single<api::Today>{TRY(Counts(tx, *Tasks, *Projects)).Counts};
  });
}

// The sources move into the stored function, which copies of the tool carry along, so the stores
// they point to must outlive them all.
tools::Tool Tool(Sources s) {
  return tools::New<NoArgs>(
      "today", "Today",
      "The owner's day at a glance, a good first call for \"what's on today\": who the owner is (me: their own "
      "person's id and name), today's date and time zone, counts (tasks for today, due soon and in the Inbox; notes "
      "this week; key dates and project deadlines in the next 14 days, and overdue deadlines), today's tasks "
      "(started, or with a deadline and no start; overdue and due first; names maps their people, projects and "
      "lists to names), today's calendar events (names has their calendars and the people their attendees were "
      "matched to), and key dates (birthdays, anniversaries) in the next 14 days.",
      {}, [s = std::move(s)](const Context&, const db::Tx& tx, const NoArgs&) -> Result<api::RawJSON> {
        // Binds by position, so this relies on the member order of Counted.
        const auto [counts, zone] = TRY(Counts(tx, *s.Tasks, *s.Projects));
        const sys_days d = counts.date.days();
        const auto queue = TRY(s.Tasks->View(tx, "today_queue", kQueue));
        auto out = TRY(parsed(TRY(s.Tasks->ToolJSON(tx, queue)).text));
        // as_object throws on another kind of value; this check makes that an ordinary error.
        if (!out.is_object()) return Fail(Error::New("today: the tasks' tool answer isn't an object"));
        auto& o = out.as_object();
        o["time_zone"] = zoneName(zone);
        o["today"] = counts.date.Format();
        o["counts"] = TRY(asJSON(counts));
        auto me = TRY(people::MeJSON(tx));
        o["me"] = me ? TRY(parsed(me->text)) : boost::json::value(nullptr);
        std::vector<api::CalendarEvent> events;
        if (s.Events) {
          auto [evs, names] = TRY(s.Events(tx, d));
          events = std::move(evs);
          // Indexing inserts null for an absent key, so one test covers both a missing and an
          // unusable value. Where an id occurs twice, the events' name replaces the tasks' one.
          if (!o["names"].is_object()) o["names"] = boost::json::object();
          auto& n = o["names"].as_object();
          for (auto& [id, name] : names) n[id] = name;
        }
        o["events"] = TRY(asJSON(events));
        o["key_dates"] = TRY(asJSON(TRY(s.People->KeyDatesBetweenJSON(tx, d, d + kFortnight))));
        return api::RawJSON(boost::json::serialize(out));
      });
}

}  // namespace velmo::today
