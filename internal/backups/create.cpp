// Making a snapshot of the live database and its files, and retention.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "backups/backups.hpp"
#include "backups/internal.hpp"
#include "base/encoding.hpp"
#include "base/syserr.hpp"
#include "db/db.hpp"
#include "db/readonly.hpp"
#include "privfs/privfs.hpp"

namespace velmo::backups {

namespace {

using Entries = std::map<std::string, File>;

bool notFound(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Every regular file below `root`, in lexical order of their relative
// paths ("/"-separated), handed to `fn`, which may stop the walk with an
// error. A part that vanished is skipped.
Status walk(const fs::path& root, const std::string& prefix,
            const std::function<Status(const fs::path&, const std::string&)>& fn) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (notFound(ec)) return {};
    return Fail(PathError("open", root.string(), ec.value()));
  }
  std::vector<std::pair<std::string, fs::directory_entry>> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      if (notFound(ec)) break;
      return Fail(PathError("readdir", root.string(), ec.value()));
    }
    entries.emplace_back(it->path().filename().string(), *it);
  }
  // Directory order is unspecified, so the names are gathered and sorted first. This also lets a
  // callback delete files, as prune does, without disturbing an open iterator.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, e] : entries) {
    std::error_code sec;
    // The type is read without following links, so a symlink is neither descended into nor handed
    // to fn, and a link loop can't trap the walk.
    auto st = e.symlink_status(sec);
    if (sec) {
      if (notFound(sec)) continue;
      return Fail(PathError("lstat", e.path().string(), sec.value()));
    }
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (fs::is_directory(st)) {
      TRY(walk(e.path(), rel, fn));
    } else if (fs::is_regular_file(st)) {
      TRY(fn(e.path(), rel));
    }
  }
  return {};
}

// Bytes available to unprivileged users, or nullopt when the file system can't be asked.
std::optional<std::int64_t> freeSpace(const fs::path& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  return std::int64_t(v.f_bavail) * std::int64_t(v.f_frsize);
}

// Estimates what a snapshot will add: the database, its write-ahead log and those files whose
// relative path isn't in the pool yet. A negative SizeOf counts as absent. The walk's own error is
// dropped because copyFiles walks the same tree afterwards and reports it.
Status checkSpace(const Store& s, const fs::path& dbPath, const fs::path& files) {
  std::int64_t need = 0;
  for (const fs::path& p : {dbPath, fs::path(dbPath.string() + "-wal")})
    if (auto n = SizeOf(p); n >= 0) need += n;
  (void)walk(files, "", [&](const fs::path& p, const std::string& rel) -> Status {
    if (SizeOf(s.FilePath(rel)) < 0)
      if (auto n = SizeOf(p); n >= 0) need += n;
    return {};
  });
  auto free = freeSpace(s.Dir);
  // Unknown free space doesn't block the backup; a full disk then shows up as a write error.
  if (!free) return {};
  // Asks for a tenth more than the estimate: a need of 1000 bytes passes with 1100 free and fails
  // with 1099.
  if (*free < need + need / 10) {
    SpaceError e{need, *free};
    std::string text = e.Text();
    return Fail(Error::WithDetail(std::move(text), e));
  }
  return {};
}

// Brings the pool up to date with the live files and records each one in found. It can run again
// with the same map: paths already recorded are skipped, so a second pass handles only what is
// new, and entries are never taken out. Cancellation is checked before each file.
Status copyFiles(const Context& ctx, const Store& s, const fs::path& files, const fs::path& work, Entries& found) {
  return walk(files, "", [&](const fs::path& p, const std::string& rel) -> Status {
    if (auto err = ctx.Err()) return Fail(*err);
    if (found.contains(rel)) return {};
    fs::path pool = s.FilePath(rel);
    File f{rel, 0, ""};
    // A file already in the pool is reused by path alone, without comparing contents, so this
    // relies on a live file not changing under the same name. Its size is taken from the pool
    // copy.
    if (auto n = SizeOf(pool); n >= 0) {
      f.Size = n;
    } else {
      auto copied = CopyInto(p, pool, work);
      if (!copied) {
        // ENOENT could also come from the pool side, so the source must be gone as well before the
        // file is skipped.
        if (ErrnoOf(copied.error()) == ENOENT && SizeOf(p) < 0) return {};  // vanished meanwhile
        return Fail(copied.error());
      }
      f.Size = *copied;
    }
    found.emplace(rel, std::move(f));
    return {};
  });
}

