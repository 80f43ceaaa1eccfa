// The frame layer is our own over the socket (and OpenSSL for wss): the
// relay's protocol reads reserved bits, masked frames and short close
// payloads in ways a strict RFC 6455 stack refuses, and the byte stream
// needs blocking reads under per-call deadlines.
#include "remote/websocket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stop_token>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/encoding.hpp"
#include "base/syserr.hpp"

namespace velmo::remote::ws {

using std::chrono::steady_clock;

const CloseError* AsCloseError(const Error& e) { return e.As<CloseError>(); }
const StatusError* AsStatusError(const Error& e) { return e.As<StatusError>(); }

// Built once on first use, so the returned reference stays valid for later callers.
const Error& ErrBadAnswer() {
  static const Error e = Error::New("websocket handshake: a bad answer");
  return e;
}
const Error& ErrTextInStream() {
  static const Error e = Error::New("ws: a text message in a byte stream");
  return e;
}

namespace {

// Used by Conn::Read when no positive limit is set: 1 MiB for a whole message.
constexpr std::int64_t kDefaultLimit = 1 << 20;
constexpr std::size_t kMaxAnswerHeader = 16 * 1024;

Error closeError(int code, std::string reason) {
  // The text is formatted before reason is moved into the detail; the other way round it would
  // print an empty reason.
  std::string text = fmt::format("websocket closed: {} {}", code, reason);
  return Error::WithDetail(std::move(text), CloseError{code, std::move(reason)});
}

// Reports the oldest queued OpenSSL error and drops the rest, so that nothing stale is left for a
// later call on this thread. With an empty queue the operation's name stands alone.
std::string sslError(std::string_view op) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(op);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", op, buf);
}

// Zero is kept for "no deadline", so a real time point is raised to at least 1 and can never be
// mistaken for none.
std::int64_t toNs(std::optional<SteadyTime> t) {
  return t ? std::max<std::int64_t>(1, t->time_since_epoch().count()) : 0;
}

std::string trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// A connected socket, non-blocking, with TLS when asked. Blocking calls wait
// in poll under the deadlines; Abort shuts the socket down, which wakes
// them. SSL calls are serialised (one reader and the writers share it) and
// never wait while holding the lock.
struct Conn::Net {
  int fd = -1;
  SSL* ssl = nullptr;
  std::mutex sslMu;
  std::atomic<bool> aborted{false};
  std::atomic<std::int64_t> readDeadline{0}, writeDeadline{0};  // steady ns, 0 none

  // The descriptor is closed only here. Abort merely shuts it down, so a thread still in poll or
  // recv cannot end up on a number the system has given to another file.
  ~Net() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  void Abort() {
    // The flag goes up before the shutdown, so a thread woken by it already sees aborted and
    // reports a closed connection instead of an end of stream. Later calls do nothing.
    if (aborted.exchange(true)) return;
    ::shutdown(fd, SHUT_RDWR);
  }

  // Waits for `events`; ErrTimeout() past the deadline, ErrConnClosed()
  // after Abort.
  velmo::Status Wait(short events, std::int64_t deadline) {
    for (;;) {
      if (aborted) return Fail(http::ErrConnClosed());
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::nanoseconds(deadline - steady_clock::now().time_since_epoch().count());
        if (left <= std::chrono::nanoseconds::zero()) return Fail(http::ErrTimeout());
        // Rounding up avoids a busy loop of zero timeouts: 0.3 ms left polls for 1 ms. Longer
        // waits are cut to 60 s slices, and the loop then checks the clock again.
        timeout = int(std::min<std::int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
      }
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, timeout);
      if (n < 0 && errno != EINTR) return Fail(SysError("poll", errno));
      // Hang-ups and socket errors count as ready too; the caller's next read or write reports
      // them. A shutdown by Abort also makes the socket ready, hence the second look at the flag.
      if (n > 0) return aborted ? Fail(http::ErrConnClosed()) : velmo::Status{};
    }
  }

