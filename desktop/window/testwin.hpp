// What the window tests share: pumping the window thread's loop, scripts
// run in a page, screenshots, pointer clicks on a page's controls, the
// addresses opened outside, and a stand-in notification server.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/fakehttp.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/testkit.hpp"
#include "desktop/window/windows.hpp"

namespace velmo::desktop::wintest {

using namespace std::chrono_literals;

inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Where a window's frame stands on the screen, asked of the X server: the
// client window's origin on the root, less the frame the window manager
// put round it. GDK's own answer comes from what it has last been told,
// which lags behind a window manager that places a window as it maps it.
GdkRectangle FrameOnScreen(GtkWidget* window);

// Runs an async function body in the page and gives its result as JSON.
// A result that comes after the wait gave up (a page that went away
// answers late) lands in the call's own record, which it keeps alive.
inline std::optional<std::string> Call(WebKitWebView* view, const std::string& body) {
  struct Out {
    bool done = false;
    std::optional<std::string> json;
  };
  auto out = std::make_shared<Out>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::shared_ptr<Out>> kept(static_cast<std::shared_ptr<Out>*>(p));
        Out* o = kept->get();
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (v) {
          char* j = jsc_value_to_json(v, 0);
          if (j) o->json = j;
          g_free(j);
          g_object_unref(v);
        } else {
          o->json = std::string("error: ") + (err ? err->message : "?");
          if (err) g_error_free(err);
        }
        o->done = true;
      },
      new std::shared_ptr<Out>(out));
  if (!PumpUntil([&] { return out->done; }, 20s)) return std::nullopt;
  return out->json;
}

inline std::string Title(Windows& w, const std::string& label) {
  const char* t = gtk_window_get_title(GTK_WINDOW(w.Window(label)));
  return t ? t : "";
}

inline std::filesystem::path Artefacts() {
  const char* dir = std::getenv("VELMO_TEST_ARTEFACTS");
  std::filesystem::path p = dir && *dir ? dir : (std::filesystem::temp_directory_path() / "velmo-desktop-screens");
  std::filesystem::create_directories(p);
  return p;
}

inline void Screenshot(const std::string& name) {
  std::string cmd = "import -window root '" + (Artefacts() / (name + ".png")).native() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "no screenshot " << name;
}

