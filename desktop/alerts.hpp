// Calendar alerts as desktop notifications: the list a server page hands
// over, which alerts fall due and are remembered as shown, the text of
// their notifications, and where a click on one leads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::desktop {

struct Shell;

// One alert as the page sends it (times in milliseconds since 1970, UTC).
struct Alert {
  std::string id;
  std::int64_t at = 0;
  std::string title;
  std::string body;
  std::optional<std::string> url;  // the link a click opens; https only
  friend bool operator==(const Alert&, const Alert&) = default;
};

// What the shell keeps of the alerts (Shell::alerts, under alerts_mu).
struct AlertState {
  std::optional<std::int64_t> fetched_at;  // when `items` were accepted
  std::vector<Alert> items;                // the page's last accepted list
  std::map<std::string, std::int64_t, std::less<>> shown;  // id -> at, forgotten an hour after `at`
  std::map<std::string, std::optional<std::string>, std::less<>> links;  // id -> link, for shown alerts
};

// The page's answer: a JSON array of alert objects, nothing but blanks
// after it. `id`, `at` (an integer), `title` and `body` are required,
// `url` is a string or null; other members are ignored; a known member
// twice, a wrong type or anything else makes the whole answer invalid.
std::optional<std::vector<Alert>> ReadAlerts(std::string_view json);
// The first 500 alerts, those with an id of 1 to 200 bytes, titles cut to
// 200 and bodies to 300 characters (ending in "…"), and only usable links.
std::vector<Alert> NormaliseAlerts(std::vector<Alert> list);
// A link an alert may carry: at most 2048 bytes, an absolute https
// address with a host.
bool IsAlertLink(std::string_view url);
// `text` cut to `max` characters, the last of them "…", when longer.
std::string CutText(std::string_view text, std::size_t max);

// Asked of a server page: its alerts as a JSON text ("[]" without the hook,
// null for anything but a string of at most 1,048,576 characters).
inline constexpr std::string_view kAlertsScript =
    "const f = window.velmo && window.velmo.calendarAlerts;\n"
    "    if (typeof f !== 'function') return '[]';\n"
    "    try { const s = await f(); return typeof s === 'string' && s.length <= 1048576 ? s : null; } catch { return null; }";
// Tells the page that its due alerts were shown.
inline constexpr std::string_view kAlertedScript =
    "window.velmo && typeof window.velmo.calendarAlerted === 'function' && window.velmo.calendarAlerted()";

// What the alert poller needs of the windows.
class AlertWindows {
 public:
  virtual ~AlertWindows() = default;
  // The first main window (in the windows' order) whose page is on the
  // server's origin.
  virtual std::optional<std::string> ServerOriginWindow() = 0;
  // The text the page's alerts script gave within 10 seconds; none for
  // anything else.
  virtual std::optional<std::string> FetchPageAlerts(const std::string& label) = 0;
  virtual void AcknowledgeAlerts(const std::string& label) = 0;
  // Whether notifications can be shown at all.
  virtual bool ToastsRegistered() = 0;
  virtual std::expected<void, std::string> ShowAlertToast(const Alert& alert) = 0;
};

// Polls the server's page for alerts and shows each due one once.
class AlertPoller {
 public:
  static constexpr std::int64_t kAskAgainAfter = 300'000;
  static constexpr std::int64_t kDueWithin = 120'000;
  static constexpr std::int64_t kForgetAfter = 3'600'000;

  // `clock`: milliseconds since 1970 (the system clock when not given).
  AlertPoller(Shell& s, AlertWindows& w, std::function<std::int64_t()> clock = {});
  // One round: find the window, ask it when the list is old, show what is due.
  void Cycle();

 private:
  Shell& shell_;
  AlertWindows& windows_;
  std::function<std::int64_t()> clock_;
  std::optional<std::string> last_origin_;
};

// A notification's text: the title as its plain summary (control
// characters dropped), the body as markup (escaped).
struct AlertNotice {
  std::string summary;
  std::string body;
};
AlertNotice NoticeOfAlert(const Alert& a);
// The notification's action that a click on it invokes.
inline constexpr std::string_view kAlertClickAction = "default";
inline constexpr std::string_view kAlertClickLabel = "Open";

// What a click on an alert's notification needs of the windows.
class AlertClickWindows {
 public:
  virtual ~AlertClickWindows() = default;
  // Brings the first main window forward; its label, none without one.
  virtual std::optional<std::string> RaiseFirstMainWindow() = 0;
  // Hands an address to the system's handler for its scheme.
  virtual void OpenLink(const std::string& url) = 0;
  // Runs a script in a window's page without waiting.
  virtual void RunInPage(const std::string& label, const std::string& script) = 0;
};
// A click on the notification of alert `id`: its link opens outside;
// without one the first main window comes forward and, with a server
// connected, its page is sent to the calendar. Ids of the shell's own
// notifications ("shell-…") only bring the window forward.
void OnAlertToastClick(Shell& s, AlertClickWindows& w, std::string_view id);

}  // namespace velmo::desktop
