// Certificates from Debian's pebble (a test ACME authority) by DNS-01, its
// DNS answers coming from pebble-challtestsrv, which a fake Cloudflare API
// on 127.0.0.1 fills in. Skipped when pebble is not installed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "certs/autocert.hpp"
#include "certs/dns01.hpp"
#include "certs/testcerts.hpp"
#include "http/server.hpp"
#include "testutil/testutil.hpp"

// POSIX leaves this declaration to the program. Child hands the entries on, so the spawned servers
// inherit the test's environment.
extern char** environ;

namespace velmo::certs {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Binds to port 0 so that the kernel picks a port, reads the choice back and closes the socket.
// Nothing reserves the port afterwards; it is only known to have been free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A process that lives as long as the object: the constructor spawns it, the destructor ends it. A
// pid of -1 means that the spawn failed and there is nothing to end.
struct Child {
  pid_t pid = -1;
  Child(std::vector<std::string> argv, std::vector<std::string> env) {
    // Both arrays point into the strings of `argv` and `env`, which outlive the spawn call, and
    // both end with the null pointer that posix_spawn needs to find their end.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (char** p = environ; *p; p++) e.push_back(*p);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only standard output is silenced; what the servers write to standard error still shows up
    // with the test's own output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawnp looks the program up in PATH and returns an error number rather than -1. The
    // pid is unspecified after a failure, so it is put back to -1 to keep the destructor from
    // signalling some other process.
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The fake Cloudflare API: one zone, velmo.test, whose TXT records go to
// pebble-challtestsrv (unless `publish` is off).
struct FakeCloudflare {
  std::string challtest;  // management address of pebble-challtestsrv
  // Atomic because the test thread switches it while the server's thread reads it.
  std::atomic<bool> publish = true;
  std::atomic<int> added = 0, deleted = 0;
  std::string token_seen;
  http::Server srv{{.handler = [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }}};
  std::optional<http::Listener> ln;
  std::jthread t;

  void Start() {
    // Port 0 lets tests run side by side; URL() reads the real port from the listener, so it needs
    // Start to have run.
    ln = *http::Listen("tcp", "127.0.0.1:0");
    t = std::jthread([this] { (void)srv.Serve(*ln); });
  }
  // The thread member joins when it is destroyed, after this body. Closing the server first ends
  // the Serve call that the join waits for.
  ~FakeCloudflare() { srv.Close(); }
  std::string URL() const { return "http://" + ln->Addr() + "/client/v4"; }

  // Wraps a result in Cloudflare's envelope. `success` follows from the status: 200 gives true,
  // 404 gives false.
  void Send(http::ResponseWriter& w, int status, const json::value& result) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(json::serialize(json::object{{"success", status < 300}, {"errors", json::array{}}, {"result", result}}));
  }
  // Blocks until pebble-challtestsrv has answered, so a record is in the DNS before the fake API
  // reports it as added. The outcome is ignored; a failure shows up later as a missing record.
  void Challtest(std::string_view op, json::object body) {
    (void)CurlTransport()->RoundTrip(Context(), {"POST", "http://" + challtest + "/" + std::string(op), {}, json::serialize(body)});
  }
  void Serve(http::ResponseWriter& w, http::Request& r) {
    token_seen = r.header.Get("Authorization");
    if (r.method == "GET" && r.path == "/client/v4/zones") {
      if (r.raw_query == "name=velmo.test")
        return Send(w, 200, json::array{json::object{{"id", "z1"}, {"name", "velmo.test"}, {"name_servers", json::array{"127.0.0.1"}}}});
      return Send(w, 200, json::array{});
    }
    if (r.method == "POST" && r.path == "/client/v4/zones/z1/dns_records") {
      auto body = json::parse(*http::ReadAll(*r.body)).as_object();
      // The DNS server keeps names in absolute form, so "_acme-challenge.velmo.test" gets a final
      // dot. With `publish` off the answer below is still a success: the source believes in a
      // record that no name server shows.
      if (publish) Challtest("set-txt", {{"host", std::string(body["name"].as_string()) + "."}, {"value", body["content"]}});
      added++;
      return Send(w, 200, json::object{{"id", "r" + std::to_string(added.load())}});
    }
    if (r.method == "DELETE" && r.path.starts_with("/client/v4/zones/z1/dns_records/")) {
      // Clears by the fixed name and ignores the record id in the path, which is enough for the
      // single name these tests use.
      Challtest("clear-txt", {{"host", "_acme-challenge.velmo.test."}});
      deleted++;
      return Send(w, 200, json::object{});
    }
    Send(w, 404, nullptr);
  }
};

// The certificate a TLS handshake for `sni` gets from 127.0.0.1:port,
// however long the server takes to answer.
Result<X509Ptr> Handshake(int port, const std::string& sni) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return Fail(Error::New("connect failed"));
  }
  // A client context doesn't verify the peer by default, so the handshake succeeds with a
  // certificate from pebble's untrusted root. Callers check the certificate themselves.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  // ALPN's wire form puts a length byte before each name: 2 and "h2", 8 and "http/1.1", 12 bytes
  // together. The `- 1` below drops the literal's terminator, which would otherwise count as one
  // more entry.
  static const unsigned char protos[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl, protos, sizeof protos - 1);
  Result<X509Ptr> out = Fail(Error::New("handshake failed"));
  // The get1 call returns a reference of its own, which X509Ptr releases, so the certificate
  // outlives the SSL_free below.
  if (SSL_connect(ssl) == 1) out = X509Ptr(SSL_get1_peer_certificate(ssl), X509_free);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// The machine's clock moved on by what the order's waits "slept".
struct OffsetClock final : clock::Clock {
  // Atomic because an order's thread may read the clock while a test moves it.
  std::atomic<std::int64_t> offset_ms{0};
  Time Now() const override { return SystemNow() + std::chrono::milliseconds(offset_ms.load()); }
  void Advance(Duration d) { offset_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  void Set(Time t) { offset_ms = (t - SystemNow()).count(); }
};

// Runs a real ACME authority for each test: the source talks to pebble, adds its record through
// the fake Cloudflare API, which passes it to pebble-challtestsrv, where both the source's
// resolver and pebble look it up. Every test has its own folder, ports and log.
class Pebble : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and googletest then leaves the test's body out.
    if (!testutil::Have("pebble") || !testutil::Have("pebble-challtestsrv")) GTEST_SKIP() << "pebble is not installed";
    Time now = SystemNow();
    auto listener = testing::MakeCert({"DNS:localhost", "IP:127.0.0.1"}, now - 1h, now + 24h, "Pebble listener");
    std::ofstream(tmp / "cert.pem") << CertPEM(listener->Leaf());
    std::ofstream(tmp / "key.pem") << KeyPEM(listener->key.get());
    int acme = FreePort(), mgmt = FreePort(), dns = FreePort(), cmgmt = FreePort();
    // Pebble connects to this port for TLS-ALPN-01 instead of 443, so a test of that challenge has
    // to listen exactly here.
    tlsPort = FreePort();
    std::ofstream(tmp / "pebble.json") << json::serialize(json::object{
        {"pebble", json::object{{"listenAddress", "127.0.0.1:" + std::to_string(acme)},
                                {"managementListenAddress", "127.0.0.1:" + std::to_string(mgmt)},
                                {"certificate", (tmp / "cert.pem").string()},
                                {"privateKey", (tmp / "key.pem").string()},
                                {"httpPort", FreePort()},
                                {"tlsPort", tlsPort},
                                {"ocspResponderURL", ""},
                                {"externalAccountBindingRequired", false}}}});
    dnsPort = dns;
    // One address is the DNS service that pebble and the resolver ask, the other the management
    // interface that the fake API writes through.
    challtest = std::make_unique<Child>(
        std::vector<std::string>{"pebble-challtestsrv", "-defaultIPv6", "", "-http01", "", "-https01", "", "-tlsalpn01", "", "-dns01",
                                 "127.0.0.1:" + std::to_string(dns), "-management", "127.0.0.1:" + std::to_string(cmgmt)},
        std::vector<std::string>{});
    // Without PEBBLE_VA_NOSLEEP pebble waits a random few seconds before each validation, which
    // would only slow the tests.
    pebble = std::make_unique<Child>(
        std::vector<std::string>{"pebble", "-config", (tmp / "pebble.json").string(), "-dnsserver", "127.0.0.1:" + std::to_string(dns)},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1"});
    directory = "https://127.0.0.1:" + std::to_string(acme) + "/dir";
    management = "https://127.0.0.1:" + std::to_string(mgmt);
    http = CurlTransport({.ca_file = (tmp / "cert.pem").string()});
    cf.challtest = "127.0.0.1:" + std::to_string(cmgmt);
    cf.Start();
    // Spawning returns before the servers listen, so both are asked up to 100 times, 100 ms apart,
    // some ten seconds in all. Pebble must answer 200; from the DNS server's management port any
    // answer will do.
    for (int i = 0; i < 100; i++) {
      auto r = http->RoundTrip(Context(), {"GET", directory, {}, ""});
      auto c = CurlTransport()->RoundTrip(Context(), {"GET", "http://" + cf.challtest + "/", {}, ""});
      if (r && r->status == 200 && c) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "pebble did not start";
  }

  // Each call names the same folder, clock and log, so a second source in one test finds the files
  // the first one stored, as after a restart.
  ACME Settings() {
    return ACME{(tmp / "acme").string(), "velmo.test", directory, "owner@velmo.test", http, clk, logs.logger};
  }
  Result<std::shared_ptr<DNS01>> Source() {
    Cloudflare c{"cf-token", cf.URL(), nullptr, std::nullopt};
    int port = dnsPort;
    // Keeps the server the zone named but swaps port 53 for the test DNS server's port. The port
    // is copied into the lambda, which therefore doesn't depend on the fixture.
    auto d = DNS01::New(c, [port](const Context& ctx, const std::string& s, const std::string& n) { return LookupTXTAt(ctx, s, port, n); },
                        Settings());
    if (d) {
      (*d)->poll = 50ms;
      (*d)->sleep = [this](const Context& ctx, Duration dur) -> Status {
        clk->Advance(dur);  // the propagation deadline follows the clock
        // Each wait costs 100 ms of real time whatever its length, and a context that ends
        // meanwhile is reported just as sleepCtx would.
        if (!ctx.Sleep(100ms)) return Fail(*ctx.Err());
        return {};
      };
    }
    return d;
  }
  // The whole log since the start of the test, over all its sources, so finding a message doesn't
  // tell which source wrote it.
  std::string Lines() {
    std::string s;
    for (auto& l : logs.out->Lines()) s += l;
    return s;
  }

  // Members are destroyed in reverse order: the fake API stops first, then pebble, then the DNS
  // server, and the folder holding their files goes last.
  testutil::TempDir tmp;
  std::unique_ptr<Child> challtest, pebble;
  int dnsPort = 0, tlsPort = 0;
  std::string directory, management;
  std::shared_ptr<Transport> http;
  std::shared_ptr<OffsetClock> clk = std::make_shared<OffsetClock>();
  std::shared_ptr<log::MemoryOutput> out = std::make_shared<log::MemoryOutput>();
  // The logger writes into the same memory the tests read. `out` has to be declared before it, and
  // the Debug level lets tests look for the detailed messages too.
  struct {
    std::shared_ptr<log::MemoryOutput> out;
    log::Logger logger;
  } logs{out, log::Logger(out, log::Format::Json, log::Level::Debug)};
  FakeCloudflare cf;
};

TEST_F(Pebble, DNS01IssuesAStoresAndReloadsACertificate) {
  auto src = Source();
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_FALSE((*src)->GetCertificate());
  auto st = (*src)->Check(Context());
  ASSERT_TRUE(st) << st.error().Text() << "\n" << Lines();
  auto cert = (*src)->GetCertificate();
  ASSERT_TRUE(cert);
  EXPECT_TRUE(Check((*cert)->Leaf(), "velmo.test", SystemNow()));
  EXPECT_EQ(cf.token_seen, "Bearer cf-token");
  EXPECT_EQ(cf.added.load(), 1);
  EXPECT_EQ(cf.deleted.load(), 1);
  for (auto msg : {"tls: ACME account registered", "tls: order created", "tls: added the TXT record",
                   "tls: the zone's name servers serve the TXT record", "tls: deleted the TXT record", "tls: got a Let's Encrypt certificate"})
    EXPECT_NE(Lines().find(msg), std::string::npos) << msg;
  // The API token must not reach the log, not even at the Debug level used here.
  EXPECT_EQ(Lines().find("cf-token"), std::string::npos);

  // The chain leads to pebble's root.
  auto root = http->RoundTrip(Context(), {"GET", management + "/roots/0", {}, ""});
  // Pebble makes a new root at every start, so it has to be fetched from the running server rather
  // than kept with the tests.
  ASSERT_TRUE(root && root->status == 200);
  auto roots = ParseChain(root->body);
  ASSERT_FALSE(roots.empty());
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, roots[0].get());
  STACK_OF(X509)* inter = sk_X509_new_null();
  // Starts at 1 because the leaf is at 0 and is passed to the verification on its own. The stack
  // only borrows the pointers, hence sk_X509_free below, which frees the stack and leaves the
  // certificates to their owner.
  for (std::size_t i = 1; i < (*cert)->chain.size(); i++) sk_X509_push(inter, (*cert)->chain[i].get());
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vctx, store, (*cert)->Leaf(), inter);
  EXPECT_EQ(X509_verify_cert(vctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  X509_STORE_CTX_free(vctx);
  sk_X509_free(inter);
  X509_STORE_free(store);

  // A new start serves the stored pair and keeps it while it is far from its end.
  auto again = Source();
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->GetCertificate());
  EXPECT_NE(Lines().find("tls: loaded the Let's Encrypt certificate"), std::string::npos);
  // An order would add a TXT record, so an unchanged count shows that the second source kept the
  // stored certificate.
  int before = cf.added;
  EXPECT_TRUE((*again)->Check(Context()));
  EXPECT_EQ(cf.added.load(), before);
  EXPECT_NE(Lines().find("\"decision\":\"keep it\""), std::string::npos);
  EXPECT_NE(Lines().find("tls: ACME account registered"), std::string::npos);

  // Near its end it is renewed with the same account.
  clk->Set(NotAfter((*cert)->Leaf()) - 30 * 24h);
  auto renewed = (*again)->Check(Context());
  EXPECT_TRUE(renewed) << renewed.error().Text();
  EXPECT_NE(Lines().find("\"decision\":\"renew it\""), std::string::npos);
  EXPECT_NE(Lines().find("tls: ACME account loaded"), std::string::npos);
  // A new serial number proves that a new certificate was issued and is now the one held; the
  // first source's copy serves as the old one.
  EXPECT_NE(SerialHex((*(*again)->GetCertificate())->Leaf()), SerialHex((*cert)->Leaf()));
}

TEST_F(Pebble, ARecordThatNeverAppearsFailsTheOrderAndIsDeleted) {
  cf.publish = false;
  auto src = Source();
  ASSERT_TRUE(src);
  auto st = (*src)->Check(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("the TXT record _acme-challenge.velmo.test didn't satisfy Let's Encrypt: "))
      << st.error().Text();
  // The record must go even though the order failed, or failed attempts would pile up records in
  // the zone.
  EXPECT_EQ(cf.deleted.load(), 1);
  EXPECT_NE(Lines().find("tls: the zone's name servers don't show the TXT record yet: asking Let's Encrypt to look anyway"),
            std::string::npos);
  // pebble-challtestsrv answers SERVFAIL for a name it holds nothing for.
  EXPECT_NE(Lines().find("\"127.0.0.1\":\"error: lookup _acme-challenge.velmo.test."), std::string::npos);  // each server's last answer
  std::size_t passes = 0;
  // The zone has a single name server, so each pass over the servers logs one such line; the
  // comparison adds 1 for a match and 0 otherwise.
  for (auto& l : out->Lines()) passes += l.find("tls: asked a name server for the TXT record") != std::string::npos;
  // Thirteen passes have twelve waits between them, and 12 times 5 seconds is the minute. Under
  // the fixture's `sleep` those waits take about 1.2 real seconds.
  EXPECT_EQ(passes, 13u);  // 5 seconds apart within the minute
  EXPECT_NE(Lines().find("tls: couldn't get a Let's Encrypt certificate"), std::string::npos);
  EXPECT_NE(Lines().find("\"retry_after\""), std::string::npos);
  EXPECT_NE(Lines().find("\"problem\":\"urn:ietf:params:acme:error:"), std::string::npos) << Lines();
  EXPECT_FALSE((*src)->GetCertificate());
}

TEST_F(Pebble, CancellingDuringPropagationStillDeletesTheRecord) {
  cf.publish = false;
  auto src = Source();
  ASSERT_TRUE(src);
  auto [ctx, cancel] = WithCancel(Context());
  (*src)->sleep = [&](const Context& c, Duration) -> Status {
    // Cancels from inside the wait, so the context is known to end after the record was added and
    // before it was seen.
    cancel();
    return Fail(*c.Err());
  };
  auto st = (*src)->Check(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
  // The context is already cancelled when the record is deleted, so the deletion can't depend on
  // it. A change that passes this context on to the clean-up breaks here.
  EXPECT_EQ(cf.deleted.load(), 1);
  EXPECT_EQ(Lines().find("couldn't get"), std::string::npos);  // shutdown is not a failure record
}

// The server a certificate source's handshakes run on: one event loop, so a
// handshake that held it would hold up every other, the authority's
// challenge handshakes included; no deadline an order on a loaded machine
// could reach.
struct TLSServer {
  explicit TLSServer(Autocert& src, const std::string& addr = "127.0.0.1:0") {
    auto tls = src.TLSConfig();
    auto ln = http::Listen("tcp", addr);
    // A constructor can't return an error, so `port` stays 0 and the tests assert on it before
    // they connect.
    if (!tls || !ln) return;
    port = std::stoi(ln->Addr().substr(ln->Addr().rfind(':') + 1));
    // The thread holds its own copies of the listener and the TLS configuration, so both outlive
    // the constructor's locals for as long as it serves.
    serving = std::jthread([this, ln = *ln, tls = *tls] { (void)srv.ServeTLS(ln, tls.get()); });
  }
  ~TLSServer() { srv.Close(); }

  int port = 0;  // 0: it could not start
  http::Server srv{{.handler = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); },
                    .read_header_timeout = 1h,
                    .loops = 1,
                    .error_log = [](std::string_view) {}}};  // the refused handshakes are expected
  // Declared last so that it is joined first, while `srv` still exists; the destructor has closed
  // the server by then.
  std::jthread serving;
};

