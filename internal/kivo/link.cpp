// The stored account link: loading and writing its row, the rotation of
// its refresh token, the access token in memory, rechecks and disconnecting.
#include <unistd.h>

#include "api/errors.hpp"
#include "api/json.hpp"
#include "base/encoding.hpp"
#include "base/version.hpp"
#include "kivo/kivo.hpp"
#include "secret/secret.hpp"

namespace velmo::kivo {

namespace {

// save gives each label to Seal and load gives the same one to Open, so a column's label has to
// match on both sides.
constexpr std::string_view kRefreshLabel = "kivo_state.refresh_token";
constexpr std::string_view kNextLabel = "kivo_state.next_refresh_token";
constexpr std::string_view kKeyLabel = "kivo_state.private_key";

// The first `n` bytes of s, without a character the cut would break.
std::string cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // The loop steps back from byte n while it stands on a UTF-8 continuation byte. With "aé" (61 C3
  // A9) and n = 2, byte 2 is A9, so i drops to 1 and the result is "a".
  std::size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return std::string(s.substr(0, i));
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8Len(s, i);
    // A zero length marks a bad sequence; returning here also keeps the loop from standing still
    // at i.
    if (!n) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> nul(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

}  // namespace

Service::Service(db::DB* db, const secret::Sealer* sealer, log::Logger log, std::string accountURL)
    : DB(db), Sealer(sealer), Log(std::move(log)), Client(accountURL, "Velmo/" + std::string(BuildVersion())) {
  AccountURL = Client.BaseURL + "/connect";
  Hostname = []() -> Result<std::string> {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return Fail("no host name");
    return std::string(buf);
  };
}

// Takes no lock itself, nor do save, refresh and accessToken: their callers here hold mu_, so that
// two token rotations can't overlap.
Result<Row> Service::load(const Context& ctx) {
  Row r;
  bool found = false;
  std::optional<std::string> name, id, refresh, next, key, email, error;
  std::optional<std::int64_t> asked, checked;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    auto rows = TRY(tx.Query("SELECT state, install_name, install_id, refresh_token, next_refresh_token, private_key, "
                             "asked_at, account_email, error, checked_at FROM kivo_state WHERE id = 1"));
    if (!TRY(rows.Next())) return {};
    found = true;
    return rows.Scan(r.State, name, id, refresh, next, key, asked, email, error, checked);
  }));
  if (!found) return Row{};
  r.InstallName = name.value_or(""), r.InstallID = id.value_or(""), r.Email = email.value_or("");
  r.Error = error.value_or("");
  r.AskedAt = msTime(asked.value_or(0), asked.has_value());
  r.CheckedAt = msTime(checked.value_or(0), checked.has_value());
  bool ok = true;
  auto open = [&](const std::optional<std::string>& sealed, std::string_view label, std::string& into) {
    if (!sealed) return;
    if (auto plain = Sealer->Open(*sealed, label)) into = *plain;
    else ok = false;
  };
  open(refresh, kRefreshLabel, r.Refresh);
  open(next, kNextLabel, r.Next);
  open(key, kKeyLabel, r.PrivateKey);
  if (!ok) {
    // One unreadable secret spoils the set. A connected row then reads as a default Row; in
    // another state only the secrets are dropped, and the state and error stay. The stored row
    // isn't changed here.
    if (r.State == "connected") return Row{};
    r.Refresh.clear(), r.Next.clear(), r.PrivateKey.clear();
  }
  return r;
}

velmo::Status Service::save(const Context& ctx, const Row& r) {
  auto seal = [&](const std::string& plain, std::string_view label) -> std::optional<std::string> {
    if (plain.empty()) return std::nullopt;
    return Sealer->Seal(plain, label);
  };
  // The write goes on even when the caller's request is cancelled, since a rotation the service
  // has already accepted would otherwise be missing from the row.
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> velmo::Status {
    TRY(tx.Exec("INSERT INTO kivo_state (id, state, install_name, install_id, refresh_token, next_refresh_token, "
                "private_key, asked_at, account_email, error, checked_at, updated_at) "
                "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (id) DO UPDATE SET "
                "state = ?1, install_name = ?2, install_id = ?3, refresh_token = ?4, next_refresh_token = ?5, "
                "private_key = ?6, asked_at = ?7, account_email = ?8, error = ?9, checked_at = ?10, updated_at = ?11",
                r.State, nul(r.InstallName), nul(r.InstallID), seal(r.Refresh, kRefreshLabel),
                seal(r.Next, kNextLabel), seal(r.PrivateKey, kKeyLabel), r.AskedAt, nul(r.Email),
                nul(r.Error), r.CheckedAt, tx.Now()));
    return {};
  });
}

