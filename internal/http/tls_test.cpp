#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>

#include "http/server.hpp"
#include "http/testclient.hpp"
#include "http/tlsclient.hpp"

namespace velmo::http {
namespace {

using testing::Client;
using testing::Running;

using testing::ServerContext;
using testing::TLSClient;

TEST(TLS, ServesHTTP11OverTLSAndLogsFailedHandshakes) {
  SSL_CTX* ctx = ServerContext();
  std::vector<std::string> errors;
  std::mutex mu;
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) { (void)w.Write(fmt::format("tls={} {}", r.tls, r.path)); };
  o.error_log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    errors.emplace_back(line);
  };
  Server srv(std::move(o));
  auto ln = *Listen("tcp", "127.0.0.1:0");
  auto serving = std::async(std::launch::async, [&] { return srv.ServeTLS(ln, ctx); });

  // A client that offers HTTP/2 is served it, wherever it puts it in its
  // list (tlsclient.hpp's tests); the others get HTTP/1.1 whatever else they
  // offer.
  struct Case {
    std::string_view offer, chosen;
  };
  for (auto [offer, chosen] : {Case{std::string_view("\x08http/1.1"), "http/1.1"}, Case{"", ""},
                               Case{std::string_view("\x06spdy/3\x08http/1.1"), "http/1.1"},
                               Case{std::string_view("\x02h2\x08http/1.1"), "h2"},
                               Case{std::string_view("\x08http/1.1\x02h2"), "h2"}}) {
    auto tls = std::make_unique<TLSClient>(ln.Addr(), offer);
    ASSERT_TRUE(tls->ok());
    EXPECT_EQ(tls->alpn(), chosen);
    if (chosen == "h2") continue;
    Client c(std::move(tls));
    EXPECT_EQ(c.Get("/secure").body, "tls=true /secure");
  }

  Client plain(ln.Addr());  // speaks plain HTTP to the TLS port
  plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.ReadsEOF());

  srv.Close();
  EXPECT_TRUE(serving.get().error().Is(ErrServerClosed()));
  SSL_CTX_free(ctx);
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("http: TLS handshake error from 127.0.0.1:")) << errors[0];
}

// A certificate callback that holds the first handshake until the test lets
// it go, through the server's waker.
struct HeldHandshake {
  std::mutex mu;
  SSL* held = nullptr;
  bool released = false;
  std::function<void()> wake;
  std::promise<void> parked;

  static int Callback(SSL* ssl, int*, void* arg) {
    auto& h = *static_cast<HeldHandshake*>(arg);
    std::lock_guard lock(h.mu);
    if (!h.held) {
      h.held = ssl;
      h.wake = HandshakeWaker(ssl);
      h.parked.set_value();
      return SSL_CLIENT_HELLO_RETRY;
    }
    return ssl == h.held && !h.released ? SSL_CLIENT_HELLO_RETRY : SSL_CLIENT_HELLO_SUCCESS;
  }
  void Release() {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      released = true;
      w = wake;
    }
    if (w) w();
  }
};

TEST(TLS, AHandshakeWaitingForItsCertificateCallbackLeavesItsLoopToOthers) {
  SSL_CTX* ctx = ServerContext();
  HeldHandshake hold;
  SSL_CTX_set_client_hello_cb(ctx, HeldHandshake::Callback, &hold);
  ServerOptions o;
  o.handler = [](ResponseWriter& w, Request& r) { (void)w.Write(r.path); };
  o.loops = 1;  // both connections on the same loop
  Server srv(std::move(o));
  auto ln = *Listen("tcp", "127.0.0.1:0");
  auto serving = std::async(std::launch::async, [&] { return srv.ServeTLS(ln, ctx); });

  auto first = std::async(std::launch::async, [&] {
    auto tls = std::make_unique<TLSClient>(ln.Addr(), std::string_view("\x08http/1.1"), std::chrono::minutes(10));
    if (!tls->ok()) return std::string("handshake failed");
    return Client(std::move(tls)).Get("/first").body;
  });
  hold.parked.get_future().wait();
  EXPECT_TRUE(hold.wake);  // a handshake on the loop can be woken
  auto second = std::make_unique<TLSClient>(ln.Addr(), std::string_view("\x08http/1.1"));
  EXPECT_TRUE(second->ok());
  if (second->ok()) {
    EXPECT_EQ(Client(std::move(second)).Get("/second").body, "/second");
  }
  hold.Release();
  EXPECT_EQ(first.get(), "/first");

  srv.Close();
  EXPECT_TRUE(serving.get().error().Is(ErrServerClosed()));
  hold.Release();  // once the connection is gone, waking it does nothing
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace velmo::http
