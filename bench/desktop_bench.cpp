// The desktop host's start, from the call to a signed-in server address
// (child started, listening, owner and sign-in code asked for), against
// the server's own start to its "listening" line, in interleaved rounds.
// With a display, also the shell's first window: from making the windows
// to the set-up screen of its page (asked through the bridge), against a
// bare WebKitGTK window that loads the same page files over HTTP with a
// stand-in bridge; and the same for the programs, `velmo-desktop` on a
// first run against this bench as a bare window program (--bare-window):
// from the start to a window titled with the page's first screen, and the
// resident memory of each with its web processes after 3 idle seconds.
//
//   build/release/bench/desktop_bench [rounds]
//   xvfb-run -a build/release/bench/desktop_bench [rounds]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/assets.hpp"
#include "desktop/fakehttp.hpp"
#include "desktop/pages.hpp"
#include "desktop/shell.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/window/windows.hpp"

extern char** environ;

namespace {

using namespace velmo::desktop;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Quiet : WindowHost {
  Clock::time_point signedIn;
  void AllowServerOrigin(const std::string&, const std::string&, const std::string&) override { signedIn = Clock::now(); }
  void EmitSetupProgress(const std::string&, std::string_view) override {}
  CrashAnswer AskAfterCrash() override { return CrashAnswer::NoWindow; }
};

// `velmo run` started directly: the time to its listening line.
double ServerAlone(const fs::path& data, std::uint16_t port) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {VELMO_BINARY, "run", "--listen", addr, "--origin", "http://" + addr,
                                   "--update-checks=off", "--desktop-secret-stdin", "--exit-with-stdin", "--data",
                                   data.native()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid;
  if (::posix_spawn(&pid, VELMO_BINARY, &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]), ::close(out[1]);
  std::string secret = std::string(64, 'b') + "\n";
  (void)!::write(in[1], secret.data(), secret.size());
  std::string buf, line;
  char c;
  double ms = -1;
  while (::read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (ParseListeningLine(line)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    line.clear();
  }
  ::close(in[1]);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

// The host: the start command of a window, to the address it loads.
double Host(const fs::path& root) {
  Shell s;
  Quiet windows;
  s.home = root / "home";
  s.state_path = s.home / "desktop.json";
  s.default_data_folder = root / "data";
  s.server_program = VELMO_BINARY;
  s.launcher = LauncherOf(VELMO_DESKTOP_BINARY);
  s.reports_endpoint = "http://127.0.0.1:1";
  s.windows = &windows;
  s.prefs = LoadStateFile(s.state_path);
  s.prefs.mode = ServerMode::Local;
  s.crash_report_sent = true;
  auto t0 = Clock::now();
  auto r = SignInWindow(s, "main");
  double ms = r && r->starts_with(R"({"ok":true)")
                  ? std::chrono::duration<double, std::milli>(windows.signedIn - t0).count()
                  : -1;
  if (!r || ms < 0) std::fprintf(stderr, "host: %s\n", r ? r->c_str() : r.error().c_str());
  std::unique_lock lock(s.slot_mu);
  if (s.slot) WaitForServer(std::move(*s.slot));
  s.slot.reset();
  return ms;
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

void Settle() {
  auto end = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < end) g_main_context_iteration(nullptr, FALSE);
}

constexpr std::string_view kFirstScreen = "Welcome to Velmo";

// The shell's first window on its own page, to the page's first screen.
double ShellWindow(const fs::path& root) {
  Shell s;
  s.home = root / "window-home";
  s.state_path = s.home / "desktop.json";
  s.default_data_folder = root / "window-data";
  auto t0 = Clock::now();
  double ms = -1;
  {
    Windows w(s);
    s.windows = &w;
    w.Open("main", AppPageUrl());
    GtkWidget* win = w.Window("main");
    if (PumpUntil([&] { return gtk_window_get_title(GTK_WINDOW(win)) == kFirstScreen; }, std::chrono::seconds(30)))
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    s.windows = nullptr;
  }
  Settle();
  return ms;
}

// A bare WebKitGTK window: the same page, served over HTTP, answered by a
// stand-in bridge.
constexpr const char* kStandInBridge = R"js(window.__velmoIpc = Object.freeze({ handlers: new Map(),
  invoke: async (c) => c === "get_prefs" ? { os: "linux", mode: null, user: { name: "", username: "" } } : 1,
  emit() {} });)js";

double BareWindow(const std::string& origin) {
  auto t0 = Clock::now();
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kStandInBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(bridge);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(view, (origin + "/index.html").c_str());
  double ms = -1;
  if (PumpUntil([&] {
        const char* t = webkit_web_view_get_title(view);
        return t && t == kFirstScreen;
      }, std::chrono::seconds(30)))
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  gtk_widget_destroy(win);
  g_object_unref(ctx);
  Settle();
  return ms;
}

// The bare window as a program of its own, until it is stopped.
int BareWindowProgram(const std::string& url) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kStandInBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(bridge);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                     const char* t = webkit_web_view_get_title(v);
                     gtk_window_set_title(GTK_WINDOW(w), t && *t ? t : "Velmo");
                   }),
                   win);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(view, url.c_str());
  gtk_main();
  return 0;
}

