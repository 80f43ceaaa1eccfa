// What the window layer's files share: a window's slot, the handlers of
// the page bridge, of the windows' events and of the menu bar, and the
// few helpers more than one file calls.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/commands.hpp"
#include "desktop/pages.hpp"
#include "desktop/placement.hpp"
#include "desktop/window/windows.hpp"

namespace velmo::desktop {

// The bridge lives in a script world of its own, in the top frame only:
// the message handler is registered there, so neither the page's scripts
// nor any frame inside the page can post to the shell directly. The page
// asks through events on its document, which frames of other origins
// cannot reach, and the answer comes back the same way.
inline constexpr std::string_view kBridgeWorld = "velmo-bridge";

struct Windows::Slot {
  Windows* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string committed;
  std::map<std::string, std::uint64_t> listeners;  // id -> event
  std::map<std::uint64_t, std::string> events;
  std::uint64_t next_listener = 1;
  bool fullscreen = false;
  // The full-screen state and zoom the page's shell object last got.
  std::optional<std::pair<bool, double>> pushed;
  // The address the shell itself last sent the window to: its navigation
  // is the shell's, not the page's.
  std::string expected;
  // The shell's load of `expected` under way, until its answer arrives.
  std::optional<std::string> own_load;
  // A load failed and WebKit shows its error page in its place: that page
  // is no page load of the window's own.
  bool error_page_next = false;
  // The server page the window decided to go to last, until its load
  // begins (the load's own events may still name the page before it).
  std::optional<std::string> server_page;
  // The addresses of loads a script set going that the window refuses
  // and the web process was asked to stop should they be the page's own
  // document (the newest last, a few at most).
  std::deque<std::string> marked;
  // Its menu bar's Back, Forward and Reload.
  std::vector<GtkWidget*> navigation_items;
  WebKitUserContentManager* scripts = nullptr;
  // The pointer button held down on the page, where and when it went down.
  struct Press {
    guint button;
    double x, y;  // on the screen
    guint32 time;
  };
  std::optional<Press> press;
};

// Sends the window to `address` as the shell's own load.
inline void Load(Windows::Slot& v, const std::string& address) {
  v.expected = address;
  webkit_web_view_load_uri(v.view, address.c_str());
}
// Sends the page the window shows to `address` as the shell's own
// navigation, in place of the page in its history, so that Back does not
// return to it; a page that can't run the script (its web process gone)
// has the view load the address instead.
void Navigate(Windows::Slot& v, const std::string& address);

// Whether the desktop's theme is a dark one, and the colour to match
// behind a window's page, on its native window and its web view.
bool IsDark();
void SetBackground(Windows::Slot& v, bool dark);
// The monitor a window lies on, else the primary one, in logical pixels;
// every monitor's geometry.
std::optional<Rect> MonitorOf(GtkWidget* window, bool workArea = false);
std::vector<Rect> Monitors();

// Runs `fn` on the window thread and gives its result; at once when
// called there. Once the windows are gone it gives the empty result.
template <class F>
auto OnWindowThreadWait(const std::shared_ptr<bool>& alive, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return *alive ? fn() : R();
  std::promise<R> done;
  auto result = done.get_future();
  OnWindowThread([&, alive] {
    if constexpr (std::is_void_v<R>) {
      if (*alive) fn();
      done.set_value();
    } else {
      done.set_value(*alive ? fn() : R());
    }
  });
  return result.get();
}

// The web context's "download-started": where a download goes, and the
// notice when it is done.
void OnDownload(WebKitWebContext*, WebKitDownload* d, gpointer p);

// The page bridge and what each window's web view and window tell. The
// slot of the window is each handler's user data.
struct Bridge {
  // The page's invocations.
  static void Reply(WebKitScriptMessageReply* reply, const desktop::Reply& r);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer p);
  static void Dispatch(Windows& w, Windows::Slot& v, const std::string& cmd, const std::string& args,
                       WebKitScriptMessageReply* reply);
  static std::optional<std::string> ReadMember(const std::string& json, std::string_view name,
                                               std::string_view inner = {});
  // Loads and navigations.
  static void OnLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer p);
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing, GError* error, gpointer p);
  static gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p);
  static void NewWindow(Windows& w, const Windows::Slot& v, const std::string& uri);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer p);
  static void Mark(Windows::Slot& v, WebKitPolicyDecision* d, const std::string& uri);
  static gboolean OnPageMessage(WebKitWebView*, WebKitUserMessage* message, gpointer p);
  static gboolean OnResponse(Windows& w, Windows::Slot& v, WebKitResponsePolicyDecision* d);
  static gboolean Apply(Windows& w, Windows::Slot& v, WebKitPolicyDecision* d, const std::string& uri,
                        Navigation verdict);
  // The window's own events.
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer p);
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer p);
  static gboolean OnFocus(GtkWidget*, GdkEvent*, gpointer p);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer p);
  static void OnTitle(WebKitWebView* view, GParamSpec*, gpointer p);
  static void OnDestroy(GtkWidget*, gpointer p);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p);
  // The desktop's theme changed; the user data is the windows.
  static void OnThemeChanged(GtkSettings*, GParamSpec*, gpointer p);
};

// The application menu as a menu bar of each main window. The page's own
// items go to the page's menu hook; the shell's are carried out here.
struct MenuBar {
  struct Choice {
    Windows* windows;
    std::string label;
    std::string id;
    bool page = false;
    int standard = -1;
  };

  static void Activate(GtkMenuItem*, gpointer p);
  static void Standard(WebKitWebView* view, GtkWidget* window, int which);
  static guint ShiftedKey(guint key);
  static GtkWidget* Item(Windows& w, const std::string& label, GtkAccelGroup* accel, std::string_view text,
                         std::optional<std::string_view> accelerator, Choice choice, bool check = false);
  static GtkWidget* Build(Windows& w, const std::string& label, GtkWidget* window, std::vector<GtkWidget*>& navigation);
};

}  // namespace velmo::desktop
