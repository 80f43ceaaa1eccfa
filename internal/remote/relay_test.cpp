/*
 * Runs the remote service against a fake relay, an in-memory store and a fake token source, and
 * checks what each side sees. Harness owns these parts and runs the service on its own thread; a
 * test fills the store, starts the thread, waits for the control connection, then scripts the
 * relay or announces streams that it drives as a device. Bridge lets curl take the device's place
 * where real HTTP/2 is wanted. The service works on other threads, so effects that arrive later
 * are polled for with eventually, while checks made without it assert that the effect is already
 * there when the call returns. Fields of the service are set before Start, because its thread
 * reads them from then on.
 */
#include "remote/relay.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <poll.h>

#include <fstream>
#include <future>
#include <latch>

#include "auth/auth.hpp"
#include "remote/fakerelay_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::remote {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace json = boost::json;

// Polls about every 10 ms, so a condition that soon holds costs little and the full wait is spent
// on failures. The condition runs on the test's thread and must take whatever lock guards the data
// it reads.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds wait = 5s) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline: a condition that came true during the last sleep still
  // counts, and with a wait of zero it is tried once.
  return f();
}

// The order of the members matters. The service is built from the store, the log output, the
// address of kivo and the relay's base address, so these come before it and are destroyed after
// it.
struct Harness {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  FakeKivo kivo;
  FakeRelay relay;
  std::shared_ptr<log::MemoryOutput> out = std::make_shared<log::MemoryOutput>();
  Service svc{store, log::Logger(out, log::Format::Json, log::Level::Debug), &kivo, relay.Base()};
  Context ctx;
  Cancel cancel;
  std::thread run;