TEST_F(Pebble, TLSALPN01OnTheFirstHandshake) {
  auto src = Autocert::New(Settings());
  ASSERT_TRUE(src) << src.error().Text();
  (*src)->poll = 50ms;
  // One event loop has to carry both the client's waiting handshake and the one pebble opens to
  // validate the challenge. If the first blocked the loop, the order could not finish.
  auto server = std::make_unique<TLSServer>(**src, "127.0.0.1:" + std::to_string(tlsPort));
  ASSERT_NE(server->port, 0);

  auto got = Handshake(tlsPort, "velmo.test");  // waits for the order it starts
  ASSERT_TRUE(got) << Lines();
  EXPECT_TRUE(Check(got->get(), "velmo.test", SystemNow()));
  // Capitals and a final dot make no difference to the name.
  EXPECT_TRUE(Handshake(tlsPort, "VELMO.test."));
  // Another name and no name at all are both refused, though a certificate is at hand by now.
  EXPECT_FALSE(Handshake(tlsPort, "other.test"));
  EXPECT_FALSE(Handshake(tlsPort, ""));
  for (auto msg : {"tls: fetching a Let's Encrypt certificate (on the first handshake that asks for it)",
                   "tls: got a Let's Encrypt certificate", "tls: refused a handshake for another name"})
    EXPECT_NE(Lines().find(msg), std::string::npos) << msg;
  EXPECT_EQ(Lines().find("couldn't get"), std::string::npos);
  server.reset();

  // The next start serves the stored certificate at once.
  auto again = Autocert::New(Settings());
  ASSERT_TRUE(again);
  // Asked directly, with no server running, so pebble could not validate a new challenge; the
  // certificate has to come from the folder.
  auto stored = (*again)->GetCertificate({"velmo.test", {"h2", "http/1.1"}});
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(SerialHex((*stored)->Leaf()), SerialHex(got->get()));
  EXPECT_NE(Lines().find("tls: serving the stored Let's Encrypt certificate"), std::string::npos);
}

