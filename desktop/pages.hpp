// What the shell's windows do on page events, and the small rules around
// the shell's own page: its address, its settings routes, the titles.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell.hpp"

namespace velmo::desktop {

// The origin the shell serves its own page under (a secure scheme of its
// own), and that page.
inline constexpr std::string_view kAppOrigin = "velmo-shell://app";
// The shell's page with a fragment naming a screen; an empty fragment
// sets none.
std::string AppPageUrl(std::string_view fragment = {});
bool IsAppOrigin(std::string_view address);

// What a window does with a navigation of its page (a link, a form, a
// script, a redirect): the main windows show the pages of the server whose
// origin the shell holds, or the shell's own page in the window that shows
// it while no server is connected; the Settings window the shell's own
// pages; the help window the server's help pages; the quick windows either.
enum class Navigation {
  Load,        // the window loads it
  ServerPage,  // the window loads it, and its server is checked for the load
  Refuse,      // the window stays on its page
  Outside,     // the window stays on its page; the address goes to the system's handler
};
Navigation GuardNavigation(std::string_view label, std::string_view address, const std::optional<std::string>& serverOrigin,
                           bool shellPageWindow);

// The Settings section a route names ("updates" for "settings/updates&check").
std::optional<std::string> SettingsSection(std::string_view route);

// A window's title from its page's: "Velmo" (or "Velmo help") for none.
std::string TitleFromPage(std::string_view title, bool helpWindow);

enum class PageEvent { Started, Finished };
struct PageHooks {
  std::function<void(bool)> set_navigation_enabled;  // back, forward and reload
  std::function<void()> push_shell_state;             // into this window's page, even unchanged
};
// Counts the loads a window starts; on a finished load keeps the
// navigation items in step with the focused main window, signals the
// run's first server page once, and pushes the shell's state.
void TrackPageLoad(Shell& s, std::string_view label, std::string_view url, PageEvent event, const PageHooks& hooks);

// The window's page-load count, 0 for a label without one.
std::uint64_t LookupWindowValue(Shell& s, std::string_view label);
// Whether the window is still on the load it was on and the shell still
// shows the same server.
bool WindowValueMatches(Shell& s, std::string_view label, std::uint64_t loads, std::string_view origin);

// The public help site, opened outside when no server is known.
inline constexpr std::string_view kHelpSite = "https://help.velmo.app";
// The page the help window shows for an optional help path: a path of
// lower-case letters, digits, "-", "." and "/" (no leading "/", no "." or
// ".." segment) under the server's "/help/", else the help index marked
// as a fallback. None when there is no http or https server origin: the
// help site opens outside instead.
struct HelpPage {
  std::string address;
  bool fallback = false;
};
std::optional<HelpPage> ChooseHelpPage(const std::optional<std::string>& origin, const std::optional<std::string>& path);
// The help window's inner size from the saved one: at least 375 x 400,
// 1000 x 760 when none is saved or it is not a positive finite size.
std::pair<double, double> HelpWindowSize(const std::optional<HelpSize>& saved);

// Where a download goes in `folder`: the page's suggested name reduced to
// a plain file name ("download" when nothing is left), numbered
// ("report (2).pdf") when a file of that name is already there, so that
// no download replaces another file.
std::filesystem::path DownloadPath(const std::filesystem::path& folder, std::string_view suggested);

// The notification that tells the owner where a download went. The body
// is markup to the notification server, so the names in it are escaped.
struct DownloadNotice {
  std::string summary;
  std::string body;
};
DownloadNotice NoticeOfDownload(const std::filesystem::path& file);
inline constexpr std::string_view kShowDownloadAction = "show";
inline constexpr std::string_view kShowDownloadLabel = "Show in Folder";

// The one answer of a script evaluated in a page: the first delivery goes
// to the waiter, a later one (or one after the waiter left) is dropped.
class ScriptResultSlot {
 public:
  std::future<std::string> Receiver();
  void Deliver(std::string text);

 private:
  std::mutex mu_;
  std::optional<std::promise<std::string>> sender_;
};

}  // namespace velmo::desktop
