// A fake relay on 127.0.0.1 for the tests: the control path "/v1/serve"
// (its messages queued for the test, messages sent on request), the accept
// path "/v1/accept" bridged to a device socket, and the devices themselves
// (TLS 1.3 clients with their own certificates), beside an in-memory store
// and account link.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "remote/fakepeer_test.hpp"
#include "remote/pairing.hpp"
#include "remote/relay.hpp"
#include "remote/streams.hpp"

namespace velmo::remote::testing {

using namespace std::chrono_literals;

// Lets a test run the server's remote access within one process. The server dials FakeRelay, whose
// control loop queues the server's messages for the test to take. `Announce` makes a socket pair,
// tells the server of a new stream and hands the test one end, on which DeviceClient speaks TLS;
// once the server opens the accept path, `Accept` carries bytes between the other end and binary
// frames, so the TLS session runs from device to server and the relay only passes it on.
// DeviceClient's constructor blocks in the handshake, so the server must already be able to take
// the stream. MemStore and FakeKivo hold their state in public fields guarded by their own mutex.
struct KeyPair {
  std::string certPEM, keyPEM, fingerprint;
};

inline KeyPair SelfSigned(const char* cn = "velmo") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means an X.509 version 3 certificate.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting a minute in the past keeps the certificate valid when clocks differ slightly; it runs
  // out an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer and subject are the same name, which makes it self-signed. Both have to be set before
  // X509_sign, as the signature covers them.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // `p` points into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string s(p, std::size_t(n));
    BIO_free(b);
    return s;
  };
  KeyPair kp{pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
             pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); }),
             Fingerprint(CertDER(cert))};
  X509_free(cert);
  EVP_PKEY_free(key);
  return kp;
}

// The stored state and devices in memory.
class MemStore : public Store {
 public:
  // `pass` is handed out by PassHashes as it stands, so it has to be the hash and not the pass.
  // `seen` counts the SeeDevice calls that found this device.
  struct Dev {
    Device d;
    std::string fingerprint, pass;
    int seen = 0;
  };
  std::mutex mu;
  StoredState state;
  std::vector<Dev> devices;
  int identities = 0;
  // Set, it stops the clock at that time; empty, Now gives the system time.
  std::optional<Time> now;

  Result<StoredState> Load(const Context&) override {
    std::lock_guard l(mu);
    return state;
  }
  Result<RouteIdentity> NewIdentity(const Context&) override {
    auto kp = SelfSigned();
    std::lock_guard l(mu);
    // The count names the routes "route-1", "route-2" and so on. Reset doesn't set it back, so an
    // identity made after a reset gets a route name not used before.
    ++identities;
    state.Id = RouteIdentity{"route-" + std::to_string(identities), kp.certPEM, kp.keyPEM};
    state.CappedUntil.reset();
    // Devices belong to the identity they were paired under, so a new one starts with none.
    devices.clear();
    return *state.Id;
  }
  velmo::Status SetEnabled(const Context&, bool on) override {
    std::lock_guard l(mu);
    state.Enabled = on;
    return {};
  }
  velmo::Status SetCapped(const Context&, std::optional<Time> until) override {
    std::lock_guard l(mu);
    state.CappedUntil = until;
    return {};
  }
  velmo::Status Reset(const Context&) override {
    std::lock_guard l(mu);
    // `Enabled` is left as it is; only the identity, the cap and the devices go.
    devices.clear();
    state.Id.reset();
    state.CappedUntil.reset();
    return {};
  }
  Result<std::vector<std::string>> PassHashes(const Context&) override {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& d : devices)
      if (!d.pass.empty()) out.push_back(d.pass);
    return out;
  }
  Result<std::optional<Device>> DeviceByKey(const Context&, std::string_view fp) override {
    // An unknown key is a successful result holding no device, not an error.
    std::lock_guard l(mu);
    for (auto& d : devices)
      if (d.fingerprint == fp) return std::optional<Device>(d.d);
    return std::optional<Device>();
  }
  Result<std::optional<Device>> SeeDevice(const Context&, std::int64_t id) override {
    std::lock_guard l(mu);
    for (auto& d : devices)
      if (d.d.ID == id) {
        ++d.seen;
        return std::optional<Device>(d.d);
      }
    return std::optional<Device>();
  }
  Time Now() override {
    std::lock_guard l(mu);
    return now.value_or(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
  }
  void Pair(std::int64_t id, std::int64_t token, const std::string& fp, std::string pass = "") {
    std::lock_guard l(mu);
    // Ids aren't checked for duplicates: with one added twice, lookups find the first entry and
    // Revoke removes both.
    devices.push_back({Device{.ID = id, .TokenID = token}, fp, std::move(pass)});
  }
  void Revoke(std::int64_t id) {
    std::lock_guard l(mu);
    std::erase_if(devices, [&](const Dev& d) { return d.d.ID == id; });
  }
};

