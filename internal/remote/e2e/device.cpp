// A paired device for the roads through `velmo run`: it reaches the server
// through the relay's device paths (as fake_relay serves them), with its own
// key in a self-signed certificate.
//
//   remote_device pair <pairing link> <name> <cert.pem> <key.pem>
//       pairs with the link's code through the link's relay, checking the
//       server's key against the link and its proof against the code; prints
//       the server's last line ("approved" with the device's secrets)
//   remote_device get <relay> <route> <pass> <server key> <cert.pem> <key.pem> <token> <path>...
//       one connection with the relay pass; the server's key must be the
//       pinned one; GETs each path with the token, printing "<status> <body>"
//       per answer on one line ("-" in place of a path waits for a line on stdin)
//   remote_device bridge <relay> <route> <pass>
//       prints "port <n>", then carries one connection to 127.0.0.1:<n> onto
//       a connection with the relay pass and back, bytes as they are, so that
//       a client of its own (curl with the device's key) can be the device
//
// Exit status: 0 done; 1 a check failed; 2 the connection ended before an
// answer ("closed"); 3 the relay refused the connection ("refused <status>").
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/http.hpp"
#include "remote/pairing.hpp"
#include "remote/streams.hpp"
#include "remote/websocket.hpp"

namespace {

namespace ws = velmo::remote::ws;
using namespace std::chrono_literals;

[[noreturn]] void Quit(int code, const std::string& line) {
  std::cout << line << std::endl;
  std::exit(code);
}

// TLS 1.3 over the relay's binary frames, as the device's client.
class Tunnel {
 public:
  Tunnel(std::shared_ptr<ws::Conn> c, const std::string& certFile, const std::string& keyFile, std::string_view alpn)
      : stream_(std::move(c), "relay") {
    stream_.conn().SetDeadline(std::chrono::steady_clock::now() + 60s);
    // The relay's "ready" comes before the first byte of the stream.
    auto ready = stream_.conn().Read();
    if (!ready || ready->opcode != ws::kText || ready->payload.find(R"("ready")") == std::string::npos)
      Quit(2, "closed");
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_file(ctx_, certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      Quit(1, "the device's key does not load");
    ssl_ = SSL_new(ctx_);
    std::string protos = std::string(1, char(alpn.size())) + std::string(alpn);
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(protos.data()), unsigned(protos.size()));
    BIO* b = BIO_new(Method());
    BIO_set_data(b, &stream_);
    SSL_set_bio(ssl_, b, b);
    if (SSL_connect(ssl_) != 1) Quit(2, "closed");
  }
  ~Tunnel() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // The key fingerprint of the server's certificate.
  std::string ServerKey() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    std::string fp = velmo::remote::Fingerprint(velmo::remote::CertDER(cert));
    X509_free(cert);
    return fp;
  }
  std::string Export(std::string_view label) {
    std::string out(32, '\0');
    if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), out.size(), label.data(),
                                   label.size(), nullptr, 0, 0) != 1)
      Quit(1, "no keying material");
    return out;
  }
  void Send(std::string_view s) {
    if (SSL_write(ssl_, s.data(), int(s.size())) != int(s.size())) Quit(2, "closed");
  }
  // One line without its line feed.
  std::string Line() {
    std::string line;
    for (;;) {
      char c;
      if (SSL_read(ssl_, &c, 1) != 1) Quit(2, "closed");
      if (c == '\n') return line;
      line += c;
    }
  }
  // One HTTP/1.1 answer: "<status> <body>".
  std::string Get(const std::string& path, const std::string& token) {
    Send(fmt::format("GET {} HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer {}\r\n\r\n", path, token));
    std::string head;
    while (!head.ends_with("\r\n\r\n")) head += Byte();
    std::string lower = head;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string body;
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::string size;
        while (!size.ends_with("\r\n")) size += Byte();
        std::size_t n = std::stoul(size, nullptr, 16);
        for (std::size_t i = 0; i < n + 2; ++i) body += Byte();
        body.resize(body.size() - 2);
        if (n == 0) {
          Byte(), Byte();
          break;
        }
      }
    } else if (auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      std::size_t n = std::stoul(head.substr(at + 18));
      for (std::size_t i = 0; i < n; ++i) body += Byte();
    }
    for (auto& c : body)
      if (c == '\n' || c == '\r') c = ' ';  // one answer, one line
    return head.substr(9, 3) + " " + body;
  }

 private:
  char Byte() {
    char c;
    if (SSL_read(ssl_, &c, 1) != 1) Quit(2, "closed");
    return c;
  }

  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay stream");
      BIO_meth_set_write(m, [](BIO* b, const char* d, int n) -> int {
        auto* s = static_cast<ws::Stream*>(BIO_get_data(b));
        return s->Write(std::string_view(d, std::size_t(n)), std::nullopt) ? n : -1;
      });
      BIO_meth_set_read(m, [](BIO* b, char* d, int n) -> int {
        auto* s = static_cast<ws::Stream*>(BIO_get_data(b));
        auto r = s->Read(std::span<char>(d, std::size_t(n)), std::nullopt);
        return r ? int(*r) : -1;
      });
      BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return m;
  }

  ws::Stream stream_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A text member of a line the server wrote; empty when it is not one.
