// The shell's one HTTP client (libcurl): no proxy, at most 10 redirects,
// a time limit per request on the whole exchange, the peer's address on
// every answer, and cancellation through a Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::desktop {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  // Answers with a longer body fail with `body_too_large` set.
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
  // Asked while the request runs, until the answer's status has arrived:
  // true abandons the request (the failure carries `aborted`).
  std::function<bool()> abandon;
  // Called for each chunk of the body with its length and the size the
  // answer announced (none when it announced none).
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
  bool follow_redirects = true;
  // Only a 200 answer has its body read: any other ends as soon as its head
  // has arrived, with its status and an empty body, however slow its body.
  bool body_of_200_only = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string peer_ip;  // as the client saw it; empty when unknown
};

// Detail of a failed exchange.
struct HttpFailure {
  bool status_arrived = false;  // failed while reading the body
  bool aborted = false;         // `abandon` said so
  bool body_too_large = false;
  bool timed_out = false;
};

class HttpClient {
 public:
  HttpClient();
  // One exchange; a failure's text is the client's description ("Couldn't
  // connect to server: Failed to connect to 127.0.0.1 port 9 …").
  Result<HttpResponse> Send(const Context& ctx, const HttpRequest& req) const;
};

// "401 Unauthorized"; "599 <unknown status code>" when it has none.
std::string StatusText(long status);

}  // namespace velmo::desktop
