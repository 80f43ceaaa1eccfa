/*
 * Tests the page rules, mostly as tables of input and wanted result, each run by one loop that
 * prints the failing input. The load tracking test drives a real Shell through a sequence of page
 * events, with hooks that record their calls and threads that wait on the server page signal; its
 * steps build on one another, so their order matters. The download test works on real files in a
 * temporary folder.
 */
#include "desktop/pages.hpp"

#include <thread>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/testkit.hpp"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

// Pins the exact text of the shell's address and which addresses count as its own. The near misses
// differ from it in one part each: a port, a host, user info.
TEST(Pages, TheShellsOwnPage) {
  EXPECT_EQ(AppPageUrl(), "velmo-shell://app/index.html");
  EXPECT_EQ(AppPageUrl(""), "velmo-shell://app/index.html");
  EXPECT_EQ(AppPageUrl("settings"), "velmo-shell://app/index.html#settings");
  EXPECT_EQ(AppPageUrl("problem=unreachable"), "velmo-shell://app/index.html#problem=unreachable");
  EXPECT_EQ(AppPageUrl("a b"), "velmo-shell://app/index.html#a%20b");
  struct Case {
    std::string_view address;
    bool own;
  } cases[] = {
      {"velmo-shell://app/index.html#settings", true}, {"velmo-shell://app/", true},
      {"velmo-shell://app:1/", false},                 {"velmo-shell://other/", false},
      {"velmo-shell://x@app/", false},                 {"http://127.0.0.1:4000/", false},
      {"not an address", false},
  };
  // The address is added to the message because the loop gives the same source position for each
  // case.
  for (const auto& c : cases) EXPECT_EQ(IsAppOrigin(c.address), c.own) << c.address;
}

// Every navigation of a window's page, by the window and what the shell
// is connected to.
TEST(Pages, WhereAWindowsNavigationsGo) {
  // `none` stands for a shell with no server connected, which changes the answer for the same
  // address: the server's own page is then Outside for a main window, and the shell's page may
  // load.
  const std::optional<std::string> server = "http://127.0.0.1:4000", none;
  // Names that begin like an IPv4 address are names.
  const std::optional<std::string> byAddress = "https://192.168.1.20", byName = "https://10.0.0.1.nip.io";
  using N = Navigation;
  struct Case {
    std::string_view label, address;
    // A reference to one of the optionals above, so these must outlive the table.
    const std::optional<std::string>& origin;
    // True for the window that shows the shell's page. "main-2" with false is refused that page
    // even though no server is connected.
    bool shellPageWindow;
    Navigation want;
  } cases[] = {
      {"main", "http://127.0.0.1:4000/notes?x=1", server, false, N::ServerPage},
      {"main-3", "HTTP://127.0.0.1:4000", server, false, N::ServerPage},
      {"main", "blob:http://127.0.0.1:4000/5f1c", server, false, N::ServerPage},
      {"main", "http://127.0.0.1:4001/", server, false, N::Outside},
      {"main", "http://localhost:4000/", server, false, N::Outside},
      {"main", "https://127.0.0.1:4000/", server, false, N::Outside},
      {"main", "https://other.example/read", server, false, N::Outside},
      {"main", "mailto:ann@example.com", server, false, N::Outside},
      {"main", "file:///etc/hostname", server, false, N::Outside},
      {"main", "velmo-shell://app/index.html#settings", server, true, N::Refuse},
      {"main", "about:blank", server, false, N::Load},
      {"main", "data:text/html,<p>x", server, false, N::Load},
      {"main", "blob:https://other.example/5f1c", server, false, N::Load},
      {"main", "velmo-shell://app/index.html", none, true, N::Load},
      {"main-2", "velmo-shell://app/index.html", none, false, N::Refuse},
      {"main", "http://127.0.0.1:4000/", none, true, N::Outside},
      {"main", "about:blank", none, true, N::Outside},
      {"settings", "velmo-shell://app/index.html#settings", server, false, N::Load},
      {"settings", "http://127.0.0.1:4000/", server, false, N::Outside},
      {"help", "http://127.0.0.1:4000/help/notes", server, false, N::Load},
      {"help", "http://127.0.0.1:4000/help", server, false, N::Load},
      {"help", "http://127.0.0.1:4000/help/tasks?x#y", server, false, N::Load},
      {"help", "http://127.0.0.1:4000/helpdesk", server, false, N::Outside},
      {"help", "http://127.0.0.1:4001/help/", server, false, N::Outside},
      {"help", "mailto:ann@example.com", server, false, N::Outside},
      {"help", "http://127.0.0.1:4000/notes", server, false, N::Outside},
      {"help", "http://127.0.0.1:4000/help/", none, false, N::Outside},
      // The origin as a URL parser reads it: a port with a leading zero is
      // the same port.
      {"help", "http://127.0.0.1:04000/help/notes", server, false, N::Load},
      {"quick-entry", "http://127.0.0.1:4000/quick-entry", server, false, N::Load},
      {"quick-entry", "https://other.example/", server, false, N::Outside},
      {"main", "https://192.168.1.20.example.com/x", byAddress, false, N::Outside},
      {"main", "https://10.0.0.1.nip.io/notes", byName, false, N::ServerPage},
      {"main", "https://10.0.0.1/notes", byName, false, N::Outside},
      {"help", "https://10.0.0.1.nip.io/help/notes", byName, false, N::Load},
  };
  // Label and address are both printed, since the same address appears under several labels with
  // different results.
  for (const auto& c : cases)
    EXPECT_EQ(GuardNavigation(c.label, c.address, c.origin, c.shellPageWindow), c.want) << c.label << " " << c.address;
}

