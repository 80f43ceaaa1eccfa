// The HTTP server engine: listeners, plain and TLS serving (HTTP/2 on TLS
// connections whose handshake chose "h2", HTTP/1.1 otherwise), serving over
// byte streams of the program's own, and graceful shutdown.
//
//   auto ln = TRY(http::Listen("tcp", "127.0.0.1:0"));
//   http::Server srv({.handler = mux.AsHandler()});
//   std::jthread t([&] { auto st = srv.Serve(ln); /* ErrServerClosed() after Shutdown */ });
//   ...
//   auto [ctx, cancel] = WithTimeout(Context(), 15s);   // one deadline for every server
//   auto st = srv.Shutdown(ctx);
//
// Event-loop threads (one per processor) wait on every socket, read and
// parse requests and gather their bodies; handlers (blocking code) run on a
// bounded pool of worker threads, and handlers that never block may run on
// the loop itself. A worker writes what the socket takes at once and hands
// the rest of the answer to the loop, which writes it as the client reads
// (files it reads as they go). A connection that is idle, slow to send its
// request or slow to read its answer holds no thread, and a slow or vanished
// client holds up nothing but its own request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "http/http.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace velmo::http {

namespace detail {
struct ServerCore;
}

// "http: Server closed": what Serve returns after Shutdown or Close.
const Error& ErrServerClosed();
// "http: no room for the request body": the server's budgets for bodies, or
// the space its spool folder keeps free, had no room for the rest of one.
// A body's read fails with it after the bytes that were kept.
const Error& ErrNoRoom();

// The request authenticated its sender. While it is admitted, its body
// takes room from the server's budget for known senders rather than the far
// smaller one for the rest (ServerOptions::anonymous_spool); and from then
// on its connection is the owner's: when room is made for descriptors, it
// is closed only after every stranger's connection, and never while its
// transfer moves.
// Reaches the server's writer below any wrappers (Unwrap);
// ErrNotSupported() when the chain has none.
Status MarkAuthenticated(ResponseWriter& w);
// How gathering `body` ended early, when the server knows it before the
// body is read; none for a body that is whole, or not the server's own.
std::optional<Error> BodyFailure(const Body& body);

// A duplex byte stream that is not a socket of this package (the relay's
// streams). The server owns a stream it is given and destroys it when the
// connection ends.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to buf.size() bytes, waiting for at least one; 0 at the end of
  // the stream. Fails with ErrTimeout() once `deadline` has passed, and with
  // ErrConnClosed() after Close.
  virtual Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) = 0;
  // Writes all of `data`, with the same deadline and closing rules.
  virtual Status Write(std::string_view data, std::optional<SteadyTime> deadline) = 0;
  // Ends the stream; wakes blocked calls. Safe from any thread, more than once.
  virtual void Close() = 0;
};

// How requests over a stream present themselves.
struct StreamInfo {
  std::string remote_addr;  // Request::remote_addr
  bool tls = false;         // Request::tls
  Context ctx;              // parent of every request context on the stream
  // The application protocol the stream's own TLS chose: "h2" is served as
  // HTTP/2, anything else as HTTP/1.1.
  std::string protocol;
};

// An open TCP listener. Copies share the socket; Close ends it for all.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&);
  Listener& operator=(const Listener&);
  // The actual local address ("127.0.0.1:43125", "[::1]:8080").
  std::string Addr() const;
  // Stops accepting; a Serve on it returns.
  void Close();

 private:
  friend Result<Listener> Listen(std::string_view network, std::string_view address);
  friend struct detail::ServerCore;

 public:
  struct State;  // private to the package

 private:
  std::shared_ptr<State> state_;
};

// Opens a TCP listener on "host:port" ("127.0.0.1:0", "[::1]:4000",
// "localhost:4000", ":8080" for every interface). `network` is "tcp",
// "tcp4" or "tcp6". Errors read "listen tcp 127.0.0.1:80: bind: address
// already in use", errno kept.
Result<Listener> Listen(std::string_view network, std::string_view address);