  explicit Harness(bool enabled = true) {
    // Stored before the thread exists, so the first load of the state already sees it.
    store->state.Enabled = enabled;
    // The answer names what the request carried through the relay.
    svc.Handler = [](http::ResponseWriter& w, http::Request& r) {
      // For the device paired as (7, 70) asking for /api/v1/me the body is "70 remote-device-7
      // /api/v1/me": the token id, the address the service gave the request, and the path.
      std::string body = fmt::format("{} {} {}", auth::RemoteToken(r.ctx), r.remote_addr, r.path);
      // The length marks where the answer ends, so an HTTP/1.1 connection can stay open for a
      // second request.
      w.header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(200);
      (void)w.Write(body);
    };
    std::tie(ctx, cancel) = WithCancel(Context());
  }
  // Call it once at most: assigning to a std::thread that is still joinable terminates the
  // program.
  void Start() {
    run = std::thread([this] { svc.Run(ctx); });
  }
  // A new identity with the device of this fingerprint paired as (7, 70),
  // then the service running; true once the relay holds its control
  // connection.
  bool ServeDevice(const std::string& fingerprint) {
    // The identity comes first because making one removes the paired devices; in the other order
    // the device would be gone before it connects.
    if (!store->NewIdentity(Context())) return false;
    store->Pair(7, 70, fingerprint);
    Start();
    return relay.WaitControl().has_value();
  }
  // Ends the context, then cuts the relayed streams, then waits for Run, all while the members
  // that Run uses still exist. A test that never started the thread, or has joined it itself,
  // leaves nothing to join here.
  ~Harness() {
    cancel();
    relay.DropStreams();
    if (run.joinable()) run.join();
  }
  // Matches a part of a line, since each line is a whole JSON record with more in it than the
  // message.
  bool Logged(std::string_view text) {
    for (auto& l : out->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// A trailing slash of the base is dropped, https becomes wss and http becomes ws, and wss stays.
// Query values are form-encoded: "r+1" is sent as "r%2B1", as a bare plus would be read back as a
// space, and "s 2" as "s+2".
TEST(Service, AddressesOfTheRelay) {
  struct Case {
    std::string base, control, accept;
  } cases[] = {
      {"https://relay.example/", "wss://relay.example/v1/serve?route=r%2B1", "wss://relay.example/v1/accept?route=r%2B1&stream=s+2"},
      {"https://relay.example", "wss://relay.example/v1/serve?route=r%2B1", "wss://relay.example/v1/accept?route=r%2B1&stream=s+2"},
      {"http://127.0.0.1:9", "ws://127.0.0.1:9/v1/serve?route=r%2B1", "ws://127.0.0.1:9/v1/accept?route=r%2B1&stream=s+2"},
      {"wss://relay.example", "wss://relay.example/v1/serve?route=r%2B1", "wss://relay.example/v1/accept?route=r%2B1&stream=s+2"},
  };
  for (const auto& c : cases) {
    Service s(std::make_shared<MemStore>(), log::Logger(), nullptr, c.base);
    EXPECT_EQ(s.ControlURL("r+1"), c.control) << c.base;
    EXPECT_EQ(s.AcceptURL("r+1", "s 2"), c.accept) << c.base;
  }
}

TEST(Service, BackOffDoublesToFiveMinutes) {
  std::vector<long> waits;
  Duration d = 1s;
  // Each wait is recorded before the next is worked out, so the list starts with the initial 1 s.
  // Doubling 256 would give 512, which is cut to 300, and 300 then stays where it is.
  for (int i = 0; i < 11; ++i, d = Service::NextBackoff(d))
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  Timeouts t;
  // One hour is above the defaults of all three connection limits, so they all rise to it. The
  // lease stays at its 20 minutes although that is less, because it is an interval and not a limit
  // on waiting.
  Timeouts r = t.Relaxed(1h);
  EXPECT_EQ(r.Dial, 1h);
  EXPECT_EQ(r.Handshake, 1h);
  EXPECT_EQ(r.Header, 1h);
  EXPECT_EQ(r.Lease, t.Lease);
}

TEST(Service, DisabledMakesNoConnectionUntilEnabled) {
  Harness h(/*enabled=*/false);
  h.Start();
  // There is no event to wait for when nothing should happen, so the service gets some time in
  // which a wrong connection would show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.relay.Controls(), 0);
  EXPECT_EQ(h.svc.status(), (ConnStatus{"off", ""}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.svc.SetEnabled(Context(), true));
  ASSERT_TRUE(h.relay.WaitControl());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // at once, not after a back-off
}

// Follows one control connection from its upgrade request to a reset. The order of the messages is
// part of what is tested, so the steps can't be swapped freely.
TEST(Service, ASessionIntroducesItselfAndFollowsTheRelay) {
  // The pairer outlives the harness, whose threads call it until they end.
  struct OnePairing : Pairer {
    std::optional<std::string> Waiting() override { return R"({"type":"pair","tag":"t1","expires_at":5})"; }
    bool Live() override { return true; }
    void Exchange(const Context&, PairConn&, const std::string&, const std::string&) override {}
    void Cancel() override {}
  } pairing;
  Harness h;
  ASSERT_TRUE(h.store->NewIdentity(Context()));
  h.store->Pair(1, 11, "fp-a", "pass-a");
  h.store->Pair(2, 12, "fp-b");  // no pass: not listed
  h.store->Pair(3, 13, "fp-c", "pass-c");
  h.svc.pairing = &pairing;
  h.Start();
  auto req = h.relay.WaitControl();
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->starts_with("GET /v1/serve?route=route-1 HTTP/1.1")) << *req;
  EXPECT_EQ(Peer::Header(*req, "Authorization"), "Bearer tok-1");
  // The token is asked to outlast a lease: the default of 20 minutes plus 5 gives 25.
  EXPECT_EQ(h.kivo.asked.front(), 25min);

  // The pass list comes first and the waiting pairing second, both before the relay has said
  // anything. Until its "ready" arrives the status stays at "connecting", although the WebSocket
  // is open.
  auto passes = h.relay.Next();
  ASSERT_TRUE(passes);
  EXPECT_EQ(json::serialize(*passes), R"({"type":"passes","passes":["pass-a","pass-c"]})");
  auto pair = h.relay.Next();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->at("tag").as_string(), "t1");
  EXPECT_EQ(h.svc.status(), (ConnStatus{"connecting", ""}));

  // Frames that are not the relay's messages are ignored.
  h.relay.Say(std::string("\xff{not json"));
  h.relay.Say(R"({"type":"whatever"})");
  h.relay.Say(R"({"type":"ready","capped_until":null})");
  EXPECT_TRUE(eventually([&] { return h.svc.status() == ConnStatus{"connected", ""}; }));

  // A cap in the past still shows as capped, and is stored.
  h.relay.Say(R"({"type":"ready","capped_until":1000})");
  EXPECT_TRUE(eventually([&] { return h.svc.status() == ConnStatus{"unavailable", "capped"}; }));
  // Read without waiting once the status has changed, so the service has to store the cap before
  // it shows the new status. The same holds for the two later reads.
  EXPECT_EQ(h.store->Load(Context())->CappedUntil, FromUnixMillis(1000));
  // A "ready" that leaves the field out means the same as null: the stored cap is cleared as well
  // as the status.
  h.relay.Say(R"({"type":"ready"})");
  EXPECT_TRUE(eventually([&] { return h.svc.status() == ConnStatus{"connected", ""}; }));
  EXPECT_FALSE(h.store->Load(Context())->CappedUntil);
  // A cap can also arrive in the middle of a session, here with its time under "until" instead of
  // "capped_until".
  h.relay.Say(R"({"type":"capped","until":99999999999999})");
  EXPECT_TRUE(eventually([&] { return h.svc.status() == ConnStatus{"unavailable", "capped"}; }));
  EXPECT_EQ(h.store->Load(Context())->CappedUntil, FromUnixMillis(99999999999999));

  // A refusal on the open connection must hand back the token that was in use, and exactly once.
  h.relay.Say(R"({"type":"error","code":"lease_refused"})");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(h.kivo.mu);
    return h.kivo.refused == std::vector<std::string>{"tok-1"};
  }));

  // A reset while connected withdraws every pass.
  ASSERT_TRUE(h.svc.Reset(Context()));
  // The first list was taken from the relay above, so this one comes from the reset.
  auto empty = h.relay.NextOf("passes");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::serialize(*empty), R"({"type":"passes","passes":[]})");
}

