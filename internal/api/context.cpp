/*
 * Keeps four per-request values in a context under keys private to the file, so the setters and
 * getters here are the way to them. A setter leaves its argument alone and returns the context to
 * pass on; a getter falls back to a default.
 */
#include "api/context.hpp"

namespace velmo::api {

namespace {
const ContextKey<log::Logger> kLogger{"api.logger"};
const ContextKey<std::string> kOrigin{"api.origin"};
const ContextKey<std::string> kClientIP{"api.client_ip"};
const ContextKey<FailedHook> kFailed{"api.failed"};
}  // namespace

Context WithLogger(const Context& ctx, log::Logger l) { return WithValue(ctx, kLogger, std::move(l)); }
Context WithOrigin(const Context& ctx, std::string origin) { return WithValue(ctx, kOrigin, std::move(origin)); }
Context WithClientIP(const Context& ctx, std::string ip) { return WithValue(ctx, kClientIP, std::move(ip)); }
Context WithFailed(const Context& ctx, FailedHook hook) { return WithValue(ctx, kFailed, std::move(hook)); }

log::Logger Logger(const Context& ctx) {
  if (const auto* l = ctx.Value(kLogger)) return *l;
  return log::Default();
}

std::string Origin(const Context& ctx) {
  const auto* v = ctx.Value(kOrigin);
  return v ? *v : std::string();
}

std::string ClientIP(const Context& ctx) {
  const auto* v = ctx.Value(kClientIP);
  return v ? *v : std::string();
}

namespace detail {
void Failed(const Context& ctx, const velmo::Error& err) {
  const auto* hook = ctx.Value(kFailed);
  // Two checks: the pointer is null when no hook was set, and a stored but empty std::function
  // would throw when called.
  if (hook && *hook) (*hook)(ctx, err);
}
}  // namespace detail

}  // namespace velmo::api
