// The window commands of a server's page as the owner sees them: a further
// main window opened behind its caller or in front, the zoom every main
// window shares, and the Settings window opened and closed by its pages.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/pages.hpp"
#include "desktop/window/testwin.hpp"

// Last: Xlib's macros (Status, None, Bool) would rename the shell's own.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using namespace wintest;

// A window property of the root window, as the window manager keeps it.
std::vector<unsigned long> RootWindows(const char* property) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False), 0, 1024, False,
                         XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data && format == 32)
    out.assign(reinterpret_cast<const unsigned long*>(data), reinterpret_cast<const unsigned long*>(data) + n);
  if (data) XFree(data);
  return out;
}

class WindowCommandsTest : public WindowTest {
 protected:
  unsigned long Xid(const std::string& label) {
    GtkWidget* w = windows->Window(label);
    GdkWindow* g = w ? gtk_widget_get_window(w) : nullptr;
    return g ? GDK_WINDOW_XID(g) : 0;
  }
  // The window that has the focus, by label.
  std::string Active() {
    auto active = RootWindows("_NET_ACTIVE_WINDOW");
    for (const char* label : {"main", "main-2", "main-3", "settings"})
      if (!active.empty() && active[0] == Xid(label)) return label;
    return "";
  }
  // Whether window `under` stands directly below window `over`.
  bool DirectlyBelow(const std::string& under, const std::string& over) {
    auto stack = RootWindows("_NET_CLIENT_LIST_STACKING");  // bottom first
    for (std::size_t i = 0; i + 1 < stack.size(); ++i)
      if (stack[i] == Xid(under)) return stack[i + 1] == Xid(over);
    return false;
  }
  std::optional<std::string> Invoke(const std::string& label, const std::string& command, const std::string& args) {
    return Call(windows->View(label), "try { return JSON.stringify(await window.__velmoIpc.invoke('" + command + "', " + args +
                                          ")); } catch (e) { return '! ' + e; }");
  }
};

TEST_F(WindowCommandsTest, AServerPagesWindowsOpenBehindOrInFrontAndShareTheZoom) {
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    std::string title = r.target.substr(1);
    return testing::FakeAnswer{200, "<!doctype html><title>" + title + "</title>", "Content-Type: text/html\r\n"};
  });
  ASSERT_TRUE(windows->permissions().AllowServerOrigin(server.origin()));
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  windows->Open("main", server.origin() + "/first");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "first" && Active() == "main"; }, 30s)) << Active();

  // Behind: the new window stands directly under its caller, which keeps the focus.
  EXPECT_EQ(Invoke("main", "open_window_at", R"({ path: "/second", behind: true })"), "\"null\"");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main-2") == "second"; }, 30s));
  EXPECT_TRUE(PumpUntil([&] { return DirectlyBelow("main-2", "main") && Active() == "main"; }, 10s))
      << "active: " << Active();
  Screenshot("window-opened-behind");

  // The Settings window keeps its own zoom while every main window takes the shared one.
  EXPECT_EQ(Invoke("main", "open_desktop_settings", "{}"), "\"null\"");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("settings").starts_with(AppPageUrl("settings")); }, 20s));
  EXPECT_EQ(Invoke("main-2", "shell_action", R"({ id: "zoom_in" })"), "\"null\"");
  for (const char* label : {"main", "main-2"}) {
    EXPECT_TRUE(PumpUntil([&] { return webkit_web_view_get_zoom_level(windows->View(label)) == 1.1; }, 10s)) << label;
    EXPECT_EQ(Call(windows->View(label), "return window.velmo.shell.zoom;"), "1.1") << label;
  }
  EXPECT_EQ(webkit_web_view_get_zoom_level(windows->View("settings")), 1.0);
  // The Settings page closes its own window (its answer goes with the page).
  Invoke("settings", "close_settings", "{}");
  EXPECT_TRUE(PumpUntil([&] { return windows->Window("settings") == nullptr; }, 10s));

  // Another window on the caller's page comes in front, with the focus.
  EXPECT_EQ(Invoke("main", "shell_action", R"({ id: "new_window" })"), "\"null\"");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main-3") == server.origin() + "/first"; }, 30s))
      << windows->Committed("main-3");
  EXPECT_TRUE(PumpUntil([&] { return Active() == "main-3"; }, 10s)) << "active: " << Active();
  EXPECT_EQ(webkit_web_view_get_zoom_level(windows->View("main-3")), 1.1);
  Screenshot("window-opened-in-front");
}

}  // namespace
}  // namespace velmo::desktop
