// Sockets of the server as Streams: non-blocking descriptors waited on with
// poll under deadlines, with an eventfd that Close uses to wake a waiting
// call. Private to the package.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "http/server.hpp"

struct ssl_st;

namespace velmo::http {

struct Listener::State {
  int fd = -1;
  int wake = -1;  // eventfd: Close wakes the accepting thread
  std::string addr;
  std::atomic<bool> closed{false};
  ~State();
};

}  // namespace velmo::http

namespace velmo::http::detail {

// Waits until `fd` shows `events` (POLLIN/POLLOUT), the `wake` descriptor
// becomes readable (ErrConnClosed()) or the deadline passes (ErrTimeout()).
Status WaitFd(int fd, short events, int wake, std::optional<SteadyTime> deadline);

// "ip:port" of a socket address, IPv6 in brackets, IPv4-mapped as IPv4.
std::string FormatAddr(const void* sockaddr);

// A connected TCP socket.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd);
  ~SocketStream() override;
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override;
  Status Write(std::string_view data, std::optional<SteadyTime> deadline) override;
  void Close() override;
  int fd() const { return fd_; }

 protected:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

// TLS over a connected TCP socket.
class TLSStream : public SocketStream {
 public:
  TLSStream(int fd, ssl_ctx_st* ctx);
  ~TLSStream() override;
  // Runs the server side of the handshake.
  Status Handshake(std::optional<SteadyTime> deadline);
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override;
  Status Write(std::string_view data, std::optional<SteadyTime> deadline) override;

 private:
  // Waits as the last SSL call asked; a failure is the call's error.
  Status WaitFor(int ssl_result, std::optional<SteadyTime> deadline, std::string_view op);
  ssl_st* ssl_ = nullptr;
  bool handshaken_ = false;
};

}  // namespace velmo::http::detail
