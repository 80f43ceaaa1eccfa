// Test doubles: a response recorder and requests with in-memory bodies.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "http/http.hpp"

namespace velmo::api::testing {

// The status stays 0 until something is written, so a test can tell an unanswered request from one
// answered 200.
struct Recorder : http::ResponseWriter {
  http::Header h;
  int status = 0;
  std::string body;
  http::Header& header() override { return h; }
  void WriteHeader(int s) override {
    // The first status stands: 404 followed by 200 stays 404.
    if (!status) status = s;
  }
  Status Write(std::string_view d) override {
    if (!status) status = 200;
    body += d;
    return {};
  }
  Status Flush() override { return {}; }
};

// A body that hands out `data` in small pieces, then fails with `fail` when set.
struct StringBody : http::Body {
  std::string data;
  // A read gives at most 7 bytes, so a reader has to loop: 20 bytes arrive as 7, 7 and 6.
  std::size_t off = 0, chunk = 7;
  std::optional<velmo::Error> fail;
  explicit StringBody(std::string d, std::optional<velmo::Error> f = std::nullopt) : data(std::move(d)), fail(std::move(f)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (off == data.size()) {
      if (fail) return velmo::Fail(*fail);
      // Zero bytes marks the end of the body.
      return std::size_t(0);
    }
    std::size_t n = std::min({buf.size(), chunk, data.size() - off});
    std::copy_n(data.data() + off, n, buf.data());
    off += n;
    return n;
  }
};

inline http::Request MakeRequest(std::string method, std::string target, std::string body = {},
                                 std::string content_type = "application/json", bool chunked = false) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  // Nothing is unescaped here, so a target with escapes in its path needs path and raw_path set by
  // hand.
  r.raw_path = r.path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  if (!body.empty() || chunked) {
    // A chunked request has no known length, given as -1, and gets a body even when that is empty.
    r.content_length = chunked ? -1 : std::int64_t(body.size());
    r.body = std::make_shared<StringBody>(std::move(body));
  }
  return r;
}

}  // namespace velmo::api::testing
