// Test ground of the pairing exchange: a TLS 1.3 connection over a socket
// pair, the server end with the install's identity and the device end with
// a key of its own, each end a PairConn.
#pragma once

#include <memory>
#include <string>

#include "remote/link.hpp"
#include "remote/state.hpp"

namespace velmo::remote::testing {

// A P-256 key in a self-signed certificate, as a device makes one.
Identity DeviceIdentity();

class SslConn;

struct TLSPair {
  std::unique_ptr<SslConn> server, device;
};

// Both ends after a finished TLS 1.3 handshake; the server asks for and
// accepts any client certificate.
TLSPair Connect(const Identity& server, const Identity& device);

class SslConn final : public PairConn {
 public:
  SslConn(void* ssl, int fd);
  ~SslConn() override;
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override;
  velmo::Status Write(std::string_view data) override;
  Result<std::string> Export(std::string_view label, std::size_t n) override;
  std::string PeerCertificate() override;
  void Close() override;

  // The device's side of reading a line (without its line feed); empty at
  // the end of the stream.
  std::string ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::remote::testing
