#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/serve.hpp"
#include "app/wholeapp_test.hpp"
#include "auth/auth.hpp"
#include "certs/testcerts.hpp"
#include "datadir/datadir.hpp"
#include "db/db.hpp"
#include "base/encoding.hpp"
#include "http/testclient.hpp"
#include "mcp/mcp.hpp"
#include "testutil/testutil.hpp"

namespace velmo::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The serial number of the certificate a TLS server at addr ("127.0.0.1:port")
// hands a handshake that asks for `name`; empty when the handshake fails.
// The handshake waits for as long as the server takes to take it up.
std::string ServedSerial(const std::string& addr, const std::string& name) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, addr.rfind(':')).c_str(), &sa.sin_addr) != 1) return "";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  std::string serial;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (ctx && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    if (SSL_connect(ssl.get()) == 1) {
      if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
        serial = certs::SerialHex(peer);
        X509_free(peer);
      }
      SSL_shutdown(ssl.get());
    }
  }
  ::close(fd);
  return serial;
}

// A server run in the background on a fresh data directory; ready once its
// "listening" record is out.
class Served {
 public:
  // `prepare` sees the data directory before the server starts.
  explicit Served(std::vector<std::string> extra = {}, std::string input = "", Deps deps = {},
                  const std::function<void(const fs::path&)>& prepare = {})
      : in_(std::move(input)) {
    if (prepare) prepare(dir_.path());
    std::vector<std::string> args = {"--data", dir_.path().string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream parse_out;
    auto cfg = config::Parse("run", args, [](std::string_view) { return std::string(); }, parse_out);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().Text());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, cfg = *cfg, ctx = ctx, deps = std::move(deps)] {
      result_ = ServeWith(ctx, in_, out_, cfg, deps);
      done_ = true;
    });
    while (!done_ && addr_.empty()) {
      std::string text = log();
      if (text.find("\"msg\":\"listening\"") != std::string::npos) {
        addr_ = Member(text, "addr");
        origin_ = Member(text, "origin");
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    // It listens before the database opens. The address file, when there
    // is one, is written just before serving; over https the first
    // handshake is taken once it serves.
    if (TLS(extra))
      while (!done_ && !addr_.empty() && ServedSerial(addr_, "localhost").empty()) std::this_thread::sleep_for(5ms);
    else
      while (!done_ && WritesAddress(extra) && !datadir::ReadAddress(dir_.path())) std::this_thread::sleep_for(5ms);
  }
  ~Served() { (void)Stop(); }  // a test that cares about the result calls Stop itself

  Status Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  void Join() { thread_.join(); }
  std::string log() { return buf_.text(); }
  static std::string Member(const std::string& text, const std::string& name) {
    auto at = text.find("\"" + name + "\":\"");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return text.substr(at, text.find('"', at) - at);
  }
  static bool TLS(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--tls-cert") != args.end();
  }
  // Only a plain server on the loopback writes an address file.
  static bool WritesAddress(const std::vector<std::string>& args) {
    auto listen = std::find(args.begin(), args.end(), "--listen");
    bool loopback = listen == args.end() || (listen + 1 != args.end() && listen[1].starts_with("127."));
    return loopback && !TLS(args);
  }
  const std::string& addr() const { return addr_; }
  const std::string& origin() const { return origin_; }
  const fs::path& dir() const { return dir_.path(); }

  http::testing::Response Post(std::string_view target, std::string_view body, std::string host = "") {
    http::testing::Client c(addr_);
    if (host.empty()) host = addr_;
    c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       target, host, body.size(), body));
    return c.Read();
  }
  http::testing::Response Get(std::string_view target, std::string host = "", std::string extra = "") {
    http::testing::Client c(addr_);
    if (host.empty()) host = addr_;
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", target, host, extra));
    return c.Read();
  }

 private:
  testutil::TempDir dir_;
  std::istringstream in_;
  testutil::LockedBuf buf_;
  std::ostream out_{&buf_};
  Cancel cancel_;
  std::thread thread_;
  Status result_;
  std::atomic<bool> done_{false};
  std::string addr_, origin_;
};

