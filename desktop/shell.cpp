/*
 * Runs the shell's side of a server: start the child process, set it up on first run, sign a
 * window in, and react when the server stops by itself. SetUp and SignInWindow take the server out
 * of the shared slot, reuse or replace it, and put it back once it has an owner; the slot lock is
 * held throughout. Starts go through StartServerUnlessUpdating, whose stop callback leads to
 * HandleServerCrash and from there to RestartServer. Locks nest in one order, slot first and
 * settings inside it, and settings reach memory only after the state file was saved.
 */
#include "desktop/shell.hpp"

#include "desktop/lifecycle.hpp"
#include "desktop/rules.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "api/json.hpp"
#include "base/url.hpp"
#include "desktop/jsonread.hpp"
#include "base/version.hpp"
#include "desktop/handshake.hpp"
#include "desktop/records.hpp"
#include "desktop/reports.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {

namespace {

// Formats the whole line first and hands it over in a single write, so there is no stream buffer
// to flush. A failed write is ignored.
void Say(std::string_view line) {
  std::string l = fmt::format("velmo-desktop: {}\n", line);
  (void)!::write(STDERR_FILENO, l.data(), l.size());
}

// The answer a page gets when a command ran but failed: FailureJSON("other", "the app is
// quitting") gives {"ok":false,"error":"other","detail":"the app is quitting"}.
std::string FailureJSON(std::string_view error, std::string_view detail) {
  std::string out;
  ajson::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("ok"), w.Bool(false);
  w.KeyLiteral("error"), w.String(error);
  w.KeyLiteral("detail"), w.String(detail);
  w.EndObject();
  return out;
}

// Encodes a query value byte by byte, so "/notes/a b" becomes "%2Fnotes%2Fa+b". The loop variable
// is unsigned because isalnum is undefined for negative values and because a UTF-8 byte has to
// print as two hex digits.
std::string FormEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += char(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Records the server origin the shell now uses and hands the window over.
void AllowServerOrigin(Shell& s, const std::string& label, const std::string& origin, const std::string& address) {
  {
    // Held for the assignment alone, so the call into the window layer below runs without it.
    std::lock_guard lock(s.origin_mu);
    s.server_origin = origin;
  }
  if (s.windows) s.windows->AllowServerOrigin(label, origin, address);
}

// A path of the page's own origin: one slash first, never two, and never
// a backslash after it, which browsers read as a second slash.
bool IsOwnPath(std::string_view p) {
  // The size test lets a lone "/" through without reading past its end.
  return p.starts_with('/') && !(p.size() > 1 && (p[1] == '/' || p[1] == '\\'));
}

// Takes `resume_path` out of the settings, keeping it only when it is a
// path on the same origin; nothing when the state file cannot be saved.
std::optional<std::string> TakeResumePath(Shell& s) {
  std::lock_guard lock(s.prefs_mu);
  // Changes go to a copy, so a failed save leaves memory and file agreeing that the path is still
  // there.
  Prefs copy = s.prefs;
  std::optional<std::string> taken;
  if (copy.resume_path && IsOwnPath(*copy.resume_path)) taken = std::move(copy.resume_path);
  // Needed even after the move above: a moved-from optional still holds a value, and a path that
  // failed the check has to go too.
  copy.resume_path.reset();
  // The path is given out only once its removal is on disk; otherwise the next run would open the
  // same page again.
  if (!SaveStateFile(copy, s.state_path)) return std::nullopt;
  s.prefs = std::move(copy);
  return taken;
}

}  // namespace

// The thread is detached and keeps a reference to the shell, so the shell has to outlive it. It
// uses the background context, which the shell's stop signal doesn't end.
void SpawnCrashReportSend(Shell& s) {
  std::thread([&s] {
    // The consent of the local server's owner counts once the sign-in has
    // read it; the file lies beside the settings.
    bool on = SendsErrorReports(s);
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    SendPendingCrashReport(Context::Background(), s.http, ReportsEndpoint(s), s.state_path.parent_path() / "crash.json", on,
                           now);
  }).detach();
}

void Broadcast::Notify() {
  {
    // The count changes under the lock, so a waiter that has just checked it and is about to sleep
    // can't miss the wake-up.
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

// Gives the current count as a mark. With a mark of 4, a Notify that comes before Wait makes the
// count 5, and Wait(ctx, 4) returns true without sleeping.
Broadcast::Mark Broadcast::Listen() {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Broadcast::Wait(const Context& ctx, Mark since) {
  // Made before the lock is taken: it runs at once for an ended context.
  std::stop_callback wake(ctx.StopToken(), [this] {
    // Taking the lock closes the gap between the waiter's check of the context and its sleep;
    // without it the wake-up could fall in between and be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  // Declared after the callback so that it is released first: the callback's destructor waits for
  // a running callback, which may itself be waiting for this mutex.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return generation_ != since || ctx.Done(); });
  // Looks at the count again instead of the context, so a notification that arrives together with
  // the end still counts.
  return generation_ != since;
}

// Ties stop to stop_signal, so calling the one ends the other. The paths stay empty until
// SettleShell fills them.
Shell::Shell() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_signal = ctx;
  stop = cancel;
  version = std::string(BuildVersion());
  user_names = UserNames;
}

// Hands out a snapshot, so callers can go on to slow work without the settings lock. It may be
// outdated by then: code that writes settings starts again from s.prefs under the lock.
Prefs Shell::ReadPrefs() {
  std::lock_guard lock(prefs_mu);
  return prefs;
}

std::optional<ServerReports> Shell::LastServerReports() {
  std::lock_guard lock(server_reports_mu);
  return server_reports;
}

void Shell::KeepServerReports(const ServerReports& r) {
  std::lock_guard lock(server_reports_mu);
  server_reports = r;
}

fs::path LauncherOf(const fs::path& ownProgram) {
  fs::path alone = ownProgram.parent_path() / kLauncherProgram;
  std::error_code ec;
  // With an empty program path the candidate would be a bare file name looked up in the working
  // directory, hence the first test. The error_code form turns a failed lookup into "not there"
  // instead of an exception.
  return !ownProgram.empty() && fs::is_regular_file(alone, ec) ? alone : ownProgram;
}

// With HOME=/home/u and no XDG_DATA_HOME, the settings lie in
// /home/u/.local/share/velmo-desktop/desktop.json and the server's data in
// /home/u/.local/share/velmo.
void SettleShell(Shell& s, const fs::path& ownProgram) {
  const char* home = std::getenv("HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as it would make the folders depend on where the shell
  // was started.
  fs::path dataHome = data && *data == '/' ? fs::path(data) : fs::path(home ? home : "/") / ".local" / "share";
  s.home = dataHome / "velmo-desktop";
  if (home && *home == '/') s.owner_home = fs::path(home);
  s.state_path = s.home / "desktop.json";
  s.default_data_folder = dataHome / "velmo";
  s.launcher = LauncherOf(ownProgram);
  s.server_program = ownProgram.empty() ? fs::path("velmo") : ownProgram.parent_path() / "velmo";
}

// Every refusal ends in the built-in address, without a message. A value made only of slashes is
// trimmed to nothing and ends there too.
std::string ErrorReportsEndpoint(const char* override, std::string_view builtIn) {
  if (!override || !*override || !ValidUTF8(override)) return std::string(builtIn);
  std::string v = override;
  while (!v.empty() && v.back() == '/') v.pop_back();
  auto u = ParseUri(v);
  // An empty user name and password are no user information at all.
  if (!u || (u->has_userinfo() && (!u->encoded_user().empty() || !u->encoded_password().empty())))
    return std::string(builtIn);
  std::string scheme(u->scheme()), host(u->encoded_host());
  // Lower-cases copies for the comparisons only; an accepted value is returned in the case it was
  // written in.
  for (std::string* t : {&scheme, &host})
    std::transform(t->begin(), t->end(), t->begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https" && !host.empty()) return v;
  // Plain http is for a service on this machine, matched by these two spellings; the IPv6 loopback
  // gives the built-in address.
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return v;
  return std::string(builtIn);
}

std::string ReportsEndpoint(const Shell& s) {
  return ErrorReportsEndpoint(std::getenv("VELMO_DESKTOP_ERROR_REPORTS_URL"), s.reports_endpoint);
}

// ---------------------------------------------------------------- starting

StartResult StartServerUnlessUpdating(Shell& s, const fs::path& folder, bool isDefault) {
  using F = std::unexpected<StartFailure>;
  // Both refusals come before a port is chosen or a setting written, so a refused start leaves
  // nothing behind.
  if (s.updating.load()) return F({FailureKind::Other, "an update is being installed"});
  if (s.update_unsigned.load())
    return F({FailureKind::Other, "the installed update isn't signed by Velmo's developer: install Velmo again"});
  std::error_code ec;
  // Only a folder the owner chose must exist already. The default one may still be missing and
  // isn't a failure here.
  if (!isDefault && !fs::is_directory(folder, ec))
    return F({FailureKind::FolderMissing, fmt::format("{} isn't there", PathText(folder))});
  // A copy, because the start below can take as long as server_ready_within and the settings lock
  // is not held around a wait.
  Prefs copy = s.ReadPrefs();
  auto port = PortForDataFolder(copy, folder, false);
  if (!port) return F({FailureKind::Other, fmt::format("finding a port: {}", port.error().Text())});
  StartOptions opt;
  opt.program = s.server_program;
  opt.launcher = s.launcher;
  opt.data_folder = folder;
  opt.backup_folder = copy.backup_folder;
  opt.port = *port;
  opt.ready_within = s.server_ready_within;
  // Builds the stop callback anew for each attempt, since the origin in it contains the port:
  // after a retry, a crash must report the second port. Folder and origin are captured by value
  // because the callback outlives this call.
  auto start = [&] {
    opt.on_stop = [&s, folder, origin = fmt::format("http://127.0.0.1:{}", opt.port)](FailureKind k, std::string tail,
                                                                                       std::string description) {
      HandleServerCrash(s, ServerCrash{folder, origin, std::move(tail), std::move(description), k});
    };
    return StartServer(s.stop_signal, opt);
  };
  auto started = start();
  if (!started && started.error().kind == FailureKind::PortInUse) {
    port = PortForDataFolder(copy, folder, true);
    if (!port) return F({FailureKind::Other, fmt::format("finding a port: {}", port.error().Text())});
    opt.port = *port;
    started = start();
    // Taken twice: the server's own words, as a failure of another kind.
    if (!started && started.error().kind == FailureKind::PortInUse) started.error().kind = FailureKind::Other;
  }
  if (!started) return started;
  std::lock_guard lock(s.prefs_mu);
  // The port already saved for the folder leaves the state file alone.
  if (auto known = s.prefs.ports.find(PathText(folder)); known != s.prefs.ports.end() && known->second == opt.port)
    return started;
  // Starts from the settings as they are now, not from the copy made before the start, so changes
  // made meanwhile are kept.
  Prefs next = s.prefs;
  next.ports[PathText(folder)] = opt.port;
  // A failed save doesn't fail the start, since the server is already running; memory then keeps
  // the old port, like the file.
  if (auto st = SaveStateFile(next, s.state_path); !st)
    Say(fmt::format("saving {}: {}", PathText(s.state_path), st.error().Text()));
  else
    s.prefs = std::move(next);
  return started;
}

// The outer optional is empty when the shell is quitting, the inner result tells whether the start
// worked. Callers have to test both.
std::optional<StartResult> StartServerTask(Shell& s) {
  if (s.stop_signal.Done()) return std::nullopt;
  Prefs p = s.ReadPrefs();
  bool isDefault = !p.data_folder;
  auto r = StartServerUnlessUpdating(s, isDefault ? s.default_data_folder : *p.data_folder, isDefault);
  // Asked again because the quit may have come during the start; its result, good or bad, no
  // longer matters then.
  if (s.stop_signal.Done()) return std::nullopt;
  return r;
}

// ---------------------------------------------------------------- set-up

std::expected<std::string, std::string> SetUp(Shell& s, const std::string& label,
                                              const std::optional<std::string>& dataFolder, const NewOwner& owner) {
  if (!IsMainWindowLabel(label)) return std::unexpected(std::string("set_up is an app window's"));
  // Taken before the mode is read: of two set-ups at once the second waits here, then finds the
  // mode chosen and is refused.
  std::unique_lock slot(s.slot_mu);
  Prefs current = s.ReadPrefs();
  if (current.mode) return std::unexpected(std::string("set_up is for first run only"));
  // Validation fills in this copy. The mode and folder reach s.prefs only at the very end, so a
  // failed set-up can be tried again.
  Prefs validated = current;
  Choice c;
  c.mode = ServerMode::Local;
  c.data_folder = dataFolder;
  if (auto problem = ValidatePrefs(validated, c, s.default_data_folder)) return std::unexpected(problem->message);
  bool isDefault = !validated.data_folder;
  fs::path folder = isDefault ? s.default_data_folder : *validated.data_folder;
  // A server can be here from an earlier attempt that got as far as the slot but could not save
  // the settings.
  std::optional<ServerChild> previous = std::move(s.slot);
  s.slot.reset();
  auto progress = [&](std::string_view step) {
    if (s.windows) s.windows->EmitSetupProgress(label, step);
  };
  auto quitting = [&] { return FailureJSON("other", "the app is quitting"); };

  // The work: every step gives up when the shell starts to quit.
  auto work = [&]() -> std::expected<std::pair<ServerChild, bool>, StartFailure> {
    using F = std::unexpected<StartFailure>;
    if (isDefault) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return F({FailureKind::Other, fmt::format("making {}: {}", PathText(folder), ec.message())});
    }
    FolderStatus st = InspectFolderStatus(folder);
    if (st.state == FolderState::Missing)
      return F({FailureKind::FolderMissing, fmt::format("{} isn't there", PathText(folder))});
    if (st.state == FolderState::Unwritable)
      return F({FailureKind::Other, fmt::format("{} can't be written to", PathText(folder))});
    progress("folder");
    std::optional<ServerChild> child;
    // A running server on the same folder is taken over. Any other is ended first, before the new
    // one starts.
    if (previous && !previous->Stopped() && SamePath(previous->data_folder, folder)) {
      child = std::move(previous);
    } else if (previous) {
      WaitForServer(std::move(*previous));
    }
    previous.reset();
    if (s.stop_signal.Done()) return F({FailureKind::Other, "the app is quitting"});
    if (!child) {
      auto started = StartServerUnlessUpdating(s, folder, isDefault);
      if (!started) return F(started.error());
      child = std::move(*started);
    }
    progress("server");
    auto created = CreateOwner(s.stop_signal, *child, s.http, owner);
    if (!created) {
      // Ends a server that has no confirmed owner; the slot is empty already, so the next attempt
      // begins with a fresh start.
      if (!s.stop_signal.Done()) WaitForServer(std::move(*child));
      return F({created.error().kind, created.error().text});
    }
    // Both steps are reported together because the single CreateOwner call covers them.
    progress("database");
    progress("owner");
    return std::pair<ServerChild, bool>{std::move(*child), *created};
  };
  auto done = work();
  if (!done) {
    // Quitting makes the steps fail in words of their own, so it is checked first and replaces
    // them.
    if (s.stop_signal.Done()) return quitting();
    return FailureJSON(FailureWord(done.error().kind), done.error().message);
  }
  // Stored before the settings are saved: should the save fail, the server stays here and a second
  // attempt reuses it.
  s.slot = std::move(done->first);
  {
    std::lock_guard lock(s.prefs_mu);
    // Built from the current settings, because the start has saved the folder's port in them since
    // `validated` was copied; saving that copy would lose the port.
    Prefs next = s.prefs;
    next.mode = ServerMode::Local;
    next.data_folder = validated.data_folder;
    if (auto st = SaveStateFile(next, s.state_path); !st)
      return FailureJSON("other", fmt::format("saving {}: {}", PathText(s.state_path), st.error().Text()));
    s.prefs = std::move(next);
  }
  if (s.windows) s.windows->EnableDesktopSettings();
  return std::string(done->second ? R"({"ok":true,"created":true})" : R"({"ok":true,"created":false})");
}

// ---------------------------------------------------------------- sign-in

std::pair<std::string, std::string> UserNames() {
  AccountNames n = ReadAccountNames();
  return {std::move(n.account_name), std::move(n.display_name)};
}

// A set TZ decides alone, even when it yields nothing; the system files are read only without it.
// TZ=":/usr/share/zoneinfo/Europe/Berlin" loses the colon, then all up to and including
// "zoneinfo/", 9 characters, leaving "Europe/Berlin".
std::string DefaultTimeZone() {
  std::string zone;
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    zone = tz[0] == ':' ? tz + 1 : tz;
    if (zone.starts_with('/')) {
      auto p = zone.find("zoneinfo/");
      zone = p == std::string::npos ? "" : zone.substr(p + 9);
    }
  } else {
    std::error_code ec;
    fs::path target = fs::read_symlink("/etc/localtime", ec);
    std::string t = target.native();
    if (auto p = t.find("zoneinfo/"); !ec && p != std::string::npos) zone = t.substr(p + 9);
    // Reached when /etc/localtime is a plain file or links elsewhere.
    if (zone.empty()) {
      std::ifstream in("/etc/timezone");
      std::getline(in, zone);
    }
  }
  // Keeps only names with a slash, so "UTC" or a rule such as "CET-1CEST" gives an empty zone.
  if (zone.find('/') == std::string::npos || zone.starts_with("Etc/Unknown")) return "";
  return zone;
}

NewOwner LocalOwner(const Shell& s) {
  auto [login, full] = s.user_names();
  NewOwner o;
  o.name = full;  // none recorded: the server names the owner itself
  o.username = login;
  o.time_zone = DefaultTimeZone();
  return o;
}

std::expected<std::string, std::string> SignInWindow(Shell& s, const std::string& label) {
  if (!IsMainWindowLabel(label)) return std::unexpected(std::string("start is an app window's"));
  Prefs p = s.ReadPrefs();
  if (!p.mode) return std::unexpected(std::string("nothing chosen yet"));

  if (*p.mode == ServerMode::Remote) {
    // A remote server has no child process, so this branch leaves the slot alone.
    ServerCheck c = ProbeServer(s.stop_signal, p.server_url.value_or(""), s.version, s.http);
    if (!c.ok) {
      std::string out;
      ajson::Writer w(out);
      w.BeginObject();
      w.KeyLiteral("ok"), w.Bool(false);
      w.KeyLiteral("error"), w.String(Word(c.reason));
      w.KeyLiteral("detail"), w.String(c.detail);
      // The one field FailureJSON has no place for, which is why this answer is written out here.
      if (c.min_shell_version) w.KeyLiteral("min_shell_version"), w.String(*c.min_shell_version);
      w.EndObject();
      return out;
    }
    // Taken only after the probe succeeded, so an unreachable server doesn't use up the saved
    // path.
    auto resume = TakeResumePath(s);
    AllowServerOrigin(s, label, c.url, c.url + resume.value_or("/session/new?remember=1"));
    return std::string(R"({"ok":true})");
  }

  std::unique_lock slot(s.slot_mu);
  // The child is a local from here on. Each failure below returns with the slot empty, and the
  // next sign-in starts a server.
  std::optional<ServerChild> child = std::move(s.slot);
  s.slot.reset();
  fs::path wanted = p.data_folder ? *p.data_folder : s.default_data_folder;
  // Reuse needs a running server with the data and backup folders the settings name now; a change
  // of either takes a new start.
  if (child && (child->Stopped() || !SamePath(child->data_folder, wanted) ||
                !SamePath(child->backup_folder, p.backup_folder))) {
    WaitForServer(std::move(*child));
    child.reset();
  }
  if (!child) {
    auto started = StartServerTask(s);
    if (!started) return FailureJSON("other", "the app is quitting");
    if (!*started) return FailureJSON(FailureWord(started->error().kind), started->error().message);
    child = std::move(**started);
  }
  // The server is stopped, never left to its watcher's kill, also when the
  // shell is quitting (the exit then waits for the slot).
  auto fail = [&](const RequestFailure& f) {
    // Read before the wait, so a quit that begins while the server is stopping doesn't hide the
    // real failure.
    bool quitting = s.stop_signal.Done();
    WaitForServer(std::move(*child));
    child.reset();
    return quitting ? FailureJSON("other", "the app is quitting") : FailureJSON(FailureWord(f.kind), f.text);
  };
  // Asked at every local sign-in, also on a reused server. Whether an owner was created is ignored
  // here; only an error counts.
  if (auto created = CreateOwner(s.stop_signal, *child, s.http, LocalOwner(s)); !created) return fail(created.error());
  auto code = RequestSignInCode(s.stop_signal, *child, s.http);
  if (!code) return fail(code.error());
  child->in_use->store(true);
  {
    std::lock_guard exchange(s.reports_mu);
    auto reports = GetServerErrorReports(s.stop_signal, ServerAccess{child->origin, child->secret}, s.http);
    // A failed exchange doesn't stop the sign-in. The choice is stored before the crash report is
    // started, since that thread asks for the consent, and the exchange(true) lets only the first
    // sign-in of the run start it.
    if (reports) {
      s.KeepServerReports(*reports);
      if (!s.crash_report_sent.exchange(true)) SpawnCrashReportSend(s);
    }
  }
  // Copied now because the next line moves the child away.
  std::string origin = child->origin;
  s.slot = std::move(child);
  std::string address = origin + "/desktop/session?code=" + FormEncode(*code);
  // Encoded whole, so a path with a query of its own stays one value: "/notes?id=3" becomes
  // "%2Fnotes%3Fid%3D3".
  if (auto resume = TakeResumePath(s)) address += "&return_to=" + FormEncode(*resume);
  AllowServerOrigin(s, label, origin, address);
  return std::string(R"({"ok":true})");
}

// ---------------------------------------------------------------- stops

bool RestartServer(Shell& s, const fs::path& dataFolder, const std::string& origin) {
  // The slot stays held through the whole start: sign-ins and commands
  // that need the server wait for it, and two restarts never overlap.
  std::unique_lock slot(s.slot_mu);
  // Another thread may have started a server while this one waited for the slot. True means that
  // nothing is left to do, not that this call restarted anything.
  if (s.slot && !s.slot->Stopped()) return true;
  Prefs p = s.ReadPrefs();
  std::optional<std::string> current;
  {
    std::lock_guard lock(s.origin_mu);
    current = s.server_origin;
  }
  // The owner may have changed folder or server since the crash; the stopped server is then no
  // longer wanted.
  if (!IsCurrentLocalServer(p, s.default_data_folder, current, dataFolder, origin)) return true;
  if (std::optional<ServerChild> old = std::move(s.slot)) {
    s.slot.reset();
    WaitForServer(std::move(*old));
  }
  auto started = StartServerTask(s);
  if (!started || !*started) {
    FailureKind kind = started ? started->error().kind : FailureKind::Other;
    std::string message = started ? started->error().message : "the app is quitting";
    Say(fmt::format("restarting the server: {}\n{}", FailureName(kind), message));
    return false;
  }
  // Worked out before the child is moved into the slot. The saved port is tried first, so this is
  // true when it was taken and the retry chose another; with the same origin the windows keep
  // their pages.
  bool moved = fmt::format("http://127.0.0.1:{}", (*started)->port) != origin;
  (*started)->in_use->store(true);
  s.slot = std::move(**started);
  // Released before the window layer is called, so a sign-in from the newly shown page can take
  // the slot.
  slot.unlock();
  // The windows' pages point at the old origin.
  if (moved && s.windows) s.windows->ShowShellPage();
  return true;
}

// Uses the background context, so the shell's stop signal doesn't cut a report short.
void SendReportTask(Shell& s, const Report& r) {
  SendOutcome sent = PostReport(Context::Background(), s.http, ReportsEndpoint(s), r);
  if (sent != SendOutcome::Sent) Say(fmt::format("an error report wasn't sent: {}", Name(sent)));
}

void SpawnReportSend(Shell& s, Report r) {
  std::thread([&s, r = std::move(r)] { SendReportTask(s, r); }).detach();
}

// Returns at once while the shell is quitting, as the server's end is expected then. A stop for a
// restore is dealt with first and leaves neither a report nor a crash time.
void HandleServerCrash(Shell& s, const ServerCrash& crash) {
  if (s.quitting.load() || s.exiting.load()) return;
  if (crash.kind == FailureKind::Restart) {
    // The server ended to restore a backup: the shell's page takes it from here.
    std::optional<std::string> current;
    {
      std::lock_guard lock(s.origin_mu);
      current = s.server_origin;
    }
    if (!IsCurrentLocalServer(s.ReadPrefs(), s.default_data_folder, current, crash.data_folder, crash.origin)) return;
    {
      // Empties the slot so that the next sign-in starts a server on the restored data; the lock
      // is gone before the page is shown.
      std::lock_guard slot(s.slot_mu);
      s.slot.reset();
    }
    if (s.windows) s.windows->ShowShellPage();
    return;
  }
  if (SendsErrorReports(s)) {
    // A crash file the server left is sent by the server itself at its next start.
    std::error_code ec;
    auto size = fs::file_size(crash.data_folder / "crash.log", ec);
    // A missing file sets ec, so the shell reports when crash.log is absent or empty and leaves
    // one with content to the server.
    if (ec || size == 0) {
      Report r = FillReportEnvironment("crash", "server exited", CrashReportMessage(crash.tail, crash.description), {},
                                       s.version,
                                       std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
      SpawnReportSend(s, std::move(r));
    }
  }
  bool recent;
  {
    // A steady clock, so setting the system time can't stretch or shrink the minute.
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(s.crash_mu);
    // Measured from the previous crash, whatever was done about it: a crash 40 seconds after the
    // last asks the owner, one after 70 seconds restarts quietly.
    recent = s.last_server_crash && now - *s.last_server_crash < std::chrono::seconds(60);
    s.last_server_crash = now;
  }
  // A recent crash skips the quiet restart altogether. The crash lock is already released, as a
  // restart can wait long for the slot.
  if (!recent && RestartServer(s, crash.data_folder, crash.origin)) return;
  if (!s.windows) return;
  switch (s.windows->AskAfterCrash()) {
    case WindowHost::CrashAnswer::NoWindow:
      return;
    case WindowHost::CrashAnswer::Exit:
      // Set before the exit, so the server's own end during it isn't handled as another crash.
      s.quitting = true;
      s.windows->ExitApplication();
      return;
    case WindowHost::CrashAnswer::Restart:
    // Closing the dialog without an answer counts as asking for a restart. If that fails, the
    // shell's page is shown instead of a second dialog.
    case WindowHost::CrashAnswer::Closed:
      if (!RestartServer(s, crash.data_folder, crash.origin)) s.windows->ShowShellPage();
      return;
  }
}

}  // namespace velmo::desktop
