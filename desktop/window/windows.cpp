#include "desktop/window/windows.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <gtk/gtk.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <future>
#include <thread>
#include <tuple>

#include <boost/url/parse.hpp>

#include "api/json.hpp"
#include "desktop/assets.hpp"
#include "desktop/commands.hpp"
#include "desktop/handshake.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/menu.hpp"
#include "desktop/pages.hpp"
#include "desktop/placement.hpp"
#include "desktop/rules.hpp"
#include "desktop/records.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/textutil.hpp"

// The web process extension of the navigation guard, as the build made it.
extern "C" const unsigned char velmo_guard_module[];
extern "C" const std::size_t velmo_guard_module_size;

namespace velmo::desktop {

namespace ajson = api::json;

namespace {

constexpr std::string_view kScheme = "velmo-shell";

// The loads a window asked its web process to stop, should they be the
// page's own, that it keeps in mind at most.
constexpr std::size_t kMaxMarks = 64;
// Where the web process sends a load it stops: no loader serves it, so the
// load fails there without a request.
constexpr std::string_view kRefusedLoad = "velmo-refused:";

// The bridge lives in a script world of its own, in the top frame only:
// the message handler is registered there, so neither the page's scripts
// nor any frame inside the page can post to the shell directly. The page
// asks through events on its document, which frames of other origins
// cannot reach, and the answer comes back the same way.
constexpr std::string_view kBridgeWorld = "velmo-bridge";

constexpr std::string_view kBridgeScript = R"js((() => {
  const post = window.webkit.messageHandlers.velmo;
  document.addEventListener("velmo-invoke", (e) => {
    let call;
    try { call = JSON.parse(e.detail); } catch { return; }
    const answer = (ok, value) =>
      document.dispatchEvent(new CustomEvent("velmo-reply", { detail: JSON.stringify({ id: call.id, ok, value }) }));
    post.postMessage({ cmd: String(call.cmd), args: JSON.stringify(call.args === undefined ? {} : call.args) }).then(
      (text) => answer(text[0] === "+", JSON.parse(text.slice(1))),
      (err) => answer(false, String((err && err.message) || err)));
  });
})();)js";

// The page's side, in its own world at document start: `invoke` and the
// shell's events, and the shell's state.
constexpr std::string_view kPageScript = R"js((() => {
  const handlers = new Map();
  const waiting = new Map();
  let next = 1;
  document.addEventListener("velmo-reply", (e) => {
    let r;
    try { r = JSON.parse(e.detail); } catch { return; }
    const w = waiting.get(r.id);
    if (!w) return;
    waiting.delete(r.id);
    if (r.ok) w.resolve(r.value); else w.reject(r.value);
  });
  window.__velmoIpc = Object.freeze({
    handlers,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject });
        document.dispatchEvent(new CustomEvent("velmo-invoke", {
          detail: JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }) }));
      });
    },
    emit(id, payload) { const fn = handlers.get(id); if (fn) fn(payload); },
  });
})();)js";

struct Idle {
  std::function<void()> fn;
};

gboolean RunIdle(gpointer p) {
  std::unique_ptr<Idle> idle(static_cast<Idle*>(p));
  idle->fn();
  return G_SOURCE_REMOVE;
}

void ServeScheme(WebKitURISchemeRequest* req, gpointer) {
  // Only velmo-shell://app/... is the page's.
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<Asset> a;
  if (uri && path && IsAppOrigin(uri)) a = LookupAsset(*path ? path : "/");
  if (!a) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* bytes = new std::string(std::move(a->bytes));
  GBytes* b = g_bytes_new_with_free_func(bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(b)));
  webkit_uri_scheme_response_set_content_type(resp, std::string(a->content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kShellPagePolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", std::string(a->content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(b);
}

// Writes the guard's extension into a folder of its own under `runtime`,
// named for its contents (so that each build has its own, and a second
// start finds it written), which only its owner may change. Gives the
// folder.
std::expected<std::filesystem::path, std::string> WriteGuardModule(const std::filesystem::path& runtime) {
  namespace fs = std::filesystem;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(velmo_guard_module, velmo_guard_module_size, digest);
  std::string name = "velmo-desktop-guard-";
  for (int i = 0; i < 8; ++i) name += fmt::format("{:02x}", digest[i]);
  fs::path dir = runtime / name;
  fs::path file = dir / "velmo-guard.so";
  auto fail = [](std::string_view what, const fs::path& path, int err) {
    return std::unexpected(fmt::format("{} {}: {}", what, path.native(), std::strerror(err)));
  };
  std::error_code ec;
  fs::create_directories(runtime, ec);
  if (ec) return fail("mkdir", runtime, ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir", dir, errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    return std::unexpected(fmt::format("{} is not a folder that only its owner may change", dir.native()));
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::size_t(st.st_size) == velmo_guard_module_size) return dir;
  // Written beside it under a name WebKit doesn't load, then put in place
  // whole.
  fs::path tmp = dir / fmt::format("velmo-guard.{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open", tmp, errno);
  std::string_view bytes(reinterpret_cast<const char*>(velmo_guard_module), velmo_guard_module_size);
  int err = 0;
  while (!bytes.empty() && err == 0) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else bytes.remove_prefix(std::size_t(n));
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail("write", file, err);
  }
  return dir;
}

std::string JsString(std::string_view s) {
  std::string out;
  ajson::Writer w(out);
  w.String(s);
  return out;
}

}  // namespace

void OnWindowThread(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunIdle, new Idle{std::move(fn)}, nullptr);
}

struct Windows::Slot {
  Windows* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string committed;
  std::map<std::string, std::uint64_t> listeners;  // id -> event
  std::map<std::uint64_t, std::string> events;
  std::uint64_t next_listener = 1;
  bool fullscreen = false;
  // The full-screen state and zoom the page's shell object last got.
  std::optional<std::pair<bool, double>> pushed;
  // The address the shell itself last sent the window to: its navigation
  // is the shell's, not the page's.
  std::string expected;
  // The shell's load of `expected` under way, until its answer arrives.
  std::optional<std::string> own_load;
  // A load failed and WebKit shows its error page in its place: that page
  // is no page load of the window's own.
  bool error_page_next = false;
  // The server page the window decided to go to last, until its load
  // begins (the load's own events may still name the page before it).
  std::optional<std::string> server_page;
  // The addresses of loads a script set going that the window refuses
  // and the web process was asked to stop should they be the page's own
  // document (the newest last, a few at most).
  std::deque<std::string> marked;
  // Its menu bar's Back, Forward and Reload.
  std::vector<GtkWidget*> navigation_items;
  WebKitUserContentManager* scripts = nullptr;
  // The pointer button held down on the page, where and when it went down.
  struct Press {
    guint button;
    double x, y;  // on the screen
    guint32 time;
  };
  std::optional<Press> press;
};

namespace {

void Load(Windows::Slot& v, const std::string& address) {
  v.expected = address;
  webkit_web_view_load_uri(v.view, address.c_str());
}

bool IsDark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer || (theme && g_str_has_suffix(theme, "-dark"));
  g_free(theme);
  return dark;
}

void SetBackground(WebKitWebView* view, bool dark) {
  GdkRGBA c = dark ? GdkRGBA{0x16 / 255.0, 0x17 / 255.0, 0x1B / 255.0, 1} : GdkRGBA{0xF7 / 255.0, 0xF8 / 255.0, 0xFA / 255.0, 1};
  webkit_web_view_set_background_color(view, &c);
}

// The monitor a window lies on, else the primary one, in logical pixels.
std::optional<Rect> MonitorOf(GtkWidget* window, bool workArea = false) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = nullptr;
  if (window && gtk_widget_get_window(window)) m = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  GdkRectangle r;
  if (workArea) gdk_monitor_get_workarea(m, &r);
  else gdk_monitor_get_geometry(m, &r);
  return Rect{double(r.x), double(r.y), double(r.width), double(r.height)};
}

