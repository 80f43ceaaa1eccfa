// What the files of the package share, and its tests reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/models/auth.gen.hpp"
#include "auth/auth.hpp"
#include "base/encoding.hpp"
#include "valid/valid.hpp"

namespace velmo::auth {

using namespace std::chrono_literals;

inline constexpr std::size_t kFormBodyLimit = 1 << 20;
inline constexpr std::size_t kMaxPasswordBytes = 800;

// ---- secrets ----
// 32 random bytes in unpadded base64url (43 characters).
std::string randomToken();
// n characters drawn uniformly from the base58 alphabet.
std::string base58(std::size_t n);
// SHA-256 of the bytes, 32 bytes.
std::string digest(std::string_view text);
// Constant-time comparison; different lengths never match.
bool equal(std::string_view a, std::string_view b);
inline db::Blob blob(const std::string& bytes) { return db::Blob(bytes.data(), bytes.size()); }

// The client address to record.
std::string remoteIP(const http::Request& r);
// The first `n` bytes of the User-Agent header.
std::string userAgent(const http::Request& r);
// The number of Unicode code points of UTF-8 text.
// Full Unicode lower-casing, and case folding.
std::string lower(std::string_view s);
bool SameUsername(std::string_view a, std::string_view b);
// Trims ASCII white space at both ends.
std::string_view trim(std::string_view s);

// ---- sessions ----
struct NewSession {
  std::string token;
  Session session;
};
Result<NewSession> CreateSession(db::Tx& tx, const http::Request& r, std::string_view cookie, bool remember);
Result<NewSession> CreateDesktopSession(db::Tx& tx, const http::Request& r, std::string_view cookie);
std::pair<std::int64_t, std::int64_t> expiredCutoffs(Time now);

// ---- tokens ----
// The reason a presented token was refused, found with err.As<TokenRefused>().
struct TokenRefused {
  std::string message;
};
Result<Token> tokenFor(const http::Request& r, std::string_view text, db::DB& db);
// The digest of a presented token. The last one of the thread is kept, as
// each bearer request needs it twice (whether its reads are held, then its
// token's row) and a client sends the same token request after request.
// Valid until the thread's next call.
const std::string& tokenDigest(std::string_view text);

// ---- reads kept while the database is unchanged ----
// What GET /me reads: the owner and whether an authenticator exists.
struct MeRead {
  std::optional<Owner> owner;
  bool twoFactor = false;
};
// The token row of a digest (none when no row has it) and the /me reads, as
// this thread last read them when no connection has committed since; else
// `load` reads them, in a transaction of its own.
Result<std::optional<Token>> cachedToken(db::DB& db, const std::string& digest,
                                         const std::function<Result<std::optional<Token>>()>& load);
Result<MeRead> cachedMe(db::DB& db, const std::function<Result<MeRead>()>& load);
// The encoded answer of GET /me for a token, as this thread last made it
// with the same reads: it changes only with them or the owner's day (`now`
// in `zone`).
const std::string* cachedMeAnswer(db::DB& db, std::int64_t token, Time now);
void keepMeAnswer(db::DB& db, std::int64_t token, const date::time_zone* zone, const api::Date& day,
                  std::string body);
// Whether this thread holds the /me reads and the token row of `digest`
// (taking the copy another thread read for the same version), and `usable`
// says the row needs no write; the thread's later reads then stay on that
// version until it asks again.
bool heldReads(db::DB& db, const std::string& digest, const std::function<bool(const std::optional<Token>&)>& usable);
// A token that was not used within the last minute is marked as used.
inline constexpr auto kTokenUseStep = std::chrono::seconds(60);
api::ApiToken tokenJSON(const Token& t);

// ---- the API middleware ----
// The token of an Authorization header, within it; empty when it has none.
std::string_view bearerToken(std::string_view header);
bool sessionOnly(std::string_view method, std::string_view path);
bool hasPrefix(std::string_view path, std::string_view entry);
api::Error unauthorized(std::string_view message, bool invalidToken);
api::Error ReadOnlyToken();

// ---- page flow ----
std::string localPath(std::string_view text);
void refuseForm(http::ResponseWriter& w);
// Admits a posted form (http::Request::admitting): one whose declared length
// is past kFormBodyLimit is answered 413 before a byte of it is read, and the
// connection gathers no more of any other.
void admitForm(http::ResponseWriter& w, const http::Request& r);
// The posted form (the request body read once, at most 1 MiB).
Result<http::Values> readForm(http::Request& r);
// The last value of a form field, or "".
std::string lastValue(const http::Values& v, std::string_view name);

// ---- passwords and names ----
struct ArgonCost {
  std::uint32_t passes = 2;
  std::uint32_t memory = 19456;  // KiB
  std::uint32_t lanes = 1;
};
std::optional<std::string> argonKey(std::string_view password, std::string_view salt, std::uint32_t passes,
                                    std::uint32_t memory, std::uint32_t lanes, std::size_t keyLength);
std::string hashPasswordWith(std::string_view password, const ArgonCost& cost);
std::string hashPasswordSalted(std::string_view password, std::string_view salt, const ArgonCost& cost);
void burnPassword(std::string_view password);
void validatePassword(valid::Errors& errs, std::string_view field, std::string_view password);
void validateUsername(valid::Errors& errs, std::string_view field, std::string_view username);
const Error& errPasswordChanged();
Error changedError();
// checkCurrent: the owner as read, "is incorrect" added to current_password
// when the password is wrong; 404 without an owner.
// The owner, read in a transaction of its own; 404 when there is none yet.
Result<Owner> readOwner(db::DB& db, const Context& ctx);
Result<Owner> checkCurrent(http::Request& r, db::DB& db, valid::Errors& errs, std::string_view current);
Status samePassword(db::Tx& tx, const Owner& o);

// ---- the owner ----
valid::Errors validateOwner(std::string_view name, std::string_view timeZone);
Owner setupOwner(std::string_view name, std::string_view timeZone, int year);
Owner desktopOwner(std::string_view name, std::string_view username, std::string_view timeZone, int year);
api::Appearance appearanceJSON(const Owner& o);
int yearOf(Time t);

// The Me answer of the account operations.
api::Me me(const Service& s, const http::Request& r, const std::optional<Owner>& o, bool twoFactor);
api::Date civilDate(Time t, const date::time_zone* zone);

// ---- TOTP ----
std::string NewSecret();
std::optional<std::string> decodeSecret(std::string_view typed);
std::string totpCode(std::string_view key, std::int64_t step);
std::string normalizeCode(std::string_view typed);
std::optional<std::int64_t> verifyCode(std::string_view key, std::string_view code, Time now, std::int64_t last);
std::string TOTPURI(std::string_view secret, std::string_view username, std::string_view host);
Result<std::vector<Authenticator>> ListAuthenticators(db::Tx& tx);
struct Enrolment {
  std::string name, secret;
  std::int64_t step = 0;
};
Enrolment checkAuthenticator(valid::Errors& errs, std::string_view name, std::string_view secret,
                             std::string_view code, Time now);
// True when two-factor authentication is now off.
Result<bool> removeAuthenticator(db::Tx& tx, std::int64_t id);

// ---- recovery ----
Result<std::optional<std::int64_t>> usableRecoveryToken(db::Tx& tx, std::string_view token);

// ---- idempotency ----
struct StoredResponse {
  int status = 200;
  std::string body;
  std::optional<std::string> contentType, location;
  void write(http::ResponseWriter& w) const;
};
struct Claim {
  std::int64_t id = 0;
  std::optional<StoredResponse> replay;
};
Result<Claim> claimKey(db::DB& db, const http::Request& r, std::int64_t tokenID, std::string_view key,
                       std::string_view digest);

// ---- rendering ----
struct Callout {
  std::string Tone;  // a key of the tones
  std::string Title, Message, Role, Classes;
};
struct Form {
  std::string URL, SubmitLabel;
  std::optional<Callout> Error;
  std::string ErrorKey;  // the message key of Error, when it came from one
  std::string ButtonClasses, Focus, Name, Username;
  std::map<std::string, std::vector<std::string>> Errors;
  bool Remember = false;
  bool ErrorReports = false;
};
struct Page {
  std::string Page_, Layout;
  std::vector<std::string> Steps;
  std::string Title, Heading, Description, Icon;
  std::string Footer;  // trusted HTML
  web::Appearance Appearance;
  std::string CSRF;
  std::vector<Callout> Flash;
  auth::Form Form;
  std::string Token, Command;
  bool AskReports = false, ReportsForced = false;
};
// The page's HTML, or the error of an unknown icon.
Result<std::string> renderHTML(Page p);
void render(const Service& s, http::ResponseWriter& w, int status, Page p);
Result<std::string> icon(std::string_view name, std::string_view size, std::string_view classes);
Callout messageCallout(std::string_view key);
Callout messageCalloutWith(std::string_view key, std::string_view message);
std::vector<Callout> flash(const Service& s, http::ResponseWriter& w, const http::Request& r);
void formErrors(Form& f, const valid::Error& errs, std::string_view prefix, std::initializer_list<std::string_view> names,
                std::string (*wording)(std::string_view) = nullptr);
std::string fieldNames(std::string_view field);
// A page record with the token, flash and appearance every page has.
Page basePage(Service& s, http::ResponseWriter& w, http::Request& r);

// The embedded page files: icons and the pages' script and style.
std::optional<std::string_view> asset(std::string_view name);

}  // namespace velmo::auth
