// The owner's side: the forwarding and send API state rows, the operations
// that read and change them at the service, and their failures.
#include <boost/json.hpp>

#include "api/errors.hpp"
#include "api/json.hpp"
#include "kivo/wire.hpp"
#include "sendto/handlers.hpp"
#include "sendto/sendto.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"

namespace velmo::sendto {

namespace {

namespace json = boost::json;

// A zero time becomes the empty string, and readTokens leaves a time unset when it reads one back.
std::string rfc(const kivo::ServiceTime& t) { return t.zero() ? "" : FormatISO(t.t); }

// Time{} stands for a time that was never set. The row readers put it in for a NULL column, so
// NULL in the table comes out as null in the answer.
void time(api::json::Writer& w, Time t) {
  if (t == Time{}) w.Null();
  else w.String(FormatISO(t));
}
void text(api::json::Writer& w, const std::string& s) {
  if (s.empty()) w.Null();
  else w.String(s);
}

// The text kept in send_api_state.tokens. readTokens looks the fields up by these keys and
// RevokeToken's SQL matches on $.id, so a key renamed here has to be renamed there too.
std::string tokensJSON(const std::vector<Token>& tokens) {
  json::array a;
  for (const auto& t : tokens) {
    json::object o;
    o["id"] = t.ID;
    o["name"] = t.Name;
    o["ending"] = t.Ending;
    o["created_at"] = rfc(t.CreatedAt);
    // A token that was never used is stored as null, not as the empty string that rfc would give.
    if (t.LastUsedAt.zero()) o["last_used_at"] = nullptr;
    else o["last_used_at"] = rfc(t.LastUsedAt);
    a.push_back(std::move(o));
  }
  return json::serialize(a);
}

// Text that isn't a JSON array fails the whole read, but damage inside the array is tolerated: an
// element that isn't an object is skipped, a field that isn't found becomes empty, and a time that
// doesn't parse stays unset.
Result<std::vector<APIToken>> readTokens(const std::string& stored) {
  boost::system::error_code ec;
  auto v = json::parse(stored, ec);
  if (ec || !v.is_array()) return Fail("sendto: the stored tokens don't parse");
  std::vector<APIToken> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.as_object();
    APIToken t;
    t.ID = kivo::Str(o, "id").value_or("");
    t.Name = kivo::Str(o, "name").value_or("");
    t.Ending = kivo::Str(o, "ending").value_or("");
    if (auto c = kivo::Str(o, "created_at").value_or(""); !c.empty())
      if (auto p = ParseISO(c)) t.CreatedAt = *p;
    if (auto c = kivo::Str(o, "last_used_at").value_or(""); !c.empty())
      if (auto p = ParseISO(c)) t.LastUsedAt = *p;
    out.push_back(std::move(t));
  }
  return out;
}

// Counts the bytes that don't continue a UTF-8 character, which are those not of the form
// 10xxxxxx. "né" is the three bytes 6E C3 A9; A9 & C0 is 80, so it isn't counted and the result is
// 2.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

std::string lower(std::string s) {
  // The cast is needed because std::tolower is undefined for negative values, which a plain char
  // can hold for bytes above 7F.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A check of shape only: one @ with something before it, and a domain whose last dot has at least
// one character on each side.
bool isEmail(std::string_view s) {
  if (s.size() > 254) return false;
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (s.find_first_of(" \t<>()\",;") != std::string_view::npos) return false;
  // at is the last @, so a first @ anywhere else means there are two or more.
  if (s.find('@') != at) return false;
  auto domain = s.substr(at);
  auto dot = domain.rfind('.');
  return dot != std::string_view::npos && dot >= 2 && dot != domain.size() - 1;
}

// Keys are written in alphabetical order, here and in apiData. Each comma expression pairs a key
// with its one value, so a new field needs both halves.
std::string StateJSON(const State& s) {
  std::string out;
  api::json::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("data"), w.BeginObject();
  w.KeyLiteral("address"), text(w, s.Address);
  w.KeyLiteral("available"), w.Bool(s.Available);
  w.KeyLiteral("checked_at"), time(w, s.CheckedAt);
  w.KeyLiteral("collected_at"), time(w, s.CollectedAt);
  w.KeyLiteral("error"), text(w, s.Error);
  w.KeyLiteral("lost"), w.Int(s.Lost);
  w.KeyLiteral("senders"), w.BeginObject();
  w.KeyLiteral("addresses"), w.BeginArray();
  for (const auto& a : s.Senders.Addresses) w.String(a);
  w.EndArray();
  w.KeyLiteral("anyone"), w.Bool(s.Senders.Anyone);
  w.EndObject();
  w.KeyLiteral("unavailable_reason"), text(w, s.Reason);
  w.KeyLiteral("unreadable"), w.Int(s.Unreadable);
  w.KeyLiteral("waiting"), w.Int(s.Waiting);
  w.EndObject();
  w.EndObject();
  return out;
}

// Writes only the object, so the caller must have written its key just before. APIStateJSON and
// MadeTokenJSON share it, which keeps the state the same in both answers.
static void apiData(api::json::Writer& w, const APIState& s) {
  w.BeginObject();
  w.KeyLiteral("available"), w.Bool(s.Available);
  w.KeyLiteral("checked_at"), time(w, s.CheckedAt);
  w.KeyLiteral("collected_at"), time(w, s.CollectedAt);
  w.KeyLiteral("error"), text(w, s.Error);
  w.KeyLiteral("expired"), w.Int(s.Expired);
  w.KeyLiteral("lost"), w.Int(s.Lost);
  w.KeyLiteral("skipped"), w.Int(s.Skipped);
  w.KeyLiteral("tokens"), w.BeginArray();
  for (const auto& t : s.Tokens) {
    w.BeginObject();
    w.KeyLiteral("created_at"), time(w, t.CreatedAt);
    w.KeyLiteral("ending"), w.String(t.Ending);
    w.KeyLiteral("id"), w.String(t.ID);
    // An unset optional turns into Time{}, which time writes as null.
    w.KeyLiteral("last_used_at"), time(w, t.LastUsedAt.value_or(Time{}));
    w.KeyLiteral("name"), w.String(t.Name);
    w.EndObject();
  }
  w.EndArray();
  w.KeyLiteral("unavailable_reason"), text(w, s.Reason);
  w.KeyLiteral("url"), text(w, s.URL);
  w.KeyLiteral("waiting"), w.Int(s.Waiting);
  w.EndObject();
}

std::string APIStateJSON(const APIState& s) {
  std::string out;
  api::json::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("data"), apiData(w, s);
  w.EndObject();
  return out;
}

// The secret stands beside the state, not in it. tokensJSON doesn't store it, so a later GetAPI
// has no way to show it again.
std::string MadeTokenJSON(const APIState& s, const std::string& id, const std::string& secret) {
  std::string out;
  api::json::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("data"), apiData(w, s);
  w.KeyLiteral("id"), w.String(id);
  w.KeyLiteral("token"), w.String(secret);
  w.EndObject();
  return out;
}

// ---- rows ----

Result<State> Service::state(const Context& ctx, const kivo::Status& st) {
  State s;
  // Availability comes from the link's status and never from the row, so a stored row can't claim
  // a connection that has ended.
  s.Available = st.Available;
  s.Reason = st.Available ? "" : "not_connected";
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto rows = TRY(tx.Query("SELECT address, senders_anyone, senders, waiting, error, checked_at, collected_at, lost, "
                             "unreadable FROM forwarding_state WHERE id = 1"));
    // Having no row yet is not a failure: the answer then carries the availability set above and
    // defaults for the rest.
    if (!TRY(rows.Next())) return {};
    std::optional<std::string> address, error;
    std::string senders;
    std::optional<std::int64_t> checked, collected;
    TRY(rows.Scan(address, s.Senders.Anyone, senders, s.Waiting, error, checked, collected, s.Lost, s.Unreadable));
    s.Address = address.value_or(""), s.Error = error.value_or("");
    // has_value keeps a NULL column apart from a stored 0. A missing time ends up as Time{}.
    s.CheckedAt = kivo::msTime(checked.value_or(0), checked.has_value()).value_or(Time{});
    s.CollectedAt = kivo::msTime(collected.value_or(0), collected.has_value()).value_or(Time{});
    boost::system::error_code ec;
    auto v = json::parse(senders, ec);
    // This fails the whole read, while a single entry that isn't a string is just left out below.
    if (ec || !v.is_array()) return Fail("sendto: the stored senders don't parse");
    for (const auto& e : v.as_array())
      if (e.is_string()) s.Senders.Addresses.emplace_back(e.as_string());
    return {};
  }));
  return s;
}

