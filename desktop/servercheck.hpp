// The check of a window's server when one of its pages starts loading:
// a server that can't be reached (or whose certificate is refused) takes
// the window back to the shell's own page with the problem "unreachable",
// remembering the page to come back to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace velmo::desktop {

struct Shell;

// What the check needs of the windows.
class CheckWindows {
 public:
  virtual ~CheckWindows() = default;
  virtual bool IsOpen(const std::string& label) = 0;
  // The open main windows not being closed, the last focused first.
  virtual std::vector<std::string> MainWindows() = 0;
  // The page's answer to the unsaved-typing question.
  virtual bool PageHoldsTyping(const std::string& label) = 0;
  // The shell's own page with `fragment` in window `from` (else the first
  // main window); the windows no longer follow a server. Without
  // `askPages` the other main windows close without asking. The label of
  // the window that shows the page, if any.
  virtual std::optional<std::string> OpenShellPageWindow(const std::optional<std::string>& from,
                                                         std::string_view fragment, bool askPages) = 0;
};

inline constexpr std::string_view kUnreachableFragment = "problem=unreachable";

// The check for window `label`, started while the shell showed `origin`
// and the window was on its page load `loads`; `page` is the address that
// load went to (none when unknown). Nothing changes when the server
// answers (or has another problem), the window has loaded another page
// or the shell another server since, the window is gone, or a main
// window's page holds unsaved typing.
void CheckServerForPage(const Context& ctx, Shell& s, CheckWindows& w, const std::string& origin,
                        const std::string& label, std::uint64_t loads, const std::optional<std::string>& page);

}  // namespace velmo::desktop
