/*
 * Runs the owner's side of pairing and the device exchange against each other over TLS connections
 * made in the test. The fixture's start turns Remote on and opens a pairing, connect serves one
 * device in a thread of its own, and proved takes that device as far as the server's proof. The
 * tests then decide, cancel, fail or expire the pairing, and check the device's answer, the
 * pairing's status, the stored rows and the messages the recording relay received. The store's
 * clock moves when a test advances it, while the exchange's waits run in real time.
 */
#include <thread>

#include "api/errors.hpp"
#include "base/encoding.hpp"
#include "remote/fixture_test.hpp"
#include "remote/pairing.hpp"
#include "remote/tlspair_test.hpp"
#include "valid/valid.hpp"

namespace velmo::remote {
namespace {

using testing::RecordingRelay;
using testing::SslConn;

struct Lines final : log::Output {
  std::mutex mu;
  std::string text;
  void Write(std::string_view line) override {
    // Exchange threads write log lines while the test's own thread is running, so the text needs a
    // lock.
    std::lock_guard lock(mu);
    text += line;
  }
};

std::string apiMessage(const velmo::Error& e) {
  auto a = api::AsError(e);
  return a ? std::to_string(a->Status) + " " + a->Message : e.Text();
}

class PairingTest : public testing::RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the lines below could use a store that was not made.
    if (HasFatalFailure()) return;
    pairings_.emplace(*db_, *sealer_, log::Logger(lines_, log::Format::Text));
    pairings_->relay = &relay_;
    pairings_->relayBase = "https://relay.example";
    pairings_->handshake = std::chrono::seconds(5);
  }

  // Remote on with an identity; the pairing started.
  PairingView start() {
    route_ = identity();
    // The certificate is read back after identity() has stored it. connect needs it for the
    // server's end of the TLS connection, and the tests for the fingerprint they expect.
    hook([&](db::Tx& tx) -> velmo::Status {
      server_ = *TRY(loadState(tx, *sealer_)).Cert;
      return {};
    });
    auto v = pairings_->StartPairing(ctx_);
    EXPECT_TRUE(v) << v.error().Text();
    return *v;
  }

  // One device connection served by the exchange in a thread of its own.
  struct Session {
    Identity id;
    std::unique_ptr<SslConn> device, server;
    std::thread exchange;
    std::string exported;
    // Closing the device's end first makes an exchange that is still reading return, so the join
    // can't hang on it. The join must come before the members go: the thread uses server through a
    // raw pointer, and destroying a joinable std::thread ends the program.
    ~Session() {
      device->Close();
      if (exchange.joinable()) exchange.join();
    }
    void send(const std::string& line) { ASSERT_TRUE(device->Write(line + "\n")); }
    std::string read() { return device->ReadLine(); }
    // Waits for the exchange to end.
    void finish() {
      if (exchange.joinable()) exchange.join();
    }
  };
  std::unique_ptr<Session> connect(const Identity& device = testing::DeviceIdentity()) {
    auto tls = testing::Connect(server_, device);
    auto s = std::make_unique<Session>();
    s->id = device;
    s->device = std::move(tls.device);
    s->server = std::move(tls.server);
    // Keying material exported from TLS is the same at both ends of one connection and differs
    // between connections, so a proof made with it counts for this session alone.
    s->exported = *s->device->Export(kExporterLabel, 32);
    s->exchange = std::thread([this, srv = s->server.get()] { pairings_->pair(ctx_, *srv, route_, server_.der); });
    return s;
  }
  // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  std::string hello(const PairingView& v, Session& s, const std::string& name = "Anna's phone") {
    return R"({"v":1,"tag":")" + Tag(v.Code) + R"(","name":")" + name + R"(","proof":")" +
           Proof(v.Code, kDeviceRole, s.exported) + R"("})";
  }
  // Says the hello and waits for the server's proof.
  std::unique_ptr<Session> proved(const PairingView& v) {
    // Once the server's proof has been read, callers count on the pairing being in "confirm" with
    // the device's name set.
    auto s = connect();
    s->send(hello(v, *s));
    std::string line = s->read();
    EXPECT_EQ(line, R"({"type":"proof","proof":")" + Proof(v.Code, kServerRole, s->exported) + R"("})");
    return s;
  }
  // Asking is not passive: Pairing goes through view, which expires a pairing that is due and
  // sends its "unpair". An error comes back as text, such as "404 Not found." for a pairing that
  // was replaced or cancelled.
  std::string status(const PairingView& v) {
    auto got = pairings_->Pairing(v.ID);
    return got ? got->Status : apiMessage(got.error());
  }
  std::vector<std::string> sentKinds() {
    std::vector<std::string> out;
    // The opening {"type":" is 9 characters long, so the kind starts at index 9. For "pair" the
    // closing quote is at 13, which gives a length of 4.
    for (const auto& m : relay_.messages()) out.push_back(m.substr(9, m.find('"', 9) - 9));
    return out;
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  RecordingRelay relay_;
  // Declared after relay_, so it is destroyed first and its relay pointer stays valid for as long
  // as it lives.
  std::optional<Pairings> pairings_;
  std::string route_;
  Identity server_;
};

