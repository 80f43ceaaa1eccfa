// Certificates from Debian's pebble (a test ACME authority) by DNS-01, its
// DNS answers coming from pebble-challtestsrv, which a fake Cloudflare API
// on 127.0.0.1 fills in. Skipped when pebble is not installed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "certs/dns01.hpp"
#include "certs/testcerts.hpp"
#include "http/server.hpp"
#include "testutil/testutil.hpp"

extern char** environ;

namespace velmo::certs {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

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

struct Child {
  pid_t pid = -1;
  Child(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (char** p = environ; *p; p++) e.push_back(*p);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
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
  std::atomic<bool> publish = true;
  std::atomic<int> added = 0, deleted = 0;
  std::string token_seen;
  http::Server srv{{.handler = [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }}};
  std::optional<http::Listener> ln;
  std::jthread t;

  void Start() {
    ln = *http::Listen("tcp", "127.0.0.1:0");
    t = std::jthread([this] { (void)srv.Serve(*ln); });
  }
  ~FakeCloudflare() { srv.Close(); }
  std::string URL() const { return "http://" + ln->Addr() + "/client/v4"; }

  void Send(http::ResponseWriter& w, int status, const json::value& result) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(json::serialize(json::object{{"success", status < 300}, {"errors", json::array{}}, {"result", result}}));
  }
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
      if (publish) Challtest("set-txt", {{"host", std::string(body["name"].as_string()) + "."}, {"value", body["content"]}});
      added++;
      return Send(w, 200, json::object{{"id", "r" + std::to_string(added.load())}});
    }
    if (r.method == "DELETE" && r.path.starts_with("/client/v4/zones/z1/dns_records/")) {
      Challtest("clear-txt", {{"host", "_acme-challenge.velmo.test."}});
      deleted++;
      return Send(w, 200, json::object{});
    }
    Send(w, 404, nullptr);
  }
};

// The machine's clock moved on by what the order's waits "slept".
struct OffsetClock final : clock::Clock {
  std::atomic<std::int64_t> offset_ms{0};
  Time Now() const override { return SystemNow() + std::chrono::milliseconds(offset_ms.load()); }
  void Advance(Duration d) { offset_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
  void Set(Time t) { offset_ms = (t - SystemNow()).count(); }
};

class Pebble : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::Have("pebble") || !testutil::Have("pebble-challtestsrv")) GTEST_SKIP() << "pebble is not installed";
    Time now = SystemNow();
    auto listener = testing::MakeCert({"DNS:localhost", "IP:127.0.0.1"}, now - 1h, now + 24h, "Pebble listener");
    std::ofstream(tmp / "cert.pem") << CertPEM(listener->Leaf());
    std::ofstream(tmp / "key.pem") << KeyPEM(listener->key.get());
    int acme = FreePort(), mgmt = FreePort(), dns = FreePort(), cmgmt = FreePort();
    std::ofstream(tmp / "pebble.json") << json::serialize(json::object{
        {"pebble", json::object{{"listenAddress", "127.0.0.1:" + std::to_string(acme)},
                                {"managementListenAddress", "127.0.0.1:" + std::to_string(mgmt)},
                                {"certificate", (tmp / "cert.pem").string()},
                                {"privateKey", (tmp / "key.pem").string()},
                                {"httpPort", FreePort()},
                                {"tlsPort", FreePort()},
                                {"ocspResponderURL", ""},
                                {"externalAccountBindingRequired", false}}}});
    dnsPort = dns;
    challtest = std::make_unique<Child>(
        std::vector<std::string>{"pebble-challtestsrv", "-http01", "", "-https01", "", "-tlsalpn01", "", "-dns01",
                                 "127.0.0.1:" + std::to_string(dns), "-management", "127.0.0.1:" + std::to_string(cmgmt)},
        std::vector<std::string>{});
    pebble = std::make_unique<Child>(
        std::vector<std::string>{"pebble", "-config", (tmp / "pebble.json").string(), "-dnsserver", "127.0.0.1:" + std::to_string(dns)},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1"});
    directory = "https://127.0.0.1:" + std::to_string(acme) + "/dir";
    management = "https://127.0.0.1:" + std::to_string(mgmt);
    http = CurlTransport({.ca_file = (tmp / "cert.pem").string()});
    cf.challtest = "127.0.0.1:" + std::to_string(cmgmt);
    cf.Start();
    for (int i = 0; i < 100; i++) {
      auto r = http->RoundTrip(Context(), {"GET", directory, {}, ""});
      auto c = CurlTransport()->RoundTrip(Context(), {"GET", "http://" + cf.challtest + "/", {}, ""});
      if (r && r->status == 200 && c) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "pebble did not start";
  }

  ACME Settings() {
    return ACME{(tmp / "acme").string(), "velmo.test", directory, "owner@velmo.test", http, clk, logs.logger};
  }
  Result<std::shared_ptr<DNS01>> Source() {
    Cloudflare c{"cf-token", cf.URL(), nullptr, std::nullopt};
    int port = dnsPort;
    auto d = DNS01::New(c, [port](const Context& ctx, const std::string& s, const std::string& n) { return LookupTXTAt(ctx, s, port, n); },
                        Settings());
    if (d) {
      (*d)->poll = 50ms;
      (*d)->sleep = [this](const Context& ctx, Duration dur) -> Status {
        clk->Advance(dur);  // the propagation deadline follows the clock
        if (!ctx.Sleep(100ms)) return Fail(*ctx.Err());
        return {};
      };
    }
    return d;
  }
  std::string Lines() {
    std::string s;
    for (auto& l : logs.out->Lines()) s += l;
    return s;
  }

  testutil::TempDir tmp;
  std::unique_ptr<Child> challtest, pebble;
  int dnsPort = 0;
  std::string directory, management;
  std::shared_ptr<Transport> http;
  std::shared_ptr<OffsetClock> clk = std::make_shared<OffsetClock>();
  std::shared_ptr<log::MemoryOutput> out = std::make_shared<log::MemoryOutput>();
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
  EXPECT_EQ(Lines().find("cf-token"), std::string::npos);

  // The chain leads to pebble's root.
  auto root = http->RoundTrip(Context(), {"GET", management + "/roots/0", {}, ""});
  ASSERT_TRUE(root && root->status == 200);
  auto roots = ParseChain(root->body);
  ASSERT_FALSE(roots.empty());
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, roots[0].get());
  STACK_OF(X509)* inter = sk_X509_new_null();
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
  EXPECT_EQ(cf.deleted.load(), 1);
  EXPECT_NE(Lines().find("tls: the zone's name servers don't show the TXT record yet: asking Let's Encrypt to look anyway"),
            std::string::npos);
  // pebble-challtestsrv answers SERVFAIL for a name it holds nothing for.
  EXPECT_NE(Lines().find("\"127.0.0.1\":\"error: lookup _acme-challenge.velmo.test."), std::string::npos);  // each server's last answer
  std::size_t passes = 0;
  for (auto& l : out->Lines()) passes += l.find("tls: asked a name server for the TXT record") != std::string::npos;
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
    cancel();
    return Fail(*c.Err());
  };
  auto st = (*src)->Check(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
  EXPECT_EQ(cf.deleted.load(), 1);
  EXPECT_EQ(Lines().find("couldn't get"), std::string::npos);  // shutdown is not a failure record
}

}  // namespace
}  // namespace velmo::certs
