// Remote access: the stored state, the owner's pairings and paired devices,
// the relay client beside the servers, and the reduced chain that serves
// relayed requests.
#include <memory>
#include <string>

#include "api/context.hpp"
#include "app/app.hpp"
#include "app/limits.hpp"
#include "app/middleware.hpp"
#include "auth/auth.hpp"
#include "kivo/kivo.hpp"
#include "remote/devices.hpp"
#include "remote/pairing.hpp"
#include "remote/relay.hpp"
#include "remote/store.hpp"
#include "uploads/uploads.hpp"

namespace velmo::app {

namespace {

// Relayed requests carry this origin: a host under "invalid" never equals a
// real one, so nothing that checks origins mistakes a relayed request for
// one from the server's own pages.
constexpr std::string_view kRelayedOrigin = "https://relayed.velmo.invalid";

// The account link as the relay's token source.
class LinkTokens : public remote::Kivo {
 public:
  explicit LinkTokens(kivo::Service& k) : k_(k) {}
  void Refused(const std::string& token) override { k_.Refused(token); }
  Result<std::string> RemoteToken(const Context& ctx, remote::Duration lifetime) override {
    return k_.RemoteToken(ctx, lifetime);
  }

 private:
  kivo::Service& k_;
};

}  // namespace

http::Handler remoteHandler(App& app, http::Handler files) {
  auto mux = std::make_shared<http::Mux>();
  mux->Handle("/api/v1/", [&app](http::ResponseWriter& w, http::Request& r) { app.api(w, r); }, {.admits = true});
  mux->Handle("GET /files/{token}/{variant}", std::move(files));
  // Cookies never pass: relayed requests sign in with the device's token.
  http::Handler relayed = [next = limitReads(app, limitUploads(compress(mux->AsHandler())))](http::ResponseWriter& w,
                                                                                                http::Request& r) {
    r.header.Del("Cookie");
    r.ctx = api::WithOrigin(r.ctx, std::string(kRelayedOrigin));
    next(w, r);
  };
  return observe(app, std::move(relayed));
}

void wireRemote(App& a, db::DB& database, const log::Logger& logger, const config::Config& cfg) {
  a.RemoteState = std::make_shared<remote::StateStore>(database, *a.Sealer);
  a.remoteTokens = std::make_shared<LinkTokens>(*a.Kivo);
  a.Remote = std::make_unique<remote::Service>(a.RemoteState, logger, a.remoteTokens.get(), cfg.RemoteService());
  if (cfg.E2E) a.Remote->timeouts = a.Remote->timeouts.Relaxed(std::chrono::hours(1));
  a.RemotePairings = std::make_unique<remote::Pairings>(database, *a.Sealer, logger);
  a.RemoteDevices = std::make_unique<remote::Devices>(database);
  auto& p = *a.RemotePairings;
  p.relay = a.Remote.get();
  p.relayBase = a.Remote->relay();
  p.tokensAllowed = [auth = a.Auth.get()](db::Tx& tx) { return auth->TokensAllowed(tx); };
  if (cfg.E2E) p.handshake = a.Remote->timeouts.Handshake;
  a.RemoteDevices->relay = a.Remote.get();
  a.Remote->pairing = a.RemotePairings.get();
}

}  // namespace velmo::app
