/*
 * Issues, looks up and revokes the bearer tokens in the api_tokens table, which come in two kinds,
 * "api" and "remote". Both creators make a random text, store its digest and hand the text back in
 * Plain, so it can't be read from the table later. tokenFor goes the other way: it digests the
 * text it is given, finds the row through a cache and then applies the revocation, expiry and
 * remote rules. The handlers work on "api" rows alone, each with its SQL in one transaction.
 */
#include "api/api.hpp"
#include "api/models/auth.gen.hpp"
#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

struct tokenLifetime {
  std::string_view key;
  int days;  // 0: never expires
};
constexpr tokenLifetime kTokenLifetimes[] = {{"never", 0}, {"30", 30}, {"90", 90}, {"365", 365}};

// Has to keep the order of the fields in scanToken, which reads them by position.
constexpr std::string_view kTokenColumns =
    "id, name, scope, kind, created_at, expires_at, last_used_at, revoked_at";

Status scanToken(const db::Rows& rows, Token& t) {
  return rows.Scan(t.ID, t.Name, t.Scope, t.Kind, t.CreatedAt, t.ExpiresAt, t.LastUsedAt, t.RevokedAt);
}

std::string newTokenText() { return "vw_" + base58(32); }

// Copies the message before moving it: both arguments need it, and C++ doesn't fix the order in
// which arguments are evaluated.
Error refused(std::string message) {
  std::string text = message;
  return Error::WithDetail(std::move(text), TokenRefused{std::move(message)});
}

struct tokenInput {
  api::Opt<std::string> name, expires_in, scope;
};
BOOST_DESCRIBE_STRUCT(tokenInput, (), (name, expires_in, scope))

}  // namespace

api::ApiToken tokenJSON(const Token& t) {
  api::ApiToken j;
  j.created_at = t.CreatedAt;
  if (t.ExpiresAt) j.expires_at = api::Time(*t.ExpiresAt);
  j.id = t.ID;
  if (t.LastUsedAt) j.last_used_at = api::Time(*t.LastUsedAt);
  j.name = t.Name;
  j.scope = t.Scope;
  return j;
}

// Looks the lifetime up by key: "90" gives an expiry of now + 2160 hours, while "never" has 0 days
// and leaves ExpiresAt empty. A blank name becomes "API token" instead of failing.
Result<Token> CreateToken(db::Tx& tx, std::string_view name, std::string_view expiresIn, std::string_view scope) {
  Time now = tx.Now();
  std::string n = Squish(name);
  if (n.empty()) n = "API token";
  valid::Errors errs;
  if (RuneCount(n) > 50) errs.Add("name", "is too long (maximum is 50 characters)");
  const tokenLifetime* life = nullptr;
  for (const auto& l : kTokenLifetimes)
    if (l.key == expiresIn) life = &l;
  if (!life) errs.Add("expires_in", "is not included in the list");
  if (scope != "full" && scope != "read") errs.Add("scope", "is not included in the list");
  // Returns the collected errors together. Past this point life isn't null, which the expiry step
  // relies on.
  TRY(errs.Err());
  Token t;
  t.Plain = newTokenText();
  t.Name = n;
  t.Scope = std::string(scope);
  t.Kind = "api";
  t.CreatedAt = now;
  if (life->days) t.ExpiresAt = now + std::chrono::hours(24 * life->days);
  // The statement doesn't name kind, so the column's default has to agree with the "api" set on t;
  // listing and revoking filter on it.
  auto res = TRY(tx.Exec(
      "INSERT INTO api_tokens (name, scope, token_digest, expires_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
      t.Name, t.Scope, blob(digest(t.Plain)), t.ExpiresAt, now, now));
  t.ID = res.lastInsertId;
  return t;
}

// Outside desktop mode, refuses with an error on "password" while setup is both open and existing.
// Runs in the caller's transaction, so the check and the insert see the same state.
Status Service::TokensAllowed(db::Tx& tx) {
  if (desktopMode()) return {};
  auto [open, exists] = TRY(SetupOpen(tx));
  if (open && exists) {
    valid::Errors errs;
    errs.Add("password", "isn't set yet");
    return errs.Err();
  }
  return {};
}

Result<Token> CreateRemoteToken(db::Tx& tx, std::string_view name) {
  Time now = tx.Now();
  Token t;
  t.Plain = newTokenText();
  t.Name = std::string(name);
  t.Scope = "full";
  t.Kind = "remote";
  t.CreatedAt = now;
  auto res = TRY(tx.Exec(
      "INSERT INTO api_tokens (name, scope, kind, token_digest, created_at, updated_at) VALUES (?, 'full', 'remote', ?, ?, ?)",
      t.Name, blob(digest(t.Plain)), now, now));
  t.ID = res.lastInsertId;
  return t;
}

// An id that is unknown or of another kind changes no row and still counts as success.
Status RenameRemoteToken(db::Tx& tx, std::int64_t id, std::string_view name) {
  TRY(tx.Exec("UPDATE api_tokens SET name = ?, updated_at = ? WHERE id = ? AND kind = 'remote'", name, tx.Now(), id));
  return {};
}