std::string Member(const std::string& line, std::string_view key) {
  boost::json::error_code ec;
  auto v = boost::json::parse(line, ec);
  const auto* o = ec ? nullptr : v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

std::shared_ptr<ws::Conn> Dial(const std::string& url, const std::string& bearer) {
  velmo::http::Header h;
  if (!bearer.empty()) h.Set("Authorization", "Bearer " + bearer);
  auto c = ws::Dial(velmo::Context(), url, h);
  if (!c) {
    if (auto* refused = ws::AsStatusError(c.error())) Quit(3, fmt::format("refused {}", refused->Status));
    Quit(2, "closed");
  }
  return *c;
}

int Pair(const std::string& link, const std::string& name, const std::string& cert, const std::string& key) {
  auto q = velmo::http::ParseQuery(link.substr(link.find('?') + 1));
  std::string code = q.Get("code"), pinned = q.Get("key");
  if (!link.starts_with("velmo-remote:pair?") || q.Get("v") != "1" || code.empty()) Quit(1, "not a pairing link");
  std::string tag = velmo::remote::Tag(code);
  Tunnel t(Dial(q.Get("relay") + "/v1/pair?tag=" + velmo::http::QueryEscape(tag), ""), cert, key,
           velmo::remote::kPairProtocol);
  std::string serverKey = t.ServerKey();
  if (!pinned.empty() && serverKey != pinned) Quit(1, "the server's key is not the link's");
  std::string exported = t.Export(velmo::remote::kExporterLabel);
  boost::json::object hello{{"v", 1},
                            {"tag", tag},
                            {"name", name},
                            {"proof", velmo::remote::Proof(code, velmo::remote::kDeviceRole, exported)}};
  t.Send(boost::json::serialize(hello) + "\n");
  std::string line = t.Line();
  if (Member(line, "type") != "proof" ||
      !velmo::remote::ProofOK(code, velmo::remote::kServerRole, exported, Member(line, "proof")))
    Quit(1, "the server's proof is wrong: " + line);
  line = t.Line();
  if (Member(line, "type") != "approved") Quit(1, line);
  if (Member(line, "route").size() != 22 || Member(line, "relay_pass").size() != 43 || Member(line, "token").empty())
    Quit(1, "an approval without its route, pass or token: " + line);
  if (Member(line, "velmo_key") != serverKey) Quit(1, "velmo_key is not the connection's key: " + line);
  Quit(0, line);
}

int Get(const std::vector<std::string>& a) {
  const auto& [relay, route, pass, pin, cert, key, token] = std::tuple(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  Tunnel t(Dial(relay + "/v1/connect?route=" + velmo::http::QueryEscape(route), pass), cert, key, "http/1.1");
  if (t.ServerKey() != pin) Quit(1, "the server's key is not the pinned one");
  for (std::size_t i = 7; i < a.size(); ++i) {
    if (a[i] == "-") {
      std::string go;
      std::getline(std::cin, go);
      continue;
    }
    std::cout << t.Get(a[i], token) << std::endl;
  }
  return 0;
}

int Bridge(const std::string& relay, const std::string& route, const std::string& pass) {
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ln, 1) != 0 ||
      ::getsockname(ln, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    Quit(1, "no listener");
  std::cout << "port " << ntohs(sa.sin_port) << std::endl;
  int c = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(ln);
  if (c < 0) Quit(1, "no connection");
  ws::Stream stream(Dial(relay + "/v1/connect?route=" + velmo::http::QueryEscape(route), pass), "relay");
  stream.conn().SetDeadline(std::chrono::steady_clock::now() + 60s);
  auto ready = stream.conn().Read();
  if (!ready || ready->opcode != ws::kText || ready->payload.find(R"("ready")") == std::string::npos)
    Quit(2, "closed");
  std::jthread up([&] {
    char buf[16384];
    for (;;) {
      auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0 || !stream.Write(std::string_view(buf, std::size_t(n)), std::nullopt)) break;
    }
    stream.Close();
  });
  char buf[16384];
  for (;;) {
    auto n = stream.Read(buf, std::nullopt);
    if (!n || *n == 0 || ::send(c, buf, *n, MSG_NOSIGNAL) != ssize_t(*n)) break;
  }
  ::shutdown(c, SHUT_RDWR);  // ends the other direction too
  up.join();
  ::close(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "pair") return Pair(a[1], a[2], a[3], a[4]);
  if (a.size() >= 9 && a[0] == "get") return Get({a.begin() + 1, a.end()});
  if (a.size() == 4 && a[0] == "bridge") return Bridge(a[1], a[2], a[3]);
  std::cerr << "usage: remote_device pair <link> <name> <cert.pem> <key.pem>\n"
               "       remote_device get <relay> <route> <pass> <server key> <cert.pem> <key.pem> <token> <path>...\n"
               "       remote_device bridge <relay> <route> <pass>\n";
  return 64;
}
