// The commands without a display: names, arguments and their refusals,
// and each command's rules against a desk that records what it was asked.
#include "desktop/commands.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/fakehttp.hpp"
#include "desktop/pages.hpp"
#include "desktop/permissions.hpp"
#include "desktop/testkit.hpp"

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;

// Going from name to command and back to the same name holds MatchCommand and Name together.
// Adding a command to one of them alone, or swapping two names of equal length, fails here. The
// ASSERT also protects the later loop, which dereferences MatchCommand's answer without looking at
// it.
TEST(Commands, EveryNameSelectsItsCommandAndNothingElseMatches) {
  for (std::string_view name : kShellCommands) {
    auto c = MatchCommand(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(Name(*c), name);
  }
  // Near misses chosen against a matcher that branches on length first: "open_helq" is as long as
  // "open_help" and differs only in its last character, and "Quit" differs from "quit" only in
  // case. Trailing blanks are not trimmed, and the empty name must find no branch.
  for (std::string_view name : {"", "qui", "get_pref", "Quit", "quit ", "pause_screenshot_shortcut",
                                "plugin:event|listen", "choose_screenshot_folderx", "open_helq"})
    EXPECT_FALSE(MatchCommand(name)) << name;
  // The count pins how many commands run on the delivering thread. Moving a command to or from a
  // worker changes it, so a change to RunsAtOnce has to be made here as well.
  int atOnce = 0;
  for (std::string_view name : kShellCommands) atOnce += RunsAtOnce(*MatchCommand(name));
  EXPECT_EQ(atOnce, 6);
}

TEST(Commands, ArgumentsAreReadKeyByKeyWithTheBridgesTexts) {
  struct Case {
    std::string json;
    bool bytes;
    std::string want;  // "=" and the value, or the failure
  };
  // A `want` that ends in ": " fixes only the opening of the failure and leaves the JSON reader's
  // own wording free. The bytes case has a perfectly good `url` in its JSON, so the flag alone
  // must cause the refusal.
  const Case cases[] = {
      {"{}", false, "invalid args `url` for command `test_server`: command test_server missing required key url"},
      {R"({"url":5})", false, "invalid args `url` for command `test_server`: "},
      {R"({"url":null})", false, "invalid args `url` for command `test_server`: "},
      {R"({"other":1,"url":"a b"})", false, "=a b"},
      {R"({"url":"x"})", true,
       "invalid args `url` for command `test_server`: command test_server expected a value for key url but the IPC "
       "call used a bytes payload"},
      {"[]", false, "invalid args `url` for command `test_server`: "},
  };
  for (const auto& c : cases) {
    Args a("test_server", c.json, c.bytes);
    auto got = a.Text("url");
    // The "=" in front keeps a value that was read apart from a failure text, so one string
    // comparison covers both outcomes.
    std::string text = got ? "=" + *got : got.error();
    EXPECT_TRUE(text.starts_with(c.want)) << c.json << " gave " << text;
    // The prefix comparison alone would accept a failure that stops right after the colon, so the
    // open-ended cases also need some detail behind it.
    if (!got && c.want.ends_with(": ")) {
      EXPECT_GT(text.size(), c.want.size()) << "no detail for " << c.json;
    }
  }
  // Optional texts: missing and null are none.
  for (std::string json : {"{}", R"({"page":null})"}) {
    auto page = Args("open_help", json).OptionalText("page");
    ASSERT_TRUE(page) << json;
    EXPECT_FALSE(*page) << json;
  }
  // Only a missing key or null counts as none. A value of the wrong type is still a failure, which
  // makes the outer `expected` false, and the text "true" is not taken for a boolean.
  EXPECT_FALSE(Args("open_help", R"({"page":1})").OptionalText("page"));
  EXPECT_FALSE(Args("open_settings", R"({"check":"true"})").Bool("check"));
  // Comparing the `expected` with `true` directly also fails when it holds an error, so no
  // separate check is needed before it.
  EXPECT_EQ(Args("open_settings", R"({"check":true})").Bool("check"), true);
}

// The comparison is exact, with no tolerance, so the rounding matters: 1.1 + 0.1 is
// 1.2000000000000002 in a double and 0.7 + 0.1 is 0.7999999999999999, and both must come out as
// the literals 1.2 and 0.8. At the ends, 3.0 would go to 3.1 and 0.5 to 0.4, and the clamp brings
// them back to 3.0 and 0.5.
TEST(Commands, ZoomIsClampedThenRoundedToOneDecimal) {
  struct Case {
    const char* action;
    double from, to;
  };
  const Case cases[] = {
      {"zoom_in", 2.6, 2.7}, {"zoom_in", 2.9, 3.0}, {"zoom_in", 3.0, 3.0},   {"zoom_in", 1.1, 1.2},
      {"zoom_in", 0.7, 0.8}, {"zoom_out", 0.5, 0.5}, {"zoom_out", 0.6, 0.5}, {"zoom_reset", 2.3, 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(NextZoom(c.action, c.from), c.to) << c.action << " " << c.from;
}

TEST(Commands, ServerPathsStayOnTheServer) {
  const std::string origin = "http://127.0.0.1:4000";
  struct Case {
    std::string path;
    std::optional<std::string> address;
  };
  // A path must begin with one slash. "//host/x" would name another host, and URL parsers read a
  // backslash in an http address as a slash, so "/\host" would do the same. Control characters are
  // refused as well, including DEL and U+0085 in its two UTF-8 bytes. Dot segments are resolved
  // rather than refused, and those above the root are dropped: "/../../x" becomes "/x".
  const Case cases[] = {
      {"/notes", origin + "/notes"},
      {"/a/../b?x=1#y", origin + "/b?x=1#y"},
      {"/", origin + "/"},
      {"/a b", origin + "/a%20b"},
      {"/caf\xC3\xA9", origin + "/caf%C3%A9"},
      {"notes", {}},
      {"", {}},
      {"//host/x", {}},
      {"/\\host", {}},
      {"/a\\b", {}},
      {"/a\nb", {}},
      {"/a\xC2\x85", {}},
      {"/a\x7F", {}},
      {"/../../x", origin + "/x"},
  };
  for (const auto& c : cases) {
    auto got = ServerPathAddress(origin, c.path);
    std::string text = got ? *got : "refused: " + got.error();
    // The `+` binds tighter than `?:`, so the path is appended on the refusal side only. The
    // refusal quotes the path exactly as it came, control characters included.
    EXPECT_EQ(text, c.address ? *c.address : "refused: not a path on the server: " + c.path) << c.path;
  }
}

// The check flag wins over the section, since a check is shown on the updates pane: "screenshots"
// with the flag still gives "settings/updates&check". Section names are case-sensitive, and one
// without a route of its own falls back to plain "settings". Only no section together with no
// check gives none, which lets an open window stay where it is.
TEST(Commands, SettingsRoutes) {
  EXPECT_EQ(SettingsRoute("screenshots", true), "settings/updates&check");
  EXPECT_EQ(SettingsRoute(std::nullopt, true), "settings/updates&check");
  EXPECT_EQ(SettingsRoute("updates", false), "settings/updates");
  EXPECT_EQ(SettingsRoute("screenshots", false), "settings/screenshots");
  EXPECT_EQ(SettingsRoute("quick_entry", false), "settings");
  EXPECT_EQ(SettingsRoute("Updates", false), "settings");
  EXPECT_EQ(SettingsRoute(std::nullopt, false), std::nullopt);
}

TEST(Commands, FolderDialogsStartWhereTheOwnerWouldLook) {
  testing::TempDir dir("velmo-dialogs");
  fs::path notes = dir.path / "Notes";
  Prefs p;
  // The folder is named here but not created until later, so the first two expectations see a
  // saved data folder that is missing while its parent exists.
  p.data_folder = notes;
  // Nothing on disk: the data folder's parent for both.
  EXPECT_EQ(DialogStart(FolderDialog::Notes, p, dir.path / "default", std::nullopt), dir.path);
  EXPECT_EQ(DialogStart(FolderDialog::Backup, p, dir.path / "default", std::nullopt), dir.path);
  fs::create_directories(dir.path / "Notes Backups");
  fs::create_directories(notes);
  // Once the folders exist they are preferred to the parent: the notes dialog starts in the data
  // folder itself, the backup dialog in "Notes Backups" beside it.
  EXPECT_EQ(DialogStart(FolderDialog::Notes, p, dir.path / "default", std::nullopt), notes);
  EXPECT_EQ(DialogStart(FolderDialog::Backup, p, dir.path / "default", std::nullopt), dir.path / "Notes Backups");
  // A deleted backup folder: the data folder's parent, not the backup's.
  p.backup_folder = dir.path / "elsewhere" / "gone";
  // "Notes Backups" still exists at this point and is passed over: once a backup folder is saved,
  // even one that is gone, the fallback goes straight to the data folder's parent.
  EXPECT_EQ(DialogStart(FolderDialog::Backup, p, dir.path / "default", std::nullopt), dir.path);
  // At the root there is no parent.
  Prefs root;
  // std::filesystem gives "/" as the parent of "/", yet the expected start here is the empty path,
  // so the root has to be told apart from an ordinary folder.
  root.data_folder = fs::path("/");
  EXPECT_EQ(DialogStart(FolderDialog::Backup, root, "/", std::nullopt), fs::path());
  // Screenshots: the saved folder even when gone, else the home's Desktop.
  EXPECT_EQ(DialogStart(FolderDialog::Screenshots, p, dir.path, std::nullopt), fs::path());
  // Neither "/home/o" nor its Desktop is created by the test. Unlike the notes and backup starts,
  // this one is given without regard to what is on disk.
  EXPECT_EQ(DialogStart(FolderDialog::Screenshots, p, dir.path, fs::path("/home/o")), fs::path("/home/o/Desktop"));
  p.screenshots.folder = dir.path / "gone";
  EXPECT_EQ(DialogStart(FolderDialog::Screenshots, p, dir.path, fs::path("/home/o")), dir.path / "gone");
}

// A desk that records what the commands ask of the windows.
struct FakeDesk : Desk {
  // One log for all windows work, in call order, which lets a test check sequence as well as
  // content. MainWindows and PageOf are questions and leave no entry. The vector has no lock, so
  // calls that append to it must not overlap.
  std::vector<std::string> asked;
  std::vector<std::string> mains = {"main"};
  // PageOf looks pages up with operator[], so a label no test has set answers the empty string,
  // which is how Desk says that a window shows no page.
  std::map<std::string, std::string> pages;
  // Left unset, the folder dialog acts as if the owner had cancelled it.
  std::optional<fs::path> chosen;
  bool hidden = false;
  std::optional<fs::path> ChooseFolder(const std::string& label, const std::string& title, const fs::path& start) override {
    asked.push_back("choose " + label + " " + title + " " + start.native());
    return chosen;
  }
  void OpenSettings(const std::optional<std::string>& section, bool check) override {
    asked.push_back("settings " + section.value_or("-") + (check ? " check" : ""));
  }
  void CloseSettings() override { asked.push_back("close settings"); }
  void ShowHelp(const std::optional<std::string>& page) override { asked.push_back("help " + page.value_or("-")); }
  void OpenMainWindow(const std::string& address, const std::string& from, bool behind) override {
    asked.push_back("window " + address + " from " + from + (behind ? " behind" : ""));
  }
  std::vector<std::string> MainWindows() override { return mains; }
  std::string PageOf(const std::string& label) override { return pages[label]; }
  // fmt prints the shortest text that reads back as the same double, so an unrounded factor would
  // appear as "zoom 1.2000000000000002" and fail the comparison with "zoom 1.2".
  void SetZoom(double f) override { asked.push_back(fmt::format("zoom {}", f)); }
  void Reload(const std::string& label) override { asked.push_back("reload " + label); }
  bool ShowHiddenMainWindow() override {
    // Logged only when there was a window to show, so an entry means a window came up and not
    // merely that the command asked.
    if (hidden) asked.push_back("show hidden");
    return hidden;
  }
  void ExitPrompt() override { asked.push_back("exit prompt"); }
  void Exit() override { asked.push_back("exit"); }
  void Reveal(const fs::path& p) override { asked.push_back("reveal " + p.native()); }
  void CloseQuickWindow(const std::string& label) override { asked.push_back("close " + label); }
  bool typing = false;
  bool UnsavedTypingAllows(const std::vector<std::string>& labels, std::string_view title, std::string_view,
                           std::string_view, bool quick) override {
    // Each label brings its own leading blank, which gives entries such as "typing? main main-2
    // +quick Switch anyway?". The message and the button text are not recorded, so no test here
    // notices a change to them.
    std::string all;
    for (auto& l : labels) all += " " + l;
    asked.push_back("typing?" + all + (quick ? " +quick " : " ") + std::string(title));
    // `typing` stands for an owner who chose to keep the unsaved text, hence the negation: true in
    // Desk's answer means go on.
    return !typing;
  }
  // ShowShellPage is not overridden, and its default calls this method. Both requests therefore
  // leave the same entry, and the screen fragment cannot be told from the log.
  void BackToShellPage() override { asked.push_back("shell page"); }
};

// Members are destroyed in reverse order, so the shell goes before the fake report server, and the
// server before the counter and status its handler reads through `this`. Keep `reports` declared
// after those two and before `shell`.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::HomeShell(shell, dir.path, reports.origin());
    // A version without a "-beta" part makes this a release build. Tests of beta behaviour replace
    // it before they run their command.
    shell.version = "2026.11.1";
  }
  // Calls RunCommand directly on the test's thread, without the bridge, its permission check or
  // the choice between thread and worker. `name` must be a known command, because the lookup is
  // dereferenced unchecked. `page` is empty unless a test cares which page the caller shows.
  Reply Run(std::string_view name, std::string args = "{}", std::string label = "main", std::string page = "") {
    return RunCommand(shell, desk, Call{label, page, *MatchCommand(name), std::move(args)});
  }
  // Replies and rejections are both JSON, so a rejected sentence keeps its quotes: `rejected "path
  // doesn't exist"`. A refused settings change shows up as an object after the same word.
  std::string Out(const Reply& r) { return r ? *r : "rejected " + r.error(); }
  testing::TempDir dir{"velmo-commands"};
  std::atomic<int> reportsPosted{0};
  int reportStatus = 201;
  testing::FakeHTTP reports{[this](const testing::FakeRequest&) {
    // Counted before the answer is chosen, so a report the server turns away with 503 or 404
    // counts too. The counter is atomic because handler calls may overlap when several reports are
    // sent at once.
    ++reportsPosted;
    return testing::FakeAnswer{reportStatus, "{}"};
  }};
  Shell shell;
  FakeDesk desk;
};

TEST_F(CommandTest, ShellActionsTakeOnlyTheirEightNames) {
  // Identifiers are compared as they stand, without folding case or swapping separators: "zoom_in"
  // is taken with an underscore and "desktop-settings" with a hyphen, while "zoom-in" is refused.
  // The refusal comes before the desk is asked for anything.
  for (std::string id : {"Zoom_In", "zoom-in", "back", "settings", "help", ""})
    EXPECT_EQ(Out(Run("shell_action", R"({"id":")" + id + "\"}")), "rejected \"no shell action " + id + "\"");
  EXPECT_TRUE(desk.asked.empty());

  shell.zoom = 1.1;
  EXPECT_EQ(Out(Run("shell_action", R"({"id":"zoom_in"})")), "null");
  EXPECT_EQ(shell.zoom, 1.2);
  Run("shell_action", R"({"id":"updates"})", "settings");
  Run("shell_action", R"({"id":"desktop-settings"})");
  // The quit action goes through the exit prompt, which asks about unsaved typing. The `quit`
  // command, tested further down, ends the run loop directly.
  Run("shell_action", R"({"id":"quit"})");
  Run("shell_action", R"({"id":"reload"})", "quick-entry");
  // With no main window left, reload still succeeds but has nothing to act on. That is why the six
  // actions run from the zoom onwards leave only five entries.
  desk.mains.clear();
  Run("shell_action", R"({"id":"reload"})", "quick-entry");
  EXPECT_EQ(desk.asked, (std::vector<std::string>{"zoom 1.2", "settings updates check", "settings -", "exit prompt",
                                                  "reload main"}));
}