// Formats the time with fixed-width fields and drops fractions of a second, so that ids sort by
// time as plain text: 7:08:09.9 on 5 March 2024 gives 20240305-070809.
std::string idTime(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The first free id under snapshots. A name whose existence can't be told
// counts as taken; past -999 the search fails rather than make an id that
// would never be listed.
Result<std::string> newID(const Store& s, Time now, std::string_view reason) {
  std::string base = idTime(now) + "-" + std::string(reason);
  fs::path snaps = s.Dir / "snapshots";
  for (int n = 1; n <= 999; ++n) {
    // The first try has no suffix: if base and base-2 are taken, the result is base-3. Nothing is
    // reserved here, so the caller must hold the store lock until the folder has been renamed into
    // place.
    std::string id = n == 1 ? base : fmt::format("{}-{}", base, n);
    struct stat st {};
    if (::lstat((snaps / id).c_str(), &st) != 0 && errno == ENOENT) return id;
  }
  return Fail(Errorf("backups: no free name for a backup {} in {}", base, snaps.string()));
}

}  // namespace

Status CheckIntegrity(const fs::path& path) {
  // The copy is a finished file of its own: nothing else writes it.
  auto opened = db::OpenReadOnly(path, true);
  if (!opened) return Fail(Errorf("the copy doesn't open: {}", opened.error()));
  sqlite3* conn = opened->get();
  sqlite3_stmt* stmt = nullptr;
  // The argument 1 stops the check at the first problem, so a single row tells the outcome: "ok"
  // or a description of the damage.
  if (sqlite3_prepare_v2(conn, "PRAGMA integrity_check(1)", -1, &stmt, nullptr) != SQLITE_OK)
    return Fail(Errorf("the copy can't be checked: {}", sqlite3_errmsg(conn)));
  int rc = sqlite3_step(stmt);
  const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(stmt, 0) : nullptr;
  // The text belongs to the statement and must be copied before finalize. A step that gives no row
  // falls back to the connection's error message, which then fails the comparison with "ok".
  std::string result = text ? reinterpret_cast<const char*>(text) : sqlite3_errmsg(conn);
  sqlite3_finalize(stmt);
  if (result != "ok") return Fail(Errorf("the copy fails its integrity check: {}", result));
  return {};
}

