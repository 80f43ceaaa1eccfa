// What the window tests ask of the X server itself.
#include "desktop/window/testwin.hpp"

// After the shell's headers, whose names X's macros would take.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace velmo::desktop::wintest {

// Adds the window manager's frame extents to the client area's root position and GTK size. A null
// or unrealized window gives an all-zero rectangle.
GdkRectangle FrameOnScreen(GtkWidget* window) {
  GdkRectangle out{};
  GdkWindow* g = window ? gtk_widget_get_window(window) : nullptr;
  if (!g) return out;
  Display* d = GDK_WINDOW_XDISPLAY(g);
  Window xid = GDK_WINDOW_XID(g), child = 0;
  int x = 0, y = 0;
  // Translating the window's own origin to the root holds even when a window manager has
  // reparented it into a frame.
  XTranslateCoordinates(d, xid, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  long left = 0, right = 0, top = 0, bottom = 0;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Without four 32-bit values the extents stay zero, leaving the bare client area.
  if (XGetWindowProperty(d, xid, XInternAtom(d, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type, &format,
                         &n, &after, &data) == Success &&
      data && format == 32 && n == 4) {
    // Xlib hands format 32 data back as C longs, even where long is 64 bits.
    auto* e = reinterpret_cast<long*>(data);
    left = e[0], right = e[1], top = e[2], bottom = e[3];
  }
  if (data) XFree(data);
  // Client at (100, 130) with left 1 and top 30 gives (99, 100).
  out.x = x - int(left);
  out.y = y - int(top);
  out.width = gtk_widget_get_allocated_width(window) + int(left + right);
  out.height = gtk_widget_get_allocated_height(window) + int(top + bottom);
  return out;
}

}  // namespace velmo::desktop::wintest
