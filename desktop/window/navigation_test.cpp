// Where a window's page may take it, however the navigation comes (a
// script, a redirect, a form), which documents get the bridge and the
// shell object, and the page dragging its window.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/pages.hpp"
#include "desktop/window/testwin.hpp"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using namespace wintest;
using wintest::Call;

const char* Word(Navigation n) {
  switch (n) {
    case Navigation::Load: return "load";
    case Navigation::ServerPage: return "server page";
    case Navigation::Refuse: return "refuse";
    case Navigation::Outside: return "outside";
  }
  return "?";
}

// A main window on a page of the server the shell is connected to; every
// navigation the windows decide is kept.
class NavigationTest : public WindowTest {
 protected:
  void Connect(const testing::FakeHTTP& server) {
    ASSERT_TRUE(windows->permissions().AllowServerOrigin(server.origin()));
    std::lock_guard lock(shell.origin_mu);
    shell.server_origin = server.origin();
  }
  void SetUp() override {
    WindowTest::SetUp();
    windows->judged = [this](const std::string& label, const std::string& address, Navigation n) {
      judged.push_back(label + " " + address + " " + Word(n));
    };
  }
  // The decision on `address` in the window `label`, once it is made.
  std::string Decision(const std::string& label, const std::string& address) {
    std::string found;
    PumpUntil([&] {
      for (const auto& j : judged)
        if (j.starts_with(label + " " + address + " ")) found = j.substr(label.size() + address.size() + 2);
      return !found.empty();
    }, 60s);
    return found;
  }
  std::vector<std::string> judged;
};

// A page's script sends its window elsewhere: the window's rules hold as
// they do for a link. Another site, one reached through a redirect and a
// form's target open outside; the shell's own page is refused while a
// server is connected; the window keeps its page and its document.
TEST_F(NavigationTest, AScriptsNavigationIsJudgedLikeALink) {
  testing::FakeHTTP other([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Other</title><script>window.velmoSeen = typeof window.velmo;</script>",
                               "Content-Type: text/html\r\n"};
  });
  std::string away = other.origin() + "/landing";
  // The page runs what the test leaves in `window.go` from a timer of its
  // own: what the page does by itself carries no gesture of the owner's.
  testing::FakeHTTP server([away](const testing::FakeRequest& r) {
    if (r.target == "/away") return testing::FakeAnswer{302, "", "Location: " + away + "\r\n"};
    std::string title = r.target == "/" ? "Server" : "Inside";
    return testing::FakeAnswer{200, "<!doctype html><title>" + title + "</title><script>setInterval(() => { "
                                    "const go = window.go; window.go = null; if (go) go(); }, 20);</script>",
                               "Content-Type: text/html\r\n"};
  });
  Connect(server);
  auto* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Server"; }, 60s)) << Title(*windows, "main");
  struct Case {
    std::string script, address, decision;
    bool opensOutside;
  };
  const Case cases[] = {
      {"location.href = '" + other.origin() + "/'", other.origin() + "/", "outside", true},
      {"location.href = 'velmo-shell://app/index.html#settings'", "velmo-shell://app/index.html#settings", "refuse", false},
      {"location.assign('mailto:ann@example.com')", "mailto:ann@example.com", "outside", true},
      {"location.href = '/away'", away, "outside", true},
      {"const f = document.createElement('form'); f.method = 'post'; f.action = '" + other.origin() +
           "/post'; document.body.append(f); f.submit()",
       other.origin() + "/post", "outside", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_EQ(Call(view, "window.marker = " + std::to_string(++n) + "; window.go = () => { " + c.script + " }; return 1;"),
              "1");
    EXPECT_EQ(Decision("main", c.address), c.decision);
    if (c.opensOutside) {
      EXPECT_TRUE(PumpUntil([&] { return Contains(Opened(), c.address); }, 60s));
    }
    EXPECT_EQ(Call(view, "return window.marker;"), std::to_string(n)) << "the window kept its document";
    EXPECT_EQ(windows->Committed("main"), server.origin() + "/");
  }
  for (const auto& o : Opened()) EXPECT_FALSE(o.starts_with("velmo-shell:")) << o;
  // Each was judged before its request was made: the other site heard of
  // none of them.
  for (const auto& r : other.requests()) ADD_FAILURE() << "the other site got " << r.method << " " << r.target;

  // A script's navigation on the server's own origin goes ahead.
  ASSERT_EQ(Call(view, "window.go = () => { location.href = '/inside'; }; return 1;"), "1");
  EXPECT_EQ(Decision("main", server.origin() + "/inside"), "server page");
  EXPECT_TRUE(PumpUntil([&] { return windows->Committed("main") == server.origin() + "/inside"; }, 60s))
      << windows->Committed("main");
}

