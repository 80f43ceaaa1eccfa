// The windows under a display (Xvfb with openbox): the shell page's
// first run against the real server, driven with xdotool, and the
// bridge's refusals for pages of another origin. Screens are kept as
// screenshots in the test's artefact folder.
#include "desktop/window/windows.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "desktop/endpoints.hpp"
#include "desktop/fakehttp.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/pages.hpp"
#include "desktop/placement.hpp"
#include "desktop/releasekit.hpp"
#include "desktop/testkit.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/window/testwin.hpp"
#include "update/release_test.hpp"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

using namespace wintest;
using wintest::Call;  // not the command call of commands.hpp

// A page of another origin has no way to the shell at all; a page that has
// the bridge where no permission names its window (a server page in the
// help window) gets every command refused.
TEST_F(WindowTest, APageOfAnotherOriginGetsEveryCommandRefused) {
  testing::FakeHTTP other([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Other</title><p>another site", "Content-Type: text/html\r\n"};
  });
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Help</title>", "Content-Type: text/html\r\n"};
  });
  // A server origin is granted, but not this page's.
  ASSERT_TRUE(windows->permissions().AllowServerOrigin(server.origin()));
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  auto* view = windows->Open("main", other.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Other"; }, 30s)) << Title(*windows, "main");
  EXPECT_EQ(Call(view, "return [typeof window.__velmoIpc, typeof window.velmo].join(' ');"), "\"undefined undefined\"");
  auto* help = windows->Open("help", server.origin() + "/help/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "help") == "Help"; }, 30s)) << Title(*windows, "help");
  std::string list;
  for (std::string_view c : kShellCommands) list += "\"" + std::string(c) + "\",";
  list += R"("plugin:event|listen","plugin:window|start_dragging")";
  auto got = Call(help, "const out = {}; for (const c of [" + list +
                            "]) { try { await window.__velmoIpc.invoke(c, {}); out[c] = 'ran'; } "
                            "catch (e) { out[c] = String(e && e.message || e); } } return out;");
  ASSERT_TRUE(got);
  for (std::string_view c : kShellCommands)
    EXPECT_NE(got->find("\"" + std::string(c) + "\":\"Command " + std::string(c) + " not allowed by ACL\""), std::string::npos)
        << c << " in " << *got;
  EXPECT_NE(got->find(R"("plugin:window|start_dragging":"Command plugin:window|start_dragging not allowed by ACL")"),
            std::string::npos);

  // The shell's own page in the same window may read the settings.
  windows->Open("main", AppPageUrl("settings"));
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Desktop settings"; }, 30s)) << Title(*windows, "main");
  auto prefs = Call(view, "return JSON.stringify(await window.__velmoIpc.invoke('get_prefs', {}));");
  ASSERT_TRUE(prefs);
  EXPECT_NE(prefs->find(R"(\"os\":\"linux\")"), std::string::npos) << *prefs;
}

// A server page may call its six commands and no other; a frame of
// another origin inside it reaches none: the bridge is not in its world,
// and the top page's document is not its to send events to.
TEST_F(WindowTest, AServerPageCallsItsSixAndAFrameInsideItNone) {
  testing::FakeHTTP other([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, R"(<!doctype html><script>
const r = [];
r.push(typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmo));
try { parent.__velmoIpc.invoke("shell_action", { id: "zoom_in" }); r.push("reached"); } catch { r.push("blocked"); }
try { parent.document.dispatchEvent(new CustomEvent("velmo-invoke", { detail: "{}" })); r.push("dispatched"); } catch { r.push("blocked"); }
parent.postMessage(r.join(","), "*");
</script>)", "Content-Type: text/html\r\n"};
  });
  std::string frame = other.origin() + "/frame";
  testing::FakeHTTP server([frame](const testing::FakeRequest& r) {
    if (r.target == "/") {
      return testing::FakeAnswer{200, "<!doctype html><title>Server</title><script>window.got = null; "
                                      "addEventListener('message', (e) => { window.got = e.data; });</script>"
                                      "<iframe src=\"" + frame + "\"></iframe>",
                                 "Content-Type: text/html\r\n"};
    }
    return testing::FakeAnswer{200, "<!doctype html><title>Elsewhere</title>", "Content-Type: text/html\r\n"};
  });
  ASSERT_TRUE(windows->permissions().AllowServerOrigin(server.origin()));
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  auto* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return window.got;").value_or("null") != "null"; }, 30s));
  EXPECT_EQ(Call(view, "return window.got;"), "\"undefined,blocked,blocked\"");
  EXPECT_EQ(Call(view, "return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmo);"),
            "\"undefined\"");

  auto calls = Call(view, R"(const out = [];
    const run = async (c, a) => { try { out.push(c + " " + JSON.stringify(await window.__velmoIpc.invoke(c, a))); }
                                  catch (e) { out.push(c + " ! " + e); } };
    await run("shell_action", { id: "zoom_in" });
    await run("shell_action", { id: "Zoom_In" });
    await run("open_window_at", { path: "/elsewhere", behind: false });
    await run("open_window_at", { path: "//evil.example/x", behind: false });
    await run("open_desktop_settings", {});
    await run("close_quick_entry", {});
    await run("close_quick_sort", {});
    await run("open_help", { page: "notes" });
    await run("get_prefs", {});
    await run("open_settings", { pane: null, check: false });
    return out;)");
  ASSERT_TRUE(calls);
  EXPECT_EQ(*calls, R"(["shell_action null","shell_action ! no shell action Zoom_In","open_window_at null",)"
                    R"("open_window_at ! not a path on the server: //evil.example/x","open_desktop_settings null",)"
                    R"("close_quick_entry null","close_quick_sort null","open_help null","get_prefs ! Command get_prefs not allowed by ACL",)"
                    R"("open_settings ! Command open_settings not allowed by ACL"])");
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("main-2") == server.origin() + "/elsewhere"; }, 30s))
      << windows->Committed("main-2");
  EXPECT_TRUE(PumpUntil([&] { return windows->Window("settings") != nullptr; }, 10s));
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("help") == server.origin() + "/help/notes"; }, 10s))
      << windows->Committed("help");
  EXPECT_EQ(webkit_web_view_get_zoom_level(view), 1.1);
  Screenshot("server-page-and-its-commands");
}

// The shell page's folder chooser and its reading of a folder.
TEST_F(WindowTest, TheShellPageChoosesAndJudgesFolders) {
  std::filesystem::create_directories(dir.path / "picked");
  std::vector<std::string> asked;
  windows->folder_chooser = [&](const std::string& title, const std::filesystem::path&) -> std::optional<std::filesystem::path> {
    asked.push_back(title);
    if (title == "Choose a Backup Folder") return std::nullopt;
    return dir.path / "picked";
  };
  auto* view = windows->Open("main", AppPageUrl("settings"));
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Desktop settings"; }, 30s)) << Title(*windows, "main");
  auto got = Call(view, R"(return JSON.stringify([await window.__velmoIpc.invoke("choose_folder", {}),
      await window.__velmoIpc.invoke("choose_backup_folder", {}),
      await window.__velmoIpc.invoke("inspect_folder", { path: "/nonexistent/x" }),
      await window.__velmoIpc.invoke("inspect_folder", {}).catch((e) => e)]);)");
  std::string p = (dir.path / "picked").native();
  std::string want = "[{\"path\":\"" + p + "\",\"display\":\"" + p + "\",\"folder\":{\"state\":\"empty\",\"synced\":false}},null,"
                     "{\"state\":\"missing\",\"synced\":false},"
                     "\"invalid args `path` for command `inspect_folder`: command inspect_folder missing required key path\"]";
  std::string quoted = "\"";
  for (char c : want) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  EXPECT_EQ(got, quoted + "\"");
  EXPECT_EQ(asked, (std::vector<std::string>{"Choose a Notes Folder", "Choose a Backup Folder"}));
}

