// The task operations of the API: tasks, task lists, Now, the task
// settings, counts and history.
#include "tasks/handlers.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/models/projects.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "api/models/tasks.gen.hpp"
#include "notebody/notebody.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks {

namespace {

// Gives back an Input whose shapes are checked and whose description is prepared, or the error for
// the caller to answer. CreateTask and UpdateTask call it before the sweep, so a body that is
// refused causes no database work.
Result<Input> decodeTask(const Store& s, http::Request& r) {
  Input in;
  if (auto st = api::Decode(r, "task", in); !st) {
    // A decoding failure on description_html is reported under the name description, and the new
    // error replaces the old one whole. It can arrive as a valid::Error or, further down, as an
    // API error with its own code, so both forms are mapped.
    if (auto e = st.error().As<valid::Error>(); e && e->Details.contains("description_html")) {
      valid::Errors errs;
      errs.Add("description", "can't contain a null character");
      return Fail(errs.Err().error());
    }
    if (auto e = api::AsError(st.error()); e && e->Code == "validation_failed" && e->Details.contains("description_html")) {
      valid::Errors errs;
      errs.Add("description", "can't contain a null character");
      return Fail(errs.Err().error());
    }
    return Fail(st.error());
  }
  if (!in.any()) return Fail(api::ParamError("task", "is missing or invalid"));
  // The shapes, then the description sanitised, all before the writer.
  notebody::Admission admitted;
  // ErrBusy becomes the API's own busy answer; other errors pass through unchanged.
  auto busy = [](const velmo::Error& e) { return e.Is(notebody::ErrBusy()) ? velmo::Error(api::ReadingBusy()) : e; };
  // A description that is absent or null has no text to read, so it skips the wait. The wait is
  // given the size of the raw text, and admitted stays in scope until the return, past the
  // sanitising in check().
  if (in.description_html.Set && !in.description_html.Null) {
    if (auto st = admitted.Wait(r.ctx, in.description_html.Value.text.size(), s.Parses); !st)
      return Fail(busy(st.error()));
  }
  TRY(in.check());
  // Asked after check(), so a problem with the input itself is answered in preference to a
  // refusal.
  if (auto st = admitted.Refusal(); !st) return Fail(busy(st.error()));
  return in;
}

// The lazy sweep that every task operation but the settings starts with;
// false when it failed and was answered.
bool swept(const Store& s, http::ResponseWriter& w, http::Request& r) {
  if (auto st = s.Sweep(r.ctx); !st) {
    api::Fail(w, r, st.error());
    return false;
  }
  return true;
}

// The task `work` (tx -> the task's id) wrote, rendered for the answer.
template <class Work>
auto renderTask(const Store& s, Work work) {
  // The lambda gets the transaction along with the id, so the answer shows what work has just
  // written. It holds s by reference, so the store must outlive the returned callable.
  return api::Rendered(std::move(work), [&s](const db::Tx& tx, const std::string& id) -> Result<api::TaskResponse> {
    return api::TaskResponse{TRY(taskJSON(s, tx, id))};
  });
}

// The list `work` (tx -> the list's id) wrote, rendered for the answer.
template <class Work>
auto renderList(Work work) {
  return api::Rendered(std::move(work), [](const db::Tx& tx, const std::string& id) -> Result<api::TaskListResponse> {
    api::TaskListResponse out;
    auto lists = TRY(listsJSON(tx, {id}));
    // An empty result leaves data at its default instead of taking the front of an empty vector.
    if (!lists.empty()) out.data = std::move(lists.front());
    return out;
  });
}

// Starting work on a task: only an open task that is not delegated; one
// that starts later starts today.
Status startWork(const Store& s, const db::Tx& tx, const std::string& id) {
  auto t = TRY(liveTask(tx, id));
  valid::Errors errs;
  // At most one problem is reported: a task both closed and delegated gets the first.
  // delegatedTo() is empty when the assignee is hidden, so such a task can be started.
  if (t.status != api::TaskStatus::Open)
    errs.Add("base", "A closed task can't be worked on");
  else if (t.delegatedTo())
    errs.Add("base", "A delegated task can't be worked on");
  TRY(errs.Err());
  auto open = TRY(openSession(tx));
  // Starting the task already being worked on changes nothing: its session keeps its start time
  // and no second row is inserted.
  if (open.taskID == id) return {};
  auto td = ownerDay(s, tx);
  // Comparing as text orders dates by day because they are written year first. With today
  // 2024-05-10, a start on 2024-05-12 is pulled back to 2024-05-10, while one on 2024-05-08 stays.
  // The move goes through plan and save, the same road as an edit by the owner.
  if (t.startOn && *t.startOn > td.Text()) {
    Input in;
    in.start_on = api::Some(td.Text());
    auto c = TRY(plan(s, tx, in, t));
    TRY(save(s, tx, c, in));
  }
  // The condition 1 holds for every row, so whatever session was open ends before the new one is
  // inserted. Swapping the two statements would end the new session too.
  TRY(endSessions(tx, "1", {}));
  TRY(tx.Exec("INSERT INTO task_sessions (task_id, started_at) VALUES (?, ?)", id, tx.Now()));
  return Touch(tx, {id});
}

// The task worked on now, with when its session stops; none when no live
// task is.
Result<std::optional<api::Now>> workedOn(const Store& s, const db::Tx& tx) {
  auto open = TRY(openSession(tx));
  // An empty taskID means that no session is open.
  if (open.taskID.empty()) return std::optional<api::Now>();
  auto t = TRY(loadTask(tx, open.taskID));
  // live() is false for a task deleted itself and for one whose home is deleted, so an open
  // session on either is answered as no work.
  if (!t || !t->live()) return std::optional<api::Now>();
  api::Now now;
  now.task = TRY(taskJSON(s, tx, open.taskID));
  auto next = TRY(nextStop(tx, *t, ownerDay(s, tx).zone));
  now.since = api::Time(db::Time(open.started));
  // Without a coming stop, stops_at stays unset while the task and since are still answered.
  if (next) now.stops_at = api::Time(db::Time(*next));
  return std::optional<api::Now>(std::move(now));
}

}  // namespace