TEST(Serve, AnswersThroughTheRootChainAndStopsCleanly) {
  Served s;
  ASSERT_FALSE(s.addr().empty()) << s.log();
  EXPECT_EQ(s.origin(), "http://localhost:" + s.addr().substr(s.addr().rfind(':') + 1));

  auto up = s.Get("/up");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "");
  EXPECT_EQ(up.header.Get("X-Request-Id").size(), 32u);
  EXPECT_EQ(up.header.Get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(up.header.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_FALSE(up.header.Has("Strict-Transport-Security"));

  auto disc = s.Get("/.well-known/velmo", "localhost");
  EXPECT_EQ(disc.status, 200);
  EXPECT_NE(disc.body.find("\"app\":\"velmo\""), std::string::npos) << disc.body;
  EXPECT_NE(disc.body.find("\"base_url\":\"" + s.origin() + "/api/v1\""), std::string::npos) << disc.body;
  EXPECT_EQ(disc.header.Get("Cache-Control"), "max-age=300, public");
  EXPECT_EQ(disc.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(disc.body.rfind("{\"app\":\"velmo\",\"version\":", 0), 0u) << disc.body;

  auto plain404 = s.Get("/api/unknown");
  EXPECT_EQ(plain404.status, 404);
  EXPECT_EQ(plain404.body, "404 page not found\n");

  // Every API request is authenticated before it is routed.
  auto api404 = s.Get("/api/v1/no/such/thing");
  EXPECT_EQ(api404.status, 401);
  EXPECT_NE(api404.body.find("\"error\""), std::string::npos) << api404.body;
  EXPECT_FALSE(api404.header.Get("X-Velmo-Version").empty());

  auto evil = s.Get("/", "evil.example");
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "");

  // Before set-up the application's pages lead to it.
  auto shell = s.Get("/tasks/123");
  EXPECT_EQ(shell.status, 302);
  EXPECT_EQ(shell.header.Get("Location"), "/setup");

  auto idEcho = s.Get("/up", "", "X-Request-Id: abc-123_x.y\r\n");
  EXPECT_EQ(idEcho.header.Get("X-Request-Id"), "abc-123_x.y");

  EXPECT_TRUE(s.Stop());
  EXPECT_FALSE(fs::exists(s.dir() / "address"));
  EXPECT_FALSE(fs::exists(s.dir() / "crash.log"));
  std::string log = s.log();
  EXPECT_NE(log.find("\"msg\":\"listening\",\"addr\":\"" + s.addr() + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"tls\":\"off\""), std::string::npos);
  EXPECT_NE(log.find("\"msg\":\"shutting down\""), std::string::npos);
  EXPECT_NE(log.find("\"msg\":\"request\""), std::string::npos);
}

// Every byte after a request's body belongs to the next request, whether
// the body came with its header or after it.
TEST(Serve, ARequestPipelinedBehindABodyIsServed) {
  Served s;
  ASSERT_FALSE(s.addr().empty()) << s.log();
  std::string body = "{\"title\":\"x\"}";
  std::string head = fmt::format("POST /api/v1/tasks HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                 "Content-Length: {}\r\n\r\n",
                                 s.addr(), body.size());
  std::string next = fmt::format("GET /up HTTP/1.1\r\nHost: {}\r\n\r\n", s.addr());
  for (bool split : {false, true}) {
    for (int i = 0; i < 40; ++i) {
      http::testing::Client c(s.addr());
      if (split) {
        c.Send(head);
        c.Send(body + next);
      } else {
        c.Send(head + body + next);
      }
      ASSERT_EQ(c.Read().status, 401) << "split " << split << ", round " << i;
      ASSERT_EQ(c.Read().status, 200) << "split " << split << ", round " << i;
    }
  }
}

// Uploads are refused from their header: the answer comes without a byte
// of the body sent.
TEST(Serve, UploadLimitsAnswerBeforeTheBody) {
  Served s;
  ASSERT_FALSE(s.addr().empty()) << s.log();
  struct Case {
    std::string name;
    std::string header;
    int status;
  };
  Case cases[] = {
      {"a chunked document", "Transfer-Encoding: chunked\r\n", 411},
      {"a document past its limit", "Content-Length: 53477377\r\n", 413},
  };
  for (const auto& tc : cases) {
    http::testing::Client c(s.addr());
    c.Send(fmt::format("POST /api/v1/documents HTTP/1.1\r\nHost: {}\r\nContent-Type: multipart/form-data; "
                       "boundary=b\r\n{}\r\n",
                       s.addr(), tc.header));
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_FALSE(r.keep_alive) << tc.name;
  }
}

// Clients that stop in the middle of their bodies hold connections, never
// handlers: with more of them than there are handler threads, the sign-in
// form's and the API's among them, others are served, and the API's are
// refused from their header without a token.
TEST(Serve, StalledBodiesHoldNoHandlers) {
  Served s;
  ASSERT_FALSE(s.addr().empty()) << s.log();
  constexpr int kStalled = 300;  // more than the server's 256 handler threads
  std::vector<std::unique_ptr<http::testing::Client>> stalled, refused;
  // Each from an address of its own, as far as the server counts clients.
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<http::testing::Client>(s.addr(), http::testing::Dial{.from = http::testing::Apart(2 * i)}));
    stalled.back()->Send(fmt::format("POST /session HTTP/1.1\r\nHost: {}\r\nContent-Type: "
                                     "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n"
                                     "username=a",
                                     s.addr()));
    refused.push_back(std::make_unique<http::testing::Client>(s.addr(), http::testing::Dial{.from = http::testing::Apart(2 * i + 1)}));
    refused.back()->Send(fmt::format("POST /api/v1/tasks HTTP/1.1\r\nHost: {}\r\nContent-Type: "
                                     "application/json\r\nContent-Length: 100000\r\n\r\n{{\"title\"",
                                     s.addr()));
  }
  EXPECT_EQ(s.Get("/up").status, 200);
  for (auto& c : refused) EXPECT_EQ(c->Read().status, 401);
  EXPECT_EQ(s.Get("/up").status, 200);
}

