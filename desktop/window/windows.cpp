// The window table: a window made for a label, found by it, raised,
// hidden and closed; the main windows in their order, further main
// windows, the Settings and help windows; and what a window itself tells
// (the pointer, the focus, its title, its close and its end).
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "desktop/pages.hpp"
#include "desktop/placement.hpp"
#include "desktop/records.hpp"
#include "desktop/rules.hpp"
#include "desktop/textutil.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

WebKitWebView* Windows::Open(const std::string& label, const std::string& address, const std::optional<WindowState>& placed,
                             bool focus) {
  if (auto it = views_.find(label); it != views_.end() && it->second->view) {
    Load(*it->second, address);
    gtk_window_present(GTK_WINDOW(it->second->window));
    return it->second->view;
  }
  const bool main = IsMainWindowLabel(label);
  auto v = std::make_unique<Slot>();
  v->owner = this;
  v->label = label;
  double zoom;
  {
    std::lock_guard lock(shell_.zoom_mu);
    zoom = shell_.zoom;
  }
  const bool full = placed && placed->fullscreen;
  {
    // A window opened on the server the shell shows (its pages get the scripts too).
    std::optional<std::string> origin;
    {
      std::lock_guard lock(shell_.origin_mu);
      origin = shell_.server_origin;
    }
    if (origin) ShowPagesOf(*origin);
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  v->scripts = ucm;
  v->fullscreen = main && full;
  InstallScripts(*v);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmo", std::string(kBridgeWorld).c_str());
  g_signal_connect(ucm, "script-message-with-reply-received::velmo", G_CALLBACK(Bridge::OnMessage), v.get());
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(Bridge::OnLoad), v.get());
  g_signal_connect(v->view, "load-failed", G_CALLBACK(Bridge::OnLoadFailed), v.get());
  // The Settings window keeps its own title; the others take their pages'.
  if (label != "settings") g_signal_connect(v->view, "notify::title", G_CALLBACK(Bridge::OnTitle), v.get());
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(Bridge::OnDecide), v.get());
  g_signal_connect(v->view, "create", G_CALLBACK(Bridge::OnCreate), v.get());
  g_signal_connect(v->view, "user-message-received", G_CALLBACK(Bridge::OnPageMessage), v.get());
  g_signal_connect(v->view, "button-press-event", G_CALLBACK(Bridge::OnPress), v.get());
  g_signal_connect(v->view, "button-release-event", G_CALLBACK(Bridge::OnRelease), v.get());
  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The title until the page gives one, which a first page without a
  // title never does.
  gtk_window_set_title(GTK_WINDOW(v->window), label == "settings" ? "Desktop settings" : TitleFromPage("", label == "help").c_str());
  if (auto least = MinimumWindowSize(label)) {
    GdkGeometry min{};
    min.min_width = int(least->first);
    min.min_height = int(least->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &min, GDK_HINT_MIN_SIZE);
  }
  if (main) {
    if (placed) {
      auto [w, h] = MainWindowSize(*placed);
      gtk_window_set_default_size(GTK_WINDOW(v->window), int(w), int(h));
      gtk_window_move(GTK_WINDOW(v->window), int(placed->x), int(placed->y));
      if (placed->fullscreen) gtk_window_fullscreen(GTK_WINDOW(v->window));
    } else {
      gtk_window_set_default_size(GTK_WINDOW(v->window), 1280, 800);
      gtk_window_set_position(GTK_WINDOW(v->window), GTK_WIN_POS_CENTER);
    }
    v->pushed = std::pair{full, zoom};
    g_signal_connect(v->window, "focus-in-event", G_CALLBACK(Bridge::OnFocus), v.get());
    g_signal_connect(v->window, "window-state-event", G_CALLBACK(Bridge::OnWindowState), v.get());
  } else if (label == "help") {
    Prefs p = shell_.ReadPrefs();
    auto [w, h] = HelpWindowSize(p.help_window);
    gtk_window_set_default_size(GTK_WINDOW(v->window), int(w), int(h));
  } else if (placed) {
    gtk_window_set_default_size(GTK_WINDOW(v->window), int(placed->width), int(placed->height));
    gtk_window_move(GTK_WINDOW(v->window), int(placed->x), int(placed->y));
  } else if (label == "settings") {
    // With no main window to stand by, where the window manager puts it,
    // at its own size from the first moment it shows.
    gtk_window_set_default_size(GTK_WINDOW(v->window), int(kSettingsWidth), int(SettingsHeight(MonitorOf(nullptr, true))));
  } else {
    gtk_window_set_default_size(GTK_WINDOW(v->window), 1280, 800);
  }
  if (main) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), MenuBar::Build(*this, label, v->window, v->navigation_items), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(v->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(v->window), box);
  } else {
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
  }
  g_signal_connect(v->window, "delete-event", G_CALLBACK(Bridge::OnDelete), v.get());
  g_signal_connect(v->window, "destroy", G_CALLBACK(Bridge::OnDestroy), v.get());
  // The colour behind the page: a main window's by the theme; the help and
  // Settings windows' by the first main window's, and none without one.
  // (Read from the table directly: this runs on the window thread.)
  const bool mainOpen = std::ranges::any_of(views_, [this](const auto& e) {
    return e.second->window && IsMainWindowLabel(e.first) && !closing_windows_.contains(e.first);
  });
  if (main || ((label == "help" || label == "settings") && mainOpen)) SetBackground(*v, IsDark());
  if (main) {
    if (zoom != 1) webkit_web_view_set_zoom_level(v->view, zoom);
    if (IsAppOrigin(address)) shell_page_window_ = label;
  }
  // The window manager reads this as the window maps.
  if (!focus) gtk_window_set_focus_on_map(GTK_WINDOW(v->window), FALSE);
  gtk_widget_show_all(v->window);
  gtk_widget_grab_focus(GTK_WIDGET(v->view));
  Load(*v, address);
  WebKitWebView* out = v->view;
  views_[label] = std::move(v);
  return out;
}