TEST_F(PairingTest, StartNeedsRemoteOnTokensAndRoom) {
  identity(false);
  auto off = pairings_->StartPairing(ctx_);
  ASSERT_FALSE(off);
  EXPECT_EQ(apiMessage(off.error()), "422 Turn on Remote to pair a device.");
  EXPECT_EQ(api::AsError(off.error())->Details["base"], std::vector<std::string>{"Turn on Remote to pair a device"});

  PairingView first = start();
  pairings_->tokensAllowed = [](db::Tx&) -> velmo::Status {
    valid::Errors errs;
    errs.Add("password", "isn't set yet");
    return errs.Err();
  };
  auto notYet = pairings_->StartPairing(ctx_);
  ASSERT_FALSE(notYet);
  EXPECT_EQ(apiMessage(notYet.error()), "422 Password isn't set yet.");
  // StartPairing asks tokensAllowed before it looks at the device count, so this hook has to go
  // for the limit to be reached.
  pairings_->tokensAllowed = nullptr;

  for (int i = 0; i < 10; ++i) add(route_, "Device", key(i));
  auto full = pairings_->StartPairing(ctx_);
  ASSERT_FALSE(full);
  EXPECT_EQ(apiMessage(full.error()), "422 You can pair up to 10 devices. Revoke one to pair another.");
  // The pairing that was current is left as it was.
  EXPECT_EQ(status(first), "waiting");
}

TEST_F(PairingTest, ANewPairingReplacesTheCurrentOne) {
  PairingView first = start();
  EXPECT_EQ(first.Status, "waiting");
  // 16 code characters and three "-" make 19.
  EXPECT_EQ(first.Code.size(), 19u);
  EXPECT_EQ(first.ID.size(), 22u);
  EXPECT_EQ(first.ExpiresAt, db::Time(api::testing::kStart) + std::chrono::minutes(5));
  EXPECT_EQ(first.Link, "velmo-remote:pair?code=" + first.Code + "&key=" + Fingerprint(server_.der) +
                            "&relay=https%3A%2F%2Frelay.example&v=1");
  auto second = pairings_->StartPairing(ctx_);
  ASSERT_TRUE(second);
  EXPECT_EQ(status(first), "404 Not found.");
  // Starting the second pairing cancels the first, so its "unpair" comes before the new "pair".
  // Both expiry times are equal because the store's clock hasn't moved.
  EXPECT_EQ(relay_.messages(),
            (std::vector<std::string>{
                R"({"type":"pair","tag":")" + Tag(first.Code) + R"(","expires_at":1804680300000})",
                R"({"type":"unpair","tag":")" + Tag(first.Code) + R"("})",
                R"({"type":"pair","tag":")" + Tag(second->Code) + R"(","expires_at":1804680300000})"}));
}

TEST_F(PairingTest, LinkLeavesOutAMissingKey) {
  // Remote is switched on without an identity being made, so the state has no certificate to take
  // a key from.
  hook([](db::Tx& tx) { return saveEnabled(tx, true); });
  auto v = pairings_->StartPairing(ctx_);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Link, "velmo-remote:pair?code=" + v->Code + "&relay=https%3A%2F%2Frelay.example&v=1");
}

