// The owner's operations on paired devices: list, rename, revoke.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "remote/link.hpp"
#include "remote/state.hpp"

namespace velmo::remote {

class Devices {
 public:
  explicit Devices(db::DB& db) : db_(db) {}
  Relay* relay = nullptr;

  Result<std::vector<Device>> List(const Context& ctx);
  Result<Device> Rename(const Context& ctx, std::int64_t id, std::string_view name);
  // Removes the device and revokes its token; then the relay gets the new
  // pass list and the device's open connections close.
  velmo::Status Revoke(const Context& ctx, std::int64_t id);

 private:
  db::DB& db_;
};

}  // namespace velmo::remote
