/*
 * Serves the owner's requests by passing each one to the relay, pairing or device object and
 * turning the result into JSON, or its error into a failure answer. Reading the state and flipping
 * the switch both end in respond, so a successful switch request is answered with what is then
 * stored, not with what was asked. The pairing operations that return a view share answerPairing
 * and differ only in status code. The handlers keep no state of their own, and their pointers must
 * be set before a request arrives.
 */
#include "remote/handlers.hpp"

#include "api/answer.hpp"
#include "api/decode.hpp"
#include "api/models/remote.gen.hpp"

namespace velmo::remote {

namespace {

// Opt keeps an absent field, a null and a value apart, which a plain bool could not.
struct Switch {
  api::Opt<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(Switch, (), (enabled))

struct Rename {
  api::Opt<std::string> name;
};
BOOST_DESCRIBE_STRUCT(Rename, (), (name))

struct DeviceList {
  std::vector<api::RemoteDevice> data;
};
BOOST_DESCRIBE_STRUCT(DeviceList, (), (data))

void answerPairing(http::ResponseWriter& w, http::Request& r, int status, const Result<PairingView>& v) {
  if (!v) return api::Fail(w, r, v.error());
  api::JSON(w, status, api::RemotePairingResponse{v->JSON()});
}

}  // namespace

void Handlers::respond(W& w, R& r) {
  State st;
  std::int64_t devices = 0;
  auto read = DB->Read(r.ctx, [&](db::Tx& tx) -> velmo::Status {
    // State and device count are read in one transaction, so they belong to the same moment.
    st = TRY(loadState(tx, *Sealer));
    return tx.QueryRow("SELECT count(*) FROM remote_devices").Scan(devices);
  });
  if (!read) return api::Fail(w, r, read.error());
  // Without a Link the default ConnStatus applies, whose State is "off".
  ConnStatus conn = Link ? Link->Status() : ConnStatus{};
  api::Remote out;
  // The stored switch outranks the connection: when it is off, even a "connected" relay is
  // reported as "off". When it is on, a connection still "off" is shown as "connecting".
  if (!st.Enabled) {
    out.status = "off";
  } else if (conn.State == "off") {
    out.status = "connecting";
  } else {
    out.status = conn.State;
    if (conn.State == "unavailable") {
      out.unavailable_reason = api::RemoteUnavailableReason(conn.Reason);
      // A stored cap time can outlast the cap, so it is shown only with the reason "capped", not
      // with "unreachable".
      if (conn.Reason == "capped") out.capped_until = st.CappedUntil;
    }
  }
  out.enabled = st.Enabled;
  out.devices = devices;
  out.device_limit = kDeviceLimit;
  api::JSON(w, 200, api::RemoteResponse{out});
}

void Handlers::GetRemote(W& w, R& r) { respond(w, r); }

void Handlers::UpdateRemote(W& w, R& r) {
  Switch in;
  if (auto st = api::Decode(r, "remote", in); !st) return api::Fail(w, r, st.error());
  // Absent and null get the same answer: both {} and {"enabled":null} fail with 400 before the
  // relay is touched.
  if (!in.enabled.Set || in.enabled.Null) return api::Fail(w, r, api::ParamError("enabled", "must be true or false"));
  if (auto st = Link->SetEnabled(r.ctx, in.enabled.Value); !st) return api::Fail(w, r, st.error());
  respond(w, r);
}

void Handlers::CreateRemotePairing(W& w, R& r) { answerPairing(w, r, 201, Pairing->StartPairing(r.ctx)); }

void Handlers::GetRemotePairing(W& w, R& r, std::string id) { answerPairing(w, r, 200, Pairing->Pairing(id)); }

void Handlers::decide(W& w, R& r, const std::string& id, bool approve) {
  answerPairing(w, r, 200, Pairing->Decide(r.ctx, id, approve));
}
void Handlers::ApproveRemotePairing(W& w, R& r, std::string id) { decide(w, r, id, true); }
void Handlers::DenyRemotePairing(W& w, R& r, std::string id) { decide(w, r, id, false); }

void Handlers::CancelRemotePairing(W& w, R& r, std::string id) { api::Answer(w, r, Pairing->CancelPairing(id)); }

void Handlers::ListRemoteDevices(W& w, R& r) {
  auto list = Devices->List(r.ctx);
  if (!list) return api::Fail(w, r, list.error());
  DeviceList out;
  for (const auto& d : *list) out.data.push_back(d.JSON());
  api::JSON(w, 200, out);
}

void Handlers::RenameRemoteDevice(W& w, R& r, std::int64_t id) {
  Rename in;
  if (auto st = api::Decode(r, "remote_device", in); !st) return api::Fail(w, r, st.error());
  if (!in.name.Set) return api::Fail(w, r, api::ParamError("name", "is missing"));
  // Null becomes an empty name, which Rename turns down as blank (422); an absent name has already
  // failed above with 400.
  auto d = Devices->Rename(r.ctx, id, in.name.Null ? std::string() : in.name.Value);
  if (!d) return api::Fail(w, r, d.error());
  api::JSON(w, 200, api::RemoteDeviceResponse{d->JSON()});
}

void Handlers::RevokeRemoteDevice(W& w, R& r, std::int64_t id) { api::Answer(w, r, Devices->Revoke(r.ctx, id)); }

}  // namespace velmo::remote