// The page's own navigation is refused before its request leaves, where
// a server answers and where nothing does; the window stays on its page,
// no error page takes its place, and Reload reloads that page. A frame
// inside the page that a script sends elsewhere goes there.
TEST_F(NavigationTest, ARefusedNavigationSendsNoRequestAndKeepsThePage) {
  testing::FakeHTTP other([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Other</title><p>elsewhere", "Content-Type: text/html\r\n"};
  });
  // A port bound but not listening: a connection to it is refused.
  int dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dead, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(dead, reinterpret_cast<sockaddr*>(&at), &len), 0);
  std::string nowhere = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  std::string framed = other.origin() + "/framed";
  testing::FakeHTTP server([&](const testing::FakeRequest& r) {
    if (r.target == "/frame")
      return testing::FakeAnswer{200, "<!doctype html><script>setInterval(() => { if (window.go) { const go = window.go; "
                                      "window.go = null; go(); } }, 20);</script>",
                                 "Content-Type: text/html\r\n"};
    return testing::FakeAnswer{200, "<!doctype html><title>Server</title><iframe id=f src=\"/frame\"></iframe><script>"
                                    "setInterval(() => { const go = window.go; window.go = null; if (go) go(); }, 20);</script>",
                               "Content-Type: text/html\r\n"};
  });
  Connect(server);
  auto* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Server" && !webkit_web_view_is_loading(view); }, 60s))
      << Title(*windows, "main");
  struct Case {
    std::string address;
  };
  const Case cases[] = {
      {other.origin() + "/leak?secret=1"},
      {nowhere + "/leak?secret=1"},
      // Another site: its load would be another web process's.
      {"http://localhost:" + std::to_string(other.port()) + "/leak?secret=2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_EQ(Call(view, "window.marker = " + std::to_string(++n) + "; window.go = () => { location.href = '" + c.address +
                             "'; }; return 1;"),
              "1");
    EXPECT_EQ(Decision("main", c.address), "outside");
    EXPECT_TRUE(PumpUntil([&] { return Contains(Opened(), c.address); }, 60s));
    EXPECT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(view); }, 60s));
    EXPECT_EQ(Call(view, "return window.marker;"), std::to_string(n)) << "the window kept its document";
    EXPECT_EQ(windows->Committed("main"), server.origin() + "/");
    EXPECT_EQ(Title(*windows, "main"), "Server");
  }
  for (const auto& r : other.requests()) ADD_FAILURE() << "the other site got " << r.method << " " << r.target;

  // Reload reloads the server's page, and nothing more goes outside.
  std::size_t opened = Opened().size();
  ASSERT_EQ(Call(view, "window.marker = 'before reload'; return 1;"), "1");
  webkit_web_view_reload(view);
  EXPECT_TRUE(PumpUntil([&] { return Call(view, "return window.marker ?? null;") == "null" && !webkit_web_view_is_loading(view); },
                        60s));
  EXPECT_EQ(windows->Committed("main"), server.origin() + "/");
  EXPECT_EQ(Title(*windows, "main"), "Server");
  EXPECT_EQ(Opened().size(), opened);

  // The frame goes where its script sends it; the page stays.
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return !!document.getElementById('f').contentWindow;") == "true"; }, 60s));
  ASSERT_EQ(Call(view, "const f = document.getElementById('f').contentWindow; f.go = () => { f.location.href = '" + framed +
                           "'; }; window.marker = 'framed'; return 1;"),
            "1");
  EXPECT_TRUE(PumpUntil([&] {
    auto got = other.requests();
    return std::ranges::any_of(got, [](const testing::FakeRequest& r) { return r.target == "/framed"; });
  }, 60s));
  EXPECT_TRUE(PumpUntil([&] { return !webkit_web_view_is_loading(view); }, 60s));
  EXPECT_EQ(Call(view, "return window.marker;"), "\"framed\"");
  EXPECT_EQ(windows->Committed("main"), server.origin() + "/");
  EXPECT_EQ(Opened().size(), opened);
  ::close(dead);
}

