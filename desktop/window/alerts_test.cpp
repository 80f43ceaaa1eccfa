// Calendar alerts and the server check under a display: a server page's
// due alerts become notifications whose clicks open the calendar or the
// alert's link; the real server stopped under a window takes the window
// to the shell's problem page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include "desktop/pages.hpp"
#include "desktop/shell.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/window/testwin.hpp"
#include "desktop/window/windows.hpp"

namespace velmo::desktop {
namespace {

using namespace wintest;
using wintest::Call;  // not the command call of commands.hpp

TEST_F(WindowTest, ADueCalendarAlertBecomesANotificationWhoseClickOpensTheCalendar) {
  NotificationServer notes;
  ASSERT_TRUE(notes.ready());
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    if (r.target == "/calendar") return testing::FakeAnswer{200, "<!doctype html><title>Calendar</title>", "Content-Type: text/html\r\n"};
    return testing::FakeAnswer{200, R"(<!doctype html><title>Today</title><script>
window.asked = 0;
window.alerted = 0;
window.velmo.calendarAlerts = async () => {
  window.asked++;
  return JSON.stringify([
    { id: "standup", at: Date.now() - 1000, title: "Stand-up <daily>", body: "Room 4 & 5\u0007", url: null },
    { id: "call", at: Date.now() - 2000, title: "Call", body: "Join", url: "https://meet.example/call?x=1" },
    { id: "later", at: Date.now() + 3600000, title: "Later", body: "" },
  ]);
};
window.velmo.calendarAlerted = () => { window.alerted++; };
window.velmo.menu = (id) => { if (id === "go-calendar") location.href = "/calendar"; };
</script>)", "Content-Type: text/html\r\n"};
  });
  ASSERT_TRUE(windows->permissions().AllowServerOrigin(server.origin()));
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  ASSERT_TRUE(windows->RegisterToasts());
  auto* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Today"; }, 30s)) << Title(*windows, "main");
  windows->StartAlertTask();
  ASSERT_TRUE(PumpUntil([&] { return notes.notes().size() >= 2; }, 30s));
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return window.alerted;") == "1"; }, 10s));
  EXPECT_EQ(Call(view, "return window.asked;"), "1");
  auto shown = notes.notes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Stand-up <daily>");
  EXPECT_EQ(shown[0].body, "Room 4 &amp; 5");
  EXPECT_EQ(shown[1].summary, "Call");
  for (const auto& n : shown) EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "Open"}));
  Screenshot("calendar-alert");

  // The alert with a link opens it outside; the window stays on its page.
  notes.Click(shown[1].id, "default");
  EXPECT_TRUE(PumpUntil([] { return Contains(Opened(), "https://meet.example/call?x=1"); }, 20s));
  EXPECT_EQ(windows->Committed("main"), server.origin() + "/");
  // The one without opens the calendar in the main window.
  notes.Click(shown[0].id, "default");
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("main") == server.origin() + "/calendar"; }, 20s))
      << windows->Committed("main");
  EXPECT_EQ(notes.notes().size(), 2u) << "each alert is shown once";
}

TEST_F(WindowTest, TheServerStoppedUnderAWindowLeadsToTheProblemPage) {
  shell.prefs.mode = ServerMode::Local;
  std::filesystem::create_directories(shell.default_data_folder);
  auto* view = windows->Open("main", AppPageUrl());
  std::optional<std::expected<std::string, std::string>> signedIn;
  std::thread([&] { signedIn = SignInWindow(shell, "main"); }).detach();
  ASSERT_TRUE(PumpUntil([&] { return signedIn.has_value(); }, 90s));
  ASSERT_EQ(signedIn->value_or(signedIn->error()), R"({"ok":true})");
  std::string origin;
  {
    std::lock_guard lock(shell.slot_mu);
    origin = shell.slot->origin;
  }
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main").starts_with(origin + "/"); }, 60s)) << windows->Committed("main");
  ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(view); }, 30s));

  // The server ends as the shell ends it (no crash to answer), and the
  // page goes on to another of its pages.
  std::atomic<bool> stopped{false};
  std::thread([&] {
    std::lock_guard lock(shell.slot_mu);
    ServerChild child = std::move(*shell.slot);
    shell.slot.reset();
    WaitForServer(std::move(child));
    stopped = true;
  }).detach();
  ASSERT_TRUE(PumpUntil([&] { return stopped.load(); }, 40s));
  ASSERT_TRUE(Call(view, "location.href = '/notes?view=list#top'; return 1;"));
  ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main") == AppPageUrl("problem=unreachable"); }, 30s))
      << windows->Committed("main");
  {
    std::lock_guard lock(shell.origin_mu);
    EXPECT_EQ(shell.server_origin, std::nullopt);
  }
  EXPECT_EQ(LoadStateFile(shell.state_path).resume_path, "/notes?view=list#top");
  auto heading = [&] { return Call(view, "return document.querySelector('h1')?.textContent ?? '';").value_or(""); };
  EXPECT_TRUE(PumpUntil([&] { return heading() == "\"Can\u2019t reach Velmo\""; }, 20s)) << heading();
  EXPECT_EQ(Call(view, "return document.getElementById('root').innerText.includes('null');"), "false");
  PumpUntil([] { return false; }, 500ms);
  Screenshot("problem-unreachable");
}

}  // namespace
}  // namespace velmo::desktop
