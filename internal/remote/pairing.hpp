// Pairing a device: the one-time code and what is derived from it, the
// pairing link, the owner's side (start, view, decide, cancel, expiry) and
// the exchange with the device on a relayed TLS connection.
//
// The device proves it knows the code, and so does the server, by an HMAC
// under a key derived from the code over this connection's exported keying
// material, so a relay in the middle can neither read nor replay a proof.
// The byte values below are shared with every device:
//
//   tag        SHA-256("velmo-remote pairing v1 tag\0" || code)
//   proof key  SHA-256("velmo-remote pairing v1 key\0" || code)
//   proof      HMAC-SHA256(proof key, "velmo-remote pairing v1 " || role || "\0" || exported)
//   role       "device" or "velmo"
//   exported   32 bytes, label "EXPORTER-velmo-remote-pairing-v1", no context
//
// where code is the normalised code, and every value is base64url without
// padding.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "api/models/remote.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "remote/link.hpp"
#include "remote/state.hpp"

namespace velmo::remote {

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view kProofPrefix = "velmo-remote pairing v1 ";
inline constexpr std::string_view kTagLabel{"velmo-remote pairing v1 tag\0", 28};
inline constexpr std::string_view kKeyLabel{"velmo-remote pairing v1 key\0", 28};
inline constexpr std::string_view kDeviceRole = "device";
inline constexpr std::string_view kServerRole = "velmo";
inline constexpr std::string_view kExporterLabel = "EXPORTER-velmo-remote-pairing-v1";
// The application protocol of pairing connections.
inline constexpr std::string_view kPairProtocol = "velmo-pair/1";

// A fresh code in display form: four groups of four joined by "-".
std::string NewCode();
// The 16 characters of a code typed in any accepted form; empty when it is
// not a valid code.
std::string NormalizeCode(std::string_view code);
std::string Tag(std::string_view code);
std::string Proof(std::string_view code, std::string_view role, std::string_view exported);
// Compares in time independent of where the proofs differ.
bool ProofOK(std::string_view code, std::string_view role, std::string_view exported, std::string_view claimed);
// The SHA-256 of a DER certificate's SubjectPublicKeyInfo; empty when the
// certificate does not parse.
std::string Fingerprint(std::string_view der);
std::string NewRelayPass();
// SHA-256 of the pass's text (not of its decoded bytes).
std::string PassHash(std::string_view pass);

// The owner's view of a pairing.
struct PairingView {
  std::string ID, Code, Link, Status, DeviceName;
  Time ExpiresAt{};
  std::optional<Device> Paired;

  api::RemotePairing JSON() const;
};

// One pairing. Its lock guards status, deviceName, failures, device,
// decision and the end; `changed` is signalled whenever one of them moves.
class pairing {
 public:
  std::string id, code, tag;
  Time expires{};

  std::mutex mu;
  std::condition_variable changed;
  std::string status = "waiting";
  std::string deviceName;
  int failures = 0;
  std::optional<Device> device;
  std::optional<bool> decision;  // the decision slot: room for one
  bool ended = false;

  // Only the first call has an effect: the status, then the waiters woken.
  void end(std::string_view status);
  bool done();
};

class Pairings final : public Pairer {
 public:
  Pairings(db::DB& db, const secret::Sealer& sealer, log::Logger log) : db_(db), sealer_(sealer), log_(std::move(log)) {}

  // Set before use: the relay connection (none: nothing is sent),
  // the relay's base address without a trailing "/", whether tokens may be
  // made, and the wait for a device's hello.
  Relay* relay = nullptr;
  std::string relayBase;
  std::function<velmo::Status(db::Tx&)> tokensAllowed;
  std::chrono::nanoseconds handshake = std::chrono::seconds(15);

  Result<PairingView> StartPairing(const Context& ctx);
  Result<PairingView> Pairing(const std::string& id);
  // Hands the owner's decision to the waiting device; the view once the
  // pairing has ended, or the context's error.
  Result<PairingView> Decide(const Context& ctx, const std::string& id, bool approve);
  velmo::Status CancelPairing(const std::string& id);

  // Sends the relay the current pairing's "pair" message, if any (a new
  // control connection calls it too).
  void registerCurrent();
  void registerPairing(const pairing& p);
  // Ends and forgets the current pairing, if any.
  void cancelPairing();
  // The current pairing with this tag while it waits for a device.
  std::shared_ptr<pairing> livePairing(std::string_view tag);
  // The pairing link: the code, the server's key (while it has one), the
  // relay and the version.
  std::string link(const pairing& p);

  // The exchange with one device; the connection is closed on return.
  void pair(const Context& ctx, PairConn& conn, const std::string& route, const std::string& serverCertDER);

  // What the relay connection asks of pairing.
  std::optional<std::string> Waiting() override;
  bool Live() override;
  void Exchange(const Context& ctx, PairConn& conn, const std::string& route,
                const std::string& serverCertDER) override {
    pair(ctx, conn, route, serverCertDER);
  }
  void Cancel() override { cancelPairing(); }

 private:
  Result<std::shared_ptr<pairing>> current(const std::string& id);
  PairingView view(pairing& p);
  void expireIfDue(pairing& p);
  void send(std::string_view message);
  static std::string pairMessage(const pairing& p);
  void unpair(const pairing& p);
  void approveDevice(const Context& ctx, PairConn& conn, pairing& p, const std::string& route,
                     const std::string& name, const std::string& fingerprint, const std::string& serverKey);

  db::DB& db_;
  const secret::Sealer& sealer_;
  log::Logger log_;
  std::mutex mu_;  // guards current_
  std::shared_ptr<pairing> current_;
};

}  // namespace velmo::remote