// The sign-in pages' forms past their limit (1 MiB) are answered 413, the
// client's doing: from a declared length before any of the body is sent,
// and for a chunked body as soon as it passes the limit. A form within the
// limit is read as ever.
TEST(Serve, FormsPastTheirLimitAreAnswered413) {
  Served s;
  ASSERT_FALSE(s.addr().empty()) << s.log();
  const std::string declared = "Content-Length: 4000000\r\n\r\n";
  const std::string chunked = fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\nx={}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                          1'000'000, std::string(999'998, 'a'), 100'000, std::string(100'000, 'a'));
  const std::string within = fmt::format("Content-Length: 1000000\r\n\r\nx={}", std::string(999'998, 'a'));
  struct Case {
    std::string name, path, rest;
    int status;
  };
  std::vector<Case> cases;
  for (std::string path : {"/session", "/session/two-factor", "/recovery", "/setup"}) {
    cases.push_back({"declared past the limit, body unsent", path, declared, 413});
    cases.push_back({"chunked past the limit", path, chunked, 413});
  }
  cases.push_back({"within the limit", "/session", within, 303});  // to the set-up page, as without a body
  for (const auto& tc : cases) {
    http::testing::Client c(s.addr());
    c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/x-www-form-urlencoded\r\n{}",
                       tc.path, s.addr(), tc.rest));
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.path << ", " << tc.name << ": " << r.body;
    if (tc.status == 413) {
      EXPECT_EQ(r.body, "The request body is too large.\n") << tc.path << ", " << tc.name;
      EXPECT_TRUE(r.header.Get("Content-Type").starts_with("text/plain")) << tc.path << ", " << tc.name;
    }
  }
  std::string log = s.log();
  EXPECT_EQ(log.find("\"level\":\"ERROR\""), std::string::npos) << log;
  EXPECT_EQ(log.find("auth page failed"), std::string::npos) << log;
}

// Prepares a data folder whose owner exists, with a full-access API token
// put in `token`.
std::function<void(const fs::path&)> WithOwner(std::string& token) {
  return [&token](const fs::path& dir) {
    auto db = db::DB::Open(dir / "velmo.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Migrate(Context()));
    auto st = (*db)->Write(Context(), [&](db::Tx& tx) -> Status {
      token = TRY(MakeOwner(tx));
      return {};
    });
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*db)->Close());
  };
}

// Runs `f` on a thread of its own with a tmpfs of `mib` MiB over the
// temporary folder, in a mount namespace of that thread's own (the server's
// threads, started from it, share it); false when this process may not
// mount.
bool OnASmallFileSystem(std::size_t mib, const std::function<void()>& f) {
  bool mounted = false;
  std::thread([&] {
    std::string tmp = fs::temp_directory_path().string();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    std::string size = fmt::format("size={}m", mib);
    if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, size.c_str()) != 0) return;
    mounted = true;
    f();
  }).join();  // the namespace, and the tmpfs with it, end with the thread
  return mounted;
}

