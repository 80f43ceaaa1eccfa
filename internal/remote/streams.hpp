// Relayed device connections: the device's TLS 1.3 over a stream WebSocket,
// with the server's side of the handshake, the client certificate it
// requires, and the byte stream the relayed HTTP server reads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/server.hpp"
#include "remote/relay.hpp"
#include "remote/websocket.hpp"

struct ssl_st;
struct x509_st;

namespace velmo::remote {

// The DER of a certificate.
std::string CertDER(x509_st* cert);

// The TLS server configuration of relayed streams for `id`: TLS 1.3 only,
// a client certificate required (the check, not an authority, judges it),
// "h2", "http/1.1" and "velmo-pair/1" in that order, no session tickets. Handshakes ask `svc`.
Result<std::shared_ptr<ssl_ctx_st>> StreamTLS(const RouteIdentity& id, Service* svc);

// One relayed device connection: TLS over a WebSocket byte stream. The
// relayed HTTP server reads it as a Stream; the pairing exchange as a
// PairConn.
class DeviceConn final : public http::Stream, public PairConn {
 public:
  DeviceConn(std::shared_ptr<ws::Conn> c, ssl_ctx_st* tls);
  ~DeviceConn() override;
  DeviceConn(const DeviceConn&) = delete;
  DeviceConn& operator=(const DeviceConn&) = delete;

  // The server's side of the handshake.
  velmo::Status Handshake(SteadyTime deadline);
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override;
  velmo::Status Write(std::string_view data, std::optional<SteadyTime> deadline) override;
  velmo::Status Write(std::string_view data) override { return Write(data, std::nullopt); }
  // A TLS close alert when no call is under way, then the WebSocket's close
  // with 1000. Safe from any thread.
  void Close() override;

  // The protocol the handshake chose, "" for none.
  std::string Protocol() const;
  // The fingerprint of the client's certificate's key.
  std::string PeerFingerprint() const;
  // Keying material exported from the TLS session (RFC 5705 / 8446).
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::size_t n) const;
  Result<std::string> Export(std::string_view label, std::size_t n) override { return ExportKeyingMaterial(label, n); }
  std::string PeerCertificate() override;
  ws::Stream& stream() { return stream_; }

 private:
  friend struct Bio;
  friend class Service;
  Result<std::size_t> bioRead(char* out, std::size_t n);
  velmo::Status bioWrite(std::string_view data);
  Error failure(std::string_view op, int r);

  ws::Stream stream_;
  ssl_st* ssl_ = nullptr;
  mutable std::mutex sslMu_;
  std::optional<SteadyTime> deadline_;
  std::optional<Error> ioErr_;  // the stream's own failure under the last call
  std::atomic<bool> closed_{false};
  Service* svc_ = nullptr;  // set while the service tracks the connection
};

}  // namespace velmo::remote