// Works as state does, on the send_api_state row. Token text that doesn't parse fails the read, so
// the caller gets an error and not an empty token list.
Result<APIState> Service::apiState(const Context& ctx, const kivo::Status& st) {
  APIState s;
  s.Available = st.Available;
  s.Reason = st.Available ? "" : "not_connected";
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    auto rows = TRY(tx.Query("SELECT url, tokens, waiting, error, checked_at, collected_at, skipped, lost, expired "
                             "FROM send_api_state WHERE id = 1"));
    if (!TRY(rows.Next())) return {};
    std::optional<std::string> url, error;
    std::string tokens;
    std::optional<std::int64_t> checked, collected;
    TRY(rows.Scan(url, tokens, s.Waiting, error, checked, collected, s.Skipped, s.Lost, s.Expired));
    s.URL = url.value_or(""), s.Error = error.value_or("");
    s.CheckedAt = kivo::msTime(checked.value_or(0), checked.has_value()).value_or(Time{});
    s.CollectedAt = kivo::msTime(collected.value_or(0), collected.has_value()).value_or(Time{});
    s.Tokens = TRY(readTokens(tokens));
    return {};
  }));
  return s;
}

// Stores what the service just said about the mailbox in row 1. Get and change both end their
// service calls here, and state reads the row back.
Status Service::saw(const Context& ctx, const sendto::Mailbox& m) {
  json::array senders;
  for (const auto& a : m.Senders.Addresses) senders.emplace_back(a);
  std::optional<std::string> address;
  // A missing address and an empty one are both stored as NULL.
  if (m.Address && !m.Address->empty()) address = m.Address;
  // The service has already answered by now, so the write goes on even if the request is
  // cancelled; otherwise the row would lag behind what the service did.
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    // The insert makes sure that row 1 exists, because the update below would silently change
    // nothing without it. An existing row is left alone.
    TRY(tx.Exec("INSERT INTO forwarding_state (id, updated_at) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", tx.Now()));
    // Only the columns a mailbox answer covers are set: collected_at, lost and unreadable keep
    // their values. A good answer clears the last error, and a negative waiting count is stored as
    // 0.
    TRY(tx.Exec("UPDATE forwarding_state SET address = ?, senders_anyone = ?, senders = ?, waiting = ?, error = NULL, "
                "checked_at = ?, updated_at = ? WHERE id = 1",
                address, m.Senders.Anyone, json::serialize(senders), std::max(m.Waiting, 0), tx.Now(), tx.Now()));
    return {};
  });
}

