/*
 * Calls the handlers directly, with real pairing and device objects over a test database, and
 * checks status codes and JSON bodies. The relay behind them is either a real service that is
 * never run, so that switching has its full effect, or a recorder whose status a test sets by
 * hand. Tests start on the service and change over through use().
 */
#include "remote/handlers.hpp"

#include "remote/fixture_test.hpp"
#include "remote/relay.hpp"
#include "remote/store.hpp"

namespace velmo::remote {
namespace {

using testing::RecordingRelay;

// Wires the handlers the way the program needs them. Members are destroyed in reverse order, so
// service_ goes before the pairings_ it points to.
class HandlersTest : public testing::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    if (HasFatalFailure()) return;
    pairings_.emplace(*db_, *sealer_, log::Logger());
    devices_.emplace(*db_);
    // The relay service, never run: no control connection is up.
    service_.emplace(std::make_shared<StateStore>(*db_, *sealer_), log::Logger(), nullptr, "https://relay.example");
    // Service and pairings refer to each other, so this link can be set only once both exist.
    // Through it, turning Remote off reaches the pairing in progress.
    service_->pairing = &*pairings_;
    use(&*service_);
    h_.DB = db_.get();
    h_.Sealer = &*sealer_;
    h_.Pairing = &*pairings_;
    h_.Devices = &*devices_;
    pairings_->relayBase = "https://relay.example";
  }
  // Moves handlers, pairings and devices together; if one kept the old relay, a test would read
  // its status from one object while revocations went to another.
  void use(Relay* r) {
    h_.Link = r;
    pairings_->relay = r;
    devices_->relay = r;
  }

  // P holds the path parameters that follow w and r. Callers may have to name it: a literal such
  // as "x" would be deduced as const char*, which conflicts with the handler's std::string.
  template <class... P>
  api::testing::Answer op(std::string method, std::string target, std::string body,
                          void (Handlers::*fn)(http::ResponseWriter&, http::Request&, P...), P... args) {
    return call(std::move(method), std::move(target), std::move(body),
                [&](auto& w, auto& r) { (h_.*fn)(w, r, args...); });
  }
  api::testing::Answer get() { return op("GET", "/api/v1/remote", "", &Handlers::GetRemote); }
  api::testing::Answer patch(std::string body) {
    return op("PATCH", "/api/v1/remote", std::move(body), &Handlers::UpdateRemote);
  }

  std::optional<Pairings> pairings_;
  std::optional<Devices> devices_;
  std::optional<Service> service_;
  RecordingRelay relay_;
  Handlers h_;
};

// Compares the whole body, so the key order, the explicit nulls and the final newline are all
// pinned.
TEST_F(HandlersTest, StatusOnAFreshDatabase) {
  auto a = get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"data":{"capped_until":null,"device_limit":10,"devices":0,"enabled":false,"status":"off",)"
            R"("unavailable_reason":null}})" "\n");
}

