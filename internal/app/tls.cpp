/*
 * Turns the configured TLS mode into a serving value and acts on it in steps. prepareTLS picks the
 * certificate source and fills in the TLS settings, the redirect handler and any background work;
 * listenRedirect then opens the plain-HTTP port, and serveTailscale has tailscale forward to a
 * local address. prepareTLS goes first, since it sets the redirect and may rewrite cfg.Origin,
 * which the other two read.
 */
#include <filesystem>

#include "app/serve.hpp"
#include "certs/autocert.hpp"
#include "certs/dns01.hpp"
#include "certs/files.hpp"

namespace velmo::app {

namespace {

certs::ACME acmeOptions(const config::Config& cfg, std::shared_ptr<const clock::Clock> clock,
                        const log::Logger& logger) {
  return certs::ACME{(std::filesystem::path(cfg.Data) / "acme").string(),
                     cfg.OriginHost(),
                     cfg.ACMEDirectory,
                     cfg.ACMEEmail,
                     nullptr,
                     std::move(clock),
                     logger};
}

}  // namespace

http::Handler redirectTo(std::string origin) {
  return [origin = std::move(origin)](http::ResponseWriter& w, http::Request& r) {
    // The target is appended straight to the origin, so one without a leading slash, such as the *
    // of OPTIONS, would run into the host name; it becomes / instead.
    std::string target = r.target.starts_with('/') ? r.target : "/";
    bool safe = r.method == "GET" || r.method == "HEAD";
    // 308 makes the client repeat the method and body, where a 301 may turn a POST into a GET.
    http::Redirect(w, r, origin + target, safe ? 301 : 308);
  };
}

Result<std::shared_ptr<serving>> prepareTLS(config::Config& cfg, const Deps& deps, const log::Logger& logger) {
  auto s = std::make_shared<serving>();
  std::shared_ptr<const clock::Clock> clock = deps.Clock;
  if (!clock) clock = std::make_shared<clock::System>();
  std::string mode = cfg.TLSMode();
  if (mode == "files") {
    auto source = TRY(certs::Files::Load(cfg.TLSCert, cfg.TLSKey, cfg.OriginHost(), clock, logger));
    s->tls = TRY(source->TLSConfig());
  } else if (mode == "acme-tls") {
    auto source = TRY(certs::Autocert::New(acmeOptions(cfg, clock, logger)));
    s->tls = TRY(source->TLSConfig());
    s->redirect = cfg.RedirectHTTP.empty() ? redirectTo(cfg.Origin) : source->HTTPHandler(redirectTo(cfg.Origin));
  } else if (mode == "acme-cloudflare") {
    certs::Cloudflare cf{cfg.CloudflareToken, "", nullptr, std::nullopt};
    auto source = TRY(certs::DNS01::New(std::move(cf), nullptr, acmeOptions(cfg, clock, logger)));
    s->tls = TRY(source->TLSConfig());
    // The captured copy keeps the source alive after this function returns.
    s->background = [source](const Context& ctx) { source->Run(ctx); };
  } else if (mode == "tailscale") {
    auto host = remote::tailscale::Host(deps.Tailscale);
    if (!host) return Fail(Errorf("--tailscale-serve: {}", host.error()));
    std::string origin = cfg.TailscaleOrigin(*host);
    if (!cfg.Origin.empty() && cfg.Origin != origin)
      return Fail(Errorf("--tailscale-serve serves {}, not the --origin {}: leave --origin out, or set it to that",
                         origin, cfg.Origin));
    // Written back to the caller's config, so later readers see the tailnet's origin. s->tls stays
    // unset in this mode, so no redirect follows.
    cfg.Origin = origin;
  } else if (mode != "off") {
    return Fail(Errorf("--acme: this build does not serve this TLS mode yet"));
  }
  // Covers the modes that set tls but no redirect; acme-tls has already chosen its own handler.
  if (s->tls && !s->redirect) s->redirect = redirectTo(cfg.Origin);
  return s;
}

Status listenRedirect(serving& s, const log::Logger& logger, const config::Config& cfg) {
  if (cfg.RedirectHTTP.empty() || !s.redirect) return {};
  auto ln = http::Listen("tcp", cfg.RedirectHTTP);
  if (!ln) return Fail(Errorf("--redirect-http: {} (set it to another address, or off)", ln.error()));
  s.redirectLn = *ln;
  logger.Info("redirecting http to https", {{"addr", ln->Addr()}, {"to", cfg.Origin}});
  return {};
}

Status serveTailscale(const remote::tailscale::CLI& tailscale, const std::string& addr, const log::Logger& logger,
                      const config::Config& cfg) {
  if (!cfg.TailscaleServe) return {};
  std::string target = "http://" + addr;
  int port = cfg.TailscalePort;
  auto served = remote::tailscale::Serving(tailscale, port);
  if (!served) return Fail(Errorf("--tailscale-serve: {}", served.error()));
  for (const auto& [path, to] : *served) {
    if (path == "/" && to == target) continue;
    return Fail(Errorf(
        "--tailscale-serve: the tailnet's port {} already serves {} at {}: choose another --tailscale-port, or stop it "
        "with tailscale serve --https={} off",
        port, to, path, port));
  }
  if (auto st = remote::tailscale::Serve(tailscale, port, target); !st)
    return Fail(Errorf("--tailscale-serve: {}", st.error()));
  logger.Info("serving on the tailnet with tailscale serve", {{"url", cfg.Origin}, {"to", target}});
  return {};
}

}  // namespace velmo::app
