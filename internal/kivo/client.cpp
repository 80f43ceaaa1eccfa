// The account service's client, its JSON times, and the one HTTP exchange
// routine the maker's services share.
#include <boost/json.hpp>
#include <cmath>

#include "curlx/curlx.hpp"
#include "kivo/kivo.hpp"
#include "kivo/wire.hpp"

namespace velmo::kivo {

// ---- times ----

std::optional<Time> msTime(std::int64_t ms, bool valid) {
  // The flag alone decides whether there is a time; the number is never tested, so a stored 0 with
  // valid set comes back as a real time.
  return valid ? std::optional(FromUnixMillis(ms)) : std::nullopt;
}

Result<ServiceTime> ParseServiceTime(std::string_view raw) {
  // The four blanks JSON allows around a value. Trimming them lets the checks on the first
  // character and on the end of the number below work.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!raw.empty() && ws(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && ws(raw.back())) raw.remove_suffix(1);
  if (raw == "null") return ServiceTime{};
  if (!raw.empty() && raw.front() == '"') {
    boost::system::error_code ec;
    auto v = boost::json::parse(raw, ec);
    if (ec || !v.is_string()) return Fail(Errorf("a time must be RFC 3339 or Unix seconds, got {}", raw));
    auto t = ParseISO(std::string_view(v.as_string()));
    if (!t) return Fail(t.error());
    return ServiceTime{*t};
  }
  std::string s(raw);
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so it is reset first. Comparing end
  // with the end of the text refuses leftovers such as the x in 12x, and isfinite refuses nan and
  // inf, which strtod accepts.
  errno = 0;
  double secs = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(secs))
    return Fail(Errorf("a time must be RFC 3339 or Unix seconds, got {}", raw));
  // Cut toward zero to whole milliseconds: 1700000000.9999 becomes 1700000000999, not the next
  // second.
  return ServiceTime{FromUnixMillis(std::int64_t(std::trunc(secs * 1000)))};
}

std::string ServiceTimeJSON(const ServiceTime& t) {
  if (t.zero()) return "null";
  std::string iso = FormatISO(t.t);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  auto dot = iso.find('.');
  if (dot != std::string::npos) {
    // The length leaves out the final Z. From .500Z this takes 500, which is trimmed to 5 and ends
    // as .5Z; .000Z loses its dot as well.
    std::string frac = iso.substr(dot + 1, iso.size() - dot - 2);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    iso = iso.substr(0, dot) + (frac.empty() ? "" : "." + frac) + "Z";
  }
  return "\"" + iso + "\"";
}

// ---- the exchange ----

const Error& ErrTooBig() {
  // Allocated once and never freed, so the reference stays good even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("the answer is too big"));
  return e;
}

namespace {

// curl hands over one header line at a time, without a closing NUL, hence the explicit length.
// Returning anything but the full size would make curl abort the transfer.
std::size_t onHeader(char* buf, std::size_t size, std::size_t n, void* user) {
  if (auto v = curlx::HeaderValue({buf, size * n}, "Retry-After")) *static_cast<std::string*>(user) = std::string(*v);
  return size * n;
}

}  // namespace

