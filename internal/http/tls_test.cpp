#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "http/server.hpp"
#include "http/testclient.hpp"

namespace velmo::http {
namespace {

using testing::Client;
using testing::Running;

// A server context with a fresh self-signed certificate for localhost.
SSL_CTX* ServerContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  SelectHTTP11(ctx);
  return ctx;
}

// The client side of TLS over a blocking socket (bounded by socket time-outs).
class TLSClient : public Stream {
 public:
  explicit TLSClient(const std::string& addr) : ctx_(SSL_CTX_new(TLS_client_method())) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(ssl_, kOffer, sizeof kOffer - 1);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TLSClient() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime>) override {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) return n;
    return std::size_t{0};
  }
  Status Write(std::string_view data, std::optional<SteadyTime>) override {
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 && n == data.size()) return {};
    return Fail(Error::New("tls write failed"));
  }
  void Close() override {}

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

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

  auto tls = std::make_unique<TLSClient>(ln.Addr());
  ASSERT_TRUE(tls->ok());
  EXPECT_EQ(tls->alpn(), "http/1.1");
  Client c(std::move(tls));
  EXPECT_EQ(c.Get("/secure").body, "tls=true /secure");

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

}  // namespace
}  // namespace velmo::http