// Hands out `token` until the test changes it; a refused token is recorded but not replaced.
// Lifetimes are recorded in `asked` even for the calls that `fail` makes fail.
class FakeKivo : public Kivo {
 public:
  std::mutex mu;
  std::string token = "tok-1";
  bool fail = false;
  std::vector<std::string> refused;
  std::vector<Duration> asked;

  void Refused(const std::string& t) override {
    std::lock_guard l(mu);
    refused.push_back(t);
  }
  Result<std::string> RemoteToken(const Context&, Duration lifetime) override {
    std::lock_guard l(mu);
    asked.push_back(lifetime);
    if (fail) return Fail(Error::New("kivo: not connected"));
    return token;
  }
};

// The relay: one control connection at a time, streams bridged to devices.
class FakeRelay {
 public:
  // What the next upgrade on "/v1/serve" is answered with (101 by default).
  std::atomic<int> answer{101};

  FakeRelay()
      : peer_([this](Peer& p) { Serve(p); }) {}
  // The control thread may be sitting in a 60 second read, and destroying `peer_` joins it; the
  // shutdown makes that read return at once. Bridged streams aren't ended here, which is what
  // DropStreams is for.
  ~FakeRelay() { DropControl(); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/"; }

  // The next text message from the server on the control connection.
  std::optional<boost::json::object> Next(std::chrono::milliseconds wait = 5s) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, wait, [&] { return !messages_.empty(); })) return std::nullopt;
    // Each message is handed out once, in the order it came.
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  // The next message of a type, skipping others.
  std::optional<boost::json::object> NextOf(std::string_view type, std::chrono::milliseconds wait = 5s) {
    // One deadline covers all the skipping. Skipped messages are gone for good: with "pair" and
    // "passes" queued, asking for "passes" drops "pair". Every message needs a string "type",
    // since the access throws otherwise.
    auto until = std::chrono::steady_clock::now() + wait;
    while (auto m = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) {
      if (m->at("type").as_string() == type) return m;
    }
    return std::nullopt;
  }
  void Say(const boost::json::object& m) { Say(boost::json::serialize(m)); }
  void Say(const std::string& text) {
    // The lock keeps `control_` valid during the send, because Control clears it under the same
    // lock before its Peer goes away, and it keeps two frames from mixing. Without a control
    // connection the message is dropped.
    std::lock_guard l(mu_);
    if (control_) control_->Send(Peer::Frame(0x81, text));
  }
  // Waits for the server's control connection; its upgrade request.
  std::optional<std::string> WaitControl(std::chrono::milliseconds wait = 5s) {
    std::unique_lock l(mu_);
    // Returns at once if a control connection is already up, so use Controls to tell a reconnect
    // from the earlier connection.
    if (!cv_.wait_for(l, wait, [&] { return control_ != nullptr; })) return std::nullopt;
    return controlRequest_;
  }
  int Controls() {
    std::lock_guard l(mu_);
    // Counts the upgrades accepted so far, not the open connections; refused ones show up only in
    // Requests.
    return controls_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Ends the control connection without a close frame.
  void DropControl() {
    std::lock_guard l(mu_);
    // Only a shutdown: the descriptor belongs to the connection's thread, which wakes from its
    // read and closes it itself.
    if (control_) ::shutdown(control_->fd, SHUT_RDWR);
  }
  // Drops every bridged stream at once, as a relay that goes away.
  void DropStreams() {
    std::lock_guard l(mu_);
    for (auto& [id, fds] : bridges_) {
      ::shutdown(fds.first, SHUT_RDWR);
      // The server's socket is -1 until the server has opened the accept path.
      if (fds.second >= 0) ::shutdown(fds.second, SHUT_RDWR);
    }
  }
  // Announces a device; its end of the bridge (a socket the device's TLS
  // client uses).
  int Announce(std::string kind = "") {
    // sv[0] goes to the caller, and DeviceClient closes it when given it; sv[1] is the relay's
    // end. What the device writes before the server accepts waits in the socket buffer.
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::string id;
    {
      // The bridge is entered before the message goes out, because the server may ask for the
      // stream right away. The lock must end before Say, which takes `mu_` itself.
      std::lock_guard l(mu_);
      id = fmt::format("s{}", ++streams_);
      bridges_[id] = {sv[1], -1};
    }
    boost::json::object m{{"type", "stream"}, {"stream", id}};
    if (!kind.empty()) m["kind"] = kind;
    Say(m);
    return sv[0];
  }

 private:
  void Serve(Peer& p) {
    std::string req = p.ReadRequest();
    if (req.empty()) return;
    // Skips "GET ", so "GET /v1/accept?stream=s1 HTTP/1.1" gives "/v1/accept?stream=s1".
    std::string target = req.substr(4, req.find(' ', 4) - 4);
    {
      std::lock_guard l(mu_);
      // Recorded before routing, so requests that are then refused or left unanswered are listed
      // as well.
      requests_.push_back(req);
    }
    if (target.starts_with("/v1/serve")) return Control(p, req);
    if (target.starts_with("/v1/accept")) return Accept(p, req, target);
  }

  void Control(Peer& p, const std::string& req) {
    int code = answer.load();
    if (code != 101) {
      p.Send("HTTP/1.1 " + std::to_string(code) + " No\r\nContent-Length: 4\r\n\r\nnope");
      return;
    }
    // The upgrade answer is sent before `control_` is set, so no Say from the test can put a frame
    // in front of it.
    p.Accept(req);
    {
      std::lock_guard l(mu_);
      control_ = &p;
      controlRequest_ = req;
      ++controls_;
    }
    cv_.notify_all();
    for (;;) {
      // A minute without a frame gives opcode -1 and ends the connection. Frames other than text
      // and close, pings included, are read and ignored.
      auto f = p.ReadFrame(60000);
      if (f.opcode < 0 || f.opcode == ws::kClose) break;
      if (f.opcode != ws::kText) continue;
      boost::json::error_code ec;
      auto v = boost::json::parse(f.payload, ec);
      if (ec || !v.is_object()) continue;
      std::lock_guard l(mu_);
      messages_.push_back(v.as_object());
      cv_.notify_all();
    }
    std::lock_guard l(mu_);
    // A newer control connection may have taken the place of this one, and its pointer must stay.
    if (control_ == &p) control_ = nullptr;
  }

  void Accept(Peer& p, const std::string& req, const std::string& target) {
    auto q = http::ParseQuery(target.substr(target.find('?') + 1));
    int dev;
    {
      std::lock_guard l(mu_);
      auto it = bridges_.find(q.Get("stream"));
      // An unknown stream gets no HTTP answer; the connection is just closed.
      if (it == bridges_.end()) return;
      dev = it->second.first;
      // Kept so that DropStreams can end the server's side too.
      it->second.second = p.fd;
    }
    p.Accept(req);
    // Device to server.
    std::jthread up([&p, dev] {
      // This thread is the only writer on `p` from here on, and the loop below the only reader. It
      // is joined when Accept returns, and the shutdown of `dev` at the end is what wakes its recv
      // for that.
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(dev, buf, sizeof buf, 0);
        if (n <= 0) break;
        p.Send(Peer::Frame(0x82, std::string_view(buf, std::size_t(n))));
      }
      // Tells the server that the device has ended; the loop below goes on until the server closes
      // or falls silent for a minute.
      p.Send(Peer::Close(1000));
    });
    // Server to device.
    for (;;) {
      auto f = p.ReadFrame(60000);
      if (f.opcode < 0 || f.opcode == ws::kClose) break;
      if (f.opcode == ws::kBinary) {
        std::string_view d = f.payload;
        while (!d.empty()) {
          ssize_t w = ::send(dev, d.data(), d.size(), MSG_NOSIGNAL);
          // Leaves only the inner loop: with the device gone, further frames are read and thrown
          // away until the server's side ends.
          if (w <= 0) break;
          d.remove_prefix(std::size_t(w));
        }
      }
    }
    ::shutdown(dev, SHUT_RDWR);
  }

  std::mutex mu_;
  // Signals both a new message and a new control connection, so it is notified with notify_all.
  std::condition_variable cv_;
  std::deque<boost::json::object> messages_;
  Peer* control_ = nullptr;
  std::string controlRequest_;
  int controls_ = 0;
  int streams_ = 0;
  std::vector<std::string> requests_;
  std::map<std::string, std::pair<int, int>> bridges_;  // stream id: device end, server socket
  FakePeer peer_;  // last: its threads use everything above
};

