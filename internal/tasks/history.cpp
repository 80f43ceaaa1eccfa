// Date history (moves of start and deadline) and the tasks' project changes.
#include <fmt/format.h>

#include "api/models/tasks.gen.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

// One row of task_date_changes, which can hold a move of the start, of the deadline or of both. An
// empty from or to can mean that there was no date, so the changed flags tell which pair counts.
// An id of 0 marks a row not stored yet.
struct DateChange {
  std::int64_t id = 0;
  bool startChanged = false, deadlineChanged = false;
  OptText startFrom, startTo, deadlineFrom, deadlineTo;
  bool delay = false, deadlineMoved = false;
  std::int64_t createdAt = 0;
};
// scanDateChange reads by position, so the order here and there must change together.
constexpr std::string_view kChangeColumns =
    "id, start_changed, start_from, start_to, deadline_changed, deadline_from, deadline_to, delay, deadline_moved, "
    "created_at";

Status scanDateChange(const db::Rows& rows, DateChange& c) {
  return rows.Scan(c.id, c.startChanged, c.startFrom, c.startTo, c.deadlineChanged, c.deadlineFrom, c.deadlineTo,
                   c.delay, c.deadlineMoved, c.createdAt);
}

}  // namespace

// Merges an edit of the dates into the task's newest history row while that row is at most kSettle
// old, so a burst of edits reads as one move from the first value to the last. c.before is
// dereferenced unchecked, so it must be set.
Status recordDates(const db::Tx& tx, const Change& c, std::string_view today) {
  const TaskRow& b = *c.before;
  const TaskRow& t = c.t;
  bool startDiff = t.startOn != b.startOn, deadlineDiff = t.deadlineOn != b.deadlineOn;
  if (!startDiff && !deadlineDiff) return {};
  const std::int64_t now = db::Millis(tx.Now());
  // Edits soon after the task was made leave no history: at exactly 600000 ms nothing is recorded,
  // at 600001 ms the move is.
  if (now - b.created <= kSettle) return {};
  DateChange e;
  bool found = false;
  {
    auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM task_date_changes WHERE task_id = ? ORDER BY created_at "
                                         "DESC, id DESC LIMIT 1",
                                         kChangeColumns),
                             t.id));
    if (TRY(rows.Next())) {
      TRY(scanDateChange(rows, e));
      found = true;
    }
  }
  // With no row, or one past the window, a fresh change with id 0 begins, which leads to the
  // INSERT below.
  if (!found || now - e.createdAt > kSettle) e = DateChange{.createdAt = now};
  // The deadline as it stood before this row's first move, needed for the delay. It must be taken
  // here, since the deadline step below may set or reset deadlineFrom.
  OptText baseDeadline = e.deadlineChanged ? e.deadlineFrom : b.deadlineOn;
  if (startDiff) {
    // startFrom is filled by the first move alone, so later ones extend it: the 1st to the 3rd,
    // then to the 5th, is kept as the 1st to the 5th. Going back to the 1st cancels the move.
    if (!e.startChanged) {
      e.startChanged = true;
      e.startFrom = b.startOn;
    }
    e.startTo = t.startOn;
    if (e.startFrom == e.startTo) {
      e.startChanged = false;
      e.startFrom.reset();
      e.startTo.reset();
    }
  }
  if (deadlineDiff) {
    if (!e.deadlineChanged) {
      e.deadlineChanged = true;
      e.deadlineFrom = b.deadlineOn;
    }
    e.deadlineTo = t.deadlineOn;
    // A deadline put back clears its own half; a start move in the same row remains.
    if (e.deadlineFrom == e.deadlineTo) {
      e.deadlineChanged = false;
      e.deadlineFrom.reset();
      e.deadlineTo.reset();
    }
  }
  // Clearing a start or moving it later is a delay. A start given where there was none is a delay
  // if it lies after today and the earlier deadline was today or past: with today 2024-05-10 and a
  // deadline of 2024-05-09, a first start on 2024-05-12 counts.
  if (!e.startChanged)
    e.delay = false;
  else if (e.startFrom)
    e.delay = !e.startTo || *e.startTo > *e.startFrom;
  else
    e.delay = e.startTo && *e.startTo > today && baseDeadline && *baseDeadline <= today;
  // Clearing a deadline or moving it later counts as moved; a first deadline or an earlier one
  // does not.
  e.deadlineMoved = e.deadlineChanged && e.deadlineFrom && (!e.deadlineTo || *e.deadlineTo > *e.deadlineFrom);
  bool moves = e.startChanged || e.deadlineChanged;
  // created_at is not updated, so the window runs from the row's first move and further edits
  // don't lengthen it.
  if (moves && e.id) {
    TRY(tx.Exec("UPDATE task_date_changes SET start_changed = ?, start_from = ?, start_to = ?, deadline_changed = ?, "
                "deadline_from = ?, deadline_to = ?, delay = ?, deadline_moved = ? WHERE id = ?",
                e.startChanged, e.startFrom, e.startTo, e.deadlineChanged, e.deadlineFrom, e.deadlineTo, e.delay,
                e.deadlineMoved, e.id));
  } else if (moves) {
    TRY(tx.Exec("INSERT INTO task_date_changes (task_id, start_changed, start_from, start_to, deadline_changed, "
                "deadline_from, deadline_to, delay, deadline_moved, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                t.id, e.startChanged, e.startFrom, e.startTo, e.deadlineChanged, e.deadlineFrom, e.deadlineTo,
                e.delay, e.deadlineMoved, now));
  } else if (e.id) {
    TRY(tx.Exec("DELETE FROM task_date_changes WHERE id = ?", e.id));
  }
  return {};
}

