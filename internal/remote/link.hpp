// What pairing, the device operations and the API need of the relay
// connection, what the relay connection needs of pairing, and a relayed
// TLS connection.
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

// The relay connection's status: State "off", "connecting", "connected" or
// "unavailable"; Reason "capped" or "unreachable" with "unavailable".
struct ConnStatus {
  std::string State = "off";
  std::string Reason;
  bool operator==(const ConnStatus&) const = default;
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

class PairConn;

// What the relay connection needs of pairing.
class Pairer {
 public:
  virtual ~Pairer() = default;
  // The "pair" message (JSON) of a pairing that waits, sent at a session's start.
  virtual std::optional<std::string> Waiting() = 0;
  // Whether a pairing still waits for its device.
  virtual bool Live() = 0;
  // The exchange on a connection that negotiated "velmo-pair/1"; the
  // connection is closed on return.
  virtual void Exchange(const Context& ctx, PairConn& conn, const std::string& route,
                        const std::string& serverCertDER) = 0;
  // Ends the pairing in progress.
  virtual void Cancel() = 0;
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
