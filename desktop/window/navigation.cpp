// Where a window may go: the loads of its page, each navigation judged
// before its request is made, the marks the web process's guard stops a
// script's load by, the pages' own requests for windows, and the
// addresses that go to the system's handlers.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "desktop/pages.hpp"
#include "desktop/records.hpp"
#include "desktop/rules.hpp"
#include "desktop/textutil.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

namespace {

// The loads a window asked its web process to stop, should they be the
// page's own, that it keeps in mind at most.
constexpr std::size_t kMaxMarks = 64;
// Where the web process sends a load it stops: no loader serves it, so the
// load fails there without a request.
constexpr std::string_view kRefusedLoad = "velmo-refused:";

}  // namespace

void Bridge::OnLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  Windows* w = v->owner;
  const char* uri = webkit_web_view_get_uri(view);
  // Only a main window's loads are counted and signalled.
  const bool main = IsMainWindowLabel(v->label);
  if (event == WEBKIT_LOAD_STARTED && !std::exchange(v->error_page_next, false)) {
    if (main) TrackPageLoad(w->shell_, v->label, uri ? uri : "", PageEvent::Started, {});
    // A page of the server begins to load: its server is checked for
    // this load (a redirect stays the same load).
    if (auto page = std::exchange(v->server_page, std::nullopt)) w->SpawnServerCheck(v->label, *page);
  }
  if (event == WEBKIT_LOAD_REDIRECTED)
    if (auto page = std::exchange(v->server_page, std::nullopt)) w->SpawnServerCheck(v->label, *page);
  if (event == WEBKIT_LOAD_COMMITTED) {
    v->committed = uri ? uri : "";
    v->events.clear();
  }
  if (event == WEBKIT_LOAD_FINISHED && main) {
    PageHooks hooks;
    hooks.push_shell_state = [w, label = v->label] { w->PushShellState(label, true); };
    hooks.set_navigation_enabled = [w](bool on) { w->SetNavigationEnabled(on); };
    TrackPageLoad(w->shell_, v->label, uri ? uri : "", PageEvent::Finished, hooks);
  }
}

// WebKit puts its error page in place of a failed load unless the load
// was cancelled or handed elsewhere.
gboolean Bridge::OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing, GError* error, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  // A load of the page's own that the web process stopped: the window
  // keeps its page, with no error page either.
  if (failing && std::string_view(failing) == kRefusedLoad) {
    v->error_page_next = false;
    return TRUE;
  }
  v->error_page_next = !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
                       !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
                       !g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  return FALSE;
}

// Where a window may go: every navigation of its page is judged by the
// window's rules (GuardNavigation) before its request is made, and a
// refused one leaves the window on its page. The shell's own loads
// always proceed. A navigation's decision does not tell a frame inside
// the page from the page itself, which matters only for a load that a
// script set going (which is also how a frame's load comes) to another
// site: the web process, which sees each request before it leaves, is
// asked to stop it should it be the page's own document (Mark), and a
// frame's load goes ahead; a redirect the same. What the owner set going
// (a link, a form, history) is the page's own and judged at once.
gboolean Bridge::OnDecide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  Windows& w = *v->owner;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return OnResponse(w, *v, WEBKIT_RESPONSE_POLICY_DECISION(d));
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* raw = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page opens a window of its own.
    webkit_policy_decision_ignore(d);
    NewWindow(w, *v, uri);
    return TRUE;
  }
  Navigation verdict = w.Verdict(*v, uri);
  // A page of the server that a main window goes to has its server
  // checked once its load begins.
  v->server_page = IsMainWindowLabel(v->label) && verdict == Navigation::ServerPage ? std::optional(uri) : std::nullopt;
  const bool own = !v->expected.empty() && uri == v->expected;
  // A load the window lets go ahead is none it marked.
  if (own || verdict == Navigation::Load || verdict == Navigation::ServerPage) std::erase(v->marked, uri);
  if (own) {
    v->expected.clear();
    v->own_load = uri;
    webkit_policy_decision_use(d);
    return TRUE;
  }
  if (verdict == Navigation::Outside && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER &&
      !webkit_navigation_action_is_user_gesture(action)) {
    std::string origin = UrlOrigin(uri);
    if (origin.starts_with("http://") || origin.starts_with("https://")) {
      Mark(*v, d, uri);
      return TRUE;
    }
  }
  return Apply(w, *v, d, uri, verdict);
}

// A page asks for a window of its own: a page of the server a main
// window shows opens in a further main window, in front; anything else
// goes to the system's handler for its scheme.
void Bridge::NewWindow(Windows& w, const Windows::Slot& v, const std::string& uri) {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(w.shell_.origin_mu);
    origin = w.shell_.server_origin;
  }
  if (IsMainWindowLabel(v.label) && origin && UrlOrigin(uri) == *origin) w.OpenMainWindow(uri, v.label, false);
  else Windows::OpenOutside(uri);
}

