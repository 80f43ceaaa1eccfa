// The shell's own page in the real web view, clicked and typed at as the
// owner does: a remote server from the first run, the update screens and
// the Updates pane; start problems mended in the Desktop settings; and
// what the windows do around the page (the menus' Back, Forward and
// Reload, the help window, the windows' icon).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "api/json.hpp"
#include "desktop/assets.hpp"
#include "desktop/pages.hpp"
#include "desktop/window/testwin.hpp"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using namespace wintest;
using wintest::Call;

std::string Quoted(std::string_view s) {
  std::string out;
  api::json::Writer w(out);
  w.String(s);
  return out;
}

// The text the page shows in `selector` (innerText), as JSON; "null" when
// nothing matches.
std::string Shown(WebKitWebView* view, const std::string& selector) {
  return Call(view, "const e = document.querySelector(" + Quoted(selector) + "); return e ? e.innerText : null;").value_or("?");
}

// Waits until `selector` shows `text`.
::testing::AssertionResult Shows(WebKitWebView* view, const std::string& selector, const std::string& text,
                                 std::chrono::milliseconds limit = 30s) {
  std::string want = Quoted(text);
  std::string got;
  if (PumpUntil([&] { return (got = Shown(view, selector)) == want; }, limit)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << selector << " shows " << got << ", not " << want;
}

// Types `text` into the page's field `selector` with the keyboard, after
// a click has given the field the focus.
void Type(WebKitWebView* view, const std::string& selector, const std::string& text) {
  Click(view, selector);
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return document.activeElement?.id;") == Quoted(selector.substr(1)); }, 10s));
  std::string cmd = "xdotool type --delay 30 '" + text + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return document.activeElement?.value;") == Quoted(text); }, 10s))
      << Call(view, "return document.activeElement?.value;").value_or("?");
}

// Presses `key` (an xdotool key name) in the page, after a click on its
// first heading has given the page the focus.
void Press(WebKitWebView* view, const std::string& key) {
  Click(view, "h1");
  std::string cmd = "xdotool key " + key;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The text on the clipboard, once there is some.
std::string Clipboard() {
  std::string got;
  PumpUntil([&] {
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (t) got = t;
    g_free(t);
    return !got.empty();
  }, 10s);
  return got;
}

// Gives the window `label` the focus and waits until it has it.
::testing::AssertionResult Focus(Windows& windows, const std::string& label) {
  GtkWindow* w = GTK_WINDOW(windows.Window(label));
  gtk_window_present(w);
  if (PumpUntil([&] { return gtk_window_is_active(w); }, 20s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << label << " has no focus";
}

// The menu bar item `id` ("reload") of a main window.
GtkWidget* MenuItem(GtkWidget* widget, const std::string& id) {
  if (GTK_IS_MENU_ITEM(widget)) {
    if (gtk_widget_get_name(widget) == id) return widget;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
      if (GtkWidget* found = MenuItem(sub, id)) return found;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = MenuItem(GTK_WIDGET(c->data), id);
  g_list_free(children);
  return found;
}

// A server elsewhere on 127.0.0.1: its discovery document (asking for a
// newer shell while `too_old` is set) and its sign-in page.
struct RemoteServer {
  std::atomic<bool> too_old{false};
  testing::FakeHTTP http{[this](const testing::FakeRequest& r) {
    if (r.target == "/.well-known/velmo")
      return testing::FakeAnswer{200, too_old ? R"({"app":"velmo","version":"2026.12.0","min_shell_version":"9999.0.0"})"
                                              : R"({"app":"velmo","version":"2026.12.0"})",
                                 "Content-Type: application/json\r\n"};
    return testing::FakeAnswer{200, "<!doctype html><title>Sign in</title><p>sign in", "Content-Type: text/html\r\n"};
  }};
  std::string host() const { return "127.0.0.1:" + std::to_string(http.port()); }
};

// The first run's road to a server: the address typed, tried over https
// and then http, the choice applied and the window sent to the server's
// sign-in page; then the screens a window comes back to on that server.
TEST_F(WindowTest, TheShellPageOnAServer) {
  RemoteServer server;
  auto* view = windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 30s)) << Title(*windows, "main");
  // The six faces of the page's two fonts all load from the program.
  EXPECT_EQ(Call(view, "const faces = [...document.fonts]; await Promise.allSettled(faces.map((f) => f.load()));"
                       "return faces.map((f) => `${f.family.replaceAll('\"', '')} ${f.style} ${f.status}`).sort().join('|');"),
            "\"Bricolage Grotesque normal loaded|Bricolage Grotesque normal loaded|Hanken Grotesk italic loaded|"
            "Hanken Grotesk italic loaded|Hanken Grotesk normal loaded|Hanken Grotesk normal loaded\"");
  // The shell's state on the page's root, as the shell pushes it.
  auto state = [&] {
    return Call(view, "const r = document.documentElement; return `${r.dataset.shell} ${r.style.getPropertyValue('--shell-zoom')}`;")
        .value_or("?");
  };
  EXPECT_TRUE(PumpUntil([&] { return state() == "\"linux 1\""; }, 10s)) << state();
  auto zoom = [&](double z) {
    {
      std::lock_guard lock(shell.zoom_mu);
      shell.zoom = z;
    }
    windows->SetZoom(z);
  };
  zoom(1.5);
  EXPECT_TRUE(PumpUntil([&] { return state() == "\"linux 1.5\""; }, 10s)) << state();
  zoom(1);
  EXPECT_TRUE(PumpUntil([&] { return state() == "\"linux 1\""; }, 10s)) << state();
  // The steps, clicked forward and with Escape back one at a time.
  const std::pair<std::string, std::string> steps[] = {
      {"#get-started", "Keep your data on this computer"}, {"Escape", "Welcome to Velmo"},
      {"#get-started", "Keep your data on this computer"}, {"#use-server", "Use Velmo on a server"},
      {"Escape", "Keep your data on this computer"},       {"#use-server", "Use Velmo on a server"},
  };
  for (const auto& [act, heading] : steps) {
    if (act.starts_with('#')) Click(view, act);
    else Press(view, act);
    ASSERT_TRUE(Shows(view, "h1", heading)) << act;
  }
  Click(view, "#connect");
  EXPECT_TRUE(Shows(view, "#server-note", "Enter your server’s address, such as velmo.example.com."));
  Type(view, "#server-address", server.host());
  EXPECT_EQ(Shown(view, "#server-note"), "\"\"") << "typing clears the note";
  Screenshot("first-run-server");
  Click(view, "#connect");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main") == server.http.origin() + "/session/new?remember=1"; }, 60s))
      << windows->Committed("main");
  EXPECT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Sign in"; }, 20s)) << Title(*windows, "main");
  Prefs saved = LoadStateFile(shell.state_path);
  EXPECT_EQ(saved.mode, ServerMode::Remote);
  EXPECT_EQ(saved.server_url, server.http.origin());

  // The update screens; "Continue" starts the window again.
  view = windows->Open("main", AppPageUrl("updating"));
  EXPECT_TRUE(Shows(view, "h1", "Updating Velmo…"));
  view = windows->Open("main", AppPageUrl("problem=update_failed"));
  ASSERT_TRUE(Shows(view, "h1", "Velmo couldn’t update"));
  EXPECT_TRUE(Shows(view, "#message", "Something went wrong. Velmo " + shell.version + " is still installed and your data is safe."));
  Click(view, "#continue");
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("main") == server.http.origin() + "/session/new?remember=1"; }, 60s))
      << windows->Committed("main");

  // A server that needs a newer shell: its problem, and the Updates pane
  // it leads to, which checks once.
  server.too_old = true;
  view = windows->Open("main", AppPageUrl());
  ASSERT_TRUE(Shows(view, "h1", "This app needs updating"));
  EXPECT_EQ(Title(*windows, "main"), "Velmo");
  EXPECT_TRUE(Shows(view, "#message", server.host() + " needs version 9999.0.0 or later. Update Velmo on this computer, and then open it again."));
  EXPECT_EQ(Call(view, "return [...document.querySelectorAll('#problem .actions button')].map((e) => e.innerText).join('|');"),
            "\"Check for updates…|Quit\"");
  Screenshot("problem-shell-too-old");
  Click(view, "#update");
  ASSERT_TRUE(PumpUntil([&] { return windows->View("settings") != nullptr; }, 20s));
  WebKitWebView* settings = windows->View("settings");
  ASSERT_TRUE(Shows(settings, "h1", "Updates"));
  EXPECT_TRUE(PumpUntil([&] { return Call(settings, "return location.hash;") == "\"#settings/updates\""; }, 10s));
  EXPECT_EQ(Title(*windows, "settings"), "Desktop settings");
  EXPECT_TRUE(Shows(settings, "#update-line", "This build can’t check for updates."));
  EXPECT_TRUE(Shows(settings, "#footer", "Velmo " + shell.version + " for Linux"));
  EXPECT_TRUE(Shows(settings, "#remote-note", "This updates the app on this computer. " + server.host() +
                                                  " is updated separately, from Velmo → About Velmo on that server."));
  EXPECT_EQ(Call(settings, "return [...document.querySelectorAll('nav li')].map((e) => e.innerText).join('|');"), "\"Data|Updates\"");
  Screenshot("settings-updates-remote");
  gtk_window_close(GTK_WINDOW(windows->Window("settings")));

  // The problem a window comes back to; "Try again" reaches the server again.
  server.too_old = false;
  view = windows->Open("main", AppPageUrl("problem=unreachable"));
  ASSERT_TRUE(Shows(view, "h1", "Can’t reach " + server.host()));
  EXPECT_TRUE(Shows(view, "#message", "Check your connection and that the server is running. Velmo will keep trying."));
  Click(view, "#retry");
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("main") == server.http.origin() + "/session/new?remember=1"; }, 60s))
      << windows->Committed("main");
}