struct ServerOptions {
  Handler handler;
  // From the first byte of a request until its header is complete; and for
  // its body, unless its admission sets a read deadline.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // An answer keeps a pace while its client takes it: `min_rate` bytes a
  // second at least, judged over its life, what the client took ahead of
  // the pace banked up to this long. One that falls behind ends its
  // connection (an HTTP/2 stream is reset), so a client that stops reading
  // is cut at most this long after it last took some.
  std::chrono::nanoseconds write_stall_timeout = std::chrono::seconds(60);
  // The pace, in bytes a second. A request body arrives at it too, after a
  // grace of `read_header_timeout`, or fails as one past its deadline.
  std::uint64_t min_rate = 240;
  // The request line and header fields together.
  std::size_t max_header_bytes = 1 << 20;
  // Header bytes held across all connections while their headers arrive.
  // Once they reach it, a header that grows beyond 16 KiB is answered 431 at
  // once (smaller ones, every normal request, still pass).
  std::size_t header_budget = std::size_t(64) << 20;
  // Socket connections open at once. At the cap, a connection is closed to
  // make room: a stranger's that does no work (one that has not sent a whole
  // header, then an idle one, then one whose answer or body has stalled),
  // then a stranger's that moves, and only then the owner's that does no
  // work; when none may be closed, a new one is closed at once. 0 (and
  // anything above it): the open-file limit less what the rest of the
  // process holds (counted as it serves) and a headroom for the descriptors
  // requests open as they run, a quarter of the limit and at least 64.
  std::size_t max_connections = 0;
  // Threads that run handlers; requests beyond it wait for one.
  std::size_t max_workers = 256;
  // Strangers hold a share of what the server has, and each client of
  // theirs (an IPv4 address, an IPv6 client's /64 network) a share of that:
  // its connections, the bodies it has arriving and its requests in
  // handlers, HTTP/2 streams included; past its share the client's newest
  // is refused. The owner's connections (MarkAuthenticated) are no
  // stranger's. A peer that is a proxy whose requests name the client they
  // come from (`proxy`: the peer's address, without its port) is no client
  // of its own: a request through it counts as its client's (`client`: an
  // address, from its X-Forwarded-For; the proxy's own when empty), and so
  // does its HTTP/1.1 connection, as its latest request's. By default every
  // peer is its own client.
  std::function<bool(std::string_view addr)> proxy;
  std::function<std::string(const Request&)> client;
  // Event-loop threads; 0: one per usable processor.
  std::size_t loops = 0;
  // Whether the handler answers `r` without blocking (no database, no
  // waiting on other threads), so the loop that read it may run it. Asked on
  // the loop for every request; by default no handler runs there.
  std::function<bool(const Request&)> nonblocking;
  // The handler takes part in admission: a request with a body that has not
  // all arrived with its header is first run with Request::admitting set and
  // no body, before a byte more is read; an answer refuses it, and otherwise
  // the body is gathered and the handler runs again with all of it. Without
  // it the body is gathered first.
  bool admission = false;
  // The most body bytes gathered for a request unless its admission sets
  // another limit (ResponseWriter::SetBodyLimit).
  std::int64_t max_body_bytes = std::int64_t(64) << 20;
  // Body bytes held in memory across connections. A body past 64 KiB, or one
  // that arrives once the budget is spent, is gathered in an anonymous file
  // of `spool_dir` (the system's temporary folder when empty).
  std::size_t body_budget = std::size_t(64) << 20;
  std::string spool_dir;
  // Room in the spool folder for the bodies of requests whose admission did
  // not authenticate their sender (ResponseWriter::MarkAuthenticated), for
  // all bodies together, and the space its file system keeps free beyond
  // them (for the database beside it). A body bound for a file takes room
  // for its declared length (its limit when chunked) before the rest of it
  // is read; one that finds none is answered 503 with Retry-After at once,
  // its body unread. Bytes that came before the request was admitted take
  // theirs as they are written.
  std::uint64_t anonymous_spool = std::uint64_t(64) << 20;
  std::uint64_t spool_budget = std::uint64_t(1) << 30;
  std::uint64_t spool_floor = std::uint64_t(64) << 20;
  // Answer bytes held in memory across connections for the loops to write
  // as their clients read. Past 64 KiB of a connection's answers, once the
  // budget is spent, the answers that have waited longest for their
  // clients are ended to make room; no writer waits on a client for it,
  // but one whose own answer holds the whole budget writes the rest to its
  // client itself, as a blocking write would.
  std::size_t answer_budget = std::size_t(64) << 20;
  // The server's own error lines ("http: TLS handshake error from ..."); by
  // default warnings of the process-wide logger.
  std::function<void(std::string_view)> error_log;
};

// What a server holds at this moment.
struct ServerStats {
  std::size_t connections = 0;   // open, streams included
  std::size_t header_bytes = 0;  // buffered for headers that are arriving
  std::size_t body_bytes = 0;    // of bodies held in memory
  std::size_t answer_bytes = 0;  // of answers held in memory for the loops to write
  std::size_t answer_files = 0;  // descriptors of the files those answers send
  std::size_t workers = 0;       // handler threads alive (busy or idle)
  // HTTP/2 header fields decoded and looked at since the server started,
  // counted as the header list size counts them (name, value and 32 each).
  std::uint64_t header_fields_decoded = 0;
  std::uint64_t spool_bytes = 0;     // room taken in the spool folder
  std::uint64_t bodies_refused = 0;  // for want of room, since the start
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes every connection and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on `ln` until Shutdown or Close (ErrServerClosed())
  // or a failure of the listener (its error), and closes it. Blocks the
  // calling thread.
  Status Serve(Listener ln);
  // The same with TLS: every connection does its handshake with `tls` (the
  // server takes a reference; the caller keeps its own).
  Status ServeTLS(Listener ln, ssl_ctx_st* tls);
  // Serves one connection over `stream` on a thread of its own (a stream
  // offers only blocking reads; an HTTP/2 one has a second thread for its
  // writes) and returns at once; ErrServerClosed() (the stream closed) once
  // shutting down.
  Status ServeStream(std::unique_ptr<Stream> stream, StreamInfo info);

  // Stops accepting, closes idle connections, lets requests in flight finish
  // and closes each connection after its response. When `ctx` ends first,
  // every remaining connection is closed (their request contexts end) and
  // the context's error is returned.
  Status Shutdown(const Context& ctx);
  // Closes listeners and every connection at once.
  void Close();

  ServerStats Stats() const;

 private:
  std::unique_ptr<detail::ServerCore> impl_;
};

// Raises the soft limit of open files to the hard limit (connections each
// take one); returns the soft limit in force afterwards.
std::size_t RaiseOpenFileLimit();

// For a certificate callback that cannot answer a handshake at once: what
// makes the handshake of `ssl` go on, or nothing when the handshake runs on a
// thread of its own that the callback may block instead. A client-hello
// callback that takes it returns SSL_CLIENT_HELLO_RETRY and calls it, from
// any thread, once it can answer; the handshake then calls the callback again
// on its event loop, which meanwhile serves its other connections. Calling it
// after the connection ended does nothing.
std::function<void()> HandshakeWaker(ssl_st* ssl);

// Installs on `ctx` the server's ALPN choice: "h2" when the client offers
// it, else "http/1.1" when it offers that, else no protocol (HTTP/1.1).
void SelectProtocols(ssl_ctx_st* ctx);

}  // namespace velmo::http