WebKitWebView* Windows::View(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->view;
}

GtkWidget* Windows::Window(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->window;
}

std::string Windows::Committed(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? std::string() : it->second->committed;
}

std::vector<std::string> Windows::MainWindows() {
  return OnWindowThreadWait(alive_, [this] {
    std::vector<std::string> open;
    for (const auto& [label, v] : views_)
      if (v->window) open.push_back(label);
    std::string focused;
    {
      std::lock_guard lock(shell_.focused_mu);
      focused = shell_.focused_main_window;
    }
    return MainWindowOrder(std::move(open), focused, closing_windows_);
  });
}

std::string Windows::PageOf(const std::string& label) {
  return OnWindowThreadWait(alive_, [this, &label] {
    auto it = views_.find(label);
    if (it == views_.end() || !gtk_widget_get_visible(it->second->window)) return std::string();
    const char* uri = webkit_web_view_get_uri(it->second->view);
    return std::string(uri ? uri : "");
  });
}

std::optional<std::string> Windows::RaiseMainWindow() {
  auto mains = MainWindows();
  if (mains.empty()) return std::nullopt;
  main_window_hidden_ = false;
  GtkWidget* w = Window(mains.front());
  gtk_window_deiconify(GTK_WINDOW(w));
  gtk_widget_show(w);
  gtk_window_present(GTK_WINDOW(w));
  return mains.front();
}

bool Windows::ShowHiddenMainWindow() {
  if (!main_window_hidden_.load()) return false;
  OnWindowThreadWait(alive_, [this] { RaiseMainWindow(); });
  return true;
}

