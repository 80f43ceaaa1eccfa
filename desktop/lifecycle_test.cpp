/*
 * Checks when the exit saves the window placement, who decides on error reports, and how the
 * context thread runs, fails or can't be made. The Shell objects are filled in by hand and hold no
 * server, so the exit's wait finds an empty slot and ends at once.
 */
#include "desktop/lifecycle.hpp"

#include <glib.h>

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

TEST(Exit, ThePlacementIsSavedUnlessTheShellQuitItself) {
  for (bool quitting : {false, true}) {
    Shell s;
    s.quitting = quitting;
    int saved = 0;
    // A null loop is GLib's default main context, so the test needs no window.
    ExitSequence(s, [&] { ++saved; }, nullptr);
    EXPECT_EQ(saved, quitting ? 0 : 1);
    EXPECT_TRUE(s.stop_signal.Done());
    EXPECT_FALSE(s.slot);
  }
}

// The rows cross the saved choice with the server's to show which one counts: for "2026.11.1" with
// saved true and server false, local mode sends nothing and remote mode sends.
TEST(Exit, ReportConsent) {
  struct Case {
    std::string version;
    std::optional<ServerMode> mode;
    bool saved;
    std::optional<bool> server;
    bool sends;
  } cases[] = {
      {"0.0.0", ServerMode::Remote, true, std::nullopt, false},
      {"0.0.0", ServerMode::Local, true, true, false},
      {"2026.11.1-beta.2", ServerMode::Remote, false, std::nullopt, true},
      {"2026.11.1-beta.2", std::nullopt, false, std::nullopt, true},
      {"2026.11.1-beta.2", ServerMode::Local, true, std::nullopt, false},  // the server's choice not known yet
      {"2026.11.1-beta.2", ServerMode::Local, false, false, true},
      {"2026.11.1", ServerMode::Local, true, false, false},
      {"2026.11.1", ServerMode::Local, false, true, true},
      {"2026.11.1", ServerMode::Remote, true, false, true},
      {"2026.11.1", ServerMode::Remote, false, true, false},
  };
  for (const auto& c : cases) {
    Shell s;
    s.version = c.version;
    s.prefs.mode = c.mode;
    s.prefs.error_reports = c.saved;
    if (c.server) s.server_reports = ServerReports{*c.server, false};
    EXPECT_EQ(SendsErrorReports(s), c.sends) << c.version << " " << c.saved << " " << c.server.value_or(false);
  }
}

}  // namespace
}  // namespace velmo::desktop

namespace velmo::desktop {
namespace {

TEST(ContextThread, RunsOnAnEightMebibyteStackAndReportsAThrow) {
  std::size_t stack = 0;
  bool elsewhere = false;
  const auto caller = pthread_self();
  EXPECT_TRUE(RunOnContextThread([&] {
    pthread_attr_t attr;
    // A failed ASSERT only leaves the lambda; `stack` then stays 0 and the size check after the
    // join fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    elsewhere = !pthread_equal(pthread_self(), caller);
  }));
  EXPECT_GE(stack, kContextStack);
  EXPECT_TRUE(elsewhere);
  EXPECT_FALSE(RunOnContextThread([] { throw std::runtime_error("broken"); }));
}

// A context thread the system can't make (here: a stack no address space
// holds) ends the start with 101 and the system's reason.
TEST(ContextThread, OneThatCannotBeMadeEndsTheStartWith101) {
  // This style runs the test program anew for the child instead of only forking, which suits code
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message names 8MiB whatever size was asked for, so it stays the same for these 2^62 bytes.
  EXPECT_EXIT(RunOnContextThread([] {}, std::size_t(1) << 62), ::testing::ExitedWithCode(101),
              "^velmo-desktop: unable to create thread with 8MiB stack: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace velmo::desktop