TEST(Pages, SettingsSectionsAndTitles) {
  // Text after the section's name is ignored, so a route can carry "&check" and still name
  // "updates".
  EXPECT_EQ(SettingsSection("settings/updates&check"), "updates");
  EXPECT_EQ(SettingsSection("settings/quick_entry"), "quick_entry");
  EXPECT_EQ(SettingsSection("settings/screenshots"), "screenshots");
  EXPECT_EQ(SettingsSection("settings"), std::nullopt);
  // The prefix is matched with its case: a capital S names no section.
  EXPECT_EQ(SettingsSection("Settings/updates"), std::nullopt);
  EXPECT_EQ(TitleFromPage("", false), "Velmo");
  EXPECT_EQ(TitleFromPage("", true), "Velmo help");
  // Only an empty title is replaced; blanks are a title and come back unchanged.
  EXPECT_EQ(TitleFromPage("   ", false), "   ");
  EXPECT_EQ(TitleFromPage("Tasks", true), "Tasks");
}

// Covers which help paths are honoured, how the server's origin may be written, and the window
// size rule.
TEST(Pages, HelpPages) {
  const std::optional<std::string> origin = "http://127.0.0.1:4000";
  struct Case {
    std::optional<std::string> path;
    std::string address;
    // True when the index is shown in place of the path, which includes the case of no path at
    // all.
    bool fallback;
  } cases[] = {
      {"notes/tags", "http://127.0.0.1:4000/help/notes/tags", false},
      {"a//b", "http://127.0.0.1:4000/help/a//b", false},
      {"notes.v2", "http://127.0.0.1:4000/help/notes.v2", false},
      {std::nullopt, "http://127.0.0.1:4000/help/", true},
      {"", "http://127.0.0.1:4000/help/", true},
      {"Notes", "http://127.0.0.1:4000/help/", true},
      {"/notes", "http://127.0.0.1:4000/help/", true},
      {"notes/../../admin", "http://127.0.0.1:4000/help/", true},
      {"./notes", "http://127.0.0.1:4000/help/", true},
      {"my_notes", "http://127.0.0.1:4000/help/", true},
      {"notes?x=1", "http://127.0.0.1:4000/help/", true},
  };
  for (const auto& c : cases) {
    auto page = ChooseHelpPage(origin, c.path);
    // ASSERT ends the test here, so the lines below do not read an empty optional.
    ASSERT_TRUE(page) << c.path.value_or("(none)");
    EXPECT_EQ(page->address, c.address) << c.path.value_or("(none)");
    EXPECT_EQ(page->fallback, c.fallback) << c.path.value_or("(none)");
  }
  EXPECT_EQ(ChooseHelpPage(std::nullopt, "notes"), std::nullopt);
  // An origin is given but is not http or https, so there is no help index to fall back to either.
  EXPECT_EQ(ChooseHelpPage("velmo-shell://app", "notes"), std::nullopt);
  // The help base is the origin's, whatever the origin text carries.
  for (std::string written : {"https://velmo.example.com:443", "https://Velmo.Example.com/notes?x=1#top"}) {
    auto page = ChooseHelpPage(written, "notes");
    ASSERT_TRUE(page) << written;
    // The default port, the capitals, the path, the query and the fragment are all gone from the
    // base.
    EXPECT_EQ(page->address, "https://velmo.example.com/help/notes") << written;
  }
  // The help lies at "/help/" of the origin however the origin is written.
  for (std::string written : {"HTTP://127.0.0.1:4000", "http://127.0.0.1:4000/", "http://127.0.0.1:4000/notes?x=1",
                              "http://127.0.0.1:04000"}) {
    auto page = ChooseHelpPage(written, "notes/tags");
    ASSERT_TRUE(page) << written;
    EXPECT_EQ(page->address, "http://127.0.0.1:4000/help/notes/tags") << written;
    EXPECT_FALSE(page->fallback) << written;
    // Ties the two functions together: the guard must load what ChooseHelpPage returned, with the
    // origin passed in the same unnormalised spelling. Were they to disagree, the help window
    // would send its own page outside.
    EXPECT_EQ(GuardNavigation("help", page->address, written, false), Navigation::Load) << written;
  }

  using Size = std::pair<double, double>;
  // Both sides are below the minimum, and each is raised on its own.
  EXPECT_EQ(HelpWindowSize(HelpSize{200, 300}), Size(375, 400));
  EXPECT_EQ(HelpWindowSize(HelpSize{1200, 900}), Size(1200, 900));
  // One bad side discards the pair: the height of 900 is not kept.
  EXPECT_EQ(HelpWindowSize(HelpSize{0, 900}), Size(1000, 760));
  EXPECT_EQ(HelpWindowSize(HelpSize{800, -1}), Size(1000, 760));
  EXPECT_EQ(HelpWindowSize(HelpSize{std::numeric_limits<double>::infinity(), 900}), Size(1000, 760));
  EXPECT_EQ(HelpWindowSize(std::nullopt), Size(1000, 760));
}

