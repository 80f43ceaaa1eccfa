/*
 * Signs the desktop shell in without a password and lets it create the owner and change the error
 * report setting. The shell sends its secret as a bearer token and receives a one-time code; the
 * request that redeems the code gets a session cookie. Codes are held in memory as digests, so
 * they don't survive a restart. Until EnableDesktop has run, the Service handlers here answer 404.
 */
#include "api/api.hpp"
#include "auth/desktop.hpp"
#include "auth/internal.hpp"
#include "base/encoding.hpp"

namespace velmo::auth {

namespace {

struct ownerInput {
  std::string name, username, time_zone;
  // Absent, null and false all end up as off in createDesktopOwner; only an explicit true turns
  // reports on.
  api::Opt<bool> error_reports;
};
BOOST_DESCRIBE_STRUCT(ownerInput, (), (name, username, time_zone, error_reports))

struct reportsInput {
  // Opt tells absent and null from false, so a PUT without a value can be refused instead of being
  // read as off.
  api::Opt<bool> error_reports;
};
BOOST_DESCRIBE_STRUCT(reportsInput, (), (error_reports))

void notFoundText(http::ResponseWriter& w) { http::TextError(w, "404 page not found", 404); }

// Takes finished JSON text, so callers do their own quoting. The no-store header matters for the
// one-time code, which is sent through here.
void writeJSON(http::ResponseWriter& w, int status, std::string body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

void desktopState::add(const std::string& codeDigest, Time now) {
  std::lock_guard lock(mu);
  // Drops a code that expires exactly now, in line with take, which wants now to be earlier than
  // the expiry. Without the sweep, codes nobody redeems would pile up.
  std::erase_if(codes, [&](const auto& kv) { return !(kv.second > now); });
  // A code made at 12:00:00 is live at 12:00:59 and refused at 12:01:00.
  codes[codeDigest] = now + std::chrono::seconds(60);
}

bool desktopState::take(std::string_view code, Time now) {
  if (code.empty()) return false;
  std::string d = digest(code);
  std::lock_guard lock(mu);
  auto it = codes.find(d);
  if (it == codes.end()) return false;
  bool live = now < it->second;
  // Erased whether live or expired, under the same lock as the lookup, so of two requests racing
  // with one code only one can win.
  codes.erase(it);
  return live;
}

// Replaces any earlier state, so codes issued before a second call are lost. The handlers read
// desktop_ without a lock, so this has to run before requests are served.
void Service::EnableDesktop(std::string secret) {
  desktop_ = std::make_unique<desktopState>();
  desktop_->secret = std::move(secret);
}

namespace {

// When this returns false the reply has already been written and the caller must simply return.
// The limit is checked before the secret, so a request over it is refused even with the right
// secret.
bool desktopAllowedBy(Service& s, desktopState* d, http::ResponseWriter& w, http::Request& r,
                      const ratelimit::Rule& rule) {
  if (!d) {
    notFoundText(w);
    return false;
  }
  if (s.limited(r, rule)) {
    api::Fail(w, r, ratelimit::Requests());
    return false;
  }
  std::string h = r.header.Get("Authorization");
  bool bearer = h.starts_with("Bearer ");
  // The substr skips the seven characters of "Bearer ". It runs only after starts_with matched,
  // since substr throws on a shorter string.
  if (bearer && equal(std::string_view(h).substr(7), d->secret)) return true;
  s.Log.Warn("auth: desktop sign-in refused a wrong secret", {{"ip", remoteIP(r)}, {"path", r.path}});
  api::Error e{401, "unauthorized", "The desktop sign-in secret is missing or wrong."};
  // The error part is added only when a bearer token was sent; a request without one just learns
  // the scheme.
  e.Header.Set("WWW-Authenticate", bearer ? "Bearer realm=\"Velmo\", error=\"invalid_token\"" : "Bearer realm=\"Velmo\"");
  api::Fail(w, r, e);
  return false;
}

// An empty key leaves the page without an error message.
void renderSignedOut(Service& s, http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
  Page p = basePage(s, w, r);
  p.Page_ = "signed_out";
  p.Title = "Signed out · Velmo";
  p.Heading = "Signed out";
  p.Description = "Quit and reopen Velmo to sign in.";
  p.Icon = "key-round";
  if (!key.empty()) p.Form.Error = messageCallout(key);
  render(s, w, status, std::move(p));
}

}  // namespace

void signedOutPage(Service& s, http::ResponseWriter& w, http::Request& r) { renderSignedOut(s, w, r, 401, ""); }

void Service::createDesktopCode(http::ResponseWriter& w, http::Request& r) {
  if (!desktopAllowedBy(*this, desktop_.get(), w, r, ratelimit::DesktopSessions)) return;
  std::string code = randomToken();
  // Only the digest is kept; take hashes the code it is given to find it again.
  desktop_->add(digest(code), DB->Now());
  std::string body = "{\"code\":";
  body += QuoteText(code);
  body += "}";
  writeJSON(w, 201, std::move(body));
}

void Service::redeemDesktopCode(http::ResponseWriter& w, http::Request& r) {
  if (!desktop_) return notFoundText(w);
  w.header().Set("Cache-Control", "no-store");
  // Checked here but acted on after the read, so a database failure is reported ahead of the rate
  // limit.
  bool over = limited(r, ratelimit::DesktopSessions);
  bool required = false;
  Status st = DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    required = TRY(SetupRequired(tx));
    return {};
  });
  if (!st) return serverError(w, r, st.error());
  if (over) return renderSignedOut(*this, w, r, 429, "rate_limited");
  http::Values q = r.Query();
  // While setup is still required take isn't called, so the code isn't spent and works until it
  // expires.
  bool ok = !required && desktop_->take(q.Get("code"), DB->Now());
  if (!ok) {
    Log.Warn("auth: desktop sign-in refused a used, expired or unknown code", {{"ip", remoteIP(r)}, {"owner", !required}});
    return renderSignedOut(*this, w, r, 401, "");
  }
  NewSession made;
  // The code is already spent, so if this write fails the shell has to ask for a new one.
  st = DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    made = TRY(CreateDesktopSession(tx, r, CookieName));
    return {};
  });
  if (!st) return serverError(w, r, st.error());
  Log.Info("auth: desktop signed in", {{"ip", remoteIP(r)}});
  (void)SetSessionCookie(w, made.token, made.session);
  http::Redirect(w, r, localPath(q.Get("return_to")), 303);
}

