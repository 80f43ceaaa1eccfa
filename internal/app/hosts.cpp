/*
 * Decides which host names a request may arrive under and which origin it is then served with.
 * allowedHosts builds the set from the origin and the listen address, hostAllowed tests requests
 * against it, and requestOrigin picks between the configured origin and the request's own. Names
 * are compared only after hostname has dropped port and brackets and lowered the case, so the set
 * must hold them in that form.
 */
#include "app/hosts.hpp"

#include "config/config.hpp"
#include "config/netip.hpp"

namespace velmo::app {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsLoopbackIP(std::string_view host) {
  auto a = config::ParseAddr(host);
  return a && a->IsLoopback();
}

}  // namespace

std::string originHost(std::string_view origin) {
  // scheme "://" authority [path]; the authority is host[:port].
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "";
  std::string_view rest = origin.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Drops any user part, so "user@host:8443" leaves "host:8443" for hostname to split.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "";
  return hostname(rest);
}

bool loopbackListen(std::string_view listen) {
  auto hp = config::SplitHostPort(listen);
  if (!hp) return false;
  return http::EqualFold(hp->host, "localhost") || IsLoopbackIP(hp->host);
}

HostSet allowedHosts(std::string_view origin, std::string_view listen) {
  HostSet hosts;
  if (std::string h = originHost(origin); !h.empty()) hosts.insert(h);
  if (loopbackListen(listen)) hosts.insert({"localhost", "127.0.0.1", "::1"});
  return hosts;
}

std::string hostname(std::string_view host) {
  // A failed split means no usable port was found; then the brackets are removed by hand, so
  // "[::1]" still becomes "::1".
  if (auto hp = config::SplitHostPort(host)) return Lower(hp->host);
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return Lower(h);
}

bool localName(std::string_view host) {
  // ".localhost" is 10 characters long, so the size check demands at least one more in front of
  // it. The comparison is case-sensitive and expects a lowered name.
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost")) || IsLoopbackIP(host);
}

bool forwarded(const http::Request& r) {
  for (auto name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
    if (r.header.Has(name)) return true;
  return false;
}

bool hostAllowed(const http::Request& r, const HostSet& hosts) {
  if (r.path == "/up") return true;
  if (!hosts.contains(hostname(r.host))) return false;
  if (!r.header.Has("X-Forwarded-Host")) return true;
  // Repeated fields are joined in order, so the last name of the last field is the one checked.
  std::string joined;
  for (const auto& v : r.header.Values("X-Forwarded-Host")) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  std::string_view last = joined;
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  last = Trim(last);
  return last.empty() || hosts.contains(hostname(last));
}

std::string requestOrigin(const http::Request& r, std::string_view origin, std::string_view origin_host,
                          const HostSet& hosts) {
  std::string host = hostname(r.host);
  // Any one of these conditions is enough to fall back to the configured origin.
  if (host.empty() || !hosts.contains(host) || host == origin_host || !localName(origin_host) || forwarded(r))
    return std::string(origin);
  return std::string(r.tls ? "https" : "http") + "://" + Lower(r.host);
}

std::string DefaultOrigin(std::string_view addr) {
  auto hp = config::SplitHostPort(addr);
  if (!hp) return "http://" + std::string(addr);
  std::string host = hp->host;
  if (IsLoopbackIP(host)) host = "localhost";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + hp->port;
}

}  // namespace velmo::app
