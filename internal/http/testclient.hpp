// A small HTTP/1.1 client for this package's tests: raw bytes out, whole
// responses in (parsed by Beast), every wait bounded so a fault fails the
// test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "http/transport.hpp"

namespace velmo::http::testing {

inline constexpr auto kGuard = std::chrono::seconds(20);

// Bytes that differ from offset to offset, so that a piece out of place shows.
inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 4093 + seed) & 0xff);
  return s;
}

struct Response {
  int status = 0;
  Header header;
  std::string body;
  bool keep_alive = true;
};

// Reads through any Stream for Beast.
struct StreamReader {
  Stream* s;
  template <class Buffers>
  std::size_t read_some(const Buffers& bufs, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (!b.size()) continue;
      auto r = s->Read(std::span<char>(static_cast<char*>(b.data()), b.size()),
                       std::chrono::steady_clock::now() + kGuard);
      if (!r) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      if (*r == 0) ec = boost::asio::error::eof;
      return *r;
    }
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    auto n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// How a Client's socket is set up before it connects.
struct Dial {
  // Above 0: the socket's receive buffer is that small, so that a client
  // that stops reading stalls the server soon.
  int rcvbuf = 0;
  // Above 0: the largest segment the server may send, as over a link of a
  // smaller MTU than the loopback's (1448 for 1,500).
  int mss = 0;
  // The address it connects from (one of the loopback's, Apart), when not
  // 127.0.0.1: clients the server counts apart.
  std::string from;
};

// The `i`th of the loopback's addresses after 127.0.0.1, each a client of
// its own to the server.
inline std::string Apart(std::size_t i) { return fmt::format("127.1.{}.{}", i / 250 % 250, i % 250 + 1); }

// Binds the socket `fd` to `from` (an IPv4 address), when given, before it
// connects.
inline void BindFrom(int fd, const std::string& from) {
  if (from.empty()) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

class Client {
 public:
  // Connects to "127.0.0.1:port".
  explicit Client(const std::string& addr, int rcvbuf = 0) : Client(addr, Dial{.rcvbuf = rcvbuf}) {}
  Client(const std::string& addr, const Dial& d) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(std::uint16_t(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &d.rcvbuf, sizeof d.rcvbuf);
    if (d.mss > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &d.mss, sizeof d.mss);
    BindFrom(fd, d.from);
    ok_ = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    stream_ = std::make_unique<detail::SocketStream>(fd);
  }
  explicit Client(std::unique_ptr<Stream> s) : stream_(std::move(s)), ok_(true) {}

  bool connected() const { return ok_; }
  Stream& stream() { return *stream_; }

  bool Send(std::string_view raw) { return bool(stream_->Write(raw, std::chrono::steady_clock::now() + kGuard)); }

  // Reads one response; status 0 when the connection ended first.
  Response Read(bool head = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> p;
    p.body_limit(boost::none);
    if (head) p.skip(true);
    boost::system::error_code ec;
    StreamReader in{stream_.get()};
    boost::beast::http::read(in, buf_, p, ec);
    Response r;
    if (ec) return r;
    auto& m = p.get();
    r.status = int(m.result_int());
    for (const auto& f : m) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.body = m.body();
    r.keep_alive = m.keep_alive();
    return r;
  }

  // Reads whatever arrives next (at least one byte), raw.
  std::string ReadSome() {
    if (buf_.size()) {
      std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
      buf_.consume(buf_.size());
      return out;
    }
    char tmp[4096];
    auto n = stream_->Read(tmp, std::chrono::steady_clock::now() + kGuard);
    return n ? std::string(tmp, *n) : std::string();
  }

  // True when the server ended the connection (EOF or reset) before sending more.
  bool ReadsEOF() {
    char tmp[256];
    auto n = stream_->Read(tmp, std::chrono::steady_clock::now() + kGuard);
    return !n || *n == 0;
  }

  Response Get(std::string_view target, std::string_view extra = "") {
    Send(fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", target, extra));
    return Read();
  }

 private:
  std::unique_ptr<Stream> stream_;
  bool ok_ = false;
  boost::beast::flat_buffer buf_;
};

// A server on 127.0.0.1 with a port of the system's choosing.
class Running {
 public:
  explicit Running(Handler h, ServerOptions o = {}) {
    o.handler = std::move(h);
    o.error_log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    srv_ = std::make_unique<Server>(std::move(o));
    ln_ = *Listen("tcp", "127.0.0.1:0");
    serving_ = std::async(std::launch::async, [this] { return srv_->Serve(ln_); });
  }
  ~Running() {
    srv_->Close();
    if (serving_.valid()) serving_.wait();
  }
  std::string addr() const { return ln_.Addr(); }
  Server& server() { return *srv_; }
  Status WaitServe() { return serving_.get(); }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> srv_;
  Listener ln_;
  std::future<Status> serving_;
};

}  // namespace velmo::http::testing