TEST_F(CommandTest, NewWindowOpensOnlyBesideAServerPage) {
  shell.server_origin = "http://127.0.0.1:4000";
  // The shell's own page is not a server page, so a new window has nothing to open beside it and
  // the action passes without a request to the desk.
  desk.pages["main"] = AppPageUrl();
  Run("shell_action", R"({"id":"new_window"})");
  EXPECT_TRUE(desk.asked.empty());
  desk.pages["main"] = "http://127.0.0.1:4000/notes?x=1";
  // The caller is a quick window, yet the address and the placement come from the main window. The
  // page is passed on whole, its query included.
  Run("shell_action", R"({"id":"new_window"})", "quick-entry");
  desk.pages["main"] = "";
  // With no page showing and a main window hidden, the action brings that window back instead of
  // opening another one.
  desk.hidden = true;
  Run("shell_action", R"({"id":"new_window"})", "quick-entry");
  EXPECT_EQ(desk.asked,
            (std::vector<std::string>{"window http://127.0.0.1:4000/notes?x=1 from main", "show hidden"}));
}

TEST_F(CommandTest, OpenWindowAtIsAServerMainWindowsOwn) {
  const std::string page = "http://127.0.0.1:4000/today";
  // The same sentence answers three different failings: first the shell knows no server origin,
  // then the caller is a quick window, then the page is on port 4001 while the server is on 4000.
  // An origin has to match in its port too.
  EXPECT_EQ(Out(Run("open_window_at", R"({"path":"/notes","behind":false})", "main", page)),
            "rejected \"open_window_at is an app window's, on the server\"");
  shell.server_origin = "http://127.0.0.1:4000";
  EXPECT_EQ(Out(Run("open_window_at", R"({"path":"/notes","behind":false})", "quick-entry", page)),
            "rejected \"open_window_at is an app window's, on the server\"");
  EXPECT_EQ(Out(Run("open_window_at", R"({"path":"/notes","behind":false})", "main", "http://127.0.0.1:4001/x")),
            "rejected \"open_window_at is an app window's, on the server\"");
  EXPECT_EQ(Out(Run("open_window_at", R"({"path":"notes","behind":false})", "main-2", page)),
            "rejected \"not a path on the server: notes\"");
  // `behind` has no default. Leaving it out is an argument failure and not a false.
  EXPECT_TRUE(Out(Run("open_window_at", R"({"path":"/notes"})", "main", page)).starts_with("rejected \"invalid args `behind`"));
  EXPECT_EQ(Out(Run("open_window_at", R"({"path":"/notes","behind":true})", "main-2", page)), "null");
  // A single entry shows that none of the refused calls got as far as opening a window.
  EXPECT_EQ(desk.asked, (std::vector<std::string>{"window http://127.0.0.1:4000/notes from main-2 behind"}));
}

