// Who is calling the server, and the single owner's account: browser
// sessions with their CSRF tokens, API bearer tokens with scopes, the
// password (Argon2id), a second factor by time-based codes with trusted
// devices, one-time recovery links, the desktop shell's sign-in codes,
// idempotency keys, the set-up, sign-in, code and recovery pages, the gate
// in front of the web application's page and the account's API operations.
//
//   auto auth = TRY(auth::Service::New(db, origin, slug, logger));
//   auth->Pages(mux);                       // the HTML pages
//   http::Handler api = auth->API(auth->Idempotent(router));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/router.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "ratelimit/ratelimit.hpp"
#include "web/web.hpp"

namespace velmo::secret {
class Sealer;
}
namespace date {
class time_zone;
}

namespace velmo::auth {

// A browser session (a row of `sessions`).
struct Session {
  std::int64_t ID = 0;
  std::string CSRF;
  bool Remember = false;
  Time LastActive{};

  // 30 days after the last activity when remembered, else 12 hours.
  Time ExpiresAt() const;
};

// An API bearer token (a row of `api_tokens`).
struct Token {
  std::int64_t ID = 0;
  std::string Name;
  std::string Scope;  // "full" or "read"
  std::string Kind;   // "api" or "remote"
  Time CreatedAt{};
  std::optional<Time> ExpiresAt, LastUsedAt, RevokedAt;
  std::string Plain;  // the token's text, only right after it was made

  bool ReadOnly() const { return Scope != "full"; }
};

// The owner as the code handles it: one value per read.
struct Owner {
  std::string PersonID;
  std::string Name;
  std::string TimeZone;      // picker name ("London")
  std::string TimeZoneIANA;  // "Europe/London"
  std::string Username;
  std::string Accent, Theme, CodeTheme, TextSize;
  std::string PasswordDigest;  // empty: no password
  bool Welcomed = false;
  bool ShowMarkdownFormatting = false;
  Time CreatedAt{}, UpdatedAt{};

  bool HasPassword() const { return !PasswordDigest.empty(); }
};

// An authenticator app of the second factor.
struct Authenticator {
  std::int64_t ID = 0;
  std::string Name;
  Time CreatedAt{};
  std::optional<Time> LastUsedAt;
};

// The owner's error-report choice, through the error-report service.
struct ErrorReports {
  std::function<bool()> Forced;
  std::function<Status(db::Tx&, bool)> Set;
  // (on, forced)
  std::function<Result<std::pair<bool, bool>>(db::Tx&)> Get;
};

// A request's digest for idempotency keys, from a path's own store: the
// request to hand on, its 32-byte digest (empty: hash the body), and a
// release to run once the request is answered.
struct Digested {
  http::Request* request = nullptr;
  std::string digest;
  std::function<void()> release;
};
using Digester = std::function<Result<Digested>(http::Request&)>;

struct desktopState;

class Service {
 public:
  // Fails only on an origin that does not parse.
  static Result<std::unique_ptr<Service>> New(db::DB& db, std::string origin, std::string_view slug,
                                              log::Logger logger);
  ~Service();

  db::DB* DB = nullptr;
  std::string Origin;
  std::string CookieName;
  log::Logger Log;
  std::map<std::string, Digester, std::less<>> Digests;
  std::shared_ptr<ratelimit::Limiter> Limits;
  const secret::Sealer* Sealer = nullptr;
  std::string SetupToken;
  bool SetupTokenProxied = false;
  std::shared_ptr<const auth::ErrorReports> ErrorReports;

  // The full name of a cookie from its base name ("session_id").
  std::string cookieName(std::string_view base) const;
  bool secure() const { return secure_; }

  // ---- API ----
  // Authenticates every API request and puts the principal into its context.
  http::Handler API(http::Handler next);
  // The bearer-only check of the MCP endpoint.
  Result<Token> Bearer(http::Request& r);
  // Whether a bearer GET /api/v1/me is answered from what this thread holds
  // for the database's current version (the token's row, used within the
  // last minute, and the owner's reads), without waiting on the database;
  // the request then runs with those reads.
  bool MeHeld(const http::Request& r);
  // Remembers the answers of POSTs sent with an Idempotency-Key.
  http::Handler Idempotent(http::Handler next);

  // ---- pages ----
  // The set-up, sign-in, code and recovery pages.
  void Pages(http::Mux& mux);
  // The desktop shell's endpoints (404 outside desktop mode).
  void DesktopPages(http::Mux& mux);
  // The gate of the web application's page: the page data and true, or an
  // answer already written and false.
  std::optional<web::Page> App(http::ResponseWriter& w, http::Request& r);

  // Puts the service into desktop mode.
  void EnableDesktop(std::string secret);
  bool desktopMode() const { return desktop_ != nullptr; }

  // Tokens may be made now (no error), else the validation error.
  Status TokensAllowed(db::Tx& tx);

  // ---- sessions ----
  Status SetSessionCookie(http::ResponseWriter& w, const std::string& token, const Session& s) const;
  struct Current {
    std::optional<Session> session;
    bool ended = false;
  };
  Result<Current> CurrentSession(http::ResponseWriter& w, http::Request& r);
  Status EndSession(const Context& ctx, http::ResponseWriter& w, http::Request& r);
  void clearCookie(http::ResponseWriter& w, std::string_view name) const;