// A local start whose data can't be opened, and then whose data folder is
// gone: the problems, their details copied, another try, and the Desktop
// settings that put the data back in the default folder with a backup
// folder beside it, after which the window starts again.
TEST_F(WindowTest, AStartProblemIsMendedInTheDesktopSettings) {
  shell.prefs.mode = ServerMode::Local;
  shell.prefs.data_folder = dir.path / "unplugged";
  ASSERT_TRUE(SaveStateFile(shell.prefs, shell.state_path));
  std::filesystem::create_directories(*shell.prefs.data_folder);
  std::ofstream(*shell.prefs.data_folder / "velmo.db") << "not a database, only some words that fill no page";
  std::filesystem::create_directories(shell.default_data_folder);
  std::filesystem::create_directories(dir.path / "backups");
  std::vector<std::filesystem::path> picks = {shell.default_data_folder / "inside", dir.path / "backups"};
  std::vector<std::string> asked;
  windows->folder_chooser = [&](const std::string& title, const std::filesystem::path&) -> std::optional<std::filesystem::path> {
    asked.push_back(title);
    auto p = picks.front();
    picks.erase(picks.begin());
    return p;
  };
  std::vector<std::filesystem::path> revealed;
  windows->revealer = [&](const std::filesystem::path& p) { revealed.push_back(p); };

  auto* view = windows->Open("main", AppPageUrl());
  ASSERT_TRUE(Shows(view, "h1", "Velmo couldn’t start"));
  EXPECT_EQ(Title(*windows, "main"), "Velmo");
  EXPECT_TRUE(Shows(view, "#message", "Something went wrong while Velmo was starting. Your data is safe."));
  Click(view, "#problem summary");
  std::string detail;
  EXPECT_TRUE(PumpUntil([&] { return (detail = Shown(view, "#detail")) != "\"\""; }, 10s)) << "Details shows nothing";
  EXPECT_NE(detail.find("velmo.db"), std::string::npos) << detail;
  Click(view, "#copy-detail");
  EXPECT_TRUE(Shows(view, "#copy-detail", "Copied"));
  EXPECT_EQ(Quoted(Clipboard()), detail);
  Screenshot("problem-other");

  std::filesystem::remove_all(*shell.prefs.data_folder);
  Click(view, "#retry");
  ASSERT_TRUE(Shows(view, "h1", "Can’t find your data folder"));
  std::string folder = (dir.path / "unplugged").native();
  EXPECT_TRUE(Shows(view, "#message", folder + " isn’t there. If it’s on an external drive, connect the drive and then try again."));
  EXPECT_EQ(Call(view, "return document.getElementById('problem')?.dataset.attempt;"), "\"1\"");
  EXPECT_EQ(Call(view, "return document.activeElement?.id;"), "\"title\"");
  Screenshot("problem-folder-missing");

  Click(view, "#settings");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("settings") == AppPageUrl("settings"); }, 20s)) << windows->Committed("settings");
  WebKitWebView* page = windows->View("settings");
  ASSERT_TRUE(Shows(page, "h1", "Data"));
  EXPECT_TRUE(Shows(page, "#data-folder-line", "This folder isn’t there any more. Choose another."));
  EXPECT_TRUE(Shows(page, "#submit", "Done"));
  // F1 opens the help: with no server known yet, the help site outside.
  Press(page, "F1");
  EXPECT_TRUE(PumpUntil([] { return Contains(Opened(), std::string(kHelpSite)); }, 20s));
  EXPECT_TRUE(Shows(page, "#data-folder-show", "Show in File Manager"));
  Click(page, "#data-folder-show");
  EXPECT_TRUE(Shows(page, "#data-folder-note", "The file manager couldn’t show that folder. It may have moved, so choose it again."));
  Click(page, "#data-folder-default");
  ASSERT_TRUE(Shows(page, "#submit", "Use this folder"));
  EXPECT_TRUE(Shows(page, "#data-folder-line", "Velmo will start with no data in this folder."));
  Click(page, "#data-folder-show");
  EXPECT_TRUE(PumpUntil([&] { return !revealed.empty(); }, 10s));
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{shell.default_data_folder});
  // A backup folder inside the data folder is refused at its line.
  Click(page, "#backup-folder-change");
  ASSERT_TRUE(Shows(page, "#backup-folder-line",
                    "Choose a folder outside the data folder. Otherwise, deleting the data folder would delete your backups too."));
  Click(page, "#submit");
  EXPECT_TRUE(PumpUntil([&] { return Call(page, "return document.activeElement?.id;") == "\"backup-folder-line\""; }, 10s));
  Click(page, "#backup-folder-change");
  ASSERT_TRUE(Shows(page, "#backup-folder-line",
                    "Velmo makes a backup here before every update and whenever you choose Back up now in Settings → Backups."));
  Screenshot("settings-data-mended");
  Click(page, "#submit");
  ASSERT_TRUE(PumpUntil([&] { return windows->Window("settings") == nullptr; }, 60s));
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main").starts_with("http://127.0.0.1:"); }, 90s)) << windows->Committed("main");
  Prefs saved = LoadStateFile(shell.state_path);
  EXPECT_EQ(saved.data_folder, std::nullopt);
  EXPECT_EQ(saved.backup_folder, dir.path / "backups");
  EXPECT_EQ(asked, (std::vector<std::string>{"Choose a Backup Folder", "Choose a Backup Folder"}));
}