TEST(Service, TheLeaseIsRenewedWithAFreshToken) {
  Harness h;
  // Short enough for a renewal to fall within the test; the default would take 20 minutes.
  h.svc.timeouts.Lease = 200ms;
  h.Start();
  ASSERT_TRUE(h.relay.WaitControl());
  {
    // Changed after the upgrade has used the first token. A lease message with "tok-2" therefore
    // shows that the renewal asks for a token again and does not repeat the one it connected with.
    std::lock_guard l(h.kivo.mu);
    h.kivo.token = "tok-2";
  }
  auto lease = h.relay.NextOf("lease");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->at("token").as_string(), "tok-2");
}

TEST(Service, RefusalsAtTheUpgrade) {
  {
    // 409: a new identity without the devices, and at once a new session.
    Harness h;
    ASSERT_TRUE(h.store->NewIdentity(Context()));
    h.store->Pair(1, 11, "fp-a", "pass-a");
    h.relay.answer = 409;
    h.Start();
    ASSERT_TRUE(eventually([&] { return h.store->identities >= 2; }));
    // The retry may come before or after this switch. If it comes before, it meets a second 409
    // and the next attempt follows the 1 s back-off, which the 3 s wait below allows for.
    h.relay.answer = 101;
    auto req = h.relay.WaitControl(3s);
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->starts_with("GET /v1/serve?route=route-")) << *req;
    // The new route's number depends on how many 409s were met, so the test rules out the old one
    // and names no other. The space after it keeps a route such as "route-10" from matching.
    EXPECT_EQ(req->find("route=route-1 "), std::string::npos);
    EXPECT_TRUE(h.store->devices.empty());
    EXPECT_TRUE(h.Logged("remote: another install holds this route"));
  }
  {
    // 401: the token is dropped; the relay is unreachable meanwhile.
    Harness h;
    h.relay.answer = 401;
    h.Start();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(h.kivo.mu);
      return !h.kivo.refused.empty();
    }));
    EXPECT_EQ(h.kivo.refused.front(), "tok-1");
    EXPECT_TRUE(eventually([&] { return h.svc.status() == ConnStatus{"unavailable", "unreachable"}; }));
    EXPECT_TRUE(eventually([&] { return h.Logged("remote: not connected to the relay"); }));
  }
}