std::vector<Rect> Monitors() {
  std::vector<Rect> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    out.push_back({double(r.x), double(r.y), double(r.width), double(r.height)});
  }
  return out;
}

// A window's outer position and inner size (GTK's are logical already).
Measured Measure(GtkWidget* window, bool fullscreen) {
  gint x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  return {{double(x), double(y), double(w), double(h)}, fullscreen};
}

}  // namespace

namespace {

// Runs `fn` on the window thread and gives its result; at once when
// called there. Once the windows are gone it gives the empty result.
template <class F>
auto OnWindowThreadWait(const std::shared_ptr<bool>& alive, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return *alive ? fn() : R();
  std::promise<R> done;
  auto result = done.get_future();
  OnWindowThread([&, alive] {
    if constexpr (std::is_void_v<R>) {
      if (*alive) fn();
      done.set_value();
    } else {
      done.set_value(*alive ? fn() : R());
    }
  });
  return result.get();
}

}  // namespace

void RunOnWindowThread(const std::shared_ptr<bool>& alive, const std::function<void()>& fn) {
  OnWindowThreadWait(alive, fn);
}

// The bridge's side of an invocation: the permission check from the
// window's label and its committed page, then the command.
struct Bridge {
  // The answer "+" and its JSON, or "-" and the rejection's JSON.
  static void Reply(WebKitScriptMessageReply* reply, const desktop::Reply& r) {
    // One context for every answer, kept for the process's life: the
    // value is only a carrier, serialised into the page's context.
    static JSCContext* carrier = jsc_context_new();
    std::string text = r ? "+" + *r : "-" + r.error();
    JSCValue* v = jsc_value_new_string(carrier, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
  }

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    Windows& w = *v->owner;
    auto text = [&](const char* name) {
      JSCValue* x = jsc_value_object_get_property(msg, name);
      std::string out;
      if (x && jsc_value_is_string(x)) {
        char* s = jsc_value_to_string(x);
        out = s;
        g_free(s);
      }
      if (x) g_object_unref(x);
      return out;
    };
    std::string cmd = text("cmd");
    std::string args = text("args");
    CommittedPage page{IsAppOrigin(v->committed), v->committed};
    if (auto refusal = w.perms_.Refusal(v->label, page, cmd)) {
      webkit_script_message_reply_return_error_message(reply, refusal->c_str());
      return TRUE;
    }
    Dispatch(w, *v, cmd, args, reply);
    return TRUE;
  }

  static void Dispatch(Windows& w, Windows::Slot& v, const std::string& cmd, const std::string& args,
                       WebKitScriptMessageReply* reply) {
    Shell& s = w.shell_;
    if (cmd == "plugin:event|listen") {
      std::string event;
      auto read = ReadMember(args, "event");
      if (read) event = *read;
      std::uint64_t id = v.next_listener++;
      v.events[id] = event;
      webkit_script_message_reply_ref(reply);
      Reply(reply, std::to_string(id));
      return;
    }
    if (cmd == "plugin:event|unlisten") {
      if (auto id = ReadMember(args, "id")) v.events.erase(std::strtoull(id->c_str(), nullptr, 10));
      webkit_script_message_reply_ref(reply);
      Reply(reply, std::string("null"));
      return;
    }
    if (cmd == "plugin:window|start_dragging") {
      // The window follows the pointer for as long as the button that went
      // down on the page stays down; one already let go moves nothing.
      if (auto press = std::exchange(v.press, std::nullopt); press && v.window)
        gtk_window_begin_move_drag(GTK_WINDOW(v.window), gint(press->button), gint(press->x), gint(press->y), press->time);
      webkit_script_message_reply_ref(reply);
      Reply(reply, std::string("null"));
      return;
    }
    auto command = MatchCommand(cmd);
    if (!command) {
      webkit_script_message_reply_return_error_message(reply, ("Command " + cmd + " not found").c_str());
      return;
    }
    Call call{v.label, v.committed, *command, args};
    webkit_script_message_reply_ref(reply);
    if (RunsAtOnce(*command)) {
      Reply(reply, RunCommand(s, w, call));
      return;
    }
    std::thread([&s, &w, reply, call = std::move(call), alive = w.alive_] {
      auto r = RunCommand(s, w, call);
      OnWindowThread([reply, r = std::move(r), alive] {
        if (*alive) Reply(reply, r);
        else webkit_script_message_reply_unref(reply);
      });
    }).detach();
  }

  // A member's value as text (a string's contents, other values as JSON),
  // one level down when `inner` is given; none when absent or null.
  static std::optional<std::string> ReadMember(const std::string& json, std::string_view name, std::string_view inner = {}) {
    ajson::Reader r(json);
    std::optional<std::string> found;
    auto walk = [&](auto& self, ajson::Reader& rd, std::string_view want, std::string_view next) -> bool {
      if (rd.Peek() != ajson::Kind::Object || !rd.BeginObject()) return false;
      for (bool first = true;; first = false) {
        std::string_view key;
        bool more = false;
        if (!rd.NextMember(first, key, more) || !more) return false;
        if (key != want) {
          if (!rd.Skip()) return false;
          continue;
        }
        if (!next.empty()) return self(self, rd, next, {});
        auto kind = rd.Peek();
        if (kind == ajson::Kind::String) {
          std::string out;
          if (!rd.String(out)) return false;
          found = std::move(out);
        } else if (kind != ajson::Kind::Null) {
          std::string_view raw;
          if (!rd.Skip(&raw)) return false;
          found = std::string(raw);
        }
        return true;
      }
    };
    walk(walk, r, name, inner);
    return found;
  }