// With no server connected, a script of the shell's own page can't take
// its window to a web page either.
TEST_F(NavigationTest, TheShellPagesScriptStaysOnTheShellsPages) {
  testing::FakeHTTP site([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Site</title>", "Content-Type: text/html\r\n"};
  });
  auto* view = windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 60s)) << Title(*windows, "main");
  // The test's own scripts count as the owner's gesture, which a timer
  // they set inherits for a second; this one goes off later.
  ASSERT_EQ(Call(view, "window.marker = 7; setTimeout(() => { location.href = '" + site.origin() + "/'; }, 1500); return 1;"),
            "1");
  EXPECT_EQ(Decision("main", site.origin() + "/"), "outside");
  EXPECT_TRUE(PumpUntil([&] { return Contains(Opened(), site.origin() + "/"); }, 60s));
  EXPECT_EQ(Call(view, "return window.marker;"), "7");
  EXPECT_EQ(windows->Committed("main"), AppPageUrl());
}

// A script of a server page opens a window, with the owner's click: the
// server's own address opens in a further main window, another site's in
// the default browser without a request from the shell, and about:blank
// opens nothing. The script gets no window back, and its window keeps its
// page.
TEST_F(NavigationTest, AScriptOpeningAWindowIsAnsweredLikeANewWindowLink) {
  testing::FakeHTTP other([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, "<!doctype html><title>Other</title>", "Content-Type: text/html\r\n"};
  });
  std::string away = other.origin() + "/x?from=script";
  testing::FakeHTTP server([away](const testing::FakeRequest& r) {
    if (r.target == "/second")
      return testing::FakeAnswer{200, "<!doctype html><title>Second</title>", "Content-Type: text/html\r\n"};
    return testing::FakeAnswer{200, R"html(<!doctype html><title>Server</title><style>button{display:block;padding:20px}</style>
<button id="blank" onclick="window.got = String(window.open())">blank</button>
<button id="other" onclick="window.got = String(window.open(')html" + away + R"html('))">other site</button>
<button id="second" onclick="window.got = String(window.open('/second'))">second</button>)html",
                               "Content-Type: text/html\r\n"};
  });
  Connect(server);
  auto* view = windows->Open("main", server.origin() + "/");
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Server" && !webkit_web_view_is_loading(view); }, 60s))
      << Title(*windows, "main");
  const std::size_t before = Opened().size();
  struct Case {
    std::string button, outside, window;
  };
  // Each click is answered before the next one reaches the page, so what
  // a case left undone shows by the time the next one has been answered.
  const Case cases[] = {
      {"#blank", "", ""},
      {"#other", away, ""},
      {"#second", "", server.origin() + "/second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_EQ(Call(view, "window.got = 'unclicked'; return 1;"), "1");
    Click(view, c.button);
    EXPECT_TRUE(PumpUntil([&] { return Call(view, "return window.got;") != "\"unclicked\""; }, 60s));
    EXPECT_EQ(Call(view, "return window.got;"), "\"null\"") << "the page was given no window";
    if (!c.outside.empty()) {
      EXPECT_TRUE(PumpUntil([&] { return Contains(Opened(), c.outside); }, 60s)) << c.outside;
    }
    if (!c.window.empty()) {
      EXPECT_TRUE(PumpUntil([&] { return windows->Committed("main-2") == c.window; }, 60s)) << windows->Committed("main-2");
    }
    EXPECT_EQ(windows->Committed("main"), server.origin() + "/");
  }
  ASSERT_TRUE(PumpUntil([&] { return windows->Window("main-2") && Title(*windows, "main-2") == "Second"; }, 60s));
  EXPECT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(windows->Window("main-2"))); }, 60s))
      << "the new window is in front";
  EXPECT_EQ(windows->Window("main-3"), nullptr) << "one window per request";
  std::vector<std::string> opened = Opened();
  opened.erase(opened.begin(), opened.begin() + std::ptrdiff_t(std::min(before, opened.size())));
  EXPECT_EQ(opened, std::vector<std::string>{away}) << "only the other site went to the browser";
  for (const auto& r : other.requests()) ADD_FAILURE() << "the other site got " << r.method << " " << r.target;
}

