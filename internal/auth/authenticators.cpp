/*
 * Enrols, lists and removes one-time-code authenticators and checks the codes they produce. Adding
 * one takes two requests: the first hands out a fresh secret, the second sends a secret back with
 * a code computed from it and the current password. Secrets are sealed before they reach the table
 * and opened again in checkCode. The step of the last accepted code is stored with its row, so the
 * same step can't be accepted twice.
 */
#include "api/api.hpp"
#include "api/models/auth.gen.hpp"
#include "auth/internal.hpp"
#include "secret/secret.hpp"

namespace velmo::auth {

namespace {

// Seal and Open are both given this label, so changing it concerns the rows already stored, not
// only new ones.
constexpr std::string_view kSecretLabel = "authenticators.secret";

struct createInput {
  api::Opt<std::string> name;
  std::string secret, code, current_password;
};
BOOST_DESCRIBE_STRUCT(createInput, (), (name, secret, code, current_password))

struct deleteInput {
  std::string current_password;
};
BOOST_DESCRIBE_STRUCT(deleteInput, (), (current_password))

api::Authenticator authenticatorJSON(const Authenticator& a) {
  api::Authenticator j;
  j.created_at = a.CreatedAt;
  j.id = a.ID;
  // Stays unset until checkCode accepts a code: enrolment stores last_used_step but no
  // last_used_at.
  if (a.LastUsedAt) j.last_used_at = api::Time(*a.LastUsedAt);
  j.name = a.Name;
  return j;
}

// checkCurrent, and "set a password first" when the owner has none.
Result<Owner> checkPassword(http::Request& r, db::DB& db, valid::Errors& errs, std::string_view current) {
  Owner o = TRY(checkCurrent(r, db, errs, current));
  // Goes into errs while the owner is still returned, so callers have to look at errs.Any() as
  // well as at the result.
  if (!o.HasPassword()) errs.Add("current_password", "set a password first");
  return o;
}

}  // namespace

Result<bool> HasAuthenticators(db::Tx& tx) {
  bool any = false;
  TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM authenticators)").Scan(any));
  return any;
}

Result<std::vector<Authenticator>> ListAuthenticators(db::Tx& tx) {
  std::vector<Authenticator> out;
  // The id breaks ties between equal creation times, which keeps the order stable.
  auto rows = TRY(tx.Query("SELECT id, name, created_at, last_used_at FROM authenticators ORDER BY created_at, id"));
  while (TRY(rows.Next())) {
    Authenticator a;
    TRY(rows.Scan(a.ID, a.Name, a.CreatedAt, a.LastUsedAt));
    out.push_back(std::move(a));
  }
  return out;
}

// Collects problems in errs instead of failing, so a bad name and a bad code are reported
// together. The result is fit to store only when errs is still empty: after a bad secret or code
// its step isn't set here.
Enrolment checkAuthenticator(valid::Errors& errs, std::string_view name, std::string_view secret,
                             std::string_view code, Time now) {
  Enrolment e;
  e.name = Squish(name);
  // Names must be unique, so a second authenticator enrolled without a name gets this same default
  // and is refused as taken.
  if (e.name.empty()) e.name = "Authenticator";
  if (RuneCount(e.name) > 50) errs.Add("name", "is too long (maximum is 50 characters)");
  auto key = decodeSecret(secret);
  // Stores one spelling of the secret: "abcd efgh" becomes "ABCDEFGH". The cast is needed because
  // toupper is undefined for negative char values.
  for (char c : secret)
    if (c != ' ') e.secret += char(std::toupper(static_cast<unsigned char>(c)));
  if (!key) {
    errs.Add("secret", "is invalid");
    return e;
  }
  // -1 means no step used yet, as in checkCode's coalesce. The matching step is saved with the new
  // row, so the code typed to enrol can't be used again to sign in.
  if (auto step = verifyCode(*key, code, now, -1))
    e.step = *step;
  else
    errs.Add("code", "is incorrect");
  return e;
}

