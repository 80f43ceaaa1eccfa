/*
 * Turns an argument list into one command's work and its Status into an exit code. Run matches the
 * first word, and for run, migrate and recovery-url reads the remaining words and the environment
 * into a Config before any work begins. The commands here that touch the database go through the
 * data directory's lock: Migrate fails without it, while RecoveryURL can open the database beside
 * a server that holds it. In both, the database is closed before the lock is released. ExitStatus
 * comes last and writes the failure line, so commands return their errors instead of printing
 * them.
 */
#include "commands.hpp"
#include "mcp.hpp"
#include "updater.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "app/hosts.hpp"
#include "app/serve.hpp"
#include "auth/auth.hpp"
#include "backups/backups.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "config/flags.hpp"
#include "datadir/datadir.hpp"
#include "db/db.hpp"
#include "wasmmem/wasmmem.hpp"

namespace velmo::cmd {

namespace fs = std::filesystem;

namespace {

// A row of the usage text and nothing more: Run compares names itself, so a new command needs a
// row here and a branch there. A name with a branch but no row, such as ocr-worker, works without
// being listed.
struct Command {
  const char* name;
  const char* description;  // empty: hidden
};

constexpr Command kCommands[] = {
    {"run", "serve the web UI, the API and background jobs, over http or https (run -h lists its flags)"},
    {"migrate", "create or migrate the database, then exit"},
    {"recovery-url",
     "print a single-use link (15 minutes) to set a new password and turn off two-factor (docs/recovery.md)"},
    {"backup", "back up now, list the backups, or restore one (backup -h)"},
    {"update", "update this binary to its channel's newest release, or --rollback (update -h lists its flags)"},
    {"mcp",
     "bridge a stdio MCP client (Claude Desktop) to a running server: VELMO_URL and VELMO_TOKEN (help/api/mcp.md)"},
    {"version", "print this build's version (--json: with its database schema)"},
};

// Holds the directory's lock from before the database is opened until after it is closed, so no
// other holder of the lock meets a half-migrated file. When both the migration and the close fail,
// the migration's error is the one returned.
Status Migrate(const Context& ctx, std::ostream& out, const config::Config& cfg) {
  log::Logger logger = app::NewLogger(out, cfg);
  auto lock = TRY(datadir::Acquire(cfg.Data));
  auto db = TRY(db::DB::Open(fs::path(cfg.Data) / "velmo.db"));
  db->Log = logger;
  Status s = backups::Migrate(ctx, *db, logger,
                              backups::Env{cfg.Data, cfg.BackupDir, false, std::string(BuildVersion())});
  if (s) {
    // The version is only for the log line: if it can't be read, 0 is logged and the migration
    // still counts as done.
    int version = db->Version(ctx).value_or(0);
    logger.Info("migrated", {{"version", version}});
  }
  // Closed after a failed migration too, and before the lock, which would otherwise be free while
  // this process still had the file open.
  Status closed = db->Close();
  (void)lock.Close();
  if (!s) return s;
  return closed;
}

// Opens the database of a data directory for a short command: through the
// lock when no server holds it, beside the running server otherwise.
struct Beside {
  std::unique_ptr<db::DB> db;
  // Left default-constructed when a running server holds the directory.
  datadir::Lock lock;
  void Close() {
    if (db) (void)db->Close();
    (void)lock.Close();
  }
};

// Calls open only while this process holds the lock. Only a HeldError leads to the path beside the
// server; any other failure to lock is returned as it is, since it doesn't show that a server is
// running.
Result<Beside> OpenBeside(const Context& ctx, const fs::path& dir,
                          const std::function<Result<std::unique_ptr<db::DB>>()>& open) {
  auto lock = datadir::Acquire(dir);
  if (!lock) {
    if (!lock.error().As<datadir::HeldError>()) return Fail(lock.error());
    return Beside{TRY(db::DB::OpenCurrent(ctx, dir)), {}};
  }
  auto opened = open();
  if (!opened) {
    (void)lock->Close();
    return Fail(opened.error());
  }
  return Beside{std::move(*opened), std::move(*lock)};
}

// Whether something accepts connections at a loopback "host:port" (an IP
// address, IPv6 in brackets) within a second; other addresses are never
// tried.
bool Answers(std::string_view listen) {
  // The last colon, because an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and "8080".
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(listen.substr(0, colon));
  int port = 0;
  for (char c : listen.substr(colon + 1)) {
    // The range is tested before each digit is added, so port never passes 65535 * 10 + 9 = 655359
    // and the int can't overflow, however long the text. "70000" leaves the loop as 70000 and is
    // refused just below, as is an empty port, which stays 0.
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(std::uint16_t(port));
    len = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(std::uint16_t(port));
    len = sizeof *v6;
  } else {
    return false;
  }
  // Non-blocking, so that connect returns at once and the poll below sets the time limit.
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  // A socket turns writable when its connection fails as well, so poll alone proves nothing:
  // SO_ERROR is 0 only if the connection was made, and holds the reason (such as ECONNREFUSED) if
  // not.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t n = sizeof soErr;
    ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &n) == 0 && soErr == 0;
  }
  ::close(fd);
  return ok;
}

// The origin for links printed by a command: the configured one; else,
// unless an address was asked for, that of the server running on the data
// directory (its address file names it and it answers there); else the one
// the configured address gives.
std::string CommandOrigin(const config::Config& cfg) {
  if (!cfg.Origin.empty()) return cfg.Origin;
  if (!cfg.ListenGiven)
    if (auto running = datadir::ReadAddress(cfg.Data); running && Answers(running->Listen)) return running->Origin;
  return app::DefaultOrigin(cfg.Listen);
}

