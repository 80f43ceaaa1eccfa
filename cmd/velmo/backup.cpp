// velmo backup: a snapshot now, the list of snapshots, or a restore with
// the server stopped.
#include <algorithm>
#include <cstdint>
#include <span>
#include <ostream>

#include <fmt/format.h>

#include "backups/backups.hpp"
#include "base/encoding.hpp"
#include "base/version.hpp"
#include "commands.hpp"
#include "updater.hpp"
#include "config/config.hpp"
#include "datadir/datadir.hpp"
#include "db/db.hpp"

namespace velmo::cmd {

namespace fs = std::filesystem;

namespace {

// Each run carries out one subcommand: RunBackup splits it from the flags, reads the configuration
// and hands both to a backupCommand, whose now, list or restore does the work. A backup goes
// through the opened database, while list and restore find their snapshots through stores, which
// reads the database read-only and carries on without it. Both routes fill loc, so nothing may use
// that folder before location or lookUp has run. Results go to the output stream and warnings to
// the error stream.
constexpr std::string_view kBackupUsage =
    "usage:\n"
    "  velmo backup [flags]                back up the database and files now (Velmo may be running)\n"
    "  velmo backup list [flags]           list the backups, newest first\n"
    "  velmo backup restore [flags] <id>   restore one, with Velmo stopped (--force: when what it replaces can't be "
    "backed up)\n"
    "\n"
    "flags: --data (VELMO_DATA) and --backup-dir (VELMO_BACKUP_DIR); a systemd service's are the defaults.\n"
    "Run it as the server's user (sudo -u velmo velmo backup …).\n";

// Holds the stream by reference, so the stream must outlive every logger that shares this output.
class LineOutput : public log::Output {
 public:
  explicit LineOutput(std::ostream& out) : out_(out) {}
  void Write(std::string_view line) override {
    out_ << line;
    out_.flush();
  }

 private:
  std::ostream& out_;
};

// An unknown reason gives an empty cell, so list still shows the snapshot.
std::string reasonLabel(std::string_view reason) {
  if (reason == backups::kBeforeUpdate) return "before update";
  if (reason == backups::kBeforeRestore) return "before restore";
  if (reason == backups::kManual) return "backed up now";
  if (reason == backups::kScheduled) return "daily";
  return "";
}

// Rows of cells aligned in columns two blanks apart; the last cell of a
// line is not padded.
void writeTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows)
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      // width grows only for cells that have another after them, so a long last cell never widens
      // a column.
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], RuneCount(row[i]));
    }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Never underflows, since width[i] is the largest count in the column: under a ten-character
      // id, "ID" gets 10 + 2 - 2 = 10 blanks.
      if (i + 1 < row.size()) line.append(width[i] + 2 - RuneCount(row[i]), ' ');
    }
    out << line << "\n";
  }
}

