// The small rules: notification text, ways out, help addresses, account
// names, folder judgement, menu ids, window placement and page scripts.
#include "desktop/rules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "desktop/commands.hpp"
#include "desktop/menu.hpp"
#include "desktop/placement.hpp"
#include "desktop/records.hpp"
#include "desktop/shell.hpp"
#include "desktop/testkit.hpp"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

// The entity case feeds in text that is already escaped: its ampersand is escaped once more,
// because the function treats input as plain text and does not look for existing entities. DEL
// (0x7f) lies above the control range that is dropped and stays.
TEST(Rules, NotificationTextIsEscaped) {
  struct Case {
    // Strings that own their bytes are needed for the case with an embedded NUL. That literal is
    // given its length, 11, since it would otherwise end after "a", and it is split before "f" so
    // that the letter is not read as another hex digit of \x1b.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Team call 42", "Team call 42"},
      {"\"a\" & 'b' <c>", "&quot;a&quot; &amp; &apos;b&apos; &lt;c&gt;"},
      {"&amp;", "&amp;amp;"},
      {std::string("a\0b\bc\vd\fe\x1b" "f", 11), "abcdef"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {"\x7f caf\xc3\xa9 \xf0\x9f\x8e\x89", "\x7f caf\xc3\xa9 \xf0\x9f\x8e\x89"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXmlText(c.in), c.out) << c.in;
}

TEST(Rules, OnlyFourSchemesOpenOutside) {
  for (std::string_view yes : {"https://example.com/a", "http://example.com", "HTTPS://EXAMPLE.COM", "mailto:ann@example.com",
                               "tel:+4912345"})
    EXPECT_TRUE(OpensOutside(yes)) << yes;
  for (std::string_view no : {"data:text/html,hi", "file:///etc/passwd", "ftp://example.com", "blob:https://a/1",
                              "javascript:alert(1)", "velmo-shell://app/index.html", "not an address", ""})
    EXPECT_FALSE(OpensOutside(no)) << no;
}

// The first table covers how a base is built from an origin, the second which addresses count as
// help pages under one fixed origin.
TEST(Rules, HelpAddresses) {
  struct Join {
    std::string_view origin;
    std::optional<std::string> base;
  } joins[] = {
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000/help/"},
      {"http://127.0.0.1:4000/notes?x=1#top", "http://127.0.0.1:4000/help/"},
      {"https://velmo.example.com:443", "https://velmo.example.com/help/"},
      {"HTTPS://Velmo.Example.com", "https://velmo.example.com/help/"},
      {"file:///home/ann", std::nullopt},
      {"127.0.0.1:4000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& j : joins) EXPECT_EQ(JoinHelpPath(j.origin), j.base) << j.origin;

  const std::string_view origin = "http://127.0.0.1:4000";
  struct Page {
    std::string_view address;
    bool help;
  } pages[] = {
      {"http://127.0.0.1:4000/help", true},
      {"http://127.0.0.1:4000/help/", true},
      {"http://127.0.0.1:4000/help/notes/tags?q=1#x", true},
      {"http://127.0.0.1:4000/helpdesk", false},
      {"http://127.0.0.1:4000/Help/", false},
      {"http://127.0.0.1:4000/", false},
      {"http://127.0.0.1:4001/help/", false},
      {"https://127.0.0.1:4000/help/", false},
      {"http://localhost:4000/help/", false},
      {"data:text/html,/help/", false},
  };
  for (const auto& p : pages) EXPECT_EQ(IsHelpUrl(p.address, origin), p.help) << p.address;
  // A default port left out on one side and written on the other still means the same origin, in
  // both directions.
  EXPECT_TRUE(IsHelpUrl("https://velmo.example.com:443/help/a", "https://velmo.example.com"));
  EXPECT_TRUE(IsHelpUrl("https://velmo.example.com/help/a", "https://velmo.example.com:443"));
  // With an origin that has no help base, no address can match.
  EXPECT_FALSE(IsHelpUrl("http://127.0.0.1:4000/help/", "file:///x"));
  // A host name that begins like an IPv4 address is kept whole, along with its port 8443.
  EXPECT_EQ(JoinHelpPath("https://10.0.0.1.nip.io:8443"), "https://10.0.0.1.nip.io:8443/help/");
}

// The second record ends in a no-break space (bytes c2 a0), which must be trimmed like ordinary
// blanks. A blank first field, or one that starts with the comma, leaves the full name empty and
// does not fall back to the login.
TEST(Rules, AccountNamesAreTrimmed) {
  struct Case {
    std::string_view login, gecos;
    AccountNames names;
  } cases[] = {
      {"ann", "Ann Example,Room 1,,", {"Ann Example", "ann"}},
      {"ann", "  Ann Example \xc2\xa0", {"Ann Example", "ann"}},
      {"ann", "   ", {"", "ann"}},
      {"ann", ",Room 1", {"", "ann"}},
      {"", "", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountNamesFrom(c.login, c.gecos), c.names) << c.gecos;
  // This reads the real account, so the user running the test needs an entry in the system's
  // account database.
  EXPECT_FALSE(ReadAccountNames().account_name.empty());
  // U+2028 and U+3000 lie outside ASCII, so a trim limited to ASCII blanks would leave them in
  // place.
  EXPECT_EQ(TrimmedText("\u2028 x \u3000"), "x");
  EXPECT_EQ(TrimmedText(" \t\n"), std::nullopt);
}

// The value is a pointer because an unset variable arrives as null. Anything not accepted falls
// back to the built-in endpoint; accepted values lose their trailing slashes but keep their letter
// case.
TEST(Rules, ErrorReportEndpoint) {
  const std::string builtin(kDefaultReportsEndpoint);
  struct Case {
    const char* value;
    std::string endpoint;
  } cases[] = {
      {nullptr, builtin},
      {"", builtin},
      {"/", builtin},
      {"https://reports.example.com/base//", "https://reports.example.com/base"},
      {"http://localhost:9000/r/", "http://localhost:9000/r"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://LOCALHOST:9000", "http://LOCALHOST:9000"},
      {"http://192.168.1.5:9000", builtin},
      {"http://[::1]:9000", builtin},
      {"http://localhost.example.com", builtin},
      {"https://ann@reports.example.com", builtin},
      {"https://:secret@reports.example.com", builtin},
      {"ftp://reports.example.com", builtin},
      {"file:///tmp/x", builtin},
      {"reports.example.com", builtin},
  };
  // Streaming a null char pointer is undefined, so the unset case prints a substitute label.
  for (const auto& c : cases) EXPECT_EQ(ErrorReportsEndpoint(c.value), c.endpoint) << (c.value ? c.value : "(unset)");
}

// In the third case "panic: " starts at offset 2 and "fatal error: " at 15, so the text from 15 on
// is kept; the fourth case has the order reversed, with offsets 17 and 0. A marker need not begin
// a line, as "x panic: only" shows.
TEST(Rules, CrashReportMessage) {
  struct Case {
    std::string_view tail, message;
  } cases[] = {
      {"", "exit code: 3"},
      {" \n\t\n", "exit code: 3"},
      {"a\npanic: one\nb\nfatal error: two\nc", "fatal error: two\nc"},
      {"fatal error: two\npanic: one\n", "panic: one\n"},
      {"x panic: only", "panic: only"},
      {"no marker here\n", "no marker here\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CrashReportMessage(c.tail, "exit code: 3"), c.message) << c.tail;
}

TEST(Rules, TheStoppedServerIsStillTheCurrentOne) {
  Prefs local;
  local.mode = ServerMode::Local;
  Prefs chosen = local;
  // The trailing slash is deliberate input: the stopped folder is later given as "/data/notes" and
  // must still match.
  chosen.data_folder = "/data/notes/";
  Prefs remote;
  remote.mode = ServerMode::Remote;
  const std::optional<std::string> o = "http://127.0.0.1:4000";
  // Each false case breaks one condition: letter case of the folder, port of the origin, a missing
  // origin, a ".." that is compared as written and not resolved, or remote mode.
  struct Case {
    const Prefs* prefs;
    std::optional<std::string> origin;
    std::string_view folder, stoppedOrigin;
    bool current;
  } cases[] = {
      {&local, o, "/home/ann/.local/share/velmo", "http://127.0.0.1:4000", true},
      {&local, o, "/home/ann//.local/./share/velmo/", "http://127.0.0.1:4000", true},
      {&local, o, "/home/ann/.local/share/Velmo", "http://127.0.0.1:4000", false},
      {&local, o, "/home/ann/.local/share/velmo", "http://127.0.0.1:4001", false},
      {&local, std::nullopt, "/home/ann/.local/share/velmo", "http://127.0.0.1:4000", false},
      {&chosen, o, "/data/notes", "http://127.0.0.1:4000", true},
      {&chosen, o, "/data/other/../notes", "http://127.0.0.1:4000", false},
      {&remote, o, "/home/ann/.local/share/velmo", "http://127.0.0.1:4000", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsCurrentLocalServer(*c.prefs, "/home/ann/.local/share/velmo", c.origin, c.folder, c.stoppedOrigin), c.current)
        << c.folder << " " << c.stoppedOrigin;
}

TEST(Folders, TheWriteProbeNeitherFollowsNorReusesAName) {
  testing::TempDir dir{"velmo-probe"};
  fs::path folder = dir.path / "notes";
  fs::create_directories(folder);
  // A link named as a fixed probe would be, pointing at a file elsewhere,
  // and a leftover probe of that name.
  fs::path victim = dir.path / "precious.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // folder is inspected.
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, folder / (".velmo-write-test-" + std::to_string(::getpid())));
  // The second name is the first with "0" appended, so a probe that tries a numbered variant of
  // the fixed name also meets an existing file.
  std::ofstream(folder / (".velmo-write-test-" + std::to_string(::getpid()) + "0")) << "";
  FolderStatus st = InspectFolderStatus(folder);
  EXPECT_EQ(st.state, FolderState::Other);
  // A probe opened through the link would have truncated or overwritten this text.
  EXPECT_EQ(testing::Slurp(victim), "keep me");
  // The two entries are the link and the leftover created above. A third would be a probe left
  // behind; fewer would mean that an existing entry was deleted.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << "the probe is removed";

  // A read-only folder holding a database cannot be written.
  fs::path ro = dir.path / "ro";
  fs::create_directories(ro);
  std::ofstream(ro / "velmo.db") << "";
  ::chmod(ro.c_str(), 0555);
  // Root may write despite mode 0555, so the expectation holds for ordinary users only. The mode
  // is set back to 0755 afterwards so that the folder's contents can be removed again.
  if (::geteuid() != 0) {
    EXPECT_EQ(InspectFolderStatus(ro).state, FolderState::Unwritable);
  }
  ::chmod(ro.c_str(), 0755);
  // A link named velmo.db is not the database.
  fs::path linked = dir.path / "linked";
  fs::create_directories(linked);
  // The link leads to an existing file, so a check that follows links would take it for a
  // database.
  fs::create_symlink(ro / "velmo.db", linked / "velmo.db");
  EXPECT_EQ(InspectFolderStatus(linked).state, FolderState::Other);
}

// Covers folders under the cloud clients' roots, including folders that do not exist yet and one
// reached through a link.
TEST(Folders, SyncedFolders) {
  testing::TempDir dir{"velmo-sync"};
  const fs::path home = dir.path / "home";
  fs::create_directories(home / "Dropbox");
  fs::create_directories(dir.path / "elsewhere");
  // The link lies outside the home folder but leads into Dropbox, so its path text alone does not
  // show that it is synced. The variables that follow are set or cleared so that the tester's own
  // environment cannot change the results.
  fs::create_directory_symlink(home / "Dropbox", dir.path / "elsewhere" / "link");
  ::unsetenv("OneDriveConsumer");
  ::unsetenv("OneDriveCommercial");
  ::setenv("OneDrive", (dir.path / "od").c_str(), 1);
  // "Dropboxes" merely starts with a root's name and must not match. "Box" counts although the
  // folder was never created. Without a home folder nothing is reported as synced, not even a
  // folder under the OneDrive variable.
  struct Case {
    fs::path folder;
    std::optional<fs::path> home;
    bool synced;
  } cases[] = {
      {home / "Dropbox" / "not-yet", home, true},
      {dir.path / "elsewhere" / "link" / "notes", home, true},
      {home / "Dropboxes", home, false},
      {home / "Box", home, true},
      {dir.path / "od" / "Notes", home, true},
      {dir.path / "od" / "Notes", std::nullopt, false},
      {home / "Dropbox" / "x", std::nullopt, false},
      {home / "Documents", home, false},
  };
  for (const auto& c : cases) EXPECT_EQ(InspectFolderStatus(c.folder, c.home).synced, c.synced) << c.folder;
  ::setenv("OneDrive", "", 1);
  // An empty variable counts as unset, so the folder that was synced a moment ago no longer is.
  EXPECT_FALSE(InspectFolderStatus(dir.path / "od" / "Notes", home).synced);
  ::unsetenv("OneDrive");
  // State and sync are separate answers: this folder is missing, yet the table above expects it to
  // be synced.
  EXPECT_EQ(InspectFolderStatus(home / "Dropbox" / "not-yet", home).state, FolderState::Missing);
}

TEST(Menu, PageIdsAndShellIds) {
  // The "text-size:" id has 40 characters after the colon, the longest value accepted here; the
  // long "theme:" id in the next list has 41 and is refused.
  for (std::string_view yes :
       {"theme:a", "text-size:Ab-_012345678901234567890123456789012345", "accent:blue", "pin-note", "edit-list",
        "delete-document", "settings", "sign-out", "search", "go-me", "upload-pdfs", "show-list", "keyboard-shortcuts"})
    EXPECT_TRUE(IsPageMenuId(yes)) << yes;
  // The list mixes malformed values (empty, a blank, a dot, a second colon), wrong letter case, a
  // trailing blank, and well-formed ids that are not page ids, such as "quit" and
  // "desktop-settings".
  for (std::string_view no :
       {"theme:", "theme:a2345678901234567890123456789012345678901", "theme:a b", "theme:a.b", "Theme:a", "theme:a:b",
        "about", "quit", "reload", "back", "zoom_in", "new_window", "desktop-settings", "paste_plain", "close", "help",
        "Settings", "settings ", "theme"})
    EXPECT_FALSE(IsPageMenuId(no)) << no;
  // Ties the two lists together: a record action whose id the page filter refused would fail here.
  for (std::string_view id : RecordActionIds()) EXPECT_TRUE(IsPageMenuId(id)) << id;
  EXPECT_EQ(RecordActionIds().size(), 18u);

  auto menus = MenuDefinition();
  // An ASSERT, because the lines below index menus up to 6 and must not run on a shorter list.
  ASSERT_EQ(menus.size(), 7u);
  std::vector<std::string_view> titles;
  for (const auto& m : menus) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string_view>{"Velmo", "File", "Edit", "View", "Go", "Window", "Help"}));
  // get_if gives null when the entry is of another kind, so the pointer is asserted before use.
  // The lookup goes by position: moving the third entry of the first menu breaks this check.
  auto* settings = std::get_if<PageItem>(&menus[0].entries[2]);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->label, "Settings\u2026");
  auto* help = std::get_if<ShellItem>(&menus[6].entries[0]);
  ASSERT_TRUE(help);
  EXPECT_EQ(help->accelerator, "Shift+CmdOrCtrl+/");

  // Modifiers keep their order, letters become lower case, digits stay, and punctuation turns into
  // a key name, so "CmdOrCtrl+," gives "<Control>comma". An unknown modifier gives no accelerator.
  struct Acc {
    std::string_view in;
    std::optional<std::string> gtk;
  } accs[] = {
      {"CmdOrCtrl+,", "<Control>comma"},   {"CmdOrCtrl+Q", "<Control>q"},
      {"Alt+Shift+CmdOrCtrl+V", "<Alt><Shift><Control>v"}, {"Shift+CmdOrCtrl+/", "<Shift><Control>slash"},
      {"CmdOrCtrl+[", "<Control>bracketleft"}, {"CmdOrCtrl+=", "<Control>equal"},
      {"CmdOrCtrl+-", "<Control>minus"},   {"CmdOrCtrl+0", "<Control>0"},
      {"Meta+Q", std::nullopt},
  };
  for (const auto& a : accs) EXPECT_EQ(GtkAccelerator(a.in), a.gtk) << a.in;
}

TEST(Placement, MainWindowOrder) {
  // Deliberately out of order and mixed with near misses: "main-", "main-1a", "Main" and
  // "mainframe" must not count as main windows.
  std::vector<std::string> open = {"main-10", "main-11", "settings", "main", "main-9", "main-2", "help", "main-",
                                   "main-1a", "Main", "mainframe", "main-007"};
  using V = std::vector<std::string>;
  // Numbers sort by value, so main-2 precedes main-10, where plain text order would reverse them.
  // "main-007" is accepted but comes after main-11.
  EXPECT_EQ(MainWindowOrder(open, "main", {}), (V{"main", "main-2", "main-9", "main-10", "main-11", "main-007"}));
  // The second argument names the window to put first; the others keep their order behind it.
  EXPECT_EQ(MainWindowOrder(open, "main-9", {}), (V{"main-9", "main", "main-2", "main-10", "main-11", "main-007"}));
  // A preferred window that is not open is ignored, and the names in the third argument are left
  // out of the result.
  EXPECT_EQ(MainWindowOrder(open, "main-99", {"main-2"}), (V{"main", "main-9", "main-10", "main-11", "main-007"}));
  EXPECT_EQ(MainWindowOrder({"settings"}, "main", {}), V{});
}

// The argument is the number already open: 19 still allows the twentieth, and 20 refuses the next.
TEST(Placement, TheTwentiethMainWindowIsTheLast) {
  const struct {
    std::size_t open;
    bool refused;
  } cases[] = {{0, false}, {19, false}, {20, true}, {21, true}};
  for (const auto& c : cases) {
    auto line = WindowLimitRefusal(c.open);
    EXPECT_EQ(line.has_value(), c.refused) << c.open;
    if (line) {
      // The line states the limit, so it still says 20 when 21 are open.
      EXPECT_EQ(*line, "velmo-desktop: not opening another window: 20 are open");
    }
  }
}

TEST(Placement, SavedAndRestoredGeometry) {
  const WindowState before{100, 50, 1280, 800, false};
  EXPECT_EQ(SavedWindowState(std::nullopt, {{100, 50, 1280, 800}, false}), before);
  // With the flag set, the earlier bounds are kept and only the flag changes, so 1920 by 1080 does
  // not replace 1280 by 800. The next check has no earlier state and must take the measured
  // bounds.
  EXPECT_EQ(SavedWindowState(before, {{0, 0, 1920, 1080}, true}), (WindowState{100, 50, 1280, 800, true}));
  EXPECT_EQ(SavedWindowState(std::nullopt, {{0, 0, 1920, 1080}, true}), (WindowState{0, 0, 1920, 1080, true}));
  // Once the flag is clear, the new measurement replaces the old state completely.
  EXPECT_EQ(SavedWindowState(WindowState{100, 50, 1280, 800, true}, {{30, 40, 900, 700}, false}),
            (WindowState{30, 40, 900, 700, false}));

  // Two monitors side by side, covering x from 0 to 1919 and from 1920 to 3199. Right and bottom
  // edges are exclusive, so x 3200 and y 1080 are outside.
  const Rect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    double x, y;
    bool kept;
  } cases[] = {{0, 0, true}, {1919, 1079, true}, {1920, 10, true}, {3200, 10, false}, {-1, 10, false}, {10, 1080, false}};
  // Only the top left corner has to lie on a monitor: at 1919, 1079 nearly the whole window is
  // beyond the first one, and it is still kept.
  for (const auto& c : cases)
    EXPECT_EQ(RestorableWindowState(WindowState{c.x, c.y, 800, 600, false}, monitors).has_value(), c.kept) << c.x << "," << c.y;
  EXPECT_FALSE(RestorableWindowState(before, {}));
  // A saved size of 200 by 300 is raised to the minimum of 375 by 500.
  EXPECT_EQ(MainWindowSize({40, 60, 200, 300, false}), (std::pair<double, double>{375, 500}));
}

TEST(Placement, CascadedWindows) {
  const Rect screen{0, 0, 1920, 1080};
  auto m = [](Rect g) { return Measured{g, false}; };
  // A new window is offset by 24 in both directions and shrunk to fit: from 700, 300 it starts at
  // 724, 324 and keeps 1920 - 724 = 1196 by 1080 - 324 = 756. From 1600, 700 just 296 by 356 would
  // remain, so it returns to the monitor's corner at full size. A flagged or absent source gives a
  // centred window: (1920 - 1280) / 2 = 320 and (1080 - 800) / 2 = 140.
  struct Case {
    std::optional<Measured> source;
    std::optional<Rect> monitor;
    WindowState out;
  } cases[] = {
      {m({100, 50, 1280, 800}), screen, {124, 74, 1280, 800}},
      {m({700, 300, 1280, 800}), screen, {724, 324, 1196, 756}},
      {m({1600, 700, 1280, 800}), screen, {0, 0, 1280, 800}},
      {Measured{{100, 50, 1280, 800}, true}, screen, {320, 140, 1280, 800}},
      {std::nullopt, screen, {320, 140, 1280, 800}},
      {std::nullopt, Rect{0, 0, 1024, 768}, {0, 0, 1024, 768}},
      {std::nullopt, std::nullopt, {0, 0, 1280, 800}},
      {m({3000, 100, 800, 600}), Rect{1920, 0, 1920, 1080}, {3024, 124, 800, 600}},
      {m({5000, 5000, 800, 600}), std::nullopt, {5024, 5024, 800, 600}},
  };
  for (const auto& c : cases) {
    WindowState got = CascadedWindowState(c.source, c.monitor);
    EXPECT_EQ(got, c.out) << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

TEST(Placement, SettingsWindow) {
  // A requested pane beats the remembered one, even when it is "general" and yields the bare
  // route. Unknown or wrongly cased names also yield the bare route, and the check flag leads to
  // updates whatever pane was asked for.
  struct Route {
    std::optional<std::string> pane;
    bool check;
    std::optional<std::string> remembered;
    std::string route;
  } routes[] = {
      {std::nullopt, false, std::nullopt, "settings"},
      {std::nullopt, false, "screenshots", "settings/screenshots"},
      {std::nullopt, false, "quick_entry", "settings"},
      {"updates", false, "screenshots", "settings/updates"},
      {"Updates", false, std::nullopt, "settings"},
      {"general", false, "updates", "settings"},
      {"screenshots", true, std::nullopt, "settings/updates&check"},
  };
  for (const auto& r : routes) EXPECT_EQ(SettingsRouteAtOpen(r.pane, r.check, r.remembered), r.route) << r.pane.value_or("-");
  EXPECT_EQ(SettingsRoute(std::nullopt, false), std::nullopt) << "an open window only takes the focus";
  EXPECT_EQ(SettingsRoute("updates", true), "settings/updates&check");

  // The height is 780 where it fits. On a 600 high area 33 is taken off, giving 567; on a 300 high
  // area the result is 300 and not 267.
  EXPECT_EQ(SettingsHeight(Rect{0, 0, 2560, 1440}), 780);
  EXPECT_EQ(SettingsHeight(Rect{0, 0, 1000, 600}), 567);
  EXPECT_EQ(SettingsHeight(Rect{0, 0, 800, 300}), 300);
  EXPECT_EQ(SettingsHeight(std::nullopt), 780);
  const Rect work{0, 0, 1920, 1040};
  // The window is centred on its parent: x is 100 + 640 - 475 = 265 and y is 50 + 400 - 390 = 60.
  EXPECT_EQ(SettingsPosition({100, 50, 1280, 800}, 780, work), (Point{265, 60}));
  // Centring would give y 910 and run past the bottom edge at 1040, so the window moves up to 227,
  // again leaving 33 free.
  EXPECT_EQ(SettingsPosition({100, 900, 1280, 800}, 780, work), (Point{265, 1040 - 780 - 33}));
  // Centring gives y -690, which is held at 0, while x is not limited and stays at -275. The top
  // limit applies without a work area too.
  EXPECT_EQ(SettingsPosition({100, -400, 200, 200}, 780, work), (Point{-275, 0}));
  EXPECT_EQ(SettingsPosition({100, -400, 200, 200}, 780, std::nullopt), (Point{-275, 0}));
}

TEST(Scripts, StringsZoomAndPageScripts) {
  // The expected text is two literals because a raw string cannot hold the \xc3\xa9 escapes. The
  // outer quotes belong to the result, and UTF-8 bytes pass unescaped.
  EXPECT_EQ(ScriptString("a\"b\\c\b\t\n\f\r\x01\x1f\xc3\xa9"), R"("a\"b\\c\b\t\n\f\r\u0001\u001f)" "\xc3\xa9\"");
  // At most two decimals are published, without trailing zeros. Zero, negative and non-finite
  // values become 1. The double nearest to 1.005 lies slightly below it, so it rounds to 1.
  struct Zoom {
    double in;
    std::string out;
  } zooms[] = {{1, "1"},       {1.1, "1.1"}, {0.5, "0.5"}, {1.25, "1.25"}, {0.3333, "0.33"}, {2, "2"},
               {0, "1"},       {-2, "1"},    {std::numeric_limits<double>::quiet_NaN(), "1"},
               {std::numeric_limits<double>::infinity(), "1"}, {1.005, "1"}};
  for (const auto& z : zooms) EXPECT_EQ(PublishedZoom(z.in), z.out) << z.in;
  // Object.assign adds the shell object to an existing window.velmo, so members the page has
  // already put there survive.
  EXPECT_EQ(ShellObjectScript(false, 1),
            "window.velmo = Object.assign(window.velmo || {}, { shell: { kind: \"desktop\", os: \"linux\", fullscreen: false, "
            "zoom: 1, desktopSettings: true, windows: true } });");
  // The update is guarded, so a page without the shell object ignores it, and shellChanged is
  // called only after both fields are set.
  EXPECT_EQ(PushShellStateScript(true, 1.1),
            "if (window.velmo && window.velmo.shell) { window.velmo.shell.fullscreen = true; window.velmo.shell.zoom = 1.1; "
            "window.velmo.shellChanged && window.velmo.shellChanged(); }");
  // The quote, backslash and line feed arrive escaped, so the id stays one string argument and
  // cannot end the call early.
  EXPECT_EQ(SendMenuToPage("a\"b\\\n"),
            R"(window.velmo && typeof window.velmo.menu === 'function' && window.velmo.menu("a\"b\\\n"))");
  EXPECT_EQ(NavigateScript(R"(http://127.0.0.1:4000/a"b\c)"), R"(location.replace("http://127.0.0.1:4000/a\"b\\c"))");
}

}  // namespace
}  // namespace velmo::desktop
