// Values the middleware puts into every request's context: the request
// logger, the public origin, the client address and the failure hook.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace velmo::api {

// Told of every unexpected API failure (the error-report service); may be
// called from many requests at once.
using FailedHook = std::function<void(const Context&, const velmo::Error&)>;

Context WithLogger(const Context& ctx, log::Logger l);
Context WithOrigin(const Context& ctx, std::string origin);
Context WithClientIP(const Context& ctx, std::string ip);
Context WithFailed(const Context& ctx, FailedHook hook);

// The request logger, or the process-wide one when none was set.
log::Logger Logger(const Context& ctx);
// The server's public origin for this request ("https://example.org"), or "".
std::string Origin(const Context& ctx);
// The client's address as text, or "".
std::string ClientIP(const Context& ctx);

namespace detail {
// Calls the failure hook, when one is set.
void Failed(const Context& ctx, const velmo::Error& err);
}  // namespace detail

}  // namespace velmo::api
