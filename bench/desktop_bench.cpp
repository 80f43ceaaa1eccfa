// The desktop host's start, from the call to a signed-in server address
// (child started, listening, owner and sign-in code asked for), against
// the server's own start to its "listening" line, in interleaved rounds.
// With a display, also the shell's first window: from making the windows
// to the set-up screen of its page (asked through the bridge), against a
// bare WebKitGTK window that loads the same page files over HTTP with a
// stand-in bridge.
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
#include <functional>
#include <string>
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
  s.launcher = VELMO_DESKTOP_BINARY;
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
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
  fs::remove_all(root);
  double sw = Median(shell), bw = Median(bare);
  std::printf("bare WebKitGTK window to the page's first screen: %.1f ms (median of %d)\n", bw, rounds);
  std::printf("shell window to the page's first screen: %.1f ms (median of %d)\n", sw, rounds);
  std::printf("ratio shell/bare: %.2f\n", bw > 0 ? sw / bw : 0.0);
  return 0;
}