TEST_F(PairingTest, ViewingAfterFiveMinutesExpiresOnce) {
  PairingView v = start();
  // One millisecond before the end the pairing still waits; the next advance reaches its expiry
  // time exactly, and that already counts as expired.
  advance(5 * 60 * 1000 - 1);
  EXPECT_EQ(status(v), "waiting");
  advance(1);
  EXPECT_EQ(status(v), "expired");
  EXPECT_EQ(status(v), "expired");
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"pair", "unpair"}));
  EXPECT_FALSE(pairings_->livePairing(Tag(v.Code)));
}

TEST_F(PairingTest, DecidingNeedsADeviceThatProved) {
  PairingView v = start();
  // The pairing is still "waiting", so Decide fails at once and doesn't block for a device.
  auto early = pairings_->Decide(ctx_, v.ID, true);
  ASSERT_FALSE(early);
  EXPECT_EQ(apiMessage(early.error()), "422 No device is waiting for an answer.");
  auto unknown = pairings_->Decide(ctx_, "other", true);
  EXPECT_EQ(apiMessage(unknown.error()), "404 Not found.");
  ASSERT_TRUE(pairings_->CancelPairing(v.ID));
  EXPECT_EQ(status(v), "404 Not found.");
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"pair", "unpair"}));
  EXPECT_EQ(apiMessage(pairings_->CancelPairing(v.ID).error()), "404 Not found.");
}

TEST_F(PairingTest, ApprovedDeviceGetsItsSecretsAndIsRecorded) {
  PairingView v = start();
  auto s = proved(v);
  auto confirm = pairings_->Pairing(v.ID);
  EXPECT_EQ(confirm->Status, "confirm");
  EXPECT_EQ(confirm->DeviceName, "Anna's phone");
  EXPECT_FALSE(confirm->Paired);

  auto decided = pairings_->Decide(ctx_, v.ID, true);
  ASSERT_TRUE(decided) << decided.error().Text();
  EXPECT_EQ(decided->Status, "approved");
  ASSERT_TRUE(decided->Paired);
  EXPECT_EQ(decided->Paired->Name, "Anna's phone");

  // Decide returning means the pairing has ended; the device's line is read from its own end of
  // the connection.
  std::string line = s->read();
  auto member = [&](const std::string& name) { return api::testing::StoreTest::member(line, name); };
  EXPECT_TRUE(line.starts_with(R"({"type":"approved","token":"vw_)")) << line;
  EXPECT_NE(line.find(R"("device_id":)" + std::to_string(decided->Paired->ID) + ","), std::string::npos) << line;
  EXPECT_EQ(member("route"), route_);
  EXPECT_EQ(member("route").size(), 22u);
  EXPECT_EQ(member("velmo_key"), Fingerprint(server_.der));
  // 43 characters are what 32 bytes take in unpadded base64url.
  EXPECT_EQ(member("relay_pass").size(), 43u);
  // Joins the exchange, so whatever it still does after its answer is over before the rows and
  // relay messages are checked.
  s->finish();

  // The store holds the hash of the pass's text; the pass itself appears in the device's answer.
  EXPECT_EQ(one<std::string>("SELECT pass_hash FROM remote_devices"), PassHash(member("relay_pass")));
  EXPECT_EQ(one<std::string>("SELECT key_fingerprint FROM remote_devices"), Fingerprint(s->id.der));
  EXPECT_EQ(one<std::int64_t>("SELECT last_seen_at FROM remote_devices"), api::testing::kStart);
  EXPECT_EQ(one<std::string>("SELECT kind FROM api_tokens WHERE revoked_at IS NULL"), "remote");
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"pair", "unpair"}));
  EXPECT_EQ(relay_.syncs, 1);
  // The pairing is still current but its status is "approved", so a second decision is refused and
  // changes nothing.
  auto again = pairings_->Decide(ctx_, v.ID, false);
  EXPECT_EQ(apiMessage(again.error()), "422 No device is waiting for an answer.");
}

