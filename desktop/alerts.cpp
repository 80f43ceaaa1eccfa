/*
 * Reads a page's alerts from JSON, trims them to fixed limits, shows those falling due and acts on
 * clicks. Each Cycle drops the list when its server is gone or changed, asks the page when needed,
 * picks the due alerts and then shows them, leaving in Shell::alerts the links that
 * OnAlertToastClick later looks up. That state is touched under alerts_mu and the server origin
 * under origin_mu; calls into the windows are made with neither held.
 */
#include "desktop/alerts.hpp"

#include <cstdio>
#include <mutex>

#include "base/url.hpp"
#include "desktop/jsonread.hpp"
#include "desktop/placement.hpp"
#include "desktop/textutil.hpp"
#include "desktop/rules.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/shell.hpp"

namespace velmo::desktop {

namespace {

constexpr std::size_t kMaxAlerts = 500;
constexpr std::size_t kMaxIdBytes = 200;
constexpr std::size_t kMaxTitle = 200;
constexpr std::size_t kMaxBody = 300;
constexpr std::size_t kMaxLinkBytes = 2048;

jr::RR ReadAlert(ajson::Reader& r, Alert& a) {
  bool id = false, at = false, title = false, body = false;
  auto st = jr::Object(r, [&](std::string_view n) -> std::optional<jr::RR> {
    if (n == "id") return id = true, jr::Text(r, a.id);
    if (n == "title") return title = true, jr::Text(r, a.title);
    if (n == "body") return body = true, jr::Text(r, a.body);
    if (n == "url") return jr::OptText(r, a.url);
    if (n == "at") {
      at = true;
      if (r.Peek() != ajson::Kind::Number) return std::unexpected(r.TypeMismatch("integer"));
      return r.Integer(a.at);
    }
    return std::nullopt;
  });
  // The flags mark presence, so an empty title or an `at` of 0 still counts as given.
  if (st && !(id && at && title && body)) return jr::Err(r, "an alert lacks a required member");
  return st;
}

// The count of characters (Unicode scalar values) of UTF-8 text.
std::size_t Characters(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that aren't continuation bytes (10xxxxxx): "é" is C3 A9 and counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool Disallowed(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// (now - at) without overflow.
__int128 Since(std::int64_t now, std::int64_t at) { return __int128(now) - __int128(at); }

}  // namespace

std::optional<std::vector<Alert>> ReadAlerts(std::string_view json) {
  ajson::Reader r(json);
  if (r.Peek() != ajson::Kind::Array || !r.BeginArray()) return std::nullopt;
  std::vector<Alert> out;
  for (bool first = true;; first = false) {
    bool more = false;
    if (!r.NextElement(first, more)) return std::nullopt;
    if (!more) break;
    Alert a;
    if (!ReadAlert(r, a)) return std::nullopt;
    out.push_back(std::move(a));
  }
  if (!r.Finish()) return std::nullopt;
  return out;
}

std::string CutText(std::string_view text, std::size_t max) {
  if (Characters(text) <= max) return std::string(text);
  std::size_t kept = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of character number `max`, so the cut never splits one: with max
      // 200, 199 are kept and "…" is the 200th.
      if (kept == max - 1) break;
      ++kept;
    }
  }
  return std::string(text.substr(0, i)) + "\u2026";
}

bool IsAlertLink(std::string_view url) {
  if (url.size() > kMaxLinkBytes) return false;
  auto u = ParseUri(url);
  if (!u) return false;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https" && u->has_authority() && !u->encoded_host().empty();
}

std::vector<Alert> NormaliseAlerts(std::vector<Alert> list) {
  if (list.size() > kMaxAlerts) list.resize(kMaxAlerts);
  // Comes after the cut to 500, so bad ids use up places and later good alerts don't move up.
  std::erase_if(list, [](const Alert& a) { return a.id.empty() || a.id.size() > kMaxIdBytes; });
  for (Alert& a : list) {
    a.title = CutText(a.title, kMaxTitle);
    a.body = CutText(a.body, kMaxBody);
    if (a.url && !IsAlertLink(*a.url)) a.url.reset();
  }
  return list;
}

AlertPoller::AlertPoller(Shell& s, AlertWindows& w, std::function<std::int64_t()> clock)
    : shell_(s), windows_(w), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::int64_t(NowMillis()); };
}