// The data folder on a small file system, its body budgets small: bodies of
// unknown senders (the sign-in form, before authentication) beyond the
// room for them are answered 503 at once, and with the disk all but full,
// what would eat into the space kept free is refused too, while the
// owner's writes go on.
TEST(Serve, BodiesOfUnknownSendersLeaveTheDiskToTheOwner) {
  bool ran = OnASmallFileSystem(64, [] {
    std::string token;
    Deps deps;
    deps.MainServer = [](http::ServerOptions& o) {
      o.anonymous_spool = 2 << 20;
      o.spool_budget = 32 << 20;
      o.spool_floor = 8 << 20;
    };
    Served s({}, "", deps, WithOwner(token));
    ASSERT_FALSE(s.addr().empty()) << s.log();
    auto create = [&](std::string_view title) {
      std::string body = fmt::format(R"({{"title":"{}"}})", title);
      http::testing::Client c(s.addr());
      c.Send(fmt::format("POST /api/v1/tasks HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: "
                         "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                         s.addr(), token, body.size(), body));
      return c.Read();
    };
    // Ten sign-in forms of 1 MB (within the form limit) that stall: two have
    // room, eight are refused.
    constexpr int kAttackers = 10, kRoom = 2;
    std::vector<std::unique_ptr<http::testing::Client>> attackers;
    std::vector<std::future<http::testing::Response>> answers;
    for (int i = 0; i < kAttackers; ++i) {
      attackers.push_back(std::make_unique<http::testing::Client>(s.addr()));
      attackers.back()->Send(fmt::format("POST /session HTTP/1.1\r\nHost: {}\r\nContent-Type: "
                                         "application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n"
                                         "username=a",
                                         s.addr()));
      answers.push_back(std::async(std::launch::async, [c = attackers.back().get()] { return c->Read(); }));
    }
    auto answered = [&] {
      return std::count_if(answers.begin(), answers.end(),
                           [](auto& a) { return a.wait_for(0s) == std::future_status::ready; });
    };
    while (answered() < kAttackers - kRoom) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(create("beside them").status, 201);
    // The disk all but full: a large body would eat into the space kept
    // free, and is refused; small ones, and the database, go on.
    {
      std::ofstream filler(s.dir() / "filler", std::ios::binary);
      std::string piece(64 << 10, 'f');
      while (fs::space(s.dir()).available > (8u << 20) + (128u << 10)) {
        filler.write(piece.data(), piece.size());
        filler.flush();
      }
    }
    auto large = create(std::string(300'000, 'x'));
    EXPECT_EQ(large.status, 503) << large.body;
    EXPECT_EQ(large.header.Get("Retry-After"), "10");
    EXPECT_EQ(create("on a full disk").status, 201);
    for (auto& c : attackers) c->stream().Close();
    int refused = 0;
    for (auto& a : answers) {
      auto r = a.get();
      if (r.status == 503 && r.header.Get("Retry-After") == "10") ++refused;
    }
    EXPECT_EQ(refused, kAttackers - kRoom);
    EXPECT_TRUE(s.Stop());
  });
  if (!ran) GTEST_SKIP() << "no tmpfs to mount here (needs root)";
}

// Behind a trusted proxy each client it names holds shares of its own: a
// stranger's sign-in forms that stall take its share of bodies arriving,
// and its next is refused 503 before it is read, while another client's
// form is read, and so is the owner's create from the stranger's very
// address, whose authentication leaves it out of the share.
TEST(Serve, ClientsBehindATrustedProxyHoldSharesOfTheirOwn) {
  std::string token;
  Deps deps;
  deps.MainServer = [](http::ServerOptions& o) { o.max_connections = 256; };  // a client's share: 4 bodies arriving
  Served s({"--trusted-proxies", "127.0.0.1/32"}, "", deps, WithOwner(token));
  ASSERT_FALSE(s.addr().empty()) << s.log();
  // A POST through the proxy for `client`, its body awaited: the server
  // answers 100 Continue once it gathers it.
  auto begin = [&](std::string_view client, std::string_view path, std::string_view fields, std::size_t length) {
    auto c = std::make_unique<http::testing::Client>(s.addr());
    c->Send(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nX-Forwarded-For: {}\r\n{}Expect: 100-continue\r\n"
                        "Content-Length: {}\r\n\r\n",
                        path, s.addr(), client, fields, length));
    return c;
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n", go = "HTTP/1.1 100 Continue\r\n\r\n";
  std::vector<std::unique_ptr<http::testing::Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(begin("203.0.113.7", "/session", form, 1000));
    EXPECT_EQ(stalled.back()->ReadSome(), go) << i;
  }
  auto r = begin("203.0.113.7", "/session", form, 1000)->Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header.Get("Retry-After"), "10");
  auto other = begin("203.0.113.8", "/session", form, 10);
  EXPECT_EQ(other->ReadSome(), go);
  other->Send("username=a");
  EXPECT_NE(other->Read().status, 503);
  const std::string task = R"({"title":"beside them"})";
  auto owner = begin("203.0.113.7", "/api/v1/tasks",
                     fmt::format("Authorization: Bearer {}\r\nContent-Type: application/json\r\n", token), task.size());
  EXPECT_EQ(owner->ReadSome(), go);
  owner->Send(task);
  EXPECT_EQ(owner->Read().status, 201);
}

// A body that misses its read deadline is the client's doing, whatever
// the route would check of the request before reading it: an upload's, as
// an ordinary one's, is answered 499.
TEST(Serve, BodiesThatMissTheirDeadlineAreAnswered499) {
  std::string token;
  Deps deps;
  deps.ReadTimeouts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  Served s({}, "", deps, WithOwner(token));
  ASSERT_FALSE(s.addr().empty()) << s.log();
  struct Case {
    std::string name, method, path, type, start;
  };
  Case cases[] = {
      {"a task", "POST", "/api/v1/tasks", "application/json", R"({"title":)"},
      {"an image upload", "POST", "/api/v1/uploads", "image/png", "\x89PNG\r\n\x1a\n"},
      {"an upload of a type the route refuses", "POST", "/api/v1/uploads", "application/octet-stream", "abc"},
      {"an avatar", "PUT", "/api/v1/people/nobody/avatar", "image/png", "\x89PNG\r\n\x1a\n"},
      {"a PDF upload", "POST", "/api/v1/uploads", "application/pdf", "%PDF-1.7\n"},
      {"a document", "POST", "/api/v1/documents", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n\r\n%PDF-1.7\n"},
      {"an e-mail import", "POST", "/api/v1/email_imports", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.eml\"\r\n\r\nFrom: a@b\r\n"},
  };
  for (const auto& tc : cases) {
    http::testing::Client c(s.addr());
    c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: {}\r\n"
                       "Content-Length: 100000\r\n\r\n{}",
                       tc.method, tc.path, s.addr(), token, tc.type, tc.start));
    auto r = c.Read();
    EXPECT_EQ(r.status, 499) << tc.name << ": " << r.body;
  }
}

TEST(Serve, TheAddressKeyProvesThisRunOnly) {
  const std::string challenge = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
  std::vector<std::string> proofs;
  for (int run = 0; run < 2; ++run) {
    Served s;
    ASSERT_FALSE(s.addr().empty()) << s.log();
    auto addr = datadir::ReadAddress(s.dir());
    ASSERT_TRUE(addr) << addr.error().Text();
    auto key = DecodeBase64URL(addr->Key);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    auto proof = s.Post("/mcp/proof", R"({"challenge":")" + challenge + R"("})");
    EXPECT_EQ(proof.status, 200) << proof.body;
    EXPECT_EQ(proof.body, R"({"proof":")" + mcp::Prove(*key, challenge) + "\"}\n") << proof.body;
    proofs.push_back(proof.body);
  }
  EXPECT_NE(proofs[0], proofs[1]);

  // Listening beyond the loopback, there is no key to prove with.
  Served wide({"--listen", "0.0.0.0:0", "--origin", "http://velmo.example"});
  ASSERT_FALSE(wide.addr().empty()) << wide.log();
  EXPECT_FALSE(fs::exists(wide.dir() / "address"));
  auto none = wide.Post("/mcp/proof", R"({"challenge":")" + challenge + R"("})", "velmo.example");
  EXPECT_EQ(none.status, 404) << none.body;
}

