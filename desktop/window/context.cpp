// The windows' one web context, made with them: the shell page's secure
// scheme and its files, the navigation guard's extension written out for
// the web processes, the downloads' handler and the watch on the
// desktop's theme; and what goes when the windows go.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <tuple>

#include "desktop/assets.hpp"
#include "desktop/pages.hpp"
#include "desktop/window/internal.hpp"

// The web process extension of the navigation guard, as the build made it.
extern "C" const unsigned char velmo_guard_module[];
extern "C" const std::size_t velmo_guard_module_size;

namespace velmo::desktop {

namespace {

constexpr std::string_view kScheme = "velmo-shell";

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

}  // namespace

Windows::Windows(Shell& s) : shell_(s) {
  std::tie(tasks_ctx_, end_tasks_) = WithCancel(shell_.stop_signal);
  web_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_, std::string(kScheme).c_str(), ServeScheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
  g_signal_connect(web_, "download-started", G_CALLBACK(OnDownload), this);
  // A change of the desktop's theme reaches every open window.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(Bridge::OnThemeChanged), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(Bridge::OnThemeChanged), this);
  }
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
  if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
  end_tasks_();
  WaitForTasks();
  for (NotifyNotification* n : recent_toasts_) g_object_unref(n);
  for (auto& [label, v] : views_)
    if (v->window) gtk_widget_destroy(v->window);
  views_.clear();
  if (web_) g_object_unref(web_);
}

}  // namespace velmo::desktop
