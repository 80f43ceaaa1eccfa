/*
 * Holds the rules the shell's windows follow for navigation, help pages, page loads, downloads and
 * script results. Most functions work on their arguments alone; the load count, the focused window
 * and the server origin live in Shell, each read under its own mutex, and no two of these are held
 * at once. GuardNavigation and ChooseHelpPage both put help addresses to IsHelpUrl, so a help path
 * chosen here is one the help window's guard lets load. A caller notes a window's load count
 * before slow work and asks WindowValueMatches afterwards whether the result still belongs there.
 */
#include "desktop/pages.hpp"

#include "base/url.hpp"
#include "desktop/records.hpp"
#include "desktop/rules.hpp"
#include "desktop/textutil.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/url/url.hpp>

namespace velmo::desktop {

std::string AppPageUrl(std::string_view fragment) {
  boost::urls::url u(std::string(kAppOrigin) + "/index.html");
  // The URL type percent-encodes what a fragment cannot hold: "a b" ends up as "#a%20b".
  if (!fragment.empty()) u.set_fragment(fragment);
  return std::string(u.buffer());
}

bool IsAppOrigin(std::string_view address) {
  auto u = ParseUri(address);
  if (!u || !u->has_authority() || u->has_port() || u->has_userinfo()) return false;
  std::string origin = std::string(u->scheme()) + "://" + std::string(u->encoded_host());
  return origin == kAppOrigin;
}

Navigation GuardNavigation(std::string_view label, std::string_view address, const std::optional<std::string>& serverOrigin,
                           bool shellPageWindow) {
  const bool app = IsAppOrigin(address);
  const std::string origin = UrlOrigin(address);
  // An empty origin means the address has none, and must not count as equal to the server's.
  const bool onServer = serverOrigin && !origin.empty() && origin == *serverOrigin;
  if (label == "settings") return app ? Navigation::Load : Navigation::Outside;
  if (label == "help") return serverOrigin && IsHelpUrl(address, *serverOrigin) ? Navigation::Load : Navigation::Outside;
  if (!IsMainWindowLabel(label)) return app || onServer ? Navigation::Load : Navigation::Outside;
  // From here on the window is a main one. Refuse, not Outside, keeps the shell's private scheme
  // from being handed to the system's handler.
  if (app) return !serverOrigin && shellPageWindow ? Navigation::Load : Navigation::Refuse;
  if (!serverOrigin) return Navigation::Outside;
  if (onServer) return Navigation::ServerPage;
  // Addresses without an origin of their own: a blob: one has the origin
  // of the address inside it.
  std::string scheme(address.substr(0, address.find(':')));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "blob" && UrlOrigin(address.substr(5)) == *serverOrigin) return Navigation::ServerPage;
  // A blob of another origin gets this far and loads as a plain page. With no server held, these
  // schemes have already gone Outside above.
  if (scheme == "about" || scheme == "blob" || scheme == "data") return Navigation::Load;
  return Navigation::Outside;
}

std::optional<std::string> SettingsSection(std::string_view route) {
  for (std::string_view section : {"updates", "screenshots", "quick_entry"})
    if (route.starts_with("settings/") && route.substr(9).starts_with(section)) return std::string(section);
  return std::nullopt;
}

std::string TitleFromPage(std::string_view title, bool helpWindow) {
  if (title.empty()) return helpWindow ? "Velmo help" : "Velmo";
  return std::string(title);
}

void TrackPageLoad(Shell& s, std::string_view label, std::string_view url, PageEvent event, const PageHooks& hooks) {
  if (event == PageEvent::Started) {
    std::lock_guard lock(s.page_loads_mu);
    auto it = s.page_loads.find(label);
    // A new label starts at 0 and is raised at once, so the first load counts 1.
    if (it == s.page_loads.end()) it = s.page_loads.emplace(std::string(label), 0).first;
    ++it->second;
    return;
  }
  bool own = IsAppOrigin(url);
  bool focused;
  {
    // The answer is copied out so that the hooks run with the mutex free; a hook that took
    // focused_mu would otherwise block on itself.
    std::lock_guard lock(s.focused_mu);
    focused = s.focused_main_window == label;
  }
  if (focused && hooks.set_navigation_enabled) hooks.set_navigation_enabled(!own);
  // exchange returns the old value, so one caller alone sees false and notifies, even when two
  // windows finish together.
  if (!own && !s.server_page_loaded.exchange(true)) s.server_page_loaded_signal.Notify();
  if (hooks.push_shell_state) hooks.push_shell_state();
}

