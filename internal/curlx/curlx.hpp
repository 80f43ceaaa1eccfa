// The easy-handle set-up the outbound clients on libcurl share: one
// process-wide initialisation, handles and header lists that free
// themselves, the options every exchange takes (no redirects followed by
// libcurl, http and https only, no signals, one whole-exchange timeout,
// the caller's context stopping the transfer), a body kept under a cap,
// and the reading of one header line.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"

namespace velmo::curlx {

// A new easy handle (null when libcurl has none); libcurl's global state is
// set up before the first.
CURL* NewHandle();

// An easy handle of its own, cleaned up with its owner.
class Handle {
 public:
  Handle() : c_(NewHandle()) {}
  ~Handle() {
    if (c_) curl_easy_cleanup(c_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* get() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  CURL* c_;
};

// A request's header lines, freed with their owner.
class Headers {
 public:
  Headers() = default;
  ~Headers() { curl_slist_free_all(list_); }
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;

  // Adds "Name: value"; a line holding CR or LF is not added (false), so
  // no value can start a header of its own.
  bool Add(std::string_view line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The options every exchange shares.
struct Options {
  std::chrono::milliseconds timeout;               // the whole exchange, body included
  std::chrono::milliseconds connect{0};            // dialling; zero keeps libcurl's own
  std::string_view userAgent;                      // empty: none sent
  const Headers* headers = nullptr;
};

// Puts the shared options on c. The context is read by the progress
// callback until the transfer ends, so it must outlive it; a transfer it
// stops fails with CURLE_ABORTED_BY_CALLBACK.
void Prepare(CURL* c, const Context& ctx, const Options& o);

// A body kept in memory up to `limit` bytes. A body over the limit stops
// the transfer (CURLE_WRITE_ERROR) with `over` set; the first limit + 1
// bytes are kept, so a caller can tell "over" from "exactly the limit".
struct Capped {
  std::size_t limit;
  std::string text;
  bool over = false;

  // Takes a piece; false once the body is over the limit.
  bool Take(std::string_view piece);
};

// libcurl's write callback over a Capped (CURLOPT_WRITEDATA).
std::size_t WriteCapped(char* data, std::size_t size, std::size_t n, void* capped);

// The value of header `name` (any case, no colon) when `line` is that
// header, without the white space around it.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name);

}  // namespace velmo::curlx