void Windows::OpenMainWindow(const std::string& address, const std::string& from, bool behind) {
  // Only a page of the server the windows show opens in another window.
  auto onServer = [this, origin = UrlOrigin(address)] {
    std::lock_guard lock(shell_.origin_mu);
    return !origin.empty() && shell_.server_origin == origin;
  };
  if (!onServer()) return;
  OnWindowThread([this, address, from, behind, onServer, alive = alive_] {
    if (!*alive) return;
    // The window is made here in one go, so the count of open windows is
    // also the count of those being opened.
    auto mains = MainWindows();
    if (auto refused = WindowLimitRefusal(mains.size())) {
      std::fprintf(stderr, "%s\n", refused->c_str());
      return;
    }
    std::string label = "main-" + std::to_string(++next_window_number_);
    // Next to the window it came from, else next to the first main window.
    std::string source = Window(from) ? from : mains.empty() ? std::string() : mains.front();
    GtkWidget* reference = source.empty() ? nullptr : Window(source);
    std::optional<WindowState> placed;
    if (reference) placed = CascadedFrom(source);
    // Behind the window it came from, which keeps the focus.
    const bool under = behind && reference;
    WebKitWebView* view = Open(label, address, placed, !under);
    GtkWidget* win = Window(label);
    if (!view || !win) return;
    // The shell left that server while the window was made.
    if (!onServer()) return CloseUnprompted(label);
    if (under && gtk_widget_get_window(win) && gtk_widget_get_window(reference))
      gdk_window_restack(gtk_widget_get_window(win), gtk_widget_get_window(reference), FALSE);
  });
}

void Windows::OpenSettings(const std::optional<std::string>& section, bool check) {
  OnWindowThread([this, section, check, alive = alive_] {
    if (!*alive) return;
    if (auto* view = View("settings")) {
      // Open already: the page switches its pane without reloading.
      if (auto route = SettingsRoute(section, check)) {
        std::string js = "location.hash = " + ScriptString(*route);
        webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      gtk_window_present(GTK_WINDOW(Window("settings")));
      return;
    }
    std::string route = SettingsRouteAtOpen(section, check, last_settings_pane_);
    auto mains = MainWindows();
    GtkWidget* anchor = mains.empty() ? nullptr : Window(mains.front());
    // Centred on the first main window, on that window's monitor.
    std::optional<WindowState> placed;
    if (anchor) {
      std::optional<Rect> work = MonitorOf(anchor, true);
      double height = SettingsHeight(work);
      gint x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(anchor), &x, &y);
      GdkRectangle frame{x, y, 0, 0};
      if (GdkWindow* gw = gtk_widget_get_window(anchor)) gdk_window_get_frame_extents(gw, &frame);
      Point at = SettingsPosition({double(frame.x), double(frame.y), double(frame.width), double(frame.height)}, height, work);
      placed = WindowState{at.x, at.y, kSettingsWidth, height, false};
    }
    Open("settings", AppPageUrl(route), placed);
  });
}

void Windows::CloseSettings() {
  OnWindowThreadWait(alive_, [this] {
    if (auto* w = Window("settings")) gtk_window_close(GTK_WINDOW(w));
  });
}

void Windows::ShowHelp(const std::optional<std::string>& page) {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(shell_.origin_mu);
    origin = shell_.server_origin;
  }
  auto chosen = ChooseHelpPage(origin, page);
  OnWindowThread([this, chosen, origin, alive = alive_] {
    if (!*alive) return;
    // Without a server's help the public site opens in the browser, which
    // tells its own failure as any address opened outside does.
    if (!chosen) return OpenOutside(std::string(kHelpSite));
    // The help index asked for as a fallback leaves a help window that
    // is already in the help where it is.
    if (WebKitWebView* view = View("help"); view && chosen->fallback) {
      const char* uri = webkit_web_view_get_uri(view);
      if (uri && IsHelpUrl(uri, *origin)) {
        gtk_window_deiconify(GTK_WINDOW(Window("help")));
        gtk_window_present(GTK_WINDOW(Window("help")));
        return;
      }
    }
    Open("help", chosen->address);
  });
}

void Windows::CloseUnprompted(const std::string& label) {
  GtkWidget* w = Window(label);
  if (!w) return;
  closing_windows_.insert(label);
  gtk_widget_destroy(w);
}

