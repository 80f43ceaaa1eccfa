// The windows' icon property on X11, apart from the rest of the windows:
// Xlib's macros stay out of the code that uses the shell's own names.
#include "desktop/window/windows.hpp"

#include <gtk/gtk.h>

#include <vector>

// Last: Xlib's macros (Status, None, Bool) would rename the shell's own.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace velmo::desktop {

namespace {

// GDK puts a window's icons into an X request of the basic size, which
// leaves out the largest of them; once the window shows, its icon
// property is written again whole (Xlib sends it as a big request).
gboolean WriteIconProperty(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GtkWidget* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(widget)) return TRUE;
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || !GDK_IS_X11_WINDOW(window)) return TRUE;
  GList* icons = gtk_window_get_icon_list(GTK_WINDOW(widget));
  if (!icons) icons = gtk_window_get_default_icon_list();
  // Each icon as its width, its height and its pixels in ARGB, one to a
  // long, as the property's 32-bit format has them.
  std::vector<unsigned long> data;
  for (GList* l = icons; l; l = l->next) {
    auto* icon = GDK_PIXBUF(l->data);
    int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
    int channels = gdk_pixbuf_get_n_channels(icon), stride = gdk_pixbuf_get_rowstride(icon);
    if (gdk_pixbuf_get_bits_per_sample(icon) != 8 || channels < 3) continue;
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    data.push_back(static_cast<unsigned long>(w));
    data.push_back(static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        unsigned long a = channels == 4 ? p[3] : 0xff;
        data.push_back(a << 24 | static_cast<unsigned long>(p[0]) << 16 | static_cast<unsigned long>(p[1]) << 8 | p[2]);
      }
  }
  g_list_free(icons);
  if (data.empty()) return TRUE;
  GdkDisplay* display = gdk_window_get_display(window);
  gdk_x11_display_error_trap_push(display);
  XChangeProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window),
                  gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  gdk_x11_display_error_trap_pop_ignored(display);
  return TRUE;
}


}  // namespace

void WriteWindowIconsWhole() {
  static const bool hooked = [] {
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, WriteIconProperty, nullptr, nullptr);
    return true;
  }();
  (void)hooked;
}

}  // namespace velmo::desktop