// Back, Forward and Reload are usable on the server's pages only: they
// follow the page the focused main window loads, and the window that
// takes the focus.
TEST_F(WindowTest, BackForwardAndReloadFollowThePage) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Server</title>", "Content-Type: text/html\r\n"};
  });
  windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 30s));
  auto usable = [&] {
    std::string out;
    for (const char* id : {"back", "forward", "reload", "zoom_in"}) {
      GtkWidget* item = MenuItem(windows->Window("main"), id);
      out += item ? (gtk_widget_get_sensitive(item) ? "1" : "0") : "-";
    }
    return out;
  };
  EXPECT_EQ(usable(), "0001");
  windows->AllowServerOrigin("main", server.origin(), server.origin() + "/notes");
  EXPECT_TRUE(PumpUntil([&] { return usable() == "1111"; }, 30s)) << usable();
  auto* other = windows->Open("main-2", AppPageUrl("updating"));
  ASSERT_TRUE(Focus(*windows, "main-2"));
  EXPECT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(other) && usable() == "0001"; }, 30s)) << usable();
  ASSERT_TRUE(Focus(*windows, "main"));
  EXPECT_TRUE(PumpUntil([&] { return usable() == "1111"; }, 30s)) << usable();
  ASSERT_TRUE(Focus(*windows, "main-2"));
  EXPECT_TRUE(PumpUntil([&] { return usable() == "0001"; }, 30s)) << usable();
  gtk_widget_destroy(windows->Window("main-2"));
  ASSERT_TRUE(Focus(*windows, "main"));
  windows->Open("main", AppPageUrl("problem=unreachable"));
  EXPECT_TRUE(PumpUntil([&] { return usable() == "0001"; }, 30s)) << usable();
}