  static void OnLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    Windows* w = v->owner;
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED && !std::exchange(v->error_page_next, false)) {
      TrackPageLoad(w->shell_, v->label, uri ? uri : "", PageEvent::Started, {});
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
    if (event == WEBKIT_LOAD_FINISHED) {
      PageHooks hooks;
      if (IsMainWindowLabel(v->label)) {
        hooks.push_shell_state = [w, label = v->label] { w->PushShellState(label, true); };
        hooks.set_navigation_enabled = [w](bool on) { w->SetNavigationEnabled(on); };
      }
      TrackPageLoad(w->shell_, v->label, uri ? uri : "", PageEvent::Finished, hooks);
    }
  }

  // WebKit puts its error page in place of a failed load unless the load
  // was cancelled or handed elsewhere.
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing, GError* error, gpointer p) {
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
  static gboolean OnDecide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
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
  static void NewWindow(Windows& w, const Windows::Slot& v, const std::string& uri) {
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
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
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
  static void Mark(Windows::Slot& v, WebKitPolicyDecision* d, const std::string& uri) {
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
  static gboolean OnPageMessage(WebKitWebView*, WebKitUserMessage* message, gpointer p) {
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
  static gboolean OnResponse(Windows& w, Windows::Slot& v, WebKitResponsePolicyDecision* d) {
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

  static gboolean Apply(Windows& w, Windows::Slot& v, WebKitPolicyDecision* d, const std::string& uri, Navigation verdict) {
    if (verdict == Navigation::Load || verdict == Navigation::ServerPage) webkit_policy_decision_use(d);
    else webkit_policy_decision_ignore(d);
    if (verdict == Navigation::Outside) Windows::OpenOutside(uri);
    if (w.judged) w.judged(v.label, uri, verdict);
    return TRUE;
  }

  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer p) {
    if (e->type == GDK_BUTTON_PRESS) static_cast<Windows::Slot*>(p)->press = Windows::Slot::Press{e->button, e->x_root, e->y_root, e->time};
    return FALSE;
  }

  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    if (v->press && v->press->button == e->button) v->press.reset();
    return FALSE;
  }

  static gboolean OnFocus(GtkWidget*, GdkEvent*, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    {
      std::lock_guard lock(v->owner->shell_.focused_mu);
      v->owner->shell_.focused_main_window = v->label;
    }
    v->owner->main_window_hidden_ = false;
    // Back, Forward and Reload follow the page of the window that has the
    // focus: usable on the server's pages, not on the shell's own.
    const char* uri = v->view ? webkit_web_view_get_uri(v->view) : nullptr;
    v->owner->SetNavigationEnabled(uri && !IsAppOrigin(uri));
    return FALSE;
  }

  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    bool full = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    if (full != v->fullscreen) {
      v->fullscreen = full;
      v->owner->PushShellState(v->label, false);
    }
    return FALSE;
  }

  static void OnTitle(WebKitWebView* view, GParamSpec*, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    const char* t = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(v->window), TitleFromPage(t ? t : "", v->label == "help").c_str());
  }

  static void OnDestroy(GtkWidget*, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    Windows* w = v->owner;
    // The web view can outlive its window (an answer it still owes holds
    // it); nothing it tells from now on reaches the slot, which goes.
    if (v->view) g_signal_handlers_disconnect_by_data(v->view, v);
    if (v->scripts) g_signal_handlers_disconnect_by_data(v->scripts, v);
    if (w->closing_) return;
    std::string label = v->label;
    w->closing_windows_.erase(label);
    v->window = nullptr;
    v->view = nullptr;
    v->scripts = nullptr;
    {
      std::lock_guard lock(w->shell_.page_loads_mu);
      w->shell_.page_loads.erase(label);
    }
    // The Settings page pauses the shortcuts while it records one; when it
    // goes away before resuming them, they are taken up again.
    bool resume = label == "settings" && w->shell_.shortcuts_paused.exchange(false);
    OnWindowThread([w, label, resume, alive = w->alive_] {
      if (!*alive) return;
      w->views_.erase(label);
      if (resume) w->RegisterShortcuts();
    });
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    Windows& w = *v->owner;
    if (v->label == "help") {
      w.SaveHelpWindowSize();
      return FALSE;
    }
    if (v->label == "settings") {
      // The pane it shows comes back when it opens again without one.
      const char* uri = webkit_web_view_get_uri(v->view);
      std::string_view address = uri ? uri : "";
      auto hash = address.find('#');
      w.last_settings_pane_ =
          hash == std::string_view::npos ? std::nullopt : SettingsSection(address.substr(hash + 1));
      return FALSE;
    }
    // A main window closes once its prompt agrees, unless the shell is
    // ending or closing it itself.
    if (!IsMainWindowLabel(v->label) || w.shell_.quitting.load() || w.shell_.exiting.load() ||
        w.closing_windows_.contains(v->label))
      return FALSE;
    std::thread([&w, label = v->label, alive = w.alive_] {
      if (*alive) w.ClosePrompt(label);
    }).detach();
    return TRUE;
  }
};

// Every download proceeds, into the downloads folder under a name that
// replaces no file.
gboolean DecideDestination(WebKitDownload* d, gchar* suggested, gpointer) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path folder = dir ? fs::path(dir) : fs::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path target = DownloadPath(folder, suggested ? suggested : "");
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (uri) {
    webkit_download_set_allow_overwrite(d, FALSE);
    webkit_download_set_destination(d, uri);
    g_free(uri);
  }
  return TRUE;
}

// A finished download tells the owner where it went; the notification's
// action shows the file in its folder.
void NotifyDownload(Windows* w, const fs::path& file) {
  if (!notify_is_initted() && !notify_init("Velmo")) return;
  DownloadNotice n = NoticeOfDownload(file);
  NotifyNotification* note = notify_notification_new(n.summary.c_str(), n.body.c_str(), "folder-download");
  struct Show {
    Windows* windows;
    fs::path file;
    std::shared_ptr<bool> alive;
  };
  auto* show = new Show{w, file, w->alive()};
  notify_notification_add_action(
      note, std::string(kShowDownloadAction).c_str(), std::string(kShowDownloadLabel).c_str(),
      +[](NotifyNotification*, char*, gpointer p) {
        auto* s = static_cast<Show*>(p);
        if (*s->alive) s->windows->Reveal(s->file);
      },
      show, +[](gpointer p) { delete static_cast<Show*>(p); });
  GError* err = nullptr;
  if (!notify_notification_show(note, &err)) {
    std::fprintf(stderr, "velmo-desktop: telling about the download: %s\n", err ? err->message : "no notification server");
    if (err) g_error_free(err);
  }
  // The server keeps the notification; our object lives until it closes.
  g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer) { g_object_unref(n); }), nullptr);
}

void OnDownload(WebKitWebContext*, WebKitDownload* d, gpointer p) {
  g_signal_connect(d, "decide-destination", G_CALLBACK(DecideDestination), nullptr);
  g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                     g_object_set_data(G_OBJECT(d), "velmo-failed", GINT_TO_POINTER(1));
                   }),
                   nullptr);
  g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer p) {
                     if (g_object_get_data(G_OBJECT(d), "velmo-failed")) return;
                     const char* uri = webkit_download_get_destination(d);
                     gchar* file = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
                     if (!file) return;
                     NotifyDownload(static_cast<Windows*>(p), fs::path(file));
                     g_free(file);
                   }),
                   p);
}

// The application menu as a menu bar of each main window. The page's own
// items go to the page's menu hook; the shell's are carried out here.
struct MenuBar {
  struct Choice {
    Windows* windows;
    std::string label;
    std::string id;
    bool page = false;
    int standard = -1;
  };

  static void Activate(GtkMenuItem*, gpointer p) {
    auto* c = static_cast<Choice*>(p);
    Windows& w = *c->windows;
    WebKitWebView* view = w.View(c->label);
    GtkWidget* window = w.Window(c->label);
    if (!view || !window) return;
    if (c->page) {
      webkit_web_view_evaluate_javascript(view, SendMenuToPage(c->id).c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      return;
    }
    if (c->standard >= 0) return Standard(view, window, c->standard);
    const std::string& id = c->id;
    if (id == "back") webkit_web_view_go_back(view);
    else if (id == "forward") webkit_web_view_go_forward(view);
    else if (id == "close") {
      // Only the shell's own kinds of window close; a main window's delete
      // handler asks first, the Settings and help windows go at once.
      if (WindowKind(c->label)) gtk_window_close(GTK_WINDOW(window));
    }
    else if (id == "help") w.ShowHelp(std::nullopt);
    else if (id == "paste_plain") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT);
    else if (id == "about")
      gtk_show_about_dialog(GTK_WINDOW(window), "program-name", "Velmo", "version", w.shell_.version.c_str(), nullptr);
    else
      (void)RunCommand(w.shell_, w, Call{c->label, w.Committed(c->label), Command::ShellAction, "{\"id\":" + ScriptString(id) + "}"});
  }

  static void Standard(WebKitWebView* view, GtkWidget* window, int which) {
    static constexpr const char* kEditing[] = {WEBKIT_EDITING_COMMAND_UNDO, WEBKIT_EDITING_COMMAND_REDO,
                                               WEBKIT_EDITING_COMMAND_CUT, WEBKIT_EDITING_COMMAND_COPY,
                                               WEBKIT_EDITING_COMMAND_PASTE, WEBKIT_EDITING_COMMAND_SELECT_ALL};
    if (which >= 4 && which <= 9) return webkit_web_view_execute_editing_command(view, kEditing[which - 4]);
    GdkWindow* gw = gtk_widget_get_window(window);
    GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    if (which == 10) {
      if (st & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(GTK_WINDOW(window));
      else gtk_window_fullscreen(GTK_WINDOW(window));
    } else if (which == 11) {
      gtk_window_iconify(GTK_WINDOW(window));
    } else if (which == 12) {
      if (st & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(window));
      else gtk_window_maximize(GTK_WINDOW(window));
    }
  }

  // The symbol the key that gives `key` gives with Shift, on the keyboard
  // in use; 0 when no key gives `key`.
  static guint ShiftedKey(guint key) {
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint shifted = 0;
    if (keymap && gdk_keymap_get_entries_for_keyval(keymap, key, &keys, &n)) {
      for (gint i = 0; i < n && !shifted; ++i)
        if (keys[i].level == 0)
          gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, GDK_SHIFT_MASK, keys[i].group, &shifted, nullptr,
                                              nullptr, nullptr);
      g_free(keys);
    }
    return shifted;
  }

