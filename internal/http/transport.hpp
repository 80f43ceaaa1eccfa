// Sockets of the server as Streams: non-blocking descriptors. The blocking
// calls wait in poll under deadlines (a handler's body reads and its
// answer's writes); Close shuts the socket down, which wakes them. The Try
// calls never wait: the event loop uses them and waits on the descriptor
// itself. Private to the package.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/server.hpp"

struct ssl_st;
struct bio_st;
struct bio_method_st;

namespace velmo::http {

struct Listener::State {
  int fd = -1;
  std::string addr;
  std::atomic<bool> closed{false};
  ~State();
};

}  // namespace velmo::http

namespace velmo::http::detail {

// What a call that could not go on without waiting waits for; Wake: the
// handshake's certificate callback answers later and wakes it (SetWaker).
enum class Want { Nothing, Read, Write, Wake };

// Waits until `fd` shows `events` (POLLIN/POLLOUT) or the deadline passes
// (ErrTimeout()); ErrConnClosed() when `closed` was set meanwhile.
Status WaitFd(int fd, short events, const std::atomic<bool>& closed, std::optional<SteadyTime> deadline);

// "ip:port" of a socket address, IPv6 in brackets, IPv4-mapped as IPv4.
std::string FormatAddr(const void* sockaddr);
// Its address alone, IPv6 without brackets.
std::string FormatHost(const void* sockaddr);

// A connected TCP socket.
class SocketStream : public Stream {
 public:
  // `owns` false leaves closing the descriptor to the caller.
  explicit SocketStream(int fd, bool owns = true);
  ~SocketStream() override;
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override;
  Status Write(std::string_view data, std::optional<SteadyTime> deadline) override;
  void Close() override;
  // Reads what is there: 0 at the end of the stream, or 0 with `want` set
  // when nothing is.
  virtual Result<std::size_t> TryRead(std::span<char> buf, Want& want);
  // Writes what fits now; `want` is set when not all of it did.
  virtual Result<std::size_t> TryWrite(std::string_view data, Want& want);
  // The same with `count` bytes of the descriptor `file` from `offset`,
  // copied by the kernel (a plain socket only).
  Result<std::size_t> TrySendFile(int file, std::uint64_t offset, std::size_t count, Want& want);
  // TryWrite of bytes that a short file part sent at once follows (a plain
  // socket only): the kernel holds them to go in one packet with it.
  Result<std::size_t> TryWriteBeforeFile(std::string_view data, Want& want);
  int fd() const { return fd_; }
  bool closed() const { return closed_; }

 protected:
  int fd_;
  bool owns_;
  std::atomic<bool> closed_{false};

 private:
  Result<std::size_t> TrySend(std::string_view data, Want& want, int flags);
};

struct WakeSlot;

// TLS over a connected TCP socket. Its records come and go through a BIO of
// its own, which reads ahead (a whole flight of records in one call) and
// keeps what the kernel said of the socket: a read that came back short, or
// found nothing, emptied it. On a socket an edge-triggered set waits on
// (WatchReadiness), no call is made after that until Readable says an event
// came, so a read that would find nothing is answered without asking the
// kernel.
class TLSStream : public SocketStream {
 public:
  TLSStream(int fd, ssl_ctx_st* ctx, bool owns = true);
  ~TLSStream() override;
  // From here on the owner reports the socket's read events (Readable).
  void WatchReadiness() { io_.watched = true; }
  // The socket shows more to read; `peer_done`: the client has ended its
  // side, so a short read no longer means that nothing is left (the end is
  // still to be read).
  void Readable(bool peer_done) {
    io_.drained.store(false, std::memory_order_relaxed);
    if (peer_done) io_.peer_done.store(true, std::memory_order_relaxed);
  }
  // Whether TLS holds bytes read from the socket that no read has taken yet.
  bool Buffered() const;
  // Runs the server side of the handshake.
  Status Handshake(std::optional<SteadyTime> deadline);
  // One step of it: true once done, false with `want` set while it waits.
  Result<bool> TryHandshake(Want& want);
  // The application protocol the handshake chose ("h2"), or "".
  std::string_view Protocol() const;
  // Lets the certificate callback answer later (HandshakeWaker): TryHandshake
  // then says Want::Wake, and `wake` runs, on whatever thread the callback's
  // answer comes, once the handshake should go on; never after the handshake
  // is done or the stream is gone.
  void SetWaker(std::function<void()> wake);
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override;
  Status Write(std::string_view data, std::optional<SteadyTime> deadline) override;
  Result<std::size_t> TryRead(std::span<char> buf, Want& want) override;
  Result<std::size_t> TryWrite(std::string_view data, Want& want) override;

 private:
  // What the last SSL call asks for: the direction to wait in, or its error.
  Result<Want> Wanted(int ssl_result, std::string_view op);
  // Waits as the last SSL call asked; a failure is the call's error.
  Status WaitFor(int ssl_result, std::optional<SteadyTime> deadline, std::string_view op);
  // Waits until the socket is ready for `want`.
  Status Await(Want want, std::optional<SteadyTime> deadline);
  // What the BIO knows of the socket.
  struct Io {
    int fd = -1;
    bool watched = false;
    std::atomic<bool> drained{false};    // the last read emptied it (watched sockets)
    std::atomic<bool> peer_done{false};  // its end is still to be read
    bool eof = false;                    // the last read found the end
  };
  static const ::bio_method_st* Method();
  static int BioRead(::bio_st* b, char* buf, int n);
  static int BioWrite(::bio_st* b, const char* buf, int n);
  static long BioCtrl(::bio_st* b, int cmd, long num, void* ptr);
  Io io_;
  ssl_st* ssl_ = nullptr;
  bool handshaken_ = false;
  void DropWaker();
  std::shared_ptr<WakeSlot> wake_;  // what HandshakeWaker hands out
};

}  // namespace velmo::http::detail