// A directory that answers 500 to everything, counting the requests; a held
// one answers only once released.
struct BrokenCA {
  explicit BrokenCA(bool held = false) {
    if (!held) Release();
  }
  // Handlers may still be waiting on the future, and closing the server wouldn't wake them, so
  // they are released first.
  ~BrokenCA() {
    Release();
    srv.Close();
  }
  // A promise can be set only once. The test and the destructor may both call this, and call_once
  // turns the second call into nothing.
  void Release() { std::call_once(released, [this] { open.set_value(); }); }

  std::atomic<int> requests = 0;
  std::promise<void> open;
  // Shared because several requests can wait for the same release.
  std::shared_future<void> opened = open.get_future().share();
  std::once_flag released;
  http::Server srv{{.handler = [this](http::ResponseWriter& w, http::Request&) {
    // Counted before the wait, so a test sees that a request has arrived while its answer is still
    // held back.
    requests++;
    opened.wait();
    w.WriteHeader(500);
  }}};
  http::Listener ln = *http::Listen("tcp", "127.0.0.1:0");
  std::jthread t{[this] { (void)srv.Serve(ln); }};
};

// Settings for velmo.test with the directory at `directory`, logging to `out`.
ACME Local(const testutil::TempDir& tmp, std::string directory, std::shared_ptr<log::MemoryOutput> out,
           std::shared_ptr<OffsetClock> clk = std::make_shared<OffsetClock>()) {
  return {(tmp / "acme").string(), "velmo.test", std::move(directory), "", nullptr, clk,
          log::Logger(std::move(out), log::Format::Json, log::Level::Debug)};
}