// A relay that keeps answering 409: the new route is tried at once, and a
// second 409 is waited for like any failure instead of making identity after
// identity (each of which drops every paired device).
TEST(Service, ARouteThatStaysTakenIsWaitedFor) {
  Harness h;
  ASSERT_TRUE(h.store->NewIdentity(Context()));
  h.relay.answer = 409;
  h.svc.timeouts.Backoff = 1h;  // no further attempt before the test ends
  auto identities = [&] {
    std::lock_guard l(h.store->mu);
    return h.store->identities;
  };
  h.Start();
  // Stops at the logged failure, or as soon as there are more identities than expected, so a
  // service that loops fails quickly. The 10 minutes are spent only if neither happens.
  ASSERT_TRUE(eventually([&] { return h.Logged("remote: not connected to the relay") || identities() > 3; }, 10min));
  // One identity is made by the test, one after the first 409 and one after the second. The third
  // is not tried yet because the back-off is an hour, hence two requests.
  EXPECT_EQ(identities(), 3);
  EXPECT_EQ(h.relay.Requests().size(), 2u);
  EXPECT_TRUE(h.Logged("another install holds this route"));
}

TEST(Service, WithoutATokenTheRelayIsNotContacted) {
  Harness h;
  h.kivo.fail = true;
  h.Start();
  EXPECT_TRUE(eventually([&] { return h.svc.status() == ConnStatus{"unavailable", "unreachable"}; }));
  // Time for a request that should not come; the status alone would not show whether the relay had
  // been dialled.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(h.relay.Requests().empty());
}

TEST(Service, AControlConnectionThatDropsIsDialledAgain) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.relay.WaitControl());
  h.relay.Say(R"({"type":"ready"})");
  ASSERT_TRUE(eventually([&] { return h.svc.status() == ConnStatus{"connected", ""}; }));
  h.relay.DropControl();
  // Losing a connection that was ready shows as "connecting", whereas a refused upgrade or a
  // missing token shows as "unavailable".
  EXPECT_TRUE(eventually([&] { return h.svc.status() == ConnStatus{"connecting", ""}; }));
  EXPECT_TRUE(eventually([&] { return h.relay.Controls() == 2; }, 3s));  // after a wait of 1 s
}

