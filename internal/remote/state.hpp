// What Remote stores: the one row of remote state (on or off, the route on
// the relay, the server's TLS identity, the relay's usage cap) and the
// paired devices with their API tokens and relay-pass hashes. Every
// function runs inside the caller's transaction; "now" is its time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/remote.gen.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "db/db.hpp"

struct evp_pkey_st;
struct x509_st;

namespace velmo::secret {
class Sealer;
}

namespace velmo::remote {

// The label the identity's private key is sealed under.
inline constexpr std::string_view kSealLabel = "remote key";
// Devices one install may pair.
inline constexpr int kDeviceLimit = 10;
// The longest device name, in characters.
inline constexpr std::size_t kNameMax = 50;

// The server's TLS identity on relayed streams: one self-signed
// certificate (DER) and its private key.
struct Identity {
  std::string der;
  std::shared_ptr<evp_pkey_st> key;
  std::shared_ptr<x509_st> cert;
};

struct State {
  bool Enabled = false;
  std::string Route;                // empty: none
  std::optional<Identity> Cert;     // none: missing or unreadable
  std::optional<Time> CappedUntil;
};

struct Device {
  std::int64_t ID = 0;
  std::string Name;
  std::string Fingerprint;
  std::int64_t TokenID = 0;
  std::optional<Time> LastSeenAt;
  Time CreatedAt{};

  // The API form; the fingerprint and token id are never shown.
  api::RemoteDevice JSON() const;
};

// A device just added, with the two secrets only it gets, once.
struct Added {
  Device device;
  std::string token;      // the API token in plain
  std::string relayPass;  // the relay pass in plain
};

Result<State> loadState(db::Tx& tx, const secret::Sealer& sealer);
// The identity from its two stored texts (PKCS #8 and X.509 DER, standard
// base64); none when either does not read.
std::optional<Identity> certificate(std::string_view privateKey, std::string_view cert);
Status saveEnabled(db::Tx& tx, bool enabled);
Status saveCapped(db::Tx& tx, std::optional<Time> until);

struct NewIdentity {
  std::string route;
  Identity cert;
};
// Drops every device (revoking its token) and makes a new route, key and
// certificate; the cap is cleared and the enabled flag kept.
Result<NewIdentity> newIdentity(db::Tx& tx, const secret::Sealer& sealer);

Result<std::vector<Device>> listDevices(db::Tx& tx);
// 404 when there is no such device.
Result<Device> deviceByID(db::Tx& tx, std::int64_t id);
// None when no device has that key.
Result<std::optional<Device>> deviceByKey(db::Tx& tx, std::string_view fingerprint);
// Adds a device under the route the pairing began with: one with the same
// key is replaced, an eleventh is refused (tooMany).
Result<Added> addDevice(db::Tx& tx, std::string_view route, std::string_view name, std::string_view fingerprint);
// The pass hashes of every device that has one, by device id.
Result<std::vector<std::string>> passHashes(db::Tx& tx);
// "You can pair up to 10 devices. Revoke one to pair another" on base.
velmo::Error tooMany();
Result<Device> renameDevice(db::Tx& tx, std::int64_t id, std::string_view name);
// Removes the devices the query yields as (device id, token id) rows,
// revoking each token first.
Status removeDevices(db::Tx& tx, std::string_view query, std::span<const db::Arg> args = {});
// Records a sighting; the stored time moves at most once a minute.
Status seen(db::Tx& tx, std::int64_t id);
// A name a device gives itself, made fit to store: controls become blanks,
// white space is squeezed, at most 50 characters, "Device" when empty.
std::string cleanName(std::string_view name);

}  // namespace velmo::remote
