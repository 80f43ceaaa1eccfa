/*
 * Sends a window back to the shell's own page after a failed probe of its server. The steps go
 * from the probe through the window's state to the questions put to the pages, and the resume path
 * is saved before the shell page opens. prefs_mu is held only around the save.
 */
#include "desktop/servercheck.hpp"

#include <cstdio>
#include <mutex>

#include "desktop/handshake.hpp"
#include "desktop/pages.hpp"
#include "desktop/shell.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {

void CheckServerForPage(const Context& ctx, Shell& s, CheckWindows& w, const std::string& origin,
                        const std::string& label, std::uint64_t loads, const std::optional<std::string>& page) {
  ServerCheck check = ProbeServer(ctx, origin, s.version, s.http);
  if (check.ok || (check.reason != CheckReason::Unreachable && check.reason != CheckReason::Certificate)) return;
  if (ctx.Done() || !WindowValueMatches(s, label, loads, origin)) return;
  if (!w.IsOpen(label)) return;
  for (const std::string& main : w.MainWindows())
    if (w.PageHoldsTyping(main)) return;
  // Asking the pages can take time, in which the window may have loaded another page.
  if (!WindowValueMatches(s, label, loads, origin)) return;

  // The page to come back to; never one whose address carries a one-time code.
  std::optional<std::string> resume = page ? PathIfSameOrigin(*page, origin) : std::nullopt;
  if (resume && !IsOneTimeCodePage(*resume)) {
    std::string failure;
    {
      std::lock_guard lock(s.prefs_mu);
      // Changed as a copy, so s.prefs follows only once the file is written.
      Prefs copy = s.prefs;
      copy.resume_path = resume;
      if (auto saved = SaveStateFile(copy, s.state_path); saved) s.prefs = std::move(copy);
      else failure = saved.error().Text();
    }
    if (!failure.empty())
      std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", PathText(s.state_path).c_str(), failure.c_str());
  }
  w.OpenShellPageWindow(label, kUnreachableFragment, false);
}

}  // namespace velmo::desktop
