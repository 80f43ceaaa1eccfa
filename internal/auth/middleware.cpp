/*
 * Decides who is calling the API and whether they may make the request. Service::API wraps a
 * handler: authenticate tries the Authorization header first and falls back to the session cookie
 * only when that header is empty, and the caller found is put in the request's context before the
 * handler runs. Tokens are then limited by path and by read-only access, while sessions must prove
 * changes with a CSRF token. Rate limits are counted before a token is looked up, but after the
 * session is, because the session's id is its key.
 */
#include "api/api.hpp"
#include "auth/internal.hpp"
#include "http/server.hpp"

namespace velmo::auth {

namespace {

// Matched with hasPrefix for any method, so a token can't even read these paths or what lies below
// them.
constexpr std::string_view kSessionOnlyPaths[] = {
    "/api/v1/api_tokens", "/api/v1/authenticators", "/api/v1/backups",        "/api/v1/password",
    "/api/v1/username",   "/api/v1/welcome",        "/api/v1/send_api/tokens", "/api/v1/remote",
};
// Matched exactly and for changing methods alone: a token may still GET these, and a path below
// one of them isn't covered by its entry.
constexpr std::string_view kSessionOnlyChanges[] = {
    "/api/v1/kivo",
    "/api/v1/email_forwarding/replace_address",
    "/api/v1/email_forwarding/senders",
};
// Closed to read-only tokens even for GET and HEAD, including the paths below.
constexpr std::string_view kNotForReadOnly[] = {"/api/v1/webhooks", "/api/v1/email_forwarding", "/api/v1/send_api"};

constexpr std::string_view kAddBearer = "Add an Authorization: Bearer <token> header.";

// Set on a request that was authenticated during its admission.
const ContextKey<bool> kAuthenticated{"auth.authenticated"};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Sets `any` when at least one space was removed, which lets bearerToken tell "Bearer x" from
// "Bearerx".
std::string_view skipSpaces(std::string_view s, bool& any) {
  any = false;
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
    any = true;
  }
  return s;
}

api::Error invalidCSRF() {
  return api::Error{403, "invalid_csrf_token", "Send this session's CSRF token in the X-CSRF-Token header."};
}

// The 429 of the caller's rule, or none.
std::optional<api::Error> limitAPI(Service& s, const http::Request& r, const Session* session) {
  // A session is counted by its id, everyone else by the client key, so requests with a bad token
  // or no session use up a limit as well.
  bool ok = session ? s.Limits->Allow(ratelimit::APISession, std::to_string(session->ID))
                    : s.Limits->Allow(ratelimit::APIToken, ratelimit::ClientKey(r.ctx));
  if (ok) return std::nullopt;
  return ratelimit::Requests();
}

// After a successful authenticate exactly one of the two is set.
struct caller {
  std::optional<Session> session;
  std::optional<Token> token;
};

Result<caller> authenticate(Service& s, http::ResponseWriter& w, http::Request& r) {
  // Set ahead of the checks, so that it is in place when one of them refuses the request.
  w.header().Set("Cache-Control", "no-store");
  if (std::string_view auth = r.header.View("Authorization"); !auth.empty()) {
    if (auto e = limitAPI(s, r, nullptr)) return Fail(*e);
    std::string_view text = bearerToken(auth);
    if (text.empty()) return Fail(unauthorized(kAddBearer, false));
    auto t = tokenFor(r, text, *s.DB);
    if (!t) {
      // A refused token becomes a 401 with its reason; any other error, such as a failed read,
      // passes through unchanged.
      if (auto* why = t.error().As<TokenRefused>()) return Fail(unauthorized(why->message, true));
      return Fail(t.error());
    }
    // Comes before the read-only check, so a full-access token is stopped here too.
    if (sessionOnly(r.method, r.path))
      return Fail(api::Error{403, "session_required",
                             "The password, username, authenticators and API tokens can only be changed in the web app."});
    if (!t->ReadOnly()) return caller{std::nullopt, std::move(*t)};
    bool reads = r.method == "GET" || r.method == "HEAD";
    bool hidden = false;
    for (auto entry : kNotForReadOnly) hidden = hidden || hasPrefix(r.path, entry);
    if (reads && !hidden) return caller{std::nullopt, std::move(*t)};
    return Fail(ReadOnlyToken());
  }
  if (RemoteToken(r.ctx) != 0) return Fail(unauthorized(kAddBearer, false));
  // With the validators gone, the handlers behind a session request have nothing to compare and
  // answer in full.
  r.header.Del("If-None-Match");
  r.header.Del("If-Modified-Since");
  auto cur = TRY(s.CurrentSession(w, r));
  if (auto e = limitAPI(s, r, cur.session ? &*cur.session : nullptr)) return Fail(*e);
  if (!cur.session) return Fail(unauthorized(kAddBearer, false));
  if (r.method == "GET" || r.method == "HEAD") return caller{std::move(cur.session), std::nullopt};
  // A missing Origin is let through to the token check below, which every changing request of a
  // session must pass.
  if (std::string origin = r.header.Get("Origin"); !origin.empty() && origin != s.Origin) return Fail(invalidCSRF());
  if (!r.header.Has("X-CSRF-Token") || !equal(r.header.Get("X-CSRF-Token"), cur.session->CSRF))
    return Fail(invalidCSRF());
  return caller{std::move(cur.session), std::nullopt};
}

}  // namespace