  static GtkWidget* Item(Windows& w, const std::string& label, GtkAccelGroup* accel, std::string_view text,
                         std::optional<std::string_view> accelerator, Choice choice, bool check = false) {
    std::string t(text);
    GtkWidget* item = check ? gtk_check_menu_item_new_with_label(t.c_str()) : gtk_menu_item_new_with_label(t.c_str());
    if (!choice.id.empty()) gtk_widget_set_name(item, choice.id.c_str());
    choice.windows = &w;
    choice.label = label;
    g_signal_connect_data(item, "activate", G_CALLBACK(Activate), new Choice(std::move(choice)),
                          +[](gpointer p, GClosure*) { delete static_cast<Choice*>(p); }, GConnectFlags(0));
    if (accelerator)
      if (auto gtkAcc = GtkAccelerator(*accelerator)) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(gtkAcc->c_str(), &key, &mods);
        if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        // With Shift held the key gives its shifted symbol ("/" gives "?"),
        // which is what the key press then carries: that one is bound too,
        // unshown.
        if (guint shifted = key && (mods & GDK_SHIFT_MASK) ? ShiftedKey(key) : 0; shifted && shifted != key)
          gtk_widget_add_accelerator(item, "activate", accel, shifted, mods, GtkAccelFlags(0));
      }
    return item;
  }

  // The menu bar for the main window `label`; the toolkit items of another
  // desktop (Services, Hide, Show All, Bring All to Front) and the page's
  // choice lists, which the page draws itself, are left out.
  static GtkWidget* Build(Windows& w, const std::string& label, GtkWidget* window, std::vector<GtkWidget*>& navigation) {
    static constexpr std::string_view kStandard[] = {"Services", "Hide", "Hide Others", "Show All", "Undo", "Redo", "Cut",
                                                     "Copy", "Paste", "Select All", "Toggle Full Screen", "Minimize",
                                                     "Maximize", "Bring All to Front"};
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    g_object_unref(accel);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const MenuSpec& spec : MenuDefinition()) {
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), accel);
      bool lastWasSeparator = true;
      for (const MenuEntry& e : spec.entries) {
        GtkWidget* item = nullptr;
        if (auto* pi = std::get_if<PageItem>(&e)) {
          item = Item(w, label, accel, pi->label, pi->accelerator, {nullptr, {}, std::string(pi->id), true}, pi->check);
        } else if (auto* si = std::get_if<ShellItem>(&e)) {
          item = Item(w, label, accel, si->label, si->accelerator, {nullptr, {}, std::string(si->id)});
          if (si->id == "back" || si->id == "forward" || si->id == "reload") {
            navigation.push_back(item);
            gtk_widget_set_sensitive(item, w.navigation_enabled_);
          }
        } else if (auto* st = std::get_if<StandardItem>(&e)) {
          if (st->which < 4 || st->which == 13) continue;
          item = Item(w, label, accel, kStandard[st->which], std::nullopt, {nullptr, {}, {}, false, st->which});
        } else if (std::holds_alternative<Separator>(e)) {
          if (lastWasSeparator) continue;
          item = gtk_separator_menu_item_new();
        } else {
          continue;
        }
        lastWasSeparator = GTK_IS_SEPARATOR_MENU_ITEM(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      }
      GtkWidget* top = gtk_menu_item_new_with_label(std::string(spec.title).c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }
};

Windows::Windows(Shell& s) : shell_(s) {
  std::tie(tasks_ctx_, end_tasks_) = WithCancel(shell_.stop_signal);
  web_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_, std::string(kScheme).c_str(), ServeScheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  g_signal_connect(web_, "download-started", G_CALLBACK(OnDownload), this);
  auto guard = WriteGuardModule(RuntimeFolder(shell_.home));
  if (guard) {
    webkit_web_context_set_web_extensions_directory(web_, guard->c_str());
    // The web processes' sandbox lets them read it.
    webkit_web_context_add_path_to_sandbox(web_, guard->c_str(), TRUE);
    guard_ready_ = true;
  } else {
    std::string line = "velmo-desktop: the navigation guard's web process extension: " + guard.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

Windows::~Windows() {
  closing_ = true;
  *alive_ = false;
  end_tasks_();
  WaitForTasks();
  for (NotifyNotification* n : recent_toasts_) g_object_unref(n);
  for (auto& [label, v] : views_)
    if (v->window) gtk_widget_destroy(v->window);
  views_.clear();
  if (web_) g_object_unref(web_);
}

WebKitWebView* Windows::Open(const std::string& label, const std::string& address, const std::optional<WindowState>& placed) {
  if (auto it = views_.find(label); it != views_.end() && it->second->view) {
    Load(*it->second, address);
    gtk_window_present(GTK_WINDOW(it->second->window));
    return it->second->view;
  }
  const bool main = IsMainWindowLabel(label);
  auto v = std::make_unique<Slot>();
  v->owner = this;
  v->label = label;
  double zoom;
  {
    std::lock_guard lock(shell_.zoom_mu);
    zoom = shell_.zoom;
  }
  const bool full = placed && placed->fullscreen;
  {
    // A window opened on the server the shell shows (its pages get the scripts too).
    std::optional<std::string> origin;
    {
      std::lock_guard lock(shell_.origin_mu);
      origin = shell_.server_origin;
    }
    if (origin) ShowPagesOf(*origin);
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  v->scripts = ucm;
  v->fullscreen = main && full;
  InstallScripts(*v);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmo", std::string(kBridgeWorld).c_str());
  g_signal_connect(ucm, "script-message-with-reply-received::velmo", G_CALLBACK(Bridge::OnMessage), v.get());
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(Bridge::OnLoad), v.get());
  g_signal_connect(v->view, "load-failed", G_CALLBACK(Bridge::OnLoadFailed), v.get());
  g_signal_connect(v->view, "notify::title", G_CALLBACK(Bridge::OnTitle), v.get());
  g_signal_connect(v->view, "decide-policy", G_CALLBACK(Bridge::OnDecide), v.get());
  g_signal_connect(v->view, "create", G_CALLBACK(Bridge::OnCreate), v.get());
  g_signal_connect(v->view, "user-message-received", G_CALLBACK(Bridge::OnPageMessage), v.get());
  g_signal_connect(v->view, "button-press-event", G_CALLBACK(Bridge::OnPress), v.get());
  g_signal_connect(v->view, "button-release-event", G_CALLBACK(Bridge::OnRelease), v.get());
  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(v->window), label == "settings" ? "Desktop settings" : "Velmo");
  GdkGeometry min{};
  min.min_width = 375;
  min.min_height = 500;
  gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &min, GDK_HINT_MIN_SIZE);
  if (main) {
    if (placed) {
      auto [w, h] = MainWindowSize(*placed);
      gtk_window_set_default_size(GTK_WINDOW(v->window), int(w), int(h));
      gtk_window_move(GTK_WINDOW(v->window), int(placed->x), int(placed->y));
      if (placed->fullscreen) gtk_window_fullscreen(GTK_WINDOW(v->window));
    } else {
      gtk_window_set_default_size(GTK_WINDOW(v->window), 1280, 800);
      gtk_window_set_position(GTK_WINDOW(v->window), GTK_WIN_POS_CENTER);
    }
    v->pushed = std::pair{full, zoom};
    g_signal_connect(v->window, "focus-in-event", G_CALLBACK(Bridge::OnFocus), v.get());
    g_signal_connect(v->window, "window-state-event", G_CALLBACK(Bridge::OnWindowState), v.get());
  } else if (label == "help") {
    Prefs p = shell_.ReadPrefs();
    auto [w, h] = HelpWindowSize(p.help_window);
    gtk_window_set_default_size(GTK_WINDOW(v->window), int(w), int(h));
  } else if (placed) {
    gtk_window_set_default_size(GTK_WINDOW(v->window), int(placed->width), int(placed->height));
    gtk_window_move(GTK_WINDOW(v->window), int(placed->x), int(placed->y));
  } else {
    gtk_window_set_default_size(GTK_WINDOW(v->window), 1280, 800);
  }
  if (main) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), MenuBar::Build(*this, label, v->window, v->navigation_items), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(v->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(v->window), box);
  } else {
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
  }
  g_signal_connect(v->window, "delete-event", G_CALLBACK(Bridge::OnDelete), v.get());
  g_signal_connect(v->window, "destroy", G_CALLBACK(Bridge::OnDestroy), v.get());
  if (main) {
    SetBackground(v->view, IsDark());
    if (zoom != 1) webkit_web_view_set_zoom_level(v->view, zoom);
    if (IsAppOrigin(address)) shell_page_window_ = label;
  }
  gtk_widget_show_all(v->window);
  gtk_widget_grab_focus(GTK_WIDGET(v->view));
  Load(*v, address);
  WebKitWebView* out = v->view;
  views_[label] = std::move(v);
  return out;
}

