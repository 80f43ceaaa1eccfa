// Work sessions, stop times and the expiry sweep.
#include <date/tz.h>
#include <fmt/format.h>

#include "jobs/jobs.hpp"
#include "tasks/internal.hpp"
#include "zones/convert.hpp"

namespace velmo::tasks {

namespace chr = std::chrono;
using ms = chr::milliseconds;
using sys_ms = chr::sys_time<ms>;

// With no open session the task id stays empty, and dueStop tests for that. The query has no order
// and only its first row is read, so the callers rely on there being at most one open session.
Result<OpenSession> openSession(const db::Tx& tx) {
  OpenSession s;
  auto rows = TRY(tx.Query("SELECT task_id, started_at FROM task_sessions WHERE ended_at IS NULL"));
  if (TRY(rows.Next())) TRY(rows.Scan(s.taskID, s.started));
  return s;
}

// Closes the open sessions that match cond and marks their tasks as updated. An end before the
// start is raised to the start, so a session can have zero length but not a negative one. The end
// time is bound first because its mark comes before cond, and cond is pasted into the SQL, so
// values belong in args.
Status endSessionsAt(const db::Tx& tx, std::int64_t end, std::string_view cond, std::span<const db::Arg> args) {
  std::vector<db::Arg> all{db::Arg(end)};
  all.insert(all.end(), args.begin(), args.end());
  auto ended = TRY(db::SelectIDs(
      tx,
      fmt::format("UPDATE task_sessions SET ended_at = max(started_at, ?) WHERE ended_at IS NULL AND ({}) "
                  "RETURNING task_id",
                  cond),
      all));
  return Touch(tx, ended);
}

Status endSessions(const db::Tx& tx, std::string_view cond, std::span<const db::Arg> args) {
  return endSessionsAt(tx, db::Millis(tx.Now()), cond, args);
}

static date::local_time<ms> local(std::int64_t instant, const date::time_zone* zone) {
  return zones::ToLocal(zone, sys_ms(ms(instant)));
}

// Rounds down to midnight on the local clock rather than in UTC, so 23:30 UTC on 10 March is
// already 11 March in Berlin.
static chr::year_month_day localDate(std::int64_t instant, const date::time_zone* zone) {
  auto l = local(instant, zone);
  return chr::year_month_day(chr::sys_days(chr::floor<chr::days>(l).time_since_epoch()));
}

// Minutes since local midnight as the clock shows them, 0 to 1439: 18:05 gives 1085. On a day when
// the clocks change this differs from the time elapsed since midnight.
int wallMinute(std::int64_t instant, const date::time_zone* zone) {
  auto l = local(instant, zone);
  auto since = l - chr::floor<chr::days>(l);
  return int(chr::duration_cast<chr::minutes>(since).count());
}

bool onLocalDay(std::int64_t instant, const date::time_zone* zone, chr::year_month_day d) {
  return localDate(instant, zone) == d;
}

static std::int64_t wallToInstant(chr::year_month_day d, int minute, const date::time_zone* zone) {
  date::local_time<ms> lt{chr::sys_days(d).time_since_epoch() + chr::minutes(minute)};
  return zones::ToSys(zone, lt, date::choose::earliest).time_since_epoch().count();
}

// Finds the first moment on dayInstant's local date when the clock reads this minute. If the clock
// skips that reading, the answer is the first whole minute that day showing a later one: 02:30 in
// Berlin on 2027-03-28 becomes 03:00, which is 01:00 UTC.
std::int64_t StopTime::at(std::int64_t dayInstant, const date::time_zone* zone) const {
  auto d = localDate(dayInstant, zone);
  std::int64_t cand = wallToInstant(d, minute, zone);
  if (onLocalDay(cand, zone, d) && wallMinute(cand, zone) == minute) {
    // When clocks go back, a reading can occur twice. The longest step is tried first, so the
    // earliest of the matching moments is returned.
    for (std::int64_t back : {2 * 3600000LL, 3600000LL, 1800000LL}) {
      std::int64_t t = cand - back;
      if (onLocalDay(t, zone, d) && wallMinute(t, zone) == minute) return t;
    }
    return cand;
  }
  const std::int64_t minuteMs = 60000, span = 3 * 3600000LL;
  std::int64_t from = cand - span;
  // Rounds down to a whole minute; the second modulo keeps the remainder from being negative for
  // instants before 1970.
  from -= ((from % minuteMs) + minuteMs) % minuteMs;
  for (std::int64_t t = from; t < cand + span; t += minuteMs)
    if (onLocalDay(t, zone, d) && wallMinute(t, zone) >= minute) return t;
  return cand;
}

// Sorted by minute because dueStop gives up at the first stop still in the future and would
// otherwise miss earlier ones.
Result<std::vector<StopTime>> loadStopTimes(const db::Tx& tx) {
  std::vector<StopTime> out;
  auto rows = TRY(tx.Query("SELECT minute, added_at FROM now_stop_times ORDER BY minute"));
  while (TRY(rows.Next())) {
    StopTime st;
    TRY(rows.Scan(st.minute, st.added));
    out.push_back(st);
  }
  return out;
}

// An instant on the local date d (its noon, or the nearest that exists).
static std::int64_t instantOn(chr::year_month_day d, const date::time_zone* zone) {
  return wallToInstant(d, 12 * 60, zone);
}

// Walks the local days from the session's start and returns the first stop time that has passed
// since then. A stop counts only from the moment it was added: with a session begun at 17:00 and
// "18:00" added at 18:30, today's 18:00 is skipped and tomorrow's is the first that can be due.
Result<DueStop> dueStop(const db::Tx& tx, const date::time_zone* zone) {
  auto open = TRY(openSession(tx));
  if (open.taskID.empty()) return DueStop{};
  auto stops = TRY(loadStopTimes(tx));
  if (stops.empty()) return DueStop{};
  const std::int64_t start = open.started, now = db::Millis(tx.Now());
  auto last = chr::sys_days(localDate(now, zone)) + chr::days(1);
  for (auto d = chr::sys_days(localDate(start, zone)); d <= last; d += chr::days(1)) {
    std::int64_t dayAt = instantOn(chr::year_month_day(d), zone);
    for (const auto& st : stops) {
      std::int64_t m = st.at(dayAt, zone);
      if (m > now) return DueStop{};
      // The comparison with start is strict, so a session begun exactly at a stop time runs on to
      // the next one.
      if (m > start && m >= st.added) return DueStop{open.taskID, m, true};
    }
  }
  return DueStop{};
}

Status applyStop(const Store& s, const db::Tx& tx) {
  auto td = ownerDay(s, tx);
  auto due = TRY(dueStop(tx, td.zone));
  if (!due.due) return {};
  std::int64_t end = due.at;
  OptText expires;
  auto rows = TRY(tx.Query("SELECT expires_on FROM tasks WHERE id = ? AND status = 'open'", due.taskID));
  if (TRY(rows.Next())) TRY(rows.Scan(expires));
  // The task may have expired before the stop came due, and the earlier moment wins. With expiry
  // on 10 March and a stop at 18:00 on the 11th, the session ends at the midnight between the two
  // days.
  if (expires) end = std::min(end, TRY(expiredAt(*expires, td.zone)));
  const db::Arg a[] = {db::Arg(due.taskID)};
  return endSessionsAt(tx, end, "task_id = ?", a);
}

Result<OptMs> nextStop(const db::Tx& tx, const TaskRow& t, const date::time_zone* zone) {
  const std::int64_t now = db::Millis(tx.Now());
  OptMs best;
  auto stops = TRY(loadStopTimes(tx));
  auto d0 = chr::sys_days(localDate(now, zone));
  // Today and tomorrow are enough, because if any stop time exists, tomorrow's occurrence is still
  // ahead.
  for (auto d : {d0, d0 + chr::days(1)}) {
    std::int64_t dayAt = instantOn(chr::year_month_day(d), zone);
    for (const auto& st : stops) {
      std::int64_t m = st.at(dayAt, zone);
      if (m > now && (!best || m < *best)) best = m;
    }
  }
  if (t.expiresOn) {
    std::int64_t e = TRY(expiredAt(*t.expiresOn, zone));
    if (!best || e < *best) best = e;
  }
  return best;
}

Result<int> sweep(const Store& s, const db::Tx& tx) {
  auto td = ownerDay(s, tx);
  // The comparison is strict, so a task stays open through the whole of its expiry date. Dates are
  // handled one by one because each has its own closing instant.
  auto dates = TRY(db::SelectIDs(tx,
                             "SELECT DISTINCT expires_on FROM tasks WHERE status = 'open' AND expires_on IS NOT NULL "
                             "AND expires_on < ? ORDER BY 1",
                             std::vector<db::Arg>{db::Arg(td.Text())}));
  int count = 0;
  std::vector<Event> evs;
  for (const auto& d : dates) {
    std::int64_t at = TRY(expiredAt(d, td.zone));
    std::vector<std::string> ids;
    // archived_at gets the moment of expiry, however late the sweep runs, while updated_at gets
    // the present. Tasks that are deleted or whose home is deleted are archived and counted too,
    // but raise no event.
    auto rows = TRY(tx.Query("UPDATE tasks SET status = 'archived', archived_at = ?, expired = 1, updated_at = ? "
                             "WHERE status = 'open' AND expires_on = ? "
                             "RETURNING id, tasks.deleted_at IS NULL AND tasks.home_deleted = 0",
                             at, tx.Now(), d));
    while (TRY(rows.Next())) {
      std::string id;
      bool live = false;
      TRY(rows.Scan(id, live));
      ++count;
      if (live) evs.push_back({"task.expired", id, std::nullopt});
      ids.push_back(std::move(id));
    }
    if (!ids.empty())
      TRY(endSessionsAt(tx, at, fmt::format("task_id IN ({})", db::Marks(ids.size())), db::TextArgs(ids)));
  }
  TRY(s.Hooks.events(tx, evs));
  return count;
}

// Looks for work in a read transaction first, so a sweep with nothing to do never opens a write.
// The write works everything out again, since the data may have changed between the two.
Status Store::Sweep(const Context& ctx) const {
  bool work = false;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto td = ownerDay(*this, tx);
    bool expired = false;
    TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM tasks WHERE status = 'open' AND expires_on IS NOT NULL AND "
                    "expires_on < ?)",
                    td.Text())
            .Scan(expired));
    work = expired || TRY(dueStop(tx, td.zone)).due;
    return {};
  }));
  if (!work) return {};
  return DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // Stops go before expiry. If the sweep ran first, a session due to stop at 18:00 on its task's
    // last day would already be closed at midnight, and applyStop would find nothing open.
    TRY(applyStop(*this, tx));
    TRY(sweep(*this, tx));
    return {};
  });
}

}  // namespace velmo::tasks