api::Error unauthorized(std::string_view message, bool invalidToken) {
  api::Error e{401, "unauthorized", std::string(message)};
  e.Header.Set("Www-Authenticate", invalidToken ? "Bearer realm=\"Velmo\", error=\"invalid_token\"" : "Bearer realm=\"Velmo\"");
  return e;
}

api::Error ReadOnlyToken() {
  return api::Error{403, "read_only_token",
                    "This token is read-only. Create a token with full access in Settings → API tokens to make "
                    "changes or use webhooks."};
}

// The entry must end at a path boundary: "/api/v1/remote/x" matches "/api/v1/remote", but
// "/api/v1/remotes" doesn't.
bool hasPrefix(std::string_view path, std::string_view entry) {
  return path == entry || (path.starts_with(entry) && path.size() > entry.size() && path[entry.size()] == '/');
}

bool sessionOnly(std::string_view method, std::string_view path) {
  for (auto entry : kSessionOnlyPaths)
    if (hasPrefix(path, entry)) return true;
  if (method == "GET" || method == "HEAD") return false;
  for (auto entry : kSessionOnlyChanges)
    if (path == entry) return true;
  return false;
}

// The result points into the header's text, so it is valid only as long as that text is.
std::string_view bearerToken(std::string_view h) {
  bool any = false;
  // "Bearer <token>", the scheme in any case, only white space after it.
  if (h.size() > 6 && http::EqualFold(h.substr(0, 6), "Bearer")) {
    std::string_view rest = skipSpaces(h.substr(6), any);
    if (any) {
      std::size_t n = 0;
      while (n < rest.size() && !space(rest[n])) ++n;
      bool tail = false;
      std::string_view after = skipSpaces(rest.substr(n), tail);
      // "Bearer abc " gives "abc", while "Bearer abc def" is rejected because text remains after
      // the token.
      if (n > 0 && after.empty()) return rest.substr(0, n);
    }
  }
  // "Token token=<token>" or "Token token=\"<token>\"", anything after it.
  if (h.starts_with("Token")) {
    std::string_view rest = skipSpaces(h.substr(5), any);
    if (any && rest.starts_with("token=")) {
      rest.remove_prefix(6);
      if (rest.starts_with('"')) rest.remove_prefix(1);
      // Stops at a quote, comma or white space: Token token="abc", x=1 gives abc.
      std::size_t n = 0;
      while (n < rest.size() && rest[n] != '"' && rest[n] != ',' && !space(rest[n])) ++n;
      if (n > 0) return rest.substr(0, n);
    }
  }
  return {};
}

http::Handler Service::API(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // A request authenticated on its header while it was admitted goes on
    // as it was then: it is counted and its session touched once.
    if (!r.ctx.Value(kAuthenticated)) {
      auto who = authenticate(*this, w, r);
      if (!who) return api::Fail(w, r, who.error());
      r.ctx = WithPrincipal(r.ctx, std::move(who->session), std::move(who->token));
      // Its body has the room of known senders, and its connection is the
      // owner's when the server makes room.
      (void)http::MarkAuthenticated(w);
      // The mark is left only during admission, so the second pass through this handler skips
      // authentication.
      if (r.admitting) r.ctx = WithValue(r.ctx, kAuthenticated, true);
    }
    next(w, r);
  };
}

// Tells whether the bearer's reads are already held. A missing row counts as usable because it has
// no last use to update; a row used 59 seconds ago does too, but one used exactly 60 seconds ago
// doesn't.
bool Service::MeHeld(const http::Request& r) {
  std::string_view text = bearerToken(r.header.View("Authorization"));
  if (!text.starts_with("vw_")) return false;
  return heldReads(*DB, tokenDigest(text), [this](const std::optional<Token>& t) {
    return !t || (t->LastUsedAt && *t->LastUsedAt > DB->Now() - kTokenUseStep);
  });
}

// Applies the same limit and token lookup as authenticate, but leaves the path, method and
// read-only checks to its caller.
Result<Token> Service::Bearer(http::Request& r) {
  if (auto e = limitAPI(*this, r, nullptr)) return Fail(*e);
  std::string_view text = bearerToken(r.header.View("Authorization"));
  if (text.empty()) return Fail(unauthorized(kAddBearer, false));
  auto t = tokenFor(r, text, *DB);
  if (!t) {
    if (auto* why = t.error().As<TokenRefused>()) return Fail(unauthorized(why->message, true));
    return Fail(t.error());
  }
  return t;
}

}  // namespace velmo::auth