// Any HTTP status counts as success here; only a transport failure, a done context, a refused
// token or an oversized body gives an error. Judging the status is left to the caller.
Result<Answer> Perform(const Context& ctx, const Exchange& ex) {
  if (auto e = ctx.Err()) return Fail(*e);
  curlx::Handle h;
  if (!h) return Fail("no HTTP client");
  CURL* c = h.get();
  curlx::Headers hs;
  if (ex.json) hs.Add("Content-Type: application/json");
  if (ex.acceptJSON) hs.Add("Accept: application/json");
  if (!ex.bearer.empty() && !hs.Add("Authorization: Bearer " + ex.bearer)) return Fail("the token isn't a header value");
  // An empty value removes the Expect: 100-continue header curl may add to larger bodies, and with
  // it the wait for the server's go-ahead.
  hs.Add("Expect:");
  curlx::Capped body{.limit = ex.limit};
  Answer a;
  curlx::Prepare(c, ctx, {.timeout = ex.timeout, .userAgent = ex.userAgent, .headers = &hs});
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  // Setting POSTFIELDS turns the request into a POST; the custom method keeps the verb that was
  // asked for in either case.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  if (ex.json) {
    // curl keeps this pointer without copying, so ex.json must stay unchanged until
    // curl_easy_perform returns. The explicit size lets the body hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ex.json->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(ex.json->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curlx::WriteCapped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.retryAfter);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, so an answer cut off at the limit is reported as ErrTooBig and not as a
  // general curl failure.
  if (body.over) return Fail(ErrTooBig());
  // An abort caused by the context gives the context's own error, so callers can tell a cancelled
  // call from a broken connection.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Fail(*ctx.Err());
  if (rc != CURLE_OK) return Fail(Errorf("{} {}: {}", ex.method, ex.url, curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(body.text);
  return a;
}

// ---- the account service ----

std::string ServiceError::Text() const {
  return fmt::format("the account service answered {} {}: {}", Status, Code, Message);
}


const ServiceError* AsServiceError(const Error& err) { return err.As<ServiceError>(); }

Error MakeServiceError(ServiceError e) {
  // The text is made before e is moved from; inside the one call the order of the two arguments
  // would be unspecified.
  std::string text = e.Text();
  return Error::WithDetail(std::move(text), std::move(e));
}

// A 404 is definite, while a 429, a 5xx, an unfollowed 302 or an error that carries no
// ServiceError is not, and leaves open what the service did with the request.
bool Answered(const std::optional<Error>& err) {
  if (!err) return true;
  auto* se = AsServiceError(*err);
  return se && se->Status >= 400 && se->Status <= 499 && se->Status != 429;
}

Client::Client(std::string baseURL, std::string userAgent) : BaseURL(std::move(baseURL)), UserAgent(std::move(userAgent)) {
  while (!BaseURL.empty() && BaseURL.back() == '/') BaseURL.pop_back();
}

// Gives the body of a 2xx answer. Any other status becomes a ServiceError, which Answered can
// classify later; transport errors pass through unchanged.
Result<std::string> Client::do_(const Context& ctx, std::string_view method, std::string_view path,
                                const std::string& bearer, std::optional<std::string> body) const {
  Exchange ex{.method = std::string(method),
              .url = BaseURL + std::string(path),
              .bearer = bearer,
              .userAgent = UserAgent,
              .json = std::move(body),
              .acceptJSON = true,
              .limit = 65536,
              .timeout = Timeout};
  auto a = Perform(ctx, ex);
  if (!a) {
    if (a.error().Is(ErrTooBig())) return Fail(Errorf("the account service's answer to {} is over {} bytes", path, 65536));
    return Fail(a.error());
  }
  if (a->status < 200 || a->status > 299) {
    ServiceError se{.Status = int(a->status)};
    ReadErrorBody(a->body, se.Code, se.Message);
    return Fail(MakeServiceError(std::move(se)));
  }
  return std::move(a->body);
}

// The caller picks the next refresh token itself, so after a lost answer it can repeat the call
// with the same pair.
Result<Grant> Client::Token(const Context& ctx, const std::string& refresh, const std::string& next,
                            const std::string& publicKey) const {
  boost::json::object body{{"refresh_token", refresh}, {"next_refresh_token", next}, {"public_key", publicKey}};
  auto text = TRY(do_(ctx, "POST", "/v1/token", "", boost::json::serialize(body)));
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  auto bad = [&](std::string why) {
    return Fail(Errorf("the account service's answer to {} doesn't parse: {}", "/v1/token", why));
  };
  if (ec || !v.is_object()) return bad(ec ? ec.message() : "not an object");
  Grant g;
  const auto& o = v.as_object();
  if (auto s = Str(o, "install_id"); !s) return bad(s.error().Text());
  else g.InstallID = *s;
  if (auto* acc = Member(o, "access")) {
    // A wrong type under access fails the whole answer, while an account that isn't an object is
    // skipped and leaves Email empty.
    if (!acc->is_object()) return bad("access isn't an object");
    auto tok = Str(acc->as_object(), "token");
    if (!tok) return bad(tok.error().Text());
    g.Access.Token = *tok;
    if (auto* exp = Member(acc->as_object(), "expires_at")) {
      // ParseServiceTime reads raw JSON text, so the parsed value is written out again; that keeps
      // the quotes that tell a string from a number.
      auto t = ParseServiceTime(boost::json::serialize(*exp));
      if (!t) return bad(t.error().Text());
      g.Access.ExpiresAt = *t;
    }
  }
  if (auto* acct = Member(o, "account"); acct && acct->is_object()) {
    auto e = Str(acct->as_object(), "email");
    if (!e) return bad(e.error().Text());
    g.Email = *e;
  }
  return g;
}

velmo::Status Client::Disconnect(const Context& ctx, const std::string& accessToken) const {
  TRY(do_(ctx, "DELETE", "/v1/install", accessToken, std::nullopt));
  return {};
}

}  // namespace velmo::kivo
