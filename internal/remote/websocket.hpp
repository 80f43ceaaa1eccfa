// The WebSocket client (RFC 6455) that reaches the relay: Dial opens a
// connection (TCP, TLS for wss/https, the upgrade), Conn reads whole
// messages and writes single frames, and Stream carries a byte stream in
// binary messages.
//
//   auto c = TRY(ws::Dial(ctx, "wss://relay.example/v1/serve?route=r", headers));
//   TRY(c->Write(ws::kText, R"({"type":"passes","passes":[]})"));
//   auto m = TRY(c->Read());                    // control frames are answered inside
//   c->CloseWith(1000, "");
//
// Only the client side exists: no extension, no subprotocol. One thread
// reads a Conn; any number write (frames never interleave).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "http/http.hpp"
#include "http/server.hpp"

struct ssl_ctx_st;

namespace velmo::remote::ws {

enum Opcode : int { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// The peer closed the connection, or this side failed it:
// "websocket closed: 1002 a continuation with no message".
struct CloseError {
  int Code = 0;
  std::string Reason;
};
const CloseError* AsCloseError(const Error& e);

// The server refused the upgrade: "websocket handshake: 401 no".
struct StatusError {
  int Status = 0;
  std::string Body;  // at most 512 bytes, white space trimmed
};
const StatusError* AsStatusError(const Error& e);

// "websocket handshake: a bad answer": a 101 that fails the checks.
const Error& ErrBadAnswer();
// "ws: a text message in a byte stream".
const Error& ErrTextInStream();

struct Message {
  int opcode = 0;  // kText or kBinary
  std::string payload;
};

class Conn {
 public:
  struct Net;  // the socket, with TLS when asked; private to the package
  Conn(std::unique_ptr<Net> net, std::string buffered);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole text or binary message. Pings are answered, pongs
  // skipped; a close ends the connection with a CloseError.
  Result<Message> Read();
  // One final frame, masked.
  velmo::Status Write(int opcode, std::string_view payload);
  // Sends a close frame with `code` and `reason` (waiting at most a second),
  // then closes.
  velmo::Status CloseWith(int code, std::string_view reason);
  // Closes at once, without a close frame; blocked calls fail. Idempotent.
  velmo::Status Close();
  bool Closed() const;

  // Deadlines of the socket's reads and writes; none by default.
  void SetDeadline(std::optional<SteadyTime> t);
  void SetReadDeadline(std::optional<SteadyTime> t);
  void SetWriteDeadline(std::optional<SteadyTime> t);
  // Largest frame and whole message accepted; 0 or less means 1 MiB.
  void SetReadLimit(std::int64_t limit) { limit_ = limit; }

 private:
  velmo::Status readFull(char* out, std::size_t n);
  velmo::Status fail(int code, std::string reason);
  enum class Deadline { Write, Read, None };
  velmo::Status writeFrame(int opcode, std::string_view payload, Deadline which = Deadline::Write);

  std::unique_ptr<Net> net_;
  std::string rbuf_;        // bytes read and not consumed yet
  std::size_t rpos_ = 0;
  std::mutex wmu_;          // one frame at a time
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> limit_{0};
};

// Opens a WebSocket to `url` (ws, wss, http or https). `headers` are sent
// as they are, except the four of the upgrade itself. `tls` replaces the
// default client configuration (the system's roots, TLS 1.2 at least).
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view url, const http::Header& headers,
                                   ssl_ctx_st* tls = nullptr);

// One WebSocket as a byte stream: bytes travel in binary messages of at
// most 256 KiB; the peer's close with 1000 (or no code) is the end of the
// stream.
class Stream : public http::Stream {
 public:
  explicit Stream(std::shared_ptr<Conn> c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}
  ~Stream() override;

  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override;
  // Waits until bytes are there to read: false at the stream's end. Reads
  // and waits come from one thread at a time.
  Result<bool> Wait(std::optional<SteadyTime> deadline);
  velmo::Status Write(std::string_view data, std::optional<SteadyTime> deadline) override;
  // A close frame with 1000, then the socket's end.
  void Close() override;

  Conn& conn() { return *c_; }
  const std::shared_ptr<Conn>& shared() const { return c_; }
  std::string LocalAddr() const { return "remote"; }
  std::string RemoteAddr() const;
  void SetRemote(std::string name);

  static constexpr std::size_t kChunk = 256 * 1024;

 private:
  std::shared_ptr<Conn> c_;
  std::string buf_;
  std::size_t pos_ = 0;
  mutable std::mutex mu_;
  std::string name_;
};

// Where Dial goes for a URL: TLS for wss and https; port 443 or 80 when
// none is written; an IPv6 literal host in brackets.
struct Endpoint {
  bool tls = false;
  std::string host;      // without brackets
  std::string hostPort;  // as written in the URL, the Host header
  std::string port;
  std::string target;    // path and query, raw
  std::string Address() const;  // "host:port", "[::1]:80"
};
Result<Endpoint> ParseEndpoint(std::string_view url);

// The HTTP/1.1 upgrade request's Sec-WebSocket-Accept for `key`.
std::string AcceptFor(std::string_view key);

}  // namespace velmo::remote::ws
