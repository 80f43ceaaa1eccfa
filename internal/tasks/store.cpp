// The task record: reading rows, liveness, the owner's day, shared helpers.
#include <date/tz.h>
#include <fmt/format.h>

#include "tasks/internal.hpp"
#include "text/text.hpp"
#include "zones/convert.hpp"

namespace velmo::tasks {

namespace chr = std::chrono;

// An empty list returns success without running the hook, so callers such as sweep can pass
// whatever they gathered.
Status Hooks::events(const db::Tx& tx, const std::vector<Event>& evs) const {
  return evs.empty() ? Status{} : Events.Run(tx, evs);
}

Status Hooks::changed(const db::Tx& tx, const std::vector<std::string>& ids) const {
  return ids.empty() ? Status{} : Changed.Run(tx, ids);
}

// Fields are filled by position, so this order must match the columns in kTaskColumns. A column
// added to one has to be added at the same place in the other.
Status scanTask(const db::Rows& rows, TaskRow& t) {
  return rows.Scan(t.id, t.title, t.status, t.startOn, t.deadlineOn, t.expiresOn, t.completedAt, t.archivedAt,
                   t.expired, t.homes[kListHome], t.homes[kProjectHome], t.assignee, t.assigneeHidden, t.position, t.homeDeleted,
                   t.description, t.deletedAt, t.created, t.updated, t.depositedAt, t.depositSource,
                   t.plannedStartOn, t.plannedSetAt, t.delegatedAt);
}

// An unknown id gives an empty optional rather than an error, and a task that isn't live is still
// returned. Callers that need a live one use liveTask.
Result<std::optional<TaskRow>> loadTask(const db::Tx& tx, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM tasks WHERE id = ?", kTaskColumns), id));
  if (!TRY(rows.Next())) return std::optional<TaskRow>();
  TaskRow t;
  TRY(scanTask(rows, t));
  return std::optional<TaskRow>(std::move(t));
}

// A missing task and one that isn't live give the same not-found error, so the caller can't tell
// them apart.
Result<TaskRow> liveTask(const db::Tx& tx, std::string_view id) {
  auto t = TRY(loadTask(tx, id));
  if (!t || !t->live()) return Fail(api::NotFound());
  return std::move(*t);
}

// The first home that is set wins, in the order of kHomeFields. The second value is what to bind
// to the condition's mark; it is empty for the inbox, where there is nothing to bind.
std::pair<std::string, OptText> homeCondition(const std::array<OptText, 2>& homes) {
  for (std::size_t i = 0; i < homes.size(); ++i)
    if (homes[i]) return {fmt::format("tasks.{} = ?", kHomeFields[i]), homes[i]};
  return {std::string(kInbox), std::nullopt};
}

std::optional<chr::year_month_day> parseYMD(std::string_view s) {
  auto d = api::Date::Parse(s);
  if (!d) return std::nullopt;
  return d->ymd();
}

// Zero padding makes these texts sort in date order, which comparisons in SQL such as the expiry
// check depend on.
std::string day(chr::sys_days d) {
  chr::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// Goes through real calendar days, so 2027-02-28 plus 1 is 2027-03-01. Text that isn't a date
// comes back unchanged.
std::string plusDays(std::string_view date, int n) {
  auto ymd = parseYMD(date);
  if (!ymd) return std::string(date);
  return day(chr::sys_days(*ymd) + chr::days(n));
}

// A task expires when its date is over, at the first instant of the next local day: 2027-03-10 in
// New York gives 05:00 UTC on the 11th. A null zone counts as UTC, and if midnight occurs twice
// the earlier one is asked for.
Result<std::int64_t> expiredAt(std::string_view date, const date::time_zone* zone) {
  auto ymd = parseYMD(date);
  if (!ymd) return Fail(Errorf("tasks: expiry date {:?} is not a date", std::string(date)));
  if (!zone) zone = zones::UTC();
  date::local_days next{chr::sys_days(*ymd).time_since_epoch() + chr::days(1)};
  auto at = zones::ToSys(zone, date::local_time<chr::milliseconds>(next.time_since_epoch()), date::choose::earliest);
  return std::int64_t(at.time_since_epoch().count());
}

zones::Today ownerDay(const Store& s, const db::Tx& tx) {
  if (s.Today) return s.Today(tx);
  return zones::TodayIn(nullptr, tx.Now());
}

// Keeps the caller's order and any repeats, which the query alone would not; the set is there only
// for lookup.
Result<std::vector<std::string>> LiveIDs(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  auto found = TRY(db::SelectIDs(tx, fmt::format("SELECT id FROM tasks WHERE {} AND id IN ({})", kLive, db::Marks(ids.size())),
                             db::TextArgs(ids)));
  std::set<std::string> live(found.begin(), found.end());
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (live.contains(id)) out.push_back(id);
  return out;
}

// The time is bound before the ids because its mark comes first in the statement. Ids without a
// task change nothing.
Status Touch(const db::Tx& tx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<db::Arg> args{db::Arg(tx.Now())};
  for (const auto& id : ids) args.emplace_back(id);
  TRY(tx.ExecArgs(fmt::format("UPDATE tasks SET updated_at = ? WHERE id IN ({})", db::Marks(ids.size())), args));
  return {};
}

// Ids without a row are left out of the map, so callers must allow for a missing key. Liveness
// isn't checked, so a task marked deleted still gives its title.
Result<std::map<std::string, std::string>> Titles(const db::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT id, title FROM tasks WHERE id IN ({})", db::Marks(ids.size())),
                               db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string id, title;
    TRY(rows.Scan(id, title));
    out.emplace(std::move(id), std::move(title));
  }
  return out;
}

bool wellFormedID(std::string_view s) { return api::IsID(s); }

}  // namespace velmo::tasks
