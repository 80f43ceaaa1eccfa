/*
 * Runs the second step of signing in, where a code from the authenticator app is asked for.
 * startChallenge stores a short-lived challenge and returns the token whose digest identifies it;
 * the page handlers read that token back from the two_factor cookie. createTwoFactor checks the
 * code against the live challenge, then swaps the challenge for a session and, if asked, for a
 * trusted-device cookie that trustedDevice recognizes at a later sign-in. Challenge and device
 * tokens are stored as digests, and wrong codes are limited both per challenge and by one budget
 * shared by all addresses.
 */
#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

constexpr std::string_view kTwoFactorFooter =
    "<a href=\"/help/get-started/signing-in/#lost-your-authenticator\" class=\"rounded-sm text-fg-muted "
    "underline-offset-2 hover:text-fg hover:underline\">Lost your authenticator?</a>";

struct challenge {
  std::int64_t id = 0;
  bool remember = false;
  int attempts = 0;
};

// An expired, used up or unknown challenge gives an empty optional, not an error, so callers can
// tell "sign in again" from a failing database.
Result<std::optional<challenge>> liveChallenge(db::Tx& tx, std::string_view token) {
  if (token.empty()) return std::optional<challenge>();
  challenge c;
  auto st = tx.QueryRow(
                  "SELECT id, remember, attempts FROM sign_in_challenges WHERE token_digest = ? AND expires_at > ? AND "
                  "attempts < 5",
                  blob(digest(token)), tx.Now())
                .Scan(c.id, c.remember, c.attempts);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return std::optional<challenge>();
    return Fail(st.error());
  }
  return std::optional<challenge>(c);
}

struct trusted {
  std::string token;
  Time expires{};
};

// Clears out expired devices first, then trusts this one for 30 days. The caller has to put the
// returned plain token into the cookie, because the table gets its digest.
Result<trusted> trustDevice(db::Tx& tx, const http::Request& r) {
  Time now = tx.Now();
  TRY(tx.Exec("DELETE FROM trusted_devices WHERE expires_at <= ?", now));
  trusted t{randomToken(), now + std::chrono::hours(24 * 30)};
  TRY(tx.Exec(
      "INSERT INTO trusted_devices (token_digest, user_agent, expires_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      blob(digest(t.token)), userAgent(r), t.expires, now, now));
  return t;
}

// Shared by the first view and by refusals, which add their error to the form. The remember choice
// is passed in so that the box keeps its state.
Page twoFactorPage(Service& s, http::ResponseWriter& w, http::Request& r, bool remember) {
  Page p = basePage(s, w, r);
  p.Page_ = "two_factor";
  p.Title = "Enter your code · Velmo";
  p.Heading = "Enter your code";
  p.Description = "Open your authenticator app and type the 6-digit code for Velmo.";
  p.Icon = "smartphone";
  p.Footer = std::string(kTwoFactorFooter);
  p.Form.URL = "/session/two-factor";
  p.Form.SubmitLabel = "Sign in";
  p.Form.Focus = "code";
  p.Form.Remember = remember;
  return p;
}

}  // namespace

// A missing, unknown or expired cookie is a plain false; other database errors are passed on.
Result<bool> Service::trustedDevice(db::Tx& tx, const http::Request& r) const {
  auto c = r.CookieValue(cookieName("trusted_device"));
  if (!c || c->empty()) return false;
  std::int64_t id = 0;
  auto st = tx.QueryRow("SELECT id FROM trusted_devices WHERE token_digest = ? AND expires_at > ?", blob(digest(*c)),
                        tx.Now())
                .Scan(id);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return false;
    return Fail(st.error());
  }
  return true;
}

// Also deletes the challenge this browser's cookie still names, so starting again replaces the old
// one instead of leaving two live. The new one lasts 10 minutes.
Result<std::string> Service::startChallenge(db::Tx& tx, const http::Request& r, bool remember) const {
  Time now = tx.Now();
  TRY(tx.Exec("DELETE FROM sign_in_challenges WHERE expires_at <= ?", now));
  if (auto c = r.CookieValue(cookieName("two_factor")); c && !c->empty())
    TRY(tx.Exec("DELETE FROM sign_in_challenges WHERE token_digest = ?", blob(digest(*c))));
  std::string token = randomToken();
  TRY(tx.Exec(
      "INSERT INTO sign_in_challenges (token_digest, remember, expires_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      blob(digest(token)), remember, now + std::chrono::minutes(10), now, now));
  return token;
}

namespace {

std::string challengeToken(const Service& s, const http::Request& r) {
  return r.CookieValue(s.cookieName("two_factor")).value_or("");
}

// Without a token there was no sign-in to lose, so the warning is left out. The 303 makes the
// browser fetch the sign-in page with GET, even after a posted form.
void backToSignIn(Service& s, http::ResponseWriter& w, http::Request& r, std::string_view token) {
  if (!token.empty()) {
    s.Log.Warn("auth: sign-in challenge spent or expired", {{"ip", remoteIP(r)}});
    s.setFlash(w, "warning", "Sign in again. The sign-in took too long, or there were too many wrong codes.");
  }
  s.clearCookie(w, s.cookieName("two_factor"));
  http::Redirect(w, r, "/session/new", 303);
}

}  // namespace

void Service::showTwoFactor(http::ResponseWriter& w, http::Request& r) {
  if (desktopMode()) return http::TextError(w, "404 page not found", 404);
  auto cur = CurrentSession(w, r);
  if (!cur) return serverError(w, r, cur.error());
  if (cur->session) return http::Redirect(w, r, "/", 302);
  std::string token = challengeToken(*this, r);
  std::optional<challenge> c;
  Status st = DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    c = TRY(liveChallenge(tx, token));
    return {};
  });
  if (!st) return serverError(w, r, st.error());
  if (!c) return backToSignIn(*this, w, r, token);
  render(*this, w, 200, twoFactorPage(*this, w, r, c->remember));
}

