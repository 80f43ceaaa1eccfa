// The host against the real server: first-run set-up, sign-in, saved
// ports, a taken port, a killed server, and the shell's own death.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <glib.h>

#include <future>
#include <semaphore>

#include <gtest/gtest.h>

#include "desktop/testkit.hpp"

#include "desktop/fakehttp.hpp"
#include "desktop/headless.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/records.hpp"
#include "desktop/reports.hpp"
#include "desktop/shell.hpp"
#include "desktop/sidecar.hpp"

namespace velmo::desktop {
namespace {

struct HostTempDir : testing::TempDir {
  HostTempDir() : testing::TempDir("velmo-desktop") {}
};

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingWindows : public WindowHost {
 public:
  void AllowServerOrigin(const std::string& label, const std::string& origin, const std::string& address) override {
    std::lock_guard lock(mu);
    loads.push_back(label + " " + origin + " " + address);
  }
  void EmitSetupProgress(const std::string&, std::string_view step) override {
    std::lock_guard lock(mu);
    steps.emplace_back(step);
  }
  CrashAnswer AskAfterCrash() override {
    std::lock_guard lock(mu);
    offers.push_back("asked");
    return answer;
  }
  void ShowShellPage() override {
    std::lock_guard lock(mu);
    offers.push_back("shell page");
  }
  std::mutex mu;
  std::vector<std::string> loads, steps, offers;
  CrashAnswer answer = CrashAnswer::Restart;
};

bool PidAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool WaitUntil(const std::function<bool()>& fn, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return fn();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::HomeShell(shell, dir.path, reports.origin());
    shell.windows = &windows;
  }
  void TearDown() override {
    std::unique_lock lock(shell.slot_mu);
    if (shell.slot) {
      ServerChild c = std::move(*shell.slot);
      shell.slot.reset();
      WaitForServer(std::move(c));
    }
  }
  NewOwner Ada() { return NewOwner{"Ada Lovelace", "ada", "Europe/London", false}; }

  HostTempDir dir;
  testing::FakeHTTP reports{[](const testing::FakeRequest&) { return testing::FakeAnswer{201, "{}"}; }};
  RecordingWindows windows;
  Shell shell;
};

TEST_F(HostTest, FirstRunMakesTheOwnerAndLaterStartsReuseTheSavedPort) {
  auto answer = desktop::SetUp(shell, "main", std::nullopt, Ada());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"ok":true,"created":true})");
  EXPECT_EQ(windows.steps, (std::vector<std::string>{"folder", "server", "database", "owner"}));
  EXPECT_EQ(desktop::SetUp(shell, "main-2", std::nullopt, Ada()).error(), "set_up is for first run only");

  Prefs saved = LoadStateFile(shell.state_path);
  EXPECT_EQ(saved.mode, ServerMode::Local);
  EXPECT_EQ(saved.data_folder, std::nullopt);  // the default folder
  ASSERT_EQ(saved.ports.size(), 1u);
  std::uint16_t port = saved.ports.begin()->second;
  ASSERT_TRUE(shell.slot);
  EXPECT_EQ(shell.slot->origin, "http://127.0.0.1:" + std::to_string(port));

  // A window signs in to the running server: no second start.
  pid_t first = shell.slot->pid;
  auto start = SignInWindow(shell, "main");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(*start, R"({"ok":true})");
  EXPECT_EQ(shell.slot->pid, first);
  ASSERT_EQ(windows.loads.size(), 1u);
  EXPECT_TRUE(windows.loads[0].starts_with("main http://127.0.0.1:" + std::to_string(port) +
                                           " http://127.0.0.1:" + std::to_string(port) + "/desktop/session?code="))
      << windows.loads[0];

  // The next run of the shell starts a fresh server on the saved port.
  {
    std::unique_lock lock(shell.slot_mu);
    WaitForServer(std::move(*shell.slot));
    shell.slot.reset();
  }
  EXPECT_FALSE(PidAlive(first) && ::waitpid(first, nullptr, WNOHANG) == 0);
  shell.prefs = LoadStateFile(shell.state_path);
  start = SignInWindow(shell, "main");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(*start, R"({"ok":true})");
  EXPECT_EQ(shell.slot->port, port);
  EXPECT_NE(shell.slot->pid, first);
}

