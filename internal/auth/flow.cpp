/*
 * Gives the HTML auth pages their shared parts: appearance, error replies, cookies and form
 * protection. formToken keeps a random value in a cookie, basePage puts the same value into the
 * page, and verifyForm accepts a request only when the copy it sends equals the cookie. admitForm
 * has to run before the body is read; readForm then keeps the body, so verifyForm and later
 * readers can each parse it.
 */
#include "api/api.hpp"
#include "api/bodyread.hpp"
#include "auth/internal.hpp"

namespace velmo::auth {

web::Appearance Service::appearance(http::Request& r) {
  web::Appearance a;
  std::optional<Owner> o;
  Status st = DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    o = TRY(LoadOwner(tx));
    return {};
  });
  // A failed read or a missing owner gives the default look instead of an error, so a page can
  // still be shown before setup.
  if (!st || !o) return a;
  a.Accent = o->Accent;
  a.Theme = o->Theme;
  a.CodeTheme = o->CodeTheme;
  a.TextSize = o->TextSize;
  a.MarkdownFormatting = o->ShowMarkdownFormatting;
  return a;
}

void Service::serverError(http::ResponseWriter& w, http::Request& r, const Error& err) const {
  // Comes first, so a client that hung up is logged as information and not as a failure of the
  // page.
  if (api::ClientGone(r, err)) {
    api::Logger(r.ctx).Info("request cancelled by the client", {{"err", err}});
    w.WriteHeader(499);
    return;
  }
  // A malformed body, or one past the form limit, is the client's doing.
  if (auto e = api::AsError(err); e && (e->Status == 400 || e->Status == 413))
    return http::TextError(w, e->Message, e->Status);
  api::Logger(r.ctx).Error("auth page failed", {{"err", err}});
  http::TextError(w, "Something went wrong.", 500);
}

void refuseForm(http::ResponseWriter& w) {
  http::TextError(w, "The form was out of date. Reload the page and try again.", 422);
}

void Service::setCookie(http::ResponseWriter& w, std::string_view base, std::string_view value, int maxAge) const {
  // Escaped because a flash message can hold characters a cookie value can't carry; takeCookie
  // undoes it.
  http::Cookie c{.name = cookieName(base), .value = http::QueryEscape(value), .path = "/"};
  c.max_age = maxAge;
  c.secure = secure_;
  c.http_only = true;
  c.same_site = http::SameSite::Lax;
  http::SetCookie(w, c);
}

// Reads a cookie once: the same response clears it. A missing cookie and one that can't be
// unescaped both give an empty string.
std::string Service::takeCookie(http::ResponseWriter& w, const http::Request& r, std::string_view base) const {
  std::string name = cookieName(base);
  auto v = r.CookieValue(name);
  if (!v) return "";
  clearCookie(w, name);
  return http::Unescape(*v, true).value_or("");
}

void Service::setFlash(http::ResponseWriter& w, std::string_view tone, std::string_view message) const {
  setCookie(w, "flash", std::string(tone) + "|" + std::string(message), 0);
}

std::string Service::returnTo(http::ResponseWriter& w, const http::Request& r) const {
  return localPath(takeCookie(w, r, "return_to"));
}

std::string localPath(std::string_view p) {
  // Browsers take "//host" and "/\host" for another site, so both become "/", as does "notes"
  // without its slash. "/notes?a=1" passes unchanged.
  if (p.empty() || p[0] != '/' || p.starts_with("//") || p.starts_with("/\\")) return "/";
  for (unsigned char c : p)
    if (c < 32 || c == 127) return "/";
  return std::string(p);
}

std::string Service::formToken(http::ResponseWriter& w, const http::Request& r) const {
  // Reusing the token keeps forms in other open tabs valid. A value shorter than 32 characters is
  // replaced.
  if (auto v = r.CookieValue(cookieName("csrf")); v && v->size() >= 32) return *v;
  std::string token = randomToken();
  // Not sent through setCookie, which would escape it: verifyForm compares the cookie as it
  // stands.
  http::Cookie c{.name = cookieName("csrf"), .value = token, .path = "/"};
  c.secure = secure_;
  c.http_only = true;
  c.same_site = http::SameSite::Lax;
  http::SetCookie(w, c);
  return token;
}

namespace {

// A form body read once and kept, so every later reader sees it whole.
struct heldForm : http::Body {
  explicit heldForm(std::string d) : data(std::move(d)) {}
  std::string data;
  std::size_t off = 0;
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data.size() - off);
    std::copy_n(data.data() + off, n, buf.data());
    off += n;
    return n;
  }
};

}  // namespace

void admitForm(http::ResponseWriter& w, const http::Request& r) {
  // A declared length over the limit is refused before any of the body is read.
  if (r.content_length > std::int64_t(kFormBodyLimit)) {
    const Error tooLarge = api::BodyReadError(http::ErrBodyTooLarge());
    return http::TextError(w, api::AsError(tooLarge)->Message, 413);
  }
  (void)w.SetBodyLimit(std::int64_t(kFormBodyLimit));  // a chunked body fails its read past it
}

Result<http::Values> readForm(http::Request& r) {
  // A second call parses the kept text, however much has been consumed through Read since.
  if (auto* held = dynamic_cast<heldForm*>(r.body.get())) return http::ParseQuery(held->data);
  std::string data;
  if (r.body) {
    auto read = http::ReadAll(*r.body, kFormBodyLimit);
    if (!read) return Fail(api::BodyReadError(read.error()));
    data = std::move(*read);
  }
  auto held = std::make_shared<heldForm>(std::move(data));
  r.body = held;
  return http::ParseQuery(held->data);
}

// When a field is sent twice the last one wins: "x=0&x=1" gives "1".
std::string lastValue(const http::Values& v, std::string_view name) {
  auto all = v.GetAll(name);
  return all.empty() ? "" : all.back();
}

bool Service::verifyForm(http::Request& r) const {
  // A missing Origin header passes and leaves the decision to the token.
  if (std::string origin = r.header.Get("Origin"); !origin.empty() && origin != Origin) return false;
  auto cookie = r.CookieValue(cookieName("csrf"));
  // Without the empty check, an empty cookie would equal a form that sends no token.
  if (!cookie || cookie->empty()) return false;
  std::string sent = r.header.Get("X-CSRF-Token");
  // The body is read only when the header is absent or empty.
  if (sent.empty()) {
    auto form = readForm(r);
    if (!form) return false;
    sent = form->Get("authenticity_token");
  }
  return equal(sent, *cookie);
}

// Has to run before the response headers go out, since formToken may set a cookie.
Page basePage(Service& s, http::ResponseWriter& w, http::Request& r) {
  Page p;
  p.CSRF = s.formToken(w, r);
  p.Flash = flash(s, w, r);
  p.Appearance = s.appearance(r);
  return p;
}

}  // namespace velmo::auth