  // ---- page helpers ----
  bool limited(const http::Request& r, const ratelimit::Rule& rule);
  web::Appearance appearance(http::Request& r);
  void serverError(http::ResponseWriter& w, http::Request& r, const Error& err) const;
  void setCookie(http::ResponseWriter& w, std::string_view base, std::string_view value, int maxAge) const;
  std::string takeCookie(http::ResponseWriter& w, const http::Request& r, std::string_view base) const;
  void setFlash(http::ResponseWriter& w, std::string_view tone, std::string_view message) const;
  std::string returnTo(http::ResponseWriter& w, const http::Request& r) const;
  std::string formToken(http::ResponseWriter& w, const http::Request& r) const;
  bool verifyForm(http::Request& r) const;

  // ---- handlers of the pages ----
  void showSetup(http::ResponseWriter& w, http::Request& r);
  void createSetup(http::ResponseWriter& w, http::Request& r);
  void newSession(http::ResponseWriter& w, http::Request& r);
  void createOrDestroySession(http::ResponseWriter& w, http::Request& r);
  void destroySession(http::ResponseWriter& w, http::Request& r);
  void createSession(http::ResponseWriter& w, http::Request& r);
  void showTwoFactor(http::ResponseWriter& w, http::Request& r);
  void createTwoFactor(http::ResponseWriter& w, http::Request& r);
  void showRecovery(http::ResponseWriter& w, http::Request& r);
  void createRecovery(http::ResponseWriter& w, http::Request& r);
  void createDesktopCode(http::ResponseWriter& w, http::Request& r);
  void redeemDesktopCode(http::ResponseWriter& w, http::Request& r);
  void createDesktopOwner(http::ResponseWriter& w, http::Request& r);
  void desktopErrorReports(http::ResponseWriter& w, http::Request& r);

  // (open, exists)
  Result<std::pair<bool, bool>> setupState(http::Request& r);
  bool setupTokenOK(const http::Request& r, std::string_view token) const;
  std::pair<bool, bool> offerReports() const;  // (ask, forced)
  Status setReports(db::Tx& tx, bool on) const;
  Result<bool> trustedDevice(db::Tx& tx, const http::Request& r) const;
  Result<std::string> startChallenge(db::Tx& tx, const http::Request& r, bool remember) const;
  Result<bool> checkCode(db::Tx& tx, std::string_view code) const;
  Result<Authenticator> addAuthenticator(db::Tx& tx, std::string_view name, std::string_view secret,
                                                std::int64_t step) const;

 private:
  Service() = default;
  bool secure_ = false;
  std::string cookiePrefix_, cookieSuffix_;
  std::once_flag setupLinkOnce_;
  std::unique_ptr<desktopState> desktop_;
};

// The authenticated caller of an API request.
struct Principal {
  std::shared_ptr<const Session> session;
  std::shared_ptr<const Token> token;
};
// The principal's session and token (both null without one).
std::pair<const Session*, const Token*> FromContext(const Context& ctx);
Context WithPrincipal(const Context& ctx, std::optional<Session> s, std::optional<Token> t);

// Relayed requests: the paired device's token id (-1 for none), 0 when the
// request did not come through the relay.
Context WithRemoteToken(const Context& ctx, std::int64_t id);
std::int64_t RemoteToken(const Context& ctx);

// ---- the owner ----
Result<std::optional<Owner>> LoadOwner(const db::Tx& tx);
Status CreateOwner(db::Tx& tx, Owner& o);
Result<bool> SetupRequired(db::Tx& tx);
// (open, exists)
Result<std::pair<bool, bool>> SetupOpen(db::Tx& tx);
// The owner's zone; UTC for none or an unknown zone.
const date::time_zone* Location(const Owner* o);
std::string Squish(std::string_view s);
// Whether two-factor authentication is on.
Result<bool> HasAuthenticators(db::Tx& tx);

// ---- passwords ----
std::string HashPassword(std::string_view password);
bool CheckPassword(std::string_view digest, std::string_view password);

// ---- tokens ----
Result<Token> CreateToken(db::Tx& tx, std::string_view name, std::string_view expiresIn, std::string_view scope);
Result<Token> CreateRemoteToken(db::Tx& tx, std::string_view name);
Status RenameRemoteToken(db::Tx& tx, std::int64_t id, std::string_view name);
Status RevokeRemoteToken(db::Tx& tx, std::int64_t id);

// ---- recovery ----
Result<std::string> IssueRecoveryToken(const Context& ctx, db::DB& db);
std::string RecoveryURL(std::string_view origin, std::string_view token);
std::string SetupURL(std::string_view origin, std::string_view token);

// ---- the account operations of the API ----
struct Handlers {
  Service* S = nullptr;

  void ListApiTokens(http::ResponseWriter& w, http::Request& r);
  void CreateApiToken(http::ResponseWriter& w, http::Request& r);
  void RevokeApiToken(http::ResponseWriter& w, http::Request& r, std::int64_t id);
  void GetMe(http::ResponseWriter& w, http::Request& r);
  void UpdatePassword(http::ResponseWriter& w, http::Request& r);
  void UpdateUsername(http::ResponseWriter& w, http::Request& r);
  void GetAppearance(http::ResponseWriter& w, http::Request& r);
  void UpdateAppearance(http::ResponseWriter& w, http::Request& r);
  void GetSounds(http::ResponseWriter& w, http::Request& r);
  void UpdateSounds(http::ResponseWriter& w, http::Request& r);
  void FinishWelcome(http::ResponseWriter& w, http::Request& r);
  void ListAuthenticators(http::ResponseWriter& w, http::Request& r);
  void CreateAuthenticatorSecret(http::ResponseWriter& w, http::Request& r);
  void CreateAuthenticator(http::ResponseWriter& w, http::Request& r);
  void DeleteAuthenticator(http::ResponseWriter& w, http::Request& r, std::int64_t id);
};

// Registers the 15 account operations on the API router.
void RegisterRoutes(const api::RouterOptions& o, Handlers h);

}  // namespace velmo::auth
