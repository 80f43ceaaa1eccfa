// The exit while the window thread still owes a page its script, and the
// shell page under its own scheme with its security policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/lifecycle.hpp"
#include "desktop/pages.hpp"
#include "desktop/window/testwin.hpp"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using namespace wintest;
using wintest::Call;

// A start holds the server slot while it waits for a page script; an exit
// asked for meanwhile must go on running the window thread, so the script
// gets its answer, the start lets the slot go and the exit ends.
TEST_F(WindowTest, AnExitWhileAPageScriptIsPendingEnds) {
  windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 30s)) << Title(*windows, "main");
  std::optional<std::string> answer;
  std::thread start([&] {
    std::lock_guard slot(shell.slot_mu);
    answer = windows->EvalPageScript(
        "main", "document.title = 'Waiting'; await new Promise((done) => setTimeout(done, 1000)); return 2;", 15s);
  });
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Waiting"; }, 20s)) << Title(*windows, "main");
  auto begun = std::chrono::steady_clock::now();
  ExitSequence(shell, nullptr, nullptr);
  auto took = std::chrono::steady_clock::now() - begun;
  start.join();
  EXPECT_EQ(answer, "2");
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(shell.stop_signal.Done());
}

// The page comes from the shell's scheme with the policy as its header: a
// script put into it inline does not run, nor does eval.
TEST_F(WindowTest, TheShellPageIsServedUnderItsSchemeWithItsPolicy) {
  auto* view = windows->Open("main", AppPageUrl());
  ASSERT_TRUE(PumpUntil([&] { return Title(*windows, "main") == "Welcome to Velmo"; }, 30s)) << Title(*windows, "main");
  EXPECT_TRUE(windows->Committed("main").starts_with(std::string(kAppOrigin) + "/")) << windows->Committed("main");
  auto got = Call(view,
                  "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
                  "document.head.append(s);"
                  "let evaluated = 'ran'; try { eval('1'); } catch (e) { evaluated = e.name; }"
                  "return [window.inlineRan === true, evaluated, location.protocol];");
  EXPECT_EQ(got, R"([false,"EvalError","velmo-shell:"])");
}

}  // namespace
}  // namespace velmo::desktop
