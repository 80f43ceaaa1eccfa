/*
 * Moves bytes over non-blocking sockets, plain or through OpenSSL, and opens the listening socket
 * they are accepted from. The Try calls go on until the kernel would block and then name in `want`
 * what to wait for; the blocking calls loop around them and wait in poll until the deadline. For
 * TLS, OpenSSL calls back into the BIO functions, which do the actual recv and send and note in
 * `io_` when the socket is empty. Closing only sets a flag and shuts the socket down; the
 * descriptor is released by a destructor, so a thread still waiting never polls a reused number.
 */
#include "http/transport.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/syserr.hpp"

namespace velmo::http {

namespace detail {

// Works out the time left afresh on each round, from a fixed point in time, so signals and
// repeated waits do not stretch the deadline. Without a deadline the timeout stays -1 and poll
// waits for as long as it takes.
Status WaitFd(int fd, short events, const std::atomic<bool>& closed, std::optional<SteadyTime> deadline) {
  for (;;) {
    if (closed) return Fail(ErrConnClosed());
    int timeout = -1;
    if (deadline) {
      // With 0.3 ms left the timeout becomes 1, where 0 would have the loop spin. The cap of
      // 86,400,000 ms keeps the count within an int; a deadline further off simply takes more
      // rounds.
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return Fail(ErrTimeout());
      // Round up so that a wait never ends just before its deadline.
      timeout = int(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24 * 3600 * 1000));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("poll", errno));
    }
    // Close shuts the socket down, which ends the wait with POLLHUP.
    if (closed) return Fail(ErrConnClosed());
    // Errors and hang-ups count as ready too, though they were not asked for: the caller's next
    // call on the socket then gets the real error. No events at all means the timeout ran out, and
    // the next round checks the deadline.
    if (p.revents) return {};
  }
}

std::string FormatHost(const void* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  auto* base = static_cast<const sockaddr*>(sa);
  if (base->sa_family == AF_INET) {
    inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(sa)->sin_addr, host, sizeof host);
    return host;
  }
  if (base->sa_family == AF_INET6) {
    auto* in6 = static_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return host;
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h = host;
    if (in6->sin6_scope_id) {
      char name[IF_NAMESIZE] = {};
      h += "%";
      // A link-local address means little without its interface: fe80::1 on eth0 gives
      // "fe80::1%eth0", or the bare index, as in "fe80::1%2", when the interface has no name any
      // more.
      h += if_indextoname(in6->sin6_scope_id, name) ? std::string(name) : std::to_string(in6->sin6_scope_id);
    }
    return h;
  }
  return "unknown";
}

