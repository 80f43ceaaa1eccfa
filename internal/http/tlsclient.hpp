// TLS and HTTP/2 for this package's tests: a server context with a fresh
// self-signed certificate, the client side of TLS over a socket, and a
// small HTTP/2 client that writes and reads raw frames (HPACK through
// nghttp2's coder), so tests can send what a well-behaved client never
// would. Every wait is bounded by socket time-outs.
#pragma once

#include <nghttp2/nghttp2.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "http/testclient.hpp"

namespace velmo::http::testing {

// A server context for localhost that chooses protocols as the server does.
inline SSL_CTX* ServerContext() {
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
  SelectProtocols(ctx);
  return ctx;
}

// The client side of TLS over a blocking socket; `offer` is the ALPN list in
// wire form ("\x02h2\x08http/1.1"), empty for none. Given a session of an
// earlier connection, the handshake resumes it.
class TLSClient : public Stream {
 public:
  explicit TLSClient(const std::string& addr, std::string_view offer = std::string_view("\x02h2\x08http/1.1"),
                     std::chrono::milliseconds timeout = std::chrono::seconds(20), SSL_SESSION* resume = nullptr,
                     const std::string& from = {}) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout.count() / 1000, suseconds_t(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int on = 1;  // each frame goes as it is written, not after the last one's acknowledgement
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    BindFrom(fd_, from);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ssl_ = SSL_new(Context());
    SSL_set_fd(ssl_, fd_);
    if (resume) SSL_set_session(ssl_, resume);
    if (!offer.empty())
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(offer.data()), unsigned(offer.size()));
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TLSClient() override {
    SSL_free(ssl_);
    ::close(fd_);
  }
  // The session to resume later (the caller frees it), once the server's
  // ticket has been read; null before.
  SSL_SESSION* Session() const { return SSL_get1_session(ssl_); }
  bool Resumed() const { return SSL_session_reused(ssl_) == 1; }
  bool ok() const { return ok_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime>) override {
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) return n;
    int err = SSL_get_error(ssl_, r);
    int e = errno;
    ended_ = err == SSL_ERROR_ZERO_RETURN ||
             (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
             (err == SSL_ERROR_SYSCALL && e != EAGAIN && e != EWOULDBLOCK);
    ERR_clear_error();
    return std::size_t{0};
  }
  // Whether the last read that found nothing found the server's end of the
  // connection, rather than the socket's time-out.
  bool ended() const { return ended_; }
  Status Write(std::string_view data, std::optional<SteadyTime>) override {
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 && n == data.size()) return {};
    return Fail(Error::New("tls write failed"));
  }
  void Close() override {}
  // Says nothing more will come (close_notify, then the socket's write
  // side); reads go on until the server ends the connection.
  void CloseWrite() {
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  // One for every client: making a context costs more than a handshake.
  // A resumed session may skip the key exchange too.
  static SSL_CTX* Context() {
    static SSL_CTX* ctx = [] {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_options(c, SSL_OP_ALLOW_NO_DHE_KEX);
      return c;
    }();
    return ctx;
  }

  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  bool ended_ = false;
};

// A TLS server on 127.0.0.1 with a port of the system's choosing.
class RunningTLS {
 public:
  explicit RunningTLS(Handler h, ServerOptions o = {}) : ctx_(ServerContext()) {
    o.handler = std::move(h);
    o.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    srv_ = std::make_unique<Server>(std::move(o));
    ln_ = *Listen("tcp", "127.0.0.1:0");
    serving_ = std::async(std::launch::async, [this] { return srv_->ServeTLS(ln_, ctx_); });
  }
  ~RunningTLS() {
    srv_->Close();
    if (serving_.valid()) serving_.wait();
    srv_.reset();
    SSL_CTX_free(ctx_);
  }
  std::string addr() const { return ln_.Addr(); }
  Server& server() { return *srv_; }
  SSL_CTX* context() { return ctx_; }
  Status WaitServe() { return serving_.get(); }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  SSL_CTX* ctx_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> srv_;
  Listener ln_;
  std::future<Status> serving_;
};

enum FrameType : std::uint8_t {
  kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoAway = 7, kWindowUpdate = 8, kContinuation = 9,
};
enum FrameFlag : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
  bool decoded = false;  // a header block already taken into the stream's reply
};

struct H2Reply {
  int status = 0;
  std::vector<int> informational;  // 1xx statuses before the answer
  Header header;
  std::string body;
  std::optional<std::uint32_t> reset;  // the RST_STREAM code, when the stream was reset
  bool ended = false;                  // END_STREAM arrived
};

inline std::string Be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::uint32_t ReadBe32(std::string_view s) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint8_t(s[3]);
}

class H2Client {
 public:
  explicit H2Client(const std::string& addr, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    SSL_SESSION* resume = nullptr, const std::string& from = {})
      : io_(std::make_unique<TLSClient>(addr, std::string_view("\x02h2"), timeout, resume, from)) {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
  }
  // Over a byte stream of the test's own: HTTP/2 from the preface on.
  explicit H2Client(std::unique_ptr<Stream> io) : io_(std::move(io)) {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~H2Client() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }
  TLSClient& tls() { return static_cast<TLSClient&>(*io_); }

