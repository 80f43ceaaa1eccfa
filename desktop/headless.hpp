// The shell's windows when there is no display: the address a window
// would load goes to standard output, and the crash dialog is answered as
// a person at it would, with a pause that grows, until the server keeps
// stopping soon after each restart; then the host ends, saying why.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "desktop/shell.hpp"

namespace velmo::desktop {

struct HeadlessPace {
  // The pause before each restart the host asks for; the stop after the
  // last of them ends the host.
  std::vector<std::chrono::milliseconds> pauses{std::chrono::seconds(5), std::chrono::seconds(15)};
  // A stop counts among them while the last answer lies less than this
  // far back (past it, the server ran well and the count starts again).
  std::chrono::milliseconds quick = std::chrono::minutes(1);
};

class HeadlessWindows : public WindowHost {
 public:
  // `stop` ends a pause early (the shell is quitting); `exit` ends the
  // application.
  HeadlessWindows(Context stop, std::function<void()> exit, HeadlessPace pace = {});

  void AllowServerOrigin(const std::string& label, const std::string& origin, const std::string& address) override;
  void EmitSetupProgress(const std::string&, std::string_view) override {}
  CrashAnswer AskAfterCrash() override;
  void ExitApplication() override;
  // The host ended because the server kept stopping.
  bool GaveUp() const;

 private:
  Context stop_;
  std::function<void()> exit_;
  HeadlessPace pace_;
  mutable std::mutex mu_;
  std::size_t asked_ = 0;
  std::optional<std::chrono::steady_clock::time_point> answered_;
  bool gave_up_ = false;
};

}  // namespace velmo::desktop