namespace {

// Deletes, in a finished copy, the running row of the job kind that is
// making it.
Status dropMakingJob(const fs::path& copy, const std::string& kind) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // SQLite usually hands back a handle even when opening fails, and that handle must be closed
  // too. It is null only if none could be allocated, hence the two sources for the message below.
  std::unique_ptr<sqlite3, db::CloseSQLite> conn(raw);
  if (rc != SQLITE_OK) return Fail(Errorf("the copy doesn't open: {}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, "DELETE FROM jobs WHERE kind = ? AND state = 'running'", -1, &stmt, nullptr) != SQLITE_OK)
    return Fail(Errorf("the copy's jobs: {}", sqlite3_errmsg(raw)));
  sqlite3_bind_text(stmt, 1, kind.data(), int(kind.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  // Deleting no rows also ends in SQLITE_DONE, so a copy without such a row is fine.
  if (rc != SQLITE_DONE) return Fail(Errorf("the copy's jobs: {}", sqlite3_errmsg(raw)));
  // Closed by hand so that a failure is seen. The close must come before the copy is checked and
  // hashed, since closing the last connection can still write to the file.
  if (sqlite3_close(conn.release()) != SQLITE_OK) return Fail(Errorf("the copy doesn't close"));
  return {};
}

// Builds the snapshot in a work folder inside the store and renames it into snapshots as the last
// step, so a failure before that leaves nothing under its final name. The work folder has a fixed
// name, so the caller must hold the store lock.
Result<Snapshot> create(const Context& ctx, const Store& s, db::DB& db, const Made& m) {
  fs::path work = s.Dir / ".incomplete";
  std::error_code ec;
  // Clears what an interrupted run left behind, before free space is measured.
  fs::remove_all(work, ec);
  TRY(privfs::MkdirAll(work));
  // Removes the work folder on every return. After success the finished snapshot has already been
  // moved out of it.
  struct Clean {
    fs::path p;
    ~Clean() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } clean{work};

  int schema = TRY(db.Version(ctx));
  fs::path dbPath = db.Path();
  fs::path files = dbPath.parent_path() / "files";
  TRY(checkSpace(s, dbPath, files));

  Entries found;
  // The first pass does the bulk of the file copying before the database is copied, which keeps
  // the later pass short.
  TRY(copyFiles(ctx, s, files, work, found));
  std::string id = TRY(newID(s, m.Now, m.Reason));
  fs::path folder = work / id;
  TRY(privfs::MkdirAll(folder));
  if (auto st = db.CopyTo(ctx, folder / "velmo.db"); !st) return Fail(Errorf("copying the database: {}", st.error()));
  if (!m.Job.empty())
    if (auto st = dropMakingJob(folder / "velmo.db", m.Job); !st)
      return Fail(Errorf("copying the database: {}", st.error()));
  // Only a copy that SQLite reads as sound counts; the writer is free again.
  if (auto st = CheckIntegrity(folder / "velmo.db"); !st) return Fail(Errorf("copying the database: {}", st.error()));
  // The second pass picks up files that arrived since the first, so that rows in the database copy
  // find their files in the pool.
  TRY(copyFiles(ctx, s, files, work, found));
  // Hashed only now, because dropMakingJob changes the file.
  auto [sum, size] = TRY(Digest(folder / "velmo.db"));

  Snapshot snap;
  snap.ID = id;
  snap.CreatedAt = std::chrono::floor<std::chrono::milliseconds>(m.Now);
  snap.Reason = m.Reason;
  snap.Version = m.Version;
  snap.Schema = schema;
  snap.Database = File{"", size, sum};
  for (auto& [rel, f] : found) snap.Files.push_back(std::move(f));  // the map is in byte order
  TRY(WriteJSON(folder / "manifest.json", ManifestJSON(snap)));

  fs::path snaps = s.Dir / "snapshots";
  TRY(privfs::MkdirAll(snaps));
  fs::path target = snaps / id;
  if (::rename(folder.c_str(), target.c_str()) != 0) return Fail(PathError("rename", folder.string(), errno));
  // Flushes the directory so that the rename itself survives a power loss.
  SyncDir(snaps);
  snap.Dir = target;
  return snap;
}

// Deletes the snapshots that aren't kept, then the pool files that no kept snapshot names. Kept
// are the first `keep` in List's order, the staged one, and the first of each of the two "before"
// reasons. With keep 2 and a list of scheduled, scheduled, before-update, scheduled,
// before-update, the first three stay and the last two go.
Status prune(const Store& s, int keep, const std::string& staged) {
  auto list = TRY(s.List());
  std::set<std::string> kept;
  for (int i = 0; i < keep && i < int(list.size()); ++i) kept.insert(list[std::size_t(i)].ID);
  if (!staged.empty()) kept.insert(staged);
  for (std::string_view reason : {kBeforeUpdate, kBeforeRestore})
    for (const auto& snap : list)
      if (snap.Reason == reason) {
        kept.insert(snap.ID);
        break;
      }

  // Failures are collected rather than returned at once, so one stubborn folder or file doesn't
  // stop the rest from being removed.
  std::vector<Error> errs;
  std::set<std::string> used, listed;
  for (const auto& snap : list) {
    listed.insert(snap.ID);
    if (kept.contains(snap.ID)) {
      // The pool is shared between snapshots, so a file stays as long as one kept snapshot lists
      // its path.
      for (const auto& f : snap.Files) used.insert(f.Path);
      continue;
    }
    std::error_code ec;
    fs::remove_all(snap.Dir, ec);
    if (ec) errs.push_back(PathError("remove", snap.Dir.string(), ec.value()));
  }
  auto joined = [&]() -> Status {
    if (errs.empty()) return {};
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
    return Fail(Error::Wrapping(text, errs));
  };

  // A folder under snapshots that isn't a listed snapshot may use pool
  // files: leave the pool alone then.
  std::error_code ec;
  for (fs::directory_iterator it(s.Dir / "snapshots", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !listed.contains(it->path().filename().string())) return joined();
  }

  fs::path files = s.Dir / "files";
  Status walked = walk(files, "", [&](const fs::path& p, const std::string& rel) -> Status {
    if (used.contains(rel)) return {};
    std::error_code rec;
    if (!fs::remove(p, rec) && rec && !notFound(rec)) errs.push_back(PathError("remove", p.string(), rec.value()));
    return {};
  });
  if (!walked) errs.push_back(walked.error());
  return joined();
}

}  // namespace

// Copies src to dst through a temporary file in work and returns the byte count. The data is
// synced before the rename, so dst never appears half written. Work and dst must be on the same
// file system, or the rename fails.
Result<std::int64_t> CopyInto(const fs::path& src, const fs::path& dst, const fs::path& work) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(PathError("open", src.string(), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeIn{in};
  TRY(privfs::MkdirAll(dst.parent_path()));
  std::string tmp = (work / "file-XXXXXX").string();
  // Fills in the X's in place, so from here on tmp holds the real name.
  int out = ::mkstemp(tmp.data());
  if (out < 0) return Fail(PathError("open", tmp, errno));
  // For errors while out is still open. Callers build the error from errno as the argument, before
  // close and unlink can overwrite it.
  auto failed = [&](Error e) -> Result<std::int64_t> {
    ::close(out);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  std::int64_t total = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(PathError("read", src.string(), errno));
    }
    if (n == 0) break;
    // A write may take less than asked: if 1,000,000 of 1,048,576 bytes go out, the next round
    // writes the other 48,576.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, std::size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(PathError("write", tmp, errno));
      }
      done += w;
    }
    total += n;
  }
  if (::fsync(out) != 0) return failed(PathError("sync", tmp, errno));
  // The descriptor must not be closed again after a failed close, so this path doesn't go through
  // failed.
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, err));
  }
  return total;
}