TEST_F(PairingTest, HellosThatDoNotCount) {
  PairingView v = start();
  // A hello in the wrong form is refused, one without a tag matches no pairing and is told
  // "expired", and a 5000-character line gets no answer at all. The empty string stands for a
  // connection that closed without a line.
  struct Case {
    std::string line, answer;
  } cases[] = {
      {R"({"v":2,"tag":"x","proof":"y"})", R"({"type":"refused"})"},
      {R"({"tag":"x","proof":"y"})", R"({"type":"refused"})"},
      {R"({"v":"1"})", R"({"type":"refused"})"},
      {R"(["v",1])", R"({"type":"refused"})"},
      {"not json", R"({"type":"refused"})"},
      {R"({"v":1,"name":"Phone","proof":"y"})", R"({"type":"expired"})"},
      {R"({"v":1,"tag":")" + Tag(v.Code) + R"(","name":"Phone"})", R"({"type":"refused"})"},  // no proof
      {std::string(5000, ' '), ""},
  };
  for (const auto& c : cases) {
    auto s = connect();
    s->send(c.line);
    EXPECT_EQ(s->read(), c.answer) << c.line.substr(0, 60);
    EXPECT_EQ(s->read(), "") << "the connection ends after the answer";
  }
  // Only the hello without a proof counted as a wrong proof.
  EXPECT_EQ(status(v), "waiting");
  // Reading failures without the lock is fine here: each session was destroyed at the end of its
  // turn, which joined its exchange thread.
  EXPECT_EQ(pairings_->livePairing(Tag(v.Code))->failures, 1);
}

TEST_F(PairingTest, NoHelloInTimeClosesWithoutAnAnswer) {
  PairingView v = start();
  // Set before connect, because the exchange thread reads it once it has started.
  pairings_->handshake = std::chrono::milliseconds(200);
  auto s = connect();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(s->read(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(status(v), "waiting");
}

TEST_F(PairingTest, TheFifthWrongProofEndsThePairing) {
  PairingView v = start();
  auto waiting = connect();  // opened before the failures, proves afterwards
  for (int i = 0; i < 5; ++i) {
    auto s = connect();
    s->send(R"({"v":1,"tag":")" + Tag(v.Code) + R"(","proof":"wrong"})");
    EXPECT_EQ(s->read(), R"({"type":"refused"})");
    // The join makes sure this failure has been recorded before the status is read. The first four
    // leave the pairing waiting, and the fifth, at i == 4, ends it.
    s->finish();
    EXPECT_EQ(status(v), i < 4 ? "waiting" : "failed");
  }
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"pair", "unpair"}));
  // This proof is correct, but the pairing is no longer live, so a connection opened earlier gives
  // no way round the limit.
  waiting->send(hello(v, *waiting));
  EXPECT_EQ(waiting->read(), R"({"type":"expired"})");
}

TEST_F(PairingTest, AThousandGuessesEndInBoundedTime) {
  PairingView v = start();
  auto began = std::chrono::steady_clock::now();
  int refused = 0, expired = 0;
  Identity device = testing::DeviceIdentity();
  for (int i = 0; i < 1000; ++i) {
    auto s = connect(device);
    // A guess carries the right tag and a proof made from another code. With 32 letters in 16
    // places there are 2^80 codes, so hitting the real one by chance can be ruled out.
    std::string guess = NewCode();
    s->send(R"({"v":1,"tag":")" + Tag(v.Code) + R"(","proof":")" + Proof(guess, kDeviceRole, s->exported) + R"("})");
    std::string line = s->read();
    refused += line == R"({"type":"refused"})";
    expired += line == R"({"type":"expired"})";
  }
  // Five guesses are judged and counted; the 995 after them find no live pairing, which is why the
  // answer changes to "expired".
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(expired, 995);
  EXPECT_EQ(status(v), "failed");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(120));
}

TEST_F(PairingTest, OnlyTheFirstOfTwoDevicesGetsToConfirm) {
  PairingView v = start();
  // The second device connects first but says its hello last: proving decides who gets to confirm,
  // not connecting.
  auto second = connect();
  auto first = proved(v);
  second->send(hello(v, *second, "Other"));
  EXPECT_EQ(second->read(), R"({"type":"expired"})");
  EXPECT_EQ(pairings_->Pairing(v.ID)->DeviceName, "Anna's phone");
}

