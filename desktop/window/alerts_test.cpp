// Calendar alerts and the server check under a display: a server page's
// due alerts become notifications whose clicks open the calendar or the
// alert's link; the real server stopped under a window takes the window
// to the shell's problem page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>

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

// Runs the whole path with a notification server of its own: the task asks the page for its
// alerts, shows the due ones, tells the page so, and each click leads to its target.
TEST_F(WindowTest, ADueCalendarAlertBecomesANotificationWhoseClickOpensTheCalendar) {
  NotificationServer notes;
  ASSERT_TRUE(notes.ready());
  // Two of the alerts are already due and the third is an hour away, so exactly two notifications
  // are expected. The title and body carry angle brackets, an ampersand and a control character to
  // show how each field is cleaned.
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
    // ServerOriginWindow compares each window's address with this origin, so it must be set before
    // the task starts or no window would be asked.
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  ASSERT_TRUE(windows->RegisterToasts());
  auto* view = windows->Open("main", server.origin() + "/");
  // The first cycle runs as soon as the task starts, so the page and its hooks have to be there
  // already.
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Today"; }, 30s)) << Title(*windows, "main");
  windows->StartAlertTask();
  // Waits for at least two, so that an unwanted third shows up in the exact count below and not as
  // a timeout.
  ASSERT_TRUE(PumpUntil([&] { return notes.notes().size() >= 2; }, 30s));
  // The page is told through RunInPage, which doesn't wait, so the count may rise only after the
  // notifications are out. One call covers both alerts.
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return window.alerted;") == "1"; }, 10s));
  EXPECT_EQ(Call(view, "return window.asked;"), "1");
  auto shown = notes.notes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].summary, "Stand-up <daily>");
  // A notification's body may hold markup, so its ampersand is escaped, while the summary is plain
  // text and keeps its brackets. The control character is dropped.
  EXPECT_EQ(shown[0].body, "Room 4 &amp; 5");
  EXPECT_EQ(shown[1].summary, "Call");
  // Actions travel as a flat list of key and label. The key "default" is the one a click on the
  // notification itself invokes.
  for (const auto& n : shown) EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "Open"}));
  Screenshot("calendar-alert");

  // The alert with a link opens it outside; the window stays on its page.
  notes.Click(shown[1].id, "default");
  EXPECT_TRUE(PumpUntil([] { return Contains(Opened(), "https://meet.example/call?x=1"); }, 20s));
  EXPECT_EQ(windows->Committed("main"), server.origin() + "/");
  // The one without opens the calendar in the main window.
  notes.Click(shown[0].id, "default");
  // The click reaches the page as its "go-calendar" menu command, and the page itself then goes to
  // the calendar.
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("main") == server.origin() + "/calendar"; }, 20s))
      << windows->Committed("main");
  EXPECT_EQ(notes.notes().size(), 2u) << "each alert is shown once";
}

// Runs `fn` on a worker while the window thread's loop turns.
template <class F>
auto OnWorker(F fn) -> decltype(fn()) {
  // The calls under test wait for work that only this thread's loop can do, so calling them here
  // directly could block for good. The optional lets `fn` return a type without a default
  // constructor.
  std::optional<decltype(fn())> out;
  std::atomic<bool> done{false};
  std::thread([&] {
    out.emplace(fn());
    // Set only after the result is stored; the atomic flag makes that result visible to the
    // waiting thread.
    done = true;
  }).detach();
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 60s));
  return *out;
}

// The shell keeps the last 20 notifications: a click on an older one no
// longer reaches it.
TEST_F(WindowTest, OnlyTheLastTwentyNotificationsAnswerClicks) {
  NotificationServer notes;
  ASSERT_TRUE(notes.ready());
  // The hook counts the command instead of leaving the page, so the count survives to be read
  // after each click.
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Today</title><script>window.calendar = 0; "
                                    "window.velmo.menu = (id) => { if (id === 'go-calendar') window.calendar++; };</script>",
                               "Content-Type: text/html\r\n"};
  });
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  ASSERT_TRUE(windows->RegisterToasts());
  auto* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Today"; }, 30s));
  bool allShown = OnWorker([&] {
    // One more than the list holds, shown directly without the alert task. With no link on the
    // alert, a click leads to the calendar command.
    for (int i = 1; i <= 21; ++i)
      if (!windows->ShowAlertToast({"a" + std::to_string(i), 0, "Alert", "", std::nullopt})) return false;
    return true;
  });
  ASSERT_TRUE(allShown);
  auto shown = notes.notes();
  ASSERT_EQ(shown.size(), 21u);
  // Index 0 is alert a1, released when a21 was added.
  notes.Click(shown[0].id, "default");
  // A condition that never holds keeps the loop turning for the full second, giving a wrongly
  // delivered click time to show.
  PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(Call(view, "return window.calendar;"), "0");
  // Alert a2 is the oldest one still kept. Its click arriving also proves that the zero above
  // wasn't caused by a broken click path.
  notes.Click(shown[1].id, "default");
  EXPECT_TRUE(PumpUntil([&] { return Call(view, "return window.calendar;") == "1"; }, 10s));
}