  // Reads what arrives, waiting for at least one byte; 0 at the end.
  Result<std::size_t> Read(char* out, std::size_t n) {
    for (;;) {
      if (aborted) return Fail(http::ErrConnClosed());
      // A TLS read can need to send first, so the direction to wait for is chosen anew on each
      // round.
      short want = POLLIN;
      if (ssl) {
        std::unique_lock lock(sslMu);
        std::size_t got = 0;
        int r = SSL_read_ex(ssl, out, n, &got);
        if (r == 1) return got;
        int e = SSL_get_error(ssl, r);
        // The peer's close_notify is an orderly end and is reported as 0 bytes, like recv's 0 on a
        // plain socket.
        if (e == SSL_ERROR_ZERO_RETURN) return std::size_t(0);
        if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          if (aborted) return Fail(http::ErrConnClosed());
          return errno ? Fail(SysError("read", errno)) : Result<std::size_t>(std::size_t(0));
        } else if (e != SSL_ERROR_WANT_READ) {
          return Fail(Error::New(sslError("tls read")));
        }
      } else {
        ssize_t r = ::recv(fd, out, n, 0);
        if (r >= 0) {
          // recv also returns 0 after our own shutdown; the flag tells that apart from the peer
          // ending the stream.
          if (r == 0 && aborted) return Fail(http::ErrConnClosed());
          return std::size_t(r);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SysError("read", errno));
      }
      TRY(Wait(want, readDeadline.load()));
    }
  }

  // Returns only when all bytes are out or something failed; on failure part of the data may
  // already have been sent. The deadline covers the whole call, not each round.
  velmo::Status WriteAll(std::string_view data, std::int64_t deadline) {
    while (!data.empty()) {
      if (aborted) return Fail(http::ErrConnClosed());
      short want = POLLOUT;
      if (ssl) {
        std::unique_lock lock(sslMu);
        std::size_t put = 0;
        int r = SSL_write_ex(ssl, data.data(), data.size(), &put);
        if (r == 1) {
          // Partial writes are enabled in Dial, so put can be less than what was offered. When a
          // call has to wait, data is left alone and the same bytes are offered again, as OpenSSL
          // requires.
          data.remove_prefix(put);
          continue;
        }
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (e != SSL_ERROR_WANT_WRITE) {
          if (aborted) return Fail(http::ErrConnClosed());
          return Fail(e == SSL_ERROR_SYSCALL && errno ? SysError("write", errno) : Error::New(sslError("tls write")));
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) {
          data.remove_prefix(std::size_t(r));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          return Fail(aborted ? http::ErrConnClosed() : SysError("write", errno));
      }
      TRY(Wait(want, deadline));
    }
    return {};
  }

  // Drives SSL_connect over the non-blocking socket until it finishes, waiting under the read
  // deadline, which Dial has set from its context.
  velmo::Status Handshake() {
    for (;;) {
      short want;
      {
        std::lock_guard lock(sslMu);
        int r = SSL_connect(ssl);
        if (r == 1) return {};
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else if (aborted) return Fail(http::ErrConnClosed());
        else if (e == SSL_ERROR_SSL) {
          // A rejected certificate otherwise shows up as a general TLS error, so the verify result
          // is asked first for the actual reason. The queue is cleared because sslError, which
          // would do it, is not called on this path.
          long v = SSL_get_verify_result(ssl);
          if (v != X509_V_OK) {
            ERR_clear_error();
            return Fail(Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(v)));
          }
          return Fail(Error::New(sslError("tls handshake")));
        } else {
          return Fail(Error::New(sslError("tls handshake: the connection ended")));
        }
      }
      TRY(Wait(want, readDeadline.load()));
    }
  }
};

Conn::Conn(std::unique_ptr<Net> net, std::string buffered) : net_(std::move(net)), rbuf_(std::move(buffered)) {}
Conn::~Conn() { (void)Close(); }

bool Conn::Closed() const { return closed_; }

