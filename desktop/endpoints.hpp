// The server child's desktop endpoints, authorised by the per-launch
// secret: the sign-in code, the owner, and the error-report choice.
#pragma once

#include <optional>
#include <string>

#include "base/context.hpp"
#include "desktop/http.hpp"
#include "desktop/output.hpp"
#include "desktop/sidecar.hpp"

namespace velmo::desktop {

// A failure of a request to the server child: a text for the owner and
// the kind the page shows.
struct RequestFailure {
  std::string text;
  FailureKind kind = FailureKind::Other;
};

struct NewOwner {
  std::string name;
  std::string username;
  std::string time_zone;
  std::optional<bool> error_reports;  // left out of the JSON when absent
};
std::string NewOwnerJSON(const NewOwner& o);
// The page's owner record: an object (missing texts empty, missing or null
// error_reports none, other members skipped) or an array of at most four
// values in member order.
Result<NewOwner> ReadNewOwner(std::string_view json);

// POSTs to the child's origin + `path`, racing the child's end until the
// answer's status arrives, and decodes the answer object with `decode`.
// Every failure is held against the child's state (ExplainServerFailure).
std::expected<std::string, RequestFailure> DesktopRequest(const Context& ctx, const ServerChild& child,
                                                          const HttpClient& http, std::string_view path,
                                                          std::string_view label,
                                                          const std::optional<std::string>& body,
                                                          std::chrono::milliseconds explainWithin = std::chrono::seconds(5));

// POST /desktop/session: the one-time sign-in code.
std::expected<std::string, RequestFailure> RequestSignInCode(const Context& ctx, const ServerChild& child,
                                                             const HttpClient& http);
// POST /desktop/owner: whether this call made the owner.
std::expected<bool, RequestFailure> CreateOwner(const Context& ctx, const ServerChild& child, const HttpClient& http,
                                                const NewOwner& owner);

// The server's error-report choice.
struct ServerReports {
  bool error_reports = false;
  bool error_reports_forced = false;
  friend bool operator==(const ServerReports&, const ServerReports&) = default;
};
struct ServerAccess {
  std::string origin;
  std::string secret;
};
// Sends a prepared GET or PUT of /desktop/error_reports with the secret.
std::expected<ServerReports, std::string> ExchangeErrorReports(const Context& ctx, HttpRequest req,
                                                               const ServerAccess& server, const HttpClient& http);
std::expected<ServerReports, std::string> GetServerErrorReports(const Context& ctx, const ServerAccess& server,
                                                                const HttpClient& http);
std::expected<ServerReports, std::string> SetServerErrorReports(const Context& ctx, const ServerAccess& server,
                                                                const HttpClient& http, bool on);

}  // namespace velmo::desktop