// Tasks -------------------------------------------------------------------------

void Handlers::ListTasks(W& w, R& r, api::ListTasksParams p) {
  if (!swept(*S, w, r)) return;
  // The first callback describes which rows to list and the second renders the ids it is handed,
  // each on the transaction it is given.
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p), [&](const db::Tx& tx) { return listSpec(*S, tx, p); },
      [&](const db::Tx& tx, const std::vector<std::string>& ids) { return tasksJSON(*S, tx, ids); });
}

void Handlers::GetTask(W& w, R& r, std::string id) {
  if (!swept(*S, w, r)) return;
  api::Read(w, r, *S->DB, renderTask(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // The row is dropped: the call is there so that a task that is not live fails here, before the
    // rendering.
    TRY(liveTask(tx, id));
    return id;
  }));
}

void Handlers::CreateTask(W& w, R& r, api::CreateTaskParams) {
  auto in = decodeTask(*S, r);
  if (!in) return api::Fail(w, r, in.error());
  if (!swept(*S, w, r)) return;
  api::Create(w, r, *S->DB, "tasks", renderTask(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // nullopt tells plan that there is no stored task. plan takes the input by mutable reference
    // and save reads the same object afterwards, so the two must run in this order.
    auto c = TRY(plan(*S, tx, *in, std::nullopt));
    return save(*S, tx, c, *in);
  }));
}

void Handlers::UpdateTask(W& w, R& r, std::string id) {
  auto in = decodeTask(*S, r);
  if (!in) return api::Fail(w, r, in.error());
  if (!swept(*S, w, r)) return;
  api::Write(w, r, *S->DB, 200, renderTask(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // Read inside the write transaction, so plan compares the input with the row this same
    // transaction is about to change.
    auto stored = TRY(liveTask(tx, id));
    auto c = TRY(plan(*S, tx, *in, stored));
    return save(*S, tx, c, *in);
  }));
}

void Handlers::DeleteTask(W& w, R& r, std::string id) {
  if (!swept(*S, w, r)) return;
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return S->SoftDelete(tx, id); });
}

void Handlers::RestoreTask(W& w, R& r, std::string id, api::RestoreTaskParams) {
  if (!swept(*S, w, r)) return;
  api::Write(w, r, *S->DB, 200, renderTask(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // There is no liveTask check here, unlike in the other operations on one task, because the
    // task to bring back is a deleted one.
    TRY(S->Restore(tx, id));
    return id;
  }));
}

void Handlers::GetTaskHistory(W& w, R& r, std::string id, api::GetTaskHistoryParams) {
  if (!swept(*S, w, r)) return;
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) { return taskHistory(w, r, tx, id); });
}