void Windows::CloseQuickWindow(const std::string& label) {
  OnWindowThread([this, label, alive = alive_] {
    if (!*alive) return;
    GtkWidget* w = Window(label);
    if (!w) return;
    // Quick sort keeps its page loaded, showing nothing until it comes back.
    if (label == "quick-sort")
      webkit_web_view_evaluate_javascript(View(label), "document.documentElement.style.visibility = 'hidden'", -1, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    gtk_widget_hide(w);
  });
}

gboolean Bridge::OnPress(GtkWidget*, GdkEventButton* e, gpointer p) {
  if (e->type == GDK_BUTTON_PRESS) static_cast<Windows::Slot*>(p)->press = Windows::Slot::Press{e->button, e->x_root, e->y_root, e->time};
  return FALSE;
}

gboolean Bridge::OnRelease(GtkWidget*, GdkEventButton* e, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  if (v->press && v->press->button == e->button) v->press.reset();
  return FALSE;
}

gboolean Bridge::OnFocus(GtkWidget*, GdkEvent*, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  {
    std::lock_guard lock(v->owner->shell_.focused_mu);
    v->owner->shell_.focused_main_window = v->label;
  }
  v->owner->main_window_hidden_ = false;
  // Back, Forward and Reload follow the page of the window that has the
  // focus: usable on the server's pages, not on the shell's own.
  const char* uri = v->view ? webkit_web_view_get_uri(v->view) : nullptr;
  v->owner->SetNavigationEnabled(uri && !IsAppOrigin(uri));
  return FALSE;
}

void Bridge::OnTitle(WebKitWebView* view, GParamSpec*, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  const char* t = webkit_web_view_get_title(view);
  gtk_window_set_title(GTK_WINDOW(v->window), TitleFromPage(t ? t : "", v->label == "help").c_str());
}

void Bridge::OnDestroy(GtkWidget*, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  Windows* w = v->owner;
  // The web view can outlive its window (an answer it still owes holds
  // it); nothing it tells from now on reaches the slot, which goes.
  if (v->view) g_signal_handlers_disconnect_by_data(v->view, v);
  if (v->scripts) g_signal_handlers_disconnect_by_data(v->scripts, v);
  if (w->closing_) return;
  std::string label = v->label;
  w->closing_windows_.erase(label);
  v->window = nullptr;
  v->view = nullptr;
  v->scripts = nullptr;
  {
    std::lock_guard lock(w->shell_.page_loads_mu);
    w->shell_.page_loads.erase(label);
  }
  // The Settings page pauses the shortcuts while it records one; when it
  // goes away before resuming them, they are taken up again.
  bool resume = label == "settings" && w->shell_.shortcuts_paused.exchange(false);
  OnWindowThread([w, label, resume, alive = w->alive_] {
    if (!*alive) return;
    w->views_.erase(label);
    if (resume) w->RegisterShortcuts();
  });
}

gboolean Bridge::OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  Windows& w = *v->owner;
  if (v->label == "help") {
    w.SaveHelpWindowSize();
    return FALSE;
  }
  if (v->label == "settings") {
    // The pane it shows comes back when it opens again without one.
    const char* uri = webkit_web_view_get_uri(v->view);
    std::string_view address = uri ? uri : "";
    auto hash = address.find('#');
    w.last_settings_pane_ =
        hash == std::string_view::npos ? std::nullopt : SettingsSection(address.substr(hash + 1));
    return FALSE;
  }
  // A main window closes once its prompt agrees, unless the shell is
  // ending or closing it itself.
  if (!IsMainWindowLabel(v->label) || w.shell_.quitting.load() || w.shell_.exiting.load() ||
      w.closing_windows_.contains(v->label))
    return FALSE;
  std::thread([&w, label = v->label, alive = w.alive_] {
    if (*alive) w.ClosePrompt(label);
  }).detach();
  return TRUE;
}

}  // namespace velmo::desktop