TEST_F(CommandTest, SettingsAndHelpWindows) {
  // The check replaces the requested pane before the desk hears of it, so "screenshots" with the
  // flag arrives as "updates". Without the flag the pane passes through as given, even
  // "quick_entry", for which SettingsRoute has no route of its own.
  Run("open_settings", R"({"pane":"screenshots","check":true})");
  Run("open_settings", R"({"pane":null,"check":false})");
  Run("open_settings", R"({"pane":"quick_entry","check":false})");
  Run("open_desktop_settings");
  Run("close_settings");
  Run("open_help");
  Run("open_help", R"({"page":null})");
  // Unknown keys in the arguments are ignored, so the extra member does not spoil the call.
  Run("open_help", R"({"page":"notes/pins","extra":1})");
  EXPECT_EQ(desk.asked, (std::vector<std::string>{"settings updates check", "settings -", "settings quick_entry",
                                                  "settings -", "close settings", "help -", "help -",
                                                  "help notes/pins"}));
}

TEST_F(CommandTest, RevealingAFile) {
  fs::path file = dir.path / "report.pdf";
  std::ofstream(file) << "x";
  EXPECT_EQ(Out(Run("show_in_finder", R"({"path":""})")), "rejected \"cannot make an empty path absolute\"");
  EXPECT_EQ(Out(Run("show_in_finder", R"({"path":")" + (dir.path / "gone.pdf").native() + "\"}")),
            "rejected \"path doesn't exist\"");
  // The root exists, so it passes the check that refused the missing file, and is then turned down
  // because there is no folder to show it in.
  EXPECT_EQ(Out(Run("show_in_finder", R"({"path":"/"})")), "rejected \"Path doesn't have a parent: /\"");
  EXPECT_EQ(Out(Run("show_in_finder", R"({"path":")" + file.native() + "\"}")), "null");
  // The working directory belongs to the whole process, so it is put back right after the call. An
  // EXPECT that fails does not leave the test, so the restore runs either way. The relative name
  // must reach the desk as the same absolute path as the call before it.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  EXPECT_EQ(Out(Run("show_in_finder", R"({"path":"report.pdf"})")), "null");
  fs::current_path(cwd);
  EXPECT_EQ(desk.asked, (std::vector<std::string>{"reveal " + file.native(), "reveal " + file.native()}));
}