// The counterpart of saw for the send API. The token list is replaced as a whole, so a token the
// service no longer lists disappears here too; collected_at, skipped, lost and expired are kept.
Status Service::sawToken(const Context& ctx, const sendto::APITokens& t) {
  std::optional<std::string> url;
  if (!t.URL.empty()) url = t.URL;
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO send_api_state (id, updated_at) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", tx.Now()));
    TRY(tx.Exec("UPDATE send_api_state SET url = ?, tokens = ?, waiting = ?, error = NULL, checked_at = ?, "
                "updated_at = ? WHERE id = 1",
                url, tokensJSON(t.Tokens), std::max(t.Waiting.API, 0), tx.Now(), tx.Now()));
    return {};
  });
}

// Turns a failure into what the API answers, with the first match winning. The request name picks
// the wording of the rate limit and is passed on to unreachable, so callers must use the exact
// names compared here. A 429 for another request, such as "senders", falls through to the 502.
Error Service::apiError(const Context& ctx, const Error& err, std::string_view request) {
  if (auto* a = AsAddError(err)) {
    // The cause goes to the log only; the caller gets a general message.
    Log.Warn("Velmo Kivo: couldn't add an item sent to Velmo", {{"err", a->Cause.Text()}});
    return api::Error{500, "internal_error", "Velmo couldn't add something sent to it. It will try again in a few minutes."};
  }
  if (auto* se = AsServiceError(err); se && se->Status == 429 && (request == "address" || request == "token")) {
    api::Error e{429, "rate_limited",
                 request == "address" ? "You can get up to 5 new addresses a day. Please try again tomorrow."
                                      : "You can make up to 10 tokens a day. Please try again tomorrow."};
    if (!se->RetryAfter.empty()) e.Header.Set("Retry-After", se->RetryAfter);
    return e;
  }
  // Cancellation, a passed deadline and validation errors go back unchanged, before anything can
  // report them as a connection problem.
  if (err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()) || err.As<valid::Error>()) return err;
  if (err.Is(kivo::ErrNotConnected()))
    return api::Error{409, "conflict", "Connect Velmo Kivo before changing what is sent to Velmo."};
  // The result is ignored here because the answer is 502 either way. Get and GetAPI use it to
  // decide whether they may fall back on the stored row.
  unreachable(ctx, err, request);
  return api::Error{502, "kivo_unreachable",
                    "Velmo couldn't reach Velmo Kivo just now. Check your internet connection, then try again."};
}

