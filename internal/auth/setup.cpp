/*
 * Runs first-time setup: decides who may see the form, creates the owner and signs the browser in.
 * While setup is open with an owner already made, the same form resumes it with a new session
 * instead. Both handlers read the setup state, then check the setup token, and createSetup reads
 * the state once more inside its write. The token arrives in the link's query, goes into the page
 * and comes back with the form.
 */
#include <netinet/in.h>
#include <arpa/inet.h>

#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

// One of these headers on a request shows that it was passed on by a proxy.
constexpr std::string_view kProxyHeaders[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host",
                                              "X-Forwarded-Proto", "X-Real-Ip", "Via"};
const std::vector<std::string> kSteps{"Welcome", "Signing in", "About you", "Your look", "Backups", "All done"};

bool loopback(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

struct setupForm {
  std::string name, timeZone;
  bool reports = false;
};

setupForm readSetup(const http::Values& form) {
  // If error_reports is sent more than once, its last value decides.
  return {Squish(form.Get("owner[name]")), form.Get("owner[time_zone]"), lastValue(form, "error_reports") == "1"};
}

}  // namespace

// Both tests are needed: a proxy on this machine also connects from a loopback address, and the
// headers are what give it away. An address without a port counts as not from here.
bool straightFromHere(const http::Request& r) {
  std::string_view addr = r.remote_addr;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  // inet_pton doesn't take brackets, so "[::1]" becomes "::1" first.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (!loopback(host)) return false;
  for (auto h : kProxyHeaders)
    if (r.header.Has(h)) return false;
  return true;
}

std::string SetupURL(std::string_view origin, std::string_view token) {
  return std::string(origin) + "/setup?token=" + http::QueryEscape(token);
}

// With no setup token configured nothing is asked for. With SetupTokenProxied, a direct request
// from this machine passes without one. Otherwise the token must match.
bool Service::setupTokenOK(const http::Request& r, std::string_view token) const {
  if (SetupToken.empty()) return true;
  if (SetupTokenProxied && straightFromHere(r)) return true;
  return equal(token, SetupToken);
}

// The first value says whether to ask the owner, the second whether reports are forced on. They
// are never both true, and both are false without ErrorReports.
std::pair<bool, bool> Service::offerReports() const {
  if (!ErrorReports) return {false, false};
  bool forced = ErrorReports->Forced && ErrorReports->Forced();
  return {!forced, forced};
}

Status Service::setReports(db::Tx& tx, bool on) const {
  // Where the question isn't offered the form's answer is dropped and the call still succeeds, so
  // setup goes on.
  if (!offerReports().first || !ErrorReports->Set) return {};
  return ErrorReports->Set(tx, on);
}

namespace {

Page setupPage(Service& s, http::ResponseWriter& w, http::Request& r, const setupForm& f, std::string_view token,
               bool resume) {
  Page p = basePage(s, w, r);
  p.Page_ = "setup";
  p.Layout = "onboarding";
  p.Steps = kSteps;
  p.Title = "Set up · Velmo";
  p.Heading = "Welcome to Velmo";
  p.Description = "Velmo is running on your server. A few quick questions and it will feel like yours.";
  p.Form.URL = "/setup";
  p.Form.SubmitLabel = "Get started";
  p.Form.Focus = "owner_name";
  p.Token = std::string(token);
  p.Form.Name = f.name;
  p.Form.ErrorReports = f.reports;
  std::tie(p.AskReports, p.ReportsForced) = s.offerReports();
  // Overrides values set above, so it has to come last. Reports are not asked about because
  // createSetup stores that answer only along with a new owner.
  if (resume) {
    p.Page_ = "setup_resume";
    p.Heading = "Welcome back";
    p.Description = "Velmo isn\u2019t finished setting up yet. Carry on where you left off.";
    p.Form.SubmitLabel = "Continue";
    p.Form.Focus.clear();
    p.AskReports = p.ReportsForced = false;
  }
  return p;
}

}  // namespace

