// The window commands as the owner sees them: a further main window opened
// behind its caller or in front, the zoom every main window shares, the
// Settings window opened and closed by its pages, the folder dialog over
// the shell's page and the file manager it asks to show a file.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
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
  FollowServer(server.origin());
  windows->Open("main", server.origin() + "/first");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "first" && Active() == "main"; }, 30s)) << Active();

  // Behind: the new window stands directly under its caller, which keeps
  // the focus throughout.
  bool lost = false;
  gulong watch = g_signal_connect(windows->Window("main"), "focus-out-event",
                                  G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                                    *static_cast<bool*>(p) = true;
                                    return FALSE;
                                  }),
                                  &lost);
  EXPECT_EQ(Invoke("main", "open_window_at", R"({ path: "/second", behind: true })"), "\"null\"");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main-2") == "second"; }, 30s));
  EXPECT_TRUE(PumpUntil([&] { return DirectlyBelow("main-2", "main") && Active() == "main"; }, 10s))
      << "active: " << Active();
  EXPECT_FALSE(lost) << "the caller lost the focus for a moment";
  g_signal_handler_disconnect(windows->Window("main"), watch);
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

// The shell page's quit ends the shell at once, asking no window about its
// typing (the quit action of the menus asks).
TEST_F(WindowCommandsTest, TheShellPagesQuitAsksNothing) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Typing</title><script>window.velmo.beforeClose = () => true;</script>",
                               "Content-Type: text/html\r\n"};
  });
  FollowServer(server.origin());
  windows->Open("main", AppPageUrl());
  windows->Open("main-2", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main") == AppPageUrl() && Title(*windows, "main-2") == "Typing"; }, 30s));
  Invoke("main", "quit", "{}");
  EXPECT_TRUE(PumpUntil([&] { return windows->Quitting(); }, 20s));
  EXPECT_TRUE(shell.exiting);
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(l->data)) << "a question was asked";
  g_list_free(all);
}

// The file dialog on screen, if any.
GtkWidget* FileDialogShown() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// A file manager on the session bus that records the items it is asked to show.
class FileManager {
 public:
  FileManager() {
    static const char* kXml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* inv, gpointer p) {
          GVariantIter* uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &uris, &startup);
          const gchar* uri = nullptr;
          while (g_variant_iter_next(uris, "&s", &uri)) static_cast<FileManager*>(p)->shown.emplace_back(uri);
          g_variant_iter_free(uris);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                          +[](GDBusConnection*, const gchar*, gpointer p) {
                                            static_cast<FileManager*>(p)->ready = true;
                                          },
                                          nullptr, this, nullptr);
  }
  ~FileManager() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
    g_dbus_node_info_unref(info_);
  }
  bool ready = false;
  std::vector<std::string> shown;  // the items' addresses

 private:
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0, owner_ = 0;
};

std::string FileUri(const std::filesystem::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = u ? u : "";
  g_free(u);
  return out;
}

TEST_F(WindowCommandsTest, TheShellPagesFolderDialogAndFileManager) {
  namespace fs = std::filesystem;
  // No backup folder chosen: the dialog starts in the data folder's
  // " Backups" neighbour when it is there.
  fs::path backups = shell.default_data_folder.native() + " Backups", picked = dir.path / "picked";
  fs::create_directories(backups);
  fs::create_directories(picked);
  WebKitWebView* view = windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main") == AppPageUrl(); }, 20s));
  // The answer, once it came: {"v": value} or {"e": the rejection}.
  auto ask = [&](const std::string& command) {
    return Call(view, "window.answer = null; window.__velmoIpc.invoke('" + command +
                          "', {}).then((v) => { window.answer = { v }; }, (e) => { window.answer = { e: String(e) }; }); return 1;");
  };
  auto answer = [&] { return Call(view, "return window.answer;").value_or("?"); };

  ASSERT_EQ(ask("choose_backup_folder"), "1");
  ASSERT_TRUE(PumpUntil([] { return FileDialogShown() != nullptr; }, 20s));
  GtkWidget* dialog = FileDialogShown();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a Backup Folder");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(windows->Window("main")));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gchar* at = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  EXPECT_EQ(std::string(at ? at : ""), backups.native());
  g_free(at);
  Screenshot("backup-folder-dialog");
  // The owner picks a folder (the dialog selects it once it has listed its parent).
  ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), picked.c_str()));
  ASSERT_TRUE(PumpUntil([&] {
    gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool there = f && picked == f;
    g_free(f);
    return there;
  }, 20s));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(PumpUntil([&] { return answer() != "null"; }, 20s));
  std::string p = picked.native();
  EXPECT_EQ(answer(), R"({"v":{"path":")" + p + R"(","display":")" + p + R"(","folder":{"state":"empty","synced":false}}})");

  // Cancelled, the notes folder's dialog answers nothing.
  ASSERT_EQ(ask("choose_folder"), "1");
  ASSERT_TRUE(PumpUntil([] { return FileDialogShown() != nullptr; }, 20s));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(FileDialogShown())), "Choose a Notes Folder");
  gtk_dialog_response(GTK_DIALOG(FileDialogShown()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(PumpUntil([&] { return answer() != "null"; }, 20s));
  EXPECT_EQ(answer(), R"({"v":null})");

  // The file manager shows a file, and a folder, each selected in its folder.
  FileManager files;
  ASSERT_TRUE(PumpUntil([&] { return files.ready; }, 10s));
  fs::path note = picked / "note.txt";
  std::ofstream(note) << "x";
  auto reveal = [&](const std::string& path) {
    return Call(view, "try { return JSON.stringify(await window.__velmoIpc.invoke('show_in_finder', { path: " +
                          ScriptString(path) + " })); } catch (e) { return '! ' + e; }");
  };
  EXPECT_EQ(reveal(note.native()), "\"null\"");
  EXPECT_EQ(reveal(picked.native()), "\"null\"");
  EXPECT_TRUE(PumpUntil([&] { return files.shown.size() == 2; }, 20s)) << files.shown.size();
  EXPECT_EQ(files.shown, (std::vector<std::string>{FileUri(note), FileUri(picked)}));
  EXPECT_EQ(reveal(""), "\"! cannot make an empty path absolute\"");
  EXPECT_EQ(reveal((picked / "gone.txt").native()), "\"! path doesn't exist\"");
}

}  // namespace
}  // namespace velmo::desktop