// The bridge, `invoke` and the shell object are in the documents of the
// shell's own page and of the server's, and in no other, even one that
// the shell itself put into a main window.
TEST_F(NavigationTest, OnlyTheShellsAndTheServersPagesHaveTheBridge) {
  const std::string page = "<!doctype html><script>"
                           "window.seen = [typeof window.__velmoIpc, typeof window.velmo].join(' ');</script>";
  testing::FakeHTTP server([page](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, page, "Content-Type: text/html\r\n"};
  });
  testing::FakeHTTP other([page](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, page, "Content-Type: text/html\r\n"};
  });
  Connect(server);
  struct Case {
    std::string address, seen;
  };
  const Case cases[] = {
      {other.origin() + "/", "undefined undefined"},
      {server.origin() + "/", "object object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto* view = windows->Open("main", c.address);
    ASSERT_TRUE(PumpUntil([&] { return windows->Committed("main") == c.address; }, 60s)) << windows->Committed("main");
    ASSERT_TRUE(PumpUntil([&] { return Call(view, "return typeof window.seen;") == "\"string\""; }, 60s));
    EXPECT_EQ(Call(view, "return window.seen;"), "\"" + c.seen + "\"");
  }
  windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 60s));
  EXPECT_EQ(Call(windows->View("main"), "return [typeof window.__velmoIpc, typeof window.velmo.shell].join(' ');"),
            "\"object object\"");
}

// A page drags its window by its content: the command begins the move at
// the press the page saw, and the window follows the pointer.
TEST_F(NavigationTest, APageDragsItsWindow) {
  testing::FakeHTTP server([](const testing::FakeRequest&) {
    return testing::FakeAnswer{200, R"(<!doctype html><title>Drag</title>
<div id="bar" style="height:300px">drag here</div><script>
window.dragged = null;
document.getElementById("bar").addEventListener("mousedown", async () => {
  try { window.dragged = JSON.stringify(await window.__velmoIpc.invoke("plugin:window|start_dragging", {})); }
  catch (e) { window.dragged = "refused: " + e; }
});</script>)", "Content-Type: text/html\r\n"};
  });
  Connect(server);
  auto* view = windows->Open("main", server.origin() + "/", WindowState{60, 60, 800, 600, false});
  GtkWidget* win = windows->Window("main");
  auto position = [&] {
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(win), &x, &y);
    return std::pair{x, y};
  };
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Drag" && position() == std::pair{60, 60}; }, 60s))
      << position().first << "," << position().second;
  auto before = position();
  // The pointer goes down on the page and stays down.
  std::string at = Call(view, "const r = document.getElementById('bar').getBoundingClientRect();"
                              "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];")
                       .value_or("");
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(at.c_str(), "[%d,%d]", &x, &y), 2) << at;
  gint ox = 0, oy = 0, dx = 0, dy = 0;
  gdk_window_get_origin(gtk_widget_get_window(win), &ox, &oy);
  gtk_widget_translate_coordinates(GTK_WIDGET(view), win, 0, 0, &dx, &dy);
  std::string down = "xdotool mousemove " + std::to_string(ox + dx + x) + " " + std::to_string(oy + dy + y) + " mousedown 1";
  ASSERT_EQ(std::system(down.c_str()), 0);
  ASSERT_TRUE(PumpUntil([&] { return Call(view, "return window.dragged;").value_or("null") != "null"; }, 60s));
  EXPECT_EQ(Call(view, "return window.dragged;"), "\"null\"");
  // The move follows the pointer once the window manager has taken it.
  bool moved = false;
  for (int step = 0; step < 60 && !moved; ++step) {
    ASSERT_EQ(std::system("xdotool mousemove_relative 6 4"), 0);
    moved = PumpUntil([&] { return position() != before; }, 500ms);
  }
  ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
  EXPECT_TRUE(moved) << "still at " << before.first << "," << before.second;
  EXPECT_TRUE(PumpUntil([&] { return position().first > before.first && position().second > before.second; }, 60s))
      << position().first << "," << position().second;
}

}  // namespace
}  // namespace velmo::desktop
