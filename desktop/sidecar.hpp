// The server child: `velmo run` started by the shell on 127.0.0.1 with a
// per-launch secret on its standard input, its output echoed and kept, a
// watcher that notices its end, and the ways to stop it.
//
// The child is started through the shell's own program in its launcher
// role (posix_spawn of `velmo-desktop`, which sets the parent-death signal
// and executes `velmo`), from one long-lived thread, so that the server
// ends with the shell however the shell ends. It leads its own process
// group, which the watcher ends once the server is gone (what a job object
// does elsewhere).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "desktop/output.hpp"
#include "desktop/prefs.hpp"

namespace velmo::desktop {

namespace fs = std::filesystem;

// The watched exit state: absent while the server runs, set once.
class ExitState {
 public:
  void Set(ExitReport r);
  std::optional<ExitReport> Get() const;
  bool Present() const { return Get().has_value(); }
  // Waits until the state is present, `until` passes or `ctx` ends; the
  // state as it then stands.
  std::optional<ExitReport> Wait(const Context& ctx, std::optional<SteadyTime> until) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<ExitReport> report_;
};

// Wakes the watcher to end the child: sent once, or dropped.
class KillRequest {
 public:
  explicit KillRequest(int eventfd) : fd_(eventfd) {}
  ~KillRequest() { Send(); }
  KillRequest(const KillRequest&) = delete;
  KillRequest& operator=(const KillRequest&) = delete;
  void Send();

 private:
  int fd_;
  bool sent_ = false;
};

// What the watcher hands on when a server that served windows ended by
// itself: the kind, the error tail's copy and the exit message.
using ServerStopHandler = std::function<void(FailureKind, std::string tail, std::string exitMessage)>;

// One running server child.
class ServerChild {
 public:
  ServerChild() = default;
  ServerChild(ServerChild&& o) noexcept;
  ServerChild& operator=(ServerChild&& o) noexcept;
  ~ServerChild();

  std::string origin;  // "http://127.0.0.1:<port>", the one given with --origin
  fs::path data_folder;
  std::optional<fs::path> backup_folder;
  std::string secret;
  std::uint16_t port = 0;
  pid_t pid = 0;
  std::shared_ptr<ExitState> exit = std::make_shared<ExitState>();
  std::shared_ptr<std::atomic<bool>> stop_expected = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> in_use = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecentLines> recent = std::make_shared<RecentLines>();

  bool Stopped() const { return exit->Present(); }
  // Closes the server's standard input (it then shuts down by itself).
  void CloseInput();
  // Sends the kill request, once.
  void Kill();

 private:
  friend struct ChildAccess;
  int input_ = -1;
  std::unique_ptr<KillRequest> kill_;
};

// A failed start.
struct StartFailure {
  FailureKind kind = FailureKind::Other;
  std::string message;
};

struct StartOptions {
  fs::path program;   // the server program
  fs::path launcher;  // the shell's program, run in its launcher role
  fs::path data_folder;
  std::optional<fs::path> backup_folder;
  std::uint16_t port = 0;
  std::chrono::milliseconds ready_within{30000};
  // Where the watcher sends an unexpected end (may be empty).
  ServerStopHandler on_stop;
};

// Starts the server and waits until it listens. `ctx` ending abandons the
// start (the child is ended).
std::expected<ServerChild, StartFailure> StartServer(const Context& ctx, const StartOptions& opt);

// The command line the server is started with (after the program).
std::vector<std::string> ServerArguments(const StartOptions& opt);
// The shell's environment less VELMO_* and WORKTREE_SLUG.
std::vector<std::string> ServerEnvironment(char** env);
// "exit code: 3", or "signal: 9 (Killed)" for a server ended by a signal.
std::string ExitMessage(int waitStatus);
// The per-launch secret: 64 lower-case hexadecimal digits.
Result<std::string> NewSecret();

// Stops a server: marks the stop expected, closes its input, waits up to
// `grace` (20 s) for its end, then kills it and waits.
void WaitForServer(ServerChild child, std::chrono::milliseconds grace = std::chrono::seconds(20));

// Why a request to the server failed: its exit report when it ends within
// `within` (5 s), else `message`, a line feed and its recent output.
ExitReport ExplainServerFailure(const ServerChild& child, std::string message,
                                std::chrono::milliseconds within = std::chrono::seconds(5));

// The launcher role of the shell's program: `argv` is
// {exe, kLauncherFlag, <parent pid>, <program>, <args>...}. Never returns.
// When the program can't be executed, the errno goes to the shell on
// descriptor kLaunchReportFd, a pipe the exec closes when it succeeds.
inline constexpr std::string_view kLauncherFlag = "--launch-server";
inline constexpr int kLaunchReportFd = 3;
// The launcher alone, beside the shell's program.
inline constexpr std::string_view kLauncherProgram = "velmo-desktop-launch";
[[noreturn]] void RunLauncher(int argc, char** argv);
bool IsLauncherCall(int argc, char** argv);

// ---------------------------------------------------------------- ports

// The port for a data folder: its remembered one while 127.0.0.1 can bind
// it (unless a new one is wanted), else a free one that avoids the ports
// of the other folders; stored back into `prefs.ports`.
Result<std::uint16_t> PortForDataFolder(Prefs& prefs, const fs::path& folder, bool newPortWanted);
Result<std::uint16_t> PickServerPort(std::optional<std::uint16_t> preferred, std::vector<std::uint16_t> avoid);

}  // namespace velmo::desktop
