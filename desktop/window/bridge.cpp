// The page bridge: the scripts each document of the shell's own origin
// and of the servers' gets, the invocations with their permission check,
// the events the pages listen to, the shell object's state, and scripts
// the shell runs in a page.
#include <cstdlib>
#include <thread>

#include "api/json.hpp"
#include "desktop/commands.hpp"
#include "desktop/pages.hpp"
#include "desktop/placement.hpp"
#include "desktop/records.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

namespace ajson = api::json;

namespace {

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

std::string JsString(std::string_view s) {
  std::string out;
  ajson::Writer w(out);
  w.String(s);
  return out;
}

}  // namespace

// The answer "+" and its JSON, or "-" and the rejection's JSON.
void Bridge::Reply(WebKitScriptMessageReply* reply, const desktop::Reply& r) {
  // One context for every answer, kept for the process's life: the
  // value is only a carrier, serialised into the page's context.
  static JSCContext* carrier = jsc_context_new();
  std::string text = r ? "+" + *r : "-" + r.error();
  JSCValue* v = jsc_value_new_string(carrier, text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(reply);
}

// The bridge's side of an invocation: the permission check from the
// window's label and its committed page, then the command.
gboolean Bridge::OnMessage(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer p) {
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

void Bridge::Dispatch(Windows& w, Windows::Slot& v, const std::string& cmd, const std::string& args,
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
std::optional<std::string> Bridge::ReadMember(const std::string& json, std::string_view name, std::string_view inner) {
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

// Each script begins by reading the address of the document it runs in,
// which no script of the page can have changed at the document's start:
// a page of any other origin never has the bridge, `invoke` or the shell
// object, not even for a moment.
void Windows::InstallScripts(Slot& v) {
  std::string origins = "[" + JsString(kAppOrigin);
  for (const auto& o : page_origins_) {
    origins += ',';
    origins += JsString(o);
  }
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

void Navigate(Windows::Slot& v, const std::string& address) {
  v.expected = address;
  struct Sent {
    Windows* windows;
    std::shared_ptr<bool> alive;
    std::string label, address;
  };
  webkit_web_view_evaluate_javascript(
      v.view, NavigateScript(address).c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Sent> sent(static_cast<Sent*>(p));
        GError* err = nullptr;
        if (JSCValue* done = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err)) {
          g_object_unref(done);
          return;
        }
        if (err) g_error_free(err);
        // Still the window's view, which still waits for that page.
        WebKitWebView* view = *sent->alive ? sent->windows->View(sent->label) : nullptr;
        if (view == WEBKIT_WEB_VIEW(src)) webkit_web_view_load_uri(view, sent->address.c_str());
      },
      new Sent{v.owner, v.owner->alive(), v.label, address});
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

// The page's hook, called without arguments, has 2 s to answer; the shell
// waits 3 s for the page.
bool Windows::PageHoldsTyping(const std::string& label) {
  return EvalPageScript(label,
                        "const hook = window.velmo && window.velmo.beforeClose;"
                        "if (typeof hook !== 'function') return false;"
                        "return await Promise.race([Promise.resolve().then(() => hook()),"
                        " new Promise((done) => setTimeout(() => done(false), 2000))]);",
                        std::chrono::seconds(3)) == "true";
}

}  // namespace velmo::desktop
