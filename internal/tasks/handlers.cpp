// The task operations of the API, Now and the task settings.
#include <date/tz.h>
#include <fmt/format.h>

#include "sync/sync.hpp"
#include "tasks/internal.hpp"
#include "undo/undo.hpp"

namespace velmo::tasks {

namespace {

Result<input> decodeTask(http::Request& r) {
  input in;
  if (auto st = api::Decode(r, "task", in); !st) {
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
  TRY(in.check());
  return in;
}

}  // namespace

// The write road: sweep, one write transaction for the work and the
// rendering of its task, the answer.
template <class Work>
static void write(const Store& s, http::ResponseWriter& w, http::Request& r, int status, Work work) {
  if (auto st = s.Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  api::TaskResponse out;
  auto st = s.DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    std::string id = TRY(work(tx));
    out.data = TRY(taskJSON(s, tx, id));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  if (status == 201) w.header().Set("Location", fmt::format("{}{}/tasks/{}", api::Origin(r.ctx), "/api/v1", out.data.id));
  api::JSON(w, status, out);
}

void Handlers::GetTask(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  if (auto st = S->Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  api::TaskResponse out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(liveTask(tx, id));
    out.data = TRY(taskJSON(*S, tx, id));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::CreateTask(http::ResponseWriter& w, http::Request& r) const {
  auto in = decodeTask(r);
  if (!in) return api::Fail(w, r, in.error());
  write(*S, w, r, 201, [&](const db::Tx& tx) -> Result<std::string> {
    auto c = TRY(plan(*S, tx, *in, std::nullopt));
    return save(*S, tx, c, *in);
  });
}

void Handlers::UpdateTask(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto in = decodeTask(r);
  if (!in) return api::Fail(w, r, in.error());
  write(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    auto stored = TRY(liveTask(tx, id));
    auto c = TRY(plan(*S, tx, *in, stored));
    return save(*S, tx, c, *in);
  });
}

void Handlers::DeleteTask(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  if (auto st = S->Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) { return S->SoftDelete(tx, id); });
  if (!st) return api::Fail(w, r, st.error());
  w.WriteHeader(204);
}

void Handlers::RestoreTask(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  write(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(S->Restore(tx, id));
    return id;
  });
}

Status Store::SoftDelete(const db::Tx& tx, const std::string& id) const {
  auto t = TRY(loadTask(tx, id));
  auto r = TRY(tx.Exec(fmt::format("UPDATE tasks SET deleted_at = ?, updated_at = ? WHERE id = ? AND {}", kLive),
                       tx.Now(), tx.Now(), id));
  if (!r.rowsAffected || !t) return Fail(api::NotFound());
  TRY(projectMoved(tx, id, t->title, t->homes[1], std::nullopt));
  const db::Arg a[] = {db::Arg(id)};
  TRY(endSessions(tx, "task_id = ?", a));
  TRY(sync::Record(tx, "task", {std::string_view(id)}));
  TRY(Hooks.changed(tx, {id}));
  return undo::SchedulePurge(tx);
}

Status Store::Restore(const db::Tx& tx, const std::string& id) const {
  auto t = TRY(loadTask(tx, id));
  if (!t || t->homeDeleted) return Fail(api::NotFound());
  if (!t->deletedAt) return {};
  if (!undo::Restorable(db::Time(*t->deletedAt), tx.Now())) return Fail(api::NotFound());
  TRY(tx.Exec("UPDATE tasks SET deleted_at = NULL, updated_at = ? WHERE id = ?", tx.Now(), id));
  TRY(projectMoved(tx, id, t->title, std::nullopt, t->homes[1]));
  TRY(sync::Revoke(tx, "task", {std::string_view(id)}));
  return Hooks.changed(tx, {id});
}

// Now ---------------------------------------------------------------------------

void Handlers::StartTask(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  write(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    auto t = TRY(liveTask(tx, id));
    valid::Errors errs;
    if (t.status != "open")
      errs.Add("base", "A closed task can't be worked on");
    else if (t.delegatedTo())
      errs.Add("base", "A delegated task can't be worked on");
    TRY(errs.Err());
    auto open = TRY(openSession(tx));
    if (open.taskID == id) return id;
    auto td = TRY(today(*S, tx));
    if (t.startOn && *t.startOn > td.text) {
      input in;
      in.start_on = api::Some(td.text);
      auto c = TRY(plan(*S, tx, in, t));
      TRY(save(*S, tx, c, in));
    }
    TRY(endSessions(tx, "1", {}));
    TRY(tx.Exec("INSERT INTO task_sessions (task_id, started_at) VALUES (?, ?)", id, tx.Now()));
    TRY(Touch(tx, {id}));
    return id;
  });
}

void Handlers::StopTask(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  write(*S, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(liveTask(tx, id));
    const db::Arg a[] = {db::Arg(id)};
    TRY(endSessions(tx, "task_id = ?", a));
    return id;
  });
}