TEST(Service, APokeStartsTheNextSessionAtOnce) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.relay.WaitControl());
  auto start = std::chrono::steady_clock::now();
  // Remote access is already on, yet the call still ends the running session and starts another.
  // The limit of 900 ms is below the first back-off of 1 s, so a session that waited would fail
  // the test.
  ASSERT_TRUE(h.svc.SetEnabled(Context(), true));
  EXPECT_TRUE(eventually([&] { return h.relay.Controls() == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(Service, SwitchingOffEndsDevicesAndTheControlConnection) {
  // The pairer outlives the harness, whose threads call it until they end.
  struct Counting : Pairer {
    std::atomic<int> cancelled{0};
    std::optional<std::string> Waiting() override { return std::nullopt; }
    bool Live() override { return false; }
    void Exchange(const Context&, PairConn&, const std::string&, const std::string&) override {}
    void Cancel() override { ++cancelled; }
  } pairing;
  Harness h;
  ASSERT_TRUE(h.store->NewIdentity(Context()));
  auto dev = SelfSigned("device");
  h.store->Pair(7, 70, dev.fingerprint);
  h.svc.pairing = &pairing;
  h.Start();
  ASSERT_TRUE(h.relay.WaitControl());
  DeviceClient d(h.relay.Announce(), dev);
  // A full request first, so that the device is connected and being served when remote access is
  // switched off.
  ASSERT_FALSE(d.Get("/api/v1/me").empty());
  ASSERT_TRUE(h.svc.SetEnabled(Context(), false));
  // The status and the cancelled pairing are checked without waiting: both must be done when
  // SetEnabled returns. The connections may take a little longer to end, so those checks poll.
  EXPECT_EQ(h.svc.status(), (ConnStatus{"off", ""}));
  EXPECT_EQ(pairing.cancelled, 1);
  EXPECT_TRUE(d.Ends());
  EXPECT_TRUE(eventually([&] { return h.svc.Tracking() == 0; }));
  EXPECT_TRUE(eventually([&] { return !h.relay.WaitControl(10ms); }));
  std::this_thread::sleep_for(300ms);
  // Counts the control connections made so far, so a redial that had already been dropped again
  // would show too.
  EXPECT_EQ(h.relay.Controls(), 1);
  EXPECT_EQ(h.svc.status(), (ConnStatus{"off", ""}));
}

TEST(Streams, APairedDeviceIsServedWithItsOwnToken) {
  Harness h;
  auto dev = SelfSigned("device");
  auto other = SelfSigned("other");
  ASSERT_TRUE(h.store->NewIdentity(Context()));
  h.store->Pair(7, 70, dev.fingerprint);
  h.store->Pair(8, 80, other.fingerprint);
  h.Start();
  ASSERT_TRUE(h.relay.WaitControl());

  DeviceClient d(h.relay.Announce(), dev);
  ASSERT_TRUE(d.Connected());
  EXPECT_EQ(d.Protocol(), "http/1.1");
  auto answer = d.Get("/api/v1/me");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("70 remote-device-7 /api/v1/me")) << answer;
  EXPECT_EQ(h.svc.Tracking(), 1u);
  {
    std::lock_guard l(h.store->mu);
    EXPECT_EQ(h.store->devices[0].seen, 1);
  }
  // A second request on the same connection.
  EXPECT_TRUE(d.Get("/api/v1/tasks").ends_with("70 remote-device-7 /api/v1/tasks"));

  // Revoking a device closes its connections and leaves the others open.
  DeviceClient o(h.relay.Announce("device"), other);
  ASSERT_TRUE(o.Get("/x").ends_with("80 remote-device-8 /x"));
  EXPECT_TRUE(eventually([&] { return h.svc.Tracking() == 2; }));
  // Both connections are tracked by now. Closing device 7 must bring the count from 2 to 1 and
  // leave device 8 able to make another request on its open connection.
  h.svc.CloseDevice(7);
  EXPECT_TRUE(d.Ends());
  EXPECT_TRUE(eventually([&] { return h.svc.Tracking() == 1; }));
  EXPECT_TRUE(o.Get("/y").ends_with("80 remote-device-8 /y"));

  // A "pair" stream that negotiates HTTP is a device connection.
  DeviceClient p(h.relay.Announce("pair"), dev);
  EXPECT_TRUE(p.Get("/z").ends_with("70 remote-device-7 /z"));
}

// A listener on 127.0.0.1 whose one connection is carried to and from a
// device's end of the relay, so that a real client can be the device.
class Bridge {
 public:
  // Takes over the device's descriptor and closes it at the end. Port 0 lets the system choose a
  // free port, which is read back after the bind; the socket listens before the thread starts, so
  // a client may connect at once.
  explicit Bridge(int device) : dev_(device), ln_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(ln_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(ln_, 1);
    ::getsockname(ln_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    pump_ = std::jthread([this] { Pump(); });
  }
  ~Bridge() {
    ::shutdown(ln_, SHUT_RDWR);
    ::shutdown(dev_, SHUT_RDWR);
    // The shutdowns above wake the thread from accept or poll. The descriptors are closed after
    // the join, since a number closed earlier could be reused while the thread still works with
    // it.
    pump_.join();
    ::close(ln_);
    ::close(dev_);
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void Pump() {
    int c = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    pollfd fds[] = {{c, POLLIN, 0}, {dev_, POLLIN, 0}};
    char buf[16384];
    // Ends when one side closes or fails, or when both have been silent for 30 s. The end of one
    // direction ends both; a half-closed connection is not kept.
    for (bool open = true; open && ::poll(fds, 2, 30000) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        // Any event counts, not just readable data: after a hang-up or an error, recv reports the
        // end and the loop stops.
        if (!fds[i].revents) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // What is read from one entry goes to the other, index 0 to 1 and 1 to 0. MSG_NOSIGNAL
        // turns a write to a closed peer into an error instead of a signal that would kill the
        // test program.
        open = n > 0 && ::send(fds[1 - i].fd, buf, std::size_t(n), MSG_NOSIGNAL) == n;
      }
    }
    ::shutdown(dev_, SHUT_RDWR);
    ::close(c);
  }

  int dev_, ln_;
  int port_ = 0;
  std::jthread pump_;
};

// The device's key as curl reads it: "--cert a --key b".
std::string CurlKey(const testutil::TempDir& dir, const KeyPair& kp) {
  auto write = [&](const char* name, const std::string& pem) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is given to curl.
    std::ofstream(dir / name) << pem;
    return (dir / name).string();
  };
  return fmt::format("--cert {} --key {}", write("device.pem", kp.certPEM), write("device.key", kp.keyPEM));
}

TEST(Streams, ADeviceOfferingH2IsServedOverHTTP2) {
  if (!testutil::Have("curl")) GTEST_SKIP() << "no curl";
  Harness h;
  auto dev = SelfSigned("device");
  ASSERT_TRUE(h.ServeDevice(dev.fingerprint));
  {
    // The server's order of preference decides, whatever the device's.
    DeviceClient d(h.relay.Announce(), dev, "\x0cvelmo-pair/1\x08http/1.1\x02h2");
    // Each name in the offer has its length in front: 12 for velmo-pair/1, 8 for http/1.1 and 2
    // for h2. The device lists h2 last and still gets it.
    ASSERT_TRUE(d.Connected());
    EXPECT_EQ(d.Protocol(), "h2");
  }
  testutil::TempDir dir;
  const std::string key = CurlKey(dir, dev);
  struct Case {
    std::string offer, kind, flags, version;
  } cases[] = {
      {"h2 and http/1.1", "", "--http2", "2"},
      {"http/1.1 only", "", "--http1.1", "1.1"},
      {"no protocol", "", "--http1.1 --no-alpn", "1.1"},
      {"h2 on a pairing stream: a device connection", "pair", "--http2", "2"},
  };
  for (const auto& c : cases) {
    Bridge b(h.relay.Announce(c.kind));
    // Two requests on the bridge's one connection.
    auto out = testutil::Shell(fmt::format("curl -sSk --max-time 20 {} {} -H 'Authorization: Bearer t' "
                                           "-w ' %{{http_version}}\n' {}/api/v1/me {}/api/v1/tasks 2>&1",
                                           key, c.flags, b.Origin(), b.Origin()));
    // Curl's -w adds the protocol version after each body, so with HTTP/2 the first line is "70
    // remote-device-7 /api/v1/me 2". The bridge accepts a single connection, so the second line
    // also proves that it was reused.
    EXPECT_EQ(out, fmt::format("70 remote-device-7 /api/v1/me {0}\n70 remote-device-7 /api/v1/tasks {0}\n",
                               c.version))
        << c.offer;
    // The connection ends with the client's, and leaves the device's list.
    EXPECT_TRUE(eventually([&] { return h.svc.Tracking() == 0; })) << c.offer;
  }
}

TEST(Streams, StreamsOfARelayedHTTP2ConnectionRunSideBySideWithinTheirWindows) {
  if (!testutil::Have("curl")) GTEST_SKIP() << "no curl";
  Harness h;
  // Large answers and bodies, beyond every window of the connection.
  h.svc.Handler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.admitting) return;  // every request may send its body
    if (r.method == "POST") {
      std::string body;
      char buf[8192];
      // The loop ends on a failed read as well as on a read of 0 bytes, which marks the end of the
      // body.
      while (auto n = r.body->Read(buf)) {
        if (*n == 0) break;
        body.append(buf, *n);
      }
      (void)w.Write(body);
      return;
    }
    w.header().Set("Content-Type", "application/octet-stream");
    // The letter follows from the path's length: "/p" has 2 characters and gives 'c', "/pp" gives
    // 'd'. With 1500 writes of 1000 bytes each answer has 1,500,000 bytes.
    std::string chunk(1000, char('a' + r.path.size() % 26));
    for (int i = 0; i < 1500; ++i) (void)w.Write(chunk);
  };
  auto dev = SelfSigned("device");
  ASSERT_TRUE(h.ServeDevice(dev.fingerprint));
  testutil::TempDir dir;
  const std::string key = CurlKey(dir, dev);

  Bridge b(h.relay.Announce());
  std::string urls;
  for (int i = 0; i < 8; ++i) urls += fmt::format(" {}/{} -o {}", b.Origin(), std::string(i + 1, 'p'), (dir / std::to_string(i)).string());
  // The parallel meter ignores -s; errors still reach the test's output.
  auto out = testutil::Shell(fmt::format("curl -sSk --max-time 60 --http2 --parallel --parallel-max 8 {} "
                                         "-w '%{{http_version}} %{{size_download}}\n'{}",
                                         key, urls));
  // The transfers may finish in any order, but their lines are all the same, so the comparison
  // does not depend on it.
  std::string want;
  for (int i = 0; i < 8; ++i) want += "2 1500000\n";
  EXPECT_EQ(out, want);
  auto read = [&](const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // File i came from a path of i + 2 characters and must hold that one letter throughout; bytes
  // that strayed from another stream would show as a different letter.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read(std::to_string(i)), std::string(1500000, char('a' + (i + 2) % 26))) << i;

  // A body larger than the stream's window comes through as the handler reads.
  std::string body;
  // Running numbers make the pieces of the body differ, so a lost, repeated or swapped piece
  // changes the echo. The body ends just past 1 MiB.
  for (int i = 0; body.size() < (1 << 20); ++i) body += std::to_string(i) + ",";
  std::ofstream(dir / "body") << body;
  // A new bridge, because each one carries a single connection.
  Bridge up(h.relay.Announce());
  out = testutil::Shell(fmt::format("curl -sSk --max-time 60 --http2 {} --data-binary @{} -o {} -w '%{{http_version}}' "
                                    "{}/echo 2>&1",
                                    key, (dir / "body").string(), (dir / "echo").string(), up.Origin()));
  EXPECT_EQ(out, "2");
  EXPECT_EQ(read("echo"), body);
  EXPECT_TRUE(eventually([&] { return h.svc.Tracking() == 0; }));
}

TEST(Streams, AtMostTwoPairingExchangesRunAtOnce) {
  // The pairer outlives the harness, whose threads call it until they end.
  struct Blocking : Pairer {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    bool release = false;
    std::optional<std::string> Waiting() override { return std::nullopt; }
    bool Live() override { return true; }
    // Greets the device and then holds its service thread until the test releases it, which keeps
    // the exchange counted as running.
    void Exchange(const Context&, PairConn& c, const std::string& route, const std::string&) override {
      (void)c.Write("hello " + route + "\n");
      std::unique_lock l(mu);
      ++running;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    void Cancel() override {}
  } pairing;
  Harness h;
  ASSERT_TRUE(h.store->NewIdentity(Context()));
  h.svc.pairing = &pairing;
  h.Start();
  ASSERT_TRUE(h.relay.WaitControl());
  const std::string alpn("\x0cvelmo-pair/1");
  // Reads up to the line's end, or to the end of the stream; a refused device therefore gives an
  // empty string.
  auto hello = [](DeviceClient& d) {
    std::string line;
    char c;
    while (d.Read(&c) && c != '\n') line += c;
    return line;
  };
  DeviceClient a(h.relay.Announce("pair"), SelfSigned("a"), alpn);
  DeviceClient b(h.relay.Announce("pair"), SelfSigned("b"), alpn);
  EXPECT_EQ(hello(a), "hello route-1");
  EXPECT_EQ(hello(b), "hello route-1");
  // Comes while the first two exchanges are still held, so no place is free for it.
  DeviceClient c(h.relay.Announce("pair"), SelfSigned("c"), alpn);
  EXPECT_EQ(hello(c), "");  // its handshake failed
  {
    std::lock_guard l(pairing.mu);
    EXPECT_EQ(pairing.running, 2);
    // Must happen before the harness is destroyed: its destructor waits for the service, whose
    // threads would otherwise stay in Exchange for ever.
    pairing.release = true;
  }
  pairing.cv.notify_all();
}

TEST(Streams, HandshakesThatAreRefused) {
  Harness h;
  ASSERT_TRUE(h.store->NewIdentity(Context()));
  auto paired = SelfSigned("paired");
  h.store->Pair(1, 10, paired.fingerprint);
  h.Start();
  ASSERT_TRUE(h.relay.WaitControl());
  // The last two cases use the key of a paired device, so they show that a known key is not enough
  // when the protocol asks for a pairing that can't take place. This test sets no pairer at all.
  struct Case {
    std::string name, kind, alpn;
    bool pairedKey;
  } cases[] = {
      {"a key no device has", "", std::string("\x08http/1.1"), false},
      {"pairing with no pairing waiting", "pair", std::string("\x0cvelmo-pair/1"), true},
      {"pairing on a device stream", "", std::string("\x0cvelmo-pair/1"), true},
  };
  for (const auto& c : cases) {
    auto kp = c.pairedKey ? paired : SelfSigned("stranger");
    DeviceClient d(h.relay.Announce(c.kind), kp, c.alpn);
    // TLS 1.3 tells the client of a refused certificate at its first read.
    EXPECT_TRUE(d.Get("/api/v1/me").empty()) << c.name;
    EXPECT_EQ(h.svc.Tracking(), 0u) << c.name;
  }
  // A refused device is an ordinary outcome and must not leave an error about answering it in the
  // log.
  EXPECT_FALSE(h.Logged("answering a device"));
}

TEST(Streams, ARelayThatDropsMidStreamEndsTheConnection) {
  Harness h;
  auto dev = SelfSigned("device");
  ASSERT_TRUE(h.ServeDevice(dev.fingerprint));
  DeviceClient d(h.relay.Announce(), dev);
  ASSERT_FALSE(d.Get("/api/v1/me").empty());
  EXPECT_EQ(h.svc.Tracking(), 1u);
  auto start = std::chrono::steady_clock::now();
  h.relay.DropStreams();
  EXPECT_TRUE(eventually([&] { return h.svc.Tracking() == 0; }));
  // Tighter than the 5 s that the poll allows, and well under the handshake and header limits of
  // 15 and 30 s: the end must be noticed from the lost stream and not from a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Streams, ShutdownClosesServedConnections) {
  auto h = std::make_unique<Harness>();
  auto dev = SelfSigned("device");
  ASSERT_TRUE(h->ServeDevice(dev.fingerprint));
  DeviceClient d(h->relay.Announce(), dev);
  ASSERT_FALSE(d.Get("/api/v1/me").empty());
  auto start = std::chrono::steady_clock::now();
  h->cancel();
  // Joined here to time the shutdown; the harness then finds nothing left to join. The device's
  // connection is idle but open, and must not hold Run back.
  h->run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(h->svc.Tracking(), 0u);
}

}  // namespace
}  // namespace velmo::remote

