/*
 * Wraps the state functions so that each call runs in a database transaction of its own, and turns
 * a stored identity into PEM text for its users. Results leave a transaction through a local
 * variable that the callback fills, and it is returned only when the transaction succeeded. Load
 * gives an identity only when both route and certificate are readable; NewIdentity makes and
 * stores another.
 */
#include "remote/store.hpp"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace velmo::remote {

namespace {

// `write` must return 1 on success, as the PEM functions do; any failure gives an empty string.
// The memory BIO owns the bytes, so they are copied out before it is freed.
template <class F>
std::string pem(F write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  if (!b || write(b.get()) != 1) return {};
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, std::size_t(n));
}

// No cipher is passed for the key, so its PEM text is unencrypted and has to be handled as a
// secret.
RouteIdentity routeIdentity(const std::string& route, const Identity& id) {
  return RouteIdentity{
      route,
      pem([&](BIO* b) { return PEM_write_bio_X509(b, id.cert.get()); }),
      pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr); }),
  };
}

}  // namespace

Result<StoredState> StateStore::Load(const Context& ctx) {
  StoredState out;
  TRY(db_.Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    State st = TRY(loadState(tx, sealer_));
    out.Enabled = st.Enabled;
    out.CappedUntil = st.CappedUntil;
    // An identity that no longer reads is made anew by the next session.
    if (!st.Route.empty() && st.Cert) out.Id = routeIdentity(st.Route, *st.Cert);
    return {};
  }));
  return out;
}

Result<RouteIdentity> StateStore::NewIdentity(const Context& ctx) {
  RouteIdentity out;
  TRY(db_.Write(ctx, [&](db::Tx& tx) -> velmo::Status {
    auto made = TRY(newIdentity(tx, sealer_));
    out = routeIdentity(made.route, made.cert);
    return {};
  }));
  return out;
}

velmo::Status StateStore::SetEnabled(const Context& ctx, bool on) {
  return db_.Write(ctx, [&](db::Tx& tx) { return saveEnabled(tx, on); });
}

velmo::Status StateStore::SetCapped(const Context& ctx, std::optional<Time> until) {
  return db_.Write(ctx, [&](db::Tx& tx) { return saveCapped(tx, until); });
}

// Devices and identity go in one transaction, and the enabled flag is left alone. With the route
// NULL, addDevice refuses devices until a new identity is made.
velmo::Status StateStore::Reset(const Context& ctx) {
  return db_.Write(ctx, [&](db::Tx& tx) -> velmo::Status {
    TRY(removeDevices(tx, "SELECT id, api_token_id FROM remote_devices"));
    TRY(tx.Exec(
        "UPDATE remote_state SET route = NULL, private_key = NULL, certificate = NULL, capped_until = NULL, "
        "updated_at = ? WHERE id = 1",
        tx.Now()));
    return {};
  });
}

Result<std::vector<std::string>> StateStore::PassHashes(const Context& ctx) {
  std::vector<std::string> out;
  TRY(db_.Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    out = TRY(passHashes(tx));
    return {};
  }));
  return out;
}

Result<std::optional<Device>> StateStore::DeviceByKey(const Context& ctx, std::string_view fingerprint) {
  std::optional<Device> out;
  TRY(db_.Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    out = TRY(deviceByKey(tx, fingerprint));
    return {};
  }));
  return out;
}

Result<std::optional<Device>> StateStore::SeeDevice(const Context& ctx, std::int64_t id) {
  std::optional<Device> out;
  TRY(db_.Write(ctx, [&](db::Tx& tx) -> velmo::Status {
    // Searching the list makes an unknown id an empty result, where deviceByID would return a 404
    // error.
    auto all = TRY(listDevices(tx));
    auto it = std::ranges::find(all, id, &Device::ID);
    if (it == all.end()) return {};
    TRY(seen(tx, id));
    // This copy was read before seen ran, so LastSeenAt is the time of the earlier sighting.
    out = std::move(*it);
    return {};
  }));
  return out;
}

}  // namespace velmo::remote