// ---- operations ----

Result<State> Service::Get(const Context& ctx) {
  // Without an available link the service isn't asked at all, and the stored row is the answer.
  auto link = TRY(Kivo->Get(ctx));
  if (link.Available) {
    auto st = withToken(ctx, false, [&](const std::string& tok) -> Status {
      auto m = TRY(Client->Mailbox(ctx, tok));
      // A mailbox without an address leads to a second call for one. The last argument is false
      // here and true in Replace.
      if (!m.Address) m = TRY(Client->Address(ctx, tok, false));
      return saw(ctx, m);
    });
    // If unreachable returns true the failure is dropped and the last stored state is answered;
    // otherwise the error goes to the caller.
    if (!st && !unreachable(ctx, st.error(), "mailbox")) return Fail(st.error());
  }
  return state(ctx, link);
}

// The shared path of the mailbox changes: run the call with a token, store the mailbox it returns,
// map a failure with apiError, then answer through Get. As Get asks the service again while the
// link is available, the answer isn't just an echo of the change.
Result<State> Service::change(const Context& ctx, std::string_view request,
                              const std::function<Result<sendto::Mailbox>(const std::string&)>& call) {
  auto st = withToken(ctx, false, [&](const std::string& tok) -> Status {
    auto m = TRY(call(tok));
    return saw(ctx, m);
  });
  if (!st) return Fail(apiError(ctx, st.error(), request));
  return Get(ctx);
}

// The name "address" selects the message about the daily limit on new addresses in apiError.
Result<State> Service::Replace(const Context& ctx) {
  return change(ctx, "address", [&](const std::string& tok) { return Client->Address(ctx, tok, true); });
}

// Cleans and checks the whole list before the service is called, so a list with a bad entry
// changes nothing. The order of first appearance is kept.
Result<State> Service::SetSenders(const Context& ctx, bool anyone, const std::vector<std::string>& addresses) {
  valid::Errors errs;
  std::vector<std::string> clean;
  for (const auto& a : addresses) {
    std::string t = lower(text::Squish(a));
    if (t.empty() || std::find(clean.begin(), clean.end(), t) != clean.end()) continue;
    if (!isEmail(t)) errs.Add("addresses", "must be email addresses, like ann@example.com");
    // An invalid entry is added as well, so that a list holding only bad addresses isn't also
    // reported as empty.
    clean.push_back(t);
  }
  // 20 addresses pass and 21 fail. An empty list is allowed only when anyone may forward.
  if (clean.size() > 20) errs.Add("addresses", "can have at most 20 addresses");
  else if (!anyone && clean.empty()) errs.Add("addresses", "need at least one address, unless anyone may forward");
  TRY(errs.Err());
  Senders s{anyone, clean};
  return change(ctx, "senders", [&](const std::string& tok) { return Client->SetSenders(ctx, tok, s); });
}

// Both checks test for a missing connection before they call apiError, whose own message speaks of
// changing what is sent, not of collecting.
static Error notConnectedForCheck() {
  return api::Error{409, "conflict", "Connect Velmo Kivo before collecting forwarded emails."};
}

// Collects first and reads the state afterwards, so the counts in the answer include this run.
Result<State> Service::Check(const Context& ctx) {
  if (auto st = Collect(ctx); !st) {
    if (st.error().Is(kivo::ErrNotConnected())) return Fail(notConnectedForCheck());
    return Fail(apiError(ctx, st.error(), "collect"));
  }
  return Get(ctx);
}

// Runs the same Collect as Check; only the state it answers with differs.
Result<APIState> Service::CheckAPI(const Context& ctx) {
  if (auto st = Collect(ctx); !st) {
    if (st.error().Is(kivo::ErrNotConnected())) return Fail(notConnectedForCheck());
    return Fail(apiError(ctx, st.error(), "collect"));
  }
  return GetAPI(ctx);
}

// Clears the counts of lost and unreadable items and leaves the rest of the row alone. It answers
// from the stored row without asking the service, and a missing row is fine, since its counts
// would be defaults anyway.
Result<State> Service::Dismiss(const Context& ctx) {
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE forwarding_state SET lost = 0, unreadable = 0, updated_at = ? WHERE id = 1", tx.Now()));
    return {};
  }));
  auto link = TRY(Kivo->Get(ctx));
  return state(ctx, link);
}

