/*
 * Connects request patterns to the methods that answer them and decides what a request for the
 * app's main page gets. Pages and DesktopPages fill a mux with browser routes, RegisterRoutes
 * hands the API operations to the router options, and App either returns a page for a live session
 * or writes the answer itself. The page lambdas hold a bare Service pointer, so the Service must
 * outlive the mux, while the API lambdas carry their own copy of Handlers.
 */
#include "auth/internal.hpp"

namespace velmo::auth {

void signedOutPage(Service& s, http::ResponseWriter& w, http::Request& r);

namespace {

// Serves one of the pages' own files.
http::Handler file(std::string name, std::string type) {
  // The name and type move into the closure because the handler runs after file() has returned.
  return [name = std::move(name), type = std::move(type)](http::ResponseWriter& w, http::Request& r) {
    auto data = asset(name);
    if (!data) return http::NotFound(w, r);
    w.header().Set("Content-Type", type);
    // With no-cache a browser may keep its copy but has to check with the server before using it
    // again.
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    // A HEAD request gets the same status and headers, without the body.
    if (r.method != "HEAD") (void)w.Write(*data);
  };
}

// "/quick-sort/3" matches but a bare "/quick-sort" doesn't. App uses this to keep these paths out
// of the return_to cookie.
bool desktopPanel(std::string_view path) { return path == "/quick-entry" || path.starts_with("/quick-sort/"); }

// Gives none for an empty id, a sign or another non-digit. The limit of 18 digits keeps the sum
// below the int64 maximum of about 9.2e18, so the loop can't overflow. Zero and leading zeros
// pass: "007" gives 7.
std::optional<std::int64_t> pathID(const http::Request& r) {
  std::string v = r.PathValue("id");
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::int64_t id = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "42" the value goes from 0 to 4, then 4 * 10 + 2 = 42.
    id = id * 10 + (c - '0');
  }
  return id;
}

}  // namespace

void Service::Pages(http::Mux& mux) {
  // The mux is used just while registering. What stays in the stored handler is this and the
  // member pointer, both copied.
  auto on = [this, &mux](std::string_view pattern, void (Service::*h)(http::ResponseWriter&, http::Request&)) {
    mux.Handle(pattern, [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); });
  };
  // The forms take part in admission, so that their limit holds before the body is read.
  auto form = [this, &mux](std::string_view pattern, void (Service::*h)(http::ResponseWriter&, http::Request&)) {
    mux.Handle(
        pattern,
        [this, h](http::ResponseWriter& w, http::Request& r) {
          // One lambda serves both passes: while r.admitting is set it runs admitForm, otherwise
          // the page's own method.
          if (r.admitting) return admitForm(w, r);
          (this->*h)(w, r);
        },
        {.admits = true});
  };
  on("GET /setup", &Service::showSetup);
  form("POST /setup", &Service::createSetup);
  on("GET /session/new", &Service::newSession);
  // Sign-out can arrive here too, since an HTML form can't send DELETE. The method tells them
  // apart by the _method field.
  form("POST /session", &Service::createOrDestroySession);
  on("GET /session/two-factor", &Service::showTwoFactor);
  form("POST /session/two-factor", &Service::createTwoFactor);
  on("DELETE /session", &Service::destroySession);
  on("GET /recovery", &Service::showRecovery);
  form("POST /recovery", &Service::createRecovery);
  mux.Handle("GET /assets/auth.js", file("assets/auth.js", "text/javascript; charset=utf-8"));
  mux.Handle("GET /assets/auth.css", file("assets/auth.css", "text/css; charset=utf-8"));
}

void Service::DesktopPages(http::Mux& mux) {
  auto on = [this, &mux](std::string_view pattern, void (Service::*h)(http::ResponseWriter&, http::Request&)) {
    mux.Handle(pattern, [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); });
  };
  on("POST /desktop/session", &Service::createDesktopCode);
  on("GET /desktop/session", &Service::redeemDesktopCode);
  on("POST /desktop/owner", &Service::createDesktopOwner);
  on("GET /desktop/error_reports", &Service::desktopErrorReports);
  on("PUT /desktop/error_reports", &Service::desktopErrorReports);
}