TEST(Autocert, RemembersAFailureForAnHour) {
  testutil::TempDir tmp;
  BrokenCA ca;
  auto out = std::make_shared<log::MemoryOutput>();
  auto clk = std::make_shared<OffsetClock>();
  auto src = Autocert::New(Local(tmp, "http://" + ca.ln.Addr() + "/dir", out, clk));
  ASSERT_TRUE(src);
  // Mixed case and a final dot, while the errors below speak of "velmo.test": the name is
  // normalized before it is used.
  Hello hello{"Velmo.Test.", {"h2", "http/1.1"}};
  auto failed = (*src)->GetCertificate(hello);  // waits for the order
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("no certificate for velmo.test yet: acme: the directory")) << failed.error().Text();
  // Compared as a snapshot and not with 1, since the client may ask more than once for one order.
  int asked = ca.requests;
  EXPECT_GE(asked, 1);
  auto remembered = (*src)->GetCertificate(hello);
  EXPECT_EQ(remembered.error().Text(), failed.error().Text());
  EXPECT_EQ(ca.requests.load(), asked);  // no request within the hour

  // A challenge handshake still reaches the manager, for any name.
  auto challenge = (*src)->GetCertificate({"other.test", {"acme-tls/1"}});
  // "acme-tls/1" is the protocol of TLS-ALPN-01 validation. The error is about a missing token
  // certificate and not about the name, so neither the name check nor the remembered failure
  // stopped this handshake.
  EXPECT_TRUE(challenge.error().Text().starts_with("acme/autocert: no token cert")) << challenge.error().Text();

  std::string logs;
  for (auto& l : out->Lines()) logs += l;
  EXPECT_NE(logs.find("tls: couldn't get a Let's Encrypt certificate"), std::string::npos);
  EXPECT_NE(logs.find("check velmo.test's DNS points at this machine"), std::string::npos);
  EXPECT_NE(logs.find("\"retry_after\""), std::string::npos);

  // Just past the hour for which the failure is remembered; only the test's clock moves.
  clk->Advance(61min);  // a fresh manager tries again
  EXPECT_EQ((*src)->GetCertificate(hello).error().Text(), failed.error().Text());
  EXPECT_GT(ca.requests.load(), asked);

  auto other = (*src)->GetCertificate({"", {"h2"}});
  EXPECT_EQ(other.error().Text(), "acme: no certificate for \"\", only velmo.test");
}

