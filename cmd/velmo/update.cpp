/*
 * Updates the installed velmo binary or rolls it back, and reads or saves the update channel kept
 * in velmo.db. RunUpdate gathers the binary's path, its systemd unit, the settings and the release
 * key into an Updater, which then does one or the other. An update settles the channel, looks up
 * the newest release, downloads it and swaps it in once the new binary has reported the expected
 * version. A rollback swaps the binaries first, then compares schemas to say whether the database
 * must be put back too. When root acts for a service with its own user, the channel goes through a
 * child process run as that user.
 */
#include "updater.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "backups/backups.hpp"
#include "base/encoding.hpp"
#include "base/version.hpp"
#include "commands.hpp"
#include "config/flags.hpp"
#include "config/sources.hpp"
#include "db/db.hpp"
#include "db/readonly.hpp"
#include "update/client.hpp"
#include "update/service.hpp"

namespace velmo::cmd {

namespace fs = std::filesystem;

namespace {

// One text or integer of the first row of `sql`; nullopt when there is none.
template <class T>
Result<std::optional<T>> one(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // A failed prepare leaves no statement, so there is nothing to finalize here.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return Fail(Error::New(sqlite3_errmsg(db)));
  int rc = sqlite3_step(stmt);
  std::optional<T> out;
  if (rc == SQLITE_ROW) {
    if constexpr (std::is_same_v<T, std::string>) {
      // As bytes: a blob (the install's secret) may hold zero bytes.
      const void* b = sqlite3_column_blob(stmt, 0);
      // SQLite gives a null pointer both for NULL and for an empty blob, so both become an empty
      // string; nullopt is left to mean that there was no row.
      out = b ? std::string(static_cast<const char*>(b), std::size_t(sqlite3_column_bytes(stmt, 0))) : std::string();
    } else {
      out = T(sqlite3_column_int64(stmt, 0));
    }
  } else if (rc != SQLITE_DONE) {
    // The message belongs to the connection and a later call can replace it, so it is copied
    // before the finalize.
    std::string msg = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return Fail(Error::New(msg));
  }
  // The column's bytes die with the statement, which is why `out` took its own copy above.
  sqlite3_finalize(stmt);
  return out;
}

// The casts matter: std::isspace is undefined for a negative char, which a byte above 127 can be.
std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The schema this binary migrates to is the number of its migrations, so 66 of them mean schema
// 66. It is 0 when they can't be loaded, and SaveChannel then refuses a migrated database.
int thisSchema() {
  auto m = db::Migrations();
  return m ? int(m->size()) : 0;
}

}  // namespace

// Opens velmo.db read-only for `fn`. Without a -wal file the database is
// opened immutable, which also works in a folder where the -shm file can't
// be made; with one, the log is read (never ignored: it may hold the
// newest commits, after a crash also without its -shm).
Status ReadDB(const std::string& data, const std::function<Status(sqlite3*)>& fn) {
  std::string file = (fs::path(data) / "velmo.db").string();
  std::error_code ec;
  if (!fs::exists(file, ec)) return Fail(Errorf("no database at {}", file));
  auto db = TRY(db::OpenReadOnly(file, !fs::exists(file + "-wal", ec)));
  // A lock held by a running server is waited for up to five seconds, instead of failing the read
  // at once.
  sqlite3_busy_timeout(db.get(), 5000);
  // The connection belongs to `db` in this function, so `fn` must copy out what it needs and not
  // keep the handle.
  return fn(db.get());
}

// Keeps a missing row (nullopt) apart from a NULL or empty column (an empty string).
Result<std::optional<std::string>> QueryText(sqlite3* db, const char* sql) { return one<std::string>(db, sql); }

// Leaves a word of ASCII letters, digits and / . _ - as it is, and puts anything else in single
// quotes, where a POSIX shell expands nothing. The empty string is quoted too, or the argument
// would vanish from the command.
std::string ShellQuote(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // A single quote can't be escaped inside single quotes, so the quoting is closed, an escaped
    // quote added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Without an update_state row the channel stays at the default, stable. A database that can't be
// opened or queried is an error instead, so callers can tell the two apart.
Result<std::string> ReadChannel(const std::string& data) {
  std::string channel = "stable";
  TRY(ReadDB(data, [&](sqlite3* db) -> Status {
    if (auto got = TRY(one<std::string>(db, "SELECT channel FROM update_state WHERE id = 1"))) channel = *got;
    return {};
  }));
  return channel;
}

// Reads the number SQLite keeps in the file's header, which is 0 until something sets it. Rollback
// compares it with the schema the kept binary reports.
Result<int> ReadSchema(const std::string& data) {
  int schema = 0;
  TRY(ReadDB(data, [&](sqlite3* db) -> Status {
    schema = int(TRY(one<std::int64_t>(db, "PRAGMA user_version")).value_or(0));
    return {};
  }));
  return schema;
}

// Writes the channel only when the database is at exactly this binary's schema, and never migrates
// it. A database at 60 under a binary with 66 migrations is refused until the server has started
// and migrated it.
Status SaveChannel(const Context& ctx, const std::string& data, const std::string& channel) {
  fs::path file = fs::path(data) / "velmo.db";
  std::error_code ec;
  // Opening for writing creates a missing database, so a wrong folder has to be caught first.
  if (!fs::exists(file, ec)) return Fail(Errorf("no database at {}", file.string()));
  auto d = TRY(db::DB::Open(file));
  // Closes the database on every return below, the schema refusal included. It holds a reference,
  // so it must be declared after `d` to be destroyed before it.
  struct Closer {
    db::DB& d;
    ~Closer() { (void)d.Close(); }
  } closer{*d};
  auto version = d->Version(ctx);
  if (!version || *version != thisSchema())
    return Fail(Errorf("the database is at schema {} but this velmo's is {}, so restart the server first ({})",
                       version.value_or(0), thisSchema(), version ? std::string("none") : version.error().Text()));
  return d->Write(ctx, [&](db::Tx& tx) { return update::SetChannel(tx, channel); });
}

// Asks a binary about itself by running it, which also shows that it starts on this machine. A
// hung program is given up after 30 seconds. The version is required, while a missing or
// non-integer schema leaves VersionInfo's default.
Result<VersionInfo> AboutBinary(const Context& ctx, const std::string& program) {
  std::string out = TRY(update::RunProgram(ctx, {program, "version", "--json"},
                                           update::RunOptions{.Timeout = std::chrono::seconds(30)}));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  if (ec || !v.is_object()) return Fail(Errorf("reading {} version --json: {}", program, ec ? ec.message() : "not an object"));
  VersionInfo info;
  const auto& o = v.as_object();
  if (auto* s = o.if_contains("version"); s && s->is_string()) info.version = std::string(s->as_string());
  else return Fail(Errorf("reading {} version --json: no version", program));
  if (auto* s = o.if_contains("schema"); s && s->is_int64()) info.schema = int(s->as_int64());
  return info;
}

// Wraps `env` so that the process's own value wins and the names listed below fall back to the
// unit's. A variable set to an empty string counts as unset. The returned function holds copies of
// both arguments, so it may outlive them.
config::Env ServiceEnv(config::Env env, const std::optional<update::SystemdUnit>& service) {
  return [env = std::move(env), service](std::string_view name) -> std::string {
    std::string v = env(name);
    if (!v.empty() || !service) return v;
    if (name == "VELMO_DATA" || name == "VELMO_UPDATE_URL" || name == "VELMO_UPDATE_KEY" ||
        name == "VELMO_BACKUP_DIR")
      if (auto it = service->Env.find(name); it != service->Env.end()) return it->second;
    return "";
  };
}

// Prints one message for each settings file of the unit that couldn't be read. `data` is the
// directory already settled on, since the text names it as the one in use.
void WarnUnread(std::ostream& err, const std::optional<update::SystemdUnit>& service, const std::string& data) {
  if (!service) return;
  for (const auto& file : service->Unread)
    err << fmt::format(
        "Velmo couldn't read {}, the {} service's settings, so it's using {} as the data directory. If that isn't "
        "the server's data directory, pass it with --data.\n",
        file, service->Shown(), data);
}

// An unknown executable path and a binary that no unit runs look the same to the caller: nullopt.
std::optional<update::SystemdUnit> ThisService() {
  auto exe = update::Executable();
  if (!exe) return std::nullopt;
  return update::FindUnit(*exe, update::UnitFolders());
}

// Doesn't flush, so Update flushes itself before the download and before it returns the exit
// status.
void Updater::say(std::string_view line) { out << line << "\n"; }

// Names the user to switch to for the channel. nullopt means the database is opened directly:
// there is no service, this process isn't root, or the service runs as root itself (User empty,
// "root" or "0").
std::optional<std::string> Updater::serviceUser() const {
  if (!service || !root) return std::nullopt;
  const std::string& u = service->User;
  if (u.empty() || u == "root" || u == "0") return std::nullopt;
  return u;
}

// The child prints the channel and a newline, so its output is trimmed before it is used as a
// name.
Result<std::string> Updater::readChannel(const Context& ctx) {
  if (auto user = serviceUser()) {
    std::string got = TRY(asUser(ctx, *user, {"_channel", "--data", cfg.Data}));
    return trimSpace(got);
  }
  return ReadChannel(cfg.Data);
}

// The child goes through SaveChannel as well, so its schema check holds on both paths.
Status Updater::saveChannel(const Context& ctx, const std::string& channel) {
  if (auto user = serviceUser()) {
    TRY(asUser(ctx, *user, {"_channel", "--data", cfg.Data, "--set", channel}));
    return {};
  }
  return SaveChannel(ctx, cfg.Data, channel);
}

// Always comes up with a channel. One given in the settings is used even when saving it fails, and
// one that can't be read from the database becomes stable; the user is told in both cases.
std::string Updater::Channel(const Context& ctx) {
  if (!cfg.UpdateChannel.empty()) {
    if (auto st = saveChannel(ctx, cfg.UpdateChannel); st)
      say(fmt::format("Saved {} as the server's update channel.", cfg.UpdateChannel));
    else
      say(fmt::format("Using the {} channel, without saving it as the server's ({}).", cfg.UpdateChannel,
                      st.error().Text()));
    return cfg.UpdateChannel;
  }
  auto got = readChannel(ctx);
  if (got) return *got;
  say(fmt::format("Using the stable channel, because Velmo couldn't read the server's channel ({}). Pass --channel, "
                  "or --data (VELMO_DATA) with its data directory.",
                  got.error().Text()));
  return "stable";
}

Status Updater::Update(const Context& ctx) {
  // A version such as "dev" doesn't parse and so can't be ordered against a release.
  auto version = update::ParseVersion(installed);
  if (!version)
    return Fail(Errorf("a development build (version {}) can't update itself, so install a release from {}", installed,
                       cfg.UpdateURL));
  if (!key)
    return Fail(
        "this build has no release signing key, so it can't verify updates, and you need to install a release by hand");
  // Asked before anything is downloaded, so a binary that can't be replaced is reported early. A
  // check replaces nothing and skips it.
  if (!cfg.UpdateCheckOnly) TRY(update::CheckSwappable(exe));
  // Must come before the install: the child process that reads or saves the channel runs `exe`,
  // which is still the old binary here.
  std::string channel = Channel(ctx);
  update::Client client{cfg.UpdateURL, *key, platform, {}, {}, installed};
  auto release = client.Check(ctx, channel);
  if (!release) {
    // A channel without a release is a normal answer and ends in success; other errors are passed
    // on.
    if (release.error().Is(update::ErrNoRelease())) {
      say(fmt::format("Velmo {} is up to date (the {} channel has no release yet).", installed, channel));
      return {};
    }
    return Fail(release.error());
  }
  std::string newest = release->Version.String();
  // Also covers a channel that is behind: with 1.5.0 installed from beta and 1.4.0 the newest on
  // stable, nothing is downgraded.
  if (Compare(release->Version, *version) <= 0) {
    say(fmt::format("Velmo {} is up to date (the {} channel's newest is {}).", installed, channel, newest));
    return {};
  }
  if (cfg.UpdateCheckOnly) {
    say(fmt::format("Velmo {} is available (this is {}). Run velmo update to install it. Notes: {}", newest, installed,
                    update::NotesURL(release->Version)));
    out.flush();
    // Status 3 travels as an error, so a script can tell an available update from being up to
    // date, which returns success.
    return Fail(ExitWith(3));
  }
  say(fmt::format("Downloading Velmo {}…", newest));
  // Shows the line while the download runs, not after it.
  out.flush();
  std::string program = TRY(client.Download(ctx, *release, *version));
  // Install hands the new binary's path to this check before it replaces `exe`; an error from it
  // stops the swap and leaves the installed binary alone. On success it gives the path where the
  // old one was kept.
  std::string previous = TRY(update::Install(exe, program, [&](const std::string& path) -> Status {
    auto info = about(ctx, path);
    if (!info) return Fail(Errorf("the new binary doesn't run here: {}", info.error()));
    if (info->version != newest)
      return Fail(Errorf("the new binary says it's {}, not {}", QuoteText(info->version), newest));
    return {};
  }));
  if (!service) {
    say(fmt::format("Updated {} from {} to {}.\n\nRestart Velmo to run it (the old version runs until then), e.g. sudo "
                    "systemctl restart velmo.\nIt migrates the database as it starts, after copying it. The old binary "
                    "is {}, and velmo update --rollback puts it back.",
                    exe, installed, newest, previous));
    return {};
  }
  std::string shown = service->Shown();
  say(fmt::format("Updated {} from {} to {}. The old binary is {}, and sudo velmo update --rollback puts it back.", exe,
                  installed, newest, previous));
  if (!root) {
    say(fmt::format("\nRestart the {} service to run it, and the old version runs until then. Use sudo systemctl "
                    "restart {}.",
                    shown, shown));
    return {};
  }
  // The new binary is already in place, so a failed restart isn't undone: the error points to the
  // journal instead. A result of false means the service wasn't running, and it is left stopped.
  auto restarted = restart(ctx, service->Unit);
  if (!restarted)
    return Fail(Errorf("{}: see journalctl -u {}, then sudo systemctl restart {}", restarted.error(), shown, shown));
  if (*restarted)
    say(fmt::format("Restarted the {} service. Velmo {} copies the database and migrates it as it starts, and "
                    "journalctl -u {} shows how it went.",
                    shown, newest, shown));
  else
    say(fmt::format("The {} service isn't running, so it wasn't started. sudo systemctl start {} runs {}.", shown,
                    shown, newest));
  return {};
}

// Gathers the copies beside the database and the before-update snapshots in the backup folders,
// newest first. What can't be read is skipped, because Rollback has already swapped the binaries
// when it calls this and only needs suggestions.
std::vector<update::Backup> Updater::migrationBackups(const Context&) {
  std::vector<update::Backup> all = update::Backups(cfg.Data).value_or(std::vector<update::Backup>{});
  std::optional<std::string> dir, secret;
  (void)ReadDB(cfg.Data, [&](sqlite3* db) -> Status {
    // Each query is judged on its own, so a database without backup_settings can still give the
    // secret.
    if (auto d = one<std::string>(db, "SELECT dir FROM backup_settings WHERE id = 1"); d && *d) dir = **d;
    if (auto s = one<std::string>(db, "SELECT secret FROM settings WHERE id = 1"); s && *s) secret = **s;
    return {};
  });
  // The secret gives the name of this install's folder in a backup store, so without it there is
  // no folder to look in.
  if (!secret) return all;
  backups::Location loc = backups::Resolve(backups::Env{cfg.Data, cfg.BackupDir, false, installed}, dir.value_or(""));
  std::string name = backups::InstanceOf(
      std::span(reinterpret_cast<const std::uint8_t*>(secret->data()), secret->size()));
  std::vector<std::string> seen;
  // Looks in both the folder in use and the default one. They can be the same path, and `seen`
  // then keeps its snapshots from being listed twice.
  for (const std::string& folder : {loc.Dir, loc.Default}) {
    fs::path store = fs::path(folder) / name;
    if (std::find(seen.begin(), seen.end(), store.string()) != seen.end()) continue;
    seen.push_back(store.string());
    auto snaps = backups::Store{store}.List();
    if (!snaps) continue;
    for (const auto& s : *snaps)
      if (s.Reason == backups::kBeforeUpdate)
        all.push_back(update::Backup{(s.Dir / "velmo.db").string(), s.Schema,
                                     std::chrono::duration_cast<std::chrono::seconds>(s.CreatedAt.time_since_epoch()).count()});
  }
  // Rollback takes the first entry that fits, so the newest must lead. Entries of the same second
  // keep their order, the copies beside the database first.
  std::stable_sort(all.begin(), all.end(), [](const update::Backup& a, const update::Backup& b) { return a.Time > b.Time; });
  return all;
}

// Puts the kept binary back and prints what to do about the database, which it only reads. The
// kept binary's file time, version and schema are all taken before the swap, because afterwards it
// is no longer at this path.
Status Updater::Rollback(const Context& ctx) {
  std::string kept = exe + ".previous";
  struct stat st{};
  // With no kept binary, update::Rollback is left to report the error.
  if (::stat(kept.c_str(), &st) != 0) return update::Rollback(exe);
  // Serves as the cut-off below: a backup from this second or later is tied to the update.
  std::int64_t updatedAt = st.st_mtim.tv_sec;
  auto info = about(ctx, kept);
  std::string name = info ? info->version : "the previous version";
  std::optional<int> keptSchema;
  if (info) keptSchema = info->schema;
  // A failure here is held back until after the swap, so an unreadable database doesn't prevent
  // the rollback.
  auto dbSchema = ReadSchema(cfg.Data);
  TRY(update::Rollback(exe));
  say(fmt::format("Rolled back {} to {}.", exe, name));

  std::string dbFile = (fs::path(cfg.Data) / "velmo.db").string();
  // Builds commands for the user to run by hand. The -wal and -shm files belong to the database
  // moved aside, and SQLite could apply that log to the restored one, so they are removed before
  // the start. The && stops at the first step that fails.
  auto hint = [&](const update::Backup& b) {
    std::string q = ShellQuote(dbFile), aside = ShellQuote(dbFile + ".rolled-back"), wal = ShellQuote(dbFile + "-wal"),
                shm = ShellQuote(dbFile + "-shm");
    if (b.Path.ends_with(".bak"))
      return fmt::format(
          "put back the copy made before that migration (changes made since are lost), then start it:\n\n  mv {} {} && "
          "mv {} {} && rm -f {} {}\n",
          q, aside, ShellQuote(b.Path), q, wal, shm);
    std::string tail;
    // Climbs three levels from the snapshot's database: /a/b/c/velmo.db gives /a/files.
    fs::path files = fs::path(b.Path).parent_path().parent_path().parent_path() / "files";
    std::error_code ec;
    // Copies the folder's contents, and -n keeps files already in the data directory. The braces
    // limit `|| true` to this copy, so a failure of an earlier step still shows.
    if (fs::is_directory(files, ec))
      tail = fmt::format(" && {{ cp -Rpn {} {} || true; }}", ShellQuote(files.string() + "/."),
                         ShellQuote((fs::path(cfg.Data) / "files").string() + "/"));
    return fmt::format(
        "put back the backup made before that migration (changes made since are lost), then start it:\n\n  mv {} {} && "
        "cp -p {} {} && rm -f {} {}{}\n",
        q, aside, ShellQuote(b.Path), q, wal, shm, tail);
  };
  auto backups = migrationBackups(ctx);
  if (!dbSchema) {
    say(fmt::format("\nVelmo couldn't read the database to see whether {} can open it ({}).", name,
                    dbSchema.error().Text()));
    for (const auto& b : backups)
      if (b.Time >= updatedAt) {
        say("If it won't start, the newer version migrated the database. Stop Velmo, " + hint(b));
        break;
      }
    say(fmt::format("\nRestart Velmo to run {}.", name));
    return {};
  }
  // With the kept binary and the database both at 60, nothing stands in the way of a restart. With
  // the database at 66 it goes on to look for a backup.
  if (keptSchema && *keptSchema >= *dbSchema) {
    say("\nRestart Velmo to run it.");
    return {};
  }
  if (keptSchema) {
    say(fmt::format("\nThe newer version migrated the database (schema {}, but {} reads {}), so {} won't start on it.",
                    *dbSchema, name, *keptSchema, name));
    // Only a backup at exactly the kept binary's schema is offered, and the newest such one loses
    // the fewest changes.
    for (const auto& b : backups)
      if (b.Schema == *keptSchema) {
        say("Stop Velmo, " + hint(b));
        return {};
      }
    say("There's no backup from before that migration. Restore one of your own, or update again with velmo update.");
    return {};
  }
  // The kept binary gave no schema to compare, so a backup must be both older in schema than the
  // database and no older than the update.
  for (const auto& b : backups)
    if (b.Schema < *dbSchema && b.Time >= updatedAt) {
      // An empty keptSchema means `info` failed, so its error can be read here.
      say(fmt::format("\nVelmo couldn't ask {} which schema it reads ({}). Restart Velmo to run it.", name,
                      info.error().Text()));
      say("If it won't start, the newer version migrated the database. Stop Velmo, " + hint(b));
      return {};
    }
  say("\nThe database hasn't been migrated since the update. Restart Velmo to run it.");
  return {};
}

Status RunUpdate(const Context& ctx, std::span<const std::string> args, Streams io) {
  std::string exe = TRY(update::Executable());
  std::optional<update::SystemdUnit> service = update::FindUnit(exe, update::UnitFolders());
  bool root = ::geteuid() == 0;
  // The unit has to be found before the settings are parsed, since its environment fills in what
  // the process lacks.
  config::Env env = ServiceEnv(config::ProcessEnv(), service);
  auto cfg = TRY(config::Parse("update", args, env, io.err));
  std::string keyFile = TRY(config::ReadUpdateKey(env, cfg.UpdateURL));
  auto key = update::ReleaseKey(keyFile);
  // An empty keyFile means the key built into this binary was tried, so the error names that one
  // and not VELMO_UPDATE_KEY.
  if (!key)
    return Fail(keyFile.empty() ? Errorf("this build's release signing key doesn't parse: {}", key.error())
                                : Errorf("VELMO_UPDATE_KEY: {}", key.error()));
  // Filled in only after ReadUpdateKey, which therefore sees an empty URL when none was
  // configured.
  if (cfg.UpdateURL.empty()) cfg.UpdateURL = std::string(config::kUpdateURL);
  Updater u{cfg,
            io.out,
            exe,
            std::string(BuildVersion()),
            *key,
            std::string(update::BuildPlatform()),
            service,
            root,
            update::RestartService,
            [exe](const Context& c, const std::string& user, const std::vector<std::string>& a) {
              // The child is this same program, so it must know the _channel command that
              // RunChannel carries out.
              std::vector<std::string> argv{exe};
              argv.insert(argv.end(), a.begin(), a.end());
              return update::RunProgram(c, argv, update::RunOptions{.User = user});
            },
            AboutBinary};
  return cfg.UpdateRollback ? u.Rollback(ctx) : u.Update(ctx);
}

// The child's side of readChannel and saveChannel. It prints nothing but the channel and a
// newline, because the parent takes the whole output as the name.
Status RunChannel(const Context& ctx, std::span<const std::string> args, std::ostream& out) {
  config::FlagSet flags("_channel");
  std::string data, set;
  flags.String(&data, "data", "", "the data directory");
  flags.String(&set, "set", "", "stable or beta");
  flags.SetOutput(nullptr);
  constexpr std::string_view kUsage = "usage: velmo _channel --data DIR [--set stable|beta]";
  // Given tells an empty --set from an absent one: the first is refused, the second only reads.
  if (!flags.Parse(args) || data.empty() || !flags.Args().empty() ||
      (flags.Given("set") && set != "stable" && set != "beta"))
    return Fail(std::string(kUsage));
  // Saves first and then reads back, so the line printed is what the database holds.
  if (flags.Given("set")) TRY(SaveChannel(ctx, data, set));
  std::string channel = TRY(ReadChannel(data));
  out << channel << "\n";
  return {};
}

}  // namespace velmo::cmd