TEST_F(CommandTest, InspectingAndChoosingFolders) {
  EXPECT_EQ(Out(Run("inspect_folder", R"({"path":")" + (dir.path / "none").native() + "\"}")),
            R"({"state":"missing","synced":false})");
  EXPECT_TRUE(Out(Run("inspect_folder", "{}")).starts_with("rejected \"invalid args `path` for command `inspect_folder`"));
  EXPECT_EQ(Out(Run("choose_folder")), "null");  // cancelled
  fs::create_directories(dir.path / "picked");
  desk.chosen = dir.path / "picked";
  // The path goes into the expected JSON unescaped, which works as long as the temporary folder's
  // path has no quotes, backslashes or control characters.
  std::string p = (dir.path / "picked").native();
  EXPECT_EQ(Out(Run("choose_backup_folder")),
            R"({"path":")" + p + R"(","display":")" + p + R"(","folder":{"state":"empty","synced":false}})");
  // A screenshot folder is answered with its path alone, without the `folder` state that comes
  // with a backup folder.
  EXPECT_EQ(Out(Run("choose_screenshot_folder")), R"({"path":")" + p + R"(","display":")" + p + R"("})");
  // An ASSERT, since the lines below index into the log. Three entries also show that inspecting a
  // folder asks the desk nothing.
  ASSERT_EQ(desk.asked.size(), 3u);
  // The default data folder is "data" inside the temporary folder and was never created, so the
  // dialog starts at its parent.
  EXPECT_EQ(desk.asked[0], "choose main Choose a Notes Folder " + dir.path.native());
  EXPECT_EQ(desk.asked[1], "choose main Choose a Backup Folder " + dir.path.native());
}

TEST_F(CommandTest, PrefsSnapshotAndErrorReportChoice) {
  std::string got = Out(Run("get_prefs"));
  std::string def = (dir.path / "data").native();
  // The snapshot is compared as text, which pins the order of its members as well as their values.
  // The account details in the middle depend on the machine, so the beginning and the end are
  // checked separately.
  EXPECT_TRUE(got.starts_with(R"({"mode":null,"data_folder":null,"default_data_folder":{"path":")" + def +
                              R"(","display":")" + def + R"("},"backup_folder":null,"server_url":null,"version":"2026.11.1","user":{)"))
      << got;
  EXPECT_TRUE(got.ends_with(R"(,"os":"linux","error_reports":false,"error_reports_forced":false})")) << got;
  // The account's full name, or nothing when it records none.
  for (auto [full, user] : {std::pair{"Ada Lovelace", R"({"name":"Ada Lovelace","username":"ada"})"},
                            std::pair{"", R"({"name":"","username":"ada"})"}}) {
    // `user_names` stands in for the system's account lookup and gives the username first, then
    // the full name. An empty full name stays empty in the snapshot instead of falling back to the
    // username.
    shell.user_names = [full] { return std::pair<std::string, std::string>("ada", full); };
    EXPECT_NE(Out(Run("get_prefs")).find(R"("user":)" + std::string(user) + ","), std::string::npos) << full;
  }
  shell.user_names = UserNames;

  // The owner a local start makes is named the same way.
  for (std::string full : {"Ada Lovelace", ""}) {
    shell.user_names = [full] { return std::pair<std::string, std::string>("ada", full); };
    NewOwner o = LocalOwner(shell);
    EXPECT_EQ(o.name, full);
    EXPECT_EQ(o.username, "ada");
  }
  shell.user_names = UserNames;

  // Remote mode on a release build: the shell's own choice, in the state file.
  shell.prefs.mode = ServerMode::Remote;
  // The reply is the choice now in force, not null. In remote mode it goes to the state file,
  // which the next line reads back from disk.
  EXPECT_EQ(Out(Run("set_error_reports", R"({"on":true})")), "true");
  EXPECT_TRUE(LoadStateFile(shell.state_path).error_reports);
  EXPECT_TRUE(Out(Run("get_prefs")).ends_with(R"("error_reports":true,"error_reports_forced":false})"));
  // A beta build always sends them, and refuses to change that.
  shell.version = "2026.11.1-beta.2";
  EXPECT_EQ(Out(Run("set_error_reports", R"({"on":false})")), "rejected \"Beta releases always send error reports.\"");
  EXPECT_EQ(Out(Run("set_error_reports", R"({"on":true})")), "rejected \"Beta releases always send error reports.\"");
  // Even with a stored false, a beta build's snapshot must say that reports are on and forced.
  shell.prefs.error_reports = false;
  EXPECT_TRUE(Out(Run("get_prefs")).ends_with(R"("error_reports":true,"error_reports_forced":true})"));
  // Local mode without a running server.
  shell.prefs.mode = ServerMode::Local;
  // In local mode the choice is the server's to keep, so without a running server there is nowhere
  // to put the change and the command refuses.
  EXPECT_EQ(Out(Run("set_error_reports", R"({"on":true})")), "rejected \"Velmo's server isn't running.\"");
  // Nothing stored yet: the beta test; a stored answer wins over it.
  EXPECT_TRUE(Out(Run("get_prefs")).ends_with(R"("error_reports":true,"error_reports_forced":true})"));
  // The first member is whether reports are on, the second whether that is forced. Both are false
  // here although the build is a beta, which shows that the server's last known answer outranks
  // the version test.
  shell.server_reports = ServerReports{false, false};
  EXPECT_TRUE(Out(Run("get_prefs")).ends_with(R"("error_reports":false,"error_reports_forced":false})"));
  // A failed write leaves the settings as they were.
  shell.version = "2026.11.1";
  shell.prefs.mode = ServerMode::Remote;
  // Putting a plain file where the shell's folder was makes the write of the state file fail
  // whatever the permissions are. The system's reason follows the sentence, so only the beginning
  // is compared.
  fs::remove_all(shell.home);
  std::ofstream(shell.home) << "a file where the folder belongs";
  auto refused = Run("set_error_reports", R"({"on":true})");
  EXPECT_TRUE(Out(refused).starts_with("rejected \"Couldn't save the setting: ")) << Out(refused);
  EXPECT_FALSE(shell.prefs.error_reports);
}

