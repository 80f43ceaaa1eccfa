// What pairing, the device operations and the API need of the relay
// connection, and of a relayed TLS connection. The relay connection
// implements Relay; Offline stands in for it where no relay is connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace velmo::secret {
class Sealer;
}

namespace velmo::remote {

class Pairings;

// The relay connection's status: State "off", "connecting", "connected" or
// "unavailable"; Reason "capped" or "unreachable" with "unavailable".
struct ConnStatus {
  std::string State = "off";
  std::string Reason;
};

class Relay {
 public:
  virtual ~Relay() = default;
  // Writes one control message (a JSON object's text); false when no
  // control connection is up or the write failed. Any thread may call it.
  virtual bool Send(std::string_view message) = 0;
  // Sends the relay the pass hashes of the paired devices; false when the
  // list was not sent.
  virtual bool SyncPasses(const Context& ctx) = 0;
  // Closes every open connection of the device.
  virtual void CloseDevice(std::int64_t id) = 0;
  // Stores whether Remote is on and applies it.
  virtual velmo::Status SetEnabled(const Context& ctx, bool on) = 0;
  virtual ConnStatus Status() const = 0;
};

// No relay: nothing is sent, the status is "off", and turning Remote off
// ends the current pairing.
class Offline final : public Relay {
 public:
  Offline(db::DB& db, Pairings* pairings) : db_(db), pairings_(pairings) {}
  bool Send(std::string_view) override { return false; }
  bool SyncPasses(const Context&) override { return false; }
  void CloseDevice(std::int64_t) override {}
  velmo::Status SetEnabled(const Context& ctx, bool on) override;
  ConnStatus Status() const override { return {}; }

 private:
  db::DB& db_;
  Pairings* pairings_;
};

// A TLS 1.3 connection that reached the pairing exchange. One thread may
// read while another writes; Close may be called from any thread, more
// than once, and ends blocked reads and writes.
class PairConn {
 public:
  virtual ~PairConn() = default;
  // Reads what has arrived, at most buf.size() bytes: 0 at the end of the
  // stream; a failure once the deadline (when given) has passed or the
  // connection was closed.
  virtual Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) = 0;
  virtual velmo::Status Write(std::string_view data) = 0;
  // Keying material of this connection (RFC 8446 section 7.5), no context.
  virtual Result<std::string> Export(std::string_view label, std::size_t n) = 0;
  // The DER of the peer's first certificate; empty without one.
  virtual std::string PeerCertificate() = 0;
  virtual void Close() = 0;
};

}  // namespace velmo::remote
