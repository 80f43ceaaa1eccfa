// Which host names requests may name, and the origin a request is served
// under. The set is fixed at start from the origin and the listen address.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace velmo::app {

using HostSet = std::set<std::string, std::less<>>;

// The origin's host name, lower case, without port; empty when it does not parse.
std::string originHost(std::string_view origin);
// The origin's host and, when the server listens on loopback, localhost,
// 127.0.0.1 and ::1.
HostSet allowedHosts(std::string_view origin, std::string_view listen);
bool loopbackListen(std::string_view listen);
// The host part of "host[:port]", brackets removed, lower case.
std::string hostname(std::string_view host);
// "localhost", a name under ".localhost", or a loopback address.
bool localName(std::string_view host);
// Whether the request carries any of the forwarding headers.
bool forwarded(const http::Request& r);
// Liveness always; otherwise the Host and the last X-Forwarded-Host must be allowed.
bool hostAllowed(const http::Request& r, const HostSet& hosts);
// The configured origin, or the request's own when it reached a local
// server under another allowed name directly.
std::string requestOrigin(const http::Request& r, std::string_view origin, std::string_view origin_host,
                          const HostSet& hosts);
// The origin for a listener without a configured one: "http://localhost:4000".
std::string DefaultOrigin(std::string_view addr);

}  // namespace velmo::app
