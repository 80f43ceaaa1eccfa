// Tests only: a small HTTP/1.1 server on 127.0.0.1 that answers each
// request through a function and remembers what it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmo::desktop::testing {

struct FakeRequest {
  std::string method, target, head, body;
};
struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string headers;  // extra header lines, each ending in \r\n
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> content_length;  // claimed, when it is not the body's (a cut-off answer)
  // After what it sent, the connection stays open until the client closes it
  // or the server stops: with a longer content_length, a body that never ends.
  bool hold_open = false;
};

// A listening socket on 127.0.0.1 at a port the system picks.
inline int ListenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The next connection on `fd`, or -1 when none came within a moment
// (the caller looks at its stop flag and asks again).
inline int NextConnection(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 100) <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

class FakeHTTP {
 public:
  explicit FakeHTTP(std::function<FakeAnswer(const FakeRequest&)> fn) : fn_(std::move(fn)) {
    fd_ = ListenOnLoopback(port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeHTTP() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<FakeRequest> requests() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = NextConnection(fd_);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf, std::size_t(n));
    }
    FakeRequest r;
    r.head = in.substr(0, headEnd);
    r.method = r.head.substr(0, r.head.find(' '));
    r.target = r.head.substr(r.method.size() + 1, r.head.find(' ', r.method.size() + 1) - r.method.size() - 1);
    std::size_t want = 0;
    for (std::string key : {"Content-Length: ", "content-length: "})
      if (auto p = r.head.find(key); p != std::string::npos) want = std::stoul(r.head.substr(p + key.size()));
    r.body = in.substr(headEnd + 4);
    while (r.body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, std::size_t(n));
    }
    {
      std::lock_guard lock(mu_);
      got_.push_back(r);
    }
    FakeAnswer a = fn_(r);
    auto until = std::chrono::steady_clock::now() + a.delay;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                      std::to_string(a.content_length.value_or(a.body.size())) +
                      "\r\nConnection: close\r\n" + a.headers + "\r\n" + a.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    while (a.hold_open && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  std::function<FakeAnswer(const FakeRequest&)> fn_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<FakeRequest> got_;
};

}  // namespace velmo::desktop::testing