TEST_F(PairingTest, EndingsWhileTheOwnerDecides) {
  struct Case {
    std::string name, device, status;
    std::function<void(const PairingView&, Session&)> act;
  } cases[] = {
      {"denied", R"({"type":"denied"})", "denied",
       [this](const PairingView& v, Session&) {
         auto d = pairings_->Decide(ctx_, v.ID, false);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->Status, "denied");
       }},
      {"device speaks", "", "failed", [](const PairingView&, Session& s) { s.send("{}"); }},
      {"device hangs up", "", "failed",
       [](const PairingView&, Session& s) { s.device->Close(); }},
      {"relay down at approval", R"({"type":"refused"})", "failed",
       [this](const PairingView& v, Session&) {
         relay_.up = false;
         auto d = pairings_->Decide(ctx_, v.ID, true);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->Status, "failed");
         EXPECT_FALSE(d->Paired);
       }},
      {"tokens not allowed", R"({"type":"refused"})", "failed",
       [this](const PairingView& v, Session&) {
         pairings_->tokensAllowed = [](db::Tx&) -> velmo::Status { return Fail("isn't set yet"); };
         auto d = pairings_->Decide(ctx_, v.ID, true);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->Status, "failed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave the relay down or tokens forbidden, and either would spoil the next
    // start or approval.
    relay_.up = true;
    pairings_->tokensAllowed = nullptr;
    PairingView v = start();
    auto s = proved(v);
    // In the failing approvals Decide still succeeds: it returns the view of a pairing that ended
    // as "failed", not an error.
    c.act(v, *s);
    s->finish();
    if (!c.device.empty()) { EXPECT_EQ(s->read(), c.device); }
    EXPECT_EQ(status(v), c.status);
    // A failed approval must leave neither a device nor a usable token behind. The query for
    // tokens skips revoked ones, so one that was made and then revoked passes.
    EXPECT_EQ(count("SELECT count(*) FROM remote_devices"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM api_tokens WHERE revoked_at IS NULL"), 0);
  }
  EXPECT_NE(lines_->text.find("remote: pairing a device"), std::string::npos);
}

TEST_F(PairingTest, ExpiryAndCancelWhileWaiting) {
  PairingView v = start();
  // The store's clock stops 300 ms short of the expiry, so expireIfDue can't be what ends this
  // pairing. The exchange's timer does, after that much real time, and the test expects no
  // "unpair" from it.
  advance(5 * 60 * 1000 - 300);
  auto s = proved(v);
  s->finish();  // the exchange's own timer
  EXPECT_EQ(s->read(), R"({"type":"expired"})");
  EXPECT_EQ(status(v), "expired");
  EXPECT_EQ(sentKinds(), (std::vector<std::string>{"pair"}));

  PairingView w = *pairings_->StartPairing(ctx_);
  auto t = proved(w);
  pairings_->cancelPairing();
  t->finish();
  std::string answer = t->read();
  // cancelPairing stores a refusal and ends the pairing in two separate locked steps. The exchange
  // may wake between them and say "denied", or after both and say "expired".
  EXPECT_TRUE(answer == R"({"type":"denied"})" || answer == R"({"type":"expired"})") << answer;
  EXPECT_EQ(status(w), "404 Not found.");
}

TEST_F(PairingTest, DecideEndsWithTheOwnersRequest) {
  PairingView v = start();
  // A device in "confirm" whose exchange never takes the decision.
  auto p = pairings_->livePairing(Tag(v.Code));
  {
    std::lock_guard lock(p->mu);
    // The status is set by hand with no exchange behind it, so Decide stays in its wait until the
    // context is cancelled or someone ends the pairing.
    p->status = "confirm";
  }
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread stop([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto gone = pairings_->Decide(ctx, v.ID, true);
  stop.join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrCanceled()));
  // The first decision stays in the slot; a later one is dropped.
  std::thread end([p] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p->end("denied");
  });
  // The refusal is dropped because the slot still holds the approval from the cancelled call.
  // "denied" comes from the end() in the thread above, not from this argument.
  auto second = pairings_->Decide(ctx_, v.ID, false);
  end.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, "denied");
  EXPECT_EQ(p->decision, std::optional<bool>(true));
}

}  // namespace
}  // namespace velmo::remote