namespace velmo::remote {
namespace {

TEST(Streams, ShutdownLetsARequestOfARelayedHTTP2ConnectionFinish) {
  if (!testutil::Have("curl")) GTEST_SKIP() << "no curl";
  auto h = std::make_unique<Harness>();
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  h->svc.Handler = [&](http::ResponseWriter& w, http::Request&) {
    // Tells the test that the request has reached the handler, which then stays there until the
    // promise is fulfilled.
    entered.count_down();
    released.wait();
    (void)w.Write("done");
  };
  auto dev = SelfSigned("device");
  ASSERT_TRUE(h->ServeDevice(dev.fingerprint));
  testutil::TempDir dir;
  Bridge b(h->relay.Announce());
  // Curl blocks until its answer is complete, so it runs on a thread of its own while this one
  // shuts the service down.
  auto out = std::async(std::launch::async, [&] {
    return testutil::Shell(fmt::format("curl -sSk --max-time 20 --http2 {} -w ' %{{http_version}} %{{http_code}}' "
                                       "{}/slow 2>&1",
                                       CurlKey(dir, dev), b.Origin()));
  });
  // Without this wait the context could end before the request arrives, and the test would then
  // check an idle connection instead of a running request.
  entered.wait();
  auto start = std::chrono::steady_clock::now();
  h->cancel();
  std::this_thread::sleep_for(200ms);  // the server is shutting down while the handler runs
  release.set_value();
  h->run.join();
  // The body, the HTTP version and the status code, all received after the shutdown had begun: the
  // request was completed and not cut off.
  EXPECT_EQ(out.get(), "done 2 200");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(h->svc.Tracking(), 0u);
}

}  // namespace
}  // namespace velmo::remote