// The shell at version 1.0.0 updates the per-user install at `program`
// from `releases`.
void UpdateFrom(Shell& shell, update::testing::ReleaseServer& releases, const std::filesystem::path& program) {
  testing::InstallShell(program);
  shell.version = "1.0.0";
  shell.updater =
      std::make_shared<Updater>(shell, testing::ReleaseConfigOf(releases), program, CanReplaceProgram(program));
}

// The shell page's commands that reach out: the address test and the
// error-report choice against the real server the page started, and the
// update commands against a release host whose releases minisign signed.
TEST_F(WindowTest, TheShellPageTestsAddressesAndDrivesReportsAndUpdates) {
  update::testing::ReleaseServer releases;
  ASSERT_TRUE(releases.up) << "needs nginx and minisign";
  std::filesystem::path program = dir.path / "bin" / "velmo-desktop";
  UpdateFrom(shell, releases, program);

  // The page starts the server and signs its window in.
  shell.prefs.mode = ServerMode::Local;
  std::filesystem::create_directories(shell.default_data_folder);
  windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main").starts_with("http://127.0.0.1:"); }, 90s))
      << windows->Committed("main");
  ServerAccess access;
  {
    std::lock_guard lock(shell.slot_mu);
    ASSERT_TRUE(shell.slot);
    access = {shell.slot->origin, shell.slot->secret};
  }
  windows->OpenSettings(std::nullopt, false);
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("settings") == AppPageUrl("settings"); }, 20s));
  WebKitWebView* page = windows->View("settings");
  ASSERT_TRUE(PumpUntil([&] { return Call(page, "return document.readyState;") == "\"complete\""; }, 20s));
  const std::string run = "const run = async (c, a) => { try { return await window.__velmoIpc.invoke(c, a); } "
                          "catch (e) { return 'refused'; } };";

  auto tested = Call(page, run + "const t = await run('test_server', { url: '" + access.origin + "/notes' });"
                     "const gone = await run('test_server', { url: 'http://127.0.0.1:1' });"
                     "const bad = await run('test_server', { url: 'ftp://x' });"
                     "return [t.ok, t.url, t.plain_http, t.local_or_tailnet, gone.ok, gone.reason, bad.ok, bad.reason].join(' ');");
  EXPECT_EQ(tested, "\"true " + access.origin + " true true false unreachable false invalid\"");

  // The server's own choice, and what the page's change does to it (a
  // beta server keeps reports on and refuses the change).
  auto server = GetServerErrorReports(Context::Background(), access, shell.http);
  ASSERT_TRUE(server) << server.error();
  bool was = server->error_reports, forced = server->error_reports_forced;
  auto reports = Call(page, run + "const before = await run('get_prefs', {});"
                      "const set = await run('set_error_reports', { on: !before.error_reports });"
                      "const after = await run('get_prefs', {});"
                      "return [before.error_reports, before.error_reports_forced, set, after.error_reports].join(' ');");
  auto word = [](bool b) { return std::string(b ? "true" : "false"); };
  EXPECT_EQ(reports, "\"" + word(was) + " " + word(forced) + " " + (forced ? "refused" : word(!was)) + " " +
                         word(forced ? was : !was) + "\"");
  auto now = GetServerErrorReports(Context::Background(), access, shell.http);
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->error_reports, forced ? was : !was);

  // A tampered release is refused and said so; a sound one is fetched.
  auto settle = [&](const std::string& fields) {
    std::string st;
    PumpUntil([&] {
      st = Call(page, "const u = await window.__velmoIpc.invoke('get_updates', {}); return [" + fields + "].join(' ');")
               .value_or("");
      return !st.starts_with("\"checking") && !st.starts_with("\"downloading");
    }, 30s);
    return st;
  };
  testing::PublishDesktopRelease(releases, {.version = "9.0.0", .tampered = true});
  EXPECT_TRUE(Call(page, run + "return (await run('check_updates', {})).state;").value_or("").starts_with("\""));
  EXPECT_EQ(settle("u.state, u.error"), "\"failed The update's signature didn't verify, so it wasn't installed.\"");
  auto prefs = Call(page, run + "return await run('set_update_prefs', { prefs: { channel: 'stable', automatic: false } });");
  EXPECT_NE(prefs.value_or("").find("\"automatic\":false"), std::string::npos) << prefs.value_or("");
  EXPECT_FALSE(LoadStateFile(shell.state_path).automatic_updates);
  testing::PublishDesktopRelease(releases, {.version = "9.0.1"});
  Call(page, run + "return (await run('check_updates', {})).state;");
  EXPECT_EQ(settle("u.state, u.latest_version, u.error"), "\"ready 9.0.1 \"");
  EXPECT_EQ(testing::Slurp(program), "#!/bin/sh\necho old\n") << "installed only on the way out or a restart";
  // The Updates pane says so; its release notes open outside.
  Click(page, "#pane-updates");
  auto shown = [&](const char* selector) { return Call(page, std::string("return document.querySelector('") + selector + "')?.innerText ?? null;"); };
  EXPECT_TRUE(PumpUntil([&] { return shown("#update-title") == "\"Velmo 9.0.1 is ready\""; }, 20s)) << shown("#update-title").value_or("?");
  EXPECT_EQ(shown("#restart"), "\"Restart to update\"");
  auto notes = Call(page, "return document.getElementById('release-notes')?.href ?? null;").value_or("");
  ASSERT_TRUE(notes.starts_with("\"https://")) << notes;
  Screenshot("settings-updates-ready");
  Click(page, "#release-notes");
  EXPECT_TRUE(PumpUntil([&] { return Contains(Opened(), notes.substr(1, notes.size() - 2)); }, 20s)) << notes;
  EXPECT_EQ(Call(page, "return location.href;"), "\"" + AppPageUrl("settings/updates") + "\"") << "the window stays";

  // A restart whose programs can't be put in place (the server program is
  // a folder now): the window says why, nothing is replaced, and the
  // update stays ready for another go.
  std::filesystem::path serverProgram = program.parent_path() / "velmo";
  std::filesystem::remove(serverProgram);
  std::filesystem::create_directories(serverProgram / "inside");
  Click(page, "#restart");
  WebKitWebView* main = windows->View("main");
  const std::string failedPage = "\"" + AppPageUrl("problem=update_failed") + "\"";
  ASSERT_TRUE(PumpUntil([&] { return Call(main, "return location.href;") == failedPage; }, 60s))
      << Call(main, "return location.href;").value_or("?");
  auto text = [&](WebKitWebView* v, const char* selector) {
    return Call(v, std::string("return document.querySelector('") + selector + "')?.innerText ?? null;").value_or("");
  };
  EXPECT_TRUE(PumpUntil([&] { return text(main, "h1") == "\"Velmo couldn’t update\""; }, 20s)) << text(main, "h1");
  EXPECT_TRUE(text(main, "#message").starts_with("\"Couldn't replace the app: ")) << text(main, "#message");
  EXPECT_NE(text(main, "#message").find(serverProgram.string()), std::string::npos) << text(main, "#message");
  Screenshot("update-failed-kept");
  EXPECT_EQ(testing::Slurp(program), "#!/bin/sh\necho old\n");
  ASSERT_TRUE(PumpUntil([&] { return windows->Window("settings") == nullptr; }, 20s)) << "the restart closes Settings";
  windows->OpenSettings("updates", false);
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("settings") == AppPageUrl("settings/updates"); }, 20s))
      << windows->Committed("settings");
  page = windows->View("settings");
  EXPECT_TRUE(PumpUntil([&] { return shown("#update-title") == "\"Velmo 9.0.1 is ready\""; }, 20s)) << shown("#update-title").value_or("?");
  EXPECT_EQ(shown("#restart"), "\"Restart to update\"");
  EXPECT_TRUE(shell.updater->Ready());
  shell.updater.reset();
}

