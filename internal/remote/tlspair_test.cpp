/*
 * Builds both ends of a real TLS connection inside one process, so pairing code can be tested
 * without a network or a device. Connect fixes the order: the handshake runs on blocking sockets
 * in two threads, and the sockets turn non-blocking afterwards. Read and Write then try the TLS
 * call under a shared mutex and, when it cannot go on, release the mutex and poll the socket.
 * Close raises a flag and shuts the socket down, which wakes such a poll; the SSL object and
 * descriptor last until the destructor. ReadLine sits on Read and keeps what it read too far.
 */
#include "remote/tlspair_test.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmo::remote::testing {

Identity DeviceIdentity() {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> x(X509_new(), X509_free);
  // X.509 counts versions from zero, so 2 means a version 3 certificate.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("a phone"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  // Validity starts an hour back, so a small clock difference cannot make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  // With a null out pointer OpenSSL allocates the DER buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  int n = i2d_X509(x.get(), &out);
  std::string der(reinterpret_cast<char*>(out), std::size_t(n));
  OPENSSL_free(out);
  return Identity{der, key, x};
}

struct SslConn::Impl {
  SSL* ssl;
  int fd;
  std::mutex mu;
  std::atomic<bool> closed{false};
  std::string pending;  // ReadLine's bytes past the last line
};

SslConn::SslConn(void* ssl, int fd) : impl_(new Impl{static_cast<SSL*>(ssl), fd}) {}

SslConn::~SslConn() {
  SSL_free(impl_->ssl);
  ::close(impl_->fd);
}

namespace {

// Waits for the socket; false past the deadline or once the socket is shut.
bool await(int fd, short events, std::optional<SteadyTime> deadline) {
  int ms = -1;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The cast dropped the fraction, so one is added to keep poll from ending early: 1.7 ms left
    // becomes 1, then 2.
    ms = int(left.count()) + 1;
  }
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

Result<std::size_t> SslConn::Read(std::span<char> buf, std::optional<SteadyTime> deadline) {
  for (;;) {
    if (impl_->closed) return Fail("use of closed connection");
    int err;
    {
      std::lock_guard lock(impl_->mu);
      std::size_t n = 0;
      if (SSL_read_ex(impl_->ssl, buf.data(), buf.size(), &n) == 1) return n;
      err = SSL_get_error(impl_->ssl, 0);
      // The error queue belongs to the thread, and a stale entry would mislead the next
      // SSL_get_error call on it.
      ERR_clear_error();
    }
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Fail("read failed");
    if (!await(impl_->fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
      return Fail("read deadline passed");
  }
}

velmo::Status SslConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (impl_->closed) return Fail("use of closed connection");
    int err;
    {
      std::lock_guard lock(impl_->mu);
      std::size_t n = 0;
      if (SSL_write_ex(impl_->ssl, data.data(), data.size(), &n) == 1) {
        data.remove_prefix(n);
        continue;
      }
      err = SSL_get_error(impl_->ssl, 0);
      ERR_clear_error();
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return Fail("write failed");
    if (!await(impl_->fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt)) return Fail("write failed");
  }
  return {};
}

Result<std::string> SslConn::Export(std::string_view label, std::size_t n) {
  std::string out(n, '\0');
  std::lock_guard lock(impl_->mu);
  if (SSL_export_keying_material(impl_->ssl, reinterpret_cast<unsigned char*>(out.data()), n, label.data(),
                                 label.size(), nullptr, 0, 0) != 1)
    return Fail("export failed");
  return out;
}

std::string SslConn::PeerCertificate() {
  std::lock_guard lock(impl_->mu);
  // The get0 call lends the certificate without a new reference, so it is encoded under the lock
  // and not freed here.
  X509* x = SSL_get0_peer_certificate(impl_->ssl);
  if (!x) return {};
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), std::size_t(n));
  OPENSSL_free(out);
  return der;
}

void SslConn::Close() {
  if (impl_->closed.exchange(true)) return;
  ::shutdown(impl_->fd, SHUT_RDWR);
}

std::string SslConn::ReadLine(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Bytes left from an earlier call are searched before reading: with "a\nb" pending this
    // returns "a" and keeps "b". An empty line, a failure and a passed deadline all give an empty
    // string.
    if (auto nl = impl_->pending.find('\n'); nl != std::string::npos) {
      std::string line = impl_->pending.substr(0, nl);
      impl_->pending.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    auto n = Read(buf, deadline);
    if (!n || *n == 0) return {};
    impl_->pending.append(buf, *n);
  }
}

TLSPair Connect(const Identity& server, const Identity& device) {
  // A write to an end the other side has closed fails instead of ending
  // the test program, as in the server.
  ::signal(SIGPIPE, SIG_IGN);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
  // Each SSL holds its own reference to its context, so both contexts may go when this function
  // returns.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  for (SSL_CTX* c : {sctx.get(), cctx.get()}) SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_use_certificate(sctx.get(), server.cert.get());
  SSL_CTX_use_PrivateKey(sctx.get(), server.key.get());
  // The callback's 1 overrides every verification error, which a self-signed device certificate
  // needs; a client that sends no certificate still fails the handshake.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  // A TLS 1.3 server sends session tickets after the handshake by default; with none, only the
  // test's own data follows it.
  SSL_CTX_set_num_tickets(sctx.get(), 0);
  SSL_CTX_use_certificate(cctx.get(), device.cert.get());
  SSL_CTX_use_PrivateKey(cctx.get(), device.key.get());
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL* s = SSL_new(sctx.get());
  SSL* c = SSL_new(cctx.get());
  SSL_set_fd(s, sv[0]);
  SSL_set_fd(c, sv[1]);
  int cr = 0;
  // Each side waits for the other's messages, so one thread doing both calls on blocking sockets
  // would hang. cr is read only after the join.
  std::thread client([&] { cr = SSL_connect(c); });
  int sr = SSL_accept(s);
  client.join();
  if (sr != 1 || cr != 1) throw std::runtime_error("TLS handshake failed");
  // Read and Write hold the mutex during the TLS call; on a blocking socket a waiting Read would
  // keep Write out.
  for (int fd : sv) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return TLSPair{std::make_unique<SslConn>(s, sv[0]), std::make_unique<SslConn>(c, sv[1])};
}

}  // namespace velmo::remote::testing