// Counts ------------------------------------------------------------------------

void Handlers::GetTaskCounts(W& w, R& r, api::GetTaskCountsParams p) {
  // Parameters are checked before the sweep, so a refused query does no database work.
  auto q = countsQuery(p);
  if (!q) return api::Fail(w, r, q.error());
  if (!swept(*S, w, r)) return;
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::Single<api::TaskCounts>> {
    return api::Single<api::TaskCounts>{TRY(taskCounts(*S, tx, *q))};
  });
}

void Handlers::ListProjectTaskCounts(W& w, R& r) {
  if (!swept(*S, w, r)) return;
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::Single<std::vector<api::ProjectTaskCount>>> {
    return api::Single<std::vector<api::ProjectTaskCount>>{TRY(projectTaskCounts(*S, tx))};
  });
}

// Now ---------------------------------------------------------------------------

void Handlers::StartTask(W& w, R& r, std::string id) {
  if (!swept(*S, w, r)) return;
  api::Write(w, r, *S->DB, 200, renderTask(*S, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(startWork(*S, tx, id));
    return id;
  }));
}

void Handlers::StopTask(W& w, R& r, std::string id) {
  if (!swept(*S, w, r)) return;
  api::Write(w, r, *S->DB, 200, renderTask(*S, [&](const db::Tx& tx) -> Result<std::string> {
    // Stopping a live task that nobody is working on is not an error: the condition matches no
    // session and the task is answered as it stands. Sessions of other tasks are left alone.
    TRY(liveTask(tx, id));
    const db::Arg a[] = {db::Arg(id)};
    TRY(endSessions(tx, "task_id = ?", a));
    return id;
  }));
}

void Handlers::GetNow(W& w, R& r) {
  if (!swept(*S, w, r)) return;
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::Single<std::optional<api::Now>>> {
    return api::Single<std::optional<api::Now>>{TRY(workedOn(*S, tx))};
  });
}

// Task lists --------------------------------------------------------------------

void Handlers::ListTaskLists(W& w, R& r, api::ListTaskListsParams p) {
  // The task list operations, from here to RestoreTaskList, do not run the sweep.
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [](const db::Tx&) -> Result<listing::Spec> {
        auto spec = listing::Positioned("task_lists", "sort_key");
        spec.Where = {"deleted_at IS NULL"};
        return spec;
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return listsJSON(tx, ids); });
}

void Handlers::GetTaskList(W& w, R& r, std::string id) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::TaskListResponse> {
    return api::TaskListResponse{TRY(liveListJSON(tx, id))};
  });
}

void Handlers::CreateTaskList(W& w, R& r, api::CreateTaskListParams) {
  auto in = decodeList(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Create(w, r, *S->DB, "task_lists", renderList([&](const db::Tx& tx) { return createList(tx, *in); }));
}

void Handlers::UpdateTaskList(W& w, R& r, std::string id) {
  auto in = decodeList(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, *S->DB, 200, renderList([&](const db::Tx& tx) -> Result<std::string> {
    // updateList returns a bare status, so the id is passed on for renderList to read the list
    // back.
    TRY(updateList(tx, id, *in));
    return id;
  }));
}

void Handlers::DeleteTaskList(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return S->SoftDeleteList(tx, id); });
}

void Handlers::RestoreTaskList(W& w, R& r, std::string id, api::RestoreTaskListParams) {
  api::Write(w, r, *S->DB, 200, renderList([&](const db::Tx& tx) -> Result<std::string> {
    TRY(S->RestoreList(tx, id));
    return id;
  }));
}

// Task settings ---------------------------------------------------------------------

