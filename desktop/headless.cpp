/*
 * Stands in for real windows on a machine without a display. AskAfterCrash steps through the
 * configured pauses, while asked_, answered_ and gave_up_ share one mutex with GaveUp.
 */
#include "desktop/headless.hpp"

#include <unistd.h>

#include <iostream>

namespace velmo::desktop {

HeadlessWindows::HeadlessWindows(Context stop, std::function<void()> exit, HeadlessPace pace)
    : stop_(std::move(stop)), exit_(std::move(exit)), pace_(std::move(pace)) {}

void HeadlessWindows::AllowServerOrigin(const std::string&, const std::string&, const std::string& address) {
  std::cout << address << std::endl;
}

WindowHost::CrashAnswer HeadlessWindows::AskAfterCrash() {
  std::chrono::milliseconds pause{};
  {
    // The lock ends with this block, so GaveUp need not wait while the pause runs.
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (answered_ && now - *answered_ >= pace_.quick) asked_ = 0;
    // With the default pauses, quick stops wait 5 s, then 15 s, and the third gets Exit.
    if (asked_ >= pace_.pauses.size()) {
      gave_up_ = true;
      static constexpr char kLine[] =
          "velmo-desktop: the server keeps stopping soon after it starts: not restarting it again\n";
      (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
      return CrashAnswer::Exit;
    }
    pause = pace_.pauses[asked_++];
  }
  // The shell quitting meanwhile: nothing more to do.
  if (!stop_.Sleep(pause)) return CrashAnswer::NoWindow;
  std::lock_guard lock(mu_);
  // Taken after the pause, so the pause itself doesn't count toward pace_.quick.
  answered_ = std::chrono::steady_clock::now();
  return CrashAnswer::Restart;
}

void HeadlessWindows::ExitApplication() {
  if (exit_) exit_();
}

bool HeadlessWindows::GaveUp() const {
  std::lock_guard lock(mu_);
  return gave_up_;
}

}  // namespace velmo::desktop
