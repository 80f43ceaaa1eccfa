/*
 * Decides whether a page in a given window may invoke a command. Named permissions come from a
 * manifest table; adding a capability looks its names up there and files a grant under each
 * command they allow, and Refusal searches the grants of the one command asked for. The
 * constructor files the grants for the shell's own pages, and AllowServerOrigin adds those of a
 * server as address patterns. Grants and known patterns are guarded by mu_, shared for reading and
 * exclusive for changes.
 */
#include "desktop/permissions.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/url.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {

namespace {

// Turns a command's name into the form permissions use: "open_window_at" is allowed by
// "allow-open-window-at".
std::string Hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// One allow and one deny permission per command; `invoked` gives the name
// a page invokes the command by.
Manifest PairsFor(std::initializer_list<std::string_view> commands, std::string_view module) {
  Manifest m;
  for (std::string_view c : commands) {
    // "listen" in module "event" is invoked as "plugin:event|listen", while its permission is
    // plain "allow-listen".
    std::string invoked = module.empty() ? std::string(c) : fmt::format("plugin:{}|{}", module, c);
    std::string name = Hyphenated(c);
    m.permissions.emplace("allow-" + name, Permission{"allow-" + name, {invoked}, {}});
    m.permissions.emplace("deny-" + name, Permission{"deny-" + name, {}, {invoked}});
  }
  return m;
}

// ":" and the port in decimal, empty for none or the scheme's default;
// none for a port no address can have (above 65535).
std::optional<std::string> PortText(std::string_view scheme, const boost::urls::url_view& u) {
  if (!u.has_port() || u.port().empty()) return std::string();
  std::string_view text = u.port();
  unsigned long port = 0;
  // The whole text must be a number that fits. Leading zeros vanish on the way, so "04000" gives
  // ":4000".
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      ec != std::errc() || end != text.data() + text.size() || port > 65535)
    return std::nullopt;
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) return std::string();
  return ":" + std::to_string(port);
}

// The page's origin and path in their serialised form, which the address
// patterns are matched against; none when it is not an absolute address.
std::optional<std::string> OriginAndPath(std::string_view address) {
  auto u = ParseUri(address);
  if (!u || !u->has_authority()) return std::nullopt;
  std::string scheme = Lower(u->scheme());
  auto port = PortText(scheme, *u);
  if (!port) return std::nullopt;
  std::string out = scheme + "://" + Lower(u->encoded_host()) + *port;
  std::string_view path = u->encoded_path();
  out += path.empty() ? std::string_view("/") : path;
  return out;
}

// "main-*" does not match "main" itself, so both are listed.
const std::vector<std::string> kCompiledWindows = {"main", "main-*", "settings"};
const std::vector<std::string> kServerWindows = {"main", "main-*", "quick-sort", "quick-entry"};

// What a server origin's capability names, in order.
const std::vector<std::string> kServerPermissions = {
    "voro:window:allow-start-dragging", "allow-open-help",          "allow-close-quick-sort", "allow-close-quick-entry",
    "allow-open-desktop-settings",      "allow-open-window-at",     "allow-shell-action"};

// The commands only a server origin's capability allows.
constexpr std::string_view kServerOnly[] = {"close_quick_entry", "close_quick_sort", "open_desktop_settings",
                                            "open_window_at"};

}  // namespace

ManifestTable BuildManifests() {
  ManifestTable t;
  Manifest own;
  for (std::string_view c : kShellCommands) {
    std::string name = Hyphenated(c);
    own.permissions.emplace("allow-" + name, Permission{"allow-" + name, {std::string(c)}, {}});
    own.permissions.emplace("deny-" + name, Permission{"deny-" + name, {}, {std::string(c)}});
  }
  // The key Add looks under when a permission's name has no colon.
  t.emplace("__app-acl__", std::move(own));
  t.emplace("voro:event", PairsFor({"listen", "unlisten"}, "event"));
  t.emplace("voro:window", PairsFor({"start_dragging"}, "window"));
  return t;
}