TEST_F(HostTest, RefusalsBeforeAnyServerStarts) {
  EXPECT_EQ(desktop::SetUp(shell, "settings", std::nullopt, Ada()).error(), "set_up is an app window's");
  EXPECT_EQ(desktop::SetUp(shell, "main-", std::nullopt, Ada()).error(), "set_up is an app window's");
  EXPECT_EQ(desktop::SetUp(shell, "main-12", "relative", Ada()).error(), "Choose a folder with Change\u2026.");
  std::string missing = (dir.path / "missing").native();
  EXPECT_EQ(desktop::SetUp(shell, "main", missing, Ada()).value_or(""),
            R"({"ok":false,"error":"folder_missing","detail":")" + missing + R"( isn't there"})");
  EXPECT_EQ(windows.steps, std::vector<std::string>{});
  EXPECT_FALSE(shell.ReadPrefs().mode);
  EXPECT_EQ(SignInWindow(shell, "main").error(), "nothing chosen yet");
  EXPECT_EQ(SignInWindow(shell, "Main").error(), "start is an app window's");
  EXPECT_FALSE(shell.slot);
}

TEST_F(HostTest, APortTakenByAnotherProgramMakesTheShellChooseAnother) {
  // Another program listens on the port the folder remembers.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t taken = ntohs(a.sin_port);
  shell.prefs.mode = ServerMode::Local;
  shell.prefs.ports[PathText(shell.default_data_folder)] = taken;
  shell.prefs.ports["/elsewhere"] = 1;
  fs::create_directories(shell.default_data_folder);

  auto start = SignInWindow(shell, "main");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(*start, R"({"ok":true})");
  ASSERT_TRUE(shell.slot);
  EXPECT_NE(shell.slot->port, taken);
  Prefs saved = LoadStateFile(shell.state_path);
  EXPECT_EQ(saved.ports[PathText(shell.default_data_folder)], shell.slot->port);
  EXPECT_EQ(saved.ports["/elsewhere"], 1);
  ::close(other);
}

TEST_F(HostTest, AServerKilledAfterSignInIsNoticedAndRestarted) {
  shell.version = "2026.1.0-beta.1";  // a beta build reports its crashes
  shell.prefs.mode = ServerMode::Local;
  fs::create_directories(shell.default_data_folder);
  ASSERT_EQ(SignInWindow(shell, "main").value_or(""), R"({"ok":true})");
  pid_t first = shell.slot->pid;
  std::uint16_t port = shell.slot->port;
  auto exit = shell.slot->exit;
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  ASSERT_TRUE(WaitUntil([&] { return exit->Present(); }));
  EXPECT_EQ(exit->Get()->kind, FailureKind::Other);
  auto restarted = [&](pid_t before) {
    return WaitUntil([&] {
      std::lock_guard lock(shell.slot_mu);
      return shell.slot && shell.slot->pid != before && !shell.slot->Stopped();
    });
  };
  ASSERT_TRUE(restarted(first));
  {
    // The first crash restarts quietly, on the same port.
    std::lock_guard lock(windows.mu);
    EXPECT_TRUE(windows.offers.empty());
    std::lock_guard slot(shell.slot_mu);
    EXPECT_EQ(shell.slot->port, port);
    EXPECT_TRUE(shell.slot->in_use->load());
  }
  // The crash went to the report service.
  EXPECT_TRUE(WaitUntil([&] { return !reports.requests().empty(); }));
  EXPECT_EQ(reports.requests()[0].target, "/v1/reports");
  EXPECT_NE(reports.requests()[0].body.find(R"("type":"server exited")"), std::string::npos) << reports.requests()[0].body;
  // A second crash within the minute asks the owner; "Restart" restarts.
  pid_t second = 0;
  {
    std::lock_guard slot(shell.slot_mu);
    second = shell.slot->pid;
  }
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(restarted(second));
  {
    std::lock_guard lock(windows.mu);
    EXPECT_EQ(windows.offers, std::vector<std::string>{"asked"});
  }
  std::lock_guard lock(shell.slot_mu);
  EXPECT_EQ(shell.slot->port, port);
  EXPECT_TRUE(shell.slot->in_use->load());
}

// A report that isn't sent leaves one line on standard error that ends
// with the outcome: "Dropped" for a refusal, "Retry" for a failing
// service or none at all.
TEST(CrashReports, AnUnsentReportNamesItsOutcome) {
  int status = 201;
  testing::FakeHTTP service([&](const testing::FakeRequest&) { return testing::FakeAnswer{status, ""}; });
  Shell s;
  Report r = FillReportEnvironment("crash", "server exited", "exit code: 1", {}, "1.0.0", {});
  const struct Case {
    int status;
    bool reachable;
    std::string line;  // empty: nothing written
  } cases[] = {
      {201, true, ""},
      {204, true, ""},
      {503, true, "velmo-desktop: an error report wasn't sent: Retry\n"},
      {404, true, "velmo-desktop: an error report wasn't sent: Dropped\n"},
      {413, true, "velmo-desktop: an error report wasn't sent: Dropped\n"},
      {201, false, "velmo-desktop: an error report wasn't sent: Retry\n"},
  };
  for (const auto& c : cases) {
    status = c.status;
    s.reports_endpoint = c.reachable ? service.origin() : "http://127.0.0.1:1";
    ::testing::internal::CaptureStderr();
    SendReportTask(s, r);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line) << c.status << (c.reachable ? "" : " unreachable");
  }
}

