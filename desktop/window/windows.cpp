#include "desktop/window/windows.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <future>
#include <thread>

#include "api/json.hpp"
#include "desktop/assets.hpp"
#include "desktop/commands.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/pages.hpp"
#include "desktop/records.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {

namespace ajson = api::json;

namespace {

constexpr std::string_view kScheme = "velmo-shell";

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
  window.velmo = Object.assign(window.velmo || {}, { shell: { kind: "desktop", os: "linux", windows: true, fullscreen: false, zoom: 1, desktopSettings: true } });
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
  std::uint64_t order = 0;  // opening order
};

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
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED) TrackPageLoad(v->owner->shell_, v->label, uri ? uri : "", PageEvent::Started, {});
    if (event == WEBKIT_LOAD_COMMITTED) {
      v->committed = uri ? uri : "";
      v->events.clear();
    }
    if (event == WEBKIT_LOAD_FINISHED) TrackPageLoad(v->owner->shell_, v->label, uri ? uri : "", PageEvent::Finished, {});
  }

  static void OnTitle(WebKitWebView* view, GParamSpec*, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    const char* t = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(v->window), TitleFromPage(t ? t : "", v->label == "help").c_str());
  }

  static void OnDestroy(GtkWidget*, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    Windows* w = v->owner;
    if (w->closing_) return;
    std::string label = v->label;
    {
      std::lock_guard lock(w->shell_.page_loads_mu);
      w->shell_.page_loads.erase(label);
    }
    OnWindowThread([w, label, alive = w->alive_] {
      if (*alive) w->views_.erase(label);
    });
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* v = static_cast<Windows::Slot*>(p);
    Windows& w = *v->owner;
    // The last main window closing ends the shell.
    bool others = false;
    for (const auto& [label, other] : w.views_)
      if (label != v->label && IsMainWindowLabel(label)) others = true;
    if (IsMainWindowLabel(v->label) && !others) w.Quit();
    return FALSE;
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

Windows::Windows(Shell& s) : shell_(s) {
  web_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_, std::string(kScheme).c_str(), ServeScheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  g_signal_connect(web_, "download-started", G_CALLBACK(OnDownload), this);
}

Windows::~Windows() {
  closing_ = true;
  *alive_ = false;
  for (auto& [label, v] : views_)
    if (v->window) gtk_widget_destroy(v->window);
  views_.clear();
  if (web_) g_object_unref(web_);
}

WebKitWebView* Windows::Open(const std::string& label, const std::string& address) {
  if (auto it = views_.find(label); it != views_.end()) {
    webkit_web_view_load_uri(it->second->view, address.c_str());
    gtk_window_present(GTK_WINDOW(it->second->window));
    return it->second->view;
  }
  auto v = std::make_unique<Slot>();
  v->owner = this;
  v->label = label;
  static std::uint64_t opened = 0;
  v->order = ++opened;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      std::string(kBridgeWorld).c_str(), nullptr, nullptr);
  WebKitUserScript* page = webkit_user_script_new(std::string(kPageScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_content_manager_add_script(ucm, page);
  webkit_user_script_unref(bridge);
  webkit_user_script_unref(page);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmo", std::string(kBridgeWorld).c_str());
  g_signal_connect(ucm, "script-message-with-reply-received::velmo", G_CALLBACK(Bridge::OnMessage), v.get());
  v->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_signal_connect(v->view, "load-changed", G_CALLBACK(Bridge::OnLoad), v.get());
  g_signal_connect(v->view, "notify::title", G_CALLBACK(Bridge::OnTitle), v.get());
  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(v->window), "Velmo");
  gtk_window_set_default_size(GTK_WINDOW(v->window), 1280, 800);
  GdkGeometry min{};
  min.min_width = 375;
  min.min_height = 500;
  gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
  g_signal_connect(v->window, "delete-event", G_CALLBACK(Bridge::OnDelete), v.get());
  g_signal_connect(v->window, "destroy", G_CALLBACK(Bridge::OnDestroy), v.get());
  gtk_widget_show_all(v->window);
  gtk_widget_grab_focus(GTK_WIDGET(v->view));
  webkit_web_view_load_uri(v->view, address.c_str());
  WebKitWebView* out = v->view;
  views_[label] = std::move(v);
  return out;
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

void Windows::RaiseMainWindow() {
  for (const auto& [label, v] : views_) {
    if (!IsMainWindowLabel(label)) continue;
    gtk_window_deiconify(GTK_WINDOW(v->window));
    gtk_window_present(GTK_WINDOW(v->window));
    return;
  }
}

void Windows::AllowServerOrigin(const std::string& label, const std::string& origin, const std::string& address) {
  {
    std::lock_guard lock(shell_.origin_mu);
    shell_.server_origin = origin;
  }
  if (auto granted = perms_.AllowServerOrigin(origin); !granted)
    std::fprintf(stderr, "velmo-desktop: letting %s drag the window: %s\n", origin.c_str(), granted.error().Text().c_str());
  OnWindowThread([this, label, address, alive = alive_] {
    if (!*alive) return;
    if (auto* v = View(label)) webkit_web_view_load_uri(v, address.c_str());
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

void Windows::EmitToAll(std::string_view event, const std::string& payload) {
  for (const auto& [label, slot] : views_)
    for (const auto& [id, name] : slot->events) {
      if (name != event) continue;
      std::string js = "window.__velmoIpc && window.__velmoIpc.emit(" + std::to_string(id) + "," + payload + ")";
      webkit_web_view_evaluate_javascript(slot->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

bool Windows::OfferRestart(FailureKind, const std::string&, const std::string&) { return true; }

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
  OnWindowThread([this, route = SettingsRoute(section, check), alive = alive_] {
    if (!*alive) return;
    if (auto* view = View("settings")) {
      if (route) webkit_web_view_load_uri(view, AppPageUrl(*route).c_str());
      gtk_window_present(GTK_WINDOW(Window("settings")));
      return;
    }
    Open("settings", AppPageUrl(route.value_or("settings")));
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
  OnWindowThread([this, chosen, alive = alive_] {
    if (!*alive) return;
    if (!chosen) {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(std::string(kHelpSite).c_str(), nullptr, &err)) {
        std::fprintf(stderr, "velmo-desktop: opening the help: %s\n", err ? err->message : "no browser");
        if (err) g_error_free(err);
      }
      return;
    }
    Open("help", chosen->address);
  });
}

void Windows::OpenMainWindow(const std::string& address, const std::string& from, bool behind) {
  OnWindowThread([this, address, from, behind, alive = alive_] {
    if (!*alive) return;
    if (MainWindows().size() >= 20) {
      std::fputs("velmo-desktop: opening a window: 20 windows are open already\n", stderr);
      return;
    }
    std::string label;
    do label = "main-" + std::to_string(++windows_opened_ + 1);
    while (views_.count(label));
    GtkWidget* reference = Window(from);
    WebKitWebView* view = Open(label, address);
    GtkWidget* win = Window(label);
    if (!view || !win) return;
    if (reference) {
      gint x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(reference), &x, &y);
      gtk_window_move(GTK_WINDOW(win), x + 30, y + 30);
    }
    if (behind && reference && gtk_widget_get_window(win) && gtk_widget_get_window(reference)) {
      gdk_window_restack(gtk_widget_get_window(win), gtk_widget_get_window(reference), FALSE);
      gtk_window_present(GTK_WINDOW(reference));
    }
  });
}

std::vector<std::string> Windows::MainWindows() {
  return OnWindowThreadWait(alive_, [this] {
    std::vector<const Slot*> mains;
    for (const auto& [label, v] : views_)
      if (IsMainWindowLabel(label)) mains.push_back(v.get());
    std::sort(mains.begin(), mains.end(), [](const Slot* a, const Slot* b) { return a->order < b->order; });
    std::vector<std::string> out;
    for (const Slot* v : mains) out.push_back(v->label);
    return out;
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
    for (auto& [label, v] : views_) {
      if (!IsMainWindowLabel(label)) continue;
      webkit_web_view_set_zoom_level(v->view, factor);
      std::string js = "window.velmo && window.velmo.shell && (window.velmo.shell.zoom = " + fmt::format("{}", factor) + ")";
      webkit_web_view_evaluate_javascript(v->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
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
      if (auto* v = View(label)) webkit_web_view_reload(v);
    });
  }).detach();
}

void Windows::ExitPrompt() {
  std::thread([this, alive = alive_] {
    if (!*alive || shell_.updating) return;
    if (!UnsavedTypingAllows(MainWindows(), "Exit Velmo?", "Something you typed hasn't been saved yet.", "Exit anyway",
                             false))
      return;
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

bool Windows::PageHoldsTyping(const std::string& label) {
  auto slot = std::make_shared<ScriptResultSlot>();
  auto answer = slot->Receiver();
  OnWindowThread([this, label, slot, alive = alive_] {
    WebKitWebView* view = *alive ? View(label) : nullptr;
    if (!view) return slot->Deliver("");
    auto* held = new std::shared_ptr<ScriptResultSlot>(slot);
    webkit_web_view_call_async_javascript_function(
        view, "const hook = window.velmo && window.velmo.beforeClose; return typeof hook === 'function' ? await hook() : false;",
        -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<ScriptResultSlot>> slot(static_cast<std::shared_ptr<ScriptResultSlot>*>(p));
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          std::string json;
          if (v) {
            if (char* j = jsc_value_to_json(v, 0)) json = j, g_free(j);
            g_object_unref(v);
          }
          (*slot)->Deliver(std::move(json));
        },
        held);
  });
  if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return false;
  return answer.get() == "true";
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

void Windows::BackToShellPage() { ShowShellPage({}); }

void Windows::ShowShellPage(std::string_view fragment) {
  OnWindowThreadWait(alive_, [this, fragment = std::string(fragment)] {
    auto mains = MainWindows();
    if (mains.empty()) return;
    webkit_web_view_load_uri(View(mains.front()), AppPageUrl(fragment).c_str());
    for (std::size_t i = 1; i < mains.size(); ++i)
      if (auto* w = Window(mains[i])) gtk_window_close(GTK_WINDOW(w));
  });
}

void Windows::CloseQuickWindow(const std::string& label) {
  OnWindowThread([this, label, alive = alive_] {
    if (!*alive) return;
    if (auto* w = Window(label)) gtk_widget_hide(w);
  });
}

int RunWindows(Shell& s, Instance* guard) {
  Windows windows(s);
  s.windows = &windows;
  windows.Open("main", AppPageUrl());
  // Once the loop runs (the wait for the window thread needs it).
  OnWindowThread([w = &windows, alive = windows.alive()] {
    if (*alive) w->RegisterShortcuts();
  });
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
  auto stop = +[](gpointer w) -> gboolean {
    static_cast<Windows*>(w)->Quit();
    return G_SOURCE_CONTINUE;
  };
  guint onInt = g_unix_signal_add(SIGINT, stop, &windows);
  guint onTerm = g_unix_signal_add(SIGTERM, stop, &windows);
  GMainContext* loop = g_main_context_default();
  while (!windows.Quitting()) g_main_context_iteration(loop, TRUE);
  if (onHandOver) g_source_remove(onHandOver);
  g_source_remove(onInt);
  g_source_remove(onTerm);
  UnbindShortcuts();
  ExitSequence(s, nullptr, loop);
  s.windows = nullptr;
  return 0;
}

}  // namespace velmo::desktop
