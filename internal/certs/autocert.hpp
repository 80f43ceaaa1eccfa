// Certificates from an ACME authority obtained while the server runs: the
// authority proves control of the host with TLS-ALPN-01 on the https port
// (or HTTP-01 on the redirect listener). The first handshake for the host
// waits for the order and is served its certificate. An order runs on a
// thread of the manager's own; a handshake on the server's event loop waits
// for it without holding the loop (which answers the authority's challenge
// handshakes meanwhile) and is woken when it ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "certs/dns01.hpp"
#include "http/http.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace velmo::certs {

// Byte values under text keys, one file per key in a folder.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual Result<std::string> Get(const std::string& key) = 0;  // ErrCacheMiss() when absent
  virtual Status Put(const std::string& key, std::string_view data) = 0;
  virtual Status Delete(const std::string& key) = 0;
};
const Error& ErrCacheMiss();
std::shared_ptr<Cache> DirCache(std::string folder);

class Manager;
class Attempt;

using CertResult = Result<std::shared_ptr<const Certificate>>;

// The client hello as the certificate choice needs it.
struct Hello {
  std::string server_name;
  std::vector<std::string> protocols;
};

class Autocert : public std::enable_shared_from_this<Autocert> {
 public:
  static Result<std::shared_ptr<Autocert>> New(ACME o);
  ~Autocert();

  // The certificate for a handshake; for a host with none yet this runs a
  // whole order and lasts as long as it does.
  CertResult GetCertificate(const Hello& hello);
  // Answers HTTP-01 challenges under "/.well-known/acme-challenge/" and
  // passes every other request to `fallback`.
  http::Handler HTTPHandler(http::Handler fallback);
  // TLS 1.2 or later, "h2", "http/1.1" and "acme-tls/1", this source's
  // certificate on every handshake. The configuration keeps the source alive.
  Result<std::shared_ptr<ssl_ctx_st>> TLSConfig();

  // How often orders are polled (tests shorten it).
  std::chrono::milliseconds poll{1000};

 private:
  explicit Autocert(ACME o, std::shared_ptr<Cache> cache);
  std::shared_ptr<Manager> manager();
  std::shared_ptr<Manager> current();
  // GetCertificate in two halves: up to asking the manager, which answers
  // at once or gives the order whose end decides; and what the manager's
  // answer makes of the handshake (the failure remembered and logged).
  struct Asked {
    std::optional<CertResult> answer;
    std::shared_ptr<Attempt> order;
  };
  Asked ask(const Hello& hello);
  CertResult answer(CertResult got);
  // The client-hello callback of TLSConfig's handshakes.
  int OnHello(ssl_st* ssl, int* alert);

  ACME o_;
  std::shared_ptr<Cache> cache_;
  std::mutex mu_;
  std::shared_ptr<Manager> m_;
  bool http01_ = false;
  std::optional<Time> failed_;
  std::optional<Error> lastErr_;
  bool served_ = false;
};

// The server name and the offered protocols of a client hello, from its two extensions.
Hello ParseHello(const unsigned char* sni, std::size_t sni_len, const unsigned char* alpn, std::size_t alpn_len);

}  // namespace velmo::certs
