// API errors and answers. Every handler ends in JSON (answer a value) or
// Fail (answer an error): Fail turns any error into the one error envelope
// {"error": {"code", "message", "details"}}.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "base/error.hpp"
#include "http/http.hpp"

namespace velmo::api {

// Per-field messages, keyed by the request member or parameter name.
using FieldDetails = std::map<std::string, std::vector<std::string>>;

// The API error. It travels inside a velmo::Error as typed detail: convert
// with ToError() (or implicitly, to return it as a failure) and find it
// again with AsError.
struct Error {
  int Status = 500;
  std::string Code;     // "invalid_parameter"
  std::string Message;  // one sentence ending with a full stop
  FieldDetails Details;
  http::Header Header;  // extra response headers (Retry-After, ...)

  // "400 invalid_parameter: limit must be a whole number from 1 to 100."
  std::string Text() const;
  velmo::Error ToError() const;
  operator velmo::Error() const { return ToError(); }  // NOLINT: implicit on purpose
};

// "the client stopped sending the request body"; readers of request bodies
// wrap it around the read error when the client stops sending.
const velmo::Error& ErrClientStopped();

// The API error in the chain of `err`; a validation error becomes 422
// "validation_failed" with its message and details; anything else none.
std::optional<Error> AsError(const velmo::Error& err);

// 404 "not_found": "Not found.", a record that is missing or in the bin.
inline Error NotFound() { return Error{.Status = 404, .Code = "not_found", .Message = "Not found."}; }

// 400 "invalid_parameter": "<name> <text>." with details {name: [text]}.
Error ParamError(std::string_view name, std::string_view text);

// 503 "busy" with the message and Retry-After: the server can't take the
// request just now.
Error Busy(std::string message, int retryAfterSeconds);
// The 503 of a body the server has no room to read just now (too many
// large ones being read at once).
Error ReadingBusy();

// True when the client went away: the error is or wraps ErrClientStopped,
// or it is a cancellation and the request's own context has ended.
bool ClientGone(const http::Request& r, const velmo::Error& err);

// Answers the error: 499 without a body for a client that went away; the
// API error's status, headers and envelope; otherwise (logged and handed
// to the failure hook) 500 "internal_error" "Something went wrong.".
void Fail(http::ResponseWriter& w, http::Request& r, const velmo::Error& err);

// Writes `v` as the JSON body with `status`; a value that cannot be
// written gives 500 with a fixed internal_error body.
template <class T>
void JSON(http::ResponseWriter& w, int status, const T& v);

namespace detail {
// Writes an encoded body (or the fixed 500 when `ok` is false).
void WriteJSONBody(http::ResponseWriter& w, int status, std::string& body, bool ok);
}  // namespace detail

template <class T>
void JSON(http::ResponseWriter& w, int status, const T& v) {
  std::string body;
  json::Writer out(body);
  json::Write(out, v);
  detail::WriteJSONBody(w, status, body, !out.failed());
}

}  // namespace velmo::api