// Covers EvalPageScript with plain scripts first, then FetchPageAlerts with pages whose hook
// answers in different ways.
TEST_F(WindowTest, PageScriptsAnswerWithinTheirLimit) {
  testing::FakeHTTP server([](const testing::FakeRequest& r) {
    // The path names the hook the page gets, and the title repeats it, so a test can tell when
    // that page has loaded. A name not listed below, such as "string", gets the promise of "[1]".
    std::string hook = r.target.substr(1);
    return testing::FakeAnswer{200, "<!doctype html><title>" + hook + "</title><script>" +
                                        (hook == "none"     ? std::string()
                                         : hook == "throws" ? "window.velmo.calendarAlerts = async () => { throw new Error('no'); };"
                                         : hook == "number" ? "window.velmo.calendarAlerts = () => 5;"
                                         : hook == "huge"   ? "window.velmo.calendarAlerts = () => 'x'.repeat(1048577);"
                                         : hook == "most"   ? "window.velmo.calendarAlerts = () => '[' + ' '.repeat(1048574) + ']';"
                                                            : "window.velmo.calendarAlerts = () => Promise.resolve('[1]');") +
                                        "</script>",
                               "Content-Type: text/html\r\n"};
  });
  {
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  auto* view = windows->Open("main", server.origin() + "/none");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "none"; }, 30s));
  using namespace std::chrono;
  // A body runs as a function's, with await allowed, and its returned value comes back as JSON. A
  // returned null is thus the answer "null", while "1 + 1;" returns nothing and gives no answer.
  struct Script {
    std::string body;
    std::optional<std::string> answer;
  } scripts[] = {
      {"return true;", "true"},
      {"return null;", "null"},
      {"return { a: [1, 'x'] };", R"({"a":[1,"x"]})"},
      {"1 + 1;", std::nullopt},
      {"throw new Error('x');", std::nullopt},
      {"await Promise.reject(new Error('x'));", std::nullopt},
      {"return await new Promise(() => {});", std::nullopt},
  };
  for (const auto& sc : scripts) {
    auto start = steady_clock::now();
    EXPECT_EQ(OnWorker([&] { return windows->EvalPageScript("main", sc.body, 500ms); }), sc.answer) << sc.body;
    // The promise that never settles must be cut off by the 500 ms limit; the wider bound leaves
    // room for a slow machine.
    EXPECT_LT(steady_clock::now() - start, 10s) << sc.body;
  }
  // Two at once on one page each get their own answer; a window that is
  // not there gives none.
  auto both = OnWorker([&] {
    std::optional<std::string> other;
    // This script finishes about 200 ms after it starts, so the other one can overlap it, and a
    // mix-up of their answers would show as swapped values.
    std::thread t([&] { other = windows->EvalPageScript("main", "await new Promise((r) => setTimeout(r, 200)); return 2;", 5s); });
    auto first = windows->EvalPageScript("main", "return 1;", 5s);
    // The thread writes `other`, so it must end before the pair is built.
    t.join();
    return std::pair(first, other);
  });
  EXPECT_EQ(both, std::pair(std::optional<std::string>("1"), std::optional<std::string>("2")));
  EXPECT_EQ(OnWorker([&] { return windows->EvalPageScript("main-9", "return 1;", 5s); }), std::nullopt);

  // The alerts question: "[]" without the hook, only strings of at most
  // 1,048,576 characters otherwise.
  struct Hook {
    std::string page;
    std::optional<std::string> text;
  } hooks[] = {
      {"none", "[]"}, {"throws", std::nullopt}, {"number", std::nullopt}, {"huge", std::nullopt},
      {"most", "[" + std::string(1048574, ' ') + "]"}, {"string", "[1]"},
  };
  for (const auto& h : hooks) {
    webkit_web_view_load_uri(view, (server.origin() + "/" + h.page).c_str());
    ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == h.page; }, 30s)) << h.page;
    EXPECT_EQ(OnWorker([&] { return windows->FetchPageAlerts("main"); }), h.text) << h.page;
  }
}