// A download lands under a name that replaces nothing, and a notification
// tells where it went; its action shows the file in its folder.
TEST_F(WindowTest, ADownloadIsNumberedAndToldWithAWayToItsFolder) {
  NotificationServer notes;
  ASSERT_TRUE(notes.ready());
  std::filesystem::path downloads = dir.path / "downloads";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(dir.path / "config");
  std::ofstream(dir.path / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.native() << "\"\n";
  ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
  g_reload_user_special_dirs_cache();
  std::ofstream(downloads / "notes.pdf") << "an earlier export";
  testing::FakeHTTP files([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "%PDF-1.4 the second export",
                               "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"notes.pdf\"\r\n"};
  });
  std::vector<std::filesystem::path> revealed;
  windows->revealer = [&](const std::filesystem::path& p) { revealed.push_back(p); };
  auto* view = windows->Open("main", AppPageUrl());
  webkit_web_view_download_uri(view, (files.origin() + "/export").c_str());
  ASSERT_TRUE(PumpUntil([&] { return !notes.notes().empty(); }, 30s));
  auto n = notes.notes().front();
  EXPECT_EQ(n.summary, "Downloaded notes (2).pdf");
  EXPECT_EQ(n.body, "Saved in " + downloads.native() + " as notes (2).pdf.");
  EXPECT_EQ(n.actions, (std::vector<std::string>{"show", "Show in Folder"}));
  EXPECT_EQ(testing::Slurp(downloads / "notes.pdf"), "an earlier export");
  EXPECT_EQ(testing::Slurp(downloads / "notes (2).pdf"), "%PDF-1.4 the second export");
  notes.Click(n.id, "show");
  ASSERT_TRUE(PumpUntil([&] { return !revealed.empty(); }, 10s));
  EXPECT_EQ(revealed.front(), downloads / "notes (2).pdf");
  ::unsetenv("XDG_CONFIG_HOME");
  g_reload_user_special_dirs_cache();
}

// A shortcut pressed anywhere opens the quick window on the server's
// quick-entry page; paused shortcuts are let go.
TEST_F(WindowTest, AShortcutOpensTheQuickWindow) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<title>Quick entry</title>", "Content-Type: text/html\r\n"};
  });
  shell.server_origin = server.origin();
  shell.prefs.quick_entry.shortcut = "Ctrl+Alt+Super+KeyT";
  windows->Open("main", AppPageUrl());
  PumpUntil([] { return false; }, 300ms);
  auto problems = BindShortcuts(*windows, shell.prefs, true);
  for (const auto& p : problems) EXPECT_EQ(p, std::nullopt) << *p;
  ASSERT_EQ(std::system("xdotool key ctrl+alt+super+t"), 0);
  PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(windows->Window("quick-entry"), nullptr);

  problems = BindShortcuts(*windows, shell.prefs, false);
  for (const auto& p : problems) EXPECT_EQ(p, std::nullopt) << *p;
  ASSERT_EQ(std::system("xdotool key ctrl+alt+super+t"), 0);
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("quick-entry") == server.origin() + "/quick-entry"; }, 20s))
      << windows->Committed("quick-entry");
  UnbindShortcuts();
  Screenshot("quick-entry");
}

// The Settings page pauses the shortcuts while it records one; its window
// closed before they are resumed takes them up again.
TEST_F(WindowTest, ClosingTheSettingsWindowResumesPausedShortcuts) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<title>Quick entry</title>", "Content-Type: text/html\r\n"};
  });
  shell.server_origin = server.origin();
  shell.prefs.quick_entry.shortcut = "Ctrl+Alt+Super+KeyT";
  windows->Open("main", AppPageUrl());
  windows->OpenSettings(std::nullopt, false);
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("settings") == AppPageUrl("settings"); }, 20s));
  ASSERT_TRUE(PumpUntil([&] { return Call(windows->View("settings"), "return document.readyState;") == "\"complete\""; }, 20s));
  g_main_context_acquire(nullptr);
  windows->RegisterShortcuts();
  g_main_context_release(nullptr);

  EXPECT_EQ(Call(windows->View("settings"), "return await window.__velmoIpc.invoke('pause_shortcuts', { paused: true });"),
            "null");
  EXPECT_TRUE(shell.shortcuts_paused);
  ASSERT_EQ(std::system("xdotool key ctrl+alt+super+t"), 0);
  PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(windows->Window("quick-entry"), nullptr) << "paused";

  gtk_window_close(GTK_WINDOW(windows->Window("settings")));
  ASSERT_TRUE(PumpUntil([&] { return windows->Window("settings") == nullptr; }, 10s));
  EXPECT_FALSE(shell.shortcuts_paused);
  PumpUntil([] { return false; }, 300ms);
  ASSERT_EQ(std::system("xdotool key ctrl+alt+super+t"), 0);
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("quick-entry") == server.origin() + "/quick-entry"; }, 20s))
      << windows->Committed("quick-entry");
  UnbindShortcuts();
}