// Cuts by position, so it depends on the fixed layout below: that time becomes "2026-12-15 03:21",
// with the seconds dropped, not rounded.
std::string madeAt(Time t) {
  std::string iso = FormatISO(t);  // 2026-12-15T03:21:07.123Z
  return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

// A store with at least one snapshot; mine says that its folder is named after this install.
struct found {
  backups::Store store;
  bool mine = false;
  std::vector<backups::Snapshot> snaps;
};

// An aggregate that RunBackup fills by position, so the order of the fields matters.
struct backupCommand {
  config::Config cfg;
  backups::Env env;
  std::ostream& out;
  log::Logger log;
  backups::Location loc;

  fs::path dbFile() const { return fs::path(cfg.Data) / "velmo.db"; }

  // A path that can't be examined counts as missing too, since exists then returns false and ec
  // isn't looked at.
  Status haveDatabase() const {
    std::error_code ec;
    if (!fs::exists(dbFile(), ec))
      return Fail(Errorf("there's no database at {}, so point --data (VELMO_DATA) at the server's data directory",
                         dbFile().string()));
    return {};
  }

  Result<std::unique_ptr<db::DB>> open() {
    TRY(haveDatabase());
    auto d = TRY(db::DB::Open(dbFile()));
    d->Log = log;
    return d;
  }

  // The settings and this install's store name; fills loc.
  std::pair<backups::Settings, std::string> location(const Context& ctx, db::DB& d) {
    // If the read fails these defaults stand, and their Keep then also governs which old backups
    // now deletes.
    backups::Settings s;
    if (auto got = backups::ReadSettings(ctx, d); got)
      s = *got;
    else
      log.Warn("couldn't read the backup settings: using the default folder", {{"err", got.error()}});
    loc = backups::Resolve(env, s.Dir);
    std::string instance = backups::Instance(ctx, d).value_or("");
    return {s, instance};
  }

  Status now(const Context& ctx) {
    auto d = TRY(open());
    // Closes the database on every way out, including the early returns inside TRY. It is declared
    // after d, so it runs while the database still exists.
    struct Closer {
      db::DB& d;
      ~Closer() { (void)d.Close(); }
    } closer{*d};
    // An unreadable version and version 0 both stop here, before a store is chosen or a snapshot
    // made.
    auto version = d->Version(ctx);
    if (!version || *version == 0)
      return Fail(Errorf("{} has no data to back up ({})", dbFile().string(),
                         version ? std::string("none") : version.error().Text()));
    auto [settings, instance] = location(ctx, *d);
    backups::Store store{TRY(backups::StoreFor(ctx, *d, loc.Dir))};
    // Failing to delete old backups is reported apart from the result, so the new snapshot still
    // counts as a success and only a warning follows.
    std::optional<Error> pruneErr;
    auto snap = TRY(store.Create(
        ctx, *d, backups::Made{std::string(backups::kManual), env.Version, d->Now(), cfg.Data}, settings.Keep,
        &pruneErr));
    if (pruneErr) log.Warn("deleting old backups", {{"err", *pruneErr}});
    out << fmt::format("Backed up {} as {} ({}) in {}.\n", cfg.Data, snap.ID, backups::Bytes(snap.Size()),
                       store.Dir.string());
    return {};
  }

  // This install's store name and the resolved folder, read without
  // changing the data directory: the database is opened read-only.
  std::string lookUp() {
    std::string dir, instance;
    // The lambda keeps TRY's return inside the read: a missing or damaged database ends in a
    // warning, and restore can still go on to replace it.
    Status read = [&]() -> Status {
      TRY(haveDatabase());
      return ReadDB(cfg.Data, [&](sqlite3* h) -> Status {
        // The queries below swallow their own errors, so this one decides whether the file is
        // readable at all.
        TRY(QueryText(h, "PRAGMA schema_version"));  // the file is a database
        // A missing table or row quietly leaves dir empty; other errors warn and do the same.
        if (auto got = QueryText(h, "SELECT dir FROM backup_settings WHERE id = 1"); got)
          dir = got->value_or("");
        else if (got.error().Text().find("no such table") == std::string::npos)
          log.Warn("couldn't read the backup settings: using the default folder", {{"err", got.error()}});
        // Without a secret instance stays empty, and then no store counts as this install's.
        if (auto secret = QueryText(h, "SELECT secret FROM settings WHERE id = 1"); secret && *secret)
          instance = backups::InstanceOf(
              std::span(reinterpret_cast<const std::uint8_t*>((*secret)->data()), (*secret)->size()));
        return {};
      });
    }();
    if (!read) {
      log.Warn("couldn't read the database: looking in the default backup folder", {{"err", read.error()}});
      // Drops whatever a read that failed part-way had already set.
      dir.clear();
      instance.clear();
    }
    loc = backups::Resolve(env, dir);
    return instance;
  }

  std::vector<found> stores() {
    // Must come first, as it fills the loc searched below.
    std::string instance = lookUp();
    std::vector<found> out;
    std::vector<std::string> seen;
    // Looks in the default folder as well as the configured one; when both are the same, seen
    // drops the repeats.
    for (const std::string& dir : {loc.Dir, loc.Default}) {
      auto list = backups::Stores(dir);
      if (!list) continue;
      for (auto& s : *list) {
        std::string key = s.Dir.string();
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        auto snaps = s.List();
        // Stores that are empty or can't be listed are left out without a message.
        if (!snaps || snaps->empty()) continue;
        bool mine = !instance.empty() && s.Dir.filename().string() == instance;
        out.push_back(found{s, mine, std::move(*snaps)});
      }
    }
    // Stable, so the configured folder stays ahead of the default within each group, which restore
    // relies on when it takes mine.front(). Other A, mine B, other C becomes B, A, C.
    std::stable_sort(out.begin(), out.end(), [](const found& a, const found& b) { return a.mine && !b.mine; });
    return out;
  }

  Status list() {
    auto all = stores();
    if (all.empty()) {
      out << fmt::format("There are no backups in {}.\n", loc.Dir);
      return {};
    }
    bool first = true;
    for (const auto& f : all) {
      if (!first) out << "\n";
      first = false;
      if (f.mine)
        out << fmt::format("This install's backups, in {}:\n", f.store.Dir.string());
      else
        out << fmt::format("Another install's backups (or this one's, before its database was replaced), in {}:\n",
                           f.store.Dir.string());
      std::vector<std::vector<std::string>> rows{{"ID", "MADE (UTC)", "WHY", "BY", "SIZE"}};
      for (const auto& s : f.snaps)
        rows.push_back({s.ID, madeAt(s.CreatedAt), reasonLabel(s.Reason), s.Version, backups::Bytes(s.Size())});
      writeTable(out, rows);
    }
    return {};
  }

  Status restore(const Context& ctx, const std::string& id) {
    if (!backups::IsID(id)) return Fail(Errorf("{} isn't a backup's id, and velmo backup list shows them", QuoteText(id)));
    auto all = stores();
    std::vector<std::string> mine, others;
    for (const auto& f : all)
      for (const auto& s : f.snaps)
        if (s.ID == id) {
          (f.mine ? mine : others).push_back(f.store.Dir.string());
          // One entry per store, so others.size() counts stores, not snapshots.
          break;
        }
    // This install's own store wins even if others hold the same id. Another install's is taken
    // only when it is the sole match; with two or more, the choice is left to --backup-dir.
    std::string store;
    if (!mine.empty())
      store = mine.front();
    else if (others.size() == 1)
      store = others.front();
    else if (others.size() > 1)
      return Fail(Errorf("more than one install has a backup {} (in {} and {}), so point --backup-dir at the one to restore",
                         id, others[0], others[1]));
    else
      return Fail(Errorf("there's no backup {} in {}, and velmo backup list shows them", id, loc.Dir));
    // Held throughout the restore, so a running server, which holds the same lock, can't have its
    // data replaced beneath it.
    auto lock = datadir::Acquire(cfg.Data);
    if (!lock) {
      if (lock.error().As<datadir::HeldError>())
        return Fail(Errorf("{}: stop Velmo first (sudo systemctl stop velmo)", lock.error()));
      return Fail(lock.error());
    }
    Status st = backups::Restore(ctx, env, store, id, cfg.BackupForce, log);
    (void)lock->Close();
    if (!st) {
      // Matches the wording of the error from backups::Restore: if that phrase changes, the hint
      // about --force silently disappears.
      if (!cfg.BackupForce && st.error().Text().find("backing up the data it replaces") != std::string::npos)
        return Fail(Errorf("{}\n\nTo restore anyway, moving the current database aside instead: velmo backup restore "
                           "--force {}",
                           st.error(), id));
      return st;
    }
    out << fmt::format("Restored {} into {}. The data it replaced was backed up first (velmo backup list).\n", id,
                       cfg.Data);
    out << "Start Velmo again (sudo systemctl start velmo).\n";
    return {};
  }
};

}  // namespace