TEST_F(CommandTest, TestReportsOnlyFromABetaBuild) {
  EXPECT_EQ(Out(Run("send_test_report")), "rejected \"Only beta releases send test reports.\"");
  EXPECT_EQ(reportsPosted, 0);
  shell.version = "2026.11.1-beta.2";
  EXPECT_EQ(Out(Run("send_test_report")), "null");
  // The status decides the word in brackets: 503 is an outcome worth another try and gives Retry,
  // 404 gives Dropped. With the 201 before them that makes three posts, and the refused call on
  // the release build adds none.
  reportStatus = 503;
  EXPECT_EQ(Out(Run("send_test_report")), "rejected \"The test report wasn't sent (Retry).\"");
  reportStatus = 404;
  EXPECT_EQ(Out(Run("send_test_report")), "rejected \"The test report wasn't sent (Dropped).\"");
  EXPECT_EQ(reportsPosted, 3);
}

// While a start holds the server record and exchanges the error-report
// choice with the server, the snapshot answers from the stored choice
// without waiting for that exchange.
TEST_F(CommandTest, PrefsSnapshotDoesNotWaitOnAnExchangeUnderWay) {
  shell.prefs.mode = ServerMode::Local;
  shell.server_reports = ServerReports{false, true};
  // Declared before the locks on purpose. A future from std::async waits for its task when
  // destroyed, and locals go in reverse order, so a failing ASSERT frees both locks first.
  // Declared after them, it would wait forever on a call stuck behind a lock this thread still
  // holds.
  std::future<std::string> answer;
  std::unique_lock slot(shell.slot_mu);
  std::unique_lock exchange(shell.reports_mu);
  // std::launch::async guarantees a thread of its own. A deferred call would run only inside
  // `get`, and `wait_for` would report `deferred` instead of `ready`.
  answer = std::async(std::launch::async, [&] { return Out(Run("get_prefs")); });
  // Generous: the answer needs no server and no other thread.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(answer.get().ends_with(R"("error_reports":false,"error_reports_forced":true})"));
}

// Test reports asked for at the same time each build their own report.
TEST_F(CommandTest, TestReportsAskedTogetherEachGoOut) {
  shell.version = "2026.11.1-beta.2";
  constexpr int kCalls = 8;
  // Sized before the threads start, so each one writes only its own element and nothing is
  // reallocated under them. The results are read after every join.
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) calls.emplace_back([&, i] { got[i] = Out(Run("send_test_report")); });
  for (auto& t : calls) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "null");
  EXPECT_EQ(reportsPosted, kCalls);
}

TEST_F(CommandTest, QuitAndTheQuickWindows) {
  // While an update is under way, quit still answers null but neither marks the shell as exiting
  // nor reaches the desk. That is why the log below holds one "exit" for two calls.
  shell.updating = true;
  EXPECT_EQ(Out(Run("quit")), "null");
  EXPECT_FALSE(shell.exiting);
  shell.updating = false;
  EXPECT_EQ(Out(Run("quit")), "null");
  EXPECT_TRUE(shell.exiting);
  Run("close_quick_entry", "{}", "quick-entry");
  Run("close_quick_sort", "{}", "quick-sort");
  EXPECT_EQ(desk.asked, (std::vector<std::string>{"exit", "close quick-entry", "close quick-sort"}));
}

TEST_F(CommandTest, QuickEntryAndScreenshotSettingsSayUnavailable) {
  // Gives the default screenshot folder its base, "/home/o/Desktop". The folder need not exist for
  // the snapshot to name it.
  shell.owner_home = fs::path("/home/o");
  EXPECT_EQ(Out(Run("get_quick_entry")),
            R"({"available":false,"shortcut":"Ctrl+Alt+Super+KeyT","shortcut_problem":null,"note_shortcut":"Ctrl+Alt+Super+KeyN","note_shortcut_problem":null,"search_shortcut":"Ctrl+Alt+Super+KeyK","search_shortcut_problem":null})");
  std::string shots = Out(Run("get_screenshots"));
  EXPECT_TRUE(shots.starts_with(R"({"available":false,"shortcut":"Shift+Super+Digit6","shortcut_problem":null,"save_to_folder":false,"folder":null,"default_folder":{"path":"/home/o/Desktop")"))
      << shots;

  // Where the session lets the shell take system-wide shortcuts, quick
  // entry is there; screenshots stay off (the shell takes none).
  shell.system_shortcuts = true;
  EXPECT_TRUE(Out(Run("get_quick_entry")).starts_with(R"({"available":true,"shortcut":"Ctrl+Alt+Super+KeyT",)"));
  EXPECT_TRUE(Out(Run("get_screenshots")).starts_with(R"({"available":false,)"));
}