TEST(Pages, PageLoadsNavigationAndTheFirstServerPage) {
  // Nothing below sets the focused window. The "nav off" expected further down relies on a fresh
  // Shell naming "main" as the focused one.
  Shell s;
  std::vector<std::string> calls;
  // Both hooks write to one list, so the comparisons check their order as well as their number.
  PageHooks hooks{[&](bool on) { calls.push_back(on ? "nav on" : "nav off"); }, [&] { calls.push_back("push"); }};
  EXPECT_EQ(LookupWindowValue(s, "main"), 0u);
  TrackPageLoad(s, "main", AppPageUrl(), PageEvent::Started, hooks);
  EXPECT_EQ(LookupWindowValue(s, "main"), 1u);
  // A started load is counted but runs no hook.
  EXPECT_TRUE(calls.empty());
  TrackPageLoad(s, "main", AppPageUrl(), PageEvent::Finished, hooks);
  // On the shell's own page the navigation items are switched off, then the state is pushed.
  EXPECT_EQ(calls, (std::vector<std::string>{"nav off", "push"}));
  EXPECT_FALSE(s.server_page_loaded);

  // Waiters of the first server page wake once, for the first one only;
  // each listens before the page loads, however late its thread gets to
  // wait.
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&, since = s.server_page_loaded_signal.Listen()] {
      // Wait adds 1 when the signal came and 0 when the 10 seconds ran out, so a lost wake-up
      // fails the count below and does not hang the test.
      woken += s.server_page_loaded_signal.Wait(WithTimeout(Context::Background(), 10s).first, since);
    });
  calls.clear();
  TrackPageLoad(s, "main-2", "http://127.0.0.1:4000/tasks", PageEvent::Started, hooks);
  TrackPageLoad(s, "main-2", "http://127.0.0.1:4000/tasks", PageEvent::Finished, hooks);
  // Joining first means that all three results are in before woken is read.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(s.server_page_loaded);
  // Not the focused window: the menu stays, the state is pushed.
  EXPECT_EQ(calls, (std::vector<std::string>{"push"}));
  EXPECT_EQ(LookupWindowValue(s, "main-2"), 1u);

  // This waiter starts after the first server page has been signalled, without an earlier Listen,
  // so only a second notification could wake it.
  auto late = std::async(std::launch::async, [&] { return s.server_page_loaded_signal.Wait(WithTimeout(Context::Background(), 300ms).first); });
  // Gives the thread time to begin waiting. It must stay well under the 300 ms timeout, or the
  // load below would fall outside the wait.
  std::this_thread::sleep_for(50ms);
  calls.clear();
  TrackPageLoad(s, "main", "http://127.0.0.1:4000/notes", PageEvent::Finished, hooks);
  // False is the timeout: the second server page did not notify again.
  EXPECT_FALSE(late.get());
  EXPECT_EQ(calls, (std::vector<std::string>{"nav on", "push"}));

  // The load count is right, but the shell holds no server origin yet, and that alone makes it
  // false.
  EXPECT_FALSE(WindowValueMatches(s, "main-2", 1, "http://127.0.0.1:4000"));
  {
    // The same mutex WindowValueMatches takes to read the origin.
    std::lock_guard lock(s.origin_mu);
    s.server_origin = "http://127.0.0.1:4000";
  }
  EXPECT_TRUE(WindowValueMatches(s, "main-2", 1, "http://127.0.0.1:4000"));
  EXPECT_FALSE(WindowValueMatches(s, "main-2", 0, "http://127.0.0.1:4000"));
  EXPECT_FALSE(WindowValueMatches(s, "main-2", 1, "http://127.0.0.1:4001"));
  // A window that never loaded a page has the count 0, so 0 matches it.
  EXPECT_TRUE(WindowValueMatches(s, "gone", 0, "http://127.0.0.1:4000"));
}

