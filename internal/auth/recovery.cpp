/*
 * Lets the owner set a new password through a one-time link. IssueRecoveryToken stores a token's
 * digest and returns the token, which RecoveryURL puts into a link; showRecovery displays the form
 * without using the link up, and createRecovery spends it. Both handlers load the link, then apply
 * the rate limit, then refuse unusable links. The password, sessions and second factors change in
 * one write transaction, which first claims the token, so of two submissions of the same link one
 * succeeds.
 */
#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

// What one read transaction found for a token. An empty id means the token is unknown, used or
// expired; owner is empty before setup.
struct recoveryLink {
  std::string token;
  std::optional<std::int64_t> id;
  std::optional<Owner> owner;
  bool twoFactor = false;
  bool usable() const { return id && owner; }
};

Result<recoveryLink> loadLink(Service& s, http::Request& r, std::string token) {
  recoveryLink l;
  l.token = std::move(token);
  TRY(s.DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    l.owner = TRY(LoadOwner(tx));
    l.twoFactor = TRY(HasAuthenticators(tx));
    l.id = TRY(usableRecoveryToken(tx, l.token));
    return {};
  }));
  return l;
}

// Needs a usable link, because it dereferences l.owner unchecked. The token goes back into the
// page so that the post can present it again.
Page recoveryPage(Service& s, http::ResponseWriter& w, http::Request& r, const recoveryLink& l) {
  Page p = basePage(s, w, r);
  p.Page_ = "recovery";
  p.Title = "Set a new password · Velmo";
  p.Heading = "Set a new password";
  p.Icon = "key-round";
  p.Footer = "This link works once, within 15 minutes of being made.";
  p.Form.URL = "/recovery";
  p.Form.SubmitLabel = "Set password and sign in";
  p.Form.Focus = "password";
  p.Description = "This one-time link sets a new password for " + l.owner->Name + ", whose username is " +
                  l.owner->Username + ". " +
                  (l.twoFactor ? "Setting it signs out every other device, turns off two-factor authentication and "
                                 "signs you in here."
                               : "Setting it signs out every other device and signs you in here.");
  p.Token = l.token;
  p.Form.Username = l.owner->Username;
  return p;
}

void renderRecoveryInvalid(Service& s, http::ResponseWriter& w, http::Request& r, int status) {
  Page p = basePage(s, w, r);
  p.Page_ = "recovery_invalid";
  p.Title = "Recovery link · Velmo";
  p.Heading = "This link can't be used";
  p.Description = "Recovery links work once and run out 15 minutes after they're made. Nothing has changed.";
  p.Icon = "link";
  p.Command = "velmo recovery-url";
  // For 429 recoveryLimited has already written a log line, so the refusal is logged for other
  // statuses alone.
  if (status == 429)
    p.Form.Error = messageCalloutWith("rate_limited", "Wait a few minutes, and then try again.");
  else
    s.Log.Warn("recovery: refused an unknown, used or expired link", {{"ip", remoteIP(r)}});
  render(s, w, status, std::move(p));
}

// Returns true once it has answered with 429; the caller must then write nothing more. A usable
// link gets its form back with a notice, any other the invalid-link page.
bool recoveryLimited(Service& s, http::ResponseWriter& w, http::Request& r, const recoveryLink& l) {
  if (!s.limited(r, ratelimit::Recoveries)) return false;
  s.Log.Warn("recovery: rate limited", {{"ip", remoteIP(r)}});
  if (!l.usable()) {
    renderRecoveryInvalid(s, w, r, 429);
    return true;
  }
  Page p = recoveryPage(s, w, r, l);
  p.Form.Error = messageCalloutWith(
      "rate_limited", "Wait a few minutes, and then try again. If the link runs out meanwhile, make a new one on the server.");
  render(s, w, 429, std::move(p));
  return true;
}

// Lets createRecovery tell a link lost to another submission, answered with 404, from a database
// failure.
const Error& errLinkUsed() {
  static const Error& e = *new Error(Error::New("recovery link used or expired"));
  return e;
}

std::string recoveryWording(std::string_view field) {
  if (field == "password") return "New password";
  return fieldNames(field);
}

}  // namespace

// The origin must not end in a slash, or the path would start with two.
std::string RecoveryURL(std::string_view origin, std::string_view token) {
  return std::string(origin) + "/recovery?token=" + http::QueryEscape(token);
}

Result<std::string> IssueRecoveryToken(const Context& ctx, db::DB& db) {
  std::string token = base58(32);
  TRY(db.Write(ctx, [&](db::Tx& tx) -> Status {
    if (!TRY(LoadOwner(tx))) return Fail("this server isn't set up yet, so open Velmo in a browser to set it up");
    Time now = tx.Now();
    // Drops unused tokens, so a new link replaces earlier ones, while used rows stay as a record.
    TRY(tx.Exec("DELETE FROM recovery_tokens WHERE used_at IS NULL"));
    // Just the digest is stored, so the token can't be read back later. The 15 minutes are also
    // spelled out in the texts of recoveryPage and renderRecoveryInvalid; change them together.
    TRY(tx.Exec("INSERT INTO recovery_tokens (token_digest, expires_at, created_at, updated_at) VALUES (?, ?, ?, ?)",
                blob(digest(token)), now + std::chrono::minutes(15), now, now));
    return {};
  }));
  return token;
}