std::optional<HelpPage> ChooseHelpPage(const std::optional<std::string>& origin, const std::optional<std::string>& path) {
  if (!origin) return std::nullopt;
  auto base = JoinHelpPath(*origin);
  if (!base) return std::nullopt;
  const std::string& index = *base;
  auto acceptable = [](std::string_view p) {
    if (p.empty() || p.starts_with('/')) return false;
    for (char c : p)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/')) return false;
    // Walks the segments between slashes. Empty ones pass, so "a//b" is kept, while
    // "notes/../../admin" fails at its second segment.
    for (std::size_t start = 0;;) {
      std::size_t end = p.find('/', start);
      std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (seg == "." || seg == "..") return false;
      if (end == std::string_view::npos) return true;
      start = end + 1;
    }
  };
  // With only those characters and no dot segments, resolving the path
  // against the index is appending it.
  if (path && acceptable(*path) && IsHelpUrl(index + *path, *origin)) return HelpPage{index + *path, false};
  return HelpPage{index, true};
}

std::pair<double, double> HelpWindowSize(const std::optional<HelpSize>& saved) {
  // Infinity would pass the tests for a positive size and survive std::max, hence isfinite.
  if (saved && std::isfinite(saved->width) && std::isfinite(saved->height) && saved->width > 0 && saved->height > 0)
    return {std::max(saved->width, 375.0), std::max(saved->height, 400.0)};
  return {1000, 760};
}

std::filesystem::path DownloadPath(const std::filesystem::path& folder, std::string_view suggested) {
  std::string name(suggested);
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  // The byte is taken as unsigned so that UTF-8 bytes above 0x7F do not turn negative and get
  // removed as control characters.
  name.erase(std::remove_if(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }), name.end());
  while (!name.empty() && (name.front() == '.' || name.front() == ' ')) name.erase(0, 1);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) name = "download";
  std::string stem = name, ext;
  // The number goes before the last extension: "archive.tar.gz" would become "archive.tar (2).gz".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) stem = name.substr(0, dot), ext = name.substr(dot);
  std::error_code ec;
  std::filesystem::path p = folder / name;
  // symlink_status does not follow links, so a link that points nowhere still counts as a taken
  // name.
  for (int n = 2; std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found; ++n)
    p = folder / (stem + " (" + std::to_string(n) + ")" + ext);
  return p;
}

std::uint64_t LookupWindowValue(Shell& s, std::string_view label) {
  std::lock_guard lock(s.page_loads_mu);
  auto it = s.page_loads.find(label);
  return it == s.page_loads.end() ? 0 : it->second;
}

bool WindowValueMatches(Shell& s, std::string_view label, std::uint64_t loads, std::string_view origin) {
  // A load started since `loads` was read has raised the count, so a late answer fails here.
  if (LookupWindowValue(s, label) != loads) return false;
  std::lock_guard lock(s.origin_mu);
  return s.server_origin && *s.server_origin == origin;
}

std::future<std::string> ScriptResultSlot::Receiver() {
  std::lock_guard lock(mu_);
  // Replaces an earlier promise; a waiter still holding that one's future gets a broken_promise
  // error.
  sender_.emplace();
  return sender_->get_future();
}

void ScriptResultSlot::Deliver(std::string text) {
  std::optional<std::promise<std::string>> sender;
  {
    std::lock_guard lock(mu_);
    // The swap leaves sender_ empty, so the next delivery finds nothing to fulfil, and set_value
    // runs outside the lock.
    sender.swap(sender_);
  }
  // A promise whose future is gone takes the value all the same.
  if (sender) sender->set_value(std::move(text));
}

DownloadNotice NoticeOfDownload(const std::filesystem::path& file) {
  // The summary is plain text to the server; the body is markup.
  return {"Downloaded " + PathText(file.filename()),
          "Saved in " + EscapeXmlText(PathText(file.parent_path())) + " as " + EscapeXmlText(PathText(file.filename())) + "."};
}

}  // namespace velmo::desktop
