/*
 * Decides whether a typed address leads to a server this shell can use. The address is normalized,
 * the discovery document fetched and read, and the minimum version it names weighed against the
 * shell's; the first step that fails sets the reason and ends the check. Version texts go through
 * one parser, so the comparison, the release test and the age test agree on what is readable. The
 * result is a plain struct that a separate function turns into JSON, and nothing is kept between
 * calls.
 */
#include "desktop/handshake.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "api/json.hpp"
#include "base/url.hpp"
#include "desktop/jsonread.hpp"
#include "desktop/output.hpp"
#include "desktop/prefs.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {

// The table is indexed by the enum's value, so its order must match the declaration of
// CheckReason, and a new reason needs its word at the same place.
std::string_view Word(CheckReason r) {
  static constexpr std::string_view words[] = {"invalid", "unreachable", "certificate", "not_velmo", "shell_too_old"};
  return words[std::size_t(r)];
}

std::string WriteServerCheck(const ServerCheck& c) {
  std::string out;
  ajson::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("ok"), w.Bool(c.ok);
  if (c.ok) {
    w.KeyLiteral("url"), w.String(c.url);
    w.KeyLiteral("version"), w.String(c.version);
    w.KeyLiteral("plain_http"), w.Bool(c.plain_http);
    w.KeyLiteral("local_or_tailnet"), w.Bool(c.local_or_tailnet);
  } else {
    w.KeyLiteral("reason"), w.String(Word(c.reason));
    if (c.min_shell_version) w.KeyLiteral("min_shell_version"), w.String(*c.min_shell_version);
    w.KeyLiteral("detail"), w.String(c.detail);
  }
  w.EndObject();
  return out;
}

// ---------------------------------------------------------------- versions

namespace {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool Numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::optional<std::uint64_t> Number(std::string_view s) {
  // Nineteen digits at most: the largest such number, 9999999999999999999, still fits in 64 bits,
  // so stoull can't overflow. A leading zero is refused, so "01" is no number while "0" is.
  if (!Numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(std::string(s));
}

bool Ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum((unsigned char)c) || c == '-'; });
}