// Logs go to err, because out carries the link for the person.
Status RecoveryURL(const Context& ctx, std::ostream& out, std::ostream& err, const config::Config& cfg) {
  log::Logger logger = app::NewLogger(err, cfg);
  fs::path file = fs::path(cfg.Data) / "velmo.db";
  std::error_code ec;
  // Comes first, so that a wrong --data is reported before a lock is taken or a database opened.
  // With ec given, an error while looking doesn't throw and reads as a missing file.
  if (!fs::exists(file, ec))
    return Fail(Errorf("there's no database at {}, so point --data (VELMO_DATA) at the server's data directory",
                       file.string()));
  auto beside = TRY(OpenBeside(ctx, cfg.Data, [&]() -> Result<std::unique_ptr<db::DB>> {
    return backups::OpenData(ctx, backups::Env{cfg.Data, cfg.BackupDir, false, std::string(BuildVersion())},
                             logger);
  }));
  // The result is examined only after Close, so the database and the lock are released whether or
  // not a token was issued.
  auto token = auth::IssueRecoveryToken(ctx, *beside.db);
  beside.Close();
  if (!token) return Fail(Errorf("{}: {}", file.string(), token.error()));
  std::string origin = CommandOrigin(cfg);
  logger.Warn("recovery: link issued from the command line", {{"expires_in", std::chrono::minutes(15)}});
  out << "Open this link within 15 minutes to set a new password. It works once, and turns off two-factor "
         "authentication.\n\n  "
      << auth::RecoveryURL(origin, *token) << "\n\n";
  out.flush();
  return {};
}

// Every parsing failure and any leftover word gives the same usage line.
Status Version(std::span<const std::string> args, std::ostream& out) {
  config::FlagSet flags("version");
  bool json = false;
  flags.Bool(&json, "json", false, "with its database schema, as JSON");
  if (!flags.Parse(args) || !flags.Args().empty()) return Fail("usage: velmo version [--json]");
  if (json)
    out << VersionJSON() << "\n";
  else
    out << BuildVersion() << "\n";
  return {};
}

// The engines' workers run in their own helper program, so that this one
// links none of the engines: the hidden worker commands become that program,
// keeping the process, its standard streams and its arguments.
Status BecomeEngines(std::string_view name, std::span<const std::string> args) {
  // The name goes first because the helper's main reads it as its argv[1].
  std::vector<std::string> argv{std::string(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  // A successful exec discards this process's memory, and with it any output still buffered.
  std::cout.flush();
  // Exec comes back only when it failed, so there is no success to return.
  auto st = wasmmem::Exec(wasmmem::EnginesExe(), argv);
  return Fail(Errorf("{}: {}", name, st.error()));
}

}  // namespace

std::string UsageText() {
  std::string text = "usage: velmo <command> [flags]\n\ncommands:\n";
  // Names are padded to 15 columns: "run" gets 12 spaces. The longest, "recovery-url", has 12
  // letters; one of 15 or more would touch its description.
  for (const auto& c : kCommands) text += fmt::format("  {:<15}{}\n", c.name, c.description);
  return text;
}

std::string VersionJSON() {
  std::string out = "{\"version\":";
  AppendJsonString(out, BuildVersion());
  auto migrations = db::Migrations();
  // The schema number is how many migrations this build carries, not what a database on disk has;
  // it is 0 when they can't be loaded.
  out += fmt::format(",\"schema\":{}", migrations ? migrations->size() : 0);
  std::string_view released = config::ReleaseDate();
  out += ",\"released\":";
  if (released.empty())
    out += "null";
  else
    AppendJsonString(out, released);
  return out + "}";
}

// Names match exactly, letter case included. The usage text is written before the failure is
// returned, so that the line from ExitStatus ends up last, nearest the prompt.
Status Run(const Context& ctx, std::span<const std::string> args, Streams io) {
  if (args.empty()) {
    io.err << UsageText();
    return Fail("no command");
  }
  const std::string& name = args[0];
  auto rest = args.subspan(1);
  auto parse = [&](std::string_view command) { return config::Parse(command, rest, config::ProcessEnv(), io.err); };
  if (name == "run") {
    auto cfg = TRY(parse("run"));
    return app::ServeWith(ctx, io.in, io.out, cfg, {});
  }
  if (name == "migrate") return Migrate(ctx, io.out, TRY(parse("migrate")));
  if (name == "recovery-url") return RecoveryURL(ctx, io.out, io.err, TRY(parse("recovery-url")));
  if (name == "version") return Version(rest, io.out);
  if (name == "ocr-worker" || name == "pdf-worker") return BecomeEngines(name, rest);
  if (name == "backup") return RunBackup(ctx, rest, io);
  if (name == "mcp") return runMCP(ctx, rest, io.in, io.out, io.err);
  if (name == "update") return RunUpdate(ctx, rest, io);
  if (name == "_channel") return RunChannel(ctx, rest, io.out);
  // These two have branches of their own so that the person learns which build has them, instead
  // of getting the usage text and "unknown command".
  if (name == "dev") return Fail("dev commands are only in development builds (-tags dev)");
  if (name == "e2e-compile") return Fail("e2e-compile is only in browser-test builds (-tags e2e)");
  io.err << UsageText();
  return Fail(Errorf("unknown command {}", QuoteText(name)));
}

int ExitStatus(const Status& s, std::ostream& err) {
  if (s) return 0;
  // The command has already said what it had to, so its status is passed on and nothing is
  // written.
  if (const ExitCode* code = s.error().As<ExitCode>()) return code->status;
  err << "velmo: " << s.error().Text() << "\n";
  err.flush();
  return 1;
}

}  // namespace velmo::cmd