Navigation Windows::Verdict(const Slot& v, const std::string& address) {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(shell_.origin_mu);
    origin = shell_.server_origin;
  }
  return GuardNavigation(v.label, address, origin, v.label == shell_page_window_);
}

// Each script begins by reading the address of the document it runs in,
// which no script of the page can have changed at the document's start:
// a page of any other origin never has the bridge, `invoke` or the shell
// object, not even for a moment.
void Windows::InstallScripts(Slot& v) {
  std::string origins = "[" + JsString(kAppOrigin);
  for (const auto& o : page_origins_) origins += "," + JsString(o);
  std::string gate = "if (" + origins + "].includes(location.protocol + \"//\" + location.host)) {\n";
  auto add = [&](std::string_view script, const char* world) {
    std::string source = gate + std::string(script) + "\n}";
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto start = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* s = world ? webkit_user_script_new_for_world(source.c_str(), frames, start, world, nullptr, nullptr)
                                : webkit_user_script_new(source.c_str(), frames, start, nullptr, nullptr);
    webkit_user_content_manager_add_script(v.scripts, s);
    webkit_user_script_unref(s);
  };
  webkit_user_content_manager_remove_all_scripts(v.scripts);
  add(kBridgeScript, kBridgeWorld.data());
  add(kPageScript, nullptr);
  if (IsMainWindowLabel(v.label)) {
    // Every new document of a main window learns that it runs in the shell.
    double zoom;
    {
      std::lock_guard lock(shell_.zoom_mu);
      zoom = shell_.zoom;
    }
    add(ShellObjectScript(v.fullscreen, zoom), nullptr);
  }
}

void Windows::ShowPagesOf(const std::string& origin) {
  if (!page_origins_.insert(origin).second) return;
  for (auto& [label, v] : views_)
    if (v->view) InstallScripts(*v);
}

void Windows::OpenOutside(const std::string& address) {
  if (!OpensOutside(address)) return;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &err)) {
    std::fprintf(stderr, "velmo-desktop: opening %s: %s\n", address.c_str(), err ? err->message : "no handler");
    if (err) g_error_free(err);
  }
}

void Windows::SetNavigationEnabled(bool on) {
  navigation_enabled_ = on;
  for (auto& [label, v] : views_)
    for (GtkWidget* item : v->navigation_items) gtk_widget_set_sensitive(item, on);
}

