#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app/crashout.hpp"
#include "base/files.hpp"
#include "base/stacktext.hpp"
#include "reports/reports.hpp"
#include "testutil/testutil.hpp"

namespace velmo::app {
namespace {

// The sanitizers would stop the bad write before it faults.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void crashHere() {
  int* volatile p = nullptr;
  *p = 1;
}

// The handlers InstallCrashHandlers sets write the stack from where the
// signal struck, into standard error and the attached crash file.
TEST(CrashOutput, AFatalSignalIsReportedFromWhereItStruck) {
  testutil::TempDir dir;
  std::string log = (dir / "crash.log").string();
  EXPECT_EXIT(
      {
        InstallCrashHandlers();
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || !AttachCrashOutput(fd)) std::_Exit(3);
        crashHere();
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal error: unexpected signal: segmentation violation");
  auto text = ReadFile(log);
  ASSERT_TRUE(text) << log;
  auto [r, crash] = reports::FromCrash(ResolveRawStack(*text));
  ASSERT_TRUE(crash) << *text;
  ASSERT_FALSE(r.frames.empty()) << *text;
  EXPECT_TRUE(r.frames[0].function.ends_with("crashHere")) << ResolveRawStack(*text);
  EXPECT_TRUE(r.frames[0].file.ends_with("crashout_test.cpp")) << ResolveRawStack(*text);
}

}  // namespace
}  // namespace velmo::app
