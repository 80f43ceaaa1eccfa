// Providers: the rows of ai_providers, their sealed keys, validation, and
// the record of each call's outcome.
#include <fmt/format.h>
#include <utf8proc.h>

#include <map>

#include "ai/internal.hpp"
#include "api/models/ai.gen.hpp"
#include "base/encoding.hpp"
#include "base/url.hpp"
#include "sync/sync.hpp"
#include "text/text.hpp"

namespace velmo::ai {

// A field without a label here falls back to valid::Humanize. The map's views point at string
// literals, so they stay valid for the life of the program.
std::string fieldNames(std::string_view field) {
  static const std::map<std::string_view, std::string_view> labels{
      {"api_key", "API key"},
      {"base_url", "URL"},
      {"identifier", "Model"},
      {"is_default", "Default"},
      {"ai_model_id", "Ai model"},
      {"ai_provider_id", "Provider"},
      {"max_output_tokens", "Max reply tokens"},
      {"reply_timeout_seconds", "Wait for an answer"},
  };
  if (auto it = labels.find(field); it != labels.end()) return std::string(it->second);
  return valid::Humanize(field);
}

namespace {

// The order must match the arguments of rows.Scan in scanProvider, since columns are matched by
// position.
constexpr std::string_view kProviderColumns =
    "id, name, kind, base_url, api_key, reply_timeout_seconds, last_succeeded_at, last_failed_at, last_error, "
    "created_at, updated_at";

// NULL in base_url or reply_timeout_seconds becomes an empty string or 0. A sealed key that can't
// be opened doesn't fail the row: the key stays empty and unreadable is set, so the provider can
// still be listed, edited and deleted.
Status scanProvider(const db::Rows& rows, const secret::Sealer& s, provider& p) {
  std::optional<std::string> base;
  std::optional<std::int64_t> timeout;
  TRY(rows.Scan(p.id, p.name, p.kind, base, p.sealed, timeout, p.lastSucceededAt, p.lastFailedAt, p.lastError,
                p.createdAt, p.updatedAt));
  p.baseURL = base.value_or("");
  p.replyTimeout = timeout.value_or(0);
  if (p.sealed) {
    if (auto k = s.Open(*p.sealed, kKeyLabel))
      p.key = std::move(*k);
    else
      p.unreadable = true;
  }
  return {};
}

// Three ids give "?, ?, ?" and three arguments, so the ids themselves stay out of the SQL text. No
// ids would give "IN ()"; the caller returns before that.
std::pair<std::string, std::vector<db::Arg>> inList(const std::vector<std::string>& ids) {
  std::string marks;
  std::vector<db::Arg> args;
  for (const auto& id : ids) {
    marks += marks.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  return {std::move(marks), std::move(args)};
}

// Every character graphic and none of them white space.
bool graphic(std::string_view s) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(p, left, &cp);
    // Invalid UTF-8 gives a negative count, which would move the pointer backwards if it were
    // used.
    if (n <= 0) return false;
    auto cat = utf8proc_category(cp);
    // Beyond blanks and control characters this refuses format characters such as the zero-width
    // space U+200B, which a pasted key can carry unseen, and private or unassigned code points.
    if (cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP ||
        cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
        cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN)
      return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string origin(std::string_view s) {
  auto u = ParseUri(s);
  if (!u) return "";
  std::string scheme = text::LowerASCII(u->scheme());
  std::string host = text::LowerASCII(u->encoded_host());
  if ((scheme != "http" && scheme != "https") || host.empty()) return "";
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");
  return scheme + "://" + host + ":" + port;
}

// A name_key UNIQUE failure as the validation error the check gives.
Error providerConflict(const Error& err) {
  // Only this constraint is translated; other database errors pass through unchanged.
  if (db::IsUnique(err, "ai_providers.name_key")) {
    valid::Errors errs;
    errs.Add("name", "already exists");
    return errs.Err().error();
  }
  return err;
}

}  // namespace

api::AIProvider provider::json() const {
  api::AIProvider out;
  // The key itself stays out of the reply. An unreadable key counts as not set, because
  // scanProvider left it empty.
  out.api_key_set = !key.empty();
  if (!baseURL.empty()) out.base_url = baseURL;
  out.created_at = api::Time(db::Time(createdAt));
  out.id = id;
  out.kind = kind;
  out.last_error = lastError;
  if (lastError) {
    // Whether a key is set changes the sentence: "HTTP 401" is read as a rejected key only when
    // there is one.
    std::string reason = Reason(*lastError, name, !key.empty());
    if (!reason.empty()) out.last_error_reason = reason;
  }
  if (lastFailedAt) out.last_failed_at = api::Time(db::Time(*lastFailedAt));
  if (lastSucceededAt) out.last_succeeded_at = api::Time(db::Time(*lastSucceededAt));
  out.name = name;
  if (replyTimeout) out.reply_timeout_seconds = replyTimeout;
  out.updated_at = api::Time(db::Time(updatedAt));
  return out;
}

std::string normalizeBaseURL(std::string_view s) {
  std::string out(text::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool httpURL(std::string_view s) {
  for (char c : s) {
    // Admits printable ASCII without the blank. Bytes of other characters fail whether char is
    // signed (negative, below '!') or unsigned (above '~').
    if (c < '!' || c > '~') return false;
    if (std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) return false;
  }
  // Even an empty query or fragment is refused, because a path appended after '?' or '#' would no
  // longer be part of the path.
  if (s.find('?') != std::string_view::npos || s.find('#') != std::string_view::npos) return false;
  auto u = ParseUri(s);
  if (!u) return false;
  std::string scheme = text::LowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!u->has_authority()) return false;  // opaque: "http:x"
  if (u->encoded_host().empty() || u->has_userinfo()) return false;
  return true;
}

// Paths don't matter, so /v1 and /v2 on one server match. Two addresses that both fail to parse
// don't count as equal, hence the test for an empty origin.
bool SameOrigin(std::string_view a, std::string_view b) {
  std::string oa = origin(a);
  return !oa.empty() && oa == origin(b);
}

// Only fields the request carried are changed, so one routine fills a blank provider on creation
// and a copy of the stored one on update. The result tells whether a key was sent, which is also
// true for an empty one that clears the stored key.
bool providerInput::set(provider& p) const {
  if (name.Set) p.name = text::Squish(name.Value);
  if (kind.Set) p.kind = kind.Value;
  if (base_url.Set) p.baseURL = normalizeBaseURL(base_url.Value);
  if (reply_timeout_seconds.Set) p.replyTimeout = reply_timeout_seconds.Null ? 0 : reply_timeout_seconds.Value;
  // In provider 0 means no time-out of its own, so a literal 0 from the request would otherwise
  // pass as "not set".
  if (reply_timeout_seconds.Set && !reply_timeout_seconds.Null && reply_timeout_seconds.Value == 0)
    p.replyTimeout = -1;  // kept invalid, so that it fails the range check
  if (api_key.Set) {
    p.key = std::string(text::TrimSpace(api_key.Value));
    p.unreadable = false;
  }
  return api_key.Set;
}

// Without tx the name isn't looked up, and without old the provider counts as new. Rule violations
// are collected in the returned Errors; the Result itself fails only when the lookup does.
Result<valid::Errors> validateProvider(const db::Tx* tx, const provider& p, const provider* old, bool keyGiven,
                                       bool mockAllowed) {
  valid::Errors errs = fieldErrors();
  if (p.kind != "openai_compatible" && p.kind != "anthropic" && p.kind != "mock")
    errs.Add("kind", "is not included in the list");
  if (p.name.empty()) {
    errs.Add("name", "can't be blank");
  } else if (RuneCount(p.name) > 50) {
    errs.Add("name", "is too long (maximum is 50 characters)");
  } else if (tx && (!old || p.name != old->name)) {
    // The comparison uses the lower-cased name, so "ACME" collides with "Acme". Leaving out the
    // provider's own id lets it change just the case of its name; a new provider still has an
    // empty id here.
    bool taken = false;
    TRY(tx->QueryRow("SELECT EXISTS (SELECT 1 FROM ai_providers WHERE name_key = ? AND id <> ?)",
                     text::Lower(p.name), p.id)
            .Scan(taken));
    if (taken) errs.Add("name", "already exists");
  }
  if (p.baseURL.empty() && p.kind != "mock") errs.Add("base_url", "can't be blank");
  if (RuneCount(p.baseURL) > 2048) errs.Add("base_url", "is too long (maximum is 2048 characters)");
  // An unchanged address isn't checked again, so a stored one that breaks the rule doesn't block
  // other edits.
  if (!p.baseURL.empty() && (!old || p.baseURL != old->baseURL) && !httpURL(p.baseURL))
    errs.Add("base_url", "must be an http:// or https:// URL without a user, query or fragment");
  // 0 skips the range; 60 and 3600 are both accepted, 59 and the -1 from set() are not.
  if (p.replyTimeout != 0 && (p.replyTimeout < 60 || p.replyTimeout > 3600))
    errs.Add("reply_timeout_seconds", fmt::format("must be between {} and {} seconds", 60, 3600));
  // This also catches a stored key that couldn't be opened, as its text is empty: such a provider
  // can't be saved until the key is entered again.
  if (p.kind == "anthropic" && p.key.empty()) errs.Add("api_key", "can't be blank");
  if (RuneCount(p.key) > 1000) errs.Add("api_key", "is too long (maximum is 1000 characters)");
  if (keyGiven && !p.key.empty() && !graphic(p.key)) errs.Add("api_key", "can't contain spaces or line breaks");
  if (old && !keyGiven && !p.key.empty() && p.baseURL != old->baseURL && !SameOrigin(p.baseURL, old->baseURL))
    errs.Add("api_key", "must be entered again when the server changes");
  if (p.kind == "mock" && !mockAllowed) errs.Add("kind", "isn't available here");
  return errs;
}

Result<provider> loadProvider(const db::Tx& tx, const secret::Sealer& s, std::string_view id) {
  auto rows = TRY(tx.Query(fmt::format("SELECT {} FROM ai_providers WHERE id = ?", kProviderColumns), id));
  if (!TRY(rows.Next())) return Fail(api::NotFound());
  provider p;
  TRY(scanProvider(rows, s, p));
  return p;
}

// Replies follow the order of ids, not that of the query. An id without a row is skipped, and one
// given twice appears twice.
Result<std::vector<api::AIProvider>> providersJSON(const db::Tx& tx, const secret::Sealer& s,
                                                   const std::vector<std::string>& ids) {
  std::vector<api::AIProvider> out;
  if (ids.empty()) return out;
  auto [marks, args] = inList(ids);
  auto rows =
      TRY(tx.QueryArgs(fmt::format("SELECT {} FROM ai_providers WHERE id IN ({})", kProviderColumns, marks), args));
  std::map<std::string, provider, std::less<>> byID;
  while (TRY(rows.Next())) {
    provider p;
    TRY(scanProvider(rows, s, p));
    // The pair copies p.id into its first member before p is moved into the second.
    byID.emplace(p.id, std::move(p));
  }
  for (const auto& id : ids)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second.json());
  return out;
}

Result<std::string> createProvider(const db::Tx& tx, const Service& s, const providerInput& in) {
  provider p;
  bool keyGiven = in.set(p);
  auto errs = TRY(validateProvider(&tx, p, nullptr, keyGiven, s.Out->MockAllowed));
  TRY(errs.Err());
  std::optional<std::string> sealed;
  // No key is stored as NULL and not as a sealed empty string, so scanProvider has nothing to
  // open.
  if (!p.key.empty()) sealed = s.Sealer->Seal(p.key, kKeyLabel);
  std::string id = tx.NewID();
  auto st = tx.Exec(
      "INSERT INTO ai_providers (id, name, name_key, kind, base_url, api_key, reply_timeout_seconds, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, p.name, text::Lower(p.name), p.kind, p.baseURL.empty() ? std::optional<std::string>() : p.baseURL, sealed,
      p.replyTimeout ? std::optional<std::int64_t>(p.replyTimeout) : std::nullopt, tx.Now(), tx.Now());
  if (!st) return Fail(providerConflict(st.error()));
  return id;
}

Status updateProvider(const db::Tx& tx, const Service& s, std::string_view id, const providerInput& in) {
  provider old = TRY(loadProvider(tx, *s.Sealer, id));
  // The stored state stays in old, because both validation and the test for changes compare
  // against it.
  provider p = old;
  bool keyGiven = in.set(p);
  auto errs = TRY(validateProvider(&tx, p, &old, keyGiven, s.Out->MockAllowed));
  TRY(errs.Err());
  // An unreadable key loads as empty, so clearing it would look like no change; the flag makes
  // sure the sealed value is still replaced.
  bool keyChanged = keyGiven && (p.key != old.key || old.unreadable);
  // A request that changes nothing writes nothing and leaves updated_at alone.
  if (p.name == old.name && p.kind == old.kind && p.baseURL == old.baseURL && p.replyTimeout == old.replyTimeout &&
      !keyChanged)
    return {};
  // Without a new key the sealed value is written back as it was, even one that couldn't be
  // opened.
  std::optional<std::string> sealed = old.sealed;
  if (keyChanged) sealed = p.key.empty() ? std::nullopt : std::optional(s.Sealer->Seal(p.key, kKeyLabel));
  auto st = tx.Exec(
      "UPDATE ai_providers SET name = ?, name_key = ?, kind = ?, base_url = ?, api_key = ?, reply_timeout_seconds = ?, "
      "updated_at = ? WHERE id = ?",
      p.name, text::Lower(p.name), p.kind, p.baseURL.empty() ? std::optional<std::string>() : p.baseURL, sealed,
      p.replyTimeout ? std::optional<std::int64_t>(p.replyTimeout) : std::nullopt, tx.Now(), id);
  if (!st) return Fail(providerConflict(st.error()));
  return {};
}

Status deleteProvider(const db::Tx& tx, const Service& s, std::string_view id) {
  // The loaded provider isn't needed; the call makes an unknown id fail as not found before
  // anything is deleted.
  TRY(loadProvider(tx, *s.Sealer, id));
  // The ids are collected first, so that no model is deleted while the query is still stepping
  // through the table.
  std::vector<std::string> models;
  auto rows = TRY(tx.Query("SELECT id FROM ai_models WHERE ai_provider_id = ? ORDER BY id", id));
  while (TRY(rows.Next())) {
    std::string m;
    TRY(rows.Scan(m));
    models.push_back(std::move(m));
  }
  // Models go before the provider they refer to, each through deleteModelRow.
  for (const auto& m : models) TRY(deleteModelRow(tx, m));
  TRY(tx.Exec("DELETE FROM ai_providers WHERE id = ?", id));
  TRY(sync::Record(tx, "ai_provider", {id}));
  return {};
}

// No error stores a success and clears last_error; a provider failure stores its time and message.
// Any other error, such as a caller's cancellation, says nothing about the provider and leaves the
// row untouched.
Status record(const Context& ctx, db::DB& db, std::string_view id, const std::optional<Error>& err,
              std::string_view key) {
  const ProviderError* pe = err ? AsProviderError(*err) : nullptr;
  if (err && !pe) return {};
  // The outcome is worth keeping even if the caller has gone by now, so its cancellation must not
  // stop the write.
  Context keep = WithoutCancel(ctx);
  return db.Write(keep, [&](db::Tx& tx) -> Status {
    if (!pe) {
      TRY(tx.Exec("UPDATE ai_providers SET last_succeeded_at = ?, updated_at = ?, last_error = NULL WHERE id = ?",
                  tx.Now(), tx.Now(), id));
      return {};
    }
    // Scrubbing comes before the cut below; a key cut in half would no longer match and part of it
    // would be stored.
    std::string msg = cleanUTF8(scrub(pe->Message, key), true);
    // At most 255 characters are stored: 255 stay whole, while 256 become 252 plus three dots.
    if (RuneCount(msg) >= 256) msg = std::string(FirstRunes(msg, 252)) + "...";
    TRY(tx.Exec("UPDATE ai_providers SET last_failed_at = ?, updated_at = ?, last_error = ? WHERE id = ?", tx.Now(),
                tx.Now(), msg.empty() ? std::optional<std::string>() : msg, id));
    return {};
  });
}

// Errors that aren't the provider's pass through unchanged, so a cancelled call isn't reported as
// a 422.
Error providerError(const Error& err, std::string_view name, bool hasKey) {
  const auto* pe = AsProviderError(err);
  if (!pe) return err;
  return api::Error{.Status = 422, .Code = "provider_error", .Message = Reason(pe->Message, name, hasKey)};
}

}  // namespace velmo::ai
