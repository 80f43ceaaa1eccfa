#include "desktop/window/windows.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <thread>

#include "api/json.hpp"
#include "desktop/assets.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/pages.hpp"
#include "desktop/records.hpp"

namespace velmo::desktop {

namespace ajson = api::json;

namespace {

constexpr std::string_view kScheme = "velmo-shell";

// Injected at document start into every main frame: the page's way to the
// shell's commands and events, and the shell's state.
constexpr std::string_view kBridgeScript = R"js((() => {
  const handlers = new Map();
  const post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmo;
  window.__velmoIpc = Object.freeze({
    handlers,
    invoke(cmd, args) {
      if (!post) return Promise.reject(new Error("the shell's bridge is missing"));
      return post.postMessage({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) })
        .then((text) => (text === undefined || text === null || text === "" ? null : JSON.parse(text)));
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

std::string FolderJSON(const std::optional<fs::path>& p) {
  if (!p) return "null";
  std::string out;
  ajson::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("path");
  w.String(PathText(*p));
  w.KeyLiteral("display");
  w.String(PathText(*p));
  w.EndObject();
  return out;
}

// What the shell page reads with `get_prefs`.
std::string PrefsJSON(Shell& s) {
  Prefs p = s.ReadPrefs();
  std::optional<ServerReports> reports;
  {
    std::lock_guard lock(s.reports_mu);
    reports = s.server_reports;
  }
  auto [login, full] = UserNames();
  std::string out;
  ajson::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("mode");
  if (p.mode) w.String(Word(*p.mode));
  else w.Null();
  w.KeyLiteral("data_folder");
  w.Verbatim(FolderJSON(p.data_folder));
  w.KeyLiteral("default_data_folder");
  w.Verbatim(FolderJSON(s.default_data_folder));
  w.KeyLiteral("backup_folder");
  w.Verbatim(FolderJSON(p.backup_folder));
  w.KeyLiteral("server_url");
  if (p.server_url) w.String(*p.server_url);
  else w.Null();
  w.KeyLiteral("version");
  w.String(s.version);
  w.KeyLiteral("user");
  w.BeginObject();
  w.KeyLiteral("name");
  w.String(full.empty() ? login : full);
  w.KeyLiteral("username");
  w.String(login);
  w.EndObject();
  w.KeyLiteral("os");
  w.String("linux");
  bool forced = reports ? reports->error_reports_forced : s.version.find("-beta") != std::string::npos;
  w.KeyLiteral("error_reports");
  w.Bool(forced || (p.mode == ServerMode::Local && reports ? reports->error_reports : p.error_reports));
  w.KeyLiteral("error_reports_forced");
  w.Bool(forced);
  w.EndObject();
  return out;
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
};

// The bridge's side of an invocation: the permission check from the
// window's label and its committed page, then the command.
struct Bridge {
  static void Reply(WebKitScriptMessageReply* reply, std::expected<std::string, std::string> r) {
    if (r) {
      // One context for every answer, kept for the process's life: the
      // value is only a carrier, serialised into the page's context.
      static JSCContext* carrier = jsc_context_new();
      JSCValue* v = jsc_value_new_string(carrier, r->c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, r.error().c_str());
    }
    webkit_script_message_reply_unref(reply);
  }

  // Runs `fn` on a worker and answers on the window thread.
  static void Async(WebKitScriptMessageReply* reply, std::function<std::expected<std::string, std::string>()> fn) {
    webkit_script_message_reply_ref(reply);
    std::thread([reply, fn = std::move(fn)] {
      auto r = fn();
      OnWindowThread([reply, r = std::move(r)] { Reply(reply, r); });
    }).detach();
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
    if (cmd == "get_prefs") {
      Async(reply, [&s]() -> std::expected<std::string, std::string> { return PrefsJSON(s); });
      return;
    }
    if (cmd == "start") {
      std::string label = v.label;
      Async(reply, [&s, label] { return SignInWindow(s, label); });
      return;
    }
    if (cmd == "set_up") {
      std::string label = v.label;
      std::optional<std::string> folder = ReadMember(args, "dataFolder");
      NewOwner owner{ReadMember(args, "owner", "name").value_or(""), ReadMember(args, "owner", "username").value_or(""),
                     ReadMember(args, "owner", "time_zone").value_or(""), std::nullopt};
      if (auto on = ReadMember(args, "owner", "error_reports")) owner.error_reports = *on == "true";
      Async(reply, [&s, label, folder, owner] { return SetUp(s, label, folder, owner); });
      return;
    }
    if (cmd == "quit") {
      s.quitting = true;
      webkit_script_message_reply_ref(reply);
      Reply(reply, std::string("null"));
      w.Quit();
      return;
    }
    webkit_script_message_reply_return_error_message(reply, (cmd + " isn't available in this build").c_str());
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

void OnDownload(WebKitWebContext*, WebKitDownload* d, gpointer) {
  g_signal_connect(d, "decide-destination", G_CALLBACK(DecideDestination), nullptr);
}

Windows::Windows(Shell& s) : shell_(s) {
  web_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_, std::string(kScheme).c_str(), ServeScheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  g_signal_connect(web_, "download-started", G_CALLBACK(OnDownload), nullptr);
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
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "velmo", nullptr);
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

bool Windows::OfferRestart(FailureKind, const std::string&, const std::string&) { return true; }

int RunWindows(Shell& s, Instance* guard) {
  Windows windows(s);
  s.windows = &windows;
  windows.Open("main", AppPageUrl());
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
  ExitSequence(s, nullptr, loop);
  s.windows = nullptr;
  return 0;
}

}  // namespace velmo::desktop
