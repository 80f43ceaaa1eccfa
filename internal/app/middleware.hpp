// The wrappers every request passes: the root chain around the route table
// and the API chain around /api/v1. Each takes the next handler and returns
// a handler.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace velmo::app {

struct App;

// Request id, per-request logger and context values, security headers,
// the crash guard and the access line. Outermost wrapper of the root chain.
http::Handler observe(App& a, http::Handler next);
// Refuses requests for host names this server doesn't answer to.
http::Handler allowHosts(App& a, http::Handler next);
// "X-Velmo-Version" on every API answer.
http::Handler versionHeader(http::Handler next);
// The upload body deadline, then the JSON requirement.
http::Handler apiChain(App& a, http::Handler next);
// The change rate limits; innermost before the router.
http::Handler limitChanges(App& a, http::Handler next);
// GET /.well-known/velmo.
http::Handler discover(App& a);

// Helpers, exposed for their tests.
std::string newRequestID();
bool validRequestID(std::string_view id);
std::string logPath(std::string_view path);
void securityHeaders(http::Header& h, bool hsts);

struct ChangeRule {
  std::string scope;
  int events;
  std::chrono::nanoseconds window;
};
std::optional<ChangeRule> changeRule(std::string_view method, std::string_view path);

}  // namespace velmo::app
