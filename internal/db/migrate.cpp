/*
 * Brings a database file up to the numbered migrations built into the binary, with SQLite's
 * user_version as the record of how far it has come. ParseMigrations guarantees versions 1 to n
 * without gaps, so Migrate can treat a version as a position in the list. Migrate first refuses
 * what it can't carry, then backs up, upgrades what was applied before, runs the pending
 * migrations and fills in the settings. OpenCurrent is the strict way in for commands: it migrates
 * nothing and accepts only a database at exactly this build's version.
 */
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/embed.hpp"
#include "base/syserr.hpp"
#include "db/conn.hpp"
#include "db/db.hpp"
#include "db/upgrade.hpp"

VELMO_EMBEDDED_TREE(migrations);

namespace velmo::db {

namespace fs = std::filesystem;

namespace {

constexpr int kKeptCopies = 4;  // besides the one just made

// Refuses an empty string and a sign, which matters because std::from_chars would take "-5".
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads "<digits>-<digits>.bak" after "<file>.v": (version, seconds).
std::optional<std::pair<long long, long long>> CopyName(std::string_view name, std::string_view file) {
  std::string prefix = std::string(file) + ".v";
  if (!name.starts_with(prefix) || !name.ends_with(".bak")) return std::nullopt;
  // For "velmo.db.v30-1700.bak" and the file "velmo.db", the prefix takes 10 characters and ".bak"
  // 4 of the 21, which leaves "30-1700". Prefix and suffix can't overlap, since one ends in ".v"
  // and the other starts with ".b", so the length never drops below zero.
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  auto dash = mid.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view v = mid.substr(0, dash), secs = mid.substr(dash + 1);
  if (!AllDigits(v) || !AllDigits(secs)) return std::nullopt;
  long long a = 0, b = 0;
  std::from_chars(v.data(), v.data() + v.size(), a);
  std::from_chars(secs.data(), secs.data() + secs.size(), b);
  return std::pair{a, b};
}

}  // namespace

Result<std::vector<Migration>> ParseMigrations(std::vector<MigrationFile> files) {
  // Sorting by name first, with a stable sort by version later, gives files that share a version a
  // fixed order, so the same set of files yields the same error.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<Migration> out;
  for (const auto& f : files) {
    std::string_view base = f.name;
    if (base.size() > 3 && base.ends_with(".sql")) base.remove_suffix(4);
    auto us = base.find('_');
    std::string_view num = base.substr(0, us);
    int v = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // Version 0 is refused because user_version 0 stands for a database without migrations. A
    // number too large for int is caught through ec.
    if (us == std::string_view::npos || !AllDigits(num) || ec != std::errc() || end != num.data() + num.size() || v <= 0)
      return Fail(Errorf("migration {}: want NNNN_name.sql", f.name));
    out.push_back(Migration{v, std::string(base.substr(us + 1)), std::string(f.content)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Version < b.Version; });
  // Gaps and repeats both show up as a version that differs from its place. Versions 1, 3 fail at
  // index 1, which wants 2; with 1 to 7 and a second 7, the later 7 by name fails at index 7,
  // which wants 8.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].Version != int(i) + 1)
      return Fail(Errorf("migration {:04d}_{}: versions must run 1, 2, 3\u2026 without gaps", out[i].Version, out[i].Name));
  return out;
}

Result<std::vector<Migration>> Migrations() {
  std::vector<MigrationFile> files;
  for (const auto& f : embed::migrations().files()) files.push_back(MigrationFile{std::string(f.name), f.data});
  return ParseMigrations(std::move(files));
}

Result<int> DB::Version(const velmo::Context& ctx) {
  int v = 0;
  // A new database file reads as version 0.
  TRY(direct(ctx, [&](Tx& tx) { return tx.QueryRow("PRAGMA user_version").Scan(v); }));
  return v;
}

Status DB::Migrate(const velmo::Context& ctx, std::string* copy) {
  auto list = TRY(Migrations());
  return Migrate(ctx, list, copy);
}

// Expects migrations numbered 1 to n in order. `copy` is cleared at once and set only when a
// backup was made, so it also holds the path if a later migration fails.
Status DB::Migrate(const velmo::Context& ctx, std::span<const Migration> migrations, std::string* copy) {
  if (copy) copy->clear();
  const int n = int(migrations.size());
  const int v = TRY(Version(ctx));
  if (v > 0) {
    // Identifiers became ULIDs with `seq` keys; older files can't be carried over.
    std::int64_t columns = 0, seq = 0;
    TRY(direct(ctx, [&](Tx& tx) {
      return tx
          .QueryRow("SELECT (SELECT count(*) FROM pragma_table_info('people')), "
                    "(SELECT count(*) FROM pragma_table_info('people') WHERE name = 'seq')")
          .Scan(columns, seq);
    }));
    if (columns > 0 && seq == 0)
      return Fail(Error::New(
          "the database predates ULID ids and can't be migrated: move it aside and start afresh (bin/setup --reset in a "
          "checkout)"));
  }
  // Must come before first(v) below, which is undefined when v is larger than the list.
  if (v > n) return Fail(Errorf("the database is at version {}, newer than this build ({})", v, n));
  // The migrations applied before must be the ones this build carries, or
  // have only gained what can be applied now; a refusal changes nothing.
  const auto applied = migrations.first(std::size_t(v));
  Upgrade plan = TRY(planUpgrade(ctx, applied));
  // A fresh database has nothing to back up. A plan that leaves the schema alone is still applied
  // below, but without a copy if no migration is pending.
  if (v > 0 && (v < n || plan.changesSchema())) {
    std::string path;
    if (BeforeMigrate) {
      auto r = BeforeMigrate(ctx);
      if (!r) return Fail(Errorf("backing up before migrating: {}", r.error()));
      path = std::move(*r);
    } else {
      path = TRY(copyBeside(ctx, v));
    }
    if (copy) *copy = std::move(path);
  }
  if (!plan.empty()) TRY(applyUpgrade(ctx, applied, plan));
  for (const Migration& m : migrations) {
    if (m.Version <= v) continue;
    // The migration, its record and the new version commit together. If migration 3 fails, the
    // database stays whole at version 2 and the next run starts again at 3.
    Status s = run(ctx, *write_, true, [&](Tx& tx) -> Status {
      TRY(tx.Exec(m.SQL));
      TRY(upgrade::RecordApplied(tx, m));
      TRY(tx.Exec(fmt::format("PRAGMA user_version = {}", m.Version)));
      return {};
    });
    if (!s) return Fail(Errorf("migration {:04d}_{}: {}", m.Version, m.Name, s.error()));
  }
  // Runs even when nothing was pending, and needs the settings table that the migrations create.
  TRY(ensureSettings(ctx));
  TRY(loadClock(ctx));
  // Migrating filled the page caches with pages the server rarely reads again.
  write_->ReleaseMemory();
  read_->ReleaseMemory();
  return {};
}

Result<std::string> DB::copyBeside(const velmo::Context& ctx, int version) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  std::string name = fmt::format("{}.v{}-{}.bak", path_.string(), version, secs);
  Status s = direct(ctx, [&](Tx& tx) -> Status {
    // SQLite refuses VACUUM inside a transaction, so this goes through direct and not Write. It
    // also refuses a target that already has content, so an earlier copy is not overwritten.
    TRY(tx.Exec("VACUUM INTO ?", name));
    return {};
  });
  if (!s) return Fail(Errorf("backing up before migrating: {}", s.error()));

  // Keep the newest few copies.
  fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  std::string file = path_.filename().string();
  struct Old {
    fs::path path;
    long long version, secs;
  };
  std::vector<Old> old;
  std::vector<Error> errs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // The new copy is left out of the count. File names are compared too, because a database path
    // without a directory is scanned as ".", and its entries then read "./name".
    if (it->path() == fs::path(name) || n == fs::path(name).filename().string()) continue;
    auto parsed = CopyName(n, file);
    if (!parsed) continue;
    std::error_code sec;
    // is_regular_file follows links, so links need their own test. Directories and links with a
    // matching name are left alone.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    old.push_back(Old{it->path(), parsed->first, parsed->second});
  }
  if (ec) errs.push_back(PathError("open", dir.string(), ec.value()));
  // Age comes from the seconds in the name, not from the file's own times; the higher version wins
  // a tie.
  std::sort(old.begin(), old.end(), [](const Old& a, const Old& b) {
    return a.secs != b.secs ? a.secs > b.secs : a.version > b.version;
  });
  // With six older copies, indexes 4 and 5 are removed, which leaves four beside the new one.
  for (std::size_t i = kKeptCopies; i < old.size(); ++i) {
    std::error_code rec;
    if (!fs::remove(old[i].path, rec) && rec) errs.push_back(PathError("remove", old[i].path.string(), rec.value()));
  }
  // The new copy already exists by now, so trouble with old ones is only logged and doesn't stop
  // the migration.
  if (!errs.empty()) {
    std::string text;
    for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
    logger().Warn("deleting old pre-migration backups", {{"err", text}});
  }
  return name;
}