// Two layers of result: an error means the database failed, an empty optional that the token can't
// be used. Expiry is strict: a token made at 10:00:00 is refused from 10:15:00 on.
Result<std::optional<std::int64_t>> usableRecoveryToken(db::Tx& tx, std::string_view token) {
  if (token.empty()) return std::optional<std::int64_t>();
  std::int64_t id = 0;
  auto st = tx.QueryRow("SELECT id FROM recovery_tokens WHERE token_digest = ? AND used_at IS NULL AND expires_at > ?",
                        blob(digest(token)), tx.Now())
                .Scan(id);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return std::optional<std::int64_t>();
    return Fail(st.error());
  }
  return std::optional<std::int64_t>(id);
}

void Service::showRecovery(http::ResponseWriter& w, http::Request& r) {
  if (desktopMode()) return http::TextError(w, "404 page not found", 404);
  auto l = loadLink(*this, r, r.Query().Get("token"));
  if (!l) return serverError(w, r, l.error());
  if (recoveryLimited(*this, w, r, *l)) return;
  if (l->usable()) return render(*this, w, 200, recoveryPage(*this, w, r, *l));
  renderRecoveryInvalid(*this, w, r, 404);
}

void Service::createRecovery(http::ResponseWriter& w, http::Request& r) {
  if (desktopMode()) return http::TextError(w, "404 page not found", 404);
  auto form = readForm(r);
  if (!form) return serverError(w, r, form.error());
  auto l = loadLink(*this, r, form->Get("token"));
  if (!l) return serverError(w, r, l.error());
  if (recoveryLimited(*this, w, r, *l)) return;
  if (!verifyForm(r)) return refuseForm(w);
  if (!l->usable()) return renderRecoveryInvalid(*this, w, r, 404);
  std::string password = form->Get("password");
  valid::Errors errs;
  validatePassword(errs, "password", password);
  if (form->Get("password_confirmation") != password) errs.Add("password_confirmation", "The passwords don't match");
  if (errs.Any()) {
    Page p = recoveryPage(*this, w, r, *l);
    p.Form.Focus.clear();
    auto err = errs.Err().error();
    formErrors(p.Form, *err.As<valid::Error>(), "", {"password", "password_confirmation"}, recoveryWording);
    return render(*this, w, 422, std::move(p));
  }
  // Hashed before the transaction opens, so the slow derivation, and any wait for a slot, doesn't
  // hold up the database.
  std::string newDigest = HashPassword(password);
  std::int64_t signedOut = 0, removed = 0;
  NewSession made;
  Status st = DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    Time now = tx.Now();
    // Claims the token. The link was checked in an earlier transaction and may have been used or
    // have expired since, so the conditions are repeated here. If no row matches, the function
    // fails before any other write, which keeps the page's "Nothing has changed" true.
    auto used = TRY(tx.Exec(
        "UPDATE recovery_tokens SET used_at = ?, used_from_ip = ?, updated_at = ? WHERE id = ? AND used_at IS NULL AND "
        "expires_at > ?",
        now, remoteIP(r).substr(0, 64), now, *l->id, now));
    if (used.rowsAffected != 1) return Fail(errLinkUsed());
    // Must come before CreateSession, or the new session would be deleted with the old ones. The
    // count includes any session this browser already had.
    signedOut = TRY(tx.Exec("DELETE FROM sessions")).rowsAffected;
    TRY(tx.Exec("UPDATE recovery_tokens SET signed_out_count = ? WHERE id = ?", signedOut, *l->id));
    TRY(tx.Exec("UPDATE owner SET password_digest = ?, updated_at = ? WHERE id = 1", newDigest, now));
    // Removes the second factors along with the devices and half-finished sign-ins that relied on
    // the old state, as the form's text announces.
    removed = TRY(tx.Exec("DELETE FROM authenticators")).rowsAffected;
    TRY(tx.Exec("DELETE FROM trusted_devices"));
    TRY(tx.Exec("DELETE FROM sign_in_challenges"));
    made = TRY(CreateSession(tx, r, CookieName, false));
    return {};
  });
  if (!st) {
    if (st.error().Is(errLinkUsed())) return renderRecoveryInvalid(*this, w, r, 404);
    return serverError(w, r, st.error());
  }
  Log.Warn("recovery: link used, password set",
           {{"link", *l->id}, {"ip", remoteIP(r)}, {"signed_out", signedOut}, {"authenticators_removed", removed}});
  (void)SetSessionCookie(w, made.token, made.session);
  http::Redirect(w, r, "/", 303);
}

}  // namespace velmo::auth