// The message dialog on screen (with this title, when one is given), if
// any, and its text.
GtkWidget* Question(const char* title = nullptr) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        (!title || g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// A message dialog's text property: "text" (its heading) or
// "secondary-text" (what it says beneath).
std::string DialogText(GtkWidget* dialog, const char* property = "text") {
  gchar* text = nullptr;
  g_object_get(dialog, property, &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}
std::string QuestionText(GtkWidget* dialog) { return DialogText(dialog); }

// Applying the settings from a main window asks the other main windows
// about unsaved typing; keeping the typing applies nothing.
TEST_F(WindowTest, ApplyingSettingsAsksTheOtherMainWindowsFirst) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Typing</title><script>window.velmo.beforeClose = () => true;</script>",
                               "Content-Type: text/html\r\n"};
  });
  ASSERT_TRUE(windows->permissions().AllowServerOrigin(server.origin()));
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  auto* shellPage = windows->Open("main", AppPageUrl("settings"));
  windows->Open("main-2", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Desktop settings" && Title(*windows, "main-2") == "Typing"; }, 30s));
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_call_async_javascript_function(
      shellPage,
      "return JSON.stringify(await window.__velmoIpc.invoke('apply_prefs', { prefs: { mode: 'remote', server_url: 'velmo.example' } }));",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) {
          char* s = jsc_value_to_string(v);
          o->json = s;
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  ASSERT_TRUE(PumpUntil([&] { return Question() != nullptr; }, 20s));
  PumpUntil([] { return false; }, 300ms);
  Screenshot("switch-anyway-question");
  gtk_dialog_response(GTK_DIALOG(Question()), 1);  // Keep editing
  ASSERT_TRUE(PumpUntil([&] { return out.done; }, 20s));
  EXPECT_EQ(out.json, R"({"ok":false,"reason":"holds_typing_cancelled"})");
  EXPECT_EQ(LoadStateFile(shell.state_path).mode, std::nullopt);
  EXPECT_EQ(windows->Committed("main-2"), server.origin() + "/");
}

// The quit action asks about unsaved typing; the owner's "Exit anyway"
// ends the loop, "Keep editing" leaves everything as it was.
TEST_F(WindowTest, TheQuitActionAsksBeforeExiting) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Typing</title><script>window.velmo.beforeClose = async () => true;</script>",
                               "Content-Type: text/html\r\n"};
  });
  ASSERT_TRUE(windows->permissions().AllowServerOrigin(server.origin()));
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  auto* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Typing"; }, 30s));
  for (int response : {1, 2}) {
    EXPECT_EQ(Call(view, "return await window.__velmoIpc.invoke('shell_action', { id: 'quit' });"), "null");
    ASSERT_TRUE(PumpUntil([&] { return Question() != nullptr; }, 20s));
    EXPECT_FALSE(windows->Quitting());
    gtk_dialog_response(GTK_DIALOG(Question()), response);
    PumpUntil([&] { return windows->Quitting(); }, response == 1 ? 1s : 10s);
    EXPECT_EQ(windows->Quitting(), response == 2) << response;
  }
  EXPECT_TRUE(shell.exiting);
}

// Closing the last main window asks to exit; a downloaded update goes in
// on the way out, and the new program is not started.
TEST_F(WindowTest, AnExitInstallsTheReadyUpdate) {
  update::testing::ReleaseServer releases;
  ASSERT_TRUE(releases.up) << "needs nginx and minisign";
  std::filesystem::path program = dir.path / "bin" / "velmo-desktop";
  UpdateFrom(shell, releases, program);
  testing::PublishDesktopRelease(releases, {.version = "9.0.0"});
  shell.updater->Check(true);
  ASSERT_TRUE(PumpUntil([&] { return shell.updater->Ready(); }, 30s)) << Word(shell.updater->Status().state);
  windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main") == AppPageUrl(); }, 20s));
  gtk_window_close(GTK_WINDOW(windows->Window("main")));
  ASSERT_TRUE(PumpUntil([&] { return windows->Quitting(); }, 30s));
  EXPECT_EQ(testing::Slurp(program), "#!/bin/sh\necho new\n");
  EXPECT_EQ(testing::Slurp(program.parent_path() / "velmo"), "#!/bin/sh\necho new server\n");
  EXPECT_FALSE(shell.relaunch);
  EXPECT_TRUE(shell.quitting);
  EXPECT_EQ(LoadStateFile(shell.state_path).updated_from, "1.0.0");
  shell.updater.reset();
}

// The first run in the real web view: a chosen folder whose data the
// server can't open, the set-up's progress as far as it got and its
// problem, another go at the folder, and the set-up that lands the window
// on the server's page.
TEST_F(WindowTest, FirstRunSetsUpTheServerAndLandsOnItsPage) {
  auto* view = windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 30s)) << Title(*windows, "main");
  auto heading = [&] { return Call(view, "return document.querySelector('h1')?.textContent ?? '';").value_or(""); };
  auto shown = [&](const char* selector) {
    return Call(view, std::string("return document.querySelector('") + selector + "')?.innerText ?? null;").value_or("");
  };
  auto lines = [&] {
    return Call(view, "return [...document.querySelectorAll('#setup-steps li')].map((l) => `${l.innerText}:${l.className}`).join('|');")
        .value_or("");
  };
  PumpUntil([] { return false; }, 500ms);
  Screenshot("first-run-welcome");
  Click(view, "#get-started");
  ASSERT_TRUE(PumpUntil([&] { return heading() == "\"Keep your data on this computer\""; }, 20s)) << heading();
  // The data folder chooser under "Advanced options", and its line.
  std::filesystem::path chosen = dir.path / "chosen";
  std::filesystem::create_directories(chosen);
  std::ofstream(chosen / "velmo.db") << "not a database, only some words that fill no page";
  windows->folder_chooser = [&](const std::string&, const std::filesystem::path&) { return std::optional(chosen); };
  Click(view, "#advanced-options");
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return document.getElementById('advanced').hidden;") == "false"; }, 20s));
  Click(view, "#data-folder-change");
  ASSERT_TRUE(PumpUntil([&] { return shown("#data-folder .folder") == "\"" + chosen.native() + "\""; }, 20s)) << shown("#data-folder .folder");
  EXPECT_TRUE(PumpUntil([&] { return shown("#data-folder-line") == "\"This folder has Velmo data, and Velmo will open it.\""; }, 20s))
      << shown("#data-folder-line");
  EXPECT_EQ(heading(), "\"Open your data on this computer\"");
  EXPECT_EQ(shown("#keep-data"), "\"Open my data\"");

  // The server can't open the data: the lines show the steps the shell's
  // progress reached (the folder; the start too, when the server said it
  // listened before it stopped), then the problem in the same frame.
  Click(view, "#keep-data");
  ASSERT_TRUE(PumpUntil([&] { return heading() == "\"Getting Velmo ready\""; }, 20s)) << heading();
  EXPECT_TRUE(PumpUntil([&] { return shown("#setup-problem") == "\"Velmo couldn’t start\""; }, 90s)) << shown("#setup-problem");
  auto reached = [&] {
    std::string l = lines();
    return l == "\"Checking your data folder:done|Starting Velmo:done|Setting up your database:current|Finishing up:\"" ||
           l == "\"Checking your data folder:done|Starting Velmo:current|Setting up your database:|Finishing up:\"";
  };
  EXPECT_TRUE(PumpUntil(reached, 20s)) << lines();
  EXPECT_EQ(Call(view, "return [...document.querySelectorAll('#setup-outcome .actions button')].map((b) => b.innerText).join('|');"),
            "\"Choose another folder|Try again\"");
  EXPECT_EQ(LoadStateFile(shell.state_path).mode, std::nullopt);
  Screenshot("first-run-set-up-failed");

  // Another go at the folder, now empty.
  std::filesystem::remove_all(chosen);
  std::filesystem::create_directories(chosen);
  Click(view, "#choose-another");
  ASSERT_TRUE(PumpUntil([&] { return heading() == "\"Open your data on this computer\""; }, 20s)) << heading();
  EXPECT_EQ(Call(view, "return document.getElementById('advanced').hidden;"), "false");
  Click(view, "#data-folder-change");
  EXPECT_TRUE(PumpUntil([&] { return shown("#data-folder-line") == "\"Velmo will start with no data in this folder.\""; }, 20s))
      << shown("#data-folder-line");
  EXPECT_TRUE(PumpUntil([&] { return heading() == "\"Keep your data on this computer\""; }, 20s)) << heading();
  EXPECT_EQ(shown("#keep-data"), "\"Keep my data on this computer\"");
  PumpUntil([] { return false; }, 300ms);
  Screenshot("first-run-your-data");
  Click(view, "#keep-data");
  ASSERT_TRUE(PumpUntil([&] { return heading() == "\"Getting Velmo ready\""; }, 20s)) << heading();
  EXPECT_EQ(Call(view, "return [...document.querySelectorAll('#setup-steps li')].map((l) => l.innerText).join('|');"),
            "\"Creating your data folder|Starting Velmo|Setting up your database|Finishing up\"");
  Screenshot("first-run-getting-ready");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main").starts_with("http://127.0.0.1:"); }, 90s))
      << windows->Committed("main") << " " << heading();
  PumpUntil([] { return false; }, 2s);
  Screenshot("server-page");
  Prefs saved = LoadStateFile(shell.state_path);
  EXPECT_EQ(saved.mode, ServerMode::Local);
  EXPECT_EQ(saved.data_folder, chosen);
  std::lock_guard lock(shell.origin_mu);
  ASSERT_TRUE(shell.server_origin);
  EXPECT_TRUE(windows->Committed("main").starts_with(*shell.server_origin)) << windows->Committed("main");
}