void Service::createDesktopOwner(http::ResponseWriter& w, http::Request& r) {
  if (!desktopAllowedBy(*this, desktop_.get(), w, r, ratelimit::DesktopSessions)) return;
  ownerInput in;
  if (auto st = api::Decode(r, "owner", in); !st) return api::Fail(w, r, st.error());
  Owner o = desktopOwner(in.name, in.username, in.time_zone, yearOf(DB->Now()));
  bool created = false;
  Status st = DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    // Checked inside the write transaction, so a repeated call finds the owner, changes nothing
    // and answers 200 with created false.
    if (!TRY(SetupRequired(tx))) return {};
    TRY(CreateOwner(tx, o));
    TRY(setReports(tx, in.error_reports.Set && !in.error_reports.Null && in.error_reports.Value));
    created = true;
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  if (created) Log.Info("auth: desktop set up", {{"ip", remoteIP(r)}});
  writeJSON(w, created ? 201 : 200, created ? "{\"created\":true}" : "{\"created\":false}");
}

void Service::desktopErrorReports(http::ResponseWriter& w, http::Request& r) {
  if (!desktopAllowedBy(*this, desktop_.get(), w, r, ratelimit::DesktopSettings)) return;
  if (!ErrorReports) return notFoundText(w);
  std::pair<bool, bool> state;
  Status st;
  if (r.method == "PUT") {
    reportsInput in;
    if (auto d = api::Decode(r, "desktop", in); !d) return api::Fail(w, r, d.error());
    valid::Errors errs;
    std::optional<bool> on;
    if (in.error_reports.Set && !in.error_reports.Null) on = in.error_reports.Value;
    if (!on) errs.Add("error_reports", "must be true or false");
    // While the setting is forced, any value sent is refused, true as well as false. An unset
    // Forced counts as not forced.
    if (in.error_reports.Set && ErrorReports->Forced && ErrorReports->Forced())
      errs.Add("error_reports", "is always on in a beta release");
    if (errs.Any()) return api::Fail(w, r, errs.Err().error());
    st = DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
      TRY(ErrorReports->Set(tx, *on));
      // Read back in the same transaction, so the reply shows what is stored rather than what was
      // sent.
      state = TRY(ErrorReports->Get(tx));
      return {};
    });
  } else {
    st = DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
      state = TRY(ErrorReports->Get(tx));
      return {};
    });
  }
  if (!st) return api::Fail(w, r, st.error());
  // Doubled braces print as single ones, and fmt writes a bool as true or false, which is valid
  // JSON.
  writeJSON(w, 200,
            fmt::format("{{\"error_reports\":{},\"error_reports_forced\":{}}}", state.first, state.second));
}

}  // namespace velmo::auth