void AlertPoller::Cycle() {
  Shell& s = shell_;
  std::int64_t now = clock_();
  std::optional<std::string> window = windows_.ServerOriginWindow();
  std::optional<std::string> origin;
  {
    std::lock_guard lock(s.origin_mu);
    origin = s.server_origin;
  }
  // Only the list goes; `shown` stays, so a page that returns doesn't repeat its alerts. Without
  // `fetched_at` the next window found is asked at once.
  if (!window || origin != last_origin_) {
    std::lock_guard lock(s.alerts_mu);
    s.alerts.items.clear();
    s.alerts.fetched_at.reset();
  }
  last_origin_ = origin;

  bool ask = false;
  {
    std::lock_guard lock(s.alerts_mu);
    const auto& at = s.alerts.fetched_at;
    // A clock set back makes the age negative; without `now < *at` the page would go unasked until
    // time caught up.
    ask = window && (!at || now < *at || Since(now, *at) >= kAskAgainAfter);
  }
  if (ask) {
    // A missing or invalid answer leaves the list and its time alone, so the next round asks
    // again.
    if (auto text = windows_.FetchPageAlerts(*window)) {
      if (auto list = ReadAlerts(*text)) {
        auto items = NormaliseAlerts(std::move(*list));
        std::int64_t accepted = clock_();
        std::lock_guard lock(s.alerts_mu);
        s.alerts.items = std::move(items);
        s.alerts.fetched_at = accepted;
      }
    }
  }

  std::vector<Alert> due;
  {
    std::lock_guard lock(s.alerts_mu);
    now = clock_();
    AlertState& st = s.alerts;
    // kForgetAfter must stay longer than kDueWithin, or an alert could be forgotten while still
    // due and show twice.
    std::erase_if(st.shown, [now](const auto& e) { return Since(now, e.second) >= kForgetAfter; });
    for (const Alert& a : st.items) {
      auto since = Since(now, a.at);
      if (since < 0 || since > kDueWithin || st.shown.contains(a.id)) continue;
      // Marked before any toast is tried, so a second entry with the same id is skipped and a
      // failed toast isn't retried.
      st.shown.emplace(a.id, a.at);
      due.push_back(a);
    }
    if (!due.empty()) {
      // Old links are dropped only when new alerts come due, so until then a click on an older
      // toast still finds its link.
      std::erase_if(st.links, [&st](const auto& e) { return !st.shown.contains(e.first); });
      for (const Alert& a : due) st.links.insert_or_assign(a.id, a.url);
    }
  }

  for (const Alert& a : due) {
    if (!windows_.ToastsRegistered()) continue;
    if (auto shown = windows_.ShowAlertToast(a); !shown)
      std::fprintf(stderr, "velmo-desktop: showing a calendar alert: %s\n", shown.error().c_str());
  }
  if (window && !due.empty()) windows_.AcknowledgeAlerts(*window);
}

AlertNotice NoticeOfAlert(const Alert& a) {
  AlertNotice n;
  n.summary.reserve(a.title.size());
  for (char c : a.title)
    if (!Disallowed(static_cast<unsigned char>(c))) n.summary += c;
  n.body = EscapeXmlText(a.body);
  return n;
}

void OnAlertToastClick(Shell& s, AlertClickWindows& w, std::string_view id) {
  // Tested before the lookup, so a page's alert with such an id can't open its link.
  if (id.starts_with("shell-")) {
    w.RaiseFirstMainWindow();
    return;
  }
  std::optional<std::string> link;
  {
    std::lock_guard lock(s.alerts_mu);
    if (auto it = s.alerts.links.find(id); it != s.alerts.links.end()) link = it->second;
  }
  // Empty both for an alert without a link and for an unknown id.
  if (link) {
    if (ParseUri(*link)) w.OpenLink(*link);
    return;
  }
  auto window = w.RaiseFirstMainWindow();
  if (!window) return;
  bool connected;
  {
    std::lock_guard lock(s.origin_mu);
    connected = s.server_origin.has_value();
  }
  if (connected) w.RunInPage(*window, SendMenuToPage("go-calendar"));
}

}  // namespace velmo::desktop