void Service::createTwoFactor(http::ResponseWriter& w, http::Request& r) {
  if (desktopMode()) return http::TextError(w, "404 page not found", 404);
  // Counts the request before the form is read, but refuses it further down, since the refusal
  // page needs the remember choice from the form.
  bool over = limited(r, ratelimit::TwoFactor);
  auto form = readForm(r);
  if (!form) return serverError(w, r, form.error());
  bool remember = lastValue(*form, "remember_device") == "1";
  auto refuse = [&](std::string_view key, int status) {
    Page p = twoFactorPage(*this, w, r, remember);
    p.Form.Error = messageCallout(key);
    p.Form.ErrorKey = std::string(key);
    render(*this, w, status, std::move(p));
  };
  if (over) {
    Log.Warn("auth: code page rate limited", {{"ip", remoteIP(r)}});
    return refuse("rate_limited", 429);
  }
  if (!verifyForm(r)) return refuseForm(w);
  std::string token = challengeToken(*this, r);
  std::optional<challenge> c;
  // Finds a dead challenge early, before it can take from the shared budget of wrong codes.
  Status st = DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    c = TRY(liveChallenge(tx, token));
    return {};
  });
  if (!st) return serverError(w, r, st.error());
  if (!c) return backToSignIn(*this, w, r, token);
  // Takes one from the shared budget before the code is checked. An accepted code or a database
  // error gives it back, so wrong and spent attempts are what uses it up.
  if (!Limits->Allow(ratelimit::TwoFactorFailures, "all")) {
    Log.Warn("auth: code refused: too many wrong codes from all addresses", {{"ip", remoteIP(r)}});
    return refuse("too_many_codes", 429);
  }
  enum class outcome { wrong, accepted, spent } result = outcome::wrong;
  NewSession made;
  std::optional<trusted> device;
  std::string code = form->Get("code");
  st = DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    // Looks again inside the write transaction, because another request may have used or removed
    // the challenge since the read above.
    auto live = TRY(liveChallenge(tx, token));
    if (!live) {
      result = outcome::spent;
      return {};
    }
    // Using up the challenge, creating the session and trusting the device share this transaction
    // with the code check.
    if (TRY(checkCode(tx, code))) {
      result = outcome::accepted;
      TRY(tx.Exec("DELETE FROM sign_in_challenges WHERE id = ?", live->id));
      made = TRY(CreateSession(tx, r, CookieName, remember));
      if (remember) device = TRY(trustDevice(tx, r));
      return {};
    }
    // The fifth wrong code ends the challenge: with attempts at 4, 4 + 1 reaches 5 and the row is
    // deleted.
    if (live->attempts + 1 >= 5) {
      result = outcome::spent;
      TRY(tx.Exec("DELETE FROM sign_in_challenges WHERE id = ?", live->id));
      return {};
    }
    // A wrong code is reported through result and not as an error, since an error would refund the
    // shared budget and show the server error page.
    TRY(tx.Exec("UPDATE sign_in_challenges SET attempts = attempts + 1, updated_at = ? WHERE id = ?", tx.Now(), live->id));
    return {};
  });
  if (!st) {
    Limits->Refund(ratelimit::TwoFactorFailures, "all");
    return serverError(w, r, st.error());
  }
  switch (result) {
    case outcome::wrong:
      Log.Warn("auth: code refused", {{"ip", remoteIP(r)}});
      return refuse("wrong_code", 422);
    case outcome::accepted: {
      Limits->Refund(ratelimit::TwoFactorFailures, "all");
      clearCookie(w, cookieName("two_factor"));
      (void)SetSessionCookie(w, made.token, made.session);
      // The cookie runs out together with its row in trusted_devices. HttpOnly keeps it away from
      // page scripts.
      if (device) {
        http::Cookie c{.name = cookieName("trusted_device"), .value = device->token, .path = "/"};
        c.expires = device->expires;
        c.secure = secure();
        c.http_only = true;
        c.same_site = http::SameSite::Lax;
        http::SetCookie(w, c);
      }
      return http::Redirect(w, r, returnTo(w, r), 303);
    }
    case outcome::spent:
      Log.Warn("auth: code refused", {{"ip", remoteIP(r)}});
      return backToSignIn(*this, w, r, token);
  }
}

}  // namespace velmo::auth
