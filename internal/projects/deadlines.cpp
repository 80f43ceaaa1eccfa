// Deadlines worded relative to today, the upcoming deadlines of open
// projects, the Today counts and the project dates of the calendar.
#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/router.hpp"
#include "projects/internal.hpp"
#include "projects/handlers.hpp"

namespace velmo::projects {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts with Sunday because c_encoding numbers the weekdays from Sunday as 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

std::string dayMonth(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{} {}", unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1]);
}

}  // namespace

// Negative once the deadline has passed: 7 March seen from 10 March gives -3.
int Deadline::Days(std::chrono::sys_days today) const { return int((Day - today).count()); }

std::string Deadline::LongText(std::chrono::sys_days today) const {
  int n = Days(today);
  if (n == -1) return "Overdue by 1 day";
  if (n < -1) return fmt::format("Overdue by {} days", -n);
  if (n == 0) return "Due today";
  if (n == 1) return "Due tomorrow";
  // Up to 6 days ahead a weekday name is unambiguous. From Wednesday 10 March, 6 days lead to
  // Tuesday, but 7 lead to Wednesday again, so from there the text counts days.
  if (n <= 6) return fmt::format("Due {}", kWeekdays[std::chrono::weekday(Day).c_encoding()]);
  if (n <= 60) return fmt::format("Due in {} days", n);
  return fmt::format("Due {} {}", dayMonth(Day), int(std::chrono::year_month_day(Day).year()));
}

std::string Deadline::ShortText(std::chrono::sys_days today) const {
  int n = Days(today);
  if (n < 0) return "Overdue";
  if (n == 0) return "Today";
  if (n == 1) return "Tomorrow";
  auto year = std::chrono::year_month_day(Day).year();
  // The year is left out for dates in the current year and for those at most 60 days away. From 25
  // December 2027, 4 January is 10 days off and reads "4 Jan", while 24 February is 61 days off
  // and reads "24 Feb 2028".
  if (year == std::chrono::year_month_day(today).year() || n <= 60) return dayMonth(Day);
  return fmt::format("{} {}", dayMonth(Day), int(year));
}

// Selects ids and deadlines first, loads the projects in one call, then joins the two in the
// query's order. There is no lower date bound, so overdue projects head the list and count towards
// the limit.
void Handlers::ListUpcomingDeadlines(W& w, R& r, api::ListUpcomingDeadlinesParams) {
  auto q = r.Query();
  auto days = api::Whole(q, "days", 90, "must be a whole number from 1 to 90");
  if (!days) return api::Fail(w, r, days.error());
  auto limit = api::Whole(q, "limit", 100, "must be a whole number from 1 to 100");
  if (!limit) return api::Fail(w, r, limit.error());
  // The 30 days apply when neither parameter is given. A limit alone leaves them out, so limit=4
  // can reach a deadline further ahead.
  if (!q.Has("days") && !q.Has("limit")) *days = 30;
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::Single<std::vector<api::UpcomingDeadline>>> {
    api::Single<std::vector<api::UpcomingDeadline>> out;
    const auto today = S->today(tx);
    // Deadlines are compared as text, here and in the SQL, which agrees with date order as long as
    // both are written year first with leading zeros.
    const std::string t = day(today);
    std::string sql = fmt::format("SELECT id, deadline FROM projects WHERE deleted_at IS NULL AND status IN {} AND "
                                  "deadline IS NOT NULL",
                                  kOpen);
    std::vector<db::Arg> args;
    std::string until;
    if (*days > 0) {
      until = day(today + std::chrono::days(*days));
      sql += " AND deadline <= ?";
      args.emplace_back(until);
    }
    sql += " ORDER BY deadline, sort_key, id";
    if (*limit > 0) {
      sql += " LIMIT ?";
      args.emplace_back(*limit);
    }
    std::vector<std::pair<std::string, std::string>> found;
    {
      // The block ends the life of rows before load uses the same transaction.
      auto rows = TRY(tx.QueryArgs(sql, args));
      while (TRY(rows.Next())) {
        std::string id, deadline;
        TRY(rows.Scan(id, deadline));
        found.emplace_back(std::move(id), std::move(deadline));
      }
    }
    std::vector<std::string> ids;
    for (const auto& [id, d] : found) ids.push_back(id);
    auto loaded = TRY(load(*S, tx, ids));
    for (const auto& [id, d] : found) {
      auto it = loaded.find(id);
      auto parsed = apiDate(d);
      // A project that load does not return, or whose date does not parse, is left out instead of
      // failing the whole answer.
      if (it == loaded.end() || !parsed) continue;
      // A deadline of today is not overdue yet.
      out.data.push_back({*parsed, d < t, toJSON(it->second)});
    }
    return out;
  });
}

// Takes both counts from one query, and no project falls into both. BETWEEN includes its ends, so
// on 10 March the fortnight runs from 10 to 24 March and the overdue deadlines are those before 10
// March.
Result<DeadlineCount> Store::DeadlineCounts(const db::Tx& tx, std::chrono::sys_days today) const {
  DeadlineCount c;
  TRY(tx.QueryRow(fmt::format("SELECT count(*) FILTER (WHERE deadline BETWEEN ?1 AND ?2), count(*) FILTER (WHERE "
                              "deadline < ?1) FROM projects WHERE deleted_at IS NULL AND status IN {} AND deadline IS "
                              "NOT NULL",
                              kOpen),
                  day(today), day(today + std::chrono::days(14)))
          .Scan(c.InFortnight, c.Overdue));
  return c;
}

Result<std::vector<api::CalendarProjectDate>> Store::DatesBetween(const db::Tx& tx, std::chrono::sys_days first,
                                                                  std::chrono::sys_days last) const {
  struct row {
    std::string date, id, kind;
  };
  std::vector<row> found;
  {
    // A project with both dates in the range yields two rows. When they fall on one day, kind is
    // the last sort key and puts the deadline before the start.
    auto rows = TRY(tx.Query(
        fmt::format("SELECT date, id, kind FROM (SELECT deadline AS date, id, sort_key, 'deadline' AS kind FROM "
                    "projects WHERE deleted_at IS NULL AND status IN {0} AND deadline BETWEEN ?1 AND ?2 UNION ALL "
                    "SELECT start_date, id, sort_key, 'start' FROM projects WHERE deleted_at IS NULL AND status IN {0} "
                    "AND start_date BETWEEN ?1 AND ?2) ORDER BY date, sort_key, id, kind",
                    kOpen),
        day(first), day(last)));
    while (TRY(rows.Next())) {
      row x;
      TRY(rows.Scan(x.date, x.id, x.kind));
      found.push_back(std::move(x));
    }
  }
  std::vector<std::string> ids;
  // An id can occur twice here; both entries then read the same loaded project.
  for (const auto& x : found) ids.push_back(x.id);
  auto loaded = TRY(load(*this, tx, ids));
  std::vector<api::CalendarProjectDate> out;
  for (const auto& x : found) {
    auto it = loaded.find(x.id);
    auto parsed = apiDate(x.date);
    if (it == loaded.end() || !parsed) continue;
    out.push_back({*parsed, x.kind, toJSON(it->second)});
  }
  return out;
}

}  // namespace velmo::projects
