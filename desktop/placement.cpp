#include "desktop/placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "desktop/commands.hpp"
#include "desktop/records.hpp"

namespace velmo::desktop {

std::vector<std::string> MainWindowOrder(std::vector<std::string> labels, std::string_view lastFocused,
                                         const std::set<std::string, std::less<>>& closing) {
  std::erase_if(labels, [&](const std::string& l) { return !IsMainWindowLabel(l) || closing.contains(l); });
  std::sort(labels.begin(), labels.end(), [&](const std::string& a, const std::string& b) {
    if ((a == lastFocused) != (b == lastFocused)) return a == lastFocused;
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  });
  return labels;
}

std::optional<std::string> WindowLimitRefusal(std::size_t openMainWindows) {
  if (openMainWindows < kMainWindowLimit) return std::nullopt;
  return "velmo-desktop: not opening another window: " + std::to_string(kMainWindowLimit) + " are open";
}

WindowState SavedWindowState(const std::optional<WindowState>& before, const Measured& now) {
  WindowState out;
  if (now.fullscreen && before) {
    out = *before;
  } else {
    out.x = now.geometry.x;
    out.y = now.geometry.y;
    out.width = now.geometry.width;
    out.height = now.geometry.height;
  }
  out.fullscreen = now.fullscreen;
  return out;
}

std::optional<WindowState> RestorableWindowState(const std::optional<WindowState>& saved, std::span<const Rect> monitors) {
  if (!saved) return std::nullopt;
  for (const Rect& m : monitors)
    if (saved->x >= m.x && saved->x < m.x + m.width && saved->y >= m.y && saved->y < m.y + m.height) return saved;
  return std::nullopt;
}

namespace {

constexpr double kCascadeOffset = 24;
constexpr double kDefaultWidth = 1280, kDefaultHeight = 800;
constexpr double kMinWidth = 375, kMinHeight = 500;

}  // namespace

WindowState CascadedWindowState(const std::optional<Measured>& source, const std::optional<Rect>& monitor) {
  if (source && !source->fullscreen) {
    const Rect& g = source->geometry;
    WindowState w{g.x + kCascadeOffset, g.y + kCascadeOffset, g.width, g.height, false};
    if (!monitor) return w;
    const Rect& m = *monitor;
    double right = m.x + m.width, bottom = m.y + m.height;
    if (w.x + w.width <= right && w.y + w.height <= bottom) return w;
    w.width = std::min(w.width, right - w.x);
    w.height = std::min(w.height, bottom - w.y);
    if (w.x < m.x || w.y < m.y || w.width < kMinWidth || w.height < kMinHeight)
      return {m.x, m.y, std::min(g.width, m.width), std::min(g.height, m.height), false};
    return w;
  }
  if (!monitor) return {0, 0, kDefaultWidth, kDefaultHeight, false};
  const Rect& m = *monitor;
  double width = std::min(kDefaultWidth, m.width), height = std::min(kDefaultHeight, m.height);
  return {std::max(m.x + (m.width - kDefaultWidth) / 2, m.x), std::max(m.y + (m.height - kDefaultHeight) / 2, m.y), width,
          height, false};
}

std::pair<double, double> MainWindowSize(const WindowState& saved) {
  return {std::max(saved.width, kMinWidth), std::max(saved.height, kMinHeight)};
}

std::optional<std::pair<double, double>> MinimumWindowSize(std::string_view label) {
  if (IsMainWindowLabel(label)) return std::pair{kMinWidth, kMinHeight};
  if (label == "help") return std::pair{375.0, 400.0};
  return std::nullopt;
}

std::string SettingsRouteAtOpen(const std::optional<std::string>& pane, bool check,
                                const std::optional<std::string>& remembered) {
  return SettingsRoute(pane ? pane : remembered, check).value_or("settings");
}

double SettingsHeight(const std::optional<Rect>& workArea) {
  if (!workArea) return 780;
  return std::max(std::min(workArea->height - 33, 780.0), 300.0);
}

Point SettingsPosition(const Rect& anchor, double height, const std::optional<Rect>& workArea) {
  Point p{anchor.x + anchor.width * 0.5 - kSettingsWidth / 2, anchor.y + anchor.height * 0.5 - height * 0.5};
  if (workArea) {
    double top = workArea->y, bottom = top + workArea->height;
    p.y = std::max(std::min(p.y, bottom - height - 33), top);
  } else {
    p.y = std::max(p.y, 0.0);
  }
  return p;
}

std::string ScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u00{:02x}", c);
        else out += char(c);
    }
  }
  out += '"';
  return out;
}

std::string PublishedZoom(double zoom) {
  double z = std::isfinite(zoom) && zoom > 0 ? std::round(zoom * 100) / 100 : 1;
  if (!std::isfinite(z) || z <= 0) z = 1;
  std::string text = fmt::format("{}", z);
  if (text.find_first_of("e") != std::string::npos) {
    text = fmt::format("{:.2f}", z);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string ShellObjectScript(bool fullscreen, double zoom) {
  return fmt::format(
      "window.velmo = Object.assign(window.velmo || {{}}, {{ shell: {{ kind: \"desktop\", os: \"linux\", fullscreen: {}, "
      "zoom: {}, desktopSettings: true, windows: true }} }});",
      fullscreen, PublishedZoom(zoom));
}

std::string PushShellStateScript(bool fullscreen, double zoom) {
  return fmt::format(
      "if (window.velmo && window.velmo.shell) {{ window.velmo.shell.fullscreen = {}; window.velmo.shell.zoom = {}; "
      "window.velmo.shellChanged && window.velmo.shellChanged(); }}",
      fullscreen, PublishedZoom(zoom));
}

std::string SendMenuToPage(std::string_view id) {
  return "window.velmo && typeof window.velmo.menu === 'function' && window.velmo.menu(" + ScriptString(id) + ")";
}

std::string NavigateScript(std::string_view url) { return "location.replace(" + ScriptString(url) + ")"; }

}  // namespace velmo::desktop