// The records of `out` with the message `msg`.
std::vector<json::object> Records(log::MemoryOutput& out, std::string_view msg) {
  std::vector<json::object> found;
  for (auto& l : out.Lines()) {
    auto v = json::parse(l);
    auto* m = v.is_object() ? v.as_object().if_contains("msg") : nullptr;
    if (m && m->is_string() && m->as_string() == msg) found.push_back(v.as_object());
  }
  return found;
}

TEST(Autocert, AHandshakeGetsTheFailureOfItsOrderAndTheNextOneItsMemory) {
  testutil::TempDir tmp;
  auto out = std::make_shared<log::MemoryOutput>();
  auto clk = std::make_shared<OffsetClock>();
  // The port was closed again by FreePort, so connections to it are refused.
  std::string nobody = "http://127.0.0.1:" + std::to_string(FreePort()) + "/dir";  // nothing listens there
  auto src = Autocert::New(Local(tmp, nobody, out, clk));
  ASSERT_TRUE(src);
  TLSServer server(**src);
  int port = server.port;
  ASSERT_NE(port, 0);

  // The two readings bracket the moment of the failure, which the test can't know exactly;
  // `retry_after` must lie an hour after some point between them.
  Time before = clk->Now();
  EXPECT_FALSE(Handshake(port, "velmo.test"));
  Time after = clk->Now();
  std::size_t requests = Records(*out, "tls: ACME request failed").size();
  EXPECT_GE(requests, 1u);
  auto warned = Records(*out, "tls: couldn't get a Let's Encrypt certificate");
  ASSERT_EQ(warned.size(), 1u);
  auto& w = warned[0];
  EXPECT_EQ(w["level"], "WARN");
  EXPECT_EQ(w["host"], "velmo.test");
  ASSERT_TRUE(w.contains("err") && w["err"].is_string());
  std::string err(w["err"].as_string());
  EXPECT_FALSE(err.empty());
  // A problem type comes from the authority's answer, and here no authority answered.
  EXPECT_FALSE(w.contains("problem"));
  EXPECT_EQ(w["fix"],
            "check velmo.test's DNS points at this machine and the internet reaches it on port 443 (or 80); without that, use "
            "--acme cloudflare");
  ASSERT_TRUE(w.contains("retry_after") && w["retry_after"].is_string());
  std::string retry(w["retry_after"].as_string());
  // Compares texts, which relies on Stamp's form sorting in order of time.
  EXPECT_TRUE(Stamp(before + 1h) <= retry && retry <= Stamp(after + 1h)) << retry;

  // Within the hour the next handshake fails at once with the same error.
  EXPECT_FALSE(Handshake(port, "velmo.test"));
  // The count of failed requests hasn't moved, so the second handshake was answered from memory
  // without another attempt.
  EXPECT_EQ(Records(*out, "tls: ACME request failed").size(), requests);
  EXPECT_EQ(Records(*out, "tls: couldn't get a Let's Encrypt certificate").size(), 1u);

  // The caller's error is the logged one with the host in front, so the log and the handshake tell
  // the same story.
  EXPECT_EQ((*src)->GetCertificate({"velmo.test", {"h2"}}).error().Text(), "no certificate for velmo.test yet: " + err);
}

