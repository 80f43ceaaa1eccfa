/*
 * Serves device connections that arrive through the relay. Service::answer dials a WebSocket,
 * wraps it in a DeviceConn and runs the TLS handshake, then gives the connection either to the
 * pairing exchange or, once it is tracked, to the HTTP server. OpenSSL does its I/O through Bio,
 * which calls back into the DeviceConn, where deadline_ and ioErr_ carry the current call's limit
 * and its stream failure. During the handshake verifyClient asks Service::check about the client's
 * certificate. sslMu_ guards the TLS state, and the service's mu_ guards the tracked connections
 * and the pairing count.
 */
#include "remote/streams.hpp"

#include <chrono>
#include <stop_token>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "auth/auth.hpp"
#include "base/encoding.hpp"
#include "remote/pairing.hpp"

namespace velmo::remote {

using std::chrono::steady_clock;

namespace {

// Takes the earliest error of the thread's OpenSSL queue and drops the rest, so leftovers don't
// show up in a later call's message. With an empty queue the text is just the operation.
std::string sslText(std::string_view op) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(op);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", op, buf);
}

// The slot under which an SSL object stores its DeviceConn. It is allocated once for the process,
// because the constructor and verifyClient must use the same index.
int connIndex() {
  static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}

// The server hands the connection over as its own Stream and destroys it
// when the connection ends; the connection itself stays shared, so closing
// a device's connections never races with that end.
class Handed : public http::Stream {
 public:
  explicit Handed(std::shared_ptr<DeviceConn> c) : c_(std::move(c)) {}
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> d) override { return c_->Read(buf, d); }
  velmo::Status Write(std::string_view data, std::optional<SteadyTime> d) override { return c_->Write(data, d); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<DeviceConn> c_;
};

// Runs inside SSL_do_handshake, while Handshake holds sslMu_. It therefore reads the protocol and
// the certificate straight from OpenSSL: Protocol() or PeerFingerprint() would lock the same mutex
// again and deadlock. Returning 1 accepts the client and 0 ends the handshake.
int verifyClient(X509_STORE_CTX* x, void* arg) {
  auto* svc = static_cast<Service*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  auto* conn = ssl ? static_cast<DeviceConn*>(SSL_get_ex_data(ssl, connIndex())) : nullptr;
  if (!leaf || !conn) return 0;
  // The protocol comes from the client's first message, so it is already chosen when the
  // certificate arrives. The view is empty when none was agreed.
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  std::string_view alpn(reinterpret_cast<const char*>(p), p ? len : 0);
  if (svc->check(*conn, alpn, Fingerprint(CertDER(leaf)))) return 1;
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                   void*) {
  // In our order of preference.
  static const unsigned char ours[] = {2,  'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1',
                                       12, 'v', 'e', 'l', 'm', 'o', '-', 'p', 'a', 'i', 'r', '/', '1'};
  // The list is length-prefixed (2 for "h2", 8 for "http/1.1", 12 for "velmo-pair/1"), and our
  // order wins: a client offering "http/1.1" then "h2" gets "h2". Without a match the handshake
  // goes on with no protocol, which check and answer treat as an ordinary device.
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Reads and writes of the TLS layer go through the WebSocket stream under
// the deadline of the call under way.
struct Bio {
  static BIO_METHOD* Method() {
    // One method table is built on first use and shared by every connection's BIO.
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmo-ws");
      BIO_meth_set_write_ex(m, Write);
      BIO_meth_set_read_ex(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, [](BIO* b) {
        // OpenSSL refuses reads and writes on a BIO that isn't marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return m;
  }
  static int Write(BIO* b, const char* d, std::size_t n, std::size_t* put) {
    auto* c = static_cast<DeviceConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!c->bioWrite(std::string_view(d, n))) return 0;
    *put = n;
    return 1;
  }
  static int Read(BIO* b, char* d, std::size_t n, std::size_t* got) {
    auto* c = static_cast<DeviceConn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto r = c->bioRead(d, n);
    // The end of the stream and a failure both return 0 with no retry flag set, so OpenSSL gives
    // the call up instead of asking for it to be repeated.
    if (!r || *r == 0) return 0;
    *got = *r;
    return 1;
  }
  // OpenSSL flushes the BIO after its handshake messages and needs a success back; bioWrite has
  // already passed the bytes on, so there is nothing left to do.
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

std::string CertDER(x509_st* cert) {
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, so it must go back through
  // OPENSSL_free once copied. A failure gives an empty string.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), std::size_t(n));
  OPENSSL_free(der);
  return out;
}

Result<std::shared_ptr<ssl_ctx_st>> StreamTLS(const RouteIdentity& id, Service* svc) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Fail(Error::New(sslText("relayed TLS")));
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  // Resumption is off in every form, because a resumed TLS 1.3 session sends no client certificate
  // and would skip verifyClient. Each connection is thus checked against the paired devices
  // afresh.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(id.CertPEM.data(), int(id.CertPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(id.KeyPEM.data(), int(id.KeyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                         EVP_PKEY_free);
  // The PEM readers return null on bad input, which is caught here together with a key that
  // doesn't belong to the certificate. The context takes its own references, so the local owners
  // can release theirs.
  if (!cert || !key || SSL_CTX_use_certificate(c, cert.get()) != 1 || SSL_CTX_use_PrivateKey(c, key.get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    return Fail(Error::New(sslText("the relay identity's certificate")));
  // Without the second flag a client that sends no certificate would complete the handshake, as
  // the verify callback isn't called for it.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verifyClient, svc);
  SSL_CTX_set_alpn_select_cb(c, selectProtocol, nullptr);
  return ctx;
}

// --- DeviceConn ---------------------------------------------------------------------

DeviceConn::DeviceConn(std::shared_ptr<ws::Conn> c, ssl_ctx_st* tls) : stream_(std::move(c), "remote-device") {
  ssl_ = SSL_new(tls);
  BIO* b = BIO_new(Bio::Method());
  BIO_set_data(b, this);
  // One BIO serves both directions. SSL_set_bio takes over its single reference, so SSL_free in
  // the destructor releases it too.
  SSL_set_bio(ssl_, b, b);
  SSL_set_ex_data(ssl_, connIndex(), this);
  SSL_set_accept_state(ssl_);
}

DeviceConn::~DeviceConn() {
  // Untracking locks the service's mu_, so the last reference to a tracked connection must not be
  // dropped while that mutex is held.
  if (svc_) svc_->untrack(this);
  (void)stream_.conn().Close();  // on the way out: nobody is left to hear how it went
  SSL_free(ssl_);
}

Result<std::size_t> DeviceConn::bioRead(char* out, std::size_t n) {
  auto r = stream_.Read(std::span<char>(out, n), deadline_);
  if (!r) ioErr_ = r.error();
  return r;
}

velmo::Status DeviceConn::bioWrite(std::string_view data) {
  auto r = stream_.Write(data, deadline_);
  if (!r) ioErr_ = r.error();
  return r;
}

// Picks the most telling cause: the stream's own error first, then a local Close, and last
// OpenSSL's queue. The first two clear the queue, so this failure can't colour a later one on the
// same thread. Called with sslMu_ held.
Error DeviceConn::failure(std::string_view op, int r) {
  if (ioErr_) {
    ERR_clear_error();
    return *std::exchange(ioErr_, std::nullopt);
  }
  if (closed_) {
    ERR_clear_error();
    return http::ErrConnClosed();
  }
  (void)r;
  return Error::New(sslText(op));
}

velmo::Status DeviceConn::Handshake(SteadyTime deadline) {
  std::lock_guard lock(sslMu_);
  deadline_ = deadline;
  // Forgets an earlier call's stream error, which failure() would otherwise report as the cause of
  // this one.
  ioErr_.reset();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return {};
  return Fail(failure("tls handshake", r));
}

Result<std::size_t> DeviceConn::Read(std::span<char> buf, std::optional<SteadyTime> deadline) {
  // Waiting for the device's bytes holds no lock, so a write (the pairing
  // exchange answers while it watches the device) never waits on a read.
  bool pending;
  {
    std::lock_guard lock(sslMu_);
    if (closed_) return Fail(http::ErrConnClosed());
    // Bytes OpenSSL has already taken from the WebSocket wouldn't wake a wait on the stream, so
    // with any buffered the wait is skipped.
    pending = SSL_has_pending(ssl_) == 1;
  }
  if (!pending)
    if (auto w = stream_.Wait(deadline); !w) return Fail(closed_ ? http::ErrConnClosed() : w.error());
  std::lock_guard lock(sslMu_);
  // Close may have run while no lock was held, so the flag is checked again before the TLS state
  // is touched.
  if (closed_) return Fail(http::ErrConnClosed());
  deadline_ = deadline;
  ioErr_.reset();
  std::size_t got = 0;
  int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
  if (r == 1) return got;
  // The device's close alert is a normal end, reported as 0 bytes like any end of stream, unless
  // the stream itself failed during the call.
  if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN && !ioErr_) return std::size_t(0);
  return Fail(failure("tls read", r));
}

velmo::Status DeviceConn::Write(std::string_view data, std::optional<SteadyTime> deadline) {
  std::lock_guard lock(sslMu_);
  if (closed_) return Fail(http::ErrConnClosed());
  deadline_ = deadline;
  ioErr_.reset();
  while (!data.empty()) {
    std::size_t put = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &put);
    if (r != 1) return Fail(failure("tls write", r));
    data.remove_prefix(put);
  }
  return {};
}

void DeviceConn::Close() {
  // The first caller does the closing; later or concurrent calls return at once.
  if (closed_.exchange(true)) return;
  // The close alert only when no read or write holds the TLS state: a read
  // that waits for the device is woken by the WebSocket's close instead.
  if (sslMu_.try_lock()) {
    // Bounds the sending of the alert, so a stalled device can hold Close up for about a second
    // rather than without limit. The alert is skipped before the handshake is complete, when
    // SSL_shutdown would be an error.
    deadline_ = steady_clock::now() + std::chrono::seconds(1);
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
    sslMu_.unlock();
  }
  stream_.Close();
}

std::string DeviceConn::Protocol() const {
  std::lock_guard lock(sslMu_);
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

std::string DeviceConn::PeerFingerprint() const {
  std::lock_guard lock(sslMu_);
  X509* peer = SSL_get0_peer_certificate(ssl_);
  return peer ? Fingerprint(CertDER(peer)) : std::string();
}

std::string DeviceConn::PeerCertificate() {
  std::lock_guard lock(sslMu_);
  X509* peer = SSL_get0_peer_certificate(ssl_);
  return peer ? CertDER(peer) : std::string();
}

Result<std::string> DeviceConn::ExportKeyingMaterial(std::string_view label, std::size_t n) const {
  std::lock_guard lock(sslMu_);
  std::string out(n, '\0');
  if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), n, label.data(), label.size(),
                                 nullptr, 0, 0) != 1)
    return Fail(Error::New(sslText("exporting keying material")));
  return out;
}

// --- The service's side of relayed streams ------------------------------------------

bool Service::admitPairing() {
  // The pairing is asked outside the lock: it may call back into the service.
  if (!pairing || !pairing->Live()) return false;
  std::lock_guard lock(mu_);
  // The count covers connections past their handshake, so several handshakes may pass here at
  // once. That is why answer tests the limit again when it takes a slot.
  return pairingConns_ < 2;
}

bool Service::check(DeviceConn&, std::string_view alpn, std::string_view fingerprint) {
  if (alpn == "velmo-pair/1") return admitPairing();
  // A database error refuses the device just as an unknown fingerprint does.
  auto dev = store_->DeviceByKey(Context(), fingerprint);
  return dev && dev->has_value();
}

// Takes one relayed stream from the dial to its end or its handover. Each early return leaves the
// connection closed, or drops its last reference so that the destructor closes it.
void Service::answer(const Context& ctx, std::string route, std::string stream, bool pair,
                     std::shared_ptr<ssl_ctx_st> tls) {
  auto token = kivo_->RemoteToken(ctx, Duration::zero());
  if (!token) return;  // the relay gives up on the stream by itself
  http::Header h;
  h.Set("Authorization", "Bearer " + *token);
  auto [dctx, dcancel] = WithTimeout(ctx, timeouts.Dial);
  auto c = ws::Dial(dctx, AcceptURL(route, stream), h);
  dcancel();
  if (!c) {
    log_.Info("remote: answering a device", {{"err", c.error().Text()}});
    return;
  }
  auto conn = std::make_shared<DeviceConn>(*c, tls.get());
  {
    // The end of the session abandons the handshake, not a connection
    // already served.
    std::stop_callback onEnd(ctx.StopToken(), [w = std::weak_ptr<ws::Conn>(*c)] {
      if (auto s = w.lock()) (void)s->Close();
    });
    auto deadline = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(timeouts.Handshake);
    // The test of ctx catches a session that ended just as the handshake succeeded.
    if (!conn->Handshake(deadline) || ctx.Done()) {
      (void)(*c)->Close();  // the session is abandoned either way
      return;
    }
  }
  std::string proto = conn->Protocol();
  if (proto == "velmo-pair/1") {
    if (!pair) {
      conn->Close();
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (pairingConns_ >= 2) {
        // Destroying the connection under mu_ is possible here because svc_ is still null, so the
        // destructor doesn't call untrack and lock mu_ again.
        conn.reset();
        return;
      }
      ++pairingConns_;
    }
    if (pairing) pairing->Exchange(ctx, *conn, route, CertDER(SSL_CTX_get0_certificate(tls.get())));
    conn->Close();
    std::lock_guard lock(mu_);
    --pairingConns_;
    return;
  }

  // The handshake's check answered yes or no; this lookup fetches the device itself and notices
  // one removed in the meantime.
  auto dev = store_->DeviceByKey(ctx, conn->PeerFingerprint());
  if (!dev || !*dev) {
    conn->Close();
    return;
  }
  {
    // Tracked before the re-check: a CloseDevice that runs between the two
    // finds it.
    std::lock_guard lock(mu_);
    conns_[conn.get()] = Tracked{(*dev)->ID, (*dev)->TokenID, conn};
    conn->svc_ = this;
  }
  auto seen = store_->SeeDevice(ctx, (*dev)->ID);
  if (!seen || !*seen) {
    untrack(conn.get());
    conn->Close();
    return;
  }
  conn->stream().SetRemote(fmt::format("remote-device-{}", (*dev)->ID));
  // The request context starts from an empty Context rather than ctx, so the end of the relay
  // session doesn't cancel requests on a connection already handed over.
  http::StreamInfo info{conn->stream().RemoteAddr(), true, auth::WithRemoteToken(Context(), (*seen)->TokenID),
                        std::move(proto)};
  std::lock_guard lock(serverMu_);
  if (!server_) {
    untrack(conn.get());
    conn->Close();
    return;
  }
  (void)server_->ServeStream(std::make_unique<Handed>(std::move(conn)), std::move(info));
}

void Service::untrack(const DeviceConn* c) {
  std::lock_guard lock(mu_);
  // Erasing an absent key does nothing, so the destructor may untrack again after answer already
  // has.
  conns_.erase(c);
}

void Service::CloseDevice(std::int64_t device) {
  // Declared outside the locked block so that closing, and perhaps dropping the last reference,
  // happens after mu_ is released. The destructor's untrack would deadlock under it.
  std::vector<std::shared_ptr<DeviceConn>> doomed;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, t] : conns_)
      if (t.device == device)
        if (auto c = t.conn.lock()) doomed.push_back(std::move(c));
  }
  for (auto& c : doomed) c->Close();
}

void Service::closeAll() {
  std::vector<std::shared_ptr<DeviceConn>> doomed;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, t] : conns_)
      if (auto c = t.conn.lock()) doomed.push_back(std::move(c));
  }
  for (auto& c : doomed) c->Close();
}

std::size_t Service::Tracking() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace velmo::remote
