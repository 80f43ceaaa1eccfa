// Remote access: the owner's pairings and paired devices, and the relay
// connection they reach.
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "remote/devices.hpp"
#include "remote/link.hpp"
#include "remote/pairing.hpp"

namespace velmo::app {

void wireRemote(App& a, db::DB& database, const log::Logger& logger, const config::Config& cfg) {
  a.RemotePairings = std::make_unique<remote::Pairings>(database, *a.Sealer, logger);
  a.RemoteDevices = std::make_unique<remote::Devices>(database);
  a.RemoteRelay = std::make_unique<remote::Offline>(database, a.RemotePairings.get());
  auto& p = *a.RemotePairings;
  p.relay = a.RemoteRelay.get();
  std::string base = cfg.RemoteService();
  if (base.ends_with('/')) base.pop_back();
  p.relayBase = base;
  p.tokensAllowed = [auth = a.Auth.get()](db::Tx& tx) { return auth->TokensAllowed(tx); };
  a.RemoteDevices->relay = a.RemoteRelay.get();
}

}  // namespace velmo::app
