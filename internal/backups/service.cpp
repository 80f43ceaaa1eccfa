// The backup service: settings, requested and daily snapshots, the last
// failure and the status the API shows.
#include "backups/service.hpp"

#include <fmt/format.h>

#include "api/models/backups.gen.hpp"
#include "backups/internal.hpp"
#include "base/syserr.hpp"
#include "jobs/args.hpp"
#include "valid/valid.hpp"

namespace velmo::backups {

namespace {

using namespace std::chrono_literals;

// Counted in bytes, after trimming. The message in Change repeats the number and must change with
// it.
constexpr std::size_t kMaxDir = 1024;
// The job of a snapshot on request.
constexpr std::string_view kBackUpJob = "back_up";

bool isNotFound(const Error& e) { return ErrnoOf(e) == ENOENT; }

Error refused(std::string_view text) {
  valid::Errors errs;
  errs.Add("base", text);
  return errs.Err().error();
}

// Text of nothing but white space gives "", which Change saves as no folder of the owner's.
std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Result<Service::Current> Service::settings(const Context& ctx) {
  Current c;
  c.settings = TRY(ReadSettings(ctx, *DB));
  c.location = Resolve(Env, c.settings.Dir);
  return c;
}

// The handlers hold `this`, so the service must outlive their use by the runner. The "back_up" job
// reports success even when the snapshot fails, because BackUp logs and records the outcome
// itself.
void Service::RegisterJobs(jobs::Runner& r) {
  r.Register(std::string(kBackUpJob), jobs::Handle<jobs::NoArgs>(std::string(kBackUpJob), [this](const Context& ctx, const jobs::NoArgs&) {
               BackUp(ctx, kManual, kBackUpJob);
               return velmo::Status{};
             }));
  r.Register("daily_backup", jobs::Handle<jobs::NoArgs>("daily_backup", [this](const Context& ctx, const jobs::NoArgs&) {
               return Daily(ctx);
             }));
  r.Every("daily_backup", 1h);
}

// The lock makes requested and daily snapshots take turns. `clear` is declared after `hold` and so
// is destroyed first: running_ turns false while the lock is still held and can't wipe out the
// flag of the next run.
void Service::BackUp(const Context& ctx, std::string_view reason, std::string_view job) {
  std::lock_guard hold(mu_);
  running_ = true;
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f = false; }
  } clear{running_};
  auto cur = settings(ctx);
  if (!cur) {
    Log.Error("backing up", {{"err", cur.error()}});
    return;
  }
  std::optional<Error> pruneErr;
  // A lambda, so that a failing TRY ends up in `made` and is recorded, and doesn't leave BackUp.
  auto made = [&]() -> Result<Snapshot> {
    Store store{TRY(StoreFor(ctx, *DB, cur->location.Dir))};
    return store.Create(ctx, *DB, Made{std::string(reason), Env.Version, DB->Now(), Env.Data, std::string(job)}, cur->settings.Keep,
                        &pruneErr);
  }();
  // A run told to stop is no failure of the backup: nothing is logged or recorded.
  if (!made && ctx.Err()) return;
  if (made) {
    // Two levels up from the snapshot's folder is the store's.
    if (pruneErr) Log.Warn("deleting old backups", {{"dir", made->Dir.parent_path().parent_path().string()}, {"err", *pruneErr}});
    Log.Info("backed up", {{"reason", reason}, {"path", made->Dir.string()}});
    // Writes only when there is a failure to clear, which may also be that of a restore.
    if (cur->settings.FailedAt) RecordFailure(ctx, std::nullopt);
    return;
  }
  Log.Error("backing up", {{"reason", reason}, {"dir", cur->location.Dir}, {"err", made.error()}});
  RecordFailure(ctx, made.error());
}

// Drops the cancellation, so a run being stopped can still save the outcome. The settings are read
// again inside the write transaction, because the owner may have changed them while the snapshot
// was being made.
void Service::RecordFailure(const Context& ctx, const std::optional<Error>& err) {
  Context keep = WithoutCancel(ctx);
  velmo::Status st = DB->Write(keep, [&](db::Tx& tx) -> velmo::Status {
    Settings s = TRY(ReadSettings(tx));
    if (err) {
      s.FailedAt = tx.Now();
      s.Error = err->Text();
    } else {
      s.FailedAt.reset();
      s.Error.clear();
    }
    return SaveSettings(tx, s);
  });
  if (!st) Log.Error("recording a backup's failure", {{"err", st.error()}});
}

// When the store can't be named or listed, this goes on to BackUp, whose own failure is then
// recorded for the owner to see.
velmo::Status Service::Daily(const Context& ctx) {
  Settings s = TRY(ReadSettings(ctx, *DB));
  if (!s.Daily) return {};
  Location loc = Resolve(Env, s.Dir);
  if (auto dir = StoreFor(ctx, *DB, loc.Dir); dir) {
    // 23 hours and not 24, because the check is hourly. A snapshot finished at 10:00:05 is
    // 23:59:55 old at the next day's 10:00 check and is renewed then; a 24-hour limit would wait
    // until 11:00 and drift later each day. A snapshot made for any reason counts.
    if (auto list = Store{*dir}.List(); list && !list->empty() && DB->Now() - list->front().CreatedAt < 23h)
      return {};
  }
  BackUp(ctx, kScheduled);
  return {};
}