Status RunBackup(const Context& ctx, std::span<const std::string> args, Streams io) {
  std::string sub;
  // The subcommand counts only as the first argument: "--data x list" leaves sub empty and list
  // among cfg.Args, which ends in the usage text. An empty first argument is dropped, as if no
  // subcommand had been given.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    sub = args[0];
    args = args.subspan(1);
  } else if (!args.empty() && args[0].empty()) {
    args = args.subspan(1);
  }
  std::optional<update::SystemdUnit> service = ThisService();
  auto cfg = TRY(config::Parse("backup", args, ServiceEnv(config::ProcessEnv(), service), io.err));
  WarnUnread(io.err, service, cfg.Data);
  backupCommand c{cfg,
                  backups::Env{cfg.Data, cfg.BackupDir, false, std::string(BuildVersion())},
                  io.out,
                  log::Logger(std::make_shared<LineOutput>(io.err), log::Format::Text, log::Level::Warn),
                  {}};
  // Leftover arguments must fit the subcommand exactly, so a mistyped name or a stray word never
  // starts a backup or a restore.
  if (sub.empty() && cfg.Args.empty()) return c.now(ctx);
  if (sub == "list" && cfg.Args.empty()) return c.list();
  if (sub == "restore" && cfg.Args.size() == 1) return c.restore(ctx, cfg.Args[0]);
  io.err << kBackupUsage;
  return Fail("usage: velmo backup [list | restore <id>]");
}

}  // namespace velmo::cmd
