// Serving: the body of `velmo run` from the checked configuration to a
// running server and its orderly stop.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "clock/clock.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "http/server.hpp"
#include "remote/tailnet.hpp"

struct ssl_ctx_st;

namespace velmo::app {

// Replaceable services of the start-up; empty members take their defaults.
struct Deps {
  std::function<Result<http::Listener>(std::string_view network, std::string_view address)> Listen;
  // The `tailscale` program of the tailnet mode.
  remote::tailscale::CLI Tailscale;
  // The certificate sources' clock.
  std::shared_ptr<const clock::Clock> Clock;
  // Adjusts the main server's options before it serves (tests: small body
  // budgets).
  std::function<void(http::ServerOptions&)> MainServer;
  // The body read deadlines (ordinary bodies, uploads) when not zero.
  std::array<std::chrono::nanoseconds, 2> ReadTimeouts{};
};

// What a run needs of the TLS mode.
struct serving {
  std::shared_ptr<ssl_ctx_st> tls;  // none: plain http
  std::optional<http::Listener> redirectLn;
  http::Handler redirect;
  std::function<void(const Context&)> background;
  ~serving();
};

// The logger of every long-running command: JSON records, or text records
// in development mode, at info level.
log::Logger NewLogger(std::ostream& w, const config::Config& cfg);

// Runs the server until ctx ends, standard input closes (--exit-with-stdin),
// a restore is staged or a server fails.
Status ServeWith(const Context& ctx, std::istream& in, std::ostream& out, config::Config cfg, Deps deps);

// The desktop shell's per-launch secret: the first line of standard input.
Result<std::string> readDesktopSecret(std::istream& in);

// The TLS mode of the configuration (the tailnet mode may set the origin).
Result<std::shared_ptr<serving>> prepareTLS(config::Config& cfg, const Deps& deps, const log::Logger& logger);
// Points the tailnet's https port at the listener (the tailnet mode).
Status serveTailscale(const remote::tailscale::CLI& tailscale, const std::string& addr, const log::Logger& logger,
                      const config::Config& cfg);
// Opens the http-to-https redirect listener when one is configured.
Status listenRedirect(serving& s, const log::Logger& logger, const config::Config& cfg);
// Redirects every request to the origin, keeping the target: 301 for GET
// and HEAD, 308 otherwise.
http::Handler redirectTo(std::string origin);

}  // namespace velmo::app
