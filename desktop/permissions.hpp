// Which commands a page may invoke through the bridge. The decision comes
// from the window's label and the origin of the page the window committed,
// never from anything the page says about itself.
//
// Permissions live in manifests: the shell's own ("__app-acl__", an allow
// and a deny permission per command) and those of the window layer's
// modules ("voro:event", "voro:window"). A capability names window label
// patterns, the pages it covers (the shell's own pages, remote pages by
// address pattern) and permission identifiers; it is resolved into grants
// keyed by command when it is added, so a check is one lookup.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::desktop {

// Every command the dispatcher accepts, in name order.
inline constexpr std::array<std::string_view, 30> kShellCommands = {
    "apply_prefs",      "check_updates",     "choose_backup_folder", "choose_folder",    "choose_screenshot_folder",
    "close_quick_entry", "close_quick_sort", "close_settings",       "get_prefs",        "get_quick_entry",
    "get_screenshots",  "get_updates",       "inspect_folder",       "open_desktop_settings", "open_help",
    "open_settings",    "open_window_at",    "pause_shortcuts",      "quit",             "restart_to_update",
    "send_test_report", "set_error_reports", "set_quick_entry",      "set_screenshots",  "set_up",
    "set_update_prefs", "shell_action",      "show_in_finder",       "start",            "test_server",
};

struct Permission {
  std::string id;
  std::vector<std::string> allowed;  // commands as pages invoke them
  std::vector<std::string> denied;
};

struct Manifest {
  std::vector<std::string> default_set;  // empty: none
  std::map<std::string, Permission, std::less<>> permissions;
};

using ManifestTable = std::map<std::string, Manifest, std::less<>>;

// The shell's manifest under "__app-acl__" and the window layer's modules.
ManifestTable BuildManifests();

// A wildcard pattern: "*" stands for any run of characters (the empty run
// too), "\" takes the next character literally.
bool PatternMatches(std::string_view pattern, std::string_view text);

// The address pattern of a server origin ("http://127.0.0.1:4000/*"):
// ":", "[" and "]" of the host escaped, the port in decimal unless it is
// the scheme's default. None unless the origin is an http or https
// address with a host.
std::optional<std::string> OriginPattern(std::string_view origin);

// The page a window has committed: one of the shell's own, or a remote
// address.
struct CommittedPage {
  bool app = false;
  std::string address;
};

struct Capability {
  std::string id;
  bool app_pages = false;              // covers the shell's own pages
  std::vector<std::string> remote;     // address patterns of remote pages
  std::vector<std::string> windows;    // window label patterns
  std::vector<std::string> permissions;  // "allow-x", "voro:window:allow-y"
};

class Permissions {
 public:
  // With the compiled capability: the shell's own pages in `main`,
  // `main-*` and `settings`.
  Permissions();

  // Resolves and adds a capability; an identifier that names no permission
  // refuses the whole capability.
  Status Add(const Capability& c);

  // The capability of a server origin, once per address pattern: "server-"
  // and the next number. Nothing happens for an origin that is not an http
  // or https address with a host, or whose pattern is already there.
  Status AllowServerOrigin(std::string_view origin);

  // Empty when some capability covering the window and page allows the
  // command; else the refusal text.
  std::optional<std::string> Refusal(std::string_view label, const CommittedPage& page, std::string_view command) const;

 private:
  struct Grant {
    bool app_pages;
    std::vector<std::string> remote;
    std::vector<std::string> windows;
  };
  ManifestTable manifests_;
  std::mutex add_mu_;  // one server origin at a time
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  std::vector<std::string> server_patterns_;
};

}  // namespace velmo::desktop