// The help index asked for again leaves the help window where it is; a
// help page still moves it.
TEST_F(WindowTest, TheHelpIndexLeavesTheHelpWindowWhereItIs) {
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    return testing::FakeAnswer{200, "<!doctype html><title>Help " + r.target + "</title>", "Content-Type: text/html\r\n"};
  });
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  windows->ShowHelp("notes/tags");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("help") == server.origin() + "/help/notes/tags"; }, 30s))
      << windows->Committed("help");
  WebKitWebView* help = windows->View("help");
  ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(help); }, 30s));
  windows->ShowHelp("Notes");
  windows->ShowHelp(std::nullopt);
  bool asked = false;
  OnWindowThread([&] { asked = true; });
  ASSERT_TRUE(PumpUntil([&] { return asked; }, 10s));
  // A load the window began has reached the page's process by the time
  // a script there answers, and the view says it is loading.
  EXPECT_EQ(Call(help, "return location.pathname;"), "\"/help/notes/tags\"");
  EXPECT_FALSE(webkit_web_view_is_loading(help));
  EXPECT_EQ(windows->Committed("help"), server.origin() + "/help/notes/tags");
  windows->ShowHelp("tasks");
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("help") == server.origin() + "/help/tasks"; }, 30s))
      << windows->Committed("help");
}