// Best effort: a directory that can't be opened or synced is passed over silently.
void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The id that the pending record in data names, provided the record points at this store. No data
// folder, no readable record or another store's record all give an empty string, which prune takes
// as nothing to protect.
std::string Staged(const Store& s, const fs::path& data) {
  if (data.empty()) return "";
  auto p = ReadPending(data);
  if (!p || p->Store != s.Dir.string()) return "";
  return p->ID;
}

Result<Snapshot> Store::Create(const Context& ctx, db::DB& db, const Made& m, int keep,
                               std::optional<Error>* pruneErr) const {
  // The reason becomes part of the folder name and steers prune, so only the four known values are
  // let through.
  if (m.Reason != kBeforeUpdate && m.Reason != kBeforeRestore && m.Reason != kManual && m.Reason != kScheduled)
    return Fail(Errorf("backups: unknown reason {}", QuoteText(m.Reason)));
  TRY(privfs::MkdirAll(Dir.parent_path()));
  // Held through both create and prune, which share the work folder and the pool.
  auto lock = TRY(LockStore(*this));
  auto snap = TRY(create(ctx, *this, db, m));
  // A keep of zero or less turns pruning off. A failed prune doesn't fail the call, since the new
  // snapshot is already in place; it is reported through pruneErr if the caller passed one.
  if (keep > 0) {
    if (auto st = prune(*this, keep, Staged(*this, m.Data)); !st && pruneErr)
      *pruneErr = Errorf("deleting old backups: {}", st.error());
  }
  (void)lock.Close();
  return snap;
}

}  // namespace velmo::backups