  // The connection preface and the client's SETTINGS (pairs of id, value).
  bool Preface(std::vector<std::pair<std::uint16_t, std::uint32_t>> settings = {}) {
    std::string p;
    for (auto [id, v] : settings) p += std::string{char(id >> 8), char(id)} + Be32(v);
    return Raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") && Send(kSettings, 0, 0, p);
  }
  bool Raw(std::string_view bytes) { return bool(io_->Write(bytes, std::nullopt)); }
  bool Send(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
    std::uint32_t len = std::uint32_t(payload.size());
    std::string f{char(len >> 16), char(len >> 8), char(len), char(type), char(flags)};
    f += Be32(std::uint32_t(stream));
    f += payload;
    return Raw(f);
  }
  // An HPACK block for the fields, in order.
  std::string Block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : fields)
      nv.push_back({(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(deflater_, (std::uint8_t*)out.data(), out.size(), nv.data(), nv.size());
    out.resize(n < 0 ? 0 : std::size_t(n));
    return out;
  }
  static std::vector<std::pair<std::string, std::string>> RequestFields(std::string method, std::string path) {
    return {{":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  }
  bool Request(std::int32_t stream, std::vector<std::pair<std::string, std::string>> fields, bool end) {
    return Send(kHeaders, kEndHeaders | (end ? kEndStream : 0), stream, Block(fields));
  }

  // The next frame; none when the connection ended or went quiet.
  std::optional<Frame> Next() {
    while (buf_.size() < 9 || buf_.size() < 9 + FrameLen()) {
      char tmp[16384];
      auto n = io_->Read(tmp, std::nullopt);
      if (!n || *n == 0) return std::nullopt;
      buf_.append(tmp, *n);
    }
    Frame f;
    std::size_t len = FrameLen();
    f.type = std::uint8_t(buf_[3]);
    f.flags = std::uint8_t(buf_[4]);
    f.stream = std::int32_t(ReadBe32(std::string_view(buf_).substr(5)) & 0x7fffffff);
    f.payload = buf_.substr(9, len);
    buf_.erase(0, 9 + len);
    if (f.type == kSettings && !(f.flags & kAck)) Send(kSettings, kAck, 0, "");
    if (f.type == kGoAway) goaway_ = ReadBe32(std::string_view(f.payload).substr(4));
    return f;
  }

  // Reads frames until `stream` ends or is reset, keeping the windows open.
  H2Reply Await(std::int32_t stream) {
    H2Reply r;
    if (auto early = early_.extract(stream)) r = std::move(early.mapped());
    for (;;) {
      std::optional<Frame> f;
      if (auto it = held_.find(stream); it != held_.end() && !it->second.empty()) {
        f = std::move(it->second.front());
        it->second.pop_front();
      } else {
        f = Next();
        if (!f) break;
      }
      if (f->stream != stream) {
        if (f->stream == 0) continue;
        // Header blocks are decoded in the order they come, as each may
        // change the table the next is decoded with.
        if (f->type == kHeaders || f->type == kContinuation) {
          Decode(f->payload, early_[f->stream]);
          f->decoded = true;
        }
        held_[f->stream].push_back(std::move(*f));  // for a later Await
        continue;
      }
      if (f->type == kHeaders || f->type == kContinuation) {
        if (!f->decoded) Decode(f->payload, r);
      } else if (f->type == kData) {
        r.body += f->payload;
        if (!f->payload.empty()) {
          Send(kWindowUpdate, 0, 0, Be32(std::uint32_t(f->payload.size())));
          Send(kWindowUpdate, 0, stream, Be32(std::uint32_t(f->payload.size())));
        }
      } else if (f->type == kRstStream) {
        r.reset = ReadBe32(f->payload);
        return r;
      }
      if (f->flags & kEndStream) {
        r.ended = true;
        return r;
      }
    }
    return r;
  }

  // Reads frames, opening no window, until each of `streams` has the header
  // of its answer or was reset, or the connection ends: what each said.
  std::map<std::int32_t, H2Reply> AwaitHeaders(const std::vector<std::int32_t>& streams) {
    std::map<std::int32_t, H2Reply> got;
    auto done = [&] {
      return std::all_of(streams.begin(), streams.end(), [&](std::int32_t id) {
        auto it = got.find(id);
        return it != got.end() && (it->second.status || it->second.reset);
      });
    };
    while (!done()) {
      auto f = Next();
      if (!f) break;
      if (f->stream == 0) continue;
      auto& r = got[f->stream];
      if (f->type == kHeaders || f->type == kContinuation) Decode(f->payload, r);
      else if (f->type == kRstStream) r.reset = ReadBe32(f->payload);
      else if (f->type == kData) r.body += f->payload;
    }
    return got;
  }

  H2Reply Get(std::int32_t stream, std::string path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto fields = RequestFields("GET", std::move(path));
    fields.insert(fields.end(), extra.begin(), extra.end());
    Request(stream, fields, true);
    return Await(stream);
  }

  // Reads until the server ends the connection; the code of its GOAWAY, if
  // one came.
  std::optional<std::uint32_t> AwaitClose() {
    while (Next()) {
    }
    return goaway_;
  }
  std::optional<std::uint32_t> goaway() const { return goaway_; }

 private:
  std::size_t FrameLen() const {
    return std::size_t(std::uint8_t(buf_[0])) << 16 | std::size_t(std::uint8_t(buf_[1])) << 8 | std::uint8_t(buf_[2]);
  }
  void Decode(std::string_view block, H2Reply& r) {
    Header h;
    int status = 0;
    auto* in = (std::uint8_t*)block.data();
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return;
      in += n;
      left -= std::size_t(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string name((char*)nv.name, nv.namelen), value((char*)nv.value, nv.valuelen);
        if (name == ":status") status = std::stoi(value);
        else h.Add(name, value);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
    if (status >= 100 && status < 200) {
      r.informational.push_back(status);
    } else if (status) {
      r.status = status;
      r.header = std::move(h);
    }
  }

  std::unique_ptr<Stream> io_;  // a TLSClient unless given
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string buf_;
  std::map<std::int32_t, std::deque<Frame>> held_;
  std::map<std::int32_t, H2Reply> early_;  // what the held header blocks said
  std::optional<std::uint32_t> goaway_;
};

}  // namespace velmo::http::testing