void Conn::SetDeadline(std::optional<SteadyTime> t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void Conn::SetReadDeadline(std::optional<SteadyTime> t) { net_->readDeadline = toNs(t); }
void Conn::SetWriteDeadline(std::optional<SteadyTime> t) { net_->writeDeadline = toNs(t); }

velmo::Status Conn::Close() {
  // Close runs from the destructor, from fail and from callers, perhaps at once; call_once lets
  // one of them do the work while the others wait for it and then return success.
  std::call_once(closeOnce_, [&] {
    closed_ = true;
    net_->Abort();
  });
  return {};
}

// Fills out completely or fails. An end of stream is an error here even between two frames, since
// an orderly end arrives as a close frame.
velmo::Status Conn::readFull(char* out, std::size_t n) {
  while (n > 0) {
    // Buffered bytes go first to keep the stream in order. At the start these are the bytes that
    // arrived behind the upgrade answer.
    if (rpos_ < rbuf_.size()) {
      std::size_t k = std::min(n, rbuf_.size() - rpos_);
      std::memcpy(out, rbuf_.data() + rpos_, k);
      rpos_ += k;
      out += k;
      n -= k;
      if (rpos_ == rbuf_.size()) rbuf_.clear(), rpos_ = 0;
      continue;
    }
    // Large payloads go straight to their place; small reads fill a buffer.
    if (n >= 4096) {
      std::size_t got = TRY(net_->Read(out, n));
      if (got == 0) return Fail(http::ErrUnexpectedEOF());
      out += got;
      n -= got;
      continue;
    }
    rbuf_.resize(4096);
    std::size_t got = TRY(net_->Read(rbuf_.data(), rbuf_.size()));
    rbuf_.resize(got);
    rpos_ = 0;
    if (got == 0) return Fail(http::ErrUnexpectedEOF());
  }
  return {};
}

// Sends one masked frame with the final bit set, so an outgoing message is never split here. The
// masking is done in a copy because payload belongs to the caller.
velmo::Status Conn::writeFrame(int opcode, std::string_view payload, Deadline which) {
  std::string frame;
  // The longest header takes 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
  frame.reserve(payload.size() + 14);
  frame.push_back(char(0x80 | opcode));
  std::size_t n = payload.size();
  // The length takes the shortest of three forms, high byte first. 5 bytes give 0x85 with the mask
  // bit; 300 bytes give 0xFE, then 0x01 and 0x2C, as 300 is 0x012C.
  if (n <= 125) {
    frame.push_back(char(0x80 | n));
  } else if (n <= 65535) {
    frame.push_back(char(0x80 | 126));
    frame.push_back(char(n >> 8));
    frame.push_back(char(n));
  } else {
    frame.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(char(std::uint64_t(n) >> (8 * i)));
  }
  unsigned char key[4];
  // RFC 6455 wants a fresh, unpredictable mask key for each frame a client sends.
  RAND_bytes(key, sizeof key);
  frame.append(reinterpret_cast<char*>(key), 4);
  std::size_t at = frame.size();
  frame.append(payload);
  for (std::size_t i = 0; i < n; ++i) frame[at + i] = char(frame[at + i] ^ key[i & 3]);
  // Held over the whole frame: a pong from the reader would otherwise land in the middle of
  // another thread's frame. The deadline is loaded once the lock is held, so it is the current
  // one.
  std::lock_guard lock(wmu_);
  std::int64_t deadline = which == Deadline::Write ? net_->writeDeadline.load()
                          : which == Deadline::Read ? net_->readDeadline.load()
                                                    : 0;
  return net_->WriteAll(frame, deadline);
}

velmo::Status Conn::Write(int opcode, std::string_view payload) { return writeFrame(opcode, payload); }

// Sends a close frame, closes and returns a failure in every case. TRY around a call to it
// therefore leaves Read, and the code behind may rely on the check.
velmo::Status Conn::fail(int code, std::string reason) {
  // A close payload starts with the code, high byte first: 1009 is 0x03F1, so bytes 0x03 and 0xF1.
  std::string body{char(code >> 8), char(code & 0xff)};
  body += reason;
  (void)writeFrame(kClose, body, Deadline::None);
  (void)Close();
  return Fail(closeError(code, std::move(reason)));
}

velmo::Status Conn::CloseWith(int code, std::string_view reason) {
  if (!closed_) {
    // Replaces any earlier write deadline, so a peer that has stopped reading delays the close
    // frame's socket writes by about a second at most.
    SetWriteDeadline(steady_clock::now() + std::chrono::seconds(1));
    std::string body{char(code >> 8), char(code & 0xff)};
    body += reason;
    (void)writeFrame(kClose, body);
  }
  return Close();
}

// Returns one whole message, joining its fragments and handling control frames on the way. Text
// "ab" without the final bit, a ping, then a final continuation "c" give a pong and the text
// message "abc".
Result<Message> Conn::Read() {
  // Loaded once, so a limit changed during a message counts from the next call.
  const std::int64_t limit = limit_ > 0 ? limit_.load() : kDefaultLimit;
  std::optional<int> message;  // the opcode of the message under way
  std::string gathered;
  for (;;) {
    unsigned char h[2];
    TRY(readFull(reinterpret_cast<char*>(h), 2));
    bool fin = h[0] & 0x80;
    int op = h[0] & 0x0f;
    bool masked = h[1] & 0x80;
    std::uint64_t len = h[1] & 0x7f;
    // 126 and 127 are no lengths but announce 2 or 8 further bytes, high byte first: 126, 0x01,
    // 0x2C gives 1 * 256 + 44 = 300.
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      int k = len == 126 ? 2 : 8;
      TRY(readFull(reinterpret_cast<char*>(ext), k));
      len = 0;
      for (int i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    // Checked before the payload is allocated, so a header alone cannot make the process reserve
    // more than the limit.
    if (len > std::uint64_t(limit)) {
      TRY(fail(1009, "message too big"));
    }
    unsigned char key[4] = {};
    // Masking is undone when present, although RFC 6455 servers send their frames unmasked.
    if (masked) TRY(readFull(reinterpret_cast<char*>(key), 4));
    std::string payload(len, '\0');
    TRY(readFull(payload.data(), len));
    if (masked)
      for (std::size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ key[i & 3]);

    switch (op) {
      case kContinuation:
        if (!message) TRY(fail(1002, "a continuation with no message"));
        gathered += payload;
        break;
      case kText:
      case kBinary:
        // Fragments of two messages may not be mixed; a new one may start only after the final
        // frame of the last.
        if (message) TRY(fail(1002, "a new message inside another"));
        message = op;
        gathered = std::move(payload);
        break;
      case kPing:
        // Answered under the reader's deadline: a peer that stops reading
        // cannot hold the reader past it.
        TRY(writeFrame(kPong, payload, Deadline::Read));
        // Control frames skip the final-bit check below: their own bit would otherwise end a
        // fragmented message too early.
        continue;
      case kPong:
        continue;
      case kClose: {
        // A received 1005 ("no status") is answered without a code: it is
        // never sent.
        int code = 1005;
        std::string reason;
        // The reply carries the code without the reason. A payload of 0x03 0xE8 and "bye" gives
        // code 3 * 256 + 232 = 1000, reason "bye" and an echo of the first two bytes.
        std::string echo = payload.substr(0, 2);
        if (payload.size() >= 2) {
          code = (std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]);
          reason = payload.substr(2);
          if (code == 1005) echo.clear();
        }
        (void)writeFrame(kClose, echo, Deadline::Read);
        (void)Close();
        // A close frame always comes back as an error, even for a normal 1000; Stream::Wait turns
        // the orderly codes into an end of stream.
        return Fail(closeError(code, std::move(reason)));
      }
      default:
        TRY(fail(1002, "an unknown frame"));
    }
    // Each fragment passed the limit by itself, but the sum may not: two of 600 KiB go past a
    // limit of 1 MiB.
    if (gathered.size() > std::uint64_t(limit)) TRY(fail(1009, "message too big"));
    // message is set here: each path through the switch that reaches this line has either stored
    // the opcode or checked that one exists.
    if (fin) return Message{*message, std::move(gathered)};
  }
}

// --- Stream -------------------------------------------------------------------------

Stream::~Stream() = default;

// True means unread bytes are in buf_, false means an orderly end. The loop also passes over empty
// messages, because a Read of 0 bytes would look like the end of the stream.
Result<bool> Stream::Wait(std::optional<SteadyTime> deadline) {
  while (pos_ >= buf_.size()) {
    c_->SetReadDeadline(deadline);
    auto m = c_->Read();
    if (!m) {
      // 1000 is a normal close and 1005 a close without a code; other codes reach the caller as
      // errors.
      if (auto* ce = AsCloseError(m.error()); ce && (ce->Code == 1000 || ce->Code == 1005)) return false;
      return Fail(m.error());
    }
    if (m->opcode == kText) {
      (void)c_->Write(kClose, std::string{char(1003 >> 8), char(1003 & 0xff)} + "binary messages only");
      (void)c_->Close();
      return Fail(ErrTextInStream());
    }
    buf_ = std::move(m->payload);
    pos_ = 0;
  }
  return true;
}

Result<std::size_t> Stream::Read(std::span<char> buf, std::optional<SteadyTime> deadline) {
  if (!TRY(Wait(deadline))) return std::size_t(0);
  // A message larger than buf is handed out over several calls, with pos_ marking the start of the
  // rest: 10 bytes read into a buffer of 4 come as 4, 4 and 2.
  std::size_t n = std::min(buf.size(), buf_.size() - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
  return n;
}

velmo::Status Stream::Write(std::string_view data, std::optional<SteadyTime> deadline) {
  // One deadline covers all chunks. If it passes midway, the chunks before it are already sent.
  c_->SetWriteDeadline(deadline);
  while (!data.empty()) {
    // Message borders carry no meaning in the byte stream, so large data is cut to kChunk per
    // frame and the peer joins it again. Empty data sends nothing.
    std::size_t n = std::min(data.size(), kChunk);
    TRY(c_->Write(kBinary, data.substr(0, n)));
    data.remove_prefix(n);
  }
  return {};
}

void Stream::Close() { (void)c_->CloseWith(1000, ""); }

std::string Stream::RemoteAddr() const {
  // The name is copied out under the lock, so SetRemote on another thread cannot change it during
  // the copy.
  std::lock_guard lock(mu_);
  return name_;
}
void Stream::SetRemote(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

// --- Dial ---------------------------------------------------------------------------

std::string AcceptFor(std::string_view key) {
  // The server must return this value for the key we sent: the SHA-1 of the key text followed by
  // the protocol's fixed GUID, in Base64.
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return Base64(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

namespace {

using URL = Endpoint;

}  // namespace

std::string Endpoint::Address() const {
  // A colon in the host means an IPv6 literal, which needs brackets to keep its own colons apart
  // from the port's: "::1" with 443 gives "[::1]:443".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

Result<Endpoint> ParseEndpoint(std::string_view raw) {
  URL u;
  auto colon = raw.find("://");
  if (colon == std::string_view::npos) return Fail(Errorf("parse {:?}: missing protocol scheme", raw));
  std::string scheme(raw.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  u.tls = scheme == "wss" || scheme == "https";
  std::string_view rest = raw.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // A fragment is meant for the client alone and is not sent in a request target.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // User information is dropped up to the last '@', so it reaches neither the host nor the Host
  // header.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  // Kept as written, brackets and port included, because upgrade sends it as the Host header; host
  // holds the bare name for the lookup and the certificate check.
  u.hostPort = std::string(auth);
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("parse {:?}: missing ']' in host", raw));
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("parse {:?}: invalid port", raw));
      port = after.substr(1);
    }
  } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
    u.host = std::string(auth.substr(0, c));
    port = auth.substr(c + 1);
  } else {
    u.host = std::string(auth);
  }
  if (u.host.empty()) return Fail(Errorf("parse {:?}: no host", raw));
  for (char ch : port)
    if (ch < '0' || ch > '9') return Fail(Errorf("parse {:?}: invalid port {:?}", raw, port));
  // A missing port and a bare trailing colon both take the scheme's default.
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  // A request target has to begin with a slash: an empty tail becomes "/", and "?q" becomes "/?q".
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

namespace {

SSL_CTX* defaultClientTLS() {
  // Made once and shared by all dials without a context of their own; the trust store is thus
  // loaded on first use only, and later changes to it need a restart.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) SSL_CTX_load_verify_locations(c, f, nullptr);
    // A client context does not enforce verification by default; without this line the handshake
    // would go on with an untrusted certificate.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  return ctx;
}

// Tries the addresses in the resolver's order until one connects and otherwise returns the last
// error. All attempts share the one read deadline.
velmo::Status connectTCP(Conn::Net& net, const URL& u) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string addr = u.Address();
  if (int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res); rc != 0)
    return Fail(Errorf("dial tcp {}: lookup {}: {}", addr, u.host, gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  Error last = Error::New("dial tcp " + addr + ": no address");
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (net.aborted) return Fail(http::ErrConnClosed());
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = SysError("dial tcp " + addr + ": socket", errno);
      continue;
    }
    // The failed attempt's socket is closed before the new one takes its place. Storing the
    // descriptor before connect lets Abort end a connect under way.
    if (net.fd >= 0) ::close(net.fd);
    net.fd = fd;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) {
      last = SysError("dial tcp " + addr + ": connect", errno);
      continue;
    }
    // A passed deadline or an abort ends the whole dial, since the next address would meet the
    // same condition.
    if (auto w = net.Wait(POLLOUT, net.readDeadline.load()); !w) return Fail(w.error());
    // Writable only means that the non-blocking connect has finished; SO_ERROR says whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {};
    }
    last = SysError("dial tcp " + addr + ": connect", err);
  }
  return Fail(last);
}

