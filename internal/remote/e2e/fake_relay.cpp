// A fake relay service and account service on 127.0.0.1 for the roads
// through `velmo run`: both under one address, since their paths differ.
//
//   fake_relay
//
// Prints "port N" once it listens, then one line per event:
//   control <json>         a message the server sent on its control connection
//   refused <what>         a connection the relay turned away
//
// Account service: POST /v1/token hands out access tokens "at_N".
// Relay, the server's side: "/v1/serve?route=R" (the control connection,
// bearer access token; answered with a "ready" message) and
// "/v1/accept?route=R&stream=S" (one stream per device).
// Relay, the devices' side: "/v1/pair?tag=T" while the server's last "pair"
// message names T, and "/v1/connect?route=R" with the device's relay pass as
// bearer token while its hash is on the server's last pass list. Each device
// is announced with a "stream" message, gets a "ready" text frame once the
// server's stream is there, and then binary frames carry its bytes both ways.
#include <condition_variable>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "http/http.hpp"
#include "remote/fakepeer_test.hpp"
#include "remote/pairing.hpp"

namespace {

using velmo::remote::testing::FakePeer;
using velmo::remote::testing::Peer;
namespace ws = velmo::remote::ws;
namespace json = boost::json;

void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A device's connection and the server's stream for it.
struct Bridge {
  std::mutex mu;
  std::condition_variable cv;
  Peer* device = nullptr;
  Peer* server = nullptr;
  bool started = false, deviceDone = false, serverDone = false;
};

class Relay {
 public:
  void Serve(Peer& p) {
    std::string req = p.ReadRequest();
    if (req.empty()) return;
    auto sp = req.find(' ');
    std::string method = req.substr(0, sp);
    std::string target = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    std::string path = target.substr(0, target.find('?'));
    auto q = velmo::http::ParseQuery(target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
    std::string bearer = Peer::Header(req, "Authorization");
    if (bearer.starts_with("Bearer ")) bearer.erase(0, 7);
    else bearer.clear();

    if (method == "POST" && path == "/v1/token") return Token(p, req);
    if (path == "/v1/serve") return Control(p, req, q.Get("route"), bearer);
    if (path == "/v1/accept") return Accept(p, req, q.Get("route"), q.Get("stream"), bearer);
    if (path == "/v1/pair") return Device(p, req, q.Get("tag"), "");
    if (path == "/v1/connect") return Device(p, req, q.Get("route"), bearer);
    Answer(p, 404, "not found");
  }

 private:
  static void Answer(Peer& p, int code, std::string_view body) {
    p.Send(fmt::format("HTTP/1.1 {} No\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       code, body.size(), body));
  }

  bool tokenOK(const std::string& t) {
    std::lock_guard l(mu_);
    return tokens_.contains(t);
  }

  void Token(Peer& p, const std::string& req) {
    std::size_t n = 0;
    if (auto cl = Peer::Header(req, "Content-Length"); !cl.empty()) n = std::stoul(cl);
    if (n > 65536 || !p.Fill(n)) return Answer(p, 400, "bad body");
    p.Take(n);
    std::string token;
    {
      std::lock_guard l(mu_);
      token = "at_" + std::to_string(tokens_.size() + 1);
      tokens_.insert(token);
    }
    auto expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(24));
    json::object o{{"install_id", "inst_e2e"},
                   {"access", {{"token", token}, {"expires_at", fmt::format("{:%FT%TZ}", expires)}}},
                   {"account", {{"email", "ada@example.com"}}}};
    std::string body = json::serialize(o);
    p.Send(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                       body));
  }

  void Control(Peer& p, const std::string& req, const std::string& route, const std::string& bearer) {
    if (!tokenOK(bearer)) {
      Say("refused control without an access token");
      return Answer(p, 401, "no access token");
    }
    p.Accept(req);
    {
      std::lock_guard l(mu_);
      control_ = &p;
      route_ = route;
    }
    sendControl(p, Peer::Frame(0x81, R"({"type":"ready"})"));
    for (;;) {
      auto f = p.ReadFrame(24 * 3600 * 1000);
      if (f.opcode < 0 || f.opcode == ws::kClose) break;
      if (f.opcode == ws::kPing) {
        sendControl(p, Peer::Frame(0x8a, f.payload));
        continue;
      }
      if (f.opcode != ws::kText) continue;
      json::error_code ec;
      auto v = json::parse(f.payload, ec);
      if (ec || !v.is_object()) continue;
      const auto& m = v.as_object();
      Say("control " + f.payload);
      std::lock_guard l(mu_);
      auto type = m.if_contains("type");
      if (!type || !type->is_string()) continue;
      if (*type == "pair" && m.contains("tag") && m.at("tag").is_string()) tag_ = m.at("tag").as_string();
      if (*type == "unpair" && m.contains("tag") && m.at("tag") == json::value(tag_)) tag_.clear();
      if (*type == "passes" && m.contains("passes") && m.at("passes").is_array()) {
        passes_.clear();
        for (auto& h : m.at("passes").as_array())
          if (h.is_string()) passes_.insert(std::string(h.as_string()));
      }
    }
    std::lock_guard l(mu_);
    if (control_ == &p) control_ = nullptr;
  }

  void sendControl(Peer& p, const std::string& frame) {
    std::lock_guard l(writeMu_);
    p.Send(frame);
  }

  // A device on the pairing path (`pass` empty, `name` the tag) or the
  // connect path (`name` the route).
  void Device(Peer& p, const std::string& req, const std::string& name, const std::string& pass) {
    bool pairing = pass.empty();
    std::string id;
    auto b = std::make_shared<Bridge>();
    b->device = &p;
    {
      std::lock_guard l(mu_);
      bool ok = control_ != nullptr &&
                (pairing ? !tag_.empty() && name == tag_
                         : name == route_ && passes_.contains(velmo::remote::PassHash(pass)));
      if (!ok) {
        Say(pairing ? "refused a device with an unknown pairing tag" : "refused a device without a listed pass");
        return Answer(p, pairing ? 404 : 403, "no");
      }
      id = "s" + std::to_string(++streams_);
      bridges_[id] = b;
    }
    p.Accept(req);
    json::object m{{"type", "stream"}, {"stream", id}};
    if (pairing) m["kind"] = "pair";
    {
      std::lock_guard l(mu_);
      if (control_) sendControl(*control_, Peer::Frame(0x81, json::serialize(m)));
    }
    std::unique_lock l(b->mu);
    if (!b->cv.wait_for(l, std::chrono::seconds(15), [&] { return b->server != nullptr; })) {
      l.unlock();
      drop(id);
      p.Send(Peer::Close(1011, "no stream"));
      return;
    }
    Peer* server = b->server;
    p.Send(Peer::Frame(0x81, R"({"type":"ready"})"));
    b->started = true;
    b->cv.notify_all();
    l.unlock();
    carry(p, *server);  // device to server
    ::shutdown(server->fd, SHUT_RDWR);
    l.lock();
    b->deviceDone = true;
    b->cv.notify_all();
    b->cv.wait(l, [&] { return b->serverDone; });
    l.unlock();
    drop(id);
  }

  void Accept(Peer& p, const std::string& req, const std::string& route, const std::string& stream,
              const std::string& bearer) {
    std::shared_ptr<Bridge> b;
    {
      std::lock_guard l(mu_);
      if (auto it = bridges_.find(stream); it != bridges_.end() && route == route_) b = it->second;
    }
    if (!tokenOK(bearer) || !b) {
      Say("refused a stream connection");
      return Answer(p, b ? 401 : 404, "no");
    }
    p.Accept(req);
    std::unique_lock l(b->mu);
    if (b->server) return;
    b->server = &p;
    b->cv.notify_all();
    b->cv.wait(l, [&] { return b->started; });
    Peer* device = b->device;
    l.unlock();
    carry(p, *device);  // server to device
    ::shutdown(device->fd, SHUT_RDWR);
    l.lock();
    b->serverDone = true;
    b->cv.notify_all();
    b->cv.wait(l, [&] { return b->deviceDone; });
  }

  // Binary frames from `from` to `to`, until either side ends.
  static void carry(Peer& from, Peer& to) {
    for (;;) {
      auto f = from.ReadFrame(24 * 3600 * 1000);
      if (f.opcode < 0 || f.opcode == ws::kClose) break;
      if (f.opcode == ws::kBinary) to.Send(Peer::Frame(0x82, f.payload));
    }
    to.Send(Peer::Close(1000));
  }

  void drop(const std::string& id) {
    std::lock_guard l(mu_);
    bridges_.erase(id);
  }

  std::mutex mu_, writeMu_;
  std::set<std::string> tokens_, passes_;
  Peer* control_ = nullptr;
  std::string route_, tag_;
  int streams_ = 0;
  std::map<std::string, std::shared_ptr<Bridge>> bridges_;
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  Relay relay;
  FakePeer peer([&](Peer& p) { relay.Serve(p); });
  Say("port " + std::to_string(peer.port()));
  for (;;) ::pause();  // until a signal ends it
}
