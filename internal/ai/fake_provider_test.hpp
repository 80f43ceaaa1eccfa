// A model provider on 127.0.0.1 for the tests, over plain sockets so it can
// misbehave (answer slowly, never, cut off, too much). It records every
// request it read. Its default answers speak both wire protocols as their
// public references describe them; the model named in a request picks a
// behaviour:
//
//   "strict-less"   400 {"error":{"message":"response_format is not supported"}} when
//                   the request carries response_format, else the reply
//   "fenced"        the JSON reply inside a ```json fence
//   "empty-length"  content null and finish_reason "length"
//   "unauthorized"  401 with the key echoed in the error text
//   "limited"       429 with retry-after 7
//   "overloaded"    529 (messages) / 503 (chat completions)
//   "missing"       404 model not found
//   anything else   the reply text set in `Reply`
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/outbound.hpp"

namespace velmo::ai::testing {

struct FakeRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  boost::json::value json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool silent = false;     // read the request, never answer
  bool cut = false;        // announce the whole body, send half, close
  std::size_t repeat = 0;  // send the body this many times (a huge answer)
};

inline FakeReply JSONReply(int status, std::string body) {
  return FakeReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// A call's reply, or the message of the provider error it failed with.
inline std::string failure(const Result<std::string>& r) {
  if (r) return "succeeded: " + *r;
  const auto* pe = AsProviderError(r.error());
  return pe ? pe->Message : "not a provider error: " + r.error().Text();
}

class FakeProvider {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // The reply text of the default answers.
  std::string Reply = "{\"title\":\"Fake title\"}";
  std::vector<std::string> Models = {"model-b", "model-a", "model-b"};
  Handler handler;

  FakeProvider() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeProvider() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<FakeRequest> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int Connections() const { return connections_; }

  // The default answers: both protocols.
  FakeReply Default(const FakeRequest& r) {
    auto j = r.json();
    std::string model;
    if (j.is_object())
      if (auto* m = j.as_object().if_contains("model"); m && m->is_string()) model = m->as_string();
    bool messages = r.target.ends_with("/messages");
    if (r.method == "GET" && (r.target.ends_with("/models") || r.target.ends_with("/models?limit=1000"))) {
      boost::json::array data;
      for (const auto& id : Models) data.push_back(boost::json::object{{"id", id}, {"object", "model"}});
      return JSONReply(200, boost::json::serialize(boost::json::object{{"data", data}}));
    }
    if (model == "unauthorized") {
      std::string key = r.header("x-api-key");
      if (key.empty()) key = r.header("authorization");
      return JSONReply(401, boost::json::serialize(boost::json::object{
                                {"error", boost::json::object{{"message", "Incorrect API key provided: " + key}}}}));
    }
    if (model == "limited") {
      auto rep = JSONReply(429, R"({"error":{"type":"rate_limit_error","message":"Rate limited"}})");
      rep.headers.emplace_back("retry-after", "7");
      return rep;
    }
    if (model == "overloaded")
      return JSONReply(messages ? 529 : 503, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    if (model == "missing") return JSONReply(404, R"({"error":{"message":"The model does not exist"}})");
    if (model == "strict-less" && j.is_object() && j.as_object().contains("response_format"))
      return JSONReply(400, R"({"error":{"message":"response_format is not supported"}})");
    std::string text = Reply;
    if (model == "fenced") text = "```json\n" + Reply + "\n```";
    if (messages)
      return JSONReply(200, boost::json::serialize(boost::json::object{
                                {"id", "msg_1"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", text}}}},
                                {"stop_reason", "end_turn"}}));
    boost::json::object message{{"role", "assistant"}, {"content", text}};
    std::string finish = "stop";
    if (model == "empty-length") message["content"] = nullptr, finish = "length";
    return JSONReply(200, boost::json::serialize(boost::json::object{
                              {"id", "chatcmpl-1"},
                              {"object", "chat.completion"},
                              {"choices", boost::json::array{boost::json::object{
                                              {"index", 0}, {"message", message}, {"finish_reason", finish}}}}}));
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads until `want` holds; false when the peer closed or we stop.
  bool readMore(int c, std::string& buf) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n == 0) continue;
      if (n < 0) return false;
      char tmp[65536];
      ssize_t got = ::read(c, tmp, sizeof tmp);
      if (got <= 0) return false;
      buf.append(tmp, std::size_t(got));
      return true;
    }
    return false;
  }

  void serve(int c) {
    std::string buf;
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(c, buf)) return (void)::close(c);
      FakeRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (at < head.size()) {
        std::size_t e = head.find("\r\n", at);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(at, e - at);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers[name] = v;
        }
        at = e + 2;
      }
      std::size_t length = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (buf.size() < length)
        if (!readMore(c, buf)) return (void)::close(c);
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      FakeReply rep = handler ? handler(req) : Default(req);
      auto until = std::chrono::steady_clock::now() + rep.delay;
      while (!stop_ && (rep.silent || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (stop_) return (void)::close(c);
      std::size_t total = rep.body.size() * (rep.repeat ? rep.repeat : 1);
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
      for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(total) + "\r\n\r\n";
      if (!send(c, out)) return (void)::close(c);
      if (rep.cut) {
        (void)send(c, rep.body.substr(0, rep.body.size() / 2));
        return (void)::close(c);
      }
      for (std::size_t i = 0; i < (rep.repeat ? rep.repeat : 1); ++i)
        if (!send(c, rep.body)) return (void)::close(c);
    }
  }

  bool send(int c, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(std::size_t(n));
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<FakeRequest> requests_;
};

}  // namespace velmo::ai::testing