void Windows::PushShellState(const std::string& label, bool always) {
  auto it = views_.find(label);
  if (it == views_.end() || !it->second->view) return;
  Slot& v = *it->second;
  double zoom;
  {
    std::lock_guard lock(shell_.zoom_mu);
    zoom = shell_.zoom;
  }
  auto previous = std::exchange(v.pushed, std::pair{v.fullscreen, zoom});
  if (!always && previous && previous->first == v.fullscreen && previous->second == zoom) return;
  webkit_web_view_evaluate_javascript(v.view, PushShellStateScript(v.fullscreen, zoom).c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Windows::SaveMainWindowState() {
  auto mains = MainWindows();
  if (mains.empty()) return;
  auto it = views_.find(mains.front());
  if (it == views_.end() || !it->second->window) return;
  Measured now = Measure(it->second->window, it->second->fullscreen);
  std::string failure;
  {
    std::lock_guard lock(shell_.prefs_mu);
    Prefs next = shell_.prefs;
    next.window = SavedWindowState(next.window, now);
    if (auto st = SaveStateFile(next, shell_.state_path); !st) failure = st.error().Text();
    else shell_.prefs = std::move(next);
  }
  if (!failure.empty())
    std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", PathText(shell_.state_path).c_str(), failure.c_str());
}

void Windows::SaveHelpWindowSize() {
  GtkWidget* help = Window("help");
  if (!help) return;
  gint w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(help), &w, &h);
  std::string failure;
  {
    std::lock_guard lock(shell_.prefs_mu);
    Prefs next = shell_.prefs;
    next.help_window = HelpSize{double(w), double(h)};
    if (auto st = SaveStateFile(next, shell_.state_path); !st) failure = st.error().Text();
    else shell_.prefs = std::move(next);
  }
  if (!failure.empty())
    std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", PathText(shell_.state_path).c_str(), failure.c_str());
}

WindowState Windows::CascadedFrom(const std::string& from) const {
  auto it = views_.find(from);
  GtkWidget* source = it != views_.end() ? it->second->window : nullptr;
  std::optional<Measured> measured;
  if (source) measured = Measure(source, it->second->fullscreen);
  return CascadedWindowState(measured, MonitorOf(source));
}

WebKitWebView* Windows::View(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->view;
}

GtkWidget* Windows::Window(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->window;
}

std::string Windows::Committed(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? std::string() : it->second->committed;
}

void Windows::Quit() { quit_ = true; }

std::optional<std::string> Windows::RaiseMainWindow() {
  auto mains = MainWindows();
  if (mains.empty()) return std::nullopt;
  main_window_hidden_ = false;
  GtkWidget* w = Window(mains.front());
  gtk_window_deiconify(GTK_WINDOW(w));
  gtk_widget_show(w);
  gtk_window_present(GTK_WINDOW(w));
  return mains.front();
}

void Windows::AllowServerOrigin(const std::string& label, const std::string& origin, const std::string& address) {
  {
    std::lock_guard lock(shell_.origin_mu);
    shell_.server_origin = origin;
  }
  if (auto granted = perms_.AllowServerOrigin(origin); !granted)
    std::fprintf(stderr, "velmo-desktop: letting %s drag the window: %s\n", origin.c_str(), granted.error().Text().c_str());
  OnWindowThread([this, label, origin, address, alive = alive_] {
    if (!*alive) return;
    ShowPagesOf(origin);
    auto it = views_.find(label);
    if (it == views_.end() || !it->second->view) return;
    Load(*it->second, address);
  });
}

void Windows::EmitSetupProgress(const std::string& label, std::string_view step) {
  std::string payload = "{\"step\":" + JsString(step) + "}";
  OnWindowThread([this, label, payload, alive = alive_] {
    if (!*alive) return;
    auto it = views_.find(label);
    if (it == views_.end()) return;
    for (const auto& [id, event] : it->second->events) {
      if (event != "setup_progress") continue;
      std::string js = "window.__velmoIpc && window.__velmoIpc.emit(" + std::to_string(id) + "," + payload + ")";
      webkit_web_view_evaluate_javascript(it->second->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

WindowHost::CrashAnswer Windows::AskAfterCrash() {
  struct Wait {
    std::promise<CrashAnswer> answer;
  };
  auto wait = std::make_shared<Wait>();
  auto answer = wait->answer.get_future();
  OnWindowThread([this, wait, alive = alive_] {
    auto mains = *alive ? MainWindows() : std::vector<std::string>();
    if (mains.empty()) return wait->answer.set_value(CrashAnswer::NoWindow);
    GtkWidget* owner = Window(mains.front());
    if (!gtk_widget_get_visible(owner)) {
      bool hidden = main_window_hidden_.exchange(false);
      if (hidden) gtk_widget_show(owner);
    }
    gtk_window_deiconify(GTK_WINDOW(owner));
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(owner), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                            "%s", "Velmo stopped");
    gtk_window_set_title(GTK_WINDOW(box), "Velmo stopped");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s",
                                             "Your notes are safe. Anything unsaved is still on screen.");
    gtk_dialog_add_button(GTK_DIALOG(box), "Restart", 1);
    gtk_dialog_add_button(GTK_DIALOG(box), "Exit", 2);
    gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
    auto* held = new std::shared_ptr<Wait>(wait);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(p));
                       (*w)->answer.set_value(response == 1   ? CrashAnswer::Restart
                                              : response == 2 ? CrashAnswer::Exit
                                                              : CrashAnswer::Closed);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     held);
    gtk_widget_show_all(box);
  });
  return answer.get();
}

void Windows::ShowShellPage() {
  // Pages that still hold typing after a crash keep their windows.
  if (OpenShellPageWindow(std::nullopt, {}, true)) return;
  {
    std::lock_guard lock(shell_.origin_mu);
    shell_.server_origin.reset();
  }
  OnWindowThread([this, alive = alive_] {
    if (!*alive || !MainWindows().empty()) return;
    shell_page_window_ = "main";
    Open("main", AppPageUrl());
  });
}

void Windows::EmitToAll(std::string_view event, const std::string& payload) {
  for (const auto& [label, slot] : views_)
    for (const auto& [id, name] : slot->events) {
      if (name != event) continue;
      std::string js = "window.__velmoIpc && window.__velmoIpc.emit(" + std::to_string(id) + "," + payload + ")";
      webkit_web_view_evaluate_javascript(slot->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void Windows::RegisterShortcuts() {
  Prefs p = shell_.ReadPrefs();
  bool paused = shell_.shortcuts_paused;
  auto problems = OnWindowThreadWait(alive_, [this, &p, paused] { return BindShortcuts(*this, p, paused); });
  std::lock_guard lock(shell_.shortcut_mu);
  shell_.shortcut_problems = problems;
}

void Windows::OnShortcut(ShortcutSlot slot) {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(shell_.origin_mu);
    origin = shell_.server_origin;
  }
  // Without a signed-in server, and for a search, the main window comes forward.
  if (!origin || slot == ShortcutSlot::Search || slot == ShortcutSlot::Screenshot) {
    RaiseMainWindow();
    return;
  }
  std::string address = *origin + "/quick-entry";
  if (slot == ShortcutSlot::NewNote) address += "?kind=note";
  Open("quick-entry", address);
  if (auto* w = Window("quick-entry")) {
    gtk_window_set_default_size(GTK_WINDOW(w), 560, 520);
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    gtk_window_present(GTK_WINDOW(w));
  }
}

// ---------------------------------------------------------------- what the commands ask

std::optional<fs::path> Windows::ChooseFolder(const std::string& label, const std::string& title, const fs::path& start) {
  if (folder_chooser) return folder_chooser(title, start);
  struct Wait {
    std::promise<std::optional<fs::path>> answer;
    GtkFileChooserNative* dialog = nullptr;
  };
  auto wait = std::make_shared<Wait>();
  auto answer = wait->answer.get_future();
  OnWindowThread([this, label, title, start, wait, alive = alive_] {
    GtkWindow* owner = *alive && Window(label) ? GTK_WINDOW(Window(label)) : nullptr;
    wait->dialog = gtk_file_chooser_native_new(title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(wait->dialog), start.c_str());
    auto* held = new std::shared_ptr<Wait>(wait);
    g_signal_connect(wait->dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(p));
                       std::optional<fs::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // Only a local path counts; a remote location gives none.
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = fs::path(f);
                           g_free(f);
                         }
                       }
                       (*w)->answer.set_value(std::move(chosen));
                       g_object_unref(d);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(wait->dialog));
  });
  return answer.get();
}

void Windows::OpenSettings(const std::optional<std::string>& section, bool check) {
  OnWindowThread([this, section, check, alive = alive_] {
    if (!*alive) return;
    if (auto* view = View("settings")) {
      // Open already: the page switches its pane without reloading.
      if (auto route = SettingsRoute(section, check)) {
        std::string js = "location.hash = " + ScriptString(*route);
        webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      gtk_window_present(GTK_WINDOW(Window("settings")));
      return;
    }
    std::string route = SettingsRouteAtOpen(section, check, last_settings_pane_);
    auto mains = MainWindows();
    GtkWidget* anchor = mains.empty() ? nullptr : Window(mains.front());
    std::optional<Rect> work = MonitorOf(anchor, true);
    double height = SettingsHeight(work);
    WindowState placed{0, 0, kSettingsWidth, height, false};
    bool positioned = false;
    if (anchor) {
      gint x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(anchor), &x, &y);
      GdkRectangle frame{x, y, 0, 0};
      if (GdkWindow* gw = gtk_widget_get_window(anchor)) gdk_window_get_frame_extents(gw, &frame);
      Point at = SettingsPosition({double(frame.x), double(frame.y), double(frame.width), double(frame.height)}, height, work);
      placed.x = at.x;
      placed.y = at.y;
      positioned = true;
    }
    auto* view = Open("settings", AppPageUrl(route), positioned ? std::optional(placed) : std::nullopt);
    if (!positioned) {
      gtk_window_resize(GTK_WINDOW(Window("settings")), int(kSettingsWidth), int(height));
    } else {
      SetBackground(view, IsDark());
    }
  });
}

void Windows::CloseSettings() {
  OnWindowThreadWait(alive_, [this] {
    if (auto* w = Window("settings")) gtk_window_close(GTK_WINDOW(w));
  });
}

void Windows::ShowHelp(const std::optional<std::string>& page) {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(shell_.origin_mu);
    origin = shell_.server_origin;
  }
  auto chosen = ChooseHelpPage(origin, page);
  OnWindowThread([this, chosen, origin, alive = alive_] {
    if (!*alive) return;
    if (!chosen) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(std::string(kHelpSite).c_str(), nullptr, &err)) {
        std::fprintf(stderr, "velmo-desktop: opening the help: %s\n", err ? err->message : "no browser");
        if (err) g_error_free(err);
      }
      return;
    }
    // The help index asked for as a fallback leaves a help window that
    // is already in the help where it is.
    if (WebKitWebView* view = View("help"); view && chosen->fallback) {
      const char* uri = webkit_web_view_get_uri(view);
      if (uri && IsHelpUrl(uri, *origin)) {
        gtk_window_deiconify(GTK_WINDOW(Window("help")));
        gtk_window_present(GTK_WINDOW(Window("help")));
        return;
      }
    }
    Open("help", chosen->address);
  });
}

