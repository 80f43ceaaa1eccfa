// The web process's side of the windows' navigation guard, a WebKit web
// process extension that the shell carries and hands to its web views.
//
// The shell judges every navigation before it starts, but a navigation's
// decision does not tell a frame inside a page from the page itself. A
// load that only a script set going may be either: the shell marks its
// address here before letting it on, and here, where each request is seen
// before it leaves, a marked request for the page's own document is
// stopped (and the shell told), while a frame's goes ahead. A redirect
// is judged the same way.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace {

constexpr const char* kMarks = "velmo-guard-marks";
constexpr const char* kRefused = "velmo-refused:";
// A mark that no request took (the navigation went no further) gives way
// to newer ones.
constexpr std::size_t kMaxMarks = 64;

struct Marks {
  std::deque<std::string> uris;
};

Marks& MarksOf(WebKitWebPage* page) { return *static_cast<Marks*>(g_object_get_data(G_OBJECT(page), kMarks)); }

void Tell(WebKitWebPage* page, const char* name, const char* uri) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, g_variant_new_string(uri)), nullptr, nullptr,
                                       nullptr);
}

gboolean OnMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), "velmo-guard") != 0) return FALSE;
  GVariant* p = webkit_user_message_get_parameters(message);
  if (p && g_variant_is_of_type(p, G_VARIANT_TYPE_STRING)) {
    Marks& m = MarksOf(page);
    m.uris.emplace_back(g_variant_get_string(p, nullptr));
    if (m.uris.size() > kMaxMarks) m.uris.pop_front();
  }
  // The answer tells the shell that the mark is in place.
  webkit_user_message_send_reply(message, webkit_user_message_new("velmo-guard", nullptr));
  return TRUE;
}

// The page's address is its main frame's provisional one from the moment
// that frame's load starts, before the load's first request: a request
// for that very address, or a redirect from it, is the page's own
// document.
gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  const char* page_uri = webkit_web_page_get_uri(page);
  if (!uri || !page_uri) return FALSE;
  const char* from = redirected ? webkit_uri_response_get_uri(redirected) : uri;
  const bool own = from && std::strcmp(from, page_uri) == 0;
  Marks& m = MarksOf(page);
  auto it = std::find(m.uris.begin(), m.uris.end(), uri);
  if (it == m.uris.end()) {
    // A new document of the page's own goes ahead: what was marked before
    // belonged to the page it replaces.
    if (own && !redirected) m.uris.clear();
    return FALSE;
  }
  m.uris.erase(it);
  if (!own) return FALSE;
  m.uris.clear();
  Tell(page, "velmo-refused", uri);
  // Sent to an address no loader serves, the load fails at once without
  // a request, and the page stays (a load stopped here instead would put
  // an empty document in its place).
  webkit_uri_request_set_uri(request, kRefused);
  return FALSE;
}

void OnPage(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_object_set_data_full(G_OBJECT(page), kMarks, new Marks, [](gpointer p) { delete static_cast<Marks*>(p); });
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPage), nullptr);
}