// The host without a display answers the crash dialog after a pause, as a
// person would, and gives up once the server keeps stopping soon after
// each restart; a stop long after the last answer starts the count again.
TEST(HeadlessHost, AnswersTheCrashDialogUntilTheServerKeepsStopping) {
  using Answer = WindowHost::CrashAnswer;
  const struct Case {
    std::string name;
    std::chrono::milliseconds quick;
    bool quitting;
    std::vector<Answer> answers;
  } cases[] = {
      {"quick stops", 1h, false, {Answer::Restart, Answer::Restart, Answer::Exit}},
      {"each long after the last", 0ms, false, {Answer::Restart, Answer::Restart, Answer::Restart, Answer::Restart}},
      {"the shell quitting", 1h, true, {Answer::NoWindow}},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.quitting) cancel();
    int exits = 0;
    HeadlessWindows host(ctx, [&] { ++exits; }, HeadlessPace{{0ms, 0ms}, c.quick});
    ::testing::internal::CaptureStderr();
    std::vector<Answer> got;
    for (std::size_t i = 0; i < c.answers.size(); ++i) got.push_back(host.AskAfterCrash());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.answers) << c.name;
    bool gaveUp = c.answers.back() == Answer::Exit;
    EXPECT_EQ(host.GaveUp(), gaveUp) << c.name;
    EXPECT_EQ(err, gaveUp ? "velmo-desktop: the server keeps stopping soon after it starts: not restarting it again\n" : "")
        << c.name;
    EXPECT_EQ(exits, 0) << c.name;  // the crash handling asks for the exit
  }
}

