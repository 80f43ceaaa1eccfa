/*
 * Answers the account requests that read the owner's data and change the password or username. The
 * read goes through cachedMe, and me() turns it into an answer, adding what belongs to the
 * request, such as its CSRF token. Both changes decode the input, check the current password
 * before the write, gather the field errors, and then update the owner row on the condition that
 * it still holds the password digest that was checked.
 */
#include <date/date.h>
#include <date/tz.h>

#include "api/api.hpp"
#include "api/models/auth.gen.hpp"
#include "auth/internal.hpp"
#include "zones/convert.hpp"

namespace velmo::auth {

namespace {

struct passwordInput {
  std::string current_password, new_password;
};
// Code that walks the struct through Boost.Describe sees just the members listed here, so a new
// member must be added to the list too.
BOOST_DESCRIBE_STRUCT(passwordInput, (), (current_password, new_password))

struct usernameInput {
  std::string current_password, username;
};
BOOST_DESCRIBE_STRUCT(usernameInput, (), (current_password, username))

}  // namespace

// The calendar day of `t` in `zone`.
api::Date civilDate(Time t, const date::time_zone* zone) {
  // The day is cut in local time: 23:30 UTC on 1 January is 01:30 on 2 January in a zone two hours
  // ahead, which gives 2 January.
  auto local = date::floor<date::days>(zones::ToLocal(zone, t));
  return api::Date(std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(local.time_since_epoch().count()))));
}

api::Me me(const Service& s, const http::Request& r, const std::optional<Owner>& o, bool twoFactor) {
  api::Me m;
  auto [session, token] = FromContext(r.ctx);
  if (session) m.csrf_token = session->CSRF;
  m.password_sign_in = !s.desktopMode();
  m.two_factor = twoFactor;
  // These stand while there is no owner or the owner has no zone. Both names are replaced together
  // below, so they keep naming the same zone.
  m.time_zone = "UTC";
  m.time_zone_iana = "Etc/UTC";
  if (token) m.token = tokenJSON(*token);
  if (o) {
    m.has_password = o->HasPassword();
    m.name = o->Name;
    if (!o->PersonID.empty()) m.person_id = o->PersonID;
    if (!o->TimeZone.empty()) {
      m.time_zone = o->TimeZone;
      m.time_zone_iana = o->TimeZoneIANA;
    }
    m.username = o->Username;
    m.welcomed = o->Welcomed;
  }
  m.today = civilDate(s.DB->Now(), Location(o ? &*o : nullptr));
  return m;
}

void Handlers::GetMe(http::ResponseWriter& w, http::Request& r) {
  auto read = cachedMe(*S->DB, [&]() -> Result<MeRead> {
    MeRead m;
    // One transaction serves both reads, so the owner and the flag come from the same state of the
    // database.
    TRY(S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
      m.owner = TRY(LoadOwner(tx));
      m.twoFactor = TRY(HasAuthenticators(tx));
      return {};
    }));
    return m;
  });
  if (!read) return api::Fail(w, r, read.error());
  api::JSON(w, 200, api::MeResponse{me(*S, r, read->owner, read->twoFactor)});
}

void Handlers::UpdatePassword(http::ResponseWriter& w, http::Request& r) {
  passwordInput in;
  if (auto st = api::Decode(r, "password", in); !st) return api::Fail(w, r, st.error());
  valid::Errors errs;
  // A wrong current password lands in errs instead of ending the request, so it is reported
  // together with the faults of the new one.
  auto o = checkCurrent(r, *S->DB, errs, in.current_password);
  if (!o) return api::Fail(w, r, o.error());
  validatePassword(errs, "new_password", in.new_password);
  if (errs.Any()) return api::Fail(w, r, errs.Err().error());
  // Hashing is slow on purpose, so it is done before the write transaction begins.
  std::string newDigest = HashPassword(in.new_password);
  auto [session, token] = FromContext(r.ctx);
  std::int64_t sessionID = session ? session->ID : 0;
  std::optional<std::string> trusted;
  if (auto c = r.CookieValue(S->cookieName("trusted_device"))) trusted = digest(*c);
  std::int64_t signedOut = 0;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    // The digest in the WHERE clause catches a password changed since checkCurrent read it: no row
    // matches and the deletes below don't run. The coalesce turns NULL into '', as LoadOwner does,
    // so a first password matches too.
    auto res = TRY(tx.Exec(
        "UPDATE owner SET password_digest = ?, updated_at = ? WHERE id = 1 AND coalesce(password_digest, '') = ?",
        newDigest, tx.Now(), o->PasswordDigest));
    if (res.rowsAffected != 1) return Fail(errPasswordChanged());
    signedOut = TRY(tx.Exec("DELETE FROM sessions WHERE id <> ?", sessionID)).rowsAffected;
    TRY(tx.Exec("DELETE FROM sign_in_challenges"));
    // Without the cookie d is NULL and every trusted device goes; with it, the row of this device
    // stays. Each placeholder needs its own binding, so d is passed twice.
    std::optional<db::Blob> d;
    if (trusted) d = blob(*trusted);
    TRY(tx.Exec("DELETE FROM trusted_devices WHERE ? IS NULL OR token_digest <> ?", d, d));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error().Is(errPasswordChanged()) ? changedError() : st.error());
  S->Log.Warn(o->HasPassword() ? "auth: password changed" : "auth: first password set",
              {{"ip", remoteIP(r)}, {"signed_out", signedOut}});
  w.WriteHeader(204);
}

void Handlers::UpdateUsername(http::ResponseWriter& w, http::Request& r) {
  usernameInput in;
  if (auto st = api::Decode(r, "username", in); !st) return api::Fail(w, r, st.error());
  std::string name(trim(in.username));
  valid::Errors errs;
  auto o = checkCurrent(r, *S->DB, errs, in.current_password);
  if (!o) return api::Fail(w, r, o.error());
  validateUsername(errs, "username", name);
  if (errs.Any()) return api::Fail(w, r, errs.Err().error());
  bool twoFactor = false;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    twoFactor = TRY(HasAuthenticators(tx));
    if (name == o->Username) return {};
    // The copy read earlier is updated too, because the answer is built from it without another
    // read.
    o->Username = name;
    o->UpdatedAt = tx.Now();
    auto res = TRY(tx.Exec(
        "UPDATE owner SET username = ?, updated_at = ? WHERE id = 1 AND coalesce(password_digest, '') = ?", name,
        o->UpdatedAt, o->PasswordDigest));
    if (res.rowsAffected != 1) return Fail(errPasswordChanged());
    return {};
  });
  if (!st) return api::Fail(w, r, st.error().Is(errPasswordChanged()) ? changedError() : st.error());
  S->Log.Info("auth: username changed", {{"ip", remoteIP(r)}});
  api::JSON(w, 200, api::MeResponse{me(*S, r, o.value(), twoFactor)});
}

}  // namespace velmo::auth