// An empty result means the response has already been written, so the caller must not write
// another one.
std::optional<web::Page> Service::App(http::ResponseWriter& w, http::Request& r) {
  auto cur = CurrentSession(w, r);
  if (!cur) {
    serverError(w, r, cur.error());
    return std::nullopt;
  }
  if (cur->session) {
    web::Page page;
    page.CSRF = cur->session->CSRF;
    page.Appearance = appearance(r);
    return page;
  }
  // In desktop mode /session/new answers 404, so a redirect there would lead nowhere. The
  // signed-out page is drawn in place instead.
  if (desktopMode()) {
    signedOutPage(*this, w, r);
    return std::nullopt;
  }
  auto state = setupState(r);
  if (!state) {
    serverError(w, r, state.error());
    return std::nullopt;
  }
  // The first of the pair says that setup is still open, which comes before signing in.
  if (state->first) {
    http::Redirect(w, r, "/setup", 302);
    return std::nullopt;
  }
  // Only a page the browser navigates to is worth coming back to: a missing
  // icon or image fetched in the background must not replace it.
  std::string dest = r.header.Get("Sec-Fetch-Dest");
  // An empty Sec-Fetch-Dest counts as a navigation, so browsers that don't send the header can
  // still come back. The query is put back by hand: path "/a" with query "b=1" is stored as
  // "/a?b=1".
  if (r.method == "GET" && !desktopPanel(r.path) && (dest.empty() || dest == "document"))
    setCookie(w, "return_to", r.raw_query.empty() ? r.raw_path : r.raw_path + "?" + r.raw_query, 0);
  // The flag is set when a session cookie was sent but no live session matched it, so a visitor
  // without a cookie doesn't see this message.
  if (cur->ended) setFlash(w, "info", "Your session ended. Sign in again to pick up where you left off.");
  http::Redirect(w, r, "/session/new", 302);
  return std::nullopt;
}

void RegisterRoutes(const api::RouterOptions& o, Handlers h) {
  auto on = [&o, h](std::string_view method, std::string_view path,
                    void (Handlers::*op)(http::ResponseWriter&, http::Request&)) {
    // The lambda is mutable because its captured copy of Handlers would otherwise be const, and op
    // points to a non-const method.
    o.Handle(method, path, [h, op](http::ResponseWriter& w, http::Request& r) mutable { (h.*op)(w, r); });
  };
  auto withID = [&o, h](std::string_view method, std::string_view path,
                        void (Handlers::*op)(http::ResponseWriter&, http::Request&, std::int64_t)) {
    // The error handler is copied now, as o is a reference that the stored lambda must not depend
    // on later.
    o.Handle(method, path, [h, op, fail = o.ErrorHandlerFunc](http::ResponseWriter& w, http::Request& r) mutable {
      auto id = pathID(r);
      if (!id) {
        // A bad id stops here, in the router's own error format if it has a handler for that, else
        // as plain text with 400. The operation doesn't run.
        if (fail) return fail(w, r, api::InvalidParamFormat("id", Error::New("not a whole number")));
        return http::TextError(w, "Invalid format for parameter id", 400);
      }
      (h.*op)(w, r, *id);
    });
  };
  on("GET", "/api_tokens", &Handlers::ListApiTokens);
  on("POST", "/api_tokens", &Handlers::CreateApiToken);
  withID("DELETE", "/api_tokens/{id}", &Handlers::RevokeApiToken);
  on("GET", "/me", &Handlers::GetMe);
  on("PUT", "/password", &Handlers::UpdatePassword);
  on("PUT", "/username", &Handlers::UpdateUsername);
  on("GET", "/appearance", &Handlers::GetAppearance);
  on("PATCH", "/appearance", &Handlers::UpdateAppearance);
  on("GET", "/sounds", &Handlers::GetSounds);
  on("PATCH", "/sounds", &Handlers::UpdateSounds);
  on("POST", "/welcome", &Handlers::FinishWelcome);
  on("GET", "/authenticators", &Handlers::ListAuthenticators);
  on("POST", "/authenticators/secret", &Handlers::CreateAuthenticatorSecret);
  on("POST", "/authenticators", &Handlers::CreateAuthenticator);
  withID("DELETE", "/authenticators/{id}", &Handlers::DeleteAuthenticator);
}

}  // namespace velmo::auth