// Gives at least one piece and keeps the empty ones: "1..2" becomes "1", "" and "2", so the
// callers' checks can refuse the gap. The pieces are views into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::optional<SemVer> ParseSemVer(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  // Build metadata goes first because it may hold a dash itself: "1.0.0+a-b" has no pre-release
  // part. It is checked, then dropped, so it has no say in precedence.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : Split(s.substr(plus + 1), '.'))
      if (!Ident(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = Split(s, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto a = Number(core[0]), b = Number(core[1]), c = Number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  if (!pre.empty())
    for (auto id : Split(pre, '.')) {
      if (!Ident(id) || (Numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  return v;
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto x = ParseSemVer(a), y = ParseSemVer(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto p, auto q) { return p < q ? -1 : p > q ? 1 : 0; };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A version without a pre-release part ranks higher: 1.0.0 against 1.0.0-alpha is cmp(true,
  // false), so 1. Two releases give 0.
  if (x->pre.empty() || y->pre.empty()) return cmp(x->pre.empty(), y->pre.empty());
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    bool pn = Numeric(p), qn = Numeric(q);
    if (pn && qn) {
      // Parsing refused leading zeros, so the longer number is the larger and equal lengths
      // compare as text: "11" beats "2" by length. No conversion means no limit on the digits.
      if (int c = p.size() != q.size() ? cmp(p.size(), q.size()) : cmp(p, q)) return c;
    } else if (pn != qn) {
      return pn ? -1 : 1;
    } else if (int c = cmp(p, q)) {
      return c;
    }
  }
  // The shared identifiers are equal, so the longer list wins: alpha.1 ranks above alpha.
  return cmp(x->pre.size(), y->pre.size());
}

bool IsReleaseVersion(std::string_view version) {
  if (version.starts_with('v')) return false;
  auto v = ParseSemVer(version);
  return v && v->pre.empty();
}

bool ShellTooOld(std::string_view shell, std::string_view minimum) {
  // The order counts when both are unreadable: the minimum is looked at first and the shell is
  // refused. Past these two lines both texts parse, so CompareVersions has a value to dereference.
  if (!ParseSemVer(minimum)) return true;
  if (!ParseSemVer(shell)) return false;
  return *CompareVersions(shell, minimum) < 0;
}

// ---------------------------------------------------------------- peers

bool LocalOrTailnet(std::string_view peerIP, std::string_view host) {
  std::string ip(peerIP);
  if (ip.empty()) return false;
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, a6.s6_addr)) {
      std::memcpy(&a4, a6.s6_addr + 12, 4);
    } else {
      if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
      static const unsigned char ts[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
      return std::equal(ts, ts + 6, a6.s6_addr);
    }
  } else if (inet_pton(AF_INET, ip.c_str(), &a4) != 1) {
    return false;
  }
  std::uint32_t v = ntohl(a4.s_addr);
  if ((v >> 24) == 127) return true;
  if ((v & 0xFFC00000u) == 0x64400000u) {  // 100.64.0.0/10
    std::string h(host);
    while (!h.empty() && h.back() == '.') h.pop_back();
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    return h.ends_with(kTailnetSuffix);
  }
  return false;
}

// ---------------------------------------------------------------- the check

ServerCheck ProbeServer(const Context& ctx, std::string_view address, std::string_view shellVersion,
                        const HttpClient& http) {
  ServerCheck c;
  // Returns a copy of `c` as it stands, so other members a refusal carries, such as
  // min_shell_version, must be set before the call.
  auto refuse = [&](CheckReason r, std::string detail) {
    c.ok = false;
    c.reason = r;
    c.detail = std::move(detail);
    return c;
  };
  auto origin = NormalizeServerUrl(address);
  if (!origin) return refuse(CheckReason::Invalid, origin.error());
  HttpRequest req;
  req.url = *origin + "/.well-known/velmo";
  req.timeout = std::chrono::seconds(10);
  auto resp = http.Send(ctx, req);
  if (!resp) {
    const auto* f = resp.error().As<HttpFailure>();
    std::string text = resp.error().Text();
    // After a status the text is not searched: the word "certificate" in it would no longer speak
    // of the connection.
    if (f && f->status_arrived) return refuse(CheckReason::Unreachable, text);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return refuse(lower.find("certificate") != std::string::npos ? CheckReason::Certificate : CheckReason::Unreachable,
                  text);
  }
  if (resp->status < 200 || resp->status > 299)
    return refuse(CheckReason::NotVelmo, "/.well-known/velmo answered " + StatusText(resp->status));
  std::string app, version, minimum;
  bool hasApp = false;
  ajson::Reader r(resp->body);
  jr::RR st = jr::Object(r, [&](std::string_view n) -> std::optional<jr::RR> {
    if (n == "app") return hasApp = true, jr::Text(r, app);
    if (n == "version") return jr::Text(r, version);
    if (n == "min_shell_version") return jr::Text(r, minimum);
    return std::nullopt;
  });
  // `hasApp` tells a missing field from an empty one, which is refused further down as a wrong
  // app. Finish comes last, so a missing field is reported before any trailing text.
  if (st && !hasApp) st = jr::Err(r, "missing field `app`");
  if (st) st = r.Finish();
  if (!st) {
    const auto& e = st.error();
    return refuse(CheckReason::NotVelmo, "not a discovery document: " + (e.path.empty() ? e.what : e.path + ": " + e.what) +
                                             " at " + LineColumn(resp->body, e.offset));
  }
  if (app != "velmo") return refuse(CheckReason::NotVelmo, "app is " + app);
  // The lowest release, not the lowest version: a shell "0.0.0-beta.1" is refused even by a server
  // that names no minimum.
  if (minimum.empty()) minimum = "0.0.0";
  if (ShellTooOld(shellVersion, minimum)) {
    c.min_shell_version = minimum;
    return refuse(CheckReason::ShellTooOld, fmt::format("needs {}, this is {}", minimum, shellVersion));
  }
  c.ok = true;
  c.url = *origin;
  c.version = version;
  c.plain_http = origin->starts_with("http:");
  std::string host;
  if (auto u = ParseUri(*origin)) host = std::string(u->encoded_host());
  c.local_or_tailnet = LocalOrTailnet(resp->peer_ip, host);
  return c;
}

}  // namespace velmo::desktop