void Service::logFailure(const velmo::Error& err, std::string_view request) const {
  Log.Warn("Velmo Kivo: the account service didn't answer as expected", {{"request", request}, {"err", err.Text()}});
}

velmo::Error Service::failure(const velmo::Error& err, std::string_view request, std::string_view message) const {
  logFailure(err, request);
  auto* se = AsServiceError(err);
  bool answered = se && Answered(err);
  return api::Error{.Status = 502,
                    .Code = "kivo_unreachable",
                    .Message = answered ? std::string(message)
                                        : "Velmo couldn't reach Velmo Kivo. Check your internet connection, then try again."};
}

// Offers the replacement token, Next, along with the current one. Returns true when the service
// settled the matter by a grant or a 401, false when the row keeps its tokens for another try, and
// an error when saving or deriving the public key fails.
Result<bool> Service::refresh(const Context& ctx, Row& row) {
  bool made = false;
  if (row.Next.empty()) row.Next = NewRefreshToken(), made = true;
  if (row.PrivateKey.empty()) row.PrivateKey = NewKeyPair(), made = true;
  // A new token or key must be stored before it is sent. If the answer is lost or the program
  // stops, the next call loads the same Next and offers it again instead of making up another.
  if (made) TRY(save(ctx, row));
  auto pub = TRY(PublicKey(row.PrivateKey));
  auto grant = Client.Token(ctx, row.Refresh, row.Next, pub);
  std::optional<velmo::Error> err;
  // A grant without an access token counts as a failure, so the stored tokens aren't moved on for
  // it.
  if (!grant) err = grant.error();
  else if (grant->Access.Token.empty()) err = velmo::Error::New("the token answer has no access token");
  Time now = DB->Now();
  row.AskedAt = now;
  bool answered = false;
  if (!err) {
    row.Refresh = row.Next;
    row.Next.clear();
    row.State = "connected";
    row.InstallID = cut(grant->InstallID, 100);
    row.Email = cut(grant->Email, 320);
    row.Error.clear();
    row.CheckedAt = now;
    access_ = grant->Access;
    answered = true;
  } else if (auto* se = AsServiceError(*err); se && se->Status == 401) {
    Log.Info("Velmo Kivo: the account service disconnected this install", {{"code", se->Code}});
    // A 401 ends the link: starting from a default Row drops both tokens, the private key and the
    // account details.
    Row gone;
    gone.State = se->Code == "moved" ? "moved" : se->Code == "copied" ? "copied" : "not_connected";
    gone.AskedAt = now, gone.CheckedAt = now;
    row = gone;
    access_.reset();
    answered = true;
  } else {
    logFailure(*err, "token");
    // The state stays "connected" and Next stays set, so after a 500 or a network fault the same
    // pair is sent next time.
    row.Error = "unreachable";
  }
  TRY(save(ctx, row));
  return answered;
}

Result<std::string> Service::accessToken(const Context& ctx, Row& row) {
  // A token needs more than 120 seconds left to be handed out: with 121 it is reused, with 120 it
  // is refreshed.
  if (access_ && access_->ExpiresAt.t - DB->Now() > std::chrono::seconds(120)) return access_->Token;
  if (row.State == "connected") {
    bool answered = TRY(refresh(ctx, row));
    if (!answered) return Fail(ErrUnreachable());
    if (row.State == "connected" && access_) return access_->Token;
  }
  return Fail(ErrNotConnected());
}

Result<std::string> Service::token(const Context& ctx, Duration minimum) {
  std::lock_guard l(mu_);
  Row row = TRY(load(ctx));
  if (row.State != "connected") return Fail(ErrNotConnected());
  // Dropping the cached token makes accessToken fetch another. With a minimum of 600 seconds and
  // 300 left it goes; a minimum below 120 changes nothing, as accessToken's own margin is wider.
  if (minimum > Duration::zero() && access_ && access_->ExpiresAt.t - DB->Now() <= minimum) access_.reset();
  return accessToken(ctx, row);
}

void Service::Refused(const std::string& token) {
  std::lock_guard l(mu_);
  // Compared so that a late refusal of an old token doesn't throw away a newer one fetched
  // meanwhile.
  if (access_ && access_->Token == token) access_.reset();
}

