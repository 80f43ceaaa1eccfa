// The relay connection, pairing and the stored state together: a device
// pairs through the relay and then reaches the relayed server with its key.
#include <future>

#include <fmt/format.h>

#include "auth/auth.hpp"

#include "remote/fakerelay_test.hpp"
#include "remote/fixture_test.hpp"
#include "remote/pairing.hpp"
#include "remote/store.hpp"

namespace velmo::remote {
namespace {

using namespace std::chrono_literals;

// Joins a real Service and real Pairings through a fake relay, with the service on its own thread.
// Both are fully wired in SetUp, before a test starts that thread.
class JoinTest : public testing::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    if (HasFatalFailure()) return;
    svc_.emplace(std::make_shared<StateStore>(*db_, *sealer_), log::Logger(), &kivo_, relay_.Base());
    pairings_.emplace(*db_, *sealer_, log::Logger());
    pairings_->relay = &*svc_;
    // The pairings take their base address from the service, so svc_ has to be built first.
    pairings_->relayBase = svc_->relay();
    pairings_->handshake = 5s;
    svc_->pairing = &*pairings_;
    // Echoes the token id, remote address and path, so a test can see as whom the server took the
    // caller.
    svc_->Handler = [](http::ResponseWriter& w, http::Request& r) {
      std::string body = fmt::format("{} {} {}", auth::RemoteToken(r.ctx), r.remote_addr, r.path);
      w.header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(200);
      (void)w.Write(body);
    };
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }
  // The order matters: cancel, drop the streams, then join. The thread uses svc_, pairings_ and
  // the database, so it must end before the base class tears down, and destroying a joinable
  // std::thread would terminate the program.
  void TearDown() override {
    cancel_();
    relay_.DropStreams();
    if (run_.joinable()) run_.join();
    RemoteTest::TearDown();
  }

  testing::FakeKivo kivo_;
  testing::FakeRelay relay_;
  std::optional<Service> svc_;
  std::optional<Pairings> pairings_;
  Context ctx_;
  Cancel cancel_;
  std::thread run_;
};

TEST_F(JoinTest, ADevicePairsThroughTheRelayAndThenReachesTheServer) {
  identity();
  run_ = std::thread([this] { svc_->Run(ctx_); });
  ASSERT_TRUE(relay_.WaitControl());
  // Takes the list sent at the session's start, so that the wait for "passes" after the approval
  // gets the new list.
  ASSERT_TRUE(relay_.NextOf("passes"));

  auto v = pairings_->StartPairing(Context());
  ASSERT_TRUE(v) << v.error().Text();
  auto pair = relay_.NextOf("pair");
  ASSERT_TRUE(pair);
  // The relay is given the tag derived from the code, which the device repeats in its first line.
  EXPECT_EQ(pair->at("tag").as_string(), Tag(v->Code));

  auto phone = testing::SelfSigned("phone");
  // ALPN names carry a length byte in front: \x0c is 12, the length of "velmo-pair/1".
  testing::DeviceClient d(relay_.Announce("pair"), phone, std::string_view("\x0cvelmo-pair/1"));
  ASSERT_TRUE(d.Connected());
  // Both ends derive the same bytes from this TLS connection, so a proof made from them does not
  // fit another connection.
  std::string exported = d.Export(kExporterLabel, 32);
  ASSERT_TRUE(d.Send(R"({"v":1,"tag":")" + Tag(v->Code) + R"(","name":"Phone","proof":")" +
                     Proof(v->Code, kDeviceRole, exported) + "\"}\n"));
  EXPECT_EQ(d.ReadLine(), R"({"type":"proof","proof":")" + Proof(v->Code, kServerRole, exported) + R"("})");
  // Decide runs on a second thread so that this one can read the approval line meanwhile.
  auto decided = std::async(std::launch::async, [&] { return pairings_->Decide(Context(), v->ID, true); });
  std::string approved = d.ReadLine();
  EXPECT_TRUE(approved.starts_with(R"({"type":"approved","token":"vw_)")) << approved;
  auto view = decided.get();
  ASSERT_TRUE(view) << view.error().Text();
  ASSERT_TRUE(view->Paired);
  EXPECT_EQ(view->Paired->Fingerprint, phone.fingerprint);
  auto passes = relay_.NextOf("passes");
  ASSERT_TRUE(passes);
  EXPECT_EQ(passes->at("passes").as_array().size(), 1u);

  // The same certificate now serves as the login: the echoed token id and device number must be
  // those of the pairing just made.
  testing::DeviceClient paired(relay_.Announce(), phone);
  EXPECT_TRUE(paired.Get("/api/v1/me").ends_with(
      fmt::format("{} remote-device-{} /api/v1/me", view->Paired->TokenID, view->Paired->ID)));
  testing::DeviceClient stranger(relay_.Announce(), testing::SelfSigned("stranger"));
  EXPECT_EQ(stranger.Get("/api/v1/me"), "") << "an unknown key is refused";
}

}  // namespace
}  // namespace velmo::remote