// The rows share one database and run in order, so each successful switch starts from the state
// the row before left. Bodies are accepted both bare and wrapped in "remote". Turned on, the
// status stays "connecting" because the service never runs.
TEST_F(HandlersTest, TurningOnAndOff) {
  struct Case {
    std::string body;
    int status;
    std::string has;
  } cases[] = {
      {R"({"enabled":null})", 400, R"({"error":{"code":"invalid_parameter","message":"enabled must be true or false.")"},
      {R"({"enabled":null,"other":1})", 400, R"("details":{"enabled":["must be true or false"]})"},
      {R"({"other":1})", 400, R"("details":{"enabled":["must be true or false"]})"},
      {"{}", 400, "invalid_parameter"},
      {R"({"enabled":"yes"})", 400, "invalid_parameter"},
      {R"({"enabled":true})", 200, R"("enabled":true,"status":"connecting")"},
      {R"({"remote":{"enabled":false}})", 200, R"("enabled":false,"status":"off")"},
      {R"({"remote":{"enabled":true}})", 200, R"("enabled":true,"status":"connecting")"},
  };
  for (const auto& c : cases) {
    auto a = patch(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_NE(a.body.find(c.has), std::string::npos) << c.body << " " << a.body;
  }
}

TEST_F(HandlersTest, StatusFollowsTheRelayOnlyWhileOn) {
  use(&relay_);
  identity(true);
  // The time is in milliseconds: 1806000000000 is 2027-03-25T18:40:00Z. It stays stored for all
  // rows, yet only the "capped" row may show it.
  hook([](db::Tx& tx) { return saveCapped(tx, db::Time(1806000000000)); });
  struct Case {
    bool enabled;
    ConnStatus conn;
    std::string want;
  } cases[] = {
      {false, {"connected", ""}, R"("capped_until":null,"device_limit":10,"devices":0,"enabled":false,"status":"off","unavailable_reason":null)"},
      {true, {"off", ""}, R"("capped_until":null,"device_limit":10,"devices":0,"enabled":true,"status":"connecting","unavailable_reason":null)"},
      {true, {"connected", ""}, R"("capped_until":null,"device_limit":10,"devices":0,"enabled":true,"status":"connected","unavailable_reason":null)"},
      {true, {"unavailable", "capped"}, R"("capped_until":"2027-03-25T18:40:00.000Z","device_limit":10,"devices":0,"enabled":true,"status":"unavailable","unavailable_reason":"capped")"},
      {true, {"unavailable", "unreachable"}, R"("capped_until":null,"device_limit":10,"devices":0,"enabled":true,"status":"unavailable","unavailable_reason":"unreachable")"},
  };
  for (const auto& c : cases) {
    // Written straight to the database, since the recorder's SetEnabled stores nothing.
    hook([&](db::Tx& tx) { return saveEnabled(tx, c.enabled); });
    relay_.status = c.conn;
    EXPECT_EQ(get().body, R"({"data":{)" + c.want + "}}\n");
  }
}

// Follows one pairing from refusal to cancellation, then a second one that the switch ends. It
// stays on the real service, as the recorder's SetEnabled would leave that second pairing alone.
TEST_F(HandlersTest, Pairings) {
  // No identity has been made yet and Remote is off, so the request is refused with 422.
  auto off = op("POST", "/api/v1/remote/pairings", "", &Handlers::CreateRemotePairing);
  EXPECT_EQ(off.status, 422);
  EXPECT_NE(off.body.find("Turn on Remote to pair a device."), std::string::npos);

  identity(true);
  auto made = op("POST", "/api/v1/remote/pairings", "", &Handlers::CreateRemotePairing);
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = member(made.body, "id");
  EXPECT_EQ(member(made.body, "status"), "waiting");
  EXPECT_EQ(member(made.body, "code").size(), 19u);
  EXPECT_TRUE(member(made.body, "link").starts_with("velmo-remote:pair?code="));
  EXPECT_NE(made.body.find(R"("device":null,"device_name":null)"), std::string::npos) << made.body;

  auto shown = op<std::string>("GET", "/api/v1/remote/pairings/" + id, "", &Handlers::GetRemotePairing, id);
  EXPECT_EQ(shown.status, 200);
  // Reading a pairing gives the same bytes as creating it, as nothing has happened to it in
  // between.
  EXPECT_EQ(shown.body, made.body);
  // The pairing exists but no device has come forward, hence 422; the unknown id "x" below gives
  // 404 instead.
  auto early = op<std::string>("POST", "/api/v1/remote/pairings/" + id + "/approve", "",
                               &Handlers::ApproveRemotePairing, id);
  EXPECT_EQ(early.status, 422);
  EXPECT_NE(early.body.find("No device is waiting for an answer."), std::string::npos);
  auto denied = op<std::string>("POST", "/api/v1/remote/pairings/x/deny", "", &Handlers::DenyRemotePairing, "x");
  EXPECT_EQ(denied.status, 404);

  auto gone = op<std::string>("DELETE", "/api/v1/remote/pairings/" + id, "", &Handlers::CancelRemotePairing, id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // A cancelled pairing is no longer found, rather than shown with a final status.
  EXPECT_EQ(op<std::string>("GET", "/api/v1/remote/pairings/" + id, "", &Handlers::GetRemotePairing, id).status, 404);

  // Turning Remote off ends the current pairing.
  auto next = op("POST", "/api/v1/remote/pairings", "", &Handlers::CreateRemotePairing);
  std::string nextID = member(next.body, "id");
  ASSERT_EQ(patch(R"({"enabled":false})").status, 200);
  EXPECT_EQ(op<std::string>("GET", "/api/v1/remote/pairings/" + nextID, "", &Handlers::GetRemotePairing, nextID).status,
            404);
}

// Takes two devices through listing, renaming and revoking. The recorder is in use so that the
// effects of a revocation on the relay can be counted.
TEST_F(HandlersTest, Devices) {
  use(&relay_);
  auto list = [&] { return op("GET", "/api/v1/remote/devices", "", &Handlers::ListRemoteDevices); };
  EXPECT_EQ(list().body, R"({"data":[]})" "\n");
  std::string route = identity();
  // add() writes through the database and bypasses the relay, so it adds nothing to the recorder's
  // counts checked at the end.
  Added a = add(route, "Phone", key(1));
  add(route, "Tablet", key(2));
  EXPECT_EQ(list().body, R"({"data":[{"created_at":"2027-03-10T12:00:00.000Z","id":)" + std::to_string(a.device.ID) +
                             R"(,"last_seen_at":null,"name":"Phone"},{"created_at":"2027-03-10T12:00:00.000Z","id":)" +
                             std::to_string(a.device.ID + 1) + R"(,"last_seen_at":null,"name":"Tablet"}]})" "\n");
  EXPECT_NE(get().body.find(R"("devices":2)"), std::string::npos);

  auto rename = [&](std::string body, std::int64_t id) {
    return op<std::int64_t>("PATCH", "/api/v1/remote/devices/" + std::to_string(id), std::move(body),
                            &Handlers::RenameRemoteDevice, id);
  };
  // Outer spaces are dropped and inner runs shrink to one: "  My   old phone  " becomes "My old
  // phone".
  auto renamed = rename(R"({"remote_device":{"name":"  My   old phone  "}})", a.device.ID);
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(member(renamed.body, "name"), "My old phone");
  auto missing = rename(R"({"nom":"x"})", a.device.ID);
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find(R"("message":"name is missing.")"), std::string::npos) << missing.body;
  // Null is a name that was given but blank, so it fails with 422, unlike the missing field above
  // with 400.
  auto null = rename(R"({"name":null})", a.device.ID);
  EXPECT_EQ(null.status, 422);
  EXPECT_NE(null.body.find("Name can't be blank."), std::string::npos) << null.body;
  // The name is valid here, so the 404 comes from the unknown id alone.
  EXPECT_EQ(rename(R"({"name":"x"})", 999).status, 404);

  auto revoke = [&](std::int64_t id) {
    return op<std::int64_t>("DELETE", "/api/v1/remote/devices/" + std::to_string(id), "",
                            &Handlers::RevokeRemoteDevice, id);
  };
  EXPECT_EQ(revoke(a.device.ID).status, 204);
  EXPECT_EQ(list().body.find(R"("name":"My old phone")"), std::string::npos);
  // One revocation closes that device's connections, sends the pass list once and revokes a single
  // token, though two devices were added. The rename before it sent no list, or syncs would be 2.
  EXPECT_EQ(relay_.closed, std::vector<std::int64_t>{a.device.ID});
  EXPECT_EQ(relay_.syncs, 1);
  EXPECT_EQ(count("SELECT count(*) FROM api_tokens WHERE revoked_at IS NOT NULL"), 1);
  // Revoking is not idempotent in its answer: the second call finds no device and gives 404, not
  // 204.
  EXPECT_EQ(revoke(a.device.ID).status, 404);
}

}  // namespace
}  // namespace velmo::remote