// A link to another site, clicked or opening a new window, goes to the
// system's handler and never into a window; the page stays.
TEST_F(WindowTest, ALinkToAnotherSiteOpensOutside) {
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    if (r.target != "/") return testing::FakeAnswer{200, "<!doctype html><title>Inside</title>", "Content-Type: text/html\r\n"};
    return testing::FakeAnswer{200, R"(<!doctype html><title>Server</title><style>a{display:block;padding:20px}</style>
<a id="out" href="https://other.example/read?x=1">other site</a>
<a id="blank" target="_blank" href="https://other.example/new">new window</a>
<a id="mail" href="mailto:ann@example.com">mail</a>
<a id="file" href="file:///etc/hostname">file</a>
<a id="inside" href="/inside">inside</a>)", "Content-Type: text/html\r\n"};
  });
  ASSERT_TRUE(windows->permissions().AllowServerOrigin(server.origin()));
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  auto* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Server"; }, 30s)) << Title(*windows, "main");
  PumpUntil([] { return false; }, 300ms);
  for (const char* link : {"#out", "#blank", "#mail", "#file"}) {
    Click(view, link);
    PumpUntil([] { return false; }, 300ms);
  }
  EXPECT_TRUE(PumpUntil([] {
    auto o = Opened();
    return Contains(o, "https://other.example/read?x=1") && Contains(o, "https://other.example/new") &&
           Contains(o, "mailto:ann@example.com");
  }, 20s));
  PumpUntil([] { return false; }, 500ms);
  for (const auto& o : Opened()) EXPECT_FALSE(o.starts_with("file:")) << o;
  EXPECT_EQ(windows->Committed("main"), server.origin() + "/");
  EXPECT_EQ(windows->Window("main-2"), nullptr) << "no window was opened";
  // A link on the server's own origin stays in the window.
  Click(view, "#inside");
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("main") == server.origin() + "/inside"; }, 20s))
      << windows->Committed("main");
}

// The first main window's geometry is saved, a further window opens
// cascaded next to it, and the saved geometry puts a new first window back.
TEST_F(WindowTest, GeometryIsSavedCascadedAndRestored) {
  windows->Open("main", AppPageUrl(), WindowState{100, 80, 900, 700, false});
  auto position = [&](const std::string& label) {
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(windows->Window(label)), &x, &y);
    return std::pair{x, y};
  };
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(windows->Window("main")) && position("main") == std::pair{100, 80}; }, 20s))
      << position("main").first << "," << position("main").second;
  // As the window thread does it (the test holds the loop's context).
  g_main_context_acquire(nullptr);
  windows->SaveMainWindowState();
  g_main_context_release(nullptr);
  Prefs saved = LoadStateFile(shell.state_path);
  ASSERT_TRUE(saved.window);
  EXPECT_EQ(*saved.window, (WindowState{100, 80, 900, 700, false}));

  // A further window opens only on the server's pages.
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Server</title>", "Content-Type: text/html\r\n"};
  });
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  windows->OpenMainWindow(server.origin() + "/", "main", false);
  ASSERT_TRUE(PumpUntil([&] { return windows->Window("main-2") && gtk_widget_get_mapped(windows->Window("main-2")); }, 20s));
  EXPECT_TRUE(PumpUntil([&] { return position("main-2") == std::pair{124, 104}; }, 10s))
      << position("main-2").first << "," << position("main-2").second;
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(windows->Window("main-2")), &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(900, 700));
  Screenshot("cascaded-windows");

  // The next run's first window, on this screen.
  windows.reset();
  windows = std::make_unique<Windows>(shell);
  shell.windows = windows.get();
  const Rect screen[] = {{0, 0, 1280, 1024}};
  auto restored = RestorableWindowState(LoadStateFile(shell.state_path).window, screen);
  ASSERT_TRUE(restored);
  windows->Open("main", AppPageUrl(), restored);
  EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(windows->Window("main")) && position("main") == std::pair{100, 80}; }, 20s));
}

// Every size the X server gave a window titled `title`, as it told the
// window (configure notifications), from the moment the window is made.
class ConfiguredSizes {
 public:
  explicit ConfiguredSizes(std::string title) : title_(std::move(title)) {
    id_ = g_signal_lookup("configure-event", GTK_TYPE_WIDGET);
    hook_ = g_signal_add_emission_hook(id_, 0, &ConfiguredSizes::Seen, this, nullptr);
  }
  ~ConfiguredSizes() { g_signal_remove_emission_hook(id_, hook_); }
  std::vector<std::pair<int, int>> sizes;

 private:
  static gboolean Seen(GSignalInvocationHint*, guint n, const GValue* params, gpointer p) {
    auto* self = static_cast<ConfiguredSizes*>(p);
    auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    auto* event = n > 1 ? static_cast<GdkEventConfigure*>(g_value_get_boxed(&params[1])) : nullptr;
    const char* title = GTK_IS_WINDOW(widget) ? gtk_window_get_title(GTK_WINDOW(widget)) : nullptr;
    if (event && title && title == self->title_) self->sizes.emplace_back(event->width, event->height);
    return TRUE;
  }
  std::string title_;
  guint id_ = 0;
  gulong hook_ = 0;
};

