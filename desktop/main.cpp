// velmo-desktop: the desktop shell. It settles its home, loads its state
// file and sends the previous run's crash report; with a display it opens
// its first main window on its own page. Without one it runs as a host:
// for a chosen mode it signs the first main window in, writing the address
// the window would load on standard output; SIGINT or SIGTERM stops the
// server and ends the shell, and so, with status 1, does a server that
// keeps stopping soon after each restart.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <iostream>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "desktop/headless.hpp"
#include "desktop/instance.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/reports.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/shell.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/window/windows.hpp"

namespace {

using namespace velmo::desktop;

// Ends the process without running the destructors of statics and the
// library exit handlers: threads that outlive the exit sequence (a report
// still being sent, a command's request, a task's pause) keep the state
// they use until the process is gone, as the shell's detached tasks end
// with it.
[[noreturn]] void End(int status) {
  std::cout.flush();
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace

constexpr const char* kUsage =
    "usage: velmo-desktop\n"
    "\n"
    "Starts the Velmo desktop shell. With a display it opens its window; without one it starts the\n"
    "server for the mode its settings hold and prints the address to open.\n";

int main(int argc, char** argv) {
  if (IsLauncherCall(argc, argv)) RunLauncher(argc, argv);
  // Asked how to start it, the shell answers and makes nothing, not even
  // its folders.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  // SIGINT and SIGTERM end the shell through its exit sequence, never by
  // their default action. They are blocked before anything can start a
  // thread, so that every thread inherits the mask: one that comes early
  // waits for the window thread's watch (RunWindows) or the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  bool display = gtk_init_check(&argc, &argv);

  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  Shell s;
  if (!RunOnContextThread([&] { SettleShell(s, self); })) {
    std::fputs("velmo-desktop: the application context failed while it was made\n", stderr);
    return 101;
  }
  InstallHook(s.version, s.home / "crash.json");
  // A second start hands its request to the running shell and ends.
  std::vector<std::string> args(argv, argv + argc);
  std::error_code cwdErr;
  auto guard = Instance::Acquire(s.home, RuntimeFolder(s.home), {std::filesystem::current_path(cwdErr).native(), args});
  if (!guard) return 0;
  s.prefs = LoadPrefsAtStart(s.state_path, s.version);
  // The host's own end (the server kept stopping) comes through the
  // signal its exit sequence waits for.
  HeadlessWindows windows(s.stop_signal, [] { ::kill(::getpid(), SIGTERM); });
  s.windows = &windows;
  if (s.prefs.mode != ServerMode::Local) {
    s.crash_report_sent = true;
    SpawnCrashReportSend(s);
  }
  if (display) {
    s.updater = std::make_shared<Updater>(s, DefaultReleaseConfig(std::getenv("VELMO_DESKTOP_RELEASES_URL")), self,
                                          CanReplaceProgram(self));
    // A start with the version an install on the way out left behind.
    if (s.prefs.updated_from == s.version) {
      Prefs copy = s.prefs;
      copy.updated_from.reset();
      if (auto saved = SaveStateFile(copy, s.state_path); saved) s.prefs = std::move(copy);
      else std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", s.state_path.c_str(), saved.error().Text().c_str());
    }
    std::thread([] {
      std::error_code tmpErr;
      RemoveUpdateLeftovers(std::filesystem::temp_directory_path(tmpErr), kProductName);
    }).detach();
    int rc = RunWindows(s, &*guard);
    s.updater.reset();
    // The new program starts once this one has let go of its instance lock.
    guard.reset();
    if (s.relaunch) {
      ::execv(self.c_str(), argv);
      std::fprintf(stderr, "velmo-desktop: starting the updated program: %s\n", std::strerror(errno));
    }
    End(rc);
  }
  auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "velmo-desktop: %s\n", text.c_str());
    guard.reset();
    End(1);
  };
  if (!s.prefs.mode) fail("nothing chosen yet: the set-up needs the shell's window");
  auto outcome = SignInWindow(s, "main");
  if (!outcome) fail(outcome.error());
  if (!outcome->starts_with(R"({"ok":true)")) fail(*outcome);
  int sig = 0;
  sigwait(&stop, &sig);
  s.stop();
  std::unique_lock slot(s.slot_mu);
  if (s.slot) {
    ServerChild child = std::move(*s.slot);
    s.slot.reset();
    WaitForServer(std::move(child));
  }
  guard.reset();
  End(windows.GaveUp() ? 1 : 0);
}
