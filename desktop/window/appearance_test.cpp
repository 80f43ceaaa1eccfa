// What a person sees of the windows before any page speaks: each one's
// first title and smallest size, the colour behind its page and how it
// follows the desktop's theme, and the warning box the prompts ask with.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/pages.hpp"
#include "desktop/window/testwin.hpp"

// Last: Xlib's macros (Status, None, Bool) would rename the shell's own.
#include <gdk/gdkx.h>
#include <X11/Xutil.h>

extern char** environ;

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using namespace wintest;

// A server whose pages have no title and paint no background of their own.
testing::FakeHTTP BarePages() {
  return testing::FakeHTTP([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><meta charset=utf-8>", "Content-Type: text/html\r\n"};
  });
}

bool Loaded(WebKitWebView* view, const std::string& address) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && uri == address && !webkit_web_view_is_loading(view);
}

// The smallest size the window asks the window manager for.
std::optional<std::pair<int, int>> MinimumHint(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) return std::nullopt;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hints, &supplied) ||
      !(hints.flags & PMinSize))
    return std::nullopt;
  return std::pair{hints.min_width, hints.min_height};
}

std::pair<int, int> InnerSize(GtkWidget* widget) {
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  return {w, h};
}

// Each window opens with the title its kind has until its page gives one,
// even when the first page has none, and keeps at least its own smallest
// size: a help window saved at 200 x 300 opens at 375 x 400. Settings
// keeps its title whatever its page is called; only a main window's loads
// are counted.
TEST_F(WindowTest, EachWindowOpensWithItsOwnTitleAndSmallestSize) {
  auto server = BarePages();
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  {
    std::lock_guard lock(shell.prefs_mu);
    shell.prefs.help_window = HelpSize{200, 300};
  }
  WebKitWebView* main = windows->Open("main", server.origin() + "/");
  windows->ShowHelp("notes");
  const std::string helpPage = server.origin() + "/help/notes";
  ASSERT_TRUE(PumpUntil([&] { return Loaded(main, server.origin() + "/") && windows->View("help") && Loaded(windows->View("help"), helpPage); }, 30s));
  ASSERT_TRUE(PumpUntil([&] { return InnerSize(windows->Window("help")) == std::pair{375, 400}; }, 20s))
      << InnerSize(windows->Window("help")).first << "x" << InnerSize(windows->Window("help")).second;
  struct Want {
    const char* label;
    const char* title;
    std::pair<int, int> minimum;
  };
  for (const Want& want : {Want{"main", "Velmo", {375, 500}}, Want{"help", "Velmo help", {375, 400}}}) {
    SCOPED_TRACE(want.label);
    EXPECT_EQ(Title(*windows, want.label), want.title);
    EXPECT_EQ(MinimumHint(windows->Window(want.label)), want.minimum);
  }
  EXPECT_GE(LookupWindowValue(shell, "main"), 1u);
  EXPECT_EQ(LookupWindowValue(shell, "help"), 0u);

  windows->OpenSettings(std::nullopt, false);
  ASSERT_TRUE(PumpUntil([&] { return windows->Window("settings") != nullptr; }, 20s));
  std::vector<std::string> titles;
  g_signal_connect(windows->Window("settings"), "notify::title", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer p) {
                     static_cast<std::vector<std::string>*>(p)->push_back(gtk_window_get_title(w));
                   }),
                   &titles);
  EXPECT_EQ(Title(*windows, "settings"), "Desktop settings");
  WebKitWebView* settings = windows->View("settings");
  ASSERT_TRUE(PumpUntil([&] { return Call(settings, "return document.title;") == "\"Desktop settings\""; }, 30s));
  EXPECT_EQ(Title(*windows, "settings"), "Desktop settings");
  for (const auto& t : titles) EXPECT_EQ(t, "Desktop settings");
  g_signal_handlers_disconnect_by_data(windows->Window("settings"), &titles);
}

// The colours behind the pages.
constexpr GdkRGBA kDark{0x16 / 255.0, 0x17 / 255.0, 0x1B / 255.0, 1};
constexpr GdkRGBA kLight{0xF7 / 255.0, 0xF8 / 255.0, 0xFA / 255.0, 1};