TEST(Serve, ClosedStandardInputEndsTheRun) {
  Served s({"--exit-with-stdin"});
  // The input is empty, so the watcher sees its end at once.
  s.Join();
  EXPECT_NE(s.log().find("\"msg\":\"stdin closed\""), std::string::npos) << s.log();
  EXPECT_FALSE(fs::exists(s.dir() / "address"));
}

TEST(Serve, SecondServerOnTheDirectoryIsRefused) {
  Served first;
  ASSERT_FALSE(first.addr().empty());
  std::istringstream in;
  std::ostringstream out, parse_out;
  auto cfg = config::Parse("run", std::vector<std::string>{"--data", first.dir().string(), "--listen", "127.0.0.1:0"},
                           [](std::string_view) { return std::string(); }, parse_out);
  ASSERT_TRUE(cfg);
  Status s = ServeWith(Context::Background(), in, out, *cfg, {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("is in use by process"), std::string::npos) << s.error().Text();
}

TEST(Serve, ARestoreMarkerThatStaysEndsTheStart) {
  // A folder in the marker's place can't be removed like the marker file.
  Served s({}, "", {}, [](const fs::path& data) {
    fs::create_directories(data / "restored");
    std::ofstream(data / "restored" / "inside") << "x";
  });
  ASSERT_FALSE(s.addr().empty()) << s.log();
  Status st = s.Stop();
  ASSERT_FALSE(st) << "the start went on with the marker in place";
  EXPECT_NE(st.error().Text().find((s.dir() / "restored").string()), std::string::npos) << st.error().Text();
  EXPECT_FALSE(http::testing::Client(s.addr()).connected()) << "the listener is still open";
  EXPECT_FALSE(fs::exists(s.dir() / "address"));
}

TEST(Serve, HttpsFromCertificateFiles) {
  testutil::TempDir certs;
  std::string cert = (certs / "cert.pem").string(), key = (certs / "key.pem").string();
  testutil::Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
                  "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " 2>/dev/null");
  if (!fs::exists(cert) || !testutil::Have("curl")) GTEST_SKIP() << "openssl or curl missing";
  Served s({"--tls-cert", cert, "--tls-key", key, "--origin", "https://localhost"});
  std::string addr = s.addr();
  ASSERT_FALSE(addr.empty()) << s.log();
  EXPECT_NE(s.log().find("\"tls\":\"files\""), std::string::npos);
  std::string head = testutil::Shell("curl -sk -D - -o /dev/null https://" + addr + "/up");
  for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(head.find("http/2 200"), std::string::npos) << head;  // "h2" is offered first
  EXPECT_NE(head.find("strict-transport-security: max-age=31536000"), std::string::npos) << head;
  EXPECT_FALSE(fs::exists(s.dir() / "address"));
  // Served over https there is no address key, so no proof.
  EXPECT_EQ(testutil::Shell("curl -sk -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' "
                            "-d '{\"challenge\":\"0123456789abcdefghij\"}' https://" + addr + "/mcp/proof"),
            "404");
  EXPECT_TRUE(s.Stop());
}

// A certificate and its key in two files, as the owner keeps them.
struct CertFiles {
  testutil::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  void Write(const certs::Certificate& c, const certs::Certificate& keyOf) {
    std::ofstream(cert, std::ios::trunc) << certs::CertPEM(c.Leaf());
    std::ofstream(key, std::ios::trunc) << certs::KeyPEM(keyOf.key.get());
  }
  void Write(const certs::Certificate& c) { Write(c, c); }
  std::vector<std::string> Args() const {
    return {"--tls-cert", cert, "--tls-key", key, "--origin", "https://velmo.test"};
  }
};

TEST(Serve, CertificateFilesAreCheckedAtStart) {
  const Time now = FromUnixMillis(1'800'000'000'000);
  auto made = [&](std::vector<std::string> names, std::chrono::hours left) {
    return certs::testing::MakeCert(names, now - 24h, now + left);
  };
  auto other = made({"DNS:velmo.test"}, 90 * 24h);
  struct Case {
    const char* what;
    std::shared_ptr<const certs::Certificate> cert;
    std::shared_ptr<const certs::Certificate> key;  // whose key is in the key file
    std::string err;                                // after the files' names; empty: it starts
    std::string record;                             // the start's record of the certificate
  };
  const Case cases[] = {
      {"for other names", made({"DNS:a.test", "DNS:b.test", "IP:10.1.2.3"}, 90 * 24h), nullptr,
       ": the certificate isn't for velmo.test, the origin's host (it names [a.test b.test 10.1.2.3])", ""},
      {"with another key", made({"DNS:velmo.test"}, 90 * 24h), other, " aren't a certificate and its key: ", ""},
      {"expired", made({"DNS:velmo.test"}, -1h), nullptr, ": the certificate expired on 2027-01-15T07:00:00Z", ""},
      {"13 days left", made({"DNS:velmo.test"}, 13 * 24h), nullptr, "",
       "\"level\":\"WARN\",\"msg\":\"tls: the certificate expires soon: renew it (Velmo re-reads the files within a "
       "minute)\""},
      {"14 days left", made({"DNS:velmo.test"}, 14 * 24h), nullptr, "",
       "\"level\":\"INFO\",\"msg\":\"tls: loaded the certificate\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertFiles files;
    files.Write(*c.cert, c.key ? *c.key : *c.cert);
    Served s(files.Args(), "", Deps{.Clock = std::make_shared<clock::Fake>(now)});
    if (c.err.empty()) {
      ASSERT_FALSE(s.addr().empty()) << s.log();
      EXPECT_EQ(ServedSerial(s.addr(), "velmo.test"), "1234abcd");
      EXPECT_NE(s.log().find(c.record + ",\"file\":\"" + files.cert + "\",\"host\":\"velmo.test\",\"expires\":\"" +
                             certs::Stamp(certs::NotAfter(c.cert->Leaf())) + "\""),
                std::string::npos)
          << s.log();
      EXPECT_TRUE(s.Stop());
    } else {
      Status st = s.Stop();
      ASSERT_FALSE(st);
      std::string prefix = c.err.starts_with(":") ? files.cert : files.cert + " and " + files.key;
      EXPECT_TRUE(st.error().Text().starts_with(prefix + c.err)) << st.error().Text();
      EXPECT_EQ(s.log().find("\"msg\":\"listening\""), std::string::npos) << s.log();
    }
  }
}

TEST(Serve, RenewedCertificateFilesAreServedWithinAMinute) {
  const Time now = FromUnixMillis(1'800'000'000'000);
  auto clk = std::make_shared<clock::Fake>(now);
  auto pair = [&](long serial) {
    return certs::testing::MakeCert({"DNS:velmo.test"}, now - 24h, now + 90 * 24h, "Test CA", serial);
  };
  CertFiles files;
  files.Write(*pair(0x1001));
  Served s(files.Args(), "", Deps{.Clock = clk});
  ASSERT_FALSE(s.addr().empty()) << s.log();
  EXPECT_EQ(ServedSerial(s.addr(), "velmo.test"), "1001");

  files.Write(*pair(0x1002));
  clk->Advance(59s);
  EXPECT_EQ(ServedSerial(s.addr(), "velmo.test"), "1001") << "read again within the minute";
  clk->Advance(60s);
  EXPECT_EQ(ServedSerial(s.addr(), "another.test"), "1002") << "whatever name the handshake asks for";
  EXPECT_EQ(ServedSerial(s.addr(), "velmo.test"), "1002");

  // A certificate without its key goes on serving the old pair.
  auto next = pair(0x1003);
  std::ofstream(files.cert, std::ios::trunc) << certs::CertPEM(next->Leaf());
  clk->Advance(61s);
  EXPECT_EQ(ServedSerial(s.addr(), "velmo.test"), "1002");
  EXPECT_NE(s.log().find("\"msg\":\"tls: the certificate files changed but don't load: serving the old certificate\""),
            std::string::npos)
      << s.log();
  files.Write(*next);
  clk->Advance(61s);
  EXPECT_EQ(ServedSerial(s.addr(), "velmo.test"), "1003");
  EXPECT_TRUE(s.Stop());
}

TEST(Serve, DesktopSecret) {
  struct Case {
    std::string input;
    std::string want;  // the secret, or the start of the error
  } cases[] = {
      {std::string(32, 'a') + "\r\n", std::string(32, 'a')},
      {std::string(32, 'b'), std::string(32, 'b')},
      {std::string(31, 'c') + "\n", "--desktop-secret-stdin: the secret must be at least 32 characters"},
      {"", "--desktop-secret-stdin: reading the secret: "},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    auto got = readDesktopSecret(in);
    if (got)
      EXPECT_EQ(*got, c.want);
    else
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
}

TEST(Serve, RedirectToKeepsTheTarget) {
  auto h = redirectTo("https://velmo.example.org");
  http::testing::Running srv(h);
  http::testing::Client c(srv.addr());
  c.Send("GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto get = c.Read();
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.header.Get("Location"), "https://velmo.example.org/a?b=1");
  c.Send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.Read().status, 308);
}

}  // namespace
}  // namespace velmo::app