// Runs the upgrade; the bytes read behind the answer.
Result<std::string> upgrade(Conn::Net* net, const URL& u, const http::Header& headers) {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string key = Base64(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  std::string req = "GET " + u.target + " HTTP/1.1\r\nHost: " + u.hostPort + "\r\n";
  for (const auto& f : headers.Fields()) {
    // The upgrade writes these fields itself below or above, so a caller's copies are left out
    // instead of being sent twice.
    if (http::EqualFold(f.name, "Host") || http::EqualFold(f.name, "Upgrade") ||
        http::EqualFold(f.name, "Connection") || http::EqualFold(f.name, "Sec-WebSocket-Key") ||
        http::EqualFold(f.name, "Sec-WebSocket-Version"))
      continue;
    // A line break inside a field would start a new header line or end the request early, and a
    // colon in a name would shift where the value begins.
    if (f.name.find_first_of("\r\n:") != std::string::npos || f.value.find_first_of("\r\n") != std::string::npos)
      return Fail(Errorf("websocket handshake: invalid header field {:?}", f.name));
    req += f.name + ": " + f.value + "\r\n";
  }
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  TRY(net->WriteAll(req, net->readDeadline.load()));

  std::string buf;
  std::size_t end;
  for (;;) {
    // The search comes before the size check, so an answer completed by the last chunk still
    // counts even if that chunk went past the cap.
    if ((end = buf.find("\r\n\r\n")) != std::string::npos) break;
    if (buf.size() > kMaxAnswerHeader) return Fail(ErrBadAnswer());
    char chunk[4096];
    std::size_t n = TRY(net->Read(chunk, sizeof chunk));
    if (n == 0) return Fail(http::ErrUnexpectedEOF());
    buf.append(chunk, n);
  }
  std::string_view head(buf.data(), end);
  // The server may send frames right behind its answer, and they can arrive in the same read.
  // These bytes become the Conn's first buffer; dropping them would lose the start of the stream.
  std::string rest = buf.substr(end + 4);
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  int code = 0;
  // The code's three digits sit at offsets 9 to 11, after "HTTP/1.1 " with its nine characters, so
  // a status line under 12 characters cannot hold one.
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" ||
      std::from_chars(status.data() + 9, status.data() + 12, code).ec != std::errc())
    return Fail(ErrBadAnswer());
  http::Header h;
  for (std::string_view lines = eol == std::string_view::npos ? "" : head.substr(eol + 2); !lines.empty();) {
    auto e = lines.find("\r\n");
    std::string_view line = lines.substr(0, e);
    lines = e == std::string_view::npos ? "" : lines.substr(e + 2);
    auto c = line.find(':');
    if (c == std::string_view::npos) continue;
    h.Add(trim(line.substr(0, c)), trim(line.substr(c + 1)));
  }
  if (code == 101) {
    // The accept value depends on this request's random key, so a stored answer or a server that
    // does not speak WebSocket fails here.
    if (!http::EqualFold(h.Get("Upgrade"), "websocket") || h.Get("Sec-WebSocket-Accept") != AcceptFor(key))
      return Fail(ErrBadAnswer());
    return rest;
  }

  // A refusal: at most 512 bytes of its body.
  constexpr std::size_t kBody = 512;
  std::string body = std::move(rest);
  bool chunked = http::EqualFold(h.Get("Transfer-Encoding"), "chunked");
  std::optional<std::size_t> length;
  if (std::string cl = h.Get("Content-Length"); !cl.empty()) {
    std::size_t v = 0;
    if (std::from_chars(cl.data(), cl.data() + cl.size(), v).ec == std::errc()) length = v;
  }
  // Decides when to stop reading the refusal's body. The first test counts raw bytes, chunk sizes
  // included, hence the margin over 512. Without length or chunking the body runs until the
  // connection ends.
  auto enough = [&] {
    if (body.size() >= kBody + 16) return true;
    if (length) return body.size() >= *length;
    if (chunked) return body.find("\r\n0\r\n") != std::string::npos || body.starts_with("0\r\n");
    return false;
  };
  while (!enough()) {
    char chunk[1024];
    auto n = net->Read(chunk, sizeof chunk);
    // A failed read only shortens the body; the status is already known and still worth reporting.
    if (!n || *n == 0) break;
    body.append(chunk, *n);
  }
  if (chunked) {
    std::string out;
    std::string_view in = body;
    // Strips the chunk framing: "5\r\nhello\r\n0\r\n\r\n" reads the hexadecimal size 5, takes
    // "hello", skips its line break and stops at the size 0.
    while (out.size() < kBody) {
      auto e = in.find("\r\n");
      if (e == std::string_view::npos) break;
      std::size_t n = 0;
      std::from_chars(in.data(), in.data() + e, n, 16);
      if (n == 0) break;
      in.remove_prefix(e + 2);
      out.append(in.substr(0, std::min(n, in.size())));
      if (in.size() < n + 2) break;
      in.remove_prefix(n + 2);
    }
    body = std::move(out);
  }
  if (length && body.size() > *length) body.resize(*length);
  if (body.size() > kBody) body.resize(kBody);
  std::string text = trim(body);
  std::string msg = fmt::format("websocket handshake: {} {}", code, text);
  // The code and trimmed body travel as a StatusError, so callers can act on the status through
  // AsStatusError without parsing the text.
  return Fail(Error::WithDetail(std::move(msg), StatusError{code, std::move(text)}));
}

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view url, const http::Header& headers,
                                   ssl_ctx_st* tls) {
  if (auto e = ctx.Err()) return Fail(*e);
  URL u = TRY(ParseEndpoint(url));
  auto net = std::make_unique<Conn::Net>();
  // The context's deadline covers both directions through connect, TLS handshake and upgrade.
  net->readDeadline = net->writeDeadline = toNs(ctx.Deadline());
  Conn::Net* raw = net.get();
  // The lambda limits the life of the stop callback. Its destructor waits for a callback already
  // running, so Abort cannot touch raw once net is moved or freed, and a context that ends later
  // leaves the finished connection alone.
  Result<std::string> rest = [&]() -> Result<std::string> {
    // The end of the context closes the connection while the upgrade runs.
    std::stop_callback onEnd(ctx.StopToken(), [raw] { raw->Abort(); });
    TRY(connectTCP(*raw, u));
    if (u.tls) {
      // A caller's context is used as it is, with its own trust store and verify mode.
      raw->ssl = SSL_new(tls ? tls : defaultClientTLS());
      if (!raw->ssl) return Fail(Error::New(sslError("tls")));
      SSL_set_mode(raw->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_set_fd(raw->ssl, raw->fd);
      // The ALPN list is length-prefixed: 8, then the eight characters of "http/1.1", the version
      // the upgrade request is written in.
      static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_set_alpn_protos(raw->ssl, alpn, sizeof alpn);
      in6_addr a6;
      in_addr a4;
      // Server name indication carries DNS names only, and an address is matched against the
      // certificate's IP entries. So a literal gets the IP check, and a name gets both the
      // indication and the host check.
      bool literal = ::inet_pton(AF_INET, u.host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, u.host.c_str(), &a6) == 1;
      if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(raw->ssl), u.host.c_str());
      } else {
        SSL_set_tlsext_host_name(raw->ssl, u.host.c_str());
        SSL_set1_host(raw->ssl, u.host.c_str());
      }
      TRY(raw->Handshake());
    }
    return upgrade(raw, u, headers);
  }();
  // After an abort by the context the steps above report just a closed connection; the context's
  // own error tells the caller why.
  if (auto e = ctx.Err()) return Fail(*e);  // `net` closes with this scope
  if (!rest) return Fail(rest.error());
  // The dial's deadline must not carry over: reads and writes on the finished connection start
  // with none.
  net->readDeadline = net->writeDeadline = 0;
  return std::make_shared<Conn>(std::move(net), std::move(*rest));
}

}  // namespace velmo::remote::ws
