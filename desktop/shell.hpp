// The shell's managed state and the flows that reach a server: starting
// and restarting the server child, first-run set-up, and the sign-in of a
// main window. The windows themselves come from the window layer, which
// the shell reaches through WindowHost.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "desktop/alerts.hpp"
#include "desktop/endpoints.hpp"
#include "desktop/http.hpp"
#include "desktop/prefs.hpp"
#include "desktop/records.hpp"
#include "desktop/sidecar.hpp"

namespace velmo::desktop {

namespace fs = std::filesystem;

// What the shell asks of its windows.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Lets pages of `origin` in the shell's windows use the shell commands
  // and loads `address` into the window labelled `label`.
  virtual void AllowServerOrigin(const std::string& label, const std::string& origin, const std::string& address) = 0;
  // The `setup_progress` event to one window; failures are ignored.
  virtual void EmitSetupProgress(const std::string& label, std::string_view step) = 0;
  // A server that served windows stopped again soon, or could not be
  // restarted: the owner's answer to the crash dialog on the first main
  // window, brought forward; NoWindow when no main window is open.
  enum class CrashAnswer { Restart, Exit, Closed, NoWindow };
  virtual CrashAnswer AskAfterCrash() = 0;
  // The shell's own page in a main window (a new one when none is open);
  // the windows no longer follow a server origin.
  virtual void ShowShellPage() {}
  // Ends the application with status 0.
  virtual void ExitApplication() {}
  virtual void EnableDesktopSettings() {}
  // Applies the stored system-wide shortcuts and records their problems.
  virtual void RegisterShortcuts() {}
};