namespace velmo::app {
namespace {

// A stand-in for the tailscale program: this node's status, what the port
// serves, and the serve commands it was given.
struct Tailnet {
  std::string status = R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net.","CertDomains":["box"]}})";
  std::string serving;
  std::vector<std::vector<std::string>> served;
  remote::tailscale::CLI cli() {
    return [this](const std::vector<std::string>& args) -> Result<std::string> {
      if (args[0] == "status") return status;
      if (args[1] == "status") return serving;
      served.push_back(args);
      return std::string();
    };
  }
};

config::Config tailnetConfig(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--data", "/nonexistent/velmo", "--listen", "127.0.0.1:4100", "--tailscale-serve", "on"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::ostringstream out;
  auto cfg = config::Parse("run", args, [](std::string_view) { return std::string(); }, out);
  if (!cfg) {
    ADD_FAILURE() << cfg.error().Text();
    return {};
  }
  return *cfg;
}

TEST(Serve, TailnetOrigin) {
  Tailnet t;
  struct Case {
    std::vector<std::string> args;
    std::string origin, problem;
  } cases[] = {
      {{}, "https://box.tail1.ts.net", ""},
      {{"--tailscale-port", "8443"}, "https://box.tail1.ts.net:8443", ""},
      {{"--origin", "https://box.tail1.ts.net"}, "https://box.tail1.ts.net", ""},
      {{"--origin", "https://velmo.example.org"}, "",
       "--tailscale-serve serves https://box.tail1.ts.net, not the --origin https://velmo.example.org: leave --origin "
       "out, or set it to that"},
  };
  for (const auto& c : cases) {
    auto cfg = tailnetConfig(c.args);
    auto s = prepareTLS(cfg, Deps{.Tailscale = t.cli()}, log::Logger());
    if (c.problem.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_FALSE((*s)->tls);
      EXPECT_FALSE((*s)->redirect);
      EXPECT_EQ(cfg.Origin, c.origin);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.problem);
    }
  }
  t.status = R"({"BackendState":"Stopped"})";
  auto cfg = tailnetConfig({});
  auto down = prepareTLS(cfg, Deps{.Tailscale = t.cli()}, log::Logger());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "--tailscale-serve: tailscale isn't up (it's Stopped): run tailscale up");
}