// Each flag is summed as 0 or 1, so the pair holds the number of delays, then of deadline moves. A
// task with no date changes has no entry, which the caller must read as two zeros.
Result<std::map<std::string, std::pair<std::int64_t, std::int64_t>>> dateCounts(const db::Tx& tx,
                                                                                const std::vector<std::string>& ids) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
  if (ids.empty()) return out;
  auto rows = TRY(tx.QueryArgs(fmt::format("SELECT task_id, sum(delay), sum(deadline_moved) FROM task_date_changes "
                                           "WHERE task_id IN ({}) GROUP BY task_id",
                                           db::Marks(ids.size())),
                               db::TextArgs(ids)));
  while (TRY(rows.Next())) {
    std::string id;
    std::int64_t d = 0, m = 0;
    TRY(rows.Scan(id, d, m));
    out.emplace(std::move(id), std::pair{d, m});
  }
  return out;
}

// Writes one entry to a project's history unless it undoes the latest entry for the same task and
// project. A task removed and added back within ten minutes leaves neither entry.
static Status recordChange(const db::Tx& tx, const std::string& project, const std::string& taskID,
                           const std::string& title, std::string_view kind) {
  const std::int64_t now = db::Millis(tx.Now());
  auto rows = TRY(tx.Query("SELECT id, kind, created_at FROM task_project_changes WHERE project_id = ? AND "
                           "task_id = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                           project, taskID));
  if (TRY(rows.Next())) {
    std::string id, k;
    std::int64_t at = 0;
    TRY(rows.Scan(id, k, at));
    // Only the opposite kind cancels; a repeat of the same kind is inserted as a new entry.
    if (k != kind && now - at <= kSettle) {
      TRY(tx.Exec("DELETE FROM task_project_changes WHERE id = ?", id));
      return {};
    }
  }
  TRY(tx.Exec("INSERT INTO task_project_changes (id, project_id, task_id, kind, title, created_at) VALUES (?, ?, ?, "
              "?, ?, ?)",
              tx.NewID(), project, taskID, kind, title, now));
  return {};
}

Status projectMoved(const db::Tx& tx, const std::string& id, const std::string& title, const OptText& from,
                    const OptText& to) {
  // No entry is written when the project stays the same. A move from one project to another gives
  // two, "removed" in the old and "added" in the new; with one side empty, just the other is
  // written.
  if (from && to && *from == *to) return {};
  if (from) TRY(recordChange(tx, *from, id, title, "removed"));
  if (to) TRY(recordChange(tx, *to, id, title, "added"));
  return {};
}

Result<api::TaskHistoryResponse> taskHistory(http::ResponseWriter& w, const http::Request& r, const db::Tx& tx,
                                             const std::string& id) {
  api::TaskHistoryResponse out;
  TRY(liveTask(tx, id));
  auto page = TRY(api::ParsePage(r, "task_history:" + id));
  std::int64_t at = 0, after = 0;
  bool cursor = TRY(page.After(at, after));
  std::vector<DateChange> rows;
  {
    // The cursor continues strictly below the last row seen, newest first, with id breaking ties,
    // so rows of the same millisecond are neither skipped nor repeated. One row over the limit is
    // fetched to show whether more follow.
    auto q = cursor ? TRY(tx.Query(fmt::format("SELECT {} FROM task_date_changes WHERE task_id = ? AND "
                                               "(created_at < ? OR (created_at = ? AND id < ?)) ORDER BY "
                                               "created_at DESC, id DESC LIMIT ?",
                                               kChangeColumns),
                                   id, at, at, after, page.Limit + 1))
                    : TRY(tx.Query(fmt::format("SELECT {} FROM task_date_changes WHERE task_id = ? ORDER BY "
                                               "created_at DESC, id DESC LIMIT ?",
                                               kChangeColumns),
                                   id, page.Limit + 1));
    while (TRY(q.Next())) {
      DateChange c;
      TRY(scanDateChange(q, c));
      rows.push_back(std::move(c));
    }
  }
  // The key must be the pair the query sorts by, because the next page compares created_at and id
  // with it.
  auto [kept, meta] = api::Paginate(w, r, page, std::move(rows),
                                    [](const DateChange& c) { return api::Key{c.createdAt, c.id}; });
  // Text that doesn't parse as a date is shown as no date instead of failing the whole page.
  auto date = [](const OptText& d) -> std::optional<api::Date> {
    if (!d) return std::nullopt;
    auto p = api::Date::Parse(*d);
    return p ? std::optional<api::Date>(*p) : std::nullopt;
  };
  for (const auto& c : kept)
    out.data.push_back(api::TaskDateChange{.at = api::Time(db::Time(c.createdAt)),
                                           .deadline_changed = c.deadlineChanged,
                                           .deadline_from = date(c.deadlineFrom),
                                           .deadline_moved = c.deadlineMoved,
                                           .deadline_to = date(c.deadlineTo),
                                           .delay = c.delay,
                                           .id = c.id,
                                           .start_changed = c.startChanged,
                                           .start_from = date(c.startFrom),
                                           .start_to = date(c.startTo)});
  out.meta.limit = meta.Limit;
  out.meta.next_cursor = meta.NextCursor;
  OptMs first;
  // Counted over all the task's sessions, whatever the page. min() is NULL when there are none, so
  // first is optional.
  TRY(tx.QueryRow("SELECT count(*), min(started_at) FROM task_sessions WHERE task_id = ?", id)
          .Scan(out.meta.sessions, first));
  if (first) out.meta.first_session_at = api::Time(db::Time(*first));
  return out;
}

}  // namespace velmo::tasks