void Handlers::GetNow(http::ResponseWriter& w, http::Request& r) const {
  if (auto st = S->Sweep(r.ctx); !st) return api::Fail(w, r, st.error());
  api::Single<std::optional<api::Now>> out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    auto open = TRY(openSession(tx));
    if (open.taskID.empty()) return {};
    auto t = TRY(loadTask(tx, open.taskID));
    if (!t || !t->live()) return {};
    api::Now now;
    now.task = TRY(taskJSON(*S, tx, open.taskID));
    auto td = TRY(today(*S, tx));
    auto next = TRY(nextStop(tx, *t, td.zone));
    now.since = api::Time(db::Time(open.started));
    if (next) now.stops_at = api::Time(db::Time(*next));
    out.data = std::move(now);
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

// Task settings ---------------------------------------------------------------------

namespace {

struct settingsInput {
  api::Opt<api::RawJSON> now_stop_times;
};
BOOST_DESCRIBE_STRUCT(settingsInput, (), (now_stop_times))

Result<std::vector<std::string>> taskSettingsJSON(const db::Tx& tx) {
  std::vector<std::string> out;
  for (const auto& st : TRY(loadStopTimes(tx))) out.push_back(fmt::format("{:02}:{:02}", st.minute / 60, st.minute % 60));
  return out;
}

// The minutes of the stop times sent, or the problem.
std::pair<std::vector<int>, std::string> parseStopTimes(const api::Opt<api::RawJSON>& m) {
  if (m.Null) return {};
  std::vector<std::string> list;
  if (!api::json::Unmarshal(m.Value.text, list)) return {{}, "must be times like 18:00"};
  if (list.size() > 12) return {{}, "can't have more than 12 times"};
  std::vector<int> out;
  for (const auto& t : list) {
    bool ok = t.size() == 5 && t[2] == ':' && std::isdigit(static_cast<unsigned char>(t[0])) &&
              std::isdigit(static_cast<unsigned char>(t[1])) && std::isdigit(static_cast<unsigned char>(t[3])) &&
              std::isdigit(static_cast<unsigned char>(t[4]));
    int h = ok ? (t[0] - '0') * 10 + (t[1] - '0') : 0, mi = ok ? (t[3] - '0') * 10 + (t[4] - '0') : 0;
    if (!ok || h > 23 || mi > 59) return {{}, "must be times like 18:00"};
    int minute = h * 60 + mi;
    if (std::find(out.begin(), out.end(), minute) != out.end()) return {{}, "can't include a time twice"};
    out.push_back(minute);
  }
  return {out, {}};
}

}  // namespace

void Handlers::GetTaskSettings(http::ResponseWriter& w, http::Request& r) const {
  api::TaskSettingsResponse out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    out.data.now_stop_times = TRY(taskSettingsJSON(tx));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::UpdateTaskSettings(http::ResponseWriter& w, http::Request& r) const {
  settingsInput in;
  if (auto st = api::Decode(r, "task_settings", in); !st) return api::Fail(w, r, st.error());
  if (!in.now_stop_times.Set) return api::Fail(w, r, api::ParamError("task_settings", "is missing or invalid"));
  api::TaskSettingsResponse out;
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    auto [minutes, problem] = parseStopTimes(in.now_stop_times);
    if (!problem.empty()) {
      valid::Errors errs;
      errs.Add("now_stop_times", problem);
      return errs.Err();
    }
    TRY(applyStop(*S, tx));
    if (minutes.empty()) {
      TRY(tx.Exec("DELETE FROM now_stop_times"));
    } else {
      std::vector<db::Arg> args;
      for (int m : minutes) args.emplace_back(m);
      TRY(tx.ExecArgs(fmt::format("DELETE FROM now_stop_times WHERE minute NOT IN ({})", db::Marks(minutes.size())), args));
      for (int m : minutes)
        TRY(tx.Exec("INSERT INTO now_stop_times (minute, added_at) VALUES (?, ?) ON CONFLICT (minute) DO NOTHING", m,
                    tx.Now()));
    }
    out.data.now_stop_times = TRY(taskSettingsJSON(tx));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

}  // namespace velmo::tasks