void Windows::OpenMainWindow(const std::string& address, const std::string& from, bool behind) {
  // Only a page of the server the windows show opens in another window.
  auto onServer = [this, origin = UrlOrigin(address)] {
    std::lock_guard lock(shell_.origin_mu);
    return !origin.empty() && shell_.server_origin == origin;
  };
  if (!onServer()) return;
  OnWindowThread([this, address, from, behind, onServer, alive = alive_] {
    if (!*alive) return;
    // The window is made here in one go, so the count of open windows is
    // also the count of those being opened.
    auto mains = MainWindows();
    if (auto refused = WindowLimitRefusal(mains.size())) {
      std::fprintf(stderr, "%s\n", refused->c_str());
      return;
    }
    std::string label = "main-" + std::to_string(++next_window_number_);
    // Next to the window it came from, else next to the first main window.
    std::string source = Window(from) ? from : mains.empty() ? std::string() : mains.front();
    GtkWidget* reference = source.empty() ? nullptr : Window(source);
    std::optional<WindowState> placed;
    if (reference) placed = CascadedFrom(source);
    WebKitWebView* view = Open(label, address, placed);
    GtkWidget* win = Window(label);
    if (!view || !win) return;
    // The shell left that server while the window was made.
    if (!onServer()) return CloseUnprompted(label);
    if (behind && reference && gtk_widget_get_window(win) && gtk_widget_get_window(reference)) {
      gdk_window_restack(gtk_widget_get_window(win), gtk_widget_get_window(reference), FALSE);
      gtk_window_present(GTK_WINDOW(reference));
    }
  });
}

std::vector<std::string> Windows::MainWindows() {
  return OnWindowThreadWait(alive_, [this] {
    std::vector<std::string> open;
    for (const auto& [label, v] : views_)
      if (v->window) open.push_back(label);
    std::string focused;
    {
      std::lock_guard lock(shell_.focused_mu);
      focused = shell_.focused_main_window;
    }
    return MainWindowOrder(std::move(open), focused, closing_windows_);
  });
}

std::string Windows::PageOf(const std::string& label) {
  return OnWindowThreadWait(alive_, [this, &label] {
    auto it = views_.find(label);
    if (it == views_.end() || !gtk_widget_get_visible(it->second->window)) return std::string();
    const char* uri = webkit_web_view_get_uri(it->second->view);
    return std::string(uri ? uri : "");
  });
}

void Windows::SetZoom(double factor) {
  OnWindowThread([this, factor, alive = alive_] {
    if (!*alive) return;
    for (const std::string& label : MainWindows()) {
      webkit_web_view_set_zoom_level(View(label), factor);
      PushShellState(label, false);
    }
  });
}

void Windows::Reload(const std::string& label) {
  // Asks first, on a task of its own: the command does not wait for it.
  std::thread([this, label, alive = alive_] {
    if (!*alive || !UnsavedTypingAllows({label}, "Reload anyway?", "Something you typed hasn't been saved yet.",
                                        "Reload anyway", false))
      return;
    OnWindowThread([this, label, alive] {
      if (!*alive) return;
      auto* v = View(label);
      if (!v) return;
      webkit_web_view_reload(v);
    });
  }).detach();
}

void Windows::ExitPrompt() {
  std::thread([this, alive = alive_] {
    if (!*alive || shell_.updating) return;
    if (!UnsavedTypingAllows(MainWindows(), "Exit Velmo?", "Something you typed hasn't been saved yet.", "Exit anyway",
                             false))
      return;
    OnWindowThreadWait(alive, [this] {
      SaveMainWindowState();
      SaveHelpWindowSize();
    });
    // A downloaded update goes in on the way out; the new program is not
    // started.
    if (shell_.updater) shell_.updater->InstallOnExit([this] { WaitForServerAtExit(shell_); });
    shell_.quitting = true;
    shell_.exiting = true;
    Exit();
  }).detach();
}

void Windows::Exit() {
  OnWindowThread([this, alive = alive_] {
    if (*alive) Quit();
  });
}

void Windows::Reveal(const fs::path& path) {
  if (revealer) return revealer(path);
  // The file manager's own call, with the item selected; the folder when
  // no file manager answers it.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return;
  auto* folder = new std::string(path.parent_path().native());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    if (gchar* u = g_filename_to_uri(folder->c_str(), nullptr, nullptr)) {
      g_app_info_launch_default_for_uri(u, nullptr, nullptr);
      g_free(u);
    }
    delete folder;
    g_free(uri);
    return;
  }
  const gchar* items[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         +[](GObject* src, GAsyncResult* res, gpointer p) {
                           auto* f = static_cast<std::string*>(p);
                           GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                           if (r) {
                             g_variant_unref(r);
                             delete f;
                             return;
                           }
                           if (gchar* u = g_filename_to_uri(f->c_str(), nullptr, nullptr)) {
                             g_app_info_launch_default_for_uri(u, nullptr, nullptr);
                             g_free(u);
                           }
                           delete f;
                         },
                         folder);
  g_object_unref(bus);
  g_free(uri);
}

std::optional<std::string> Windows::EvalPageScript(const std::string& label, std::string_view script,
                                                   std::chrono::milliseconds limit) {
  auto slot = std::make_shared<ScriptResultSlot>();
  auto answer = slot->Receiver();
  OnWindowThread([this, label, script = std::string(script), slot, alive = alive_] {
    WebKitWebView* view = *alive ? View(label) : nullptr;
    if (!view) return slot->Deliver("");
    auto* held = new std::shared_ptr<ScriptResultSlot>(slot);
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<ScriptResultSlot>> slot(static_cast<std::shared_ptr<ScriptResultSlot>*>(p));
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          std::string json;
          if (v) {
            // Undefined (no value) has no JSON form and gives none.
            if (char* j = jsc_value_to_json(v, 0)) json = j, g_free(j);
            g_object_unref(v);
          }
          (*slot)->Deliver(std::move(json));
        },
        held);
  });
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  std::string json = answer.get();
  if (json.empty()) return std::nullopt;
  return json;
}

// The page's hook has 2 s to answer; the shell waits 3 s for the page.
bool Windows::PageHoldsTyping(const std::string& label) {
  return EvalPageScript(label,
                        "const hook = window.velmo && window.velmo.beforeClose;"
                        "if (typeof hook !== 'function') return false;"
                        "return await Promise.race([Promise.resolve().then(hook),"
                        " new Promise((done) => setTimeout(() => done(false), 2000))]);",
                        std::chrono::seconds(3)) == "true";
}

bool Windows::UnsavedTypingAllows(const std::vector<std::string>& labels, std::string_view title, std::string_view message,
                                  std::string_view button, bool quick) {
  // Only pages of the server can hold typing; the shell's own page holds none.
  std::vector<std::string> asked;
  if (quick)
    for (std::string q : {"quick-sort", "quick-entry"})
      if (OnWindowThreadWait(alive_, [this, &q] { return Window(q) && gtk_widget_get_visible(Window(q)); })) asked.push_back(q);
  for (const auto& label : labels)
    if (!IsAppOrigin(PageOf(label))) asked.push_back(label);
  {
    std::lock_guard lock(shell_.origin_mu);
    if (!shell_.server_origin && asked.empty()) return true;
  }
  if (typing_check_running_.exchange(true)) return false;
  std::optional<std::string> holder;
  for (const auto& label : asked)
    if (PageHoldsTyping(label)) {
      holder = label;
      break;
    }
  bool proceed = true;
  if (holder) {
    // The question stands on the window whose page holds the typing; for
    // a quick window's, on the first window asked about or a main window.
    std::string on = *holder;
    if (on == "quick-sort" || on == "quick-entry") {
      auto mains = MainWindows();
      on = !labels.empty() ? labels.front() : !mains.empty() ? mains.front() : on;
    }
    std::promise<bool> choice;
    auto chosen = choice.get_future();
    std::string t(title), m(message), b(button);
    OnWindowThread([this, on, t, m, b, &choice, alive = alive_] {
      GtkWidget* owner = *alive ? Window(on) : nullptr;
      if (owner) {
        gtk_window_deiconify(GTK_WINDOW(owner));
        gtk_window_present(GTK_WINDOW(owner));
      }
      GtkWidget* box = gtk_message_dialog_new(owner ? GTK_WINDOW(owner) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                              GTK_BUTTONS_NONE, "%s", t.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", m.c_str());
      gtk_dialog_add_button(GTK_DIALOG(box), "Keep editing", 1);
      gtk_dialog_add_button(GTK_DIALOG(box), b.c_str(), 2);
      gtk_dialog_set_default_response(GTK_DIALOG(box), 1);
      g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                         static_cast<std::promise<bool>*>(p)->set_value(response == 2);
                         gtk_widget_destroy(GTK_WIDGET(d));
                       }),
                       &choice);
      gtk_widget_show_all(box);
    });
    proceed = chosen.get();
  }
  typing_check_running_ = false;
  return proceed;
}