// A handshake for velmo.test whose connection goes, with its server, while
// its order waits at the CA.
void HandshakeGoneDuringTheOrder(Autocert& src, const BrokenCA& ca) {
  auto server = std::make_unique<TLSServer>(src);
  ASSERT_NE(server->port, 0);
  // Handshake blocks until the server answers, so it runs on a thread of its own. The port is
  // copied because the server is destroyed while that thread still waits.
  auto first = std::async(std::launch::async, [port = server->port] { return Handshake(port, "velmo.test"); });
  while (ca.requests == 0) std::this_thread::sleep_for(5ms);  // the order is under way
  // Dropping the server breaks the connection while the CA still holds its answer, so the order
  // outlives the handshake that started it.
  server.reset();
  EXPECT_FALSE(first.get());
}

TEST(Autocert, AFailureIsRememberedWhenItsHandshakeEndedBeforeTheOrder) {
  testutil::TempDir tmp;
  BrokenCA ca(/*held=*/true);
  auto out = std::make_shared<log::MemoryOutput>();
  auto src = Autocert::New(Local(tmp, "http://" + ca.ln.Addr() + "/dir", out));
  ASSERT_TRUE(src);
  HandshakeGoneDuringTheOrder(**src, ca);
  ca.Release();

  // The order's end still remembers and logs the failure.
  for (int i = 0; i < 12000 && Records(*out, "tls: couldn't get a Let's Encrypt certificate").empty(); i++)
    std::this_thread::sleep_for(10ms);
  // The loop above waits up to 12000 times 10 ms, two minutes, because no handshake is left to
  // report the order's end.
  ASSERT_EQ(Records(*out, "tls: couldn't get a Let's Encrypt certificate").size(), 1u);
  // Read after the failure was logged, when the order has made its last request, so any later
  // increase would mean a new order.
  int asked = ca.requests;
  auto again = (*src)->GetCertificate({"velmo.test", {"h2"}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("no certificate for velmo.test yet: acme: the directory")) << again.error().Text();
  EXPECT_EQ(ca.requests.load(), asked);
}

TEST(Autocert, AnOrderCutShortByTheSourceGoingIsNoFailure) {
  testutil::TempDir tmp;
  BrokenCA ca(/*held=*/true);
  auto out = std::make_shared<log::MemoryOutput>();
  {
    // The inner block ends the source while `ca` still holds its answer: the order is cut off by
    // the source's end and not by a reply.
    auto src = Autocert::New(Local(tmp, "http://" + ca.ln.Addr() + "/dir", out));
    ASSERT_TRUE(src);
    HandshakeGoneDuringTheOrder(**src, ca);
  }  // the source goes, and its order with it
  EXPECT_TRUE(Records(*out, "tls: couldn't get a Let's Encrypt certificate").empty());
  // The interrupted request does leave its own record. Only the order's failure is kept out, since
  // a source that is going away has nothing to retry.
  EXPECT_FALSE(Records(*out, "tls: ACME request failed").empty());
}

}  // namespace
}  // namespace velmo::certs