TEST(Pages, DownloadsNeverReplaceAFile) {
  testing::TempDir dir("velmo-downloads");
  struct Case {
    std::string_view suggested;
    std::string name;
  } cases[] = {
      {"notes.pdf", "notes.pdf"},         {"../../etc/passwd", "passwd"}, {"a\\b\\c.txt", "c.txt"},
      {".bashrc", "bashrc"},              {"", "download"},               {"..", "download"},
      {"a\nb.txt", "ab.txt"},             {"  x.pdf  ", "x.pdf"},         {"archive.tar.gz", "archive.tar.gz"},
  };
  // The folder is still empty and DownloadPath creates no file, so no case gets a number, though
  // two of them end up as "download".
  for (const auto& c : cases) EXPECT_EQ(DownloadPath(dir.path, c.suggested), dir.path / c.name) << c.suggested;
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // call looks for it.
  std::ofstream(dir.path / "notes.pdf") << "first";
  EXPECT_EQ(DownloadPath(dir.path, "notes.pdf"), dir.path / "notes (2).pdf");
  std::ofstream(dir.path / "notes (2).pdf") << "second";
  // The plain name and "(2)" are both taken, so the count goes on to 3.
  EXPECT_EQ(DownloadPath(dir.path, "notes.pdf"), dir.path / "notes (3).pdf");
  // The link's target does not exist. A check that followed links would call the name free, and
  // writing there would go through the link.
  std::filesystem::create_symlink("/nonexistent", dir.path / "link");
  EXPECT_EQ(DownloadPath(dir.path, "link"), dir.path / "link (2)");
}

TEST(Pages, ADownloadsNoticeNamesItsFolderInEscapedMarkup) {
  // The folder and the file name both hold markup characters, so each has to be escaped for the
  // body.
  auto n = NoticeOfDownload("/home/o/<i>Downloads/<b>R&D (2).pdf");
  EXPECT_EQ(n.summary, "Downloaded <b>R&D (2).pdf");
  EXPECT_EQ(n.body, "Saved in /home/o/&lt;i&gt;Downloads as &lt;b&gt;R&amp;D (2).pdf.");
  // The byte FF cannot occur in UTF-8; it becomes U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(NoticeOfDownload("/tmp/a\xFF.txt").summary, "Downloaded a\xEF\xBF\xBD.txt");
}

TEST(Pages, AScriptResultReachesItsWaiterOnce) {
  ScriptResultSlot slot;
  auto first = slot.Receiver();
  slot.Deliver("1");
  // Setting one promise twice would throw, so the slot must have let go of it after "1".
  slot.Deliver("2");
  EXPECT_EQ(first.get(), "1");
  {
    // The future dies at the end of this block while the slot keeps its promise. "late" therefore
    // uses up that promise unseen, and "later" finds none; neither may throw.
    auto gone = slot.Receiver();
  }
  slot.Deliver("late");  // the waiter gave up: dropped
  slot.Deliver("later");
}

}  // namespace
}  // namespace velmo::desktop