bool Same(const GdkRGBA& a, const GdkRGBA& b) {
  auto near = [](double x, double y) { return std::abs(x - y) < 0.5 / 255; };
  return near(a.red, b.red) && near(a.green, b.green) && near(a.blue, b.blue) && near(a.alpha, b.alpha);
}

// The colour behind a window's page on its web view and on its native
// window, as the two report it.
bool Behind(GtkWidget* window, WebKitWebView* view, const GdkRGBA& want) {
  GdkRGBA onView{};
  webkit_web_view_get_background_color(view, &onView);
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  GdkRGBA* onWindow = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &onWindow, nullptr);
  bool same = onWindow && Same(*onWindow, want) && Same(onView, want);
  if (onWindow) gdk_rgba_free(onWindow);
  return same;
}

// What the screen shows at the middle of a web view.
std::array<int, 3> ShownAt(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  gint ox = 0, oy = 0, dx = 0, dy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                   gtk_widget_get_allocated_height(widget) / 2, &dx, &dy);
  std::array<int, 3> rgb{-1, -1, -1};
  if (GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox + dx, oy + dy, 1, 1)) {
    const guchar* px = gdk_pixbuf_get_pixels(p);
    rgb = {px[0], px[1], px[2]};
    g_object_unref(p);
  }
  return rgb;
}

// An XSETTINGS manager for the display, as a desktop runs one: Debian's
// xsettingsd with a settings file of its own that it reads again on SIGHUP.
class SettingsDaemon {
 public:
  explicit SettingsDaemon(const std::filesystem::path& dir) : file_(dir / "xsettingsd.conf") {
    Write("Adwaita");
    std::string path = file_.native();
    char* argv[] = {const_cast<char*>("xsettingsd"), const_cast<char*>("-c"), path.data(), nullptr};
    if (posix_spawnp(&pid_, "xsettingsd", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~SettingsDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  // The desktop turns to the theme `name`.
  void Theme(const std::string& name) {
    Write(name);
    ::kill(pid_, SIGHUP);
  }
  // The blink time every settings file here carries: the toolkit has
  // heard the manager once it reads this.
  static constexpr int kMark = 1234;

 private:
  void Write(const std::string& theme) {
    std::ofstream(file_) << "Net/ThemeName \"" << theme << "\"\nNet/CursorBlinkTime " << kMark << "\n";
  }
  std::filesystem::path file_;
  pid_t pid_ = 0;
};

std::string ThemeName() {
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// A main window takes its theme's colour behind its page, on its native
// window and its web view, and the help and Settings windows take the
// main window's; when the desktop turns to a dark theme, every open window
// turns dark, and a page that paints no background shows it.
TEST_F(WindowTest, EveryWindowTakesTheThemesColourAndFollowsItsChange) {
  SettingsDaemon daemon(dir.path);
  ASSERT_TRUE(daemon.started()) << "xsettingsd: run scripts/setup";
  ASSERT_TRUE(PumpUntil([] {
    gint blink = 0;
    g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-time", &blink, nullptr);
    return blink == SettingsDaemon::kMark && ThemeName() == "Adwaita";
  }, 30s));
  auto server = BarePages();
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  windows->Open("main", server.origin() + "/");
  windows->ShowHelp("notes");
  windows->OpenSettings(std::nullopt, false);
  const char* labels[] = {"main", "help", "settings"};
  ASSERT_TRUE(PumpUntil([&] {
    for (const char* l : labels)
      if (!windows->View(l) || !gtk_widget_get_mapped(windows->Window(l))) return false;
    return Loaded(windows->View("help"), server.origin() + "/help/notes");
  }, 30s));
  for (const char* l : labels) EXPECT_TRUE(Behind(windows->Window(l), windows->View(l), kLight)) << l;

  daemon.Theme("Adwaita-dark");
  ASSERT_TRUE(PumpUntil([] { return ThemeName() == "Adwaita-dark"; }, 30s)) << ThemeName();
  for (const char* l : labels) EXPECT_TRUE(PumpUntil([&] { return Behind(windows->Window(l), windows->View(l), kDark); }, 10s)) << l;
  // What a person sees of the help page.
  gtk_window_present(GTK_WINDOW(windows->Window("help")));
  std::array<int, 3> shown{};
  EXPECT_TRUE(PumpUntil([&] { return (shown = ShownAt(windows->View("help"))) == std::array{0x16, 0x17, 0x1B}; }, 20s))
      << shown[0] << "," << shown[1] << "," << shown[2];
  Screenshot("dark-theme");
  // The next tests run in the light theme again.
  daemon.Theme("Adwaita");
  EXPECT_TRUE(PumpUntil([] { return ThemeName() == "Adwaita"; }, 30s)) << ThemeName();
}

// The message box on screen with this title, if any.
GtkWidget* Box(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0)
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The widgets of `type` inside `root`, in order.
void Collect(GtkWidget* root, GType type, std::vector<GtkWidget*>& out) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) out.push_back(root);
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c; c = c->next) Collect(GTK_WIDGET(c->data), type, out);
    g_list_free(children);
  }
}

