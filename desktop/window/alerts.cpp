// The windows' side of the calendar alerts (the poller's task, the page
// questions, libnotify's notifications and their clicks) and of the
// server check that a server page's load starts.
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <thread>

#include "api/json.hpp"
#include "desktop/pages.hpp"
#include "desktop/textutil.hpp"
#include "desktop/window/windows.hpp"

namespace velmo::desktop {

namespace {

constexpr std::size_t kRecentToasts = 20;
constexpr auto kAlertsAnswerWithin = std::chrono::seconds(10);

// What a click needs to find its way back. The notification's action owns it and deletes it
// through the destroy callback; `alive` must be checked before the two raw pointers are used, as a
// notification can outlast the windows.
struct ToastClick {
  Windows* windows;
  Shell* shell;
  std::shared_ptr<bool> alive;
  std::string id;
};

}  // namespace

// Tasks hold `this`, so they should have ended before the object goes. Nothing here cancels
// tasks_ctx_: the alert task ends only once its Sleep returns false. The wait gives up after 30
// seconds.
void Windows::WaitForTasks() {
  // The tasks' last window requests are answered here (with nothing, the
  // windows being gone), so they end rather than wait for this thread.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Only pending events are handled, without blocking, so the count is looked at again every few
  // milliseconds even when no event arrives.
  while (tasks_running_.load() > 0 && std::chrono::steady_clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Windows::StartAlertTask(std::chrono::milliseconds pause) {
  // Only the first call starts a task; a later call's `pause` is ignored.
  if (std::exchange(alert_task_started_, true)) return;
  // Counted before the thread exists, so WaitForTasks can't see zero while a task is about to
  // start.
  ++tasks_running_;
  std::thread([this, pause, ctx = tasks_ctx_] {
    AlertPoller poller(shell_, *this);
    // The first cycle runs at once, before any pause.
    do poller.Cycle();
    while (ctx.Sleep(pause));
    --tasks_running_;
  }).detach();
}

bool Windows::RegisterToasts() {
  if (!notify_is_initted() && !notify_init("Velmo")) return false;
  toasts_registered_ = true;
  return true;
}

// The closure writes to a local by reference, so this relies on RunOnWindowThread not returning
// while the closure can still run. The same holds for the other calls of it here.
std::optional<std::string> Windows::ServerOriginWindow() {
  std::optional<std::string> found;
  RunOnWindowThread(alive_, [this, &found] {
    for (const std::string& label : MainWindows()) {
      WebKitWebView* view = View(label);
      const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
      if (!uri) continue;
      std::optional<std::string> origin;
      {
        // The lock covers only the copy, so the address is parsed without holding origin_mu.
        std::lock_guard lock(shell_.origin_mu);
        origin = shell_.server_origin;
      }
      if (origin && PathIfSameOrigin(uri, origin)) {
        found = label;
        return;
      }
    }
  });
  return found;
}

std::optional<std::string> Windows::FetchPageAlerts(const std::string& label) {
  auto json = EvalPageScript(label, kAlertsScript, kAlertsAnswerWithin);
  if (!json) return std::nullopt;
  // Only a string answers; its text is the list.
  api::json::Reader r(*json);
  std::string text;
  // The script's result arrives as JSON, so a page's "[1]" comes quoted and is unquoted once here;
  // the returned text is still JSON for the caller to parse. A number or an object is no answer.
  if (r.Peek() != api::json::Kind::String || !r.String(text) || !r.Finish()) return std::nullopt;
  return text;
}

void Windows::AcknowledgeAlerts(const std::string& label) { RunInPage(label, std::string(kAlertedScript)); }

// Queues the script and returns without its result. The closure may run after the caller has gone,
// so it copies its arguments, checks `alive` before touching `this`, and looks the window up only
// then.
void Windows::RunInPage(const std::string& label, const std::string& script) {
  OnWindowThread([this, label, script, alive = alive_] {
    if (!*alive) return;
    if (WebKitWebView* view = View(label))
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

std::expected<void, std::string> Windows::ShowAlertToast(const Alert& alert) {
  std::expected<void, std::string> result;
  RunOnWindowThread(alive_, [this, &alert, &result] {
    AlertNotice text = NoticeOfAlert(alert);
    NotifyNotification* note = notify_notification_new(text.summary.c_str(), text.body.c_str(), "appointment-soon");
    notify_notification_set_hint(note, "suppress-sound", g_variant_new_boolean(TRUE));
    notify_notification_add_action(
        note, std::string(kAlertClickAction).c_str(), std::string(kAlertClickLabel).c_str(),
        +[](NotifyNotification*, char*, gpointer p) {
          auto* c = static_cast<ToastClick*>(p);
          if (*c->alive) OnAlertToastClick(*c->shell, *c->windows, c->id);
        },
        new ToastClick{this, &shell_, alive_, alert.id}, +[](gpointer p) { delete static_cast<ToastClick*>(p); });
    GError* err = nullptr;
    // libnotify may fail without setting an error, hence the fallback text. A notification that
    // wasn't shown gives up its reference here and never enters the list.
    if (!notify_notification_show(note, &err)) {
      result = std::unexpected(std::string(err ? err->message : "no notification server"));
      if (err) g_error_free(err);
      g_object_unref(note);
      return;
    }
    // The list takes over the reference from notify_notification_new. Clicks are delivered through
    // this object, so releasing the oldest ends its click: after 21 notifications the first no
    // longer answers.
    recent_toasts_.push_back(note);
    while (recent_toasts_.size() > kRecentToasts) {
      g_object_unref(recent_toasts_.front());
      recent_toasts_.pop_front();
    }
  });
  return result;
}

std::optional<std::string> Windows::RaiseFirstMainWindow() {
  std::optional<std::string> raised;
  RunOnWindowThread(alive_, [this, &raised] { raised = RaiseMainWindow(); });
  return raised;
}

void Windows::SpawnServerCheck(const std::string& label, const std::optional<std::string>& page) {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(shell_.origin_mu);
    origin = shell_.server_origin;
  }
  if (!origin) return;
  // Read before the thread starts, so the check works from the value at the time of this call.
  std::uint64_t loads = LookupWindowValue(shell_, label);
  ++tasks_running_;
  std::thread([this, origin = std::move(*origin), label, loads, page, ctx = tasks_ctx_] {
    CheckServerForPage(ctx, shell_, *this, origin, label, loads, page);
    --tasks_running_;
  }).detach();
}

bool Windows::IsOpen(const std::string& label) {
  bool open = false;
  RunOnWindowThread(alive_, [this, &label, &open] { open = Window(label) != nullptr; });
  return open;
}

}  // namespace velmo::desktop
