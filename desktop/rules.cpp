/*
 * Turns addresses, account records, paths and crash output into the plain answers and texts the
 * shell acts on. The functions keep no state and work on the values passed in, apart from
 * ReadAccountNames, which asks the system, and SyncRoots, which reads the environment. Addresses
 * are reduced to scheme, host and port before they are compared, and paths to component lists, so
 * a spelled-out default port or a doubled slash does not change the answer. An address that does
 * not parse yields false or an empty optional.
 */
#include "desktop/rules.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/url.hpp"
#include "desktop/output.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {

std::string EscapeXmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersand of an entity just added is not escaped again.
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t':
      case '\n':
      case '\r': out += c; break;
      // Plain char may be signed; without the cast, UTF-8 bytes would compare as negative and be
      // dropped.
      default:
        // Bytes of UTF-8 sequences are all 0x80 and above and pass as they are.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

namespace {

std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

struct WebOrigin {
  std::string scheme, host, port;
};

// The tuple origin of an absolute http or https address; none otherwise.
std::optional<WebOrigin> WebOriginOf(const boost::urls::url_view& u) {
  std::string scheme = Lower(u.scheme());
  if ((scheme != "http" && scheme != "https") || u.encoded_host().empty()) return std::nullopt;
  std::string port = u.has_port() && !u.port().empty() ? std::string(u.port()) : std::string(DefaultPort(scheme));
  // Leading zeros go but the last digit stays: "0443" becomes "443" and "000" becomes "0". The
  // port is never empty here, so size() - 1 cannot wrap.
  port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
  return WebOrigin{scheme, Lower(u.encoded_host()), port};
}

}  // namespace

bool OpensOutside(std::string_view address) {
  auto u = ParseUri(address);
  if (!u) return false;
  std::string scheme = Lower(u->scheme());
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::optional<std::string> JoinHelpPath(std::string_view origin) {
  auto u = ParseUri(origin);
  if (!u) return std::nullopt;
  auto o = WebOriginOf(*u);
  if (!o) return std::nullopt;
  std::string out = o->scheme + "://" + o->host;
  if (o->port != DefaultPort(o->scheme)) out += ":" + o->port;
  return out + "/help/";
}

bool IsHelpUrl(std::string_view address, std::string_view origin) {
  auto base = JoinHelpPath(origin);
  if (!base) return false;
  auto b = ParseUri(*base);
  auto u = ParseUri(address);
  if (!b || !u) return false;
  auto bo = WebOriginOf(*b), uo = WebOriginOf(*u);
  // The base was built from a valid origin, so bo needs no check of its own; the address may still
  // have none.
  if (!uo || bo->scheme != uo->scheme || bo->host != uo->host || bo->port != uo->port) return false;
  std::string_view path = u->encoded_path();
  return path == "/help" || path.starts_with("/help/");
}

std::optional<std::string> TrimmedText(std::string_view text) {
  std::string_view t = TrimWhiteSpace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

AccountNames AccountNamesFrom(std::string_view login, std::string_view gecos) {
  return {TrimmedText(gecos.substr(0, gecos.find(','))).value_or(""), TrimmedText(login).value_or("")};
}

AccountNames ReadAccountNames() {
  std::vector<char> buf(4096);
  for (;;) {
    struct passwd pw {}, *found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the record did not fit; the buffer doubles from 4096 bytes up to 1 MiB, after
    // which the names stay empty.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return {};
    // The record's strings lie in buf, so they are copied into the result before buf is destroyed.
    return AccountNamesFrom(found->pw_name ? found->pw_name : "", found->pw_gecos ? found->pw_gecos : "");
  }
}

std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  // The bound includes path.size(), so a trailing slash gives one last empty part, which is
  // dropped: "/a//b/" yields "/", "a", "b".
  for (std::size_t at = 0; at <= path.size();) {
    auto slash = path.find('/', at);
    std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

bool IsWithinFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = PathComponents(path.native()), f = PathComponents(folder.native());
  // The size test comes first because std::equal reads as many components from p as f has.
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

std::vector<std::filesystem::path> SyncRoots(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> roots;
  // An empty variable is skipped: an empty folder has no components, and IsWithinFolder would find
  // every path inside it.
  for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
    if (const char* v = std::getenv(var); v && *v) roots.emplace_back(v);
  for (const char* name : {"Dropbox", "iCloudDrive", "Google Drive", "Box"}) roots.push_back(home / name);
  return roots;
}

std::string CrashReportMessage(std::string_view tail, std::string_view description) {
  if (TrimWhiteSpace(tail).empty()) return std::string(description);
  auto panic = tail.rfind("panic: "), fatal = tail.rfind("fatal error: ");
  std::size_t from = 0;
  // npos is the largest value, so std::max may be used only when both markers were found.
  if (panic != std::string_view::npos && fatal != std::string_view::npos) from = std::max(panic, fatal);
  else if (panic != std::string_view::npos) from = panic;
  else if (fatal != std::string_view::npos) from = fatal;
  return std::string(tail.substr(from));
}

bool IsCurrentLocalServer(const Prefs& p, const std::filesystem::path& defaultFolder,
                          const std::optional<std::string>& serverOrigin, const std::filesystem::path& stoppedFolder,
                          std::string_view stoppedOrigin) {
  if (p.mode != ServerMode::Local) return false;
  const std::filesystem::path& folder = p.data_folder ? *p.data_folder : defaultFolder;
  // Components are compared, so a trailing slash or "." makes no difference, while the origin
  // below must match as exact text.
  if (PathComponents(folder.native()) != PathComponents(stoppedFolder.native())) return false;
  return serverOrigin && *serverOrigin == stoppedOrigin;
}

}  // namespace velmo::desktop