void Windows::BackToShellPage() { ShowShellPage(std::string_view()); }

void Windows::ShowShellPage(std::string_view fragment) { OpenShellPageWindow(std::nullopt, fragment, false); }

std::optional<std::string> Windows::OpenShellPageWindow(const std::optional<std::string>& from, std::string_view fragment,
                                                        bool askPages) {
  auto mains = MainWindows();
  if (mains.empty()) return std::nullopt;
  std::string target = from && std::ranges::find(mains, *from) != mains.end() ? *from : mains.front();
  {
    std::lock_guard lock(shell_.origin_mu);
    shell_.server_origin.reset();
  }
  const std::string address = AppPageUrl(fragment);
  bool fresh = false;
  if (askPages && PageHoldsTyping(target)) {
    // Another window whose page holds nothing takes the page; else a new one.
    std::optional<std::string> free;
    for (const auto& label : mains)
      if (label != target && !PageHoldsTyping(label)) {
        free = label;
        break;
      }
    if (free) {
      target = *free;
    } else {
      std::string label = "main-" + std::to_string(++next_window_number_);
      bool made = OnWindowThreadWait(alive_, [&] {
        shell_page_window_ = label;
        std::optional<WindowState> placed;
        if (Window(target)) placed = CascadedFrom(target);
        return Open(label, address, placed) != nullptr;
      });
      if (!made) {
        std::fputs("velmo-desktop: opening a window for the shell's page: the window couldn't be made\n", stderr);
        return std::nullopt;
      }
      target = label;
      fresh = true;
    }
  }
  std::vector<std::string> closing;
  for (const auto& label : mains)
    if (label != target && (!askPages || !PageHoldsTyping(label))) closing.push_back(label);
  OnWindowThreadWait(alive_, [&] {
    shell_page_window_ = target;
    for (const auto& label : closing) CloseUnprompted(label);
    {
      std::lock_guard lock(shell_.focused_mu);
      shell_.focused_main_window = target;
    }
    auto it = views_.find(target);
    if (it == views_.end() || !it->second->window) return;
    if (!fresh) {
      gtk_window_deiconify(GTK_WINDOW(it->second->window));
      gtk_widget_show(it->second->window);
      Load(*it->second, address);
    }
    gtk_window_present(GTK_WINDOW(it->second->window));
  });
  return target;
}

void Windows::ClosePrompt(const std::string& label) {
  std::lock_guard prompt(close_prompt_mu_);
  bool open = OnWindowThreadWait(alive_, [this, &label] { return Window(label) && !closing_windows_.contains(label); });
  if (!open || shell_.quitting.load() || shell_.exiting.load()) return;
  // Closing the last main window asks to exit; the window stays unless the shell exits.
  if (MainWindows().size() <= 1) return ExitPrompt();
  if (UnsavedTypingAllows({label}, "Close window?", "Something you typed in this window hasn't been saved yet.",
                          "Close anyway", false))
    OnWindowThreadWait(alive_, [this, &label] { CloseUnprompted(label); });
}

void Windows::CloseUnprompted(const std::string& label) {
  GtkWidget* w = Window(label);
  if (!w) return;
  closing_windows_.insert(label);
  gtk_widget_destroy(w);
}

bool Windows::ShowHiddenMainWindow() {
  if (!main_window_hidden_.load()) return false;
  OnWindowThreadWait(alive_, [this] { RaiseMainWindow(); });
  return true;
}

void Windows::CloseQuickWindow(const std::string& label) {
  OnWindowThread([this, label, alive = alive_] {
    if (!*alive) return;
    GtkWidget* w = Window(label);
    if (!w) return;
    // Quick sort keeps its page loaded, showing nothing until it comes back.
    if (label == "quick-sort")
      webkit_web_view_evaluate_javascript(View(label), "document.documentElement.style.visibility = 'hidden'", -1, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    gtk_widget_hide(w);
  });
}

void SetDefaultWindowIcon() {
  auto svg = ProgramIcon();
  if (!svg) return;
  GList* icons = nullptr;
  for (int size : kWindowIconSizes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) break;  // no SVG loader: the windows go without an icon
    gdk_pixbuf_loader_set_size(loader, size, size);
    bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && wrote)
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(icon));
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

int RunWindows(Shell& s, Instance* guard) {
  SetDefaultWindowIcon();
  // Never destroyed: a command, a prompt or a task still running when the
  // loop ends goes on referring to the windows until the process ends.
  Windows& windows = *new Windows(s);
  s.windows = &windows;
  s.system_shortcuts = X11Session();
  // SIGINT and SIGTERM, blocked since the program began, are taken by the
  // window thread's loop from here on, a signal that came early included;
  // the watch stays to the end, so that one during the exit sequence
  // cannot end the shell before its server.
  auto stop = +[](gpointer w) -> gboolean {
    static_cast<Windows*>(w)->Quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, stop, &windows);
  g_unix_signal_add(SIGTERM, stop, &windows);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  // The first main window comes back where it was, when that is still on a screen.
  auto monitors = Monitors();
  windows.Open("main", AppPageUrl(), RestorableWindowState(s.ReadPrefs().window, monitors));
  // Once the loop runs (the wait for the window thread needs it).
  OnWindowThread([w = &windows, alive = windows.alive()] {
    if (*alive) w->RegisterShortcuts();
  });
  windows.RegisterToasts();
  windows.StartAlertTask();
  if (s.updater) {
    // The update status reaches the pages as the event "updates".
    s.updater->publish = [w = &windows, alive = windows.alive()](const std::string& status) {
      OnWindowThread([w, alive, status] {
        if (*alive) w->EmitToAll("updates", status);
      });
    };
    s.updater->Publish();
    s.updater->StartSchedule([&s] { return s.server_page_loaded.load(); },
                             [&s](std::chrono::milliseconds limit) {
                               auto [ctx, cancel] = WithTimeout(s.stop_signal, limit);
                               s.server_page_loaded_signal.Wait(ctx);
                             });
  }
  struct Watch {
    Windows* windows;
    Instance* guard;
  } watch{&windows, guard};
  guint onHandOver = 0;
  if (guard && guard->fd() >= 0)
    onHandOver = g_unix_fd_add(
        guard->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer p) -> gboolean {
          auto* w = static_cast<Watch*>(p);
          // The arguments are not read: a second start only brings the
          // first main window forward.
          if (w->guard->Take()) w->windows->RaiseMainWindow();
          return G_SOURCE_CONTINUE;
        },
        &watch);
  GMainContext* loop = g_main_context_default();
  // This thread owns the loop from here to the end, also between
  // iterations: the exit's own window work runs on it directly.
  g_main_context_acquire(loop);
  while (!windows.Quitting()) g_main_context_iteration(loop, TRUE);
  if (onHandOver) g_source_remove(onHandOver);
  UnbindShortcuts();
  ExitSequence(s, [&] {
    if (!s.exiting.load()) windows.SaveMainWindowState();
  }, loop);
  g_main_context_release(loop);
  return 0;
}

}  // namespace velmo::desktop