// A main window saved in full screen opens in full screen and its first
// page is told so; leaving full screen tells the page again, and the
// geometry saved meanwhile is the one from before full screen, until the
// window is saved out of it.
TEST_F(WindowTest, AFullScreenWindowOpensSoAndTellsItsPage) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200,
                               "<!doctype html><title>Server</title><script>window.first = window.velmo.shell.fullscreen;"
                               "window.told = []; window.velmo.shellChanged = () => told.push(window.velmo.shell.fullscreen);"
                               "</script>",
                               "Content-Type: text/html\r\n"};
  });
  FollowServer(server.origin());
  {
    std::lock_guard lock(shell.prefs_mu);
    shell.prefs.window = WindowState{100, 50, 900, 700, true};
  }
  WebKitWebView* view = windows->Open("main", server.origin() + "/", shell.prefs.window);
  GtkWidget* main = windows->Window("main");
  auto full = [&] {
    GdkWindow* w = gtk_widget_get_window(main);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
  };
  ASSERT_TRUE(PumpUntil([&] { return full() && !webkit_web_view_is_loading(view); }, 30s));
  EXPECT_EQ(Call(view, "return window.first;"), "true");
  EXPECT_TRUE(PumpUntil([&] { return Call(view, "return window.told.join();") == "\"true\""; }, 10s))
      << Call(view, "return window.told.join();").value_or("?");
  Screenshot("full-screen");
  auto save = [&] {
    // As the window thread does it (the test holds the loop's context).
    g_main_context_acquire(nullptr);
    windows->SaveMainWindowState();
    g_main_context_release(nullptr);
    return LoadStateFile(shell.state_path).window;
  };
  EXPECT_EQ(save(), (WindowState{100, 50, 900, 700, true}));

  gtk_window_unfullscreen(GTK_WINDOW(main));
  ASSERT_TRUE(PumpUntil([&] { return !full(); }, 20s));
  EXPECT_TRUE(PumpUntil([&] { return Call(view, "return window.told.join();") == "\"true,false\""; }, 10s))
      << Call(view, "return window.told.join();").value_or("?");
  gtk_window_move(GTK_WINDOW(main), 140, 90);
  gtk_window_resize(GTK_WINDOW(main), 800, 600);
  ASSERT_TRUE(PumpUntil([&] {
    gint x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(main), &x, &y);
    gtk_window_get_size(GTK_WINDOW(main), &w, &h);
    return x == 140 && y == 90 && w == 800 && h == 600;
  }, 20s));
  EXPECT_EQ(save(), (WindowState{140, 90, 800, 600, false}));
}

// The work area of the monitor a window lies on (the primary one without
// a window), as GDK tells it.
GdkRectangle WorkArea(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* m = window ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window)) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m) m = gdk_display_get_monitor(display, 0);
  GdkRectangle r{};
  gdk_monitor_get_workarea(m, &r);
  return r;
}

// The Settings window, as a person sees it open: without a main window at
// its own size from the first moment it shows; beside a main window at
// that size, centred on the main window's frame and kept clear of the
// bottom of the work area; then it opens once, asked again it switches its
// pane in place, and closed on a pane it opens there again.
TEST_F(WindowTest, TheSettingsWindowOpensOnce) {
  // 33 less than the work area is high, and at most 780.
  const int height = std::max(std::min(WorkArea(nullptr).height - 33, 780), 300);
  {
    ConfiguredSizes seen("Desktop settings");
    windows->OpenSettings(std::nullopt, false);
    ASSERT_TRUE(PumpUntil([&] { return windows->Window("settings") && gtk_widget_get_mapped(windows->Window("settings")); }, 20s));
    ASSERT_TRUE(PumpUntil([&] { return !seen.sizes.empty() && seen.sizes.back() == std::pair{950, height}; }, 10s))
        << (seen.sizes.empty() ? 0 : seen.sizes.back().first) << "x" << (seen.sizes.empty() ? 0 : seen.sizes.back().second);
    for (auto [w, h] : seen.sizes) EXPECT_EQ(std::pair(w, h), std::pair(950, height)) << "a size it showed at";
    gtk_window_close(GTK_WINDOW(windows->Window("settings")));
    ASSERT_TRUE(PumpUntil([&] { return windows->Window("settings") == nullptr; }, 10s));
  }

  windows->Open("main", AppPageUrl(), WindowState{60, 300, 900, 600, false});
  GtkWidget* main = windows->Window("main");
  GdkRectangle frame{};
  ASSERT_TRUE(PumpUntil([&] {
    if (!gtk_widget_get_mapped(main)) return false;
    frame = FrameOnScreen(main);
    return frame.x == 60 && frame.y == 300;
  }, 20s)) << frame.x << "," << frame.y;
  windows->OpenSettings(std::nullopt, false);
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("settings") == AppPageUrl("settings"); }, 20s))
      << windows->Committed("settings");
  WebKitWebView* view = windows->View("settings");
  {
    // Centred across; the bottom of the work area, less 33, holds its
    // bottom edge back, and the top of the work area its top edge.
    GdkRectangle work = WorkArea(main);
    double x = frame.x + frame.width * 0.5 - 475;
    double y = std::max(std::min(frame.y + frame.height * 0.5 - height * 0.5, double(work.y + work.height - height - 33)),
                        double(work.y));
    // Within a pixel: the shell measures the main window's frame as GDK
    // last heard of it, which may not yet count the window manager's
    // one-pixel border.
    GdkRectangle at{};
    EXPECT_TRUE(PumpUntil([&] {
      at = FrameOnScreen(windows->Window("settings"));
      return std::abs(at.x - int(x)) <= 1 && std::abs(at.y - int(y)) <= 1;
    }, 10s)) << at.x << "," << at.y << " for " << x << "," << y;
  }
  // The page names itself once its script has read the pane.
  EXPECT_TRUE(PumpUntil([&] { return Title(*windows, "settings") == "Desktop settings"; }, 10s))
      << Title(*windows, "settings");
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(windows->Window("settings")), &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(950, height));
  EXPECT_TRUE(Call(view, "window.kept = 7; return 1;"));
  windows->OpenSettings("screenshots", false);
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return location.hash;") == "\"#settings/screenshots\""; }, 10s));
  EXPECT_EQ(Call(view, "return window.kept;"), "7") << "the pane switched without a reload";
  windows->OpenSettings(std::nullopt, false);
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(Call(view, "return location.hash;"), "\"#settings/screenshots\"");
  std::unique_ptr<FILE, decltype(&pclose)> p(::popen("xdotool search --onlyvisible --name '^Desktop settings$' 2>/dev/null", "r"), &pclose);
  int shown = 0;
  char line[64];
  while (p && std::fgets(line, sizeof line, p.get())) ++shown;
  EXPECT_EQ(shown, 1);
  Screenshot("settings-window");

  gtk_window_close(GTK_WINDOW(windows->Window("settings")));
  ASSERT_TRUE(PumpUntil([&] { return windows->Window("settings") == nullptr; }, 10s));
  windows->OpenSettings(std::nullopt, false);
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("settings") == AppPageUrl("settings/screenshots"); }, 20s))
      << windows->Committed("settings");
  // The update check is asked for once; the page then keeps the plain pane.
  EXPECT_TRUE(Call(windows->View("settings"), "window.kept = 8; return 1;"));
  windows->OpenSettings("updates", true);
  EXPECT_TRUE(PumpUntil([&] { return Call(windows->View("settings"), "return location.hash;").value_or("").starts_with("\"#settings/updates"); }, 10s));
  EXPECT_EQ(Call(windows->View("settings"), "return window.kept;"), "8");
}

GtkWidget* CrashDialog() { return Question("Velmo stopped"); }

// A dialog's button label by its response.
std::string ButtonLabel(GtkWidget* dialog, int response) {
  GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : "";
}