Status DB::ensureSettings(const velmo::Context& ctx) {
  Bytes secret(32);
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from what it has until all 32 are filled.
  for (std::size_t got = 0; got < secret.size();) {
    ssize_t r = ::getrandom(secret.data() + got, secret.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("getrandom", errno));
    }
    got += std::size_t(r);
  }
  return Write(ctx, [&](Tx& tx) -> Status {
    // On later runs the row with id 1 exists, so the stored secret stays and the new bytes are
    // dropped.
    TRY(tx.Exec("INSERT INTO settings (id, secret) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", secret));
    return {};
  });
}

Result<Bytes> DB::Secret(const velmo::Context& ctx) {
  Bytes secret;
  TRY(Read(ctx, [&](Tx& tx) { return tx.QueryRow("SELECT secret FROM settings WHERE id = 1").Scan(secret); }));
  return secret;
}

// Writes the copy to the caller's path and, unlike copyBeside, prunes nothing.
Status DB::CopyTo(const velmo::Context& ctx, const std::filesystem::path& path) {
  return direct(ctx, [&](Tx& tx) -> Status {
    TRY(tx.Exec("VACUUM INTO ?", path.string()));
    return {};
  });
}

Result<std::unique_ptr<DB>> DB::OpenCurrent(const velmo::Context& ctx, const std::filesystem::path& dataDir) {
  fs::path path = dataDir / "velmo.db";
  // Checked before Open, which creates a missing file: a wrong directory gives ENOENT here and no
  // empty database is left behind.
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return Fail(PathError("stat", path.string(), ec.value()));
  auto list = TRY(Migrations());
  auto d = TRY(Open(path));
  const int n = int(list.size());
  // The checks share one lambda so that a failure in any of them reaches the single Close below.
  // The version is compared first, so checkRecorded gets the full list only when all of it should
  // have been applied.
  auto check = [&]() -> Status {
    int v = TRY(d->Version(ctx));
    if (v < n)
      return Fail(Errorf("the database is at version {}, older than this version of Velmo ({}), so restart the server to "
                         "update it, and then run this command again",
                         v, n));
    if (v > n)
      return Fail(Errorf("the database is at version {}, newer than this build ({}), so run the server's own velmo for this",
                         v, n));
    TRY(d->checkRecorded(ctx, list));
    TRY(d->loadClock(ctx));
    d->pinned_ = v;
    return {};
  };
  // The result of Close is dropped so that the caller sees why the check failed.
  if (auto s = check(); !s) {
    (void)d->Close();
    return Fail(s.error());
  }
  return d;
}

}  // namespace velmo::db