namespace {

// The member stays raw JSON so that parseStopTimes can word its own problems, and Opt keeps
// absent, null and sent apart.
struct SettingsInput {
  api::Opt<api::RawJSON> now_stop_times;
};
// A member added to the struct must be listed here too, or code that walks the described members
// won't see it.
BOOST_DESCRIBE_STRUCT(SettingsInput, (), (now_stop_times))

Result<std::vector<std::string>> taskSettingsJSON(const db::Tx& tx) {
  std::vector<std::string> out;
  // A stop time is stored as minutes since midnight: 1110 gives 1110 / 60 = 18 and 1110 % 60 = 30,
  // so "18:30".
  for (const auto& st : TRY(loadStopTimes(tx))) out.push_back(fmt::format("{:02}:{:02}", st.minute / 60, st.minute % 60));
  return out;
}

// The minutes of the stop times sent, or the problem.
std::pair<std::vector<int>, std::string> parseStopTimes(const api::Opt<api::RawJSON>& m) {
  // Null gives no minutes and no problem, which saveStopTimes takes as clearing every stop time.
  if (m.Null) return {};
  std::vector<std::string> list;
  if (!api::json::Unmarshal(m.Value.text, list)) return {{}, "must be times like 18:00"};
  if (list.size() > 12) return {{}, "can't have more than 12 times"};
  std::vector<int> out;
  for (const auto& t : list) {
    // The size is tested first, so the fixed indexes after it are in range. The casts matter
    // because isdigit is undefined for negative char values.
    bool ok = t.size() == 5 && t[2] == ':' && std::isdigit(static_cast<unsigned char>(t[0])) &&
              std::isdigit(static_cast<unsigned char>(t[1])) && std::isdigit(static_cast<unsigned char>(t[3])) &&
              std::isdigit(static_cast<unsigned char>(t[4]));
    // A malformed text leaves both numbers at 0, which would pass as midnight, so the next test
    // must look at ok as well. "18:30" gives 18 * 60 + 30 = 1110; "24:00" fails on the hour.
    int h = ok ? (t[0] - '0') * 10 + (t[1] - '0') : 0, mi = ok ? (t[3] - '0') * 10 + (t[4] - '0') : 0;
    if (!ok || h > 23 || mi > 59) return {{}, "must be times like 18:00"};
    int minute = h * 60 + mi;
    if (std::find(out.begin(), out.end(), minute) != out.end()) return {{}, "can't include a time twice"};
    out.push_back(minute);
  }
  return {out, {}};
}

// Replaces the stop times, after applying a stop that was due under the old ones.
Status saveStopTimes(const Store& s, const db::Tx& tx, const std::vector<int>& minutes) {
  TRY(applyStop(s, tx));
  // With no minutes there would be nothing to put in the NOT IN list below, so the table is
  // emptied directly.
  if (minutes.empty()) {
    TRY(tx.Exec("DELETE FROM now_stop_times"));
    return {};
  }
  std::vector<db::Arg> args;
  for (int m : minutes) args.emplace_back(m);
  // Only the times no longer wanted go, and the insert below skips those already there, so a kept
  // time keeps its added_at. With 12:00 and 18:00 stored and 18:00 and 20:00 sent, 720 is deleted,
  // 1080 is untouched and 1200 is inserted.
  TRY(tx.ExecArgs(fmt::format("DELETE FROM now_stop_times WHERE minute NOT IN ({})", db::Marks(minutes.size())), args));
  for (int m : minutes)
    TRY(tx.Exec("INSERT INTO now_stop_times (minute, added_at) VALUES (?, ?) ON CONFLICT (minute) DO NOTHING", m,
                tx.Now()));
  return {};
}

}  // namespace

void Handlers::GetTaskSettings(W& w, R& r) {
  api::Read(w, r, *S->DB, [&](const db::Tx& tx) -> Result<api::TaskSettingsResponse> {
    api::TaskSettingsResponse out;
    out.data.now_stop_times = TRY(taskSettingsJSON(tx));
    return out;
  });
}

void Handlers::UpdateTaskSettings(W& w, R& r) {
  SettingsInput in;
  if (auto st = api::Decode(r, "task_settings", in); !st) return api::Fail(w, r, st.error());
  // Leaving the member out is refused, while an explicit null is accepted and clears the times.
  if (!in.now_stop_times.Set) return api::Fail(w, r, api::ParamError("task_settings", "is missing or invalid"));
  auto [minutes, problem] = parseStopTimes(in.now_stop_times);
  if (!problem.empty()) {
    valid::Errors errs;
    errs.Add("now_stop_times", problem);
    return api::Fail(w, r, errs.Err().error());
  }
  api::Write(w, r, *S->DB, 200, [&](const db::Tx& tx) -> Result<api::TaskSettingsResponse> {
    TRY(saveStopTimes(*S, tx, minutes));
    api::TaskSettingsResponse out;
    // Read back in the same transaction, so the answer shows the stored times rather than an echo
    // of the input.
    out.data.now_stop_times = TRY(taskSettingsJSON(tx));
    return out;
  });
}

}  // namespace velmo::tasks