// How the server stops under the window: ended as the shell ends it (no
// crash to answer), or frozen, so that it takes connections and never
// answers.
enum class Stop { Ended, Frozen };

// Signs a window in to a real local server, stops the server in the given way, then follows a page
// change to the problem page. It returns nothing because the ASSERT macros leave a function with a
// plain return.
void ServerStopsUnderAWindow(Shell& shell, Windows& windows, Stop how) {
  shell.prefs.mode = ServerMode::Local;
  std::filesystem::create_directories(shell.default_data_folder);
  auto* view = windows.Open("main", AppPageUrl());
  auto server = PageSignedIn(shell, windows);
  ASSERT_TRUE(server);
  const std::string origin = server->origin;
  const pid_t pid = server->pid;
  // The sign-in's own load must be over, so that the failing load is the one started below.
  ASSERT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(view); }, 30s));

  if (how == Stop::Ended) {
    // Stopping waits for the process, so it runs on a thread while the window's loop keeps
    // turning.
    std::atomic<bool> stopped{false};
    std::thread([&] {
      std::lock_guard lock(shell.slot_mu);
      ServerChild child = std::move(*shell.slot);
      // Emptied before the wait and under slot_mu, so whoever takes the lock next finds no server
      // in the slot.
      shell.slot.reset();
      WaitForServer(std::move(child));
      stopped = true;
    }).detach();
    ASSERT_TRUE(PumpUntil([&] { return stopped.load(); }, 40s));
  } else {
    // The kernel still completes connections to a stopped process's listening socket, so the page
    // sees no refusal, only silence.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  }
  // The page goes on to another of the server's pages.
  ASSERT_TRUE(Call(view, "location.href = '/notes?view=list#top'; return 1;"));
  // Kept in a variable because a failed ASSERT here would return before the SIGCONT below and
  // leave the server frozen.
  bool switched = PumpUntil([&] { return windows.Committed("main") == AppPageUrl("problem=unreachable"); }, 30s);
  if (how == Stop::Frozen) ::kill(pid, SIGCONT);
  ASSERT_TRUE(switched) << windows.Committed("main");
  {
    std::lock_guard lock(shell.origin_mu);
    // The origin that no longer answers is forgotten, so no window counts as showing a server
    // page.
    EXPECT_EQ(shell.server_origin, std::nullopt);
  }
  // The page that was being opened is saved with its query and fragment, not the one the window
  // was on.
  EXPECT_EQ(LoadStateFile(shell.state_path).resume_path, "/notes?view=list#top");
  // Call answers in JSON, so the expected heading includes its quotes. The fallbacks cover the
  // time before the page has drawn a heading.
  auto heading = [&] { return Call(view, "return document.querySelector('h1')?.textContent ?? '';").value_or(""); };
  EXPECT_TRUE(PumpUntil([&] { return heading() == "\"Can\u2019t reach Velmo\""; }, 20s)) << heading();
  // Catches a missing value written into the page's visible text as the word null.
  EXPECT_EQ(Call(view, "return document.getElementById('root').innerText.includes('null');"), "false");
  PumpUntil([] { return false; }, 500ms);
  Screenshot(how == Stop::Ended ? "problem-unreachable" : "problem-unreachable-frozen");
}

TEST_F(WindowTest, TheServerEndedUnderAWindowLeadsToTheProblemPage) {
  ServerStopsUnderAWindow(shell, *windows, Stop::Ended);
}

// Here the switch has to come from a time limit, as the connection itself succeeds; it must come
// within the 30 seconds the helper waits.
TEST_F(WindowTest, TheServerFrozenUnderAWindowLeadsToTheProblemPage) {
  ServerStopsUnderAWindow(shell, *windows, Stop::Frozen);
}

}  // namespace
}  // namespace velmo::desktop