// Each refusal is logged with the address. The link with its token is logged at most once for a
// given flag, so repeated requests don't fill the log with it.
void renderSetupLocked(Service& s, std::once_flag& once, http::ResponseWriter& w, http::Request& r) {
  s.Log.Warn("auth: setup refused without its token", {{"ip", remoteIP(r)}});
  if (s.SetupTokenProxied)
    std::call_once(once, [&] {
      s.Log.Warn("setup isn't finished, and was asked for through a proxy: open this link, at the address you use, "
                 "to set up Velmo",
                 {{"url", SetupURL(s.Origin, s.SetupToken)}});
    });
  Page p = basePage(s, w, r);
  p.Page_ = "setup_locked";
  p.Title = "Set up · Velmo";
  p.Heading = "Open the setup link";
  p.Description =
      "This server can be reached over the network, so setting it up needs the link it printed in its log.";
  p.Icon = "link";
  render(s, w, 403, std::move(p));
}

void Service::showSetup(http::ResponseWriter& w, http::Request& r) {
  if (desktopMode()) return http::TextError(w, "404 page not found", 404);
  auto state = setupState(r);
  if (!state) return serverError(w, r, state.error());
  // The pair says whether setup is still open and whether an owner already exists. Open with an
  // owner means setup was begun but not finished.
  auto [open, exists] = *state;
  if (!open) return http::Redirect(w, r, "/session/new", 303);
  std::string token = r.Query().Get("token");
  if (!setupTokenOK(r, token)) return renderSetupLocked(*this, setupLinkOnce_, w, r);
  render(*this, w, 200, setupPage(*this, w, r, {}, token, exists));
}

void Service::createSetup(http::ResponseWriter& w, http::Request& r) {
  if (desktopMode()) return http::TextError(w, "404 page not found", 404);
  // The limit is asked first but answered further down, once the form is read and the token
  // checked, so the 429 page can show what was typed.
  bool over = limited(r, ratelimit::Setups);
  auto state = setupState(r);
  if (!state) return serverError(w, r, state.error());
  auto [open, exists] = *state;
  if (!open) return http::Redirect(w, r, "/session/new", 303);
  auto form = readForm(r);
  if (!form) return serverError(w, r, form.error());
  std::string token = form->Get("token");
  if (!setupTokenOK(r, token)) return renderSetupLocked(*this, setupLinkOnce_, w, r);
  setupForm f = readSetup(*form);
  bool resume = exists;
  if (over) {
    Page p = setupPage(*this, w, r, f, token, resume);
    p.Form.Error = messageCallout("rate_limited");
    p.Form.ErrorKey = "rate_limited";
    return render(*this, w, 429, std::move(p));
  }
  if (!verifyForm(r)) return refuseForm(w);
  if (!resume) {
    // A fixed "UTC" keeps the time zone out of this check, so the errors here are about the name.
    valid::Errors errs = validateOwner(f.name, "UTC");
    if (errs.Any()) {
      Page p = setupPage(*this, w, r, f, token, false);
      p.Form.Focus.clear();
      auto err = errs.Err().error();
      formErrors(p.Form, *err.As<valid::Error>(), "owner_", {"name"});
      p.Form.Error = messageCallout("fix_name");
      p.Form.ErrorKey = "fix_name";
      return render(*this, w, 422, std::move(p));
    }
  }
  bool closed = false;
  NewSession made;
  Status st = DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    // Another request may have finished setup or made the owner since the first read, so the state
    // is read again in the write that acts on it.
    auto [stillOpen, ownerExists] = TRY(SetupOpen(tx));
    if (!stillOpen) {
      closed = true;
      return {};
    }
    if (!ownerExists) {
      Owner o = setupOwner(f.name, f.timeZone, yearOf(tx.Now()));
      TRY(CreateOwner(tx, o));
      TRY(setReports(tx, f.reports));
    } else {
      // An owner made in the meantime turns this into a resume: the form's name is not stored, and
      // a session is still created.
      resume = true;
    }
    made = TRY(CreateSession(tx, r, CookieName, false));
    return {};
  });
  if (!st) return serverError(w, r, st.error());
  // No session was made in this case, so the redirect must come before the cookie is set.
  if (closed) return http::Redirect(w, r, "/session/new", 303);
  if (resume)
    Log.Warn("auth: signed in again by setup, before a password was set", {{"ip", remoteIP(r)}});
  else
    Log.Info("auth: set up", {{"ip", remoteIP(r)}});
  (void)SetSessionCookie(w, made.token, made.session);
  http::Redirect(w, r, "/", 303);
}

}  // namespace velmo::auth