// A server that keeps stopping, with the real server: the headless host
// restarts it twice after the quiet restart, then ends the shell instead
// of restarting it without end.
TEST_F(HostTest, AServerThatKeepsStoppingEndsTheHeadlessHost) {
  std::atomic<int> exits{0};
  HeadlessWindows host(shell.stop_signal, [&] { ++exits; }, HeadlessPace{{0ms, 0ms}, 1h});
  shell.windows = &host;
  shell.prefs.mode = ServerMode::Local;
  fs::create_directories(shell.default_data_folder);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(SignInWindow(shell, "main").value_or(""), R"({"ok":true})");
  auto running = [&]() -> pid_t {
    std::lock_guard lock(shell.slot_mu);
    return shell.slot && !shell.slot->Stopped() ? shell.slot->pid : 0;
  };
  std::vector<pid_t> servers = {running()};
  for (int stop = 1; stop <= 4; ++stop) {
    ASSERT_EQ(::kill(servers.back(), SIGKILL), 0) << stop;
    ASSERT_TRUE(WaitUntil([&] { return exits > 0 || (running() != 0 && running() != servers.back()); }, 120s)) << stop;
    if (exits > 0) break;
    servers.push_back(running());
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(servers.size(), 4u) << "the first server and three restarts";
  EXPECT_EQ(exits.load(), 1);
  EXPECT_TRUE(host.GaveUp());
  EXPECT_TRUE(shell.quitting.load());
  EXPECT_NE(err.find("velmo-desktop: the server keeps stopping soon after it starts: not restarting it again\n"),
            std::string::npos)
      << err;
  std::lock_guard lock(shell.slot_mu);
  EXPECT_TRUE(!shell.slot || shell.slot->Stopped());
}

// Each report asks the environment for its endpoint: a variable set or
// changed during the run counts from the next report on.
TEST(CrashReports, TheEndpointVariableIsReadForEachReport) {
  std::atomic<int> builtIn{0}, named{0};
  testing::FakeHTTP a([&](const testing::FakeRequest&) { return ++builtIn, testing::FakeAnswer{201, ""}; });
  testing::FakeHTTP b([&](const testing::FakeRequest&) { return ++named, testing::FakeAnswer{201, ""}; });
  Shell s;
  s.reports_endpoint = a.origin();
  Report r = FillReportEnvironment("crash", "server exited", "exit code: 1", {}, "1.0.0", {});
  const struct Case {
    std::optional<std::string> variable;
    int builtIn, named;  // the counts after the report
  } cases[] = {
      {std::nullopt, 1, 0},
      {b.origin() + "/", 1, 1},
      {"ftp://127.0.0.1", 2, 1},
      {std::nullopt, 3, 1},
  };
  for (const auto& c : cases) {
    if (c.variable) ::setenv("VELMO_DESKTOP_ERROR_REPORTS_URL", c.variable->c_str(), 1);
    else ::unsetenv("VELMO_DESKTOP_ERROR_REPORTS_URL");
    SendReportTask(s, r);
    EXPECT_EQ(builtIn.load(), c.builtIn) << c.variable.value_or("(unset)");
    EXPECT_EQ(named.load(), c.named) << c.variable.value_or("(unset)");
  }
  ::unsetenv("VELMO_DESKTOP_ERROR_REPORTS_URL");
}

// An open connection to the server, as a window's web view keeps one: a
// request answered, the connection left open.
int ConnectionTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /.well-known/velmo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  char buf[512];
  if (::read(fd, buf, sizeof buf) <= 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes the connection once the server has ended it, as a browser does.
void CloseOnceEnded(int fd) {
  char buf[512];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// A server that ends with connections open leaves its side of them
// lingering on its port; the folder's next server gets that port all the
// same, after the shell stopped the server (a quit and a new start) and
// after the server was killed (the quiet restart).
TEST_F(HostTest, TheFolderKeepsItsPortWhenItsServerEndsWithConnectionsOpen) {
  shell.prefs.mode = ServerMode::Local;
  fs::create_directories(shell.default_data_folder);
  ASSERT_EQ(SignInWindow(shell, "main").value_or(""), R"({"ok":true})");
  std::uint16_t port = shell.slot->port;

  int open = ConnectionTo(port);
  ASSERT_GE(open, 0);
  {
    std::unique_lock lock(shell.slot_mu);
    WaitForServer(std::move(*shell.slot));
    shell.slot.reset();
  }
  CloseOnceEnded(open);
  ASSERT_EQ(SignInWindow(shell, "main").value_or(""), R"({"ok":true})");
  EXPECT_EQ(shell.slot->port, port);
  EXPECT_EQ(LoadStateFile(shell.state_path).ports.at(PathText(shell.default_data_folder)), port);

  pid_t killed = shell.slot->pid;
  open = ConnectionTo(port);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  CloseOnceEnded(open);
  for (;;) {
    {
      std::lock_guard lock(shell.slot_mu);
      if (shell.slot && shell.slot->pid != killed && !shell.slot->Stopped()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(shell.slot_mu);
  EXPECT_EQ(shell.slot->port, port);
  EXPECT_EQ(LoadStateFile(shell.state_path).ports.at(PathText(shell.default_data_folder)), port);
}

// The shell starts to quit while a window signs in: the sign-in ends with
// "the app is quitting", and its server is stopped (its input closed, its
// end awaited) rather than killed.
TEST_F(HostTest, QuittingDuringASignInStopsTheServer) {
  shell.prefs.mode = ServerMode::Local;
  fs::create_directories(shell.default_data_folder);
  ASSERT_EQ(SignInWindow(shell, "main").value_or(""), R"({"ok":true})");
  auto exit = shell.slot->exit;
  auto recent = shell.slot->recent;
  shell.stop();
  EXPECT_EQ(SignInWindow(shell, "main").value_or(""), R"({"ok":false,"error":"other","detail":"the app is quitting"})");
  EXPECT_FALSE(shell.slot);
  EXPECT_TRUE(exit->Present()) << "the server had ended before the answer";
  EXPECT_NE(recent->Text().find("stdin closed"), std::string::npos) << recent->Text();
}

TEST_F(HostTest, AServerStoppedByTheShellIsNotReported) {
  shell.prefs.mode = ServerMode::Local;
  fs::create_directories(shell.default_data_folder);
  ASSERT_EQ(SignInWindow(shell, "main").value_or(""), R"({"ok":true})");
  std::unique_lock lock(shell.slot_mu);
  auto exit = shell.slot->exit;
  WaitForServer(std::move(*shell.slot));
  shell.slot.reset();
  EXPECT_TRUE(exit->Present());
  std::this_thread::sleep_for(200ms);
  std::lock_guard w(windows.mu);
  EXPECT_TRUE(windows.offers.empty());
}

// Asked for help, the program answers with its usage and starts nothing:
// no window, no server, no folder in the home it was given.
TEST(DesktopProgram, HelpAnswersWithItsUsageAndMakesNothing) {
  HostTempDir home;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("HOME", home.path.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(VELMO_DESKTOP_BINARY, VELMO_DESKTOP_BINARY, "--help", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(text.starts_with("usage: velmo-desktop\n")) << text;
  EXPECT_TRUE(fs::is_empty(home.path)) << fs::directory_iterator(home.path)->path();
}

TEST_F(HostTest, TheShellsDeathEndsTheServer) {
  // The real program as a host: it signs its window in and prints the
  // address; killed outright, it takes the server with it. The previous
  // run's crash report goes to the service its variable names.
  fs::path home = dir.path / "xdg" / "velmo-desktop";
  fs::create_directories(home);
  std::ofstream(home / "desktop.json") << R"({"mode":"local"})";
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::ofstream(home / "crash.json")
      << ReportToJSON(FillReportEnvironment("panic", "panic", "left by the last run", {}, shell.version, now));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out[1], 1);
    ::setenv("XDG_DATA_HOME", (dir.path / "xdg").c_str(), 1);
    ::setenv("VELMO_DESKTOP_ERROR_REPORTS_URL", reports.origin().c_str(), 1);
    ::execl(VELMO_DESKTOP_BINARY, VELMO_DESKTOP_BINARY, nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  std::string port = line.substr(17, line.find('/', 17) - 17);
  // The server is the host's child listening on that port.
  pid_t server = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && ppid == std::to_string(host)) server = std::stoi(pid);
  }
  ASSERT_NE(server, 0);
  ASSERT_TRUE(PidAlive(server));
  // A beta build always reports; either way the file is dealt with.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(home / "crash.json"); }, 10s));
  if (shell.version.find("-beta") != std::string::npos) {
    EXPECT_TRUE(WaitUntil([&] { return !reports.requests().empty(); }, 10s));
    for (const auto& r : reports.requests()) {
      EXPECT_EQ(r.target, "/v1/reports");
      EXPECT_NE(r.body.find("left by the last run"), std::string::npos) << r.body;
    }
  }
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ::waitpid(host, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  }, 10s));
}

// An exit while a set-up holds the server slot and waits for the window
// thread (a page script, a dialog): the window thread goes on serving it,
// the set-up ends, and the exit takes the server down.
class WindowThreadWindows : public RecordingWindows {
 public:
  void EmitSetupProgress(const std::string& label, std::string_view step) override {
    RecordingWindows::EmitSetupProgress(label, step);
    started.release();
    auto done = std::make_shared<std::promise<void>>();
    auto served = done->get_future();
    g_idle_add(
        [](gpointer p) -> gboolean {
          auto* d = static_cast<std::shared_ptr<std::promise<void>>*>(p);
          (*d)->set_value();
          delete d;
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::promise<void>>(done));
    if (served.wait_for(10s) != std::future_status::ready) ++unserved;
  }
  std::binary_semaphore started{0};
  std::atomic<int> unserved{0};
};

TEST_F(HostTest, AnExitWhileTheWindowThreadIsNeededEnds) {
  WindowThreadWindows waiting;
  shell.windows = &waiting;
  std::expected<std::string, std::string> answer;
  std::thread setUp([&] { answer = desktop::SetUp(shell, "main", std::nullopt, Ada()); });
  waiting.started.acquire();
  int saved = 0;
  ExitSequence(shell, [&] { ++saved; }, nullptr);
  setUp.join();
  EXPECT_EQ(waiting.unserved, 0);
  EXPECT_EQ(saved, 1);
  EXPECT_FALSE(shell.slot);
  ASSERT_TRUE(answer);
  // Whatever the set-up got to, no server of it is left running.
  EXPECT_TRUE(WaitUntil([] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream stat(e.path() / "stat");
      std::string pid, comm, state, ppid;
      if (stat >> pid >> comm >> state >> ppid && ppid == std::to_string(::getpid()) && state != "Z") return false;
    }
    return true;
  }, 25s));
}

}  // namespace
}  // namespace velmo::desktop
