// The install's link to the maker's cloud account service (Velmo Kivo):
// the stored link with its rotating refresh token and X25519 key pair, the
// access token kept in memory for the cloud features, the opening of data
// sealed to the install (HPKE), and the account service's client.
//
//   kivo::Service link(&db, &sealer, log, cfg.AccountService());
//   auto token = link.Token(ctx);                 // a bearer token for a cloud service
//   if (refusedWith401) link.Refused(*token);     // the next caller gets a fresh one
//   auto plain = link.Open(ctx, kInfo, sealed);
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"

namespace velmo::secret {
class Sealer;
}

namespace velmo::kivo {

// ---- the maker's services' JSON times ----

// A time of the services' JSON: RFC 3339 text, Unix seconds or null.
struct ServiceTime {
  Time t{};
  bool zero() const { return t == Time{}; }
  friend bool operator==(const ServiceTime&, const ServiceTime&) = default;
};
// Reads the raw JSON text of a time.
Result<ServiceTime> ParseServiceTime(std::string_view raw);
// null, or RFC 3339 in UTC with as few fractional digits as needed.
std::string ServiceTimeJSON(const ServiceTime& t);
// A stored nullable Unix-milliseconds column as a time: none for NULL, so a
// stored 0 stays the Unix epoch.
std::optional<Time> msTime(std::int64_t ms, bool valid);

// ---- one HTTP exchange with a maker's service ----

struct Answer {
  long status = 0;
  std::string body;
  std::string retryAfter;
};
struct Exchange {
  std::string method = "GET";
  std::string url;
  std::string bearer;     // empty: no Authorization
  std::string userAgent;
  std::optional<std::string> json;  // a body, sent as application/json
  bool acceptJSON = false;
  std::size_t limit = 0;  // the body may hold this many bytes; one more fails
  std::chrono::seconds timeout{20};
};
// The exchange; a body over the limit gives ErrTooBig(). Redirects are
// never followed.
Result<Answer> Perform(const Context& ctx, const Exchange& ex);
const Error& ErrTooBig();

// ---- the account service's client ----

// An answer whose status is not 2xx.
struct ServiceError {
  int Status = 0;
  std::string Code, Message;
  std::string Text() const;
};
const ServiceError* AsServiceError(const Error& err);
Error MakeServiceError(ServiceError e);
// Whether the service gave a definite answer: no error, or a 4xx other than 429.
bool Answered(const std::optional<Error>& err);

struct Access {
  std::string Token;
  ServiceTime ExpiresAt;
};
struct Grant {
  std::string InstallID;
  kivo::Access Access;
  std::string Email;  // account.email
};

class Client {
 public:
  Client(std::string baseURL, std::string userAgent);
  Result<Grant> Token(const Context& ctx, const std::string& refresh, const std::string& next,
                      const std::string& publicKey) const;
  velmo::Status Disconnect(const Context& ctx, const std::string& accessToken) const;

  std::string BaseURL;
  std::string UserAgent;
  std::chrono::seconds Timeout{20};

 private:
  Result<std::string> do_(const Context& ctx, std::string_view method, std::string_view path,
                          const std::string& bearer, std::optional<std::string> body) const;
};

// ---- keys and sealed data ----

inline constexpr std::string_view kSealedError = "kivo: the sealed data can't be opened with this install's key";
const Error& ErrNotConnected();    // "kivo: this install isn't connected to Velmo Kivo"
const Error& ErrUnreachable();     // "kivo: the Velmo Kivo account service can't be reached"
const Error& ErrSealed();          // kSealedError

std::string NewKeyPair();
Result<std::string> PublicKey(std::string_view privateKey);
Result<std::string> KeyID(std::string_view publicKey);
std::string NewRefreshToken();
// HPKE base mode, single shot: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-256-GCM.
Result<std::string> Open(std::string_view privateKey, std::string_view info, std::string_view sealed);
// The same with AES-128-GCM and optional additional data (the suite and form
// of the published test vectors).
Result<std::string> Open128(std::string_view privateKey, std::string_view info, std::string_view sealed,
                            std::string_view aad = {});

// ---- the link ----

struct Status {
  std::string State = "not_connected";
  bool Available = false;
  std::string InstallName;
  std::string AccountURL;
  std::optional<std::string> AccountEmail;  // set when connected
  std::string Error;
  std::optional<Time> CheckedAt;  // none: never answered
};
// The status document of GET and DELETE /api/v1/kivo.
std::string StatusJSON(const Status& s);

// The stored row in memory; secrets in the clear, "" and none for NULL.
struct Row {
  std::string State = "not_connected", InstallName, InstallID, Refresh, Next, PrivateKey;
  std::optional<Time> AskedAt;
  std::string Email, Error;
  std::optional<Time> CheckedAt;
};

class Service {
 public:
  Service(db::DB* db, const secret::Sealer* sealer, log::Logger log, std::string accountURL);

  Result<kivo::Status> Get(const Context& ctx);
  Result<kivo::Status> Disconnect(const Context& ctx);
  Result<std::string> Token(const Context& ctx) { return token(ctx, Duration::zero()); }
  Result<std::string> InstallToken(const Context& ctx) { return token(ctx, Duration::zero()); }
  Result<std::string> RemoteToken(const Context& ctx, Duration minimum) { return token(ctx, minimum); }
  void Refused(const std::string& token);
  Result<std::string> KeyID(const Context& ctx);
  Result<std::string> Open(const Context& ctx, std::string_view info, std::string_view sealed);
  void Forget();
  std::string installName() const;
  // The API error of an owner's operation the service didn't complete.
  velmo::Error failure(const velmo::Error& err, std::string_view request, std::string_view message) const;
  void logFailure(const velmo::Error& err, std::string_view request) const;

  // Writes a connected row (the link being made; tests and the connect road).
  velmo::Status Save(const Context& ctx, const Row& r) { return save(ctx, r); }
  Result<Row> Load(const Context& ctx) { return load(ctx); }

  db::DB* DB;
  const secret::Sealer* Sealer;
  log::Logger Log;
  kivo::Client Client;
  std::string AccountURL;
  std::function<Result<std::string>()> Hostname;

 private:
  Result<std::string> token(const Context& ctx, Duration minimum);
  Result<Row> load(const Context& ctx);
  velmo::Status save(const Context& ctx, const Row& r);
  Result<std::string> accessToken(const Context& ctx, Row& row);
  // Whether the service answered; the row afterwards.
  Result<bool> refresh(const Context& ctx, Row& row);
  Result<Row> connectedRow(const Context& ctx);
  kivo::Status status(const Row& r) const;

  std::mutex mu_;
  std::optional<Access> access_;
};

}  // namespace velmo::kivo
