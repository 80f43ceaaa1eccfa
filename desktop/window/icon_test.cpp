// The windows' icon as the window manager reads it: the X property of a
// window that shows.
#include <gtk/gtk.h>

#include <iterator>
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

// The sizes of the icons in the window's _NET_WM_ICON, in order.
std::vector<int> IconSizes(GtkWidget* widget) {
  std::vector<int> out;
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) return out;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(window), XInternAtom(display, "_NET_WM_ICON", False), 0, 1L << 22, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    const auto* v = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i + 1 < n; i += 2 + v[i] * v[i + 1]) out.push_back(int(v[i]));
  }
  if (data) XFree(data);
  return out;
}

// Every size of the program's icon reaches the window manager, the
// largest too.
TEST_F(WindowTest, TheWindowsIconPropertyCarriesEverySize) {
  SetDefaultWindowIcon();
  windows->Open("main", AppPageUrl());
  GtkWidget* window = windows->Window("main");
  const std::vector<int> want(std::begin(kWindowIconSizes), std::end(kWindowIconSizes));
  std::vector<int> got;
  EXPECT_TRUE(PumpUntil([&] { return (got = IconSizes(window)) == want; }, 30s)) << ::testing::PrintToString(got);
}

}  // namespace
}  // namespace velmo::desktop