// A device: TLS 1.3 over its end of the bridge, with its own key.
class DeviceClient {
 public:
  // ALPN names carry a length byte in front: 8, then the eight characters of "http/1.1". An empty
  // view offers no protocol.
  DeviceClient(int fd, const KeyPair& kp, std::string_view alpn = std::string_view("\x08http/1.1"))
      : fd_(fd), ctx_(SSL_CTX_new(TLS_client_method())) {
    // With these limits a server that stops answering makes a call fail after ten seconds without
    // traffic and doesn't hang the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    BIO* cb = BIO_new_mem_buf(kp.certPEM.data(), int(kp.certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(kp.keyPEM.data(), int(kp.keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to the certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    ssl_ = SSL_new(ctx_);
    if (!alpn.empty()) SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~DeviceClient() {
    // SSL_free neither sends a close alert nor closes a descriptor given by SSL_set_fd, so the
    // server sees the bare end of the socket once it is closed here.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // TLS 1.3 reports a refused client certificate only at the first read.
  bool Connected() const { return ok_; }
  std::string Protocol() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    // The name isn't zero-terminated, so its length is needed; a null pointer means no protocol
    // was agreed.
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
  }
  bool Send(std::string_view s) { return SSL_write(ssl_, s.data(), int(s.size())) == int(s.size()); }
  // One HTTP/1.1 answer (with Content-Length); empty when the connection ended.
  std::string Get(std::string_view path, std::string_view token = "t") {
    if (!Send(fmt::format("GET {} HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer {}\r\n\r\n", path, token))) return {};
    std::string in;
    char buf[4096];
    for (;;) {
      auto e = in.find("\r\n\r\n");
      if (e != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        // The header name with its colon and space is 16 characters. With the blank line at 60 and
        // a length of 5, the answer is complete at 69 bytes; without the header it ends at the
        // blank line.
        std::size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= e + 4 + len) return in.substr(0, e + 4 + len);
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return {};
      in.append(buf, std::size_t(n));
    }
  }
  // Keying material of the connection, no context.
  std::string Export(std::string_view label, std::size_t n) {
    // The server gets the same bytes for the same label and length on this connection, which lets
    // a test make and check pairing proofs. A failed export gives an empty string.
    std::string out(n, '\0');
    if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), n, label.data(), label.size(),
                                   nullptr, 0, 0) != 1)
      return {};
    return out;
  }
  // One line without its line feed; what came before the end otherwise.
  std::string ReadLine() {
    // Reading byte by byte leaves whatever follows the line feed for the next read.
    std::string line;
    char c;
    while (Read(&c) && c != '\n') line += c;
    return line;
  }
  // One byte; false at the end or on a failure.
  bool Read(char* c) { return SSL_read(ssl_, c, 1) == 1; }
  // Whether the connection ends (a read sees its end or an alert) in time.
  bool Ends() {
    char c;
    // A byte that does arrive gives false and is used up.
    return SSL_read(ssl_, &c, 1) <= 0;
  }

 private:
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace velmo::remote::testing
