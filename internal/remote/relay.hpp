// Remote access through the maker's relay: while it is enabled the server
// keeps one control WebSocket open under its route, tells the relay which
// devices may come through, renews its lease, records the usage cap, and
// for every device the relay announces opens a stream WebSocket back and
// serves the device over TLS 1.3 with the relayed HTTP server.
//
//   remote::Service svc(store, log, &kivo, "https://relay.example");
//   svc.Handler = relayChain;          // the reduced chain for relayed requests
//   std::jthread t([&] { svc.Run(ctx); });   // until ctx ends
//   svc.SetEnabled(ctx, true);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "http/http.hpp"
#include "remote/link.hpp"
#include "remote/state.hpp"

struct ssl_ctx_st;

namespace velmo::http {
class Server;
}

namespace velmo::remote {

namespace ws {
class Conn;
}
class DeviceConn;

using Duration = std::chrono::nanoseconds;

struct Timeouts {
  Duration Dial = std::chrono::seconds(20);       // opening a control or stream WebSocket
  Duration Handshake = std::chrono::seconds(15);  // TLS of a relayed stream; a pairing hello
  Duration Header = std::chrono::seconds(30);     // a request's header on a relayed connection
  Duration Lease = std::chrono::minutes(20);      // lease renewals; tokens last Lease + 5 min
  Duration Backoff = std::chrono::seconds(1);     // the first wait after a failed session
  // Dial, Handshake and Header raised to at least d.
  Timeouts Relaxed(Duration d) const;
};

// The relay identity: the route (the install's address on the relay) and
// the certificate served on relayed streams, in PEM.
struct RouteIdentity {
  std::string Route;
  std::string CertPEM, KeyPEM;
};

struct StoredState {
  bool Enabled = false;
  std::optional<RouteIdentity> Id;  // none until made, and after a reset
  std::optional<Time> CappedUntil;
};

// The stored remote state and paired devices, as the relay needs them.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<StoredState> Load(const Context& ctx) = 0;
  // A new route, key and certificate; every paired device and its API
  // token removed; the cap cleared.
  virtual Result<RouteIdentity> NewIdentity(const Context& ctx) = 0;
  virtual velmo::Status SetEnabled(const Context& ctx, bool on) = 0;
  virtual velmo::Status SetCapped(const Context& ctx, std::optional<Time> until) = 0;
  // Every paired device with its API token removed; identity and cap cleared.
  virtual velmo::Status Reset(const Context& ctx) = 0;
  // The pass hashes of the paired devices that have one, by device id.
  virtual Result<std::vector<std::string>> PassHashes(const Context& ctx) = 0;
  // The paired device whose key has this fingerprint (read).
  virtual Result<std::optional<Device>> DeviceByKey(const Context& ctx, std::string_view fingerprint) = 0;
  // Looks the device up again and records it as seen (write).
  virtual Result<std::optional<Device>> SeeDevice(const Context& ctx, std::int64_t id) = 0;
  // The database clock.
  virtual Time Now() = 0;
};

// The cloud account link, source of relay access tokens.
class Kivo {
 public:
  virtual ~Kivo() = default;
  // The relay refused this token: drop it.
  virtual void Refused(const std::string& token) = 0;
  // A token that stays valid for longer than `lifetime`.
  virtual Result<std::string> RemoteToken(const Context& ctx, Duration lifetime) = 0;
};

class Service final : public Relay {
 public:
  Service(std::shared_ptr<Store> store, log::Logger log, Kivo* kivo, std::string relay);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set by the composition root before Run.
  http::Handler Handler;  // serves relayed requests
  Timeouts timeouts;
  Pairer* pairing = nullptr;

  // Serves until ctx ends: reconnects with back-off, answers streams, and
  // shuts the relayed HTTP server down at the end.
  void Run(const Context& ctx);
  ConnStatus status() const;
  ConnStatus Status() const override { return status(); }
  velmo::Status SetEnabled(const Context& ctx, bool on) override;
  // Ends pairing and device connections; "off" until the next session.
  void Forget();
  // Forgets every paired device and the identity.
  velmo::Status Reset(const Context& ctx);

  // One JSON message on the control connection; false when none is up or
  // the write failed.
  bool Send(std::string_view json) override;
  // Sends the pass list; false when it could not.
  bool SyncPasses(const Context& ctx) override;
  // Closes every open connection of a device (revoked).
  void CloseDevice(std::int64_t device) override;

  const std::string& relay() const { return relay_; }
  // The control and accept addresses.
  std::string ControlURL(std::string_view route) const;
  std::string AcceptURL(std::string_view route, std::string_view stream) const;

  // The TLS handshake's check of a relayed connection: a pairing while one
  // waits, else a paired device's key.
  bool check(DeviceConn& c, std::string_view alpn, std::string_view fingerprint);

  // Device connections being served.
  std::size_t Tracking() const;

  // Waits of Run after failed sessions, from timeouts.Backoff doubling to
  // 5 minutes: 1, 2, 4 ... 256, then 300 s.
  static Duration NextBackoff(Duration d);

 private:
  friend class DeviceConn;
  struct Session;
  struct Tracked {
    std::int64_t device = 0, tokenID = 0;
    std::weak_ptr<DeviceConn> conn;
  };

  Result<void> session(const Context& ctx);
  void renew(const Context& ctx, std::shared_ptr<ws::Conn> c);
  void recordCapped(const Context& ctx, std::optional<Time> until);
  void setStatus(std::string state, std::string reason = "");
  void poke();
  void waitFor(const Context& ctx, Duration d);
  void closeAll();
  void untrack(const DeviceConn* c);
  // Serves one announced stream.
  void answer(const Context& ctx, std::string route, std::string stream, bool pair,
              std::shared_ptr<ssl_ctx_st> tls);
  bool admitPairing();
  void startTask(std::function<void()> f);
  // Every task started has ended.
  void waitTasks();

  std::shared_ptr<Store> store_;
  log::Logger log_;
  Kivo* kivo_;
  std::string relay_;

  std::mutex passMu_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  ConnStatus status_;
  std::shared_ptr<ws::Conn> control_;
  std::optional<Cancel> end_;
  bool wake_ = false;
  bool ready_ = false;
  int pairingConns_ = 0;
  int tasks_ = 0;
  std::map<const DeviceConn*, Tracked> conns_;
  std::mutex serverMu_;
  http::Server* server_ = nullptr;  // the relayed HTTP server while Run serves, under serverMu_
};

// Results of a session that are not failures.
const Error& ErrRemoteOff();        // "remote is off"
const Error& ErrConnectAgainNow();  // "connect again now"

}  // namespace velmo::remote
