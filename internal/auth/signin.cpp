/*
 * Handles signing in with a password and signing out. A sign-in goes through the limits and the
 * form check, then compares the password outside a write, and last opens one transaction that
 * makes either a session or a two-factor challenge. createOrDestroySession sends a posted form to
 * one side or the other. Refused sign-ins get the same page again with the username kept.
 */
#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

constexpr std::string_view kSignInFooter =
    "<a href=\"/help/get-started/signing-in/#forgot-your-password\" class=\"rounded-sm text-fg-muted "
    "underline-offset-2 hover:text-fg hover:underline\">Forgot your password?</a>";

Page signInPage(Service& s, http::ResponseWriter& w, http::Request& r, std::string_view username, bool remember) {
  Page p = basePage(s, w, r);
  p.Page_ = "sign_in";
  p.Title = "Sign in · Velmo";
  p.Heading = "Sign in";
  p.Icon = "key-round";
  p.Footer = std::string(kSignInFooter);
  p.Form.URL = "/session";
  p.Form.SubmitLabel = "Sign in";
  p.Form.Username = std::string(username);
  // Puts the cursor where typing is needed: on the password once a username is filled in.
  p.Form.Focus = username.empty() ? "username" : "password";
  p.Form.Remember = remember;
  return p;
}

}  // namespace

// A missing owner, an owner without a password and a wrong username all go through burnPassword,
// so they don't return without any password work. An overlong password is cut to the limit for
// that and refused, even if its start is right.
bool checkSignIn(const std::optional<Owner>& o, std::string_view username, std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    burnPassword(password.substr(0, kMaxPasswordBytes));
    return false;
  }
  if (o && o->HasPassword() && SameUsername(o->Username, username)) return CheckPassword(o->PasswordDigest, password);
  burnPassword(password);
  return false;
}

void Service::newSession(http::ResponseWriter& w, http::Request& r) {
  if (desktopMode()) return http::TextError(w, "404 page not found", 404);
  auto state = setupState(r);
  if (!state) return serverError(w, r, state.error());
  // Without a finished setup there is nothing to sign in to.
  if (state->first) return http::Redirect(w, r, "/setup", 303);
  auto cur = CurrentSession(w, r);
  if (!cur) return serverError(w, r, cur.error());
  if (cur->session) return http::Redirect(w, r, "/", 302);
  render(*this, w, 200, signInPage(*this, w, r, "", r.Query().Get("remember") == "1"));
}

void Service::createOrDestroySession(http::ResponseWriter& w, http::Request& r) {
  auto form = readForm(r);
  if (!form) return serverError(w, r, form.error());
  // Sign-out is looked for before the desktop check, as it works in desktop mode too. Both methods
  // called from here read the form again, so readForm has to give it a second time.
  if (form->Get("_method") == "delete") return destroySession(w, r);
  if (desktopMode()) return http::TextError(w, "404 page not found", 404);
  createSession(w, r);
}

void Service::createSession(http::ResponseWriter& w, http::Request& r) {
  // Asked first, but answered after the form is read, so the refusal can show the username and the
  // remember choice.
  bool over = limited(r, ratelimit::Sessions);
  auto state = setupState(r);
  if (!state) return serverError(w, r, state.error());
  if (state->first) return http::Redirect(w, r, "/setup", 303);
  auto form = readForm(r);
  if (!form) return serverError(w, r, form.error());
  std::string username(trim(form->Get("username")));
  bool remember = lastValue(*form, "remember_device") == "1";
  auto refuse = [&](std::string_view key, int status) {
    Page p = signInPage(*this, w, r, username, remember);
    p.Form.Error = messageCallout(key);
    p.Form.ErrorKey = std::string(key);
    render(*this, w, status, std::move(p));
  };
  if (over) {
    Log.Warn("auth: sign-in rate limited", {{"ip", remoteIP(r)}});
    return refuse("rate_limited", 429);
  }
  if (!verifyForm(r)) return refuseForm(w);
  // The key "all" is shared by every address, so guesses spread over many of them still add up. A
  // place is taken before the password is checked, and a right password or a failed owner read
  // gives it back.
  if (!Limits->Allow(ratelimit::SessionFailures, "all")) {
    Log.Warn("auth: sign-in refused: too many failed sign-ins from all addresses", {{"ip", remoteIP(r)}});
    return refuse("too_many_failures", 429);
  }
  std::optional<Owner> o;
  Status st = DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    o = TRY(LoadOwner(tx));
    return {};
  });
  if (!st) {
    Limits->Refund(ratelimit::SessionFailures, "all");
    return serverError(w, r, st.error());
  }
  // The password is checked between the read and the write, so hashing doesn't hold a transaction
  // open.
  if (!checkSignIn(o, username, form->Get("password"))) {
    Log.Info("auth: sign-in refused", {{"ip", remoteIP(r)}});
    return refuse("wrong_password", 422);
  }
  Limits->Refund(ratelimit::SessionFailures, "all");
  std::string challenge;
  NewSession made;
  st = DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    // The password may have changed since it was checked, so it is compared with the stored one
    // again here. A change ends in the same 422 as a wrong password.
    TRY(samePassword(tx, *o));
    // With an authenticator set up and no trusted device, no session is made yet. The remember
    // choice goes into the challenge, and its text being non-empty is what marks this path below.
    if (TRY(HasAuthenticators(tx)) && !TRY(trustedDevice(tx, r))) {
      challenge = TRY(startChallenge(tx, r, remember));
      return {};
    }
    made = TRY(CreateSession(tx, r, CookieName, remember));
    return {};
  });
  if (!st) {
    if (st.error().Is(errPasswordChanged())) return refuse("wrong_password", 422);
    return serverError(w, r, st.error());
  }
  if (!challenge.empty()) {
    setCookie(w, "two_factor", challenge, 0);
    return http::Redirect(w, r, "/session/two-factor", 303);
  }
  (void)SetSessionCookie(w, made.token, made.session);
  http::Redirect(w, r, returnTo(w, r), 303);
}

void Service::destroySession(http::ResponseWriter& w, http::Request& r) {
  auto cur = CurrentSession(w, r);
  if (!cur) return serverError(w, r, cur.error());
  // Without a live session there is nothing to protect or delete, so the request goes straight to
  // the signed-out message.
  if (cur->session) {
    std::string token;
    if (r.method == "POST")
      if (auto form = readForm(r)) token = form->Get("authenticity_token");
    // A request that isn't a POST, or a form without the field, can bring the token in the header.
    if (token.empty()) token = r.header.Get("X-CSRF-Token");
    std::string origin = r.header.Get("Origin");
    // A missing Origin header is accepted, but one that is sent must equal the configured origin
    // exactly. The CSRF token must match in both cases.
    if ((!origin.empty() && origin != Origin) || !equal(token, cur->session->CSRF)) return refuseForm(w);
    if (auto st = EndSession(r.ctx, w, r); !st) return serverError(w, r, st.error());
  }
  setFlash(w, "info", "You've signed out.");
  // /session/new answers 404 in desktop mode, so the desktop goes to "/".
  http::Redirect(w, r, desktopMode() ? "/" : "/session/new", 303);
}

}  // namespace velmo::auth
