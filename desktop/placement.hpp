// Where the shell's windows go and what they are told: the order of the
// main windows, saved and cascaded geometry, the Settings window's size
// and place, and the scripts the shell runs in pages. All pure; the
// window layer measures and applies. Geometry is in logical pixels.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/prefs.hpp"

namespace velmo::desktop {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The open main windows' labels, the last focused first, then shorter
// labels first and equal lengths in byte order; labels being closed and
// labels that are not main windows' are left out.
std::vector<std::string> MainWindowOrder(std::vector<std::string> labels, std::string_view lastFocused,
                                         const std::set<std::string, std::less<>>& closing);

// At most this many main windows are open at once; the line a further
// window's refusal leaves, none while there is room.
inline constexpr std::size_t kMainWindowLimit = 20;
std::optional<std::string> WindowLimitRefusal(std::size_t openMainWindows);

// What a window measures: its outer position and inner size.
struct Measured {
  Rect geometry;
  bool fullscreen = false;
};

// The geometry a main window leaves behind. A full-screen window keeps the
// geometry saved before it went full screen.
WindowState SavedWindowState(const std::optional<WindowState>& before, const Measured& now);

// The saved geometry a first window may take: only when its top-left
// corner lies inside one of the monitors.
std::optional<WindowState> RestorableWindowState(const std::optional<WindowState>& saved, std::span<const Rect> monitors);

// Where a further main window opens next to `source` (none when it cannot
// be measured) on `monitor` (the source's, else the primary one).
WindowState CascadedWindowState(const std::optional<Measured>& source, const std::optional<Rect>& monitor);

// The inner size a saved window opens with (at least 375 x 500).
std::pair<double, double> MainWindowSize(const WindowState& saved);
// The smallest inner size of the window `label`: 375 x 500 for a main
// window, 375 x 400 for the help window; none of the shell's own for the
// others.
std::optional<std::pair<double, double>> MinimumWindowSize(std::string_view label);

// The Settings window: its route when opened (the remembered pane counts
// only without an explicit one), its height on a monitor's work area, and
// its top-left corner centred on the anchor's outer frame.
std::string SettingsRouteAtOpen(const std::optional<std::string>& pane, bool check,
                                const std::optional<std::string>& remembered);
double SettingsHeight(const std::optional<Rect>& workArea);
struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
Point SettingsPosition(const Rect& anchorOuter, double height, const std::optional<Rect>& workArea);
inline constexpr double kSettingsWidth = 950;

// A text as a script's string literal: quotes and backslashes escaped,
// the usual control escapes, other controls as \u00XX.
std::string ScriptString(std::string_view text);
// The zoom as the pages see it: rounded to hundredths, 1 unless finite
// and positive, in its shortest decimal form ("1", "1.1", "0.33").
std::string PublishedZoom(double zoom);
// The document-start script that publishes `window.velmo.shell`.
std::string ShellObjectScript(bool fullscreen, double zoom);
// The script that brings a page's shell object up to date.
std::string PushShellStateScript(bool fullscreen, double zoom);
// The script that hands a menu id to the page's own menu hook.
std::string SendMenuToPage(std::string_view id);
// The script that sends a page to `url`, replacing its history entry.
std::string NavigateScript(std::string_view url);

}  // namespace velmo::desktop