// The revoked_at IS NULL condition keeps the first revocation time, so a repeated call changes
// nothing and succeeds.
Status RevokeRemoteToken(db::Tx& tx, std::int64_t id) {
  TRY(tx.Exec("UPDATE api_tokens SET revoked_at = ?, updated_at = ? WHERE id = ? AND kind = 'remote' AND revoked_at IS NULL",
              tx.Now(), tx.Now(), id));
  return {};
}

// Remembers the last text and its digest per thread, so repeated requests with one token skip the
// hashing. The reference points into that memory: a later call on the same thread with another
// text overwrites it.
const std::string& tokenDigest(std::string_view text) {
  thread_local std::string last, lastDigest;
  if (lastDigest.empty() || !equal(text, last)) {
    lastDigest = digest(text);
    last.assign(text);
  }
  return lastDigest;
}

// Malformed and unknown texts get the same message. A failed database read or write is returned as
// its own error, not as a refusal.
Result<Token> tokenFor(const http::Request& r, std::string_view text, db::DB& db) {
  if (text.size() < 3 || !text.starts_with("vw_")) return Fail(refused("This token isn't valid."));
  const std::string& d = tokenDigest(text);
  auto found = TRY(cachedToken(db, d, [&]() -> Result<std::optional<Token>> {
    std::optional<Token> row;
    TRY(db.Read(r.ctx, [&](db::Tx& tx) -> Status {
      static const std::string sql = fmt::format("SELECT {} FROM api_tokens WHERE token_digest = ?", kTokenColumns);
      auto rows = TRY(tx.Query(sql, blob(d)));
      if (!TRY(rows.Next())) return {};
      Token t;
      TRY(scanToken(rows, t));
      row = std::move(t);
      return {};
    }));
    return row;
  }));
  if (!found) return Fail(refused("This token isn't valid."));
  Time now = db.Now();
  Token& t = *found;
  if (t.RevokedAt) return Fail(refused("This token has been revoked."));
  // A token is already expired at the exact moment of ExpiresAt.
  if (t.ExpiresAt && !(*t.ExpiresAt > now)) return Fail(refused("This token has expired."));
  std::int64_t remote = RemoteToken(r.ctx);
  // With remote = 7, token 7 alone gets past these two checks, whatever its kind. With remote = 0,
  // "remote" tokens are refused and the others pass.
  if (t.Kind == "remote" && remote != t.ID)
    return Fail(refused("This token only works through Velmo Remote, from its own device."));
  if (remote != 0 && remote != t.ID) return Fail(refused("Through Velmo Remote, use this device's own token."));
  // Writes the time of use just when it is missing or at least kTokenUseStep old, to spare a write
  // on each request.
  if (!t.LastUsedAt || *t.LastUsedAt <= now - kTokenUseStep) {
    t.LastUsedAt = now;
    TRY(db.Write(r.ctx, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec("UPDATE api_tokens SET last_used_at = ? WHERE id = ?", now, t.ID));
      return {};
    }));
  }
  return t;
}

void Handlers::ListApiTokens(http::ResponseWriter& w, http::Request& r) {
  std::vector<api::ApiToken> list;
  Status st = S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
    // Expired tokens stay in the list, as the filter looks at revocation alone. The id settles the
    // order of rows created at the same time.
    auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM api_tokens WHERE revoked_at IS NULL AND kind = 'api' "
                                         "ORDER BY created_at DESC, id DESC",
                                         kTokenColumns)));
    while (TRY(rows.Next())) {
      Token t;
      TRY(scanToken(rows, t));
      list.push_back(tokenJSON(t));
    }
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, api::Single<std::vector<api::ApiToken>>{std::move(list)});
}

void Handlers::CreateApiToken(http::ResponseWriter& w, http::Request& r) {
  tokenInput in;
  if (auto st = api::Decode(r, "api_token", in); !st) return api::Fail(w, r, st.error());
  // A field that is absent or null takes the default. An empty string counts as given and fails
  // validation in CreateToken.
  std::string expires = in.expires_in.Set && !in.expires_in.Null ? in.expires_in.Value : "never";
  std::string scope = in.scope.Set && !in.scope.Null ? in.scope.Value : "full";
  Token t;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(S->TokensAllowed(tx));
    t = TRY(CreateToken(tx, in.name.Value, expires, scope));
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  api::ApiToken j = tokenJSON(t);
  api::ApiTokenCreated out{j.created_at, j.expires_at, j.id, j.last_used_at, j.name, t.Scope, t.Plain};
  api::JSON(w, 201, api::Single<api::ApiTokenCreated>{std::move(out)});
}

void Handlers::RevokeApiToken(http::ResponseWriter& w, http::Request& r, std::int64_t id) {
  std::int64_t changed = 0;
  Status st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    auto res = TRY(tx.Exec(
        "UPDATE api_tokens SET revoked_at = ?, updated_at = ? WHERE id = ? AND kind = 'api' AND revoked_at IS NULL",
        tx.Now(), tx.Now(), id));
    changed = res.rowsAffected;
    return {};
  });
  if (!st) return api::Fail(w, r, st.error());
  // No row changes for an unknown id, a "remote" token or one already revoked, and all three
  // answer 404.
  if (changed == 0) return api::Fail(w, r, api::NotFound());
  w.WriteHeader(204);
}

}  // namespace velmo::auth