// A click on the page's control `selector` with the pointer, where the
// window shows it. (Under Xvfb the web view gets XTEST pointer events but
// not key events, so the controls are clicked rather than typed at.)
inline void Click(WebKitWebView* view, const std::string& selector) {
  auto at = Call(view, "const r = document.querySelector('" + selector +
                           "').getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  ASSERT_TRUE(at && at->starts_with("[")) << selector << " " << at.value_or("?");
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(at->c_str(), "[%d,%d]", &x, &y), 2) << *at;
  // The view's place on the screen: its window's origin and, where the
  // view shares its window (below a menu bar), its offset in it.
  gint ox = 0, oy = 0, dx = 0, dy = 0;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  gtk_widget_translate_coordinates(GTK_WIDGET(view), top, 0, 0, &dx, &dy);
  ox += dx;
  oy += dy;
  std::string cmd = "xdotool mousemove " + std::to_string(ox + x) + " " + std::to_string(oy + y) + " click 1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The addresses the test's default handler was given (see main).
inline std::vector<std::string> Opened() {
  std::vector<std::string> out;
  std::ifstream in(std::getenv("VELMO_TEST_OPENED"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool Contains(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The server that a window's shell page started and signed the window in
// to through its own start flow, once the window shows the server's page.
struct PageServer {
  std::string origin;
  pid_t pid = 0;
};
inline std::optional<PageServer> PageSignedIn(Shell& shell, Windows& windows, const std::string& label = "main") {
  std::optional<PageServer> server;
  PumpUntil([&] {
    std::unique_lock lock(shell.slot_mu, std::try_to_lock);  // held through the whole start
    if (lock && shell.slot && shell.slot->in_use->load()) server = PageServer{shell.slot->origin, shell.slot->pid};
    return server.has_value();
  }, 90s);
  if (!server || !PumpUntil([&] { return windows.Committed(label).starts_with(server->origin + "/"); }, 60s)) {
    ADD_FAILURE() << label << " shows " << windows.Committed(label);
    return std::nullopt;
  }
  return server;
}

// A stand-in notification server on the session bus, on a thread of its
// own: it records what it is sent and can click a notification's action.
class NotificationServer {
 public:
  struct Note {
    std::string summary, body;
    std::vector<std::string> actions;
    guint32 id = 0;
  };
  NotificationServer() {
    thread_ = std::thread([this] {
      ctx_ = g_main_context_new();
      g_main_context_push_thread_default(ctx_);
      loop_ = g_main_loop_new(ctx_, FALSE);
      static const char* kXml =
          "<node><interface name='org.freedesktop.Notifications'>"
          "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
          "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
          "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
          "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
          "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
          "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
          "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
          "</interface></node>";
      info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
              GDBusMethodInvocation* inv, gpointer p) {
            auto* self = static_cast<NotificationServer*>(p);
            std::string m = method;
            if (m == "GetCapabilities") {
              const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
              g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
            } else if (m == "GetServerInformation") {
              g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "velmo", "1", "1.2"));
            } else if (m == "Notify") {
              const gchar *app, *icon, *summary, *body;
              guint32 replaces;
              GVariantIter* actions;
              GVariant* hints;
              gint32 timeout;
              g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
              Note n{summary, body, {}, 0};
              const gchar* a;
              while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
              g_variant_iter_free(actions);
              g_variant_unref(hints);
              {
                std::lock_guard lock(self->mu_);
                n.id = guint32(self->notes_.size() + 1);
                self->notes_.push_back(n);
              }
              g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
            } else {
              g_dbus_method_invocation_return_value(inv, nullptr);
            }
          },
          nullptr, nullptr, {}};
      // The session connection is the process's shared one: the object goes
      // with this stand-in, so that the next one can take the path.
      object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                            +[](GDBusConnection*, const gchar*, gpointer p) {
                                              static_cast<NotificationServer*>(p)->ready_ = true;
                                            },
                                            nullptr, this, nullptr);
      g_main_loop_run(loop_);
      g_bus_unown_name(owner_);
      g_dbus_connection_unregister_object(bus_, object_);
      g_object_unref(bus_);
      g_dbus_node_info_unref(info_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    });
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!ready_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }
  ~NotificationServer() {
    g_main_context_invoke(ctx_, +[](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
  }
  std::vector<Note> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // The owner clicks the action `key` of notification `id`.
  void Click(guint32 id, const std::string& key) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key.c_str()), nullptr);
  }
  bool ready() const { return ready_; }

 private:
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  guint object_ = 0;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::vector<Note> notes_;
};

// A shell homed in a test folder with its windows; a failing test leaves
// a screenshot.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::HomeShell(shell, dir.path, reports.origin());
    windows = std::make_unique<Windows>(shell);
    shell.windows = windows.get();
  }
  // The windows follow the server at `origin`: its pages may call their
  // commands.
  void FollowServer(const std::string& origin) {
    ASSERT_TRUE(windows->permissions().AllowServerOrigin(origin));
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = origin;
  }
  void TearDown() override {
    if (HasFailure()) Screenshot(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failed");
    ExitSequence(shell, nullptr, nullptr);
    shell.windows = nullptr;
    windows.reset();
    PumpUntil([] { return false; }, 100ms);
  }
  testing::TempDir dir{"velmo-windows"};
  testing::FakeHTTP reports{[](const testing::FakeRequest&) { return testing::FakeAnswer{201, "{}"}; }};
  Shell shell;
  std::unique_ptr<Windows> windows;
};

}  // namespace velmo::desktop::wintest