Result<Authenticator> Service::addAuthenticator(db::Tx& tx, std::string_view name, std::string_view secret,
                                                std::int64_t step) const {
  Time now = tx.Now();
  auto res = tx.Exec(
      "INSERT INTO authenticators (name, name_key, secret, last_used_step, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      name, lower(name), Sealer->Seal(secret, kSecretLabel), step, now, now);
  if (!res) {
    // The unique constraint finds duplicates, so no lookup is needed first. The key is the
    // lowercased name: "Phone" and "phone" clash.
    if (db::IsUnique(res.error(), "authenticators.name_key")) {
      valid::Errors errs;
      errs.Add("name", "has already been taken");
      return Fail(errs.Err().error());
    }
    return Fail(res.error());
  }
  return Authenticator{res->lastInsertId, std::string(name), now, std::nullopt};
}

// Returns true when the last authenticator is gone and false when others remain. Only in the first
// case are the trusted devices deleted, in the same transaction, so none carry over to a later
// enrolment. An unknown id fails before anything else is touched.
Result<bool> removeAuthenticator(db::Tx& tx, std::int64_t id) {
  auto res = TRY(tx.Exec("DELETE FROM authenticators WHERE id = ?", id));
  if (res.rowsAffected == 0) return Fail(api::NotFound());
  if (TRY(HasAuthenticators(tx))) return false;
  TRY(tx.Exec("DELETE FROM trusted_devices"));
  return true;
}

// Tries the code against the authenticators in id order until one accepts it. False covers an
// empty code, an empty table, no match and a step already used; an error means a query failed.
Result<bool> Service::checkCode(db::Tx& tx, std::string_view code) const {
  if (normalizeCode(code).empty()) return false;
  struct candidate {
    std::int64_t id;
    std::string secret;
    std::int64_t last;
  };
  std::vector<candidate> all;
  {
    // The inner scope ends this query before the updates below run on the same transaction.
    auto rows = TRY(tx.Query("SELECT id, secret, coalesce(last_used_step, -1) FROM authenticators ORDER BY id"));
    while (TRY(rows.Next())) {
      candidate c;
      TRY(rows.Scan(c.id, c.secret, c.last));
      all.push_back(std::move(c));
    }
  }
  Time now = tx.Now();
  for (const auto& c : all) {
    std::optional<std::string> key;
    // A missing Sealer, a secret that doesn't open and one that doesn't decode all leave key
    // empty. That row is skipped, so one unreadable secret doesn't block the other authenticators.
    if (auto plain = Sealer ? Sealer->Open(c.secret, kSecretLabel) : std::nullopt) key = decodeSecret(*plain);
    if (!key) {
      Log.Warn("auth: an authenticator's secret doesn't open (was the secret key changed?)", {{"authenticator", c.id}});
      continue;
    }
    auto step = verifyCode(*key, code, now, c.last);
    if (!step) continue;
    // The condition makes the database confirm that the step is new. With 100 stored, step 101
    // changes one row; a second try with 101 changes none, and the loop moves on.
    auto res = TRY(tx.Exec(
        "UPDATE authenticators SET last_used_step = ?, last_used_at = ?, updated_at = ? WHERE id = ? AND "
        "coalesce(last_used_step, -1) < ?",
        *step, now, now, c.id, *step));
    if (res.rowsAffected == 1) return true;
  }
  return false;
}

void Handlers::ListAuthenticators(http::ResponseWriter& w, http::Request& r) {
  std::vector<api::Authenticator> list;
  Status st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    for (const auto& a : TRY(auth::ListAuthenticators(tx))) list.push_back(authenticatorJSON(a));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, api::Single<std::vector<api::Authenticator>>{std::move(list)});
}

void Handlers::CreateAuthenticatorSecret(http::ResponseWriter& w, http::Request& r) {
  auto o = readOwner(*S->DB, r.ctx);
  if (!o) return api::Fail(w, r, o.error());
  std::string host = S->Origin;
  if (auto at = host.find("://"); at != std::string::npos && at + 3 < host.size()) host = host.substr(at + 3);
  std::string secret = NewSecret();
  // The body carries the secret in plain text, so caches are told not to keep it.
  w.header().Set("Cache-Control", "no-store");
  api::JSON(w, 201, api::Single<api::AuthenticatorSecret>{{TOTPURI(secret, o->Username, host), secret}});
}

void Handlers::CreateAuthenticator(http::ResponseWriter& w, http::Request& r) {
  createInput in;
  if (auto st = api::Decode(r, "authenticator", in); !st) return api::Fail(w, r, st.error());
  valid::Errors errs;
  Enrolment e = checkAuthenticator(errs, in.name.Value, in.secret, in.code, S->DB->Now());
  auto o = checkPassword(r, *S->DB, errs, in.current_password);
  if (!o) return api::Fail(w, r, o.error());
  if (errs.Any()) return api::Fail(w, r, errs.Err().error());
  Authenticator added;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    // The password was checked outside this transaction. If it has changed since, this fails with
    // errPasswordChanged, nothing is added, and the reply becomes changedError.
    TRY(samePassword(tx, *o));
    added = TRY(S->addAuthenticator(tx, e.name, e.secret, e.step));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error().Is(errPasswordChanged()) ? changedError() : st.error());
  S->Log.Warn("auth: authenticator added", {{"authenticator", added.ID}, {"ip", remoteIP(r)}});
  api::JSON(w, 201, api::Single<api::Authenticator>{authenticatorJSON(added)});
}

void Handlers::DeleteAuthenticator(http::ResponseWriter& w, http::Request& r, std::int64_t id) {
  deleteInput in;
  if (auto st = api::Decode(r, "authenticator", in); !st) return api::Fail(w, r, st.error());
  valid::Errors errs;
  auto o = checkPassword(r, *S->DB, errs, in.current_password);
  if (!o) return api::Fail(w, r, o.error());
  if (errs.Any()) return api::Fail(w, r, errs.Err().error());
  bool off = false;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(samePassword(tx, *o));
    // Set inside the transaction but logged only after it succeeds, so the log doesn't report a
    // removal that was rolled back.
    off = TRY(removeAuthenticator(tx, id));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error().Is(errPasswordChanged()) ? changedError() : st.error());
  S->Log.Warn("auth: authenticator removed", {{"authenticator", id}, {"ip", remoteIP(r)}, {"two_factor_off", off}});
  w.WriteHeader(204);
}

}  // namespace velmo::auth
