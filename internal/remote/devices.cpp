/*
 * Runs each operation on paired devices in a single database transaction and hands out its result
 * only once that has succeeded.
 */
#include "remote/devices.hpp"

#include <array>

namespace velmo::remote {

Result<std::vector<Device>> Devices::List(const Context& ctx) {
  std::vector<Device> out;
  TRY(db_.Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    out = TRY(listDevices(tx));
    return {};
  }));
  return out;
}

Result<Device> Devices::Rename(const Context& ctx, std::int64_t id, std::string_view name) {
  Device d;
  TRY(db_.Write(ctx, [&](db::Tx& tx) -> velmo::Status {
    d = TRY(renameDevice(tx, id, name));
    return {};
  }));
  return d;
}

velmo::Status Devices::Revoke(const Context& ctx, std::int64_t id) {
  TRY(db_.Write(ctx, [&](db::Tx& tx) -> velmo::Status {
    TRY(deviceByID(tx, id));
    std::array<db::Arg, 1> args{db::Arg(id)};
    return removeDevices(tx, "SELECT id, api_token_id FROM remote_devices WHERE id = ?", args);
  }));
  // Reached only after the removal succeeded. The passes go first, so that a device whose
  // connections are closed finds its old pass already withdrawn.
  if (relay) {
    relay->SyncPasses(ctx);
    relay->CloseDevice(id);
  }
  return {};
}

}  // namespace velmo::remote