Result<api::Backups> Service::Status(const Context& ctx) {
  Current cur = TRY(settings(ctx));
  api::Backups out;
  out.daily = cur.settings.Daily;
  out.keep = cur.settings.Keep;
  out.location = cur.location.Dir;
  out.location_source = api::BackupsLocationSource(cur.location.Source);
  out.default_location = cur.location.Default;
  out.running = running_.load();
  out.restore = Env.Desktop ? api::BackupsRestore::App : api::BackupsRestore::CommandLine;
  if (!cur.settings.Dir.empty()) out.dir = cur.settings.Dir;
  if (cur.settings.FailedAt) {
    // The row stores only text, so the kind is told from the prefix that RestoreFailed writes.
    // SaveSettings cuts long errors at the end, which leaves the prefix whole.
    bool restore = cur.settings.Error.starts_with("couldn't restore the backup:");
    out.last_failure = api::Backups::LastFailure{
        *cur.settings.FailedAt, restore ? api::BackupsLastFailureKind::Restore : api::BackupsLastFailureKind::Backup,
        cur.settings.Error};
  }
  Store store{TRY(StoreFor(ctx, *DB, cur.location.Dir))};
  auto list = store.List();
  // A store that can't be listed shows as no backups, so the settings and the last failure still
  // reach the owner.
  if (!list) {
    Log.Warn("listing backups", {{"dir", store.Dir.string()}, {"err", list.error()}});
    list = std::vector<Snapshot>{};
  }
  // With 12 migrations known, a snapshot of schema 12 can be restored and one of schema 13 can't.
  auto migrations = TRY(db::Migrations());
  for (const auto& snap : *list)
    out.backups.push_back(api::Backup{snap.CreatedAt, snap.ID, api::BackupReason(snap.Reason), snap.Schema <= int(migrations.size()),
                                      snap.Schema, snap.Size(), snap.Version});
  return out;
}

// Checks every member first and gathers the errors, then writes all the changes in one transaction
// or none. An absent member keeps its value. A null dir leaves `dir` empty, which brings back the
// default folder; null is an error for the other two.
Result<api::Backups> Service::Change(const Context& ctx, const Input& in) {
  valid::Errors errs;
  std::string dir;
  bool dirOK = true;
  if (in.dir.Set && !in.dir.Null) {
    std::string text;
    if (api::json::Unmarshal(in.dir.Value.text, text)) {
      dir = trimmed(text);
    } else {
      errs.Add("dir", "must be a folder's path");
      dirOK = false;
    }
  }
  // Resolved without a stored folder, to see whether the environment alone fixes the location.
  Location bare = Resolve(Env, "");
  if (in.dir.Set && dirOK) {
    if (Env.Desktop || bare.Source == kSourceDesktop)
      errs.Add("dir", "is chosen in Velmo's Settings window");
    else if (bare.Source == kSourceEnvironment)
      errs.Add("dir", "is set by the server's --backup-dir (VELMO_BACKUP_DIR)");
    else if (dir.size() > kMaxDir)
      errs.Add("dir", "is too long (maximum is 1024 characters)");
    else if (!dir.empty())
      if (auto st = CheckDir(dir, Env.Data); !st) errs.Add("dir", st.error().Text());
  }
  bool daily = false;
  if (in.daily.Set && (in.daily.Null || !api::json::Unmarshal(in.daily.Value.text, daily)))
    errs.Add("daily", "must be true or false");
  // Read as 64 bits and checked against the range before it is narrowed to int for saving.
  std::int64_t keep = 0;
  if (in.keep.Set &&
      (in.keep.Null || !api::json::Unmarshal(in.keep.Value.text, keep) || keep < 1 || keep > kMaxKeep))
    errs.Add("keep", fmt::format("must be a whole number from 1 to {}", kMaxKeep));
  TRY(errs.Err());
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> velmo::Status {
    Settings s = TRY(ReadSettings(tx));
    if (in.dir.Set) s.Dir = dir;
    if (in.daily.Set) s.Daily = daily;
    if (in.keep.Set) s.Keep = int(keep);
    return SaveSettings(tx, s);
  }));
  return Status(ctx);
}

Result<api::Backups> Service::Start(const Context& ctx) {
  // Only the call that turns the flag from false to true queues a job; others just return the
  // status. The flag stays set until BackUp clears it, so "running" covers the wait in the queue
  // too. If queueing fails it is reset, or no later request could queue one.
  if (!running_.exchange(true)) {
    velmo::Status st = DB->Write(ctx, [&](db::Tx& tx) { return jobs::Enqueue(tx, kBackUpJob, jobs::Unique(std::string(kBackUpJob))); });
    if (!st) {
      running_ = false;
      return Fail(st.error());
    }
  }
  return Status(ctx);
}

// Only stages the restore: the data is replaced by ApplyStaged, after the handler has called
// Restart.
velmo::Status Service::Restore(const Context& ctx, const std::string& id) {
  if (!Env.Desktop)
    return Fail(refused(fmt::format(
        "Restore a server's backup on the server, with Velmo stopped. Run velmo backup restore {} there", id)));
  Current cur = TRY(settings(ctx));
  std::string store = TRY(StoreFor(ctx, *DB, cur.location.Dir));
  velmo::Status st = Stage(Env.Data, store, id);
  if (st) return {};
  const Error& err = st.error();
  // Errors with a meaning of their own are sorted out first; whatever is left is shown with its
  // text.
  if (isNotFound(err)) return Fail(api::NotFound());
  if (err.As<NewerError>())
    return Fail(refused("This backup was made by a newer version of Velmo. Update Velmo first, and then restore it"));
  if (err.Is(ErrBackupRunning()))
    return Fail(refused("Velmo is making a backup. Restore this one once it has finished"));
  return Fail(refused(fmt::format("This backup can't be restored ({})", err.Text())));
}

}  // namespace velmo::backups
