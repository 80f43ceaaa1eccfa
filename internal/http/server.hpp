// The HTTP/1.1 server engine: listeners, plain and TLS serving, serving over
// byte streams of the program's own, and graceful shutdown.
//
//   auto ln = TRY(http::Listen("tcp", "127.0.0.1:0"));
//   http::Server srv({.handler = mux.AsHandler()});
//   std::jthread t([&] { auto st = srv.Serve(ln); /* ErrServerClosed() after Shutdown */ });
//   ...
//   auto [ctx, cancel] = WithTimeout(Context(), 15s);   // one deadline for every server
//   auto st = srv.Shutdown(ctx);
//
// Every connection is served on a thread of its own (handlers are blocking
// code), with reads and writes that wait on the socket under deadlines, so a
// slow or vanished client holds up nothing but its own connection.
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

namespace velmo::http {

namespace detail {
struct ServerCore;
}

// "http: Server closed": what Serve returns after Shutdown or Close.
const Error& ErrServerClosed();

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
  // From the first byte of a request until its header is complete.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // A write that makes no progress for this long fails and ends the connection.
  std::chrono::nanoseconds write_stall_timeout = std::chrono::seconds(60);
  // The request line and header fields together.
  std::size_t max_header_bytes = 1 << 20;
  // The server's own error lines ("http: TLS handshake error from ..."); by
  // default warnings of the process-wide logger.
  std::function<void(std::string_view)> error_log;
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
  // Serves one connection over `stream` on a thread of its own and returns
  // at once; ErrServerClosed() (the stream closed) once shutting down.
  Status ServeStream(std::unique_ptr<Stream> stream, StreamInfo info);

  // Stops accepting, closes idle connections, lets requests in flight finish
  // and closes each connection after its response. When `ctx` ends first,
  // every remaining connection is closed (their request contexts end) and
  // the context's error is returned.
  Status Shutdown(const Context& ctx);
  // Closes listeners and every connection at once.
  void Close();

 private:
  std::unique_ptr<detail::ServerCore> impl_;
};

// Installs on `ctx` an ALPN choice that answers "http/1.1" when the client
// offers it (and no protocol otherwise): this server speaks HTTP/1.1 only.
void SelectHTTP11(ssl_ctx_st* ctx);

}  // namespace velmo::http