// The server killed under two windows, soon after an earlier crash: the
// crash dialog, and "Restart" brings the server back on its port under
// both windows' pages; killed again soon, the dialog closed without an
// answer restarts it too.
TEST_F(WindowTest, AKilledServerAsksAndItsRestartKeepsBothWindows) {
  shell.prefs.mode = ServerMode::Local;
  std::filesystem::create_directories(shell.default_data_folder);
  windows->Open("main", AppPageUrl());
  auto server = PageSignedIn(shell, *windows);
  ASSERT_TRUE(server);
  const std::string origin = server->origin;
  const pid_t first = server->pid;
  windows->OpenMainWindow(origin + "/", "main", false);
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main-2").starts_with(origin + "/"); }, 60s));
  {
    std::lock_guard lock(shell.crash_mu);
    shell.last_server_crash = std::chrono::steady_clock::now();
  }
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(PumpUntil([] { return CrashDialog() != nullptr; }, 30s));
  PumpUntil([] { return false; }, 300ms);
  Screenshot("crash-dialog");
  EXPECT_EQ(QuestionText(CrashDialog()), "Velmo stopped");
  EXPECT_EQ(DialogText(CrashDialog(), "secondary-text"), "Your notes are safe. Anything unsaved is still on screen.");
  EXPECT_EQ(ButtonLabel(CrashDialog(), 1), "Restart");
  EXPECT_EQ(ButtonLabel(CrashDialog(), 2), "Exit");
  GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(CrashDialog()));
  EXPECT_TRUE(owner == GTK_WINDOW(windows->Window("main")) || owner == GTK_WINDOW(windows->Window("main-2")));
  gtk_dialog_response(GTK_DIALOG(CrashDialog()), 1);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(shell.slot_mu);
    return shell.slot && shell.slot->pid != first && !shell.slot->Stopped();
  }, 60s));
  {
    std::lock_guard lock(shell.slot_mu);
    EXPECT_EQ(shell.slot->origin, origin);
  }
  for (const std::string label : {"main", "main-2"}) {
    EXPECT_TRUE(windows->Committed(label).starts_with(origin + "/")) << label << " " << windows->Committed(label);
    webkit_web_view_reload(windows->View(label));
    EXPECT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(windows->View(label)); }, 30s));
    EXPECT_TRUE(windows->Committed(label).starts_with(origin + "/")) << label << " " << windows->Committed(label);
  }
  Screenshot("after-restart");

  pid_t second = 0;
  {
    std::lock_guard lock(shell.slot_mu);
    second = shell.slot->pid;
  }
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(PumpUntil([] { return CrashDialog() != nullptr; }, 30s));
  gtk_window_close(GTK_WINDOW(CrashDialog()));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(shell.slot_mu);
    return shell.slot && shell.slot->pid != second && !shell.slot->Stopped();
  }, 60s));
  EXPECT_EQ(CrashDialog(), nullptr);
}

// A main window's close asks only when its page holds unsaved typing, and
// the owner's "Keep editing" keeps it; the last main window asks to exit.
TEST_F(WindowTest, AMainWindowCloseAsksFirstAndTheLastAsksToExit) {
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    bool typing = r.target == "/typing";
    return testing::FakeAnswer{200, std::string("<!doctype html><title>") + (typing ? "Typing" : "Saved") +
                                        "</title><script>window.velmo.beforeClose = () => " + (typing ? "true" : "false") +
                                        ";</script>",
                               "Content-Type: text/html\r\n"};
  });
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  windows->Open("main", server.origin() + "/saved");
  windows->Open("main-2", server.origin() + "/typing");
  windows->Open("main-3", server.origin() + "/saved");
  ASSERT_TRUE(PumpUntil([&] {
    return Title(*windows, "main") == "Saved" && Title(*windows, "main-2") == "Typing" && Title(*windows, "main-3") == "Saved";
  }, 30s));
  auto gone = [&](const std::string& label) { return windows->Window(label) == nullptr; };

  gtk_window_close(GTK_WINDOW(windows->Window("main-3")));
  EXPECT_TRUE(PumpUntil([&] { return gone("main-3"); }, 20s));
  EXPECT_EQ(Question(), nullptr);

  for (int response : {1, 2}) {  // Keep editing, then Close anyway
    gtk_window_close(GTK_WINDOW(windows->Window("main-2")));
    ASSERT_TRUE(PumpUntil([] { return Question() != nullptr; }, 20s)) << response;
    EXPECT_EQ(QuestionText(Question()), "Close window?");
    if (response == 1) Screenshot("close-window-question");
    gtk_dialog_response(GTK_DIALOG(Question()), response);
    EXPECT_EQ(PumpUntil([&] { return gone("main-2"); }, response == 1 ? 1s : 20s), response == 2) << response;
  }

  EXPECT_FALSE(windows->Quitting());
  gtk_window_close(GTK_WINDOW(windows->Window("main")));
  EXPECT_TRUE(PumpUntil([&] { return windows->Quitting(); }, 20s));
  EXPECT_TRUE(shell.exiting);
  EXPECT_FALSE(gone("main"));  // it goes with the loop
}

// A reload asks first when the page holds unsaved typing: "Keep editing"
// reloads nothing and checks no server; "Reload anyway" reloads the page
// and checks its server.
TEST_F(WindowTest, AReloadAsksFirstAndChecksTheServerOfThePageItReloads) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Typing</title><script>window.velmo.beforeClose = () => true;</script>",
                               "Content-Type: text/html\r\n"};
  });
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  auto checks = [&] {
    auto got = server.requests();
    return std::count_if(got.begin(), got.end(), [](const testing::FakeRequest& r) { return r.target == "/.well-known/velmo"; });
  };
  WebKitWebView* view = windows->Open("main", server.origin() + "/typing");
  // The page's first load has its server checked too.
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Typing" && checks() == 1; }, 30s)) << checks();
  ASSERT_EQ(Call(view, "window.kept = 7; return 1;"), "1");
  for (int response : {1, 2}) {  // Keep editing, then Reload anyway
    SCOPED_TRACE(response);
    windows->Reload("main");
    ASSERT_TRUE(PumpUntil([] { return Question("Reload anyway?") != nullptr; }, 20s));
    EXPECT_EQ(DialogText(Question(), "secondary-text"), "Something you typed hasn't been saved yet.");
    gtk_dialog_response(GTK_DIALOG(Question()), response);
    ASSERT_TRUE(PumpUntil([] { return Question() == nullptr; }, 20s));
    if (response == 1) {
      EXPECT_EQ(Call(view, "return window.kept;"), "7");
    }
  }
  // The page was loaded anew, once, and its server checked for that load.
  EXPECT_TRUE(PumpUntil([&] { return Call(view, "return window.kept === undefined;") == "true"; }, 30s));
  EXPECT_TRUE(PumpUntil([&] { return checks() == 2; }, 30s)) << checks();
  EXPECT_EQ(checks(), 2);
}

// Twenty main windows at most: of two requests with nineteen open, one
// opens; a further one leaves the limit's line. Only the server's pages
// open in a window of their own.
TEST_F(WindowTest, TheTwentiethMainWindowIsTheLast) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Server</title>", "Content-Type: text/html\r\n"};
  });
  testing::FakeHTTP other([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Other</title>", "Content-Type: text/html\r\n"};
  });
  // As the window thread asks it (the test holds the loop's context).
  auto mains = [&] {
    g_main_context_acquire(nullptr);
    auto out = windows->MainWindows();
    g_main_context_release(nullptr);
    return out;
  };
  windows->OpenMainWindow(server.origin() + "/", "main", false);  // no server yet
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  windows->Open("main", server.origin() + "/");
  windows->OpenMainWindow(other.origin() + "/", "main", false);
  for (int i = 0; i < 18; ++i) windows->OpenMainWindow(server.origin() + "/", "main", false);
  ASSERT_TRUE(PumpUntil([&] { return mains().size() == 19; }, 60s)) << mains().size();
  // Numbered from main-2, never reusing a number; the refused requests took none.
  EXPECT_NE(windows->Window("main-19"), nullptr);
  std::thread a([&] { windows->OpenMainWindow(server.origin() + "/two", "main", false); });
  std::thread b([&] { windows->OpenMainWindow(server.origin() + "/two", "main", false); });
  a.join();
  b.join();
  ::testing::internal::CaptureStderr();
  PumpUntil([] { return false; }, 1s);
  windows->OpenMainWindow(server.origin() + "/three", "main", false);
  PumpUntil([] { return false; }, 1s);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(mains().size(), 20u);
  EXPECT_NE(said.find("velmo-desktop: not opening another window: 20 are open\n"), std::string::npos) << said;
  for (const auto& label : mains()) EXPECT_FALSE(windows->Committed(label).starts_with(other.origin())) << label;
}

