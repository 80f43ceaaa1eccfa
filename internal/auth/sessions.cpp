/*
 * Creates, checks, renews and ends sign-in sessions. The browser holds a random token in its
 * cookie while the database keeps that token's digest, so lookups hash the cookie first. A
 * session's life is counted from its last activity, and CurrentSession moves that time forward as
 * requests come in. Creation runs inside the caller's transaction, and the caller sends the cookie
 * once that has succeeded.
 */
#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

// These are idle times, counted from the last activity and not from sign-in.
constexpr auto kShortLife = std::chrono::hours(12);
constexpr auto kLongLife = std::chrono::hours(24 * 30);

Result<NewSession> createSession(db::Tx& tx, const http::Request& r, std::string_view cookie, bool remember,
                                 bool desktop) {
  Time now = tx.Now();
  auto [shortCut, longCut] = expiredCutoffs(now);
  // Clears out sessions whose browser never came back, as CurrentSession deletes just the one it
  // was asked about. The <= agrees with ExpiresAt() > now there: a session exactly at its limit
  // has ended in both.
  TRY(tx.Exec("DELETE FROM sessions WHERE (remember = 0 AND last_active_at <= ?) OR (remember = 1 AND last_active_at <= ?)",
              shortCut, longCut));
  // The session this browser held before is replaced, so its old token stops working.
  if (auto old = r.CookieValue(cookie); old && !old->empty())
    TRY(tx.Exec("DELETE FROM sessions WHERE token_digest = ?", blob(digest(*old))));
  NewSession out;
  out.token = randomToken();
  out.session.CSRF = randomToken();
  out.session.Remember = remember;
  out.session.LastActive = now;
  // The row gets the digest. The plain token leaves through NewSession and can't be read back from
  // the table later.
  auto res = TRY(tx.Exec(
      "INSERT INTO sessions (token_digest, csrf_token, remember, desktop, user_agent, ip, last_active_at, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      blob(digest(out.token)), out.session.CSRF, remember, desktop, userAgent(r), remoteIP(r).substr(0, 64), now, now,
      now));
  out.session.ID = res.lastInsertId;
  return out;
}

}  // namespace

Time Session::ExpiresAt() const { return LastActive + (Remember ? kLongLife : kShortLife); }

// The short cutoff comes first, in milliseconds. Callers unpack by position, so the order matters.
std::pair<std::int64_t, std::int64_t> expiredCutoffs(Time now) {
  return {db::Millis(now - kShortLife), db::Millis(now - kLongLife)};
}

Result<NewSession> CreateSession(db::Tx& tx, const http::Request& r, std::string_view cookie, bool remember) {
  return createSession(tx, r, cookie, remember, false);
}

Result<NewSession> CreateDesktopSession(db::Tx& tx, const http::Request& r, std::string_view cookie) {
  // Leaves one desktop session at a time. The delete shares the insert's transaction, so a failed
  // insert doesn't have to cost the old session.
  TRY(tx.Exec("DELETE FROM sessions WHERE desktop = 1"));
  return createSession(tx, r, cookie, true, true);
}

Status Service::SetSessionCookie(http::ResponseWriter& w, const std::string& token, const Session& s) const {
  http::Cookie c{.name = CookieName, .value = token, .path = "/"};
  // Without an expiry the browser drops the cookie when its own session ends.
  if (s.Remember) c.expires = s.ExpiresAt();
  c.secure = secure_;
  c.http_only = true;
  c.same_site = http::SameSite::Lax;
  http::SetCookie(w, c);
  return {};
}

void Service::clearCookie(http::ResponseWriter& w, std::string_view name) const {
  http::Cookie c{.name = std::string(name), .value = "", .path = "/"};
  // A negative age tells the browser to drop the cookie. The path and Secure flag match those it
  // was set with, which a __Host- name needs even for removal.
  c.max_age = -1;
  c.secure = secure_;
  c.http_only = true;
  c.same_site = http::SameSite::Lax;
  http::SetCookie(w, c);
}

// There are three good outcomes: no cookie gives neither session nor ended, a live session is
// returned, and an unknown or expired one gives ended = true with the cookie cleared. Errors are
// kept for the database.
Result<Service::Current> Service::CurrentSession(http::ResponseWriter& w, http::Request& r) {
  auto cookie = r.CookieValue(CookieName);
  if (!cookie || cookie->empty()) return Current{};
  Time now = DB->Now();
  std::string d = digest(*cookie);
  std::optional<Session> found;
  TRY(DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    Session s;
    auto st = tx.QueryRow("SELECT id, csrf_token, remember, last_active_at FROM sessions WHERE token_digest = ?", blob(d))
                  .Scan(s.ID, s.CSRF, s.Remember, s.LastActive);
    if (!st) {
      // A missing row is not an error here. It leaves found empty, which is handled after the
      // read.
      if (st.error().Is(db::ErrNoRows())) return {};
      return st;
    }
    found = std::move(s);
    return {};
  }));
  if (!found) {
    clearCookie(w, CookieName);
    return Current{std::nullopt, true};
  }
  if (found->ExpiresAt() > now) {
    // Limits the writes to about one a minute for a session. If it was last active at 10:00:00, a
    // request at 10:00:59 writes nothing and one at 10:01:00 does.
    if (now - found->LastActive >= std::chrono::seconds(60)) {
      found->LastActive = now;
      TRY(DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
        TRY(tx.Exec("UPDATE sessions SET last_active_at = ?, updated_at = ? WHERE id = ?", now, now, found->ID));
        return {};
      }));
      // The new expiry is worked out from LastActive, so the cookie is sent after that has moved.
      if (found->Remember) TRY(SetSessionCookie(w, *cookie, *found));
    }
    return Current{std::move(found), false};
  }
  clearCookie(w, CookieName);
  Status del = DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("DELETE FROM sessions WHERE id = ?", found->ID));
    return {};
  });
  if (!del) return Fail(del.error());
  return Current{std::nullopt, true};
}

Status Service::EndSession(const Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto cookie = r.CookieValue(CookieName);
  clearCookie(w, CookieName);
  // The saved page goes too, so the next sign-in doesn't land on it.
  if (r.CookieValue(cookieName("return_to"))) clearCookie(w, cookieName("return_to"));
  if (!cookie) return {};
  std::string d = digest(*cookie);
  return DB->Write(ctx, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("DELETE FROM sessions WHERE token_digest = ?", blob(d)));
    return {};
  });
}

}  // namespace velmo::auth
