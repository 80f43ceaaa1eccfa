// Restoring a snapshot over the data folder: staged by the running server
// and applied at the next start, or done at once by the backup command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "backups/backups.hpp"
#include "backups/internal.hpp"
#include "base/syserr.hpp"
#include "db/db.hpp"
#include "privfs/privfs.hpp"

namespace velmo::backups {

namespace {

// lstat doesn't follow links, so a dangling link counts as present. Any failure of the call counts
// as absent.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Status removeIfThere(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", p.string(), errno));
  return {};
}

// Backs up the data a restore replaces into this database's own store;
// returns the snapshot's folder, or empty when there was nothing to back up.
Result<std::string> backUpCurrent(const Context& ctx, const Env& env, const fs::path& dbPath,
                                  const log::Logger& logger) {
  if (!present(dbPath)) return std::string();
  auto db = TRY(db::DB::Open(dbPath));
  db->Log = logger;
  struct Closer {
    db::DB& d;
    ~Closer() { (void)d.Close(); }
  } closer{*db};
  // The closer is already in place here, so each return below closes the database before restore
  // removes its log or renames over it.
  int version = TRY(db->Version(ctx));
  if (version == 0) return std::string();
  Settings settings = TRY(ReadSettings(ctx, *db));
  Location loc = Resolve(env, settings.Dir);
  Store store{TRY(StoreFor(ctx, *db, loc.Dir))};
  Made m{std::string(kBeforeRestore), env.Version, db->Now(), {}};
  auto snap = TRY(store.Create(ctx, *db, m, 0));
  return snap.Dir.string();
}

// Puts the files back first and the database last, so the rename of velmo.db is the step that
// switches the data over. `safe` means an earlier run already dealt with the data being replaced:
// backing up again would capture a half-restored folder.
Status restore(const Context& ctx, const Env& env, const std::string& storeDir, const std::string& id, bool safe,
               bool force, const log::Logger& logger) {
  Store store{storeDir};
  auto got = store.Get(id);
  if (!got) return Fail(Errorf("backup {}: {}", id, got.error()));
  Snapshot snap = std::move(*got);
  // Checked before anything in the data folder is touched.
  TRY(store.Check(snap));

  fs::path data = env.Data;
  fs::path dbPath = data / "velmo.db";
  fs::path wal = data / "velmo.db-wal";
  if (!safe) {
    // Opening and closing the database can fold its write-ahead log into it and delete the log.
    // This copy keeps the log as it was found, to go with the database if that has to be moved
    // aside.
    fs::path walCopy = data / "velmo.db-wal.restoring";
    struct Drop {
      fs::path p;
      ~Drop() { ::unlink(p.c_str()); }
    } drop{walCopy};
    TRY(removeIfThere(walCopy));
    if (present(wal)) TRY(CopyInto(wal, walCopy, data));
    auto backed = backUpCurrent(ctx, env, dbPath, logger);
    if (!backed) {
      if (!force) return Fail(Errorf("backing up the data it replaces: {}", backed.error()));
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(SystemNow().time_since_epoch()).count();
      // Yields a name such as velmo.db.replaced-1700000000, and the same with "-wal" for the log:
      // SQLite finds a log by its database's name, so the two must match.
      fs::path moved = fmt::format("{}.replaced-{}", dbPath.string(), secs);
      // ENOENT is accepted because either file may be missing; the log's copy exists only if there
      // was a log.
      for (auto [from, to] : {std::pair{dbPath, moved}, std::pair{walCopy, fs::path(moved.string() + "-wal")}})
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
          return Fail(PathError("rename", from.string(), errno));
      logger.Warn("couldn't back up the data a restore replaces: moved its database aside",
                  {{"path", moved.string()}});
    } else if (!backed->empty()) {
      logger.Info("backed up the data a restore replaces", {{"path", *backed}});
    }
    // Rewrites the request with safe set. If the run is killed from here on, the next start skips
    // the backup and goes straight to putting files back.
    TRY(WritePending(data, storeDir, id, true));
  }

  // Inside the data folder because CopyInto finishes with a rename, which can't cross file
  // systems.
  fs::path tmp = data / "tmp";
  TRY(privfs::MkdirAll(tmp));
  for (const auto& f : snap.Files) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (!IsLocal(f.Path)) continue;
    fs::path target = data / "files" / fs::path(f.Path);
    // SizeOf gives -1 for a missing file, so that one is copied. Files that a cut-short run
    // already put back match in size and are skipped.
    if (SizeOf(target) == f.Size) continue;
    if (auto copied = CopyInto(store.FilePath(f.Path), target, tmp); !copied)
      return Fail(Errorf("putting back {}: {}", f.Path, copied.error()));
  }
  fs::path incoming = data / "velmo.db.restoring";
  TRY(removeIfThere(incoming));
  if (auto copied = CopyInto(snap.Dir / "velmo.db", incoming, tmp); !copied)
    return Fail(Errorf("copying the backup's database: {}", copied.error()));
  // The old log must be gone before the new database takes its name, or SQLite could apply the old
  // pages to it.
  TRY(removeIfThere(wal));
  TRY(removeIfThere(data / "velmo.db-shm"));
  // Created before the rename, so the restored database is never in place without its marker.
  fs::path marker = data / "restored";
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", marker.string(), errno));
  ::close(fd);
  if (::rename(incoming.c_str(), dbPath.c_str()) != 0) return Fail(PathError("rename", incoming.string(), errno));
  SyncDir(data);
  // The request goes last: a run killed before this line is repeated at the next start.
  return removeIfThere(data / "restore.json");
}

}  // namespace