// A notification that wakes every current waiter at once. A waiter that
// must not miss one given while it looks at what it waits for listens
// first: the mark counts every notification given after it was taken.
class Broadcast {
 public:
  using Mark = std::uint64_t;
  Mark Listen();
  void Notify();
  // True when notified after `since` before `ctx` ended.
  bool Wait(const Context& ctx, Mark since);
  // True when notified from now on before `ctx` ended.
  bool Wait(const Context& ctx) { return Wait(ctx, Listen()); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

class Updater;

inline constexpr std::string_view kDefaultReportsEndpoint = "https://reports.velmo.app";

struct Shell {
  fs::path home;
  fs::path state_path;
  fs::path default_data_folder;
  fs::path server_program;
  fs::path launcher;  // the shell's own program
  std::string version;
  // The report service's built-in address (a build setting; tests put a
  // service of their own); VELMO_DESKTOP_ERROR_REPORTS_URL can name another.
  std::string reports_endpoint{kDefaultReportsEndpoint};
  HttpClient http;
  WindowHost* windows = nullptr;
  std::chrono::milliseconds server_ready_within{30000};

  // Set once, when the application exits: the server start, the set-up and
  // the sign-in take it and give up with "the app is quitting".
  Context stop_signal;
  Cancel stop;
  // One of the shell's own quit paths is ending the application.
  std::atomic<bool> quitting{false};

  std::mutex prefs_mu;  // the settings lock: taken inside slot_mu, never around a wait
  Prefs prefs;

  std::mutex slot_mu;  // the server slot, held across a whole start or set-up
  std::optional<ServerChild> slot;

  std::mutex origin_mu;
  std::optional<std::string> server_origin;

  std::mutex reports_mu;  // the error-report exchange lock: one exchange with the server at a time
  // The choice the server gave last, behind a short lock of its own, so
  // that reading it never waits for an exchange under way.
  std::mutex server_reports_mu;
  std::optional<ServerReports> server_reports;
  std::atomic<bool> crash_report_sent{false};
  // When the last server crash was handled; a second one within a minute
  // asks the owner instead of restarting quietly.
  std::mutex crash_mu;
  std::optional<std::chrono::steady_clock::time_point> last_server_crash;

  // Page loads started per window label; the entry goes with the window.
  std::mutex page_loads_mu;
  std::map<std::string, std::uint64_t, std::less<>> page_loads;
  std::mutex focused_mu;
  std::string focused_main_window = "main";
  // The first server page of the run finished loading.
  std::atomic<bool> server_page_loaded{false};
  Broadcast server_page_loaded_signal;
  std::atomic<bool> updating{false};
  // The zoom factor every main window shares (1.0 is 100 per cent).
  std::mutex zoom_mu;
  double zoom = 1.0;
  // The owner's home folder; none when the system gives none.
  std::optional<fs::path> owner_home;
  // Set by the shell's own quit paths just before the run loop ends.
  std::atomic<bool> exiting{false};
  // The shortcut pause of the settings page's shortcut recorder.
  std::atomic<bool> shortcuts_paused{false};
  // Why each shortcut slot (screenshot, new task, search, new note) isn't set up.
  std::mutex shortcut_mu;
  std::array<std::optional<std::string>, 4> shortcut_problems;
  // The session lets the shell take system-wide shortcuts (an X display);
  // the window layer sets it when it starts.
  std::atomic<bool> system_shortcuts{false};
  std::atomic<bool> update_unsigned{false};
  // The shell's own updates; none where the shell does not update itself.
  std::shared_ptr<Updater> updater;
  // Set when the shell ends to start its newly installed program.
  std::atomic<bool> relaunch{false};
  // The account's login and full names; tests give others.
  std::function<std::pair<std::string, std::string>()> user_names;
  // The calendar alerts the server's page handed over and those shown.
  std::mutex alerts_mu;
  AlertState alerts;

  Shell();
  Prefs ReadPrefs();
  std::optional<ServerReports> LastServerReports();
  void KeepServerReports(const ServerReports& r);
};

// The shell home and its paths from the XDG folders and the program's own
// location.
void SettleShell(Shell& s, const fs::path& ownProgram);
// What starts the server: the small launcher beside the shell's program
// when it was installed with it, else the program itself.
fs::path LauncherOf(const fs::path& ownProgram);

// The endpoint of the shell's error reports: `override` (the variable's
// value) when it is an https address, or an http one on 127.0.0.1 or
// localhost, without its trailing slashes; else the built-in address.
std::string ErrorReportsEndpoint(const char* override, std::string_view builtIn = kDefaultReportsEndpoint);
// The endpoint for the report about to be sent: the environment is read
// each time.
std::string ReportsEndpoint(const Shell& s);


using StartResult = std::expected<ServerChild, StartFailure>;

// Checks and starts the server on `folder`, retrying once on another
// port when the port was taken, and remembers the port.
StartResult StartServerUnlessUpdating(Shell& s, const fs::path& folder, bool isDefault);
// The start for the settings' data folder; nothing when the shell quits first.
std::optional<StartResult> StartServerTask(Shell& s);

// First-run set-up (the `set_up` command): the answer as JSON, or the
// sentence the command fails with.
std::expected<std::string, std::string> SetUp(Shell& s, const std::string& label,
                                              const std::optional<std::string>& dataFolder, const NewOwner& owner);

// The `start` command: signs the window in to its server. The answer
// (StartOutcome) as JSON, or the sentence the command fails with.
std::expected<std::string, std::string> SignInWindow(Shell& s, const std::string& label);

// The owner record a local start sends: the account's full name (empty
// when it records none), its login name and the system's time zone.
NewOwner LocalOwner(const Shell& s);
// The account's login name and its full name (GECOS), never failing.
std::pair<std::string, std::string> UserNames();
// The system's time zone name ("Europe/Berlin"), or empty.
std::string DefaultTimeZone();

// Sends the previous run's crash report, without waiting.
void SpawnCrashReportSend(Shell& s);
// Posts one report; when it isn't sent, one line on standard error names
// the outcome ("Dropped" or "Retry"). Nothing is retried.
void SendReportTask(Shell& s, const Report& r);
// SendReportTask on a thread of its own, not waited for.
void SpawnReportSend(Shell& s, Report r);

// A server that served windows and stopped by itself: what it was started
// with and how it ended.
struct ServerCrash {
  fs::path data_folder;
  std::string origin;       // "http://127.0.0.1:{port}"
  std::string tail;         // the end of its standard error
  std::string description;  // "exit code: 3", "signal: 9 (Killed)"
  FailureKind kind = FailureKind::Other;
};
// Restarts the stopped server unless the settings or the windows no longer
// ask for it; false when a start was tried and failed.
bool RestartServer(Shell& s, const fs::path& dataFolder, const std::string& origin);
// The crash task: the report, a quiet restart, or the crash dialog when
// the server stopped again within a minute or the restart failed.
void HandleServerCrash(Shell& s, const ServerCrash& crash);

}  // namespace velmo::desktop