// A window on a server that no longer answers comes back to the shell's
// problem page, remembering where it was; every navigation to the server's
// pages checks it, and an answering server leaves the window alone.
TEST_F(WindowTest, ARemoteServerThatStopsAnsweringTakesTheWindowBack) {
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    if (r.target == "/.well-known/velmo") return testing::FakeAnswer{200, R"({"app":"velmo","version":"2026.12.0"})"};
    return testing::FakeAnswer{200, "<!doctype html><title>Server</title>", "Content-Type: text/html\r\n"};
  });
  auto discoveries = [&] {
    auto all = server.requests();
    return std::ranges::count_if(all, [](const testing::FakeRequest& r) { return r.target == "/.well-known/velmo"; });
  };
  auto originNow = [&] {
    std::lock_guard lock(shell.origin_mu);
    return shell.server_origin;
  };
  windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 30s)) << Title(*windows, "main");

  // Local and answering: checked, and nothing changes.
  shell.prefs.mode = ServerMode::Local;
  windows->AllowServerOrigin("main", server.origin(), server.origin() + "/notes");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main") == server.origin() + "/notes"; }, 30s));
  ASSERT_TRUE(PumpUntil([&] { return discoveries() == 1; }, 30s));
  EXPECT_EQ(windows->Committed("main"), server.origin() + "/notes");

  // Remote and answering: the same.
  shell.prefs.mode = ServerMode::Remote;
  windows->AllowServerOrigin("main", server.origin(), server.origin() + "/notes/2");
  ASSERT_TRUE(PumpUntil([&] { return discoveries() == 2; }, 30s));
  PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(windows->Committed("main"), server.origin() + "/notes/2");
  EXPECT_EQ(originNow(), server.origin());

  // Remote and gone: the window shows the problem, and the page is kept.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  std::string gone = "http://127.0.0.1:" + std::to_string(port);
  windows->AllowServerOrigin("main", gone, gone + "/notes/7?view=list");
  auto shown = [&] {
    const char* uri = webkit_web_view_get_uri(windows->View("main"));
    return std::string(uri ? uri : "");
  };
  ASSERT_TRUE(PumpUntil([&] { return shown() == AppPageUrl("problem=unreachable"); }, 40s)) << shown();
  EXPECT_EQ(originNow(), std::nullopt);
  EXPECT_EQ(LoadStateFile(shell.state_path).resume_path, "/notes/7?view=list");
  PumpUntil([] { return false; }, 500ms);
  Screenshot("remote-server-unreachable");
}

// The shell sends a window's page elsewhere (the sign-in, the shell's own
// page) by replacing it, so Back never returns to the page it took the
// window from; a page that can't run the replacement still gets there.
TEST_F(WindowTest, TheShellReplacesAWindowsPage) {
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    if (r.target == "/.well-known/velmo") return testing::FakeAnswer{200, R"({"app":"velmo","version":"2026.12.0"})"};
    return testing::FakeAnswer{200, "<!doctype html><title>" + r.target + "</title>", "Content-Type: text/html\r\n"};
  });
  FollowServer(server.origin());
  WebKitWebView* view = windows->Open("main", server.origin() + "/first");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "/first"; }, 30s)) << Title(*windows, "main");
  auto history = [&] { return Call(view, "return history.length;").value_or("?"); };

  windows->AllowServerOrigin("main", server.origin(), server.origin() + "/second");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "/second"; }, 30s)) << Title(*windows, "main");
  EXPECT_FALSE(webkit_web_view_can_go_back(view));
  EXPECT_EQ(history(), "1");

  g_main_context_acquire(nullptr);
  auto shown = windows->OpenShellPageWindow(std::nullopt, "problem=unreachable", false);
  g_main_context_release(nullptr);
  EXPECT_EQ(shown, "main");
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main") == AppPageUrl("problem=unreachable"); }, 30s))
      << windows->Committed("main");
  EXPECT_FALSE(webkit_web_view_can_go_back(view));
  EXPECT_EQ(history(), "1");

  // A page without its web process runs no script: the view loads the
  // address itself.
  bool ended = false;
  gulong watch = g_signal_connect(view, "web-process-terminated",
                                  G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                                    *static_cast<bool*>(p) = true;
                                  }),
                                  &ended);
  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(PumpUntil([&] { return ended; }, 30s));
  g_signal_handler_disconnect(view, watch);
  windows->AllowServerOrigin("main", server.origin(), server.origin() + "/third");
  EXPECT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "/third"; }, 30s)) << Title(*windows, "main");
}

// The program itself: a second start hands over to the running shell and
// ends with 0; only one window is there; the first ends on SIGTERM.
TEST(Program, ASecondStartHandsOverAndEnds) {
  testing::TempDir home("velmo-program");
  auto start = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.path.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", home.path.c_str(), 1);
      ::execl(VELMO_DESKTOP_BINARY, VELMO_DESKTOP_BINARY, "/tmp/some file.txt", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  auto windows = [] {
    std::unique_ptr<FILE, decltype(&pclose)> p(::popen("xdotool search --onlyvisible --name '^Welcome to Velmo$' 2>/dev/null", "r"), &pclose);
    int n = 0;
    char line[64];
    while (p && std::fgets(line, sizeof line, p.get())) ++n;
    return n;
  };
  auto exited = [](pid_t pid, std::chrono::milliseconds limit) -> std::optional<int> {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  };
  pid_t first = start();
  auto end = std::chrono::steady_clock::now() + 60s;
  while (windows() < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(200ms);
  ASSERT_EQ(windows(), 1);
  pid_t second = start();
  EXPECT_EQ(exited(second, 20s), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(windows(), 1);
  EXPECT_FALSE(exited(first, 0ms));
  ::kill(first, SIGTERM);
  EXPECT_EQ(exited(first, 30s), 0);
}

}  // namespace
}  // namespace velmo::desktop

// Addresses opened outside go to a default handler of the test's own,
// which writes each one to a file.
void InstallTestOpener() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velmo-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir / "applications");
  fs::path opened = dir / "opened.txt";
  fs::path script = dir / "open.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.native() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(dir / "applications" / "velmo-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script.native()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n";
  std::ofstream(dir / "applications" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=velmo-test-opener.desktop\n"
         "x-scheme-handler/https=velmo-test-opener.desktop\nx-scheme-handler/mailto=velmo-test-opener.desktop\n"
         "x-scheme-handler/tel=velmo-test-opener.desktop\n";
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  ::setenv("XDG_DATA_DIRS", (dir.native() + ":" + (dirs && *dirs ? dirs : "/usr/local/share:/usr/share")).c_str(), 1);
  ::setenv("VELMO_TEST_OPENED", opened.c_str(), 1);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  InstallTestOpener();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