// The help window keeps to the server's help: a link inside it loads
// there, a link to another site and a link that asks for a new window open
// in the browser, and the window keeps its page; no window opens in the
// shell.
TEST_F(WindowTest, TheHelpWindowKeepsToTheServersHelp) {
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    std::string links = "<a id=inside href='/help/tasks'>tasks</a> <a id=away href='https://example.com/away'>away</a> "
                        "<a id=apart target=_blank href='https://example.com/apart'>apart</a> "
                        "<a id=mine target=_blank href='/help/notes'>notes</a>";
    return testing::FakeAnswer{200, "<!doctype html><title>Help " + r.target + "</title><p style='font-size:40px'>" + links,
                               "Content-Type: text/html\r\n"};
  });
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  windows->ShowHelp(std::nullopt);
  const std::string index = server.origin() + "/help/";
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "help") == "Help /help/"; }, 30s)) << Title(*windows, "help");
  WebKitWebView* help = windows->View("help");
  for (const char* link : {"#away", "#apart", "#mine"}) Click(help, link);
  EXPECT_TRUE(PumpUntil([&] {
    auto opened = Opened();
    return Contains(opened, "https://example.com/away") && Contains(opened, "https://example.com/apart") &&
           Contains(opened, server.origin() + "/help/notes");
  }, 30s));
  EXPECT_EQ(windows->Committed("help"), index);
  Click(help, "#inside");
  EXPECT_TRUE(PumpUntil([&] { return Title(*windows, "help") == "Help /help/tasks"; }, 30s)) << Title(*windows, "help");
  EXPECT_EQ(windows->Committed("help"), server.origin() + "/help/tasks");
  EXPECT_EQ(windows->Window("main"), nullptr);
  EXPECT_EQ(windows->Window("main-2"), nullptr);
}

// Velmo Help's Shift+Ctrl+/ works from the keyboard, where Shift turns the
// key's "/" into "?", whichever of the two the keyboard is said to press.
TEST_F(WindowTest, HelpsShortcutWorksFromTheKeyboard) {
  auto* view = windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 30s)) << Title(*windows, "main");
  GtkWidget* item = MenuItem(windows->Window("main"), "help");
  ASSERT_NE(item, nullptr);
  int activated = 0;
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) { ++*static_cast<int*>(p); }), &activated);
  for (const char* key : {"ctrl+shift+slash", "ctrl+shift+question"}) {
    SCOPED_TRACE(key);
    int before = activated;
    ASSERT_TRUE(Focus(*windows, "main"));
    Press(view, key);
    EXPECT_TRUE(PumpUntil([&] { return activated > before; }, 20s));
  }
}

// Every window takes the program's icon, at each size.
TEST(WindowIcon, TheProgramsIconAtEachSize) {
  SetDefaultWindowIcon();
  GList* icons = gtk_window_get_default_icon_list();
  std::vector<int> sizes;
  for (GList* l = icons; l; l = l->next) {
    auto* p = GDK_PIXBUF(l->data);
    EXPECT_EQ(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p));
    sizes.push_back(gdk_pixbuf_get_width(p));
  }
  g_list_free(icons);
  EXPECT_EQ(sizes, (std::vector<int>{std::begin(kWindowIconSizes), std::end(kWindowIconSizes)}));
}

}  // namespace
}  // namespace velmo::desktop