std::string FormatAddr(const void* sa) {
  auto* base = static_cast<const sockaddr*>(sa);
  if (base->sa_family == AF_INET)
    return FormatHost(sa) + ":" + std::to_string(ntohs(static_cast<const sockaddr_in*>(sa)->sin_port));
  if (base->sa_family == AF_INET6) {
    auto* in6 = static_cast<const sockaddr_in6*>(sa);
    std::string port = std::to_string(ntohs(in6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return FormatHost(sa) + ":" + port;
    // The brackets set the port's colon apart from those of the address, as in "[::1]:8080".
    return "[" + FormatHost(sa) + "]:" + port;
  }
  return "unknown";
}

// --- SocketStream -------------------------------------------------------------

SocketStream::SocketStream(int fd, bool owns) : fd_(fd), owns_(owns) {}

SocketStream::~SocketStream() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

void SocketStream::Close() {
  // The exchange lets one caller through, so the shutdown happens once however many threads close.
  // The flag is set before the shutdown, so a thread woken by it finds the flag and reports a
  // closed connection.
  if (closed_.exchange(true)) return;
  // Wakes every wait on the socket, and the peer.
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::size_t> SocketStream::TryRead(std::span<char> buf, Want& want) {
  want = Want::Nothing;
  for (;;) {
    if (closed_) return Fail(ErrConnClosed());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    // A count of 0 passes through with `want` still Nothing, which is how callers tell the end of
    // the stream from an empty socket.
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      want = Want::Read;
      return std::size_t{0};
    }
    return Fail(SysError("read", errno));
  }
}

Result<std::size_t> SocketStream::TryWrite(std::string_view data, Want& want) { return TrySend(data, want, 0); }

Result<std::size_t> SocketStream::TryWriteBeforeFile(std::string_view data, Want& want) {
  return TrySend(data, want, MSG_MORE);
}

// Sends until all is taken or the kernel's buffer is full. If 6,000 of 10,000 bytes fit, it
// returns 6,000 with `want` set to Write, and the caller comes back with the remaining 4,000. An
// error drops the count, so the stream can't be resumed after one.
Result<std::size_t> SocketStream::TrySend(std::string_view data, Want& want, int flags) {
  want = Want::Nothing;
  std::size_t done = 0;
  while (done < data.size()) {
    if (closed_) return Fail(ErrConnClosed());
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into EPIPE; without it
    // SIGPIPE would by default end the whole process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL | flags);
    if (n >= 0) {
      done += std::size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      want = Want::Write;
      break;
    }
    return Fail(SysError("write", errno));
  }
  return done;
}

Result<std::size_t> SocketStream::TrySendFile(int file, std::uint64_t offset, std::size_t count, Want& want) {
  want = Want::Nothing;
  auto at = off_t(offset);
  std::size_t done = 0;
  while (done < count) {
    if (closed_) return Fail(ErrConnClosed());
    // sendfile takes no flags, so not blocking here depends on the descriptor itself being
    // non-blocking. The kernel advances `at` by what it sent and leaves the file's own position
    // alone, so one open file can serve several answers.
    ssize_t n = ::sendfile(fd_, file, &at, count - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    // Nothing sent while bytes are still due means the file is shorter than `offset` plus `count`.
    // Going on would loop forever, so it is an error.
    if (n == 0) return Fail(Error::New("reading the answer's file: it ended early"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      want = Want::Write;
      break;
    }
    return Fail(SysError("sendfile", errno));
  }
  return done;
}

Result<std::size_t> SocketStream::Read(std::span<char> buf, std::optional<SteadyTime> deadline) {
  for (;;) {
    Want want;
    // The qualified name bypasses virtual dispatch, so this loop reads the raw socket even if a
    // derived class overrides TryRead.
    auto n = TRY(SocketStream::TryRead(buf, want));
    if (want == Want::Nothing) return n;
    TRY(WaitFd(fd_, POLLIN, closed_, deadline));
  }
}

Status SocketStream::Write(std::string_view data, std::optional<SteadyTime> deadline) {
  while (!data.empty()) {
    Want want;
    auto n = TRY(SocketStream::TryWrite(data, want));
    data.remove_prefix(n);
    // One deadline covers the whole of `data`, not each piece. After a wait the loop resumes at
    // the first unsent byte.
    if (want != Want::Nothing) TRY(WaitFd(fd_, POLLOUT, closed_, deadline));
  }
  return {};
}

// --- TLSStream ---------------------------------------------------------------

namespace {
// Reports the oldest error in the thread's queue, usually the root cause, and drops the rest so
// that they are not blamed on a later call.
std::string SSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "tls: unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return std::string("tls: ") + (reason ? reason : buf);
}

// Empties the thread's error queue before a call whose failure is read from
// it. Every failure handled here clears the queue, so it is nearly always
// empty already, which costs less to see than to clear.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}
}  // namespace

int TLSStream::BioRead(BIO* b, char* buf, int n) {
  // OpenSSL learns from the retry flags whether -1 means "try later" or a real failure, so they
  // are cleared first and set again just where waiting helps.
  auto& io = *static_cast<Io*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  io.eof = false;
  if (io.watched && io.drained.load(std::memory_order_relaxed)) {
    // Nothing came since the socket was emptied: the kernel would say so.
    BIO_set_retry_read(b);
    errno = EAGAIN;
    return -1;
  }
  for (;;) {
    ssize_t got = ::recv(io.fd, buf, std::size_t(n), MSG_DONTWAIT);
    // Getting 500 bytes into a larger buffer shows the socket is empty; a completely filled buffer
    // may have left more behind, so `drained` stays clear. Once the peer is done, a short read
    // leaves the end still to be read and must not stop the next recv.
    if (got >= 0) {
      if (got == 0) io.eof = true;
      else if (got < n && io.watched && !io.peer_done.load(std::memory_order_relaxed))
        io.drained.store(true, std::memory_order_relaxed);
      return int(got);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (io.watched) io.drained.store(true, std::memory_order_relaxed);
      BIO_set_retry_read(b);
    }
    return -1;
  }
}

int TLSStream::BioWrite(BIO* b, const char* buf, int n) {
  auto& io = *static_cast<Io*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t put = ::send(io.fd, buf, std::size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) return int(put);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

long TLSStream::BioCtrl(BIO* b, int cmd, long, void* ptr) {
  auto& io = *static_cast<Io*>(BIO_get_data(b));
  switch (cmd) {
    // Writes go straight to the socket, so there is nothing to flush, but OpenSSL takes 0 for a
    // failure and would give up the handshake.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return io.eof ? 1 : 0;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = io.fd;
      return io.fd;
    default: return 0;
  }
}

// Built once, on first use, and shared by the streams for the life of the process; the language
// makes that first use thread-safe.
const BIO_METHOD* TLSStream::Method() {
  static const BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "velmo socket");
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

// Read-ahead may pull in several records at once, and poll can't see those already taken.
// SSL_has_pending counts undecoded bytes too, where SSL_pending would count just decoded ones.
bool TLSStream::Buffered() const { return ssl_ && SSL_has_pending(ssl_); }

TLSStream::TLSStream(int fd, ssl_ctx_st* ctx, bool owns) : SocketStream(fd, owns), ssl_(SSL_new(ctx)) {
  io_.fd = fd;
  // If SSL_new failed, `ssl_` stays null and its error stays queued for TryHandshake to report.
  if (ssl_) {
    BIO* bio = BIO_new(Method());
    // The BIO keeps a plain pointer to `io_`, so the stream must stay at its address while `ssl_`
    // lives.
    BIO_set_data(bio, &io_);
    // Passing one BIO for both directions hands over its single reference, and SSL_free releases
    // it.
    SSL_set_bio(ssl_, bio, bio);
    // A read takes all the socket holds (up to a record's worth and more),
    // so one that comes back short has emptied it.
    SSL_set_read_ahead(ssl_, 1);
    // Idle connections keep no record buffers.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // Clients often end kept-alive connections without close_notify.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
}

// The waker a handshake's certificate callback takes, emptied (under `mu`)
// once it may no longer run.
struct WakeSlot {
  // Held while `wake` runs, so `wake` must not finish the handshake or destroy the stream on its
  // own thread: both lock this mutex again.
  std::mutex mu;
  std::function<void()> wake;
};

namespace {

// Where a stream's SSL keeps its `wake_`.
int WakeIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

void TLSStream::SetWaker(std::function<void()> wake) {
  if (!ssl_) return;
  wake_ = std::make_shared<WakeSlot>();
  wake_->wake = std::move(wake);
  // Stores the address of the shared pointer, not of the slot, so that HandshakeWaker can take a
  // share of its own.
  SSL_set_ex_data(ssl_, WakeIndex(), &wake_);
}

void TLSStream::DropWaker() {
  if (!wake_) return;
  // From here on HandshakeWaker finds no slot and returns an empty function.
  SSL_set_ex_data(ssl_, WakeIndex(), nullptr);
  std::lock_guard lock(wake_->mu);  // a waker running now finishes first
  // Wakers already handed out keep the slot alive; with the function emptied, calling them does
  // nothing.
  wake_->wake = nullptr;
  wake_.reset();
}

TLSStream::~TLSStream() {
  DropWaker();
  if (ssl_) {
    // OpenSSL rejects a shutdown in mid-handshake, hence the flag. This has to come before the
    // base destructor, which closes the descriptor.
    if (handshaken_ && !closed_) SSL_shutdown(ssl_);  // best effort close_notify, never waits
    SSL_free(ssl_);
  }
  // The queue belongs to the thread, not the stream, so leftovers would show up in another
  // connection's errors.
  ERR_clear_error();
}

// Must directly follow the failed SSL call on the same thread, since SSL_get_error also looks at
// the error queue and errno.
Result<Want> TLSStream::Wanted(int r, std::string_view op) {
  int err = SSL_get_error(ssl_, r);
  switch (err) {
    case SSL_ERROR_WANT_READ: return Want::Read;
    case SSL_ERROR_WANT_WRITE: return Want::Write;
    case SSL_ERROR_SYSCALL: {
      // Saved first, because clearing the queue may change errno.
      int e = errno;
      ERR_clear_error();
      // Our own Close makes pending calls fail in various ways, so the flag is checked before the
      // error is interpreted.
      if (closed_) return Fail(ErrConnClosed());
      if (e == 0 || e == EPIPE) return Fail(Error::New(op == "handshake" ? "EOF" : "unexpected EOF"));
      return Fail(SysError(op == "handshake" ? "read" : op, e));
    }
    case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return Fail(Error::New("EOF"));
    case SSL_ERROR_WANT_CLIENT_HELLO_CB:
      if (wake_) return Want::Wake;
      ERR_clear_error();
      return Fail(Error::New("the certificate callback asked to wait, and nothing could wake the handshake"));
    default: {
      if (closed_) {
        ERR_clear_error();
        return Fail(ErrConnClosed());
      }
      return Fail(Error::New(SSLErrorText()));
    }
  }
}

Status TLSStream::WaitFor(int r, std::optional<SteadyTime> deadline, std::string_view op) {
  return Await(TRY(Wanted(r, op)), deadline);
}

Status TLSStream::Await(Want want, std::optional<SteadyTime> deadline) {
  TRY(WaitFd(fd_, want == Want::Read ? POLLIN : POLLOUT, closed_, deadline));
  Readable(false);  // poll has seen the socket: the BIO asks the kernel again
  return {};
}

Result<bool> TLSStream::TryHandshake(Want& want) {
  want = Want::Nothing;
  // Comes before ClearErrors, which would wipe the reason SSL_new left behind.
  if (!ssl_) return Fail(Error::New(SSLErrorText()));
  if (closed_) return Fail(ErrConnClosed());
  ClearErrors();
  int r = SSL_accept(ssl_);
  if (r == 1) {
    handshaken_ = true;
    DropWaker();
    return true;
  }
  want = TRY(Wanted(r, "handshake"));
  return false;
}

}  // namespace detail

std::function<void()> HandshakeWaker(ssl_st* ssl) {
  // Meant for the certificate callback, while the handshake is waiting: it gives an empty function
  // if no waker was set or the handshake is done.
  auto* slot = static_cast<std::shared_ptr<detail::WakeSlot>*>(SSL_get_ex_data(ssl, detail::WakeIndex()));
  if (!slot) return {};
  // The copy shares ownership of the slot, so the waker may be called after the stream is gone.
  return [slot = *slot] {
    std::lock_guard lock(slot->mu);
    if (slot->wake) slot->wake();
  };
}

namespace detail {

std::string_view TLSStream::Protocol() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
  // The view points into memory owned by `ssl_` and must not outlive the stream.
  return p ? std::string_view(reinterpret_cast<const char*>(p), len) : std::string_view();
}

Status TLSStream::Handshake(std::optional<SteadyTime> deadline) {
  for (;;) {
    Want want;
    if (TRY(TryHandshake(want))) return {};
    TRY(Await(want, deadline));
  }
}

Result<std::size_t> TLSStream::TryRead(std::span<char> buf, Want& want) {
  want = Want::Nothing;
  if (closed_) return Fail(ErrConnClosed());
  // Nothing came since the socket was emptied, and TLS holds none of its
  // bytes: a read would find nothing, and yet take a record buffer and let
  // it go again (idle connections keep none), which cost more than the
  // rest of the read. The loop's last read of a request is nearly always
  // this one.
  if (io_.watched && io_.drained.load(std::memory_order_relaxed) && !SSL_has_pending(ssl_)) {
    want = Want::Read;
    return std::size_t{0};
  }
  ClearErrors();
  std::size_t n = 0;
  int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (r == 1) return n;
  int err = SSL_get_error(ssl_, r);
  // An orderly close_notify is an end of stream, not an error: 0 with `want` left at Nothing. The
  // two cases below treat a connection that just stops the same way.
  if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
  if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return std::size_t{0};
  }
  if (err == SSL_ERROR_SYSCALL && errno == 0) {
    ERR_clear_error();
    return std::size_t{0};
  }
  want = TRY(Wanted(r, "read"));
  return std::size_t{0};
}

Result<std::size_t> TLSStream::TryWrite(std::string_view data, Want& want) {
  want = Want::Nothing;
  std::size_t done = 0;
  while (done < data.size()) {
    if (closed_) return Fail(ErrConnClosed());
    ClearErrors();
    std::size_t n = 0;
    // A successful call may take just part of the data, at most one record of 16,384 bytes. For
    // 40,000 bytes, if the second record must wait, the result is 16,384 with `want` set. The next
    // call has to start at exactly that byte and offer no less than before, as OpenSSL has already
    // encrypted the pending record; the buffer itself may move.
    int r = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    want = TRY(Wanted(r, "write"));
    break;
  }
  return done;
}

Result<std::size_t> TLSStream::Read(std::span<char> buf, std::optional<SteadyTime> deadline) {
  for (;;) {
    Want want;
    auto n = TRY(TryRead(buf, want));
    if (want == Want::Nothing) return n;
    TRY(Await(want, deadline));
  }
}

Status TLSStream::Write(std::string_view data, std::optional<SteadyTime> deadline) {
  while (!data.empty()) {
    Want want;
    auto n = TRY(TryWrite(data, want));
    data.remove_prefix(n);
    if (want != Want::Nothing) TRY(Await(want, deadline));
  }
  return {};
}

}  // namespace detail

// --- Listener -----------------------------------------------------------------

Listener::State::~State() {
  // Runs when the last copy of the Listener goes, since copies share one State.
  if (fd >= 0) ::close(fd);
}

Listener::Listener() = default;
Listener::~Listener() = default;
Listener::Listener(const Listener&) = default;
Listener& Listener::operator=(const Listener&) = default;

std::string Listener::Addr() const { return state_ ? state_->addr : std::string(); }

void Listener::Close() {
  // Copies share the flag too, so closing one closes them all, and repeated calls do nothing.
  if (!state_ || state_->closed.exchange(true)) return;
  // Stops listening at once (connections are refused from here on) and
  // wakes the loop waiting on it; the descriptor itself goes with the last
  // copy, so nothing waits on a reused one.
  ::shutdown(state_->fd, SHUT_RDWR);
}

namespace {

// The platform's wording of an errno, in lower case as the messages quote it
// ("address already in use").
Error NetError(std::string_view op, int code) {
  std::string text = std::strerror(code);
  // "Address already in use" becomes "address already in use", while a text that opens with two
  // capitals, such as an acronym, is left alone.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return Error::WithDetail(std::string(op) + ": " + text, SysErrno{code});
}

}  // namespace

// Resolves the address, then binds and listens on one socket. The address is split at its last
// colon: "[::1]:8080" gives host "::1" and port "8080", ":8080" gives an empty host, meaning all
// interfaces, and "::1:80" is refused because its host needs brackets.
Result<Listener> Listen(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "tcp4") family = AF_INET;
  else if (network == "tcp6") family = AF_INET6;
  else if (network != "tcp") return Fail(Errorf("listen {}: unknown network {}", network, network));
  std::string prefix = fmt::format("listen {} {}", network, address);

  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("{}: address {}: missing port in address", prefix, address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return Fail(Errorf("{}: address {}: too many colons in address", prefix, address));
  // Port 0 lets the kernel choose a free one, which getsockname reveals below.
  if (port.empty()) port = "0";

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  bool wildcard = host.empty();
  if (wildcard && family == AF_UNSPEC) hints.ai_family = AF_INET6;  // dual-stack when it can be had
  int gai = ::getaddrinfo(wildcard ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // A host without IPv6 may fail the first lookup, so the wildcard is tried again as IPv4.
  if (gai != 0 && wildcard && family == AF_UNSPEC) {
    hints.ai_family = AF_INET;
    gai = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return Fail(Errorf("{}: lookup {}: {}", prefix, host, ::gai_strerror(gai)));
  // Prefer IPv4 when a name gives both, as "localhost" does.
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }

  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Kept before the cleanup, which may overwrite errno.
    int e = errno;
    ::freeaddrinfo(res);
    return Fail(NetError(prefix + ": socket", e));
  }
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Turned off explicitly because the system's default varies: with it on, the wildcard socket
  // would turn away IPv4 clients.
  if (pick->ai_family == AF_INET6 && wildcard) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return Fail(NetError(prefix + ": bind", e));
  }
  ::freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(NetError(prefix + ": listen", e));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);

  Listener ln;
  ln.state_ = std::make_shared<Listener::State>();
  ln.state_->fd = fd;
  // Uses the bound address, not the requested one, so Addr() shows the real port even when 0 was
  // asked for.
  ln.state_->addr = detail::FormatAddr(&local);
  return ln;
}

void SelectProtocols(ssl_ctx_st* ctx) {
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        // The server's order of preference decides.
        static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
        unsigned char* sel = nullptr;
        // The list holds length-prefixed names, and the -1 leaves out the string's closing NUL,
        // which would read as an empty name. A client offering http/1.1 before h2 still gets h2.
        if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos - 1, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        }
        // With no protocol in common the handshake goes on without one, and Protocol() returns an
        // empty view.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
}

}  // namespace velmo::http
