// The relay's view of the stored remote state and paired devices, kept in
// the database (state.hpp).
#pragma once

#include "db/db.hpp"
#include "remote/relay.hpp"

namespace velmo::secret {
// A forward declaration is enough here because the store holds the sealer by reference.
class Sealer;
}

namespace velmo::remote {

class StateStore final : public Store {
 public:
  StateStore(db::DB& db, const secret::Sealer& sealer) : db_(db), sealer_(sealer) {}

  Result<StoredState> Load(const Context& ctx) override;
  Result<RouteIdentity> NewIdentity(const Context& ctx) override;
  velmo::Status SetEnabled(const Context& ctx, bool on) override;
  velmo::Status SetCapped(const Context& ctx, std::optional<Time> until) override;
  velmo::Status Reset(const Context& ctx) override;
  Result<std::vector<std::string>> PassHashes(const Context& ctx) override;
  // A failed lookup is the outer error, while an unknown fingerprint is a success holding an empty
  // optional, so callers must test both layers.
  Result<std::optional<Device>> DeviceByKey(const Context& ctx, std::string_view fingerprint) override;
  Result<std::optional<Device>> SeeDevice(const Context& ctx, std::int64_t id) override;
  Time Now() override { return db_.Now(); }

 private:
  // Both members are borrowed references, so the database and the sealer must outlive the store.
  db::DB& db_;
  const secret::Sealer& sealer_;
};

}  // namespace velmo::remote
