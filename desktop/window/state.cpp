// Where windows stand and how they look: the monitors, a window's
// measure, the cascade of further main windows, the main and help
// windows' geometry saved, the zoom, and the colour behind the pages as
// the desktop's theme has it.
#include <cstdio>
#include <mutex>

#include "desktop/placement.hpp"
#include "desktop/textutil.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

namespace {

// A window's outer position and inner size (GTK's are logical already).
Measured Measure(GtkWidget* window, bool fullscreen) {
  gint x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  // The fullscreen flag comes from the caller, whose slot Bridge::OnWindowState keeps current.
  return {{double(x), double(y), double(w), double(h)}, fullscreen};
}

}  // namespace

// Dark when either setting says so: the prefer-dark flag, or a theme name ending in "-dark".
// "Adwaita-dark" is dark with the flag off, while "Adwaita" needs the flag. Without GTK settings
// the answer is light.
bool IsDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer || (theme && g_str_has_suffix(theme, "-dark"));
  // g_object_get handed out a copy of the name, so it is freed here, after the suffix test has
  // read it.
  g_free(theme);
  return dark;
}

void SetBackground(Windows::Slot& v, bool dark) {
  // The same two colours stand in the style sheet below as #16171B and #F7F8FA. Change both places
  // together, or the window and the web view differ.
  GdkRGBA c = dark ? GdkRGBA{0x16 / 255.0, 0x17 / 255.0, 0x1B / 255.0, 1} : GdkRGBA{0xF7 / 255.0, 0xF8 / 255.0, 0xFA / 255.0, 1};
  webkit_web_view_set_background_color(v.view, &c);
  // The native window's through a style class of the shell's own, which
  // the style sheet below colours above the theme's.
  static std::once_flag styled;
  // The provider serves the whole screen, so one covers each window; adding it on every call would
  // pile up providers.
  std::call_once(styled, [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "window.velmo-dark { background-color: #16171B; background-image: none; }\n"
                                    "window.velmo-light { background-color: #F7F8FA; background-image: none; }\n",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  });
  GtkStyleContext* style = gtk_widget_get_style_context(v.window);
  // The opposite class has to go on a theme change: with both set, the light rule, later in the
  // sheet, would win.
  gtk_style_context_remove_class(style, dark ? "velmo-light" : "velmo-dark");
  gtk_style_context_add_class(style, dark ? "velmo-dark" : "velmo-light");
}

// Every open window takes the new theme's colour behind its page.
void Bridge::OnThemeChanged(GtkSettings*, GParamSpec*, gpointer p) {
  auto* w = static_cast<Windows*>(p);
  const bool dark = IsDark();
  // A destroyed window's slot stays in the table with null pointers until the erase that OnDestroy
  // posts has run.
  for (auto& [label, v] : w->views_)
    if (v->window && v->view) SetBackground(*v, dark);
}

// The monitor a window lies on, else the primary one, in logical pixels.
std::optional<Rect> MonitorOf(GtkWidget* window, bool workArea) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = nullptr;
  // A window not realized yet has no GdkWindow and so falls through to the primary monitor.
  if (window && gtk_widget_get_window(window)) m = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
  if (!m) m = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first one listed stands in.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  GdkRectangle r;
  if (workArea) gdk_monitor_get_workarea(m, &r);
  else gdk_monitor_get_geometry(m, &r);
  return Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
}

std::vector<Rect> Monitors() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
  }
  return out;
}

gboolean Bridge::OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  bool full = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  // This event also comes for focus, maximizing and the like, so only a real change of fullscreen
  // is pushed to the page.
  if (full != v->fullscreen) {
    v->fullscreen = full;
    v->owner->PushShellState(v->label, false);
  }
  return FALSE;
}

void Windows::SaveMainWindowState() {
  auto mains = MainWindows();
  if (mains.empty()) return;
  auto it = views_.find(mains.front());
  if (it == views_.end() || !it->second->window) return;
  Measured now = Measure(it->second->window, it->second->fullscreen);
  std::string failure;
  {
    std::lock_guard lock(shell_.prefs_mu);
    // The change is made on a copy and taken over only once the file is written, so a failed save
    // leaves the prefs in memory as they were. The lock is held from copy to takeover, so that no
    // other holder's change is lost in between.
    Prefs next = shell_.prefs;
    next.window = SavedWindowState(next.window, now);
    if (auto st = SaveStateFile(next, shell_.state_path); !st) failure = st.error().Text();
    else shell_.prefs = std::move(next);
  }
  // Reported after the lock is released, so nobody waits for the prefs on a slow stderr.
  if (!failure.empty())
    std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", PathText(shell_.state_path).c_str(), failure.c_str());
}

// OnDelete calls this while the window still exists and can be measured. Only the size is kept,
// not the position.
void Windows::SaveHelpWindowSize() {
  GtkWidget* help = Window("help");
  if (!help) return;
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(help), &w, &h);
  std::string failure;
  {
    std::lock_guard lock(shell_.prefs_mu);
    Prefs next = shell_.prefs;
    next.help_window = HelpSize{double(w), double(h)};
    if (auto st = SaveStateFile(next, shell_.state_path); !st) failure = st.error().Text();
    else shell_.prefs = std::move(next);
  }
  if (!failure.empty())
    std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", PathText(shell_.state_path).c_str(), failure.c_str());
}

WindowState Windows::CascadedFrom(const std::string& from) const {
  auto it = views_.find(from);
  GtkWidget* source = it != views_.end() ? it->second->window : nullptr;
  std::optional<Measured> measured;
  // A source means the lookup succeeded, so the iterator is valid here. Without one the measure
  // stays empty and MonitorOf gets null, which gives the primary monitor.
  if (source) measured = Measure(source, it->second->fullscreen);
  return CascadedWindowState(measured, MonitorOf(source));
}

void Windows::SetZoom(double factor) {
  OnWindowThread([this, factor, alive = alive_] {
    // The captured flag outlives this object, so it is checked before any member is touched.
    if (!*alive) return;
    for (const std::string& label : MainWindows()) {
      // MainWindows lists only slots that still have a window, and OnDestroy clears window and
      // view together, so the view is there.
      webkit_web_view_set_zoom_level(View(label), factor);
      PushShellState(label, false);
    }
  });
}

}  // namespace velmo::desktop