Status Stage(const fs::path& data, const std::string& storeDir, const std::string& id) {
  Store store{storeDir};
  // A missing snapshot fails here, before the lock is taken. The Get under the lock is the one
  // that counts, since the snapshot may have been deleted in between.
  TRY(store.Get(id));
  auto lock = TRY(LockStore(store));
  auto snap = TRY(store.Get(id));
  TRY(store.Check(snap));
  Status written = WritePending(data, storeDir, id, false);
  (void)lock.Close();
  return written;
}

Status ApplyStaged(const Context& ctx, const Env& env, const log::Logger& logger) {
  fs::path data = env.Data;
  auto p = ReadPending(data);
  if (!p) {
    // No request is the usual start and a success. One that can't be read is deleted before the
    // error is returned, so it is reported once and not at each start.
    if (ErrnoOf(p.error()) == ENOENT) return {};
    (void)removeIfThere(data / "restore.json");
    return Fail(Errorf("the restore asked for can't be read: {}", p.error()));
  }
  logger.Info("restoring a backup", {{"id", p->ID}, {"store", p->Store}});
  if (auto st = restore(ctx, env, p->Store, p->ID, p->Safe, false, logger); !st) {
    // A run told to stop part-way leaves the request for the next start,
    // like one that was killed; a restore that failed is not tried again.
    if (!ctx.Err()) (void)removeIfThere(data / "restore.json");
    logger.Error("restoring a backup", {{"id", p->ID}, {"err", st.error()}});
    return st;
  }
  logger.Info("restored a backup", {{"id", p->ID}});
  return {};
}

// Get and Check run before the request is written, so a refused snapshot leaves none behind. If
// the process is killed during the restore, the request remains and ApplyStaged finishes it. An
// error returned here removes it, even after a cancel.
Status Restore(const Context& ctx, const Env& env, const std::string& storeDir, const std::string& id, bool force,
               const log::Logger& logger) {
  Store store{storeDir};
  auto snap = TRY(store.Get(id));
  TRY(store.Check(snap));
  TRY(WritePending(env.Data, storeDir, id, false));
  if (auto st = restore(ctx, env, storeDir, id, false, force, logger); !st) {
    (void)removeIfThere(fs::path(env.Data) / "restore.json");
    return st;
  }
  return {};
}

bool Restored(const fs::path& data) { return present(data / "restored"); }

Status ClearRestored(const fs::path& data) { return removeIfThere(data / "restored"); }

// Service::Status recognises a failed restore by this prefix, so both texts must change together.
Error RestoreFailed(const Error& err) { return Errorf("couldn't restore the backup: {}", err); }

}  // namespace velmo::backups