// The resident memory of a process and its descendants, in KiB.
long TreeRss(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[std::stoi(name)] = ppid;
  }
  long total = 0;
  for (auto [pid, pp] : parent) {
    bool mine = false;
    for (pid_t p = pid; p > 1; p = parent.contains(p) ? parent[p] : 0)
      if (p == root) mine = true;
    if (!mine) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
  }
  return total;
}

struct ProgramRun {
  double ms = -1;
  long rss_kb = 0;
};

// A program from its start to a window titled `title`, then its memory
// after 3 idle seconds; stopped with SIGTERM.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                      const std::string& title) {
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a(args);
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ProgramRun out;
  auto t0 = Clock::now();
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return out;
  posix_spawn_file_actions_destroy(&fa);
  std::string search = "xdotool search --name '^" + title + "$' >/dev/null 2>&1";
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    if (std::system(search.c_str()) == 0) {
      out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  out.rss_kb = TreeRss(pid);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--bare-window") return BareWindowProgram(argv[2]);
  // bench/run hands every benchmark its flags: only a number is a count.
  int rounds = 7;
  if (argc > 1 && std::isdigit(static_cast<unsigned char>(argv[1][0]))) rounds = std::max(1, std::atoi(argv[1]));
  fs::path root = fs::temp_directory_path() / ("velmo-desktop-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "alone");
  // A first start of each makes the databases, so every round measures a
  // start on existing data, as a shell's later launches do.
  ServerAlone(root / "alone", *PickServerPort(std::nullopt, {}));
  Host(root);
  std::vector<double> alone, host;
  for (int i = 0; i < rounds; ++i) {
    alone.push_back(ServerAlone(root / "alone", *PickServerPort(std::nullopt, {})));
    host.push_back(Host(root));
  }
  double a = Median(alone), h = Median(host);
  std::printf("server start to listening: %.1f ms (median of %d)\n", a, rounds);
  std::printf("host start to signed-in address: %.1f ms (median of %d)\n", h, rounds);
  std::printf("ratio host/server: %.2f\n", a > 0 ? h / a : 0.0);

  if (!gtk_init_check(&argc, &argv)) {
    std::printf("first window: skipped (no display)\n");
    fs::remove_all(root);
    return 0;
  }
  testing::FakeHTTP page([](const testing::FakeRequest& r) {
    auto asset = LookupAsset(r.target == "/" ? "/index.html" : r.target);
    if (!asset) return testing::FakeAnswer{404, ""};
    return testing::FakeAnswer{200, asset->bytes, "Content-Type: " + std::string(asset->content_type) + "\r\n"};
  });
  ShellWindow(root);
  BareWindow(page.origin());
  std::vector<double> shell, bare;
  for (int i = 0; i < rounds; ++i) {
    shell.push_back(ShellWindow(root));
    bare.push_back(BareWindow(page.origin()));
  }
  double sw = Median(shell), bw = Median(bare);
  std::printf("bare WebKitGTK window to the page's first screen: %.1f ms (median of %d)\n", bw, rounds);
  std::printf("shell window to the page's first screen: %.1f ms (median of %d)\n", sw, rounds);
  std::printf("ratio shell/bare: %.2f\n", bw > 0 ? sw / bw : 0.0);

  // The programs. Each shell run starts on a home of its own (a first run).
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = 0;
  std::vector<double> shellStart, bareStart, shellRss, bareRss;
  for (int i = 0; i <= rounds; ++i) {
    fs::path home = root / ("program-" + std::to_string(i));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    ProgramRun sh = RunProgram({VELMO_DESKTOP_BINARY},
                               {"HOME=" + home.native(), "XDG_DATA_HOME=" + (home / "data").native(),
                                "XDG_RUNTIME_DIR=" + (home / "run").native(), "VELMO_DESKTOP_RELEASES_URL=http://127.0.0.1:1",
                                "VELMO_DESKTOP_ERROR_REPORTS_URL=http://127.0.0.1:1"},
                               std::string(kFirstScreen));
    ProgramRun bw = RunProgram({self, "--bare-window", page.origin() + "/index.html"}, {}, std::string(kFirstScreen));
    if (i == 0) continue;  // the first round warms the caches
    shellStart.push_back(sh.ms), bareStart.push_back(bw.ms);
    shellRss.push_back(double(sh.rss_kb) / 1024), bareRss.push_back(double(bw.rss_kb) / 1024);
  }
  fs::remove_all(root);
  double ss = Median(shellStart), bs = Median(bareStart), sr = Median(shellRss), br = Median(bareRss);
  std::printf("bare window program, start to first screen: %.1f ms; idle RSS with its web processes: %.1f MiB\n", bs, br);
  std::printf("velmo-desktop, start to first screen: %.1f ms; idle RSS with its web processes: %.1f MiB\n", ss, sr);
  std::printf("ratio velmo-desktop/bare: start %.2f, RSS %.2f (medians of %d)\n", bs > 0 ? ss / bs : 0.0,
              br > 0 ? sr / br : 0.0, rounds);
  return 0;
}
