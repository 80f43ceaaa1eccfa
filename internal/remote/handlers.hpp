// The owner's Remote operations of the API: the switch and its status,
// pairings, and the paired devices. They serve browser sessions only (the
// accounts service refuses bearer tokens below /api/v1/remote).
#pragma once

#include "api/handlers/remote.gen.hpp"
#include "remote/devices.hpp"
#include "remote/link.hpp"
#include "remote/pairing.hpp"

namespace velmo::remote {

class Handlers final : public api::RemoteHandlers {
 public:
  db::DB* DB = nullptr;
  const secret::Sealer* Sealer = nullptr;
  Relay* Link = nullptr;
  Pairings* Pairing = nullptr;
  remote::Devices* Devices = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void GetRemote(W& w, R& r) override;
  void UpdateRemote(W& w, R& r) override;
  void CreateRemotePairing(W& w, R& r) override;
  void CancelRemotePairing(W& w, R& r, std::string id) override;
  void GetRemotePairing(W& w, R& r, std::string id) override;
  void ApproveRemotePairing(W& w, R& r, std::string id) override;
  void DenyRemotePairing(W& w, R& r, std::string id) override;
  void ListRemoteDevices(W& w, R& r) override;
  void RevokeRemoteDevice(W& w, R& r, std::int64_t id) override;
  void RenameRemoteDevice(W& w, R& r, std::int64_t id) override;

 private:
  void respond(W& w, R& r);
  void decide(W& w, R& r, const std::string& id, bool approve);
};

}  // namespace velmo::remote