// Unlike Dismiss, this creates the row if there is none. waiting, error and tokens are untouched.
Result<APIState> Service::DismissAPI(const Context& ctx) {
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO send_api_state (id, updated_at) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", tx.Now()));
    TRY(tx.Exec("UPDATE send_api_state SET skipped = 0, lost = 0, expired = 0, updated_at = ? WHERE id = 1", tx.Now()));
    return {};
  }));
  auto link = TRY(Kivo->Get(ctx));
  return apiState(ctx, link);
}

Result<APIState> Service::GetAPI(const Context& ctx) {
  auto link = TRY(Kivo->Get(ctx));
  if (link.Available) {
    auto st = withToken(ctx, false, [&](const std::string& tok) -> Status {
      auto t = Client->APITokens(ctx, tok);
      if (!t) {
        // A 404 counts as success but stores nothing, so the row stays as it was.
        if (isStatus(t.error(), {404})) return {};
        return Fail(t.error());
      }
      return sawToken(ctx, *t);
    });
    if (!st && !unreachable(ctx, st.error(), "api token")) return Fail(st.error());
  }
  return apiState(ctx, link);
}

// The result holds the state, the secret and the id, in that order. MadeTokenJSON takes the id
// before the secret, and as both are strings the compiler won't notice a swap.
Result<std::tuple<APIState, std::string, std::string>> Service::MakeToken(const Context& ctx, const std::string& raw) {
  std::string name = text::Squish(raw);
  valid::Errors errs;
  if (name.empty()) errs.Add("name", "can't be blank");
  else if (name.find('\0') != std::string::npos) errs.Add("name", "can't contain a null character");
  else if (codePoints(name) > 50) errs.Add("name", "is too long (maximum is 50 characters)");
  TRY(errs.Err());
  std::string secret, id;
  auto st = withToken(ctx, false, [&](const std::string& tok) -> Status {
    auto t = TRY(Client->MakeAPIToken(ctx, tok, name));
    // A token without its secret is of no use to the owner, so this is treated as a failure.
    if (!t.Made || t.New.empty()) return Fail("the service made a token but didn't give it");
    // Copied out of the lambda because the secret is needed after it returns, and sawToken doesn't
    // store it.
    secret = t.New, id = t.Made->ID;
    return sawToken(ctx, t);
  });
  if (!st) {
    auto* se = AsServiceError(st.error());
    valid::Errors named;
    // Tested before the general 422, so that a taken name keeps its own message even when it comes
    // with that status.
    if (se && se->Code == "name_taken") named.Add("name", "is already used by another token");
    else if (se && se->Status == 422) named.Add("name", "can't be used as a token's name");
    if (named.Any()) return Fail(named.Err().error());
    // Matched by code, ahead of apiError, which would give it a general answer.
    if (se && se->Code == "too_many_tokens")
      return Fail(api::Error{409, "too_many_tokens", "You can have up to 20 tokens. Revoke one you don't use, then try again."});
    return Fail(apiError(ctx, st.error(), "token"));
  }
  auto s = TRY(GetAPI(ctx));
  return std::tuple{std::move(s), secret, id};
}

Result<APIState> Service::RevokeToken(const Context& ctx, const std::string& id) {
  auto st = withToken(ctx, true, [&](const std::string& tok) -> Status {
    auto call = Client->RevokeAPIToken(ctx, tok, id);
    // A 404 means the service no longer has the token, so the stored copy is removed in that case
    // too. The call's own result is still returned below, and the caller then hears that the token
    // was already revoked.
    if (call || isStatus(call.error(), {404})) {
      TRY(DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
        TRY(tx.Exec("INSERT INTO send_api_state (id, updated_at) VALUES (1, ?) ON CONFLICT (id) DO NOTHING", tx.Now()));
        // Rebuilds the array without the one token: a, b, c with b revoked becomes a, c.
        // json(value) puts each element back as an object and not as a quoted string. IS NOT keeps
        // an element that has no id, where <> would give NULL and drop it.
        TRY(tx.Exec("UPDATE send_api_state SET tokens = (SELECT json_group_array(json(value)) FROM json_each(tokens) "
                    "WHERE json_extract(value, '$.id') IS NOT ?), updated_at = ? WHERE id = 1",
                    id, tx.Now()));
        return {};
      }));
    }
    return call;
  });
  if (!st) {
    if (isStatus(st.error(), {404})) return Fail(api::Error{404, "not_found", "That token was already revoked."});
    return Fail(apiError(ctx, st.error(), "token"));
  }
  // Asks the service for its list again if it can; otherwise the row trimmed above is the answer.
  return GetAPI(ctx);
}

}  // namespace velmo::sendto