TEST_F(CommandTest, TestServerNeedsItsAddress) {
  EXPECT_EQ(Out(Run("test_server")),
            "rejected \"invalid args `url` for command `test_server`: command test_server missing required key url\"");
  // Answers at the well-known path alone and with 404 elsewhere, so the check passes only if the
  // address is cut down to its origin before that path is added.
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    if (r.target == "/.well-known/velmo") return testing::FakeAnswer{200, R"({"app":"velmo","version":"2026.12.0"})"};
    return testing::FakeAnswer{404, "{}"};
  });
  // The address arrives with blanks around it and a path behind it. The reply gives back the bare
  // origin, which is the form the shell would go on to use.
  EXPECT_EQ(Out(Run("test_server", R"({"url":"  )" + server.origin() + R"(/some/path "})")),
            R"({"ok":true,"url":")" + server.origin() + R"(","version":"2026.12.0","plain_http":true,"local_or_tailnet":true})");
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

TEST(Commands, ShortcutTexts) {
  // Function keys may stand alone or with Shift only; the other keys here each have Ctrl, Alt or
  // Super.
  for (std::string_view ok : {"Shift+Super+Digit6", "Ctrl+Alt+Super+KeyT", "F5", "F20", "Shift+F1", "Alt+Space",
                              "Ctrl+BracketRight"})
    EXPECT_TRUE(ParseShortcut(ok)) << ok;
  // Each text breaks one rule: modifiers out of order, Shift as the only modifier, a function key
  // outside 1 to 20 or with a leading zero, a repeated modifier, wrong case, an empty piece
  // between or after plus signs, or a key that is not on the list, such as Tab.
  for (std::string_view bad : {"Super+Shift+Digit6", "Shift+Digit6", "Digit6", "F21", "F0", "F05", "Ctrl+Ctrl+KeyA",
                               "ctrl+KeyA", "Ctrl+Keya", "Ctrl+", "Ctrl++KeyA", "", "Ctrl+KeyAB", "Alt+Tab"})
    EXPECT_FALSE(ParseShortcut(bad)) << bad;
}