// Whether the screen shows something warm (the warning icon's yellow and
// orange) inside the widget, which the box's grey never is.
bool DrawsWarmColour(GtkWidget* widget) {
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  gint ox = 0, oy = 0, dx = 0, dy = 0;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  gtk_widget_translate_coordinates(widget, top, 0, 0, &dx, &dy);
  GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox + dx, oy + dy, a.width, a.height);
  if (!p) return false;
  bool warm = false;
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* px = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < gdk_pixbuf_get_height(p) && !warm; ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(p) && !warm; ++x) {
      const guchar* c = px + y * stride + x * n;
      warm = c[0] > 150 && c[0] - c[2] > 80;
    }
  g_object_unref(p);
  return warm;
}

// A prompt is a warning box: the theme's warning icon, drawn, its title,
// its message and its two buttons in order, only the second of which lets
// the caller go on; with both buttons alike either one keeps editing. The
// page's hook is called without arguments.
TEST_F(WindowTest, APromptIsAWarningBoxWithItsIconAndTwoButtons) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200,
                               "<!doctype html><title>Typing</title><script>window.velmo = window.velmo || {};"
                               "window.velmo.beforeClose = function () { return arguments.length === 0; };</script>",
                               "Content-Type: text/html\r\n"};
  });
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  WebKitWebView* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Loaded(view, server.origin() + "/"); }, 30s));
  struct Case {
    const char* proceed;
    gint pressed;
    bool goesOn;
  };
  for (const Case& c : {Case{"Close anyway", 2, true}, Case{"Close anyway", 1, false}, Case{"Keep editing", 2, false}}) {
    SCOPED_TRACE(std::string(c.proceed) + " " + std::to_string(c.pressed));
    std::atomic<int> answer{-1};
    std::thread ask([&] {
      answer = windows->UnsavedTypingAllows({"main"}, "Close window?", "Something you typed in this window hasn't been saved yet.",
                                            c.proceed, false);
    });
    GtkWidget* box = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return (box = Box("Close window?")) != nullptr || answer != -1; }, 30s));
    EXPECT_NE(box, nullptr) << "no box; the check answered " << answer;
    if (box) {
      gchar *text = nullptr, *secondary = nullptr;
      g_object_get(box, "text", &text, "secondary-text", &secondary, nullptr);
      EXPECT_STREQ(text, "Close window?");
      EXPECT_STREQ(secondary, "Something you typed in this window hasn't been saved yet.");
      g_free(text);
      g_free(secondary);
      std::vector<GtkWidget*> buttons, images;
      Collect(box, GTK_TYPE_BUTTON, buttons);
      std::vector<std::string> labels;
      for (GtkWidget* b : buttons) labels.push_back(gtk_button_get_label(GTK_BUTTON(b)));
      EXPECT_EQ(labels, (std::vector<std::string>{"Keep editing", c.proceed}));
      Collect(box, GTK_TYPE_IMAGE, images);
      EXPECT_EQ(images.size(), 1u);
      if (!images.empty()) {
        const gchar* icon = nullptr;
        gtk_image_get_icon_name(GTK_IMAGE(images[0]), &icon, nullptr);
        EXPECT_STREQ(icon, "dialog-warning");
        EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(images[0]) && DrawsWarmColour(images[0]); }, 20s));
      }
      if (c.goesOn) Screenshot("warning-box");
      gtk_dialog_response(GTK_DIALOG(box), c.pressed);
    }
    EXPECT_TRUE(PumpUntil([&] { return answer != -1; }, 20s));
    ask.join();
    EXPECT_EQ(answer, c.goesOn ? 1 : 0);
  }
}

}  // namespace
}  // namespace velmo::desktop
