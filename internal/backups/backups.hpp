// Snapshots of the server's database and uploaded files, kept in a store
// folder outside the data folder, one store per install inside a backup
// folder:
//
//   <backup folder>/<instance>/lock                 the store's lock
//   <backup folder>/<instance>/snapshots/<id>/      velmo.db and manifest.json
//   <backup folder>/<instance>/files/...            the pool every snapshot shares
//   <backup folder>/<instance>/.incomplete/         the snapshot being made
//
// A snapshot appears under snapshots only when complete (one rename), and a
// restore is staged in the data folder (restore.json) and applied before
// the database is opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace velmo::db {
class DB;
class Tx;
}  // namespace velmo::db

namespace velmo::backups {

namespace fs = std::filesystem;

// The reasons a snapshot is made, in the order Create checks them.
inline constexpr std::string_view kBeforeUpdate = "before_update";
inline constexpr std::string_view kBeforeRestore = "before_restore";
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kScheduled = "scheduled";

// Whether a folder name is a snapshot id: "20261215-031500-manual", with an
// optional "-2" … "-999" when the name was taken.
bool IsID(std::string_view name);

// One file of a manifest: the database (size and digest) or a pool file
// (path and size).
struct File {
  std::string Path;  // relative to the pool, "/"-separated; empty for the database
  std::int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits; only the database has one
};

struct Manifest {
  int Format = 1;
  std::string ID;
  Time CreatedAt{};
  std::string Reason;
  std::string Version;
  int Schema = 0;
  File Database;
  std::vector<File> Files;  // sorted by path in byte order

  // The database's size and every file's, in bytes.
  std::int64_t Size() const;
};

struct Snapshot : Manifest {
  fs::path Dir;  // the snapshot's folder
};

// A snapshot whose schema this build can't read: err.As<NewerError>().
struct NewerError {
  int Schema = 0;
  int Latest = 0;
  std::string Text() const;
};

// Not enough room on the store's volume: err.As<SpaceError>().
struct SpaceError {
  std::int64_t Need = 0;
  std::int64_t Free = 0;
  std::string Text() const;
};

// "another backup is being made": the store lock is held elsewhere.
const Error& ErrBackupRunning();

// A byte count in words: "999 bytes", "1.5 kB", "2.5 MB".
std::string Bytes(std::int64_t n);

// What a new snapshot records.
struct Made {
  std::string Reason;
  std::string Version;
  Time Now{};
  fs::path Data;  // whose staged restore survives pruning; empty: none
  // The kind of the job that makes it, whose row the database copies as
  // running: the copy leaves that row out, so a restore of the snapshot
  // doesn't run the job again. Empty: none.
  std::string Job;
};

// One install's store.
class Store {
 public:
  fs::path Dir;

  // The snapshots, newest first; a store without snapshots has none.
  Result<std::vector<Snapshot>> List() const;
  // The snapshot of that id; a missing one is an ENOENT path error.
  Result<Snapshot> Get(std::string_view id) const;
  // Its database's digest and size, and each pool file's size.
  Status Verify(const Snapshot& s) const;
  // A NewerError for a schema this build can't read, else Verify.
  Status Check(const Snapshot& s) const;

  // Makes a snapshot of the live database and its files, then keeps the
  // newest `keep` (none pruned when keep <= 0). A snapshot that was made
  // comes back with its Dir set also when pruning failed (then `pruneErr`
  // holds "deleting old backups: ...").
  Result<Snapshot> Create(const Context& ctx, db::DB& db, const Made& m, int keep,
                          std::optional<Error>* pruneErr = nullptr) const;

  // The pool path of a manifest path; a path that isn't local gives
  // files/invalid, so no manifest can point outside the pool.
  fs::path FilePath(std::string_view rel) const;
};

// The staged-restore request, restore.json in the data folder.
struct Pending {
  std::string Store;
  std::string ID;
  bool Safe = false;
};
Status WritePending(const fs::path& data, const std::string& store, const std::string& id, bool safe);
// A missing file is an ENOENT error; an empty store or a bad id "not a restore".
Result<Pending> ReadPending(const fs::path& data);

// The backup environment the start-up gives the backup code.
struct Env {
  std::string Data;
  std::string Dir;  // --backup-dir / VELMO_BACKUP_DIR, or the desktop shell's choice
  bool Desktop = false;
  std::string Version;
};

inline constexpr std::string_view kSourceDesktop = "desktop";
inline constexpr std::string_view kSourceEnvironment = "environment";
inline constexpr std::string_view kSourceSetting = "setting";
inline constexpr std::string_view kSourceDefault = "default";

struct Location {
  std::string Dir;
  std::string Source;
  std::string Default;
};

// The data folder's absolute, cleaned path followed by " Backups".
std::string DefaultDir(const std::string& data);
// The backup folder in use, why, and the default one.
Location Resolve(const Env& env, std::string_view stored);
// Whether a proposed folder can hold backups (creating it); the error's
// text completes a sentence that begins with the field's name.
Status CheckDir(const std::string& dir, const std::string& data);
// The 12 hex digits that name this install's store.
std::string InstanceOf(std::span<const std::uint8_t> secret);
Result<std::string> Instance(const Context& ctx, db::DB& db);
Result<std::string> StoreFor(const Context& ctx, db::DB& db, const std::string& dir);
// The stores in a backup folder, in name order.
Result<std::vector<Store>> Stores(const std::string& dir);

// Restore.
Status Stage(const fs::path& data, const std::string& store, const std::string& id);
Status ApplyStaged(const Context& ctx, const Env& env, const log::Logger& logger);
Status Restore(const Context& ctx, const Env& env, const std::string& store, const std::string& id, bool force,
               const log::Logger& logger);
bool Restored(const fs::path& data);
Status ClearRestored(const fs::path& data);
// "couldn't restore the backup: <err>".
Error RestoreFailed(const Error& err);

// Migration with a "before_update" snapshot first.
Status Migrate(const Context& ctx, db::DB& db, const log::Logger& logger, const Env& env);
Result<std::string> BeforeMigrate(const Context& ctx, db::DB& db, const log::Logger& logger, const Env& env);
Result<std::unique_ptr<db::DB>> OpenData(const Context& ctx, const Env& env, const log::Logger& logger);

// The backup settings row.
struct Settings {
  std::string Dir;
  bool Daily = false;
  int Keep = 10;
  std::optional<Time> FailedAt;
  std::string Error;
};
inline constexpr int kMaxKeep = 100;
// No row, or no table yet, gives the defaults.
Result<Settings> ReadSettings(const db::Tx& tx);
Result<Settings> ReadSettings(const Context& ctx, db::DB& db);
Status SaveSettings(const db::Tx& tx, const Settings& s);

}  // namespace velmo::backups
