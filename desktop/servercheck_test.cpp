// The server check of a window's page against servers on 127.0.0.1: one
// that answers, one that is not a server of ours, and a closed port.
#include "desktop/servercheck.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "desktop/fakehttp.hpp"
#include "desktop/shell.hpp"
#include "desktop/testkit.hpp"

namespace velmo::desktop {
namespace {

// Plays the windows for the check: some fields set what it is told, while asked and switched
// record what it did. switched stays empty until the shell's page is opened, so a test can tell a
// missing call from one with empty values.
class FakeCheckWindows : public CheckWindows {
 public:
  std::vector<std::string> mains{"main", "main-2", "main-3"};
  std::set<std::string> typing;
  bool open = true;
  std::vector<std::string> asked;
  // Runs inside each question to a page, so a case can change the shell between the check's two
  // looks at its state.
  std::function<void()> while_asking;
  std::optional<std::pair<std::optional<std::string>, std::string>> switched;

  bool IsOpen(const std::string&) override { return open; }
  std::vector<std::string> MainWindows() override { return mains; }
  bool PageHoldsTyping(const std::string& label) override {
    asked.push_back(label);
    if (while_asking) while_asking();
    return typing.contains(label);
  }
  std::optional<std::string> OpenShellPageWindow(const std::optional<std::string>& from, std::string_view fragment,
                                                 bool) override {
    switched.emplace(from, std::string(fragment));
    return from;
  }
};

// A port on 127.0.0.1 nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 in the zeroed struct, so the system picks a free one at bind and getsockname
  // tells which. The socket never listens and is closed again, so a connection to that port is
  // refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(ServerCheck, OnlyAnUnreachableServerTakesTheWindowBack) {
  testing::FakeHTTP velmo([](const testing::FakeRequest& r) {
    // The probe takes this answer as a server of ours. The second server below answers 404 to
    // everything, which is another problem than "unreachable" and must not switch the window.
    if (r.target == "/.well-known/velmo") return testing::FakeAnswer{200, R"({"app":"velmo","version":"1.0.0"})"};
    return testing::FakeAnswer{404, "{}"};
  });
  testing::FakeHTTP other([](const testing::FakeRequest&) { return testing::FakeAnswer{404, "not here"}; });
  const std::string gone = "http://127.0.0.1:" + std::to_string(ClosedPort());

  struct Case {
    std::string what;
    std::string origin;
    std::optional<std::string> page;
    // Runs before the check starts. The probe comes first and fails on the closed port, so to the
    // check the change looks as if it had come during the probe.
    std::function<void(Shell&, FakeCheckWindows&)> change;
    bool switched;
    std::optional<std::string> resume;  // desktop.json's afterwards
    std::vector<std::string> asked;
  } cases[] = {
      {"a server that answers", velmo.origin(), velmo.origin() + "/notes", nullptr, false, "/before", {}},
      {"not a server of ours", other.origin(), other.origin() + "/notes", nullptr, false, "/before", {}},
      {"unreachable", gone, gone + "/notes/7?view=list#top", nullptr, true, "/notes/7?view=list#top",
       {"main", "main-2", "main-3"}},
      {"unreachable, no page known", gone, std::nullopt, nullptr, true, "/before", {"main", "main-2", "main-3"}},
      {"unreachable on the sign-in page, whose code is not kept", gone, gone + "/desktop/session?code=secret", nullptr,
       true, "/before", {"main", "main-2", "main-3"}},
      {"unreachable, the page on another origin", gone, "http://127.0.0.1:1/x", nullptr, true, "/before",
       {"main", "main-2", "main-3"}},
      {"the window loaded another page meanwhile", gone, gone + "/notes",
       [](Shell& s, FakeCheckWindows&) { s.page_loads["main-2"] = 8; }, false, "/before", {}},
      {"the shell shows another server meanwhile", gone, gone + "/notes",
       [](Shell& s, FakeCheckWindows&) { s.server_origin = "http://127.0.0.1:1"; }, false, "/before", {}},
      {"no server any more", gone, gone + "/notes", [](Shell& s, FakeCheckWindows&) { s.server_origin.reset(); }, false,
       "/before", {}},
      {"the window was closed", gone, gone + "/notes", [](Shell&, FakeCheckWindows& w) { w.open = false; }, false,
       "/before", {}},
      {"another window's page holds typing", gone, gone + "/notes",
       [](Shell&, FakeCheckWindows& w) { w.typing = {"main"}; }, false, "/before", {"main"}},
      {"a page load while the pages were asked", gone, gone + "/notes",
       [](Shell& s, FakeCheckWindows& w) {
         // The load number goes from 7 to 8 only once the pages are being asked, so all three are
         // asked and the check's second comparison stops the switch. Taking page_loads_mu here
         // also means the check must not hold it while it asks.
         w.while_asking = [&s] {
           std::lock_guard lock(s.page_loads_mu);
           s.page_loads["main-2"] = 8;
         };
       },
       false, "/before", {"main", "main-2", "main-3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir("velmo-check");
    Shell s;
    s.version = "1.0.0";
    s.state_path = dir.path / "desktop.json";
    s.prefs.resume_path = "/before";
    ASSERT_TRUE(SaveStateFile(s.prefs, s.state_path));
    s.server_origin = c.origin;
    // Matches the 7 passed to the check below; a case that sets 8 stands for a newer page load.
    // "main-2" isn't the first main window, so switching the wrong one would show.
    s.page_loads["main-2"] = 7;
    FakeCheckWindows w;
    if (c.change) c.change(s, w);
    CheckServerForPage(Context(), s, w, c.origin, "main-2", 7, c.page);
    EXPECT_EQ(w.switched.has_value(), c.switched);
    if (w.switched) {
      EXPECT_EQ(w.switched->first, "main-2");
      EXPECT_EQ(w.switched->second, "problem=unreachable");
    }
    EXPECT_EQ(w.asked, c.asked);
    EXPECT_EQ(LoadStateFile(s.state_path).resume_path, c.resume);
    // Memory and file have to agree, whether or not a page was kept.
    EXPECT_EQ(s.prefs.resume_path, c.resume);
  }
}

TEST(ServerCheck, AStateFileThatCannotBeWrittenStillSwitches) {
  testing::TempDir dir("velmo-check");
  const std::string gone = "http://127.0.0.1:" + std::to_string(ClosedPort());
  Shell s;
  s.version = "1.0.0";
  // Its folder is a file: nothing can be written there.
  std::ofstream(dir.path / "file") << "x";
  s.state_path = dir.path / "file" / "desktop.json";
  s.server_origin = gone;
  s.page_loads["main"] = 1;
  FakeCheckWindows w;
  ::testing::internal::CaptureStderr();
  CheckServerForPage(Context(), s, w, gone, "main", 1, gone + "/notes");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(w.switched);
  // A path that couldn't be saved isn't kept in memory either, so the shell doesn't hold a value
  // the file lacks.
  EXPECT_EQ(s.prefs.resume_path, std::nullopt);
  EXPECT_TRUE(err.starts_with("velmo-desktop: saving " + s.state_path.native() + ": ")) << err;
  // One failed save gives exactly one line on stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace velmo::desktop