TEST_F(CommandTest, QuickEntryShortcutsAreCheckedThenSaved) {
  auto set = [&](std::string settings) { return Out(Run("set_quick_entry", R"({"settings":)" + settings + "}")); };
  EXPECT_EQ(set(R"({"shortcut":"KeyT"})"),
            "rejected {\"detail\":\"Use a shortcut with \u2318, \u2303 or \u2325, such as \u2303\u2325\u2318T.\",\"error\":\"invalid\",\"field\":\"shortcut\"}");
  // The clash is with a default that nobody has saved: "Shift+Super+Digit6" is the screenshot
  // shortcut out of the box. The check therefore has to run against the settings in force, not
  // only against the members sent.
  EXPECT_EQ(set(R"({"note_shortcut":"Shift+Super+Digit6"})"),
            "rejected {\"detail\":\"That\u2019s the screenshot shortcut. Record a different one.\",\"error\":\"invalid\",\"field\":\"note_shortcut\"}");
  // The member the owner changed is refused, naming the one that has the keys.
  EXPECT_EQ(set(R"({"search_shortcut":"Ctrl+Alt+Super+KeyT"})"),
            "rejected {\"detail\":\"That\u2019s the new task shortcut. Record a different one.\",\"error\":\"invalid\",\"field\":\"search_shortcut\"}");
  // A value that cannot be read as the record is an argument failure, written as a plain sentence.
  // The object with `detail`, `error` and `field` is kept for settings that could be read but not
  // accepted.
  EXPECT_TRUE(set("5").starts_with("rejected \"invalid args `settings` for command `set_quick_entry`: ")) << set("5");
  EXPECT_EQ(LoadStateFile(shell.state_path), Prefs{});  // nothing saved by a refusal

  // Set beforehand to show that a successful save also ends the pause.
  shell.shortcuts_paused = true;
  // The array gives the task, note and search shortcuts in that order. Blanks around a shortcut
  // are trimmed, and both null and a text of nothing but blanks mean no shortcut.
  EXPECT_EQ(set(R"([" Ctrl+Alt+KeyQ ", null, "  "])"),
            R"({"available":false,"shortcut":"Ctrl+Alt+KeyQ","shortcut_problem":null,"note_shortcut":null,"note_shortcut_problem":null,"search_shortcut":null,"search_shortcut_problem":null})");
  EXPECT_FALSE(shell.shortcuts_paused);
  EXPECT_EQ(LoadStateFile(shell.state_path).quick_entry.shortcut, "Ctrl+Alt+KeyQ");
  EXPECT_EQ(Out(Run("pause_shortcuts", R"({"paused":true})")), "null");
  EXPECT_TRUE(shell.shortcuts_paused);
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

TEST_F(CommandTest, UpdateSettingsAreKeptWhileTheUpdaterIsUnavailable) {
  // The whole record is spelled out, so a member added, renamed or moved fails here. Checking for
  // updates gives the same record as reading it while the updater is unavailable.
  std::string want =
      R"({"version":"2026.11.1","channel":"stable","automatic":true,"can_update":false,"state":"unavailable","latest_version":null,"progress":null,"notes_url":null,"checked_at":null,"error":null,"error_detail":null,"replaced":false,"updated_from":null})";
  EXPECT_EQ(Out(Run("get_updates")), want);
  EXPECT_EQ(Out(Run("check_updates")), want);
  // The last three digits are dropped on output: 1765800000 seconds is 20437 days and 43200
  // seconds, which is noon exactly.
  shell.prefs.last_check_at = 1765800000123;  // milliseconds
  EXPECT_NE(Out(Run("get_updates")).find(R"("checked_at":"2025-12-15T12:00:00Z")"), std::string::npos);
  // The channel may come as an object with one null member as well as a plain string. Here the
  // channel really changes from stable to beta, and that clears the time of the last check set
  // above.
  std::string got = Out(Run("set_update_prefs", R"({"prefs":{"channel":{"beta":null},"automatic":false}})"));
  EXPECT_TRUE(got.starts_with(R"({"version":"2026.11.1","channel":"beta","automatic":false,)")) << got;
  EXPECT_NE(got.find(R"("checked_at":null)"), std::string::npos) << got;  // a new channel is due a check
  Prefs saved = LoadStateFile(shell.state_path);
  EXPECT_EQ(saved.channel, Channel::Beta);
  EXPECT_FALSE(saved.automatic_updates);
  EXPECT_TRUE(Out(Run("set_update_prefs", R"({"prefs":{"channel":"nightly"}})"))
                  .starts_with("rejected \"invalid args `prefs` for command `set_update_prefs`: "));
  // A repeated member is refused outright rather than letting the last one win.
  EXPECT_TRUE(Out(Run("set_update_prefs", R"({"prefs":{"automatic":true,"automatic":false}})")).starts_with("rejected"));
  EXPECT_EQ(Out(Run("restart_to_update")), R"({"ok":false,"reason":"not_ready"})");
}

// The update settings also come as an array: automatic, then the channel.
TEST_F(CommandTest, UpdateSettingsComeAsAnObjectOrAShortArray) {
  struct Case {
    std::string prefs;
    std::string want;  // channel and automatic as stored after the call, or "rejected"
  };
  // The cases share one shell and build on each other, so their order matters. A missing or null
  // member keeps the stored value: `[true]` still says beta because the first case stored it, and
  // `[]` repeats the result of the case before. The refused arrays have one element too many, the
  // two members swapped, or an unknown channel.
  const Case cases[] = {
      {R"([false,"beta"])", "beta false"},
      {R"([true])", "beta true"},
      {R"([null,"stable"])", "stable true"},
      {R"([])", "stable true"},
      {R"([null,null])", "stable true"},
      {R"({"automatic":false})", "stable false"},
      {R"([true,{"beta":null}])", "beta true"},
      {R"([true,"beta",1])", "rejected"},
      {R"(["beta",true])", "rejected"},
      {R"([true,"nightly"])", "rejected"},
      {R"("beta")", "rejected"},
  };
  for (const auto& c : cases) {
    std::string got = Out(Run("set_update_prefs", R"({"prefs":)" + c.prefs + "}"));
    Prefs saved = LoadStateFile(shell.state_path);
    std::string stored = std::string(saved.channel == Channel::Beta ? "beta" : "stable") + " " +
                         (saved.automatic_updates ? "true" : "false");
    if (c.want == "rejected") {
      EXPECT_TRUE(got.starts_with("rejected \"invalid args `prefs` for command `set_update_prefs`: ")) << c.prefs << ": " << got;
    } else {
      EXPECT_TRUE(got.starts_with(R"({"version":)")) << c.prefs << ": " << got;
      EXPECT_EQ(stored, c.want) << c.prefs;
    }
  }
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

TEST_F(CommandTest, ApplyingPreferencesChecksAsksStoresThenReturnsToTheShellPage) {
  auto apply = [&](std::string prefs, std::string label = "settings") {
    return Out(Run("apply_prefs", R"({"prefs":)" + prefs + "}", label));
  };
  // A blank address could be read but not accepted, so the refusal is the object that names its
  // field. A missing mode, two checks below, fails as an argument instead.
  EXPECT_EQ(apply(R"({"mode":"remote","server_url":"  "})"),
            R"(rejected {"detail":"Enter the server's address.","error":"invalid","field":"server_url"})");
  EXPECT_EQ(apply(R"({"mode":"local","data_folder":"notes"})"),
            "rejected {\"detail\":\"Choose a folder with Change\u2026.\",\"error\":\"invalid\",\"field\":\"data_folder\"}");
  EXPECT_TRUE(apply(R"({"data_folder":null})").starts_with("rejected \"invalid args `prefs` for command `apply_prefs`: "));
  EXPECT_TRUE(desk.asked.empty());  // a refusal asks nothing

  // From a main window the other main windows are asked too; a cancel
  // applies nothing.
  desk.mains = {"main", "main-2"};
  desk.typing = true;
  // Called from "main", so only the other main window and the quick windows are asked, as the
  // first log entry below shows. The owner's cancel is an ordinary answer with `ok` false, not a
  // rejection.
  EXPECT_EQ(apply(R"({"mode":"remote","server_url":"velmo.example"})", "main"),
            R"({"ok":false,"reason":"holds_typing_cancelled"})");
  EXPECT_EQ(LoadStateFile(shell.state_path), Prefs{});
  EXPECT_EQ(shell.prefs.mode, std::nullopt);

  desk.typing = false;
  // Set in memory before the switch to show what outlives it: the remembered ports are written
  // along with the new mode, while the page to resume belongs to the old server and is cleared.
  shell.prefs.ports["/somewhere"] = 4100;
  shell.prefs.resume_path = "/notes";
  EXPECT_EQ(apply(R"({"mode":"remote","server_url":"velmo.example"})"), R"({"ok":true})");
  Prefs saved = LoadStateFile(shell.state_path);
  EXPECT_EQ(saved.mode, ServerMode::Remote);
  // An address typed without a scheme is stored with https.
  EXPECT_EQ(saved.server_url, "https://velmo.example");
  EXPECT_EQ(saved.resume_path, std::nullopt);
  EXPECT_EQ(saved.ports.at("/somewhere"), 4100);  // the saved ports stay
  // The second question comes from the Settings window, so both main windows are named. The return
  // to the shell page comes before Settings closes.
  EXPECT_EQ(desk.asked, (std::vector<std::string>{"typing? main-2 +quick Switch anyway?",
                                                  "typing? main main-2 +quick Switch anyway?", "shell page",
                                                  "close settings"}));
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

TEST_F(CommandTest, ScreenshotSettingsAreCheckedThenSaved) {
  auto set = [&](std::string settings) { return Out(Run("set_screenshots", R"({"settings":)" + settings + "}")); };
  struct Case {
    std::string settings, field;
  };
  // "Ctrl+Alt+Super+KeyN" is the default shortcut for a quick note, so the clash check works in
  // this direction too. A relative folder is refused even when saving to a folder is off, and at
  // least one destination must stay on.
  const Case refused[] = {
      {R"({"shortcut":"Digit6"})", "shortcut"},
      {R"({"shortcut":"Ctrl+Alt+Super+KeyN"})", "shortcut"},
      {R"({"folder":""})", "folder"},
      {R"({"folder":"shots","save_to_folder":false})", "folder"},
      {R"({"save_to_folder":false,"clipboard":false,"library":false})", "destinations"},
  };
  for (const auto& c : refused) {
    std::string got = set(c.settings);
    EXPECT_TRUE(got.starts_with("rejected {\"detail\":")) << got;
    EXPECT_TRUE(got.ends_with("\"error\":\"invalid\",\"field\":\"" + c.field + "\"}")) << c.settings << " " << got;
  }
  // Stricter than comparing the settings: no refusal may have created the state file at all.
  EXPECT_FALSE(std::filesystem::exists(shell.state_path));
  // The folder has to be absolute but need not exist yet. Turning the library off is allowed
  // because saving to the folder remains as a destination.
  std::string got = set(R"({"shortcut":"  Ctrl+Shift+Digit5 ","folder":"/nowhere/yet","save_to_folder":true,"library":false})");
  EXPECT_TRUE(got.starts_with(R"({"available":false,"shortcut":"Ctrl+Shift+Digit5","shortcut_problem":null,"save_to_folder":true,"folder":{"path":"/nowhere/yet")"))
      << got;
  Prefs saved = LoadStateFile(shell.state_path);
  EXPECT_EQ(saved.screenshots.shortcut, "Ctrl+Shift+Digit5");
  EXPECT_EQ(saved.screenshots.folder, std::filesystem::path("/nowhere/yet"));
  EXPECT_FALSE(saved.screenshots.library);
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

TEST_F(CommandTest, SetUpReadsItsOwnerBeforeAnythingStarts) {
  EXPECT_EQ(Out(Run("set_up", R"({"dataFolder":null})")),
            "rejected \"invalid args `owner` for command `set_up`: command set_up missing required key owner\"");
  // `dataFolder` is left out here and the failure is still about `owner`, so only the owner is
  // required. Left in with the wrong type, as in the next call, `dataFolder` is refused by its own
  // name.
  EXPECT_TRUE(Out(Run("set_up", R"({"owner":{"name":5}})")).starts_with("rejected \"invalid args `owner` for command `set_up`: "));
  EXPECT_TRUE(Out(Run("set_up", R"({"dataFolder":7,"owner":{}})")).starts_with("rejected \"invalid args `dataFolder`"));
  // A well-formed call reaches the set-up itself, which answers a record.
  std::string got = Out(Run("set_up", R"({"owner":{"name":"Ada","username":"ada","time_zone":"UTC","error_reports":false}})"));
  // Only the start of the record is compared, so the test holds whether the set-up itself succeeds
  // or fails on the machine running it.
  EXPECT_TRUE(got.starts_with(R"({"ok":)")) << got;
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

// `T` is the settings record as Prefs stores it. Whether `saved` holds a value decides which half
// of the check runs, and `refusal` is read only when it is empty.
template <class T>
struct SettingsCase {
  std::string settings;
  std::optional<T> saved;  // as stored, when the call succeeds
  std::string refusal;     // else the reader's words in the argument failure
};

// Both settings records come as an object of named members or as an array
// of the members in order, the missing ones at their defaults; any other
// value is refused as the record.
TEST_F(CommandTest, SettingsComeAsAnObjectOrTheirMembersInOrder) {
  // `member` is a pointer to the part of Prefs under test, which lets one check serve both
  // commands. The whole stored record is compared, so a member the call left out is checked as
  // well.
  auto check = [&](const std::string& command, const auto& cases, auto member) {
    for (const auto& c : cases) {
      std::string got = Out(Run(command, R"({"settings":)" + c.settings + "}"));
      if (c.saved) {
        EXPECT_TRUE(got.starts_with(R"({"available":false,)")) << c.settings << ": " << got;
        EXPECT_EQ(LoadStateFile(shell.state_path).*member, *c.saved) << c.settings;
      } else {
        EXPECT_TRUE(got.starts_with("rejected \"invalid args `settings` for command `" + command + "`: ")) << got;
        // The reader's words are looked for anywhere in the failure, so text around them may vary.
        EXPECT_NE(got.find(c.refusal), std::string::npos) << c.settings << ": " << got;
      }
    }
  };
  // An explicit null removes the shortcut, which is not the same as leaving it out: `[null]` must
  // store this record, while `[]` stores the defaults with their shortcut.
  ScreenshotSettings noShortcut;
  noShortcut.shortcut.reset();
  const ScreenshotSettings every{"Ctrl+Shift+KeyS", true, fs::path("/shots"), true, false, AfterScreenshot::Open};
  // Unlike the update settings, nothing carries over from one case to the next: `[]` comes after
  // records with other values and still stores plain defaults. A seventh element is refused even
  // when it is null, and null is no value for a boolean member.
  const SettingsCase<ScreenshotSettings> shots[] = {
      {R"(["Ctrl+Shift+KeyS",true,"/shots",true,false,"open"])", every, ""},
      {R"(["Ctrl+Shift+KeyS",true,"/shots",true,false,{"open":null}])", every, ""},
      {R"([null])", noShortcut, ""},
      {R"([])", ScreenshotSettings{}, ""},
      {R"(["Ctrl+Shift+KeyS",true,"/shots",true,false,"open",null])", std::nullopt,
       "invalid length 7, expected fewer elements in array"},
      {R"("Ctrl+Shift+KeyS")", std::nullopt, "cannot read string as struct Settings"},
      {R"(true)", std::nullopt, "cannot read bool as struct Settings"},
      {R"({"after":"later"})", std::nullopt, "unknown variant `later`, expected one of `nothing`, `open`, `quick_sort`"},
      {R"({"shortcut":6})", std::nullopt, "cannot read number as a string"},
      {R"({"library":null})", std::nullopt, "cannot read null as a boolean"},
      {R"({"clipboard":true,"clipboard":false})", std::nullopt, "duplicate field `clipboard`"},
  };
  check("set_screenshots", shots, &Prefs::screenshots);

  using Q = QuickEntrySettings;
  // `Q{}` supplies the default note and search shortcuts for the array that gives only the first,
  // while three nulls leave no shortcut at all. A fourth element is one too many.
  const SettingsCase<Q> quick[] = {
      {R"([null,null,null])", Q{std::nullopt, std::nullopt, std::nullopt}, ""},
      {R"(["Ctrl+Alt+KeyQ"])", Q{"Ctrl+Alt+KeyQ", Q{}.note_shortcut, Q{}.search_shortcut}, ""},
      {R"(["Ctrl+Alt+KeyQ",null,null,null])", std::nullopt, "invalid length 4, expected fewer elements in array"},
      {R"("Ctrl+Alt+KeyQ")", std::nullopt, "cannot read string as struct Settings"},
      {R"({"note_shortcut":5})", std::nullopt, "cannot read number as a string"},
  };
  check("set_quick_entry", quick, &Prefs::quick_entry);
}

}  // namespace
}  // namespace velmo::desktop