bool PatternMatches(std::string_view pattern, std::string_view text) {
  // Greedy matching with one back-track point per "*", as wildcard
  // matchers do: linear in practice, never exponential.
  std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  // Tracing "a*bc" on "abbc": the star first takes nothing, "b" matches, then "c" meets the second
  // "b". The star takes one character more, matching resumes after it, and "bc" fits the rest.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starT = t;
      continue;
    }
    if (p < pattern.size()) {
      // A backslash makes the next character literal, even a star; one at the very end stands for
      // itself.
      bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
      char want = escaped ? pattern[p + 1] : pattern[p];
      if (want == text[t]) {
        p += escaped ? 2 : 1;
        ++t;
        continue;
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Anything left but stars means the text ran out too early.
  return p == pattern.size();
}

std::optional<std::string> OriginPattern(std::string_view origin) {
  auto u = ParseUri(origin);
  if (!u) return std::nullopt;
  std::string scheme = Lower(u->scheme());
  if ((scheme != "http" && scheme != "https") || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  std::string out = scheme + "://";
  for (char c : Lower(u->encoded_host())) {
    // An IPv6 host such as "[::1]" is written with a backslash before each bracket and colon,
    // which PatternMatches reads back as the plain characters.
    if (c == ':' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  auto port = PortText(scheme, *u);
  if (!port) return std::nullopt;
  return out + *port + "/*";
}

Permissions::Permissions() : manifests_(BuildManifests()) {
  // No remote patterns, so these grants serve the shell's own pages alone.
  Grant compiled{true, {}, kCompiledWindows};
  for (std::string_view c : kShellCommands)
    if (std::find(std::begin(kServerOnly), std::end(kServerOnly), c) == std::end(kServerOnly))
      grants_[std::string(c)].push_back(compiled);
  for (std::string_view c : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging"})
    grants_[std::string(c)].push_back(compiled);
}

Status Permissions::Add(const Capability& c) {
  std::unique_lock lock(mu_);
  // Resolve everything first, so a bad identifier adds nothing.
  std::vector<const Permission*> found;
  for (const std::string& id : c.permissions) {
    std::string_view key = "__app-acl__", name = id;
    // Split at the last colon, as the key may hold one itself: "voro:window:allow-start-dragging"
    // is "allow-start-dragging" under "voro:window".
    if (auto colon = id.rfind(':'); colon != std::string::npos) key = std::string_view(id).substr(0, colon), name = std::string_view(id).substr(colon + 1);
    auto m = manifests_.find(key);
    const Permission* p = nullptr;
    if (m != manifests_.end())
      if (auto it = m->second.permissions.find(name); it != m->second.permissions.end()) p = &it->second;
    if (!p) return Fail(fmt::format("capability {}: permission {} not found", c.id, id));
    found.push_back(p);
  }
  Grant g{c.app_pages, c.remote, c.windows};
  for (const Permission* p : found)
    for (const std::string& cmd : p->allowed) grants_[cmd].push_back(g);
  return {};
}

Status Permissions::AllowServerOrigin(std::string_view origin) {
  auto pattern = OriginPattern(origin);
  // An origin that is not http or https adds nothing and is no error.
  if (!pattern) return {};
  // Held from the check to the push_back, so two calls with one origin cannot both find it
  // missing. mu_ cannot do this job, because Add locks it itself; add_mu_ is taken before mu_.
  std::lock_guard adding(add_mu_);
  Capability c;
  {
    std::shared_lock lock(mu_);
    if (std::find(server_patterns_.begin(), server_patterns_.end(), *pattern) != server_patterns_.end()) return {};
    c.id = fmt::format("server-{}", server_patterns_.size() + 1);
  }
  c.app_pages = true;
  c.remote = {*pattern};
  c.windows = kServerWindows;
  c.permissions = kServerPermissions;
  TRY(Add(c));
  std::unique_lock lock(mu_);
  server_patterns_.push_back(*pattern);
  return {};
}

std::optional<std::string> Permissions::Refusal(std::string_view label, const CommittedPage& page,
                                                std::string_view command) const {
  std::optional<std::string> remote;
  // The address is parsed before the lock is taken. If it has no usable origin, `remote` stays
  // empty and no grant can match it.
  if (!page.app) remote = OriginAndPath(page.address);
  std::shared_lock lock(mu_);
  if (auto it = grants_.find(command); it != grants_.end()) {
    for (const Grant& g : it->second) {
      bool window = std::any_of(g.windows.begin(), g.windows.end(), [&](const std::string& w) { return PatternMatches(w, label); });
      // Window and page must fit the same grant; a window from one and an address from another do
      // not add up.
      if (!window) continue;
      if (page.app ? g.app_pages
                   : remote && std::any_of(g.remote.begin(), g.remote.end(),
                                           [&](const std::string& r) { return PatternMatches(r, *remote); }))
        return std::nullopt;
    }
  }
  // A command with no grants at all ends here too, so what nobody allowed is refused.
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace velmo::desktop
