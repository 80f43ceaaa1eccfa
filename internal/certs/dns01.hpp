// Certificates from an ACME authority by the DNS-01 challenge, published as
// TXT records through Cloudflare. The source keeps its certificate and key
// as files in its own folder, checks them at start and then daily, renews
// 30 days before the end of validity, and serves what it holds to every
// handshake.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "certs/acme.hpp"
#include "certs/cert.hpp"
#include "certs/cloudflare.hpp"
#include "clock/clock.hpp"

struct ssl_ctx_st;

namespace velmo::certs {

inline constexpr std::string_view kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";

// The settings of an ACME-based source.
struct ACME {
  std::string Dir;                  // the data directory's "acme" folder
  std::string Host;                 // the only name certificates are for
  std::string Directory;            // the CA's directory URL
  std::string Email;                // "" for no contact
  std::shared_ptr<Transport> HTTP;  // none: libcurl
  std::shared_ptr<const clock::Clock> Clock;
  log::Logger Log;

  // The folder of one kind of source ("autocert", "dns") for this CA.
  Result<std::string> dir(std::string_view kind) const;
};

// The folder name of a CA directory URL: host, port and path with every
// other character made "_"; "default" when nothing is left.
std::string directoryKey(std::string_view url);
// Whether a stored file's first certificate comes from a staging CA.
bool fromStaging(std::string_view content);

// The TXT texts of a name, asked of one name server.
using Resolver = std::function<Result<std::vector<std::string>>(const Context&, const std::string& server, const std::string& name)>;
// Asks `server` on port 53 (datagram first, stream when the answer is cut).
Result<std::vector<std::string>> LookupTXT(const Context& ctx, const std::string& server, const std::string& name);
// The same on another port (tests).
Result<std::vector<std::string>> LookupTXTAt(const Context& ctx, const std::string& server, int port, const std::string& name);

// Writes through a new temporary file in the same folder renamed over the
// path, owner-only; a failure leaves the old file and no temporary behind.
Status writeFile(const std::string& path, std::string_view bytes);
// Waits for the duration or the end of the context (its error).
Status sleepCtx(const Context& ctx, Duration d);

class DNS01 : public std::enable_shared_from_this<DNS01> {
 public:
  static Result<std::shared_ptr<DNS01>> New(Cloudflare cf, Resolver lookup, ACME o);

  // The certificate held, whatever name was asked for.
  Result<std::shared_ptr<const Certificate>> GetCertificate() const;
  // TLS 1.2 or later, "h2" then "http/1.1", this source's certificate on
  // every handshake. The configuration keeps the source alive.
  Result<std::shared_ptr<ssl_ctx_st>> TLSConfig();
  // Checks now and then every day (every hour while there is no
  // certificate and the last check failed) until the context ends.
  void Run(const Context& ctx);
  // One check, renewing when 30 days or less are left.
  Status Check(const Context& ctx);

  std::string path(std::string_view ending) const;

  // Replaceable waits (tests): `sleep` inside an order, `after` between checks.
  std::function<Status(const Context&, Duration)> sleep = sleepCtx;
  std::function<Status(const Context&, Duration)> after = sleepCtx;
  // How often the ACME client polls orders (tests shorten it).
  std::chrono::milliseconds poll{1000};

 private:
  DNS01(Cloudflare cf, Resolver lookup, ACME o, std::string dir);
  Status obtain(const Context& ctx);
  Status authorize(const Context& ctx, Client& client, const std::string& url, const Zone& zone);
  Status propagated(const Context& ctx, const std::vector<std::string>& servers, const std::string& name, const std::string& value);
  Status validated(const Context& ctx, Client& client, const std::string& url);
  Result<KeyPtr> accountKey();
  Status store(const std::string& chain_pem, evp_pkey_st* key);
  Time now() const { return o_.Clock->Now(); }

  ACME o_;
  Cloudflare cf_;
  Resolver lookup_;
  std::string dir_;
  std::atomic<std::shared_ptr<const Certificate>> cert_;
  std::mutex mu_;
};

}  // namespace velmo::certs
