// The HTTP exchanges of the certificate sources: one request and its whole
// answer, sent by libcurl, and the logging transport every request to the
// certificate authority goes through.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace velmo::certs {

struct HTTPRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The first value of a header (name in lower case), or "".
  std::string Get(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // An answer of any status, or the failure to get one.
  virtual Result<HTTPResponse> RoundTrip(const Context& ctx, const HTTPRequest& req) = 0;
};

struct CurlOptions {
  std::string ca_file;  // trust these roots instead of the system's
  std::chrono::seconds timeout{60};
  std::size_t max_body = std::size_t(16) << 20;
};
// Sends over libcurl: http and https only, no redirects, no proxy from the
// environment's rules beyond libcurl's own.
std::shared_ptr<Transport> CurlTransport(CurlOptions o = {});

// Logs every request to the certificate authority (Debug for HEAD, Info
// otherwise; refusals at Warn with their problem document in one line).
class LoggingTransport final : public Transport {
 public:
  LoggingTransport(std::shared_ptr<Transport> base, log::Logger log) : base_(std::move(base)), log_(std::move(log)) {}
  Result<HTTPResponse> RoundTrip(const Context& ctx, const HTTPRequest& req) override;

 private:
  std::shared_ptr<Transport> base_;
  log::Logger log_;
};

}  // namespace velmo::certs