TEST(Serve, TailnetForwarding) {
  struct Case {
    std::string serving, problem;
  } cases[] = {
      {"", ""},
      // A restart on the same port finds its own forwarding.
      {R"({"Web":{"box.tail1.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:4100"}}}}})", ""},
      {R"({"Web":{"box.tail1.ts.net:8443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:9"}}}}})", ""},
      {R"({"Web":{"box.tail1.ts.net:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:5000"}}}}})",
       "--tailscale-serve: the tailnet's port 443 already serves http://127.0.0.1:5000 at /: choose another "
       "--tailscale-port, or stop it with tailscale serve --https=443 off"},
      {R"({"Web":{"box.tail1.ts.net:443":{"Handlers":{"/docs":{"Path":"/srv"}}}}})",
       "--tailscale-serve: the tailnet's port 443 already serves files at /srv at /docs: choose another "
       "--tailscale-port, or stop it with tailscale serve --https=443 off"},
      {R"({"TCP":{"443":{"TCPForward":"127.0.0.1:4100"}}})",
       "--tailscale-serve: the tailnet's port 443 already serves 127.0.0.1:4100 at tcp: choose another "
       "--tailscale-port, or stop it with tailscale serve --https=443 off"},
  };
  for (const auto& c : cases) {
    Tailnet t;
    t.serving = c.serving;
    auto cfg = tailnetConfig({});
    ASSERT_TRUE(prepareTLS(cfg, Deps{.Tailscale = t.cli()}, log::Logger()));
    auto st = serveTailscale(t.cli(), "127.0.0.1:4100", log::Logger(), cfg);
    if (c.problem.empty()) {
      ASSERT_TRUE(st) << c.serving << ": " << st.error().Text();
      EXPECT_EQ(t.served, (std::vector<std::vector<std::string>>{
                              {"serve", "--bg", "--https=443", "http://127.0.0.1:4100"}}));
    } else {
      ASSERT_FALSE(st) << c.serving;
      EXPECT_EQ(st.error().Text(), c.problem);
      EXPECT_TRUE(t.served.empty());
    }
  }
}

}  // namespace
}  // namespace velmo::app
