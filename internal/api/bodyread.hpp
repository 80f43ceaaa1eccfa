// How a failed read of a request body is answered.
#pragma once

#include "base/error.hpp"

namespace velmo::api {

// What a reader of a request body returns for a failed read: a client that
// stopped sending (the body ended early, the connection closed or was reset,
// the request was cancelled, the body's read deadline passed) is the client's
// doing and wraps ErrClientStopped ("%w: %w"); a body whose framing is broken
// (a bad chunk) is 400 "malformed_body", one past the limit the server
// gathers (ErrBodyTooLarge) 413 "payload_too_large", one the server had
// no room to keep (ErrNoRoom) 503 "busy" with Retry-After; anything else
// is returned as it is.
velmo::Error BodyReadError(const velmo::Error& err);

}  // namespace velmo::api
