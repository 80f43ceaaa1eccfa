// Reading request bodies: the body limits, the JSON content-type rule, and
// Decode, which reads a body sent bare or wrapped in one member named after
// the resource into a handler's input record.
//
//   struct TaskInput { std::string title; Opt<std::int64_t> position; };
//   BOOST_DESCRIBE_STRUCT(TaskInput, (), (title, position))
//
//   TaskInput in;
//   if (auto st = api::Decode(r, "task", in); !st) return api::Fail(w, r, st.error());
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "api/json.hpp"
#include "base/error.hpp"
#include "http/http.hpp"

namespace velmo::api {

// Body limits: 20 MiB on upload paths, 4 MiB on every other path.
inline constexpr std::size_t kBodyLimit = 4u << 20;
inline constexpr std::size_t kUploadBodyLimit = 20u << 20;

// The paths whose bodies are files or forms: /api/v1/uploads,
// /api/v1/people/{id}/avatar, /api/v1/projects/{id}/cover_photo,
// /api/v1/documents and /api/v1/email_imports.
bool IsUploadPath(std::string_view path);

// The content-type rule of the API: a POST, PUT or PATCH with a body (not on
// an upload path) must say application/json, unless its body turns out to
// be empty or only white space. 415 otherwise.
Status RequireJSON(http::Request& r);

// The whole body, read once under the path's limit (413 beyond it) and put
// back so that it can be read again from the start. No body: empty. A read
// that fails because the client stopped sending wraps ErrClientStopped.
Result<std::string> Body(http::Request& r);

// Reads the body into `target` by the JSON reading rules; `key` is the
// resource's singular snake-case name ("task"), the member a wrapped body
// uses. Failures are API or validation errors for Fail (and body read
// errors as Body returns them).
template <class T>
Status Decode(http::Request& r, std::string_view key, T& target);

// Reads a raw JSON value as an optional record identifier: null, an empty or
// blank string mean cleared; ok is false for anything that is not a
// lower-case record identifier (the text is still returned).
struct IDResult {
  std::string id;
  bool cleared = false;
  bool ok = false;
};
IDResult ID(const RawJSON& raw);

// True for a 26-character lower-case record identifier.
bool IsID(std::string_view s);

namespace detail {
// The bytes to read into the target after the checks of Decode; `hold`
// keeps the body they point into.
Result<std::string_view> DecodeBody(http::Request& r, std::string_view key, std::shared_ptr<const std::string>& hold);
// Turns a reading failure into the API's answer.
velmo::Error DecodeFailure(const velmo::Error& err);
}  // namespace detail

template <class T>
Status Decode(http::Request& r, std::string_view key, T& target) {
  std::shared_ptr<const std::string> body;
  auto chosen = detail::DecodeBody(r, key, body);
  if (!chosen) return velmo::Fail(chosen.error());
  if (auto st = json::UnmarshalChecked(*chosen, target); !st) return velmo::Fail(detail::DecodeFailure(st.error()));
  return {};
}

}  // namespace velmo::api
