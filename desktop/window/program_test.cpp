// The program under the display, ended each way it can end: by SIGTERM
// or SIGINT from its first moments on, by its window's close, after a
// broken state file, while its server runs. Each run ends with status 0
// and leaves no report of the sanitizers the test build carries.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/pages.hpp"
#include "desktop/prefs.hpp"
#include "desktop/testkit.hpp"
#include "desktop/window/testwin.hpp"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `velmo-desktop` on a home of its own, its standard output and error in
// a file.
struct Program {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // `prepare` readies the home before the program starts; `env` adds to
  // the program's environment.
  explicit Program(const std::optional<std::string>& state, const std::function<Env(const fs::path&)>& prepare = {})
      : home("velmo-program-exit") {
    Env env = prepare ? prepare(home.path) : Env{};
    fs::create_directories(home.path / "run");
    fs::permissions(home.path / "run", fs::perms::owner_all);
    if (state) {
      fs::create_directories(home.path / "data" / "velmo-desktop");
      std::ofstream(home.path / "data" / "velmo-desktop" / "desktop.json") << *state;
    }
    output = home.path / "output.txt";
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("HOME", home.path.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home.path / "run").c_str(), 1);
      ::setenv("VELMO_DESKTOP_RELEASES_URL", "http://127.0.0.1:1", 1);
      ::setenv("VELMO_DESKTOP_ERROR_REPORTS_URL", "http://127.0.0.1:1", 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl(VELMO_DESKTOP_BINARY, VELMO_DESKTOP_BINARY, nullptr);
      ::_exit(127);
    }
  }
  std::string Output() const { return testing::Slurp(output); }
  // Holds its instance lock: the hand-over socket is there.
  bool Locked() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.path / "run", ec))
      if (e.path().extension() == ".sock") return true;
    return false;
  }
  // Shows a window titled `title`.
  bool Shows(const std::string& title) const {
    std::string cmd = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '^" + title + "$' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // Has saved its server's port: the server listens.
  bool Serving() const { return !LoadStateFile(home.path / "data" / "velmo-desktop" / "desktop.json").ports.empty(); }
  // Its exit status (128 and the signal for a program a signal ended).
  int Wait() {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  testing::TempDir home;
  fs::path output;
  pid_t pid = -1;
};

void Until(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::sleep_for(20ms);
}

TEST(Program, EveryWayOfEndingStopsCleanly) {
  struct Case {
    std::string name;
    std::optional<std::string> state;
    std::function<bool(const Program&)> ready;
    std::function<void(const Program&)> end;
    std::string said;  // a line of the output that tells the end was clean
  };
  auto signal = [](int sig) { return [sig](const Program& p) { ::kill(p.pid, sig); }; };
  auto welcome = [](const Program& p) { return p.Shows("Welcome to Velmo"); };
  const Case cases[] = {
      {"SIGTERM while it starts", std::nullopt, [](const Program& p) { return p.Locked(); }, signal(SIGTERM), ""},
      {"SIGINT with its window shown", std::nullopt, welcome, signal(SIGINT), ""},
      {"SIGTERM after a broken state file", "{} x", welcome, signal(SIGTERM), "is unreadable"},
      {"its window closed", std::nullopt, welcome,
       [](const Program& p) {
         // The window manager's close: its key, pressed on the window.
         std::string activate = "xdotool search --onlyvisible --pid " + std::to_string(p.pid) +
                                " --name '^Welcome to Velmo$' windowactivate --sync";
         EXPECT_EQ(std::system(activate.c_str()), 0);
         EXPECT_EQ(std::system("xdotool key alt+F4"), 0);
       },
       ""},
      {"SIGTERM while its server runs", R"({"mode":"local"})", [](const Program& p) { return p.Serving(); },
       signal(SIGTERM), "stdin closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p(c.state);
    ASSERT_GT(p.pid, 0);
    Until([&] { return c.ready(p); });
    c.end(p);
    int status = p.Wait();
    std::string out = p.Output();
    EXPECT_EQ(status, 0) << out;
    for (std::string_view report : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer"})
      EXPECT_EQ(out.find(report), std::string::npos) << out;
    if (!c.said.empty()) {
      EXPECT_NE(out.find(c.said), std::string::npos) << out;
    }
  }
}

// Without a server Velmo Help opens the public help site outside, and an
// address that doesn't open says so as any address opened outside does.
// A start clears what installers of the product left in the temporary
// folder, and only that.
TEST(Program, HelpWithoutAServerGoesOutsideAndAStartClearsOldInstallers) {
  const fs::path leftover = "Velmo-2026.1.1-updater-ab12", others = "velmo-desktop-2026.1.1-updater-cd34";
  Program p(std::nullopt, [&](const fs::path& home) {
    fs::create_directories(home / "tmp" / leftover / "inside");
    fs::create_directories(home / "tmp" / others);
    // No program opens web addresses: the system's folders of programs
    // and settings are left out.
    fs::create_directories(home / "none");
    return Program::Env{{"TMPDIR", (home / "tmp").native()},
                        {"XDG_DATA_DIRS", (home / "none").native()},
                        {"XDG_CONFIG_DIRS", (home / "none").native()},
                        {"XDG_CONFIG_HOME", (home / "none").native()}};
  });
  ASSERT_GT(p.pid, 0);
  Until([&] { return p.Shows("Welcome to Velmo"); });
  std::string activate = "xdotool search --onlyvisible --pid " + std::to_string(p.pid) +
                         " --name '^Welcome to Velmo$' windowactivate --sync";
  ASSERT_EQ(std::system(activate.c_str()), 0);
  ASSERT_EQ(std::system("xdotool key ctrl+shift+slash"), 0);
  auto opening = [&] {
    std::string out = p.Output();
    auto at = out.find("velmo-desktop: opening ");
    auto end = at == std::string::npos ? at : out.find('\n', at);
    return end == std::string::npos ? std::string() : out.substr(at, end - at);
  };
  Until([&] { return !opening().empty(); });
  EXPECT_TRUE(opening().starts_with("velmo-desktop: opening " + std::string(kHelpSite) + ": ")) << opening();
  Until([&] { return !fs::exists(p.home.path / "tmp" / leftover) || !fs::exists(p.home.path / "tmp" / others); });
  EXPECT_FALSE(fs::exists(p.home.path / "tmp" / leftover));
  EXPECT_TRUE(fs::exists(p.home.path / "tmp" / others));
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace velmo::desktop