void Service::Forget() {
  std::lock_guard l(mu_);
  access_.reset();
}

kivo::Status Service::status(const Row& r) const {
  kivo::Status s;
  s.State = r.State;
  s.Error = r.Error;
  s.CheckedAt = r.CheckedAt;
  s.AccountURL = AccountURL;
  // Availability follows the state alone, so a connected install whose last recheck failed is
  // still available and carries the error beside it.
  if (r.State == "connected") {
    s.Available = true;
    s.InstallName = r.InstallName;
    s.AccountEmail = r.Email;
  }
  return s;
}

Result<kivo::Status> Service::Get(const Context& ctx) {
  std::lock_guard l(mu_);
  Row row = TRY(load(ctx));
  if (row.State == "connected") {
    Time now = DB->Now();
    bool fresh = row.CheckedAt && now - *row.CheckedAt <= std::chrono::hours(1);
    // AskedAt also moves on failed attempts, which spaces out the retries. Checked two hours ago
    // and asked 30 seconds ago, the row is returned as it is; asked 90 seconds ago, it is
    // refreshed first.
    bool due = !fresh && (!row.AskedAt || now - *row.AskedAt >= std::chrono::seconds(60));
    if (due) TRY(refresh(ctx, row));
  }
  return status(row);
}

Result<kivo::Status> Service::Disconnect(const Context& ctx) {
  std::lock_guard l(mu_);
  Row row = TRY(load(ctx));
  if (row.State == "connected") {
    // Getting a token may need a refresh, which can itself find the link gone; that case gives no
    // warning. No failure in here stops the local disconnect below.
    auto told = [&]() -> velmo::Status {
      auto tok = TRY(accessToken(ctx, row));
      return Client.Disconnect(ctx, tok);
    }();
    if (!told && !told.error().Is(ErrNotConnected()))
      Log.Warn("Velmo Kivo: couldn't tell the account service this install disconnected; it's forgotten here",
               {{"err", told.error().Text()}});
  }
  access_.reset();
  Row gone;
  TRY(save(ctx, gone));
  return status(gone);
}

Result<Row> Service::connectedRow(const Context& ctx) {
  Row row;
  {
    // The lock covers only the load; callers work on their own copy of the row, so key work
    // doesn't hold up a token refresh.
    std::lock_guard l(mu_);
    row = TRY(load(ctx));
  }
  if (row.State != "connected" || row.PrivateKey.empty()) return Fail(ErrNotConnected());
  return row;
}

Result<std::string> Service::KeyID(const Context& ctx) {
  auto row = TRY(connectedRow(ctx));
  return kivo::KeyID(TRY(PublicKey(row.PrivateKey)));
}

Result<std::string> Service::Open(const Context& ctx, std::string_view info, std::string_view sealed) {
  auto row = TRY(connectedRow(ctx));
  return kivo::Open(row.PrivateKey, info, sealed);
}

std::string Service::installName() const {
  std::string name;
  if (Hostname)
    if (auto h = Hostname()) name = *h;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!name.empty() && ws(name.back())) name.pop_back();
  while (!name.empty() && ws(name.front())) name.erase(0, 1);
  // The suffix is six bytes: "studio.local" (12) becomes "studio", giving "Velmo on studio". A
  // bare ".local" becomes empty and falls back to "Velmo".
  if (name.size() > 5 && name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty() || !validUTF8(name)) return "Velmo";
  return cut("Velmo on " + name, 100);
}

std::string StatusJSON(const kivo::Status& s) {
  std::string out;
  api::json::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("data"), w.BeginObject();
  w.KeyLiteral("account");
  // The same keys are written in every state, with null standing for an absent account.
  if (s.Available) {
    w.BeginObject();
    w.KeyLiteral("email"), w.String(s.AccountEmail.value_or(""));
    w.EndObject();
  } else {
    w.Null();
  }
  w.KeyLiteral("account_url"), w.String(s.AccountURL);
  w.KeyLiteral("available"), w.Bool(s.Available);
  w.KeyLiteral("checked_at");
  if (s.CheckedAt) w.String(FormatISO(*s.CheckedAt));
  else w.Null();
  w.KeyLiteral("error");
  if (s.Error.empty()) w.Null();
  else w.String(s.Error);
  w.KeyLiteral("install_name");
  if (s.InstallName.empty()) w.Null();
  else w.String(s.InstallName);
  w.KeyLiteral("state"), w.String(s.State);
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace velmo::kivo
