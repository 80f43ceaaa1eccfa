// A raw-socket WebSocket peer on 127.0.0.1 for the tests: it answers the
// upgrade as it is told and writes and reads frames byte for byte, so every
// frame rule can be shown with the exact bytes a relay might send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "remote/websocket.hpp"

namespace velmo::remote::testing {

// One connection of the fake peer.
struct Peer {
  int fd = -1;
  std::string pending;  // read and not yet consumed

  bool Fill(std::size_t n, int ms = 5000) {
    while (pending.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      char buf[65536];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      pending.append(buf, std::size_t(r));
    }
    return true;
  }
  std::string Take(std::size_t n) {
    std::string s = pending.substr(0, n);
    pending.erase(0, n);
    return s;
  }
  // The upgrade request's text (through the blank line).
  std::string ReadRequest() {
    for (;;) {
      if (auto e = pending.find("\r\n\r\n"); e != std::string::npos) return Take(e + 4);
      if (!Fill(pending.size() + 1)) return {};
    }
  }
  static std::string Header(const std::string& req, const std::string& name) {
    std::string lower = req;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ": ";
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find(key);
    if (at == std::string::npos) return {};
    auto from = at + key.size();
    return req.substr(from, req.find("\r\n", from) - from);
  }
  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w <= 0) return;
      bytes.remove_prefix(std::size_t(w));
    }
  }
  // Answers the upgrade request properly.
  void Accept(const std::string& req) {
    Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         ws::AcceptFor(Header(req, "Sec-WebSocket-Key")) + "\r\n\r\n");
  }

  // A server frame: `first` is the whole first byte (FIN, RSV, opcode).
  static std::string Frame(std::uint8_t first, std::string_view payload, bool masked = false,
                           std::optional<std::uint64_t> announced = std::nullopt) {
    std::string f(1, char(first));
    std::uint64_t n = announced.value_or(payload.size());
    std::uint8_t m = masked ? 0x80 : 0;
    if (n <= 125) {
      f.push_back(char(m | n));
    } else if (n <= 65535) {
      f.push_back(char(m | 126));
      f.push_back(char(n >> 8));
      f.push_back(char(n));
    } else {
      f.push_back(char(m | 127));
      for (int i = 7; i >= 0; --i) f.push_back(char(n >> (8 * i)));
    }
    std::string body(payload);
    if (masked) {
      const char key[4] = {0x11, 0x22, 0x33, 0x44};
      f.append(key, 4);
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(body[i] ^ key[i & 3]);
    }
    return f + body;
  }
  static std::string Close(int code, std::string_view reason = "") {
    std::string p{char(code >> 8), char(code & 0xff)};
    return Frame(0x88, p + std::string(reason));
  }

  struct Got {
    bool fin = false, masked = false;
    int opcode = -1;
    std::string payload;
  };
  // The client's next frame, unmasked; opcode -1 when none came.
  Got ReadFrame(int ms = 5000) {
    Got g;
    if (!Fill(2, ms)) return g;
    auto h = Take(2);
    g.fin = h[0] & 0x80;
    g.opcode = h[0] & 0x0f;
    g.masked = h[1] & 0x80;
    std::uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      int k = n == 126 ? 2 : 8;
      if (!Fill(std::size_t(k), ms)) return Got{};
      auto e = Take(std::size_t(k));
      n = 0;
      for (char c : e) n = (n << 8) | std::uint8_t(c);
    }
    std::string key;
    if (g.masked) {
      if (!Fill(4, ms)) return Got{};
      key = Take(4);
    }
    if (!Fill(n, ms)) return Got{};
    g.payload = Take(n);
    if (g.masked)
      for (std::size_t i = 0; i < g.payload.size(); ++i) g.payload[i] = char(g.payload[i] ^ key[i & 3]);
    return g;
  }
  // Whether the client has ended the connection (within `ms`).
  bool Ended(int ms = 5000) {
    if (!pending.empty()) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
  }
};

// Accepts connections on 127.0.0.1 and hands each to `serve` on a thread.
class FakePeer {
 public:
  explicit FakePeer(std::function<void(Peer&)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      std::vector<std::jthread> conns;
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        conns.emplace_back([this, c] {
          Peer peer{c};
          serve_(peer);
          ::close(c);
        });
      }
    });
  }
  ~FakePeer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string URL(std::string_view path = "/v1/serve") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::function<void(Peer&)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace velmo::remote::testing