// A script opens a window (window.open, with the owner's gesture, which
// is all the view lets through): its address is the page's request, the
// address already resolved against the page. The view is never given a
// web view for it, so the script gets null and no request is made.
GtkWidget* Bridge::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* raw = req ? webkit_uri_request_get_uri(req) : nullptr;
  NewWindow(*v->owner, *v, raw ? raw : "");
  return nullptr;
}

// Asks the web process to stop the load of `uri` should it be the page's
// own document, and lets the navigation on once the mark is in place.
// Without the guard's extension the load's answer is still judged
// before anything of it shows (OnResponse).
void Bridge::Mark(Windows::Slot& v, WebKitPolicyDecision* d, const std::string& uri) {
  if (!v.owner->guard_ready_) {
    webkit_policy_decision_use(d);
    return;
  }
  v.marked.push_back(uri);
  if (v.marked.size() > kMaxMarks) v.marked.pop_front();
  g_object_ref(d);
  webkit_web_view_send_message_to_page(
      v.view, webkit_user_message_new("velmo-guard", g_variant_new_string(uri.c_str())), nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* d = static_cast<WebKitPolicyDecision*>(p);
        GError* err = nullptr;
        if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(src), res, &err)) {
          g_object_unref(reply);
        } else {
          static std::once_flag told;
          std::call_once(told, [err] {
            std::string line = fmt::format("velmo-desktop: the web process's navigation guard did not answer: {}\n",
                                           err ? err->message : "no answer");
            std::fwrite(line.data(), 1, line.size(), stderr);
          });
          if (err) g_error_free(err);
        }
        webkit_policy_decision_use(d);
        g_object_unref(d);
      },
      d);
}

// What the web process tells: a marked load of the page's own document
// that it stopped before its request left, which goes outside as a
// refused navigation does.
gboolean Bridge::OnPageMessage(WebKitWebView*, WebKitUserMessage* message, gpointer p) {
  auto* v = static_cast<Windows::Slot*>(p);
  std::string_view name = webkit_user_message_get_name(message);
  GVariant* param = webkit_user_message_get_parameters(message);
  if (!param || !g_variant_is_of_type(param, G_VARIANT_TYPE_STRING)) return FALSE;
  if (name != "velmo-refused") return FALSE;
  std::string uri = g_variant_get_string(param, nullptr);
  auto it = std::ranges::find(v->marked, uri);
  if (it == v->marked.end()) return TRUE;
  v->marked.erase(it);
  Windows& w = *v->owner;
  // The load began before its request was stopped: it was no page load
  // of the window's after all.
  {
    std::lock_guard lock(w.shell_.page_loads_mu);
    if (auto n = w.shell_.page_loads.find(v->label); n != w.shell_.page_loads.end() && n->second > 0) --n->second;
  }
  Windows::OpenOutside(uri);
  if (w.judged) w.judged(v->label, uri, Navigation::Outside);
  return TRUE;
}

// The answer to a load, before anything of it is shown: the page's own
// document comes only from where the window may go.
gboolean Bridge::OnResponse(Windows& w, Windows::Slot& v, WebKitResponsePolicyDecision* d) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(d)) return FALSE;
  WebKitURIRequest* req = webkit_response_policy_decision_get_request(d);
  const char* raw = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string uri = raw ? raw : "";
  if (std::exchange(v.own_load, std::nullopt) == uri) return FALSE;
  Navigation verdict = w.Verdict(v, uri);
  // Allowed: WebKit's own answer shows the page, or downloads what it can't show.
  if (verdict == Navigation::Load || verdict == Navigation::ServerPage) {
    if (w.judged) w.judged(v.label, uri, verdict);
    return FALSE;
  }
  return Apply(w, v, WEBKIT_POLICY_DECISION(d), uri, verdict);
}

gboolean Bridge::Apply(Windows& w, Windows::Slot& v, WebKitPolicyDecision* d, const std::string& uri, Navigation verdict) {
  if (verdict == Navigation::Load || verdict == Navigation::ServerPage) webkit_policy_decision_use(d);
  else webkit_policy_decision_ignore(d);
  if (verdict == Navigation::Outside) Windows::OpenOutside(uri);
  if (w.judged) w.judged(v.label, uri, verdict);
  return TRUE;
}

Navigation Windows::Verdict(const Slot& v, const std::string& address) {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(shell_.origin_mu);
    origin = shell_.server_origin;
  }
  return GuardNavigation(v.label, address, origin, v.label == shell_page_window_);
}

void Windows::OpenOutside(const std::string& address) {
  if (!OpensOutside(address)) return;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err)) {
    std::fprintf(stderr, "velmo-desktop: opening %s: %s\n", address.c_str(), err ? err->message : "no handler");
    if (err) g_error_free(err);
  }
}

}  // namespace velmo::desktop
