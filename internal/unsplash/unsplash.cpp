/*
 * Searches stock photos and downloads them for the API, turning failures into messages a user can
 * read. SearchUnsplash tidies the query and calls Service::Search, which gets a token through
 * withToken and calls Client, whose requests go through relay. Fetch first asks the relay for an
 * image address, then downloads the image into a temporary file, checking the address again at
 * each redirect. Both kinds of request run through perform, which hands the body's bytes to the
 * caller's sink. A bad relay answer travels up as a ServiceError detail until apiError picks the
 * message and decides whether to log.
 */
#include "unsplash/unsplash.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <functional>

#include "api/context.hpp"
#include "api/errors.hpp"
#include "api/models/shared.gen.hpp"
#include "api/models/unsplash.gen.hpp"
#include "base/encoding.hpp"
#include "base/url.hpp"
#include "base/version.hpp"
#include "curlx/curlx.hpp"
#include "valid/valid.hpp"

namespace velmo::unsplash {

api::Error Unreachable() {
  return {502, "kivo_unreachable", "Velmo couldn't reach Unsplash just now. Check your internet connection, then try again."};
}


namespace {

constexpr std::size_t kMaxAnswer = 1 << 20;

// What perform reports. The body's bytes go to the sink, so body stays empty here except for a
// one-byte mark saying that the sink stopped the transfer.
struct Answer {
  long status = 0;
  std::string body;
  std::string retryAfter;
  std::string location;
};

// A whole exchange through libcurl. The sink takes the body's bytes and
// returns false to stop (then the transfer fails); redirects are never followed.
struct Exchange {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string_view userAgent;
  std::chrono::seconds timeout{20};
  std::function<bool(std::string_view)> sink;
  std::string caFile;  // trusted instead of the system's certificates when set
};

// Has to return the full byte count, since libcurl takes any other number as a failure. If a
// header comes twice, the later value wins.
std::size_t onHeader(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(buf, size * n);
  if (auto v = curlx::HeaderValue(line, "Retry-After")) a->retryAfter = std::string(*v);
  if (auto v = curlx::HeaderValue(line, "Location")) a->location = std::string(*v);
  return size * n;
}

std::size_t onBody(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<std::function<bool(std::string_view)>*>(user);
  return (*sink)(std::string_view(buf, size * n)) ? size * n : CURL_WRITEFUNC_ERROR;
}

// Returns an Answer for any HTTP status, so callers have to check status themselves. An error
// means that the context ended, the request couldn't be set up or the transfer failed. A sink that
// returned false isn't an error here; it shows only as the mark in body.
Result<Answer> perform(const Context& ctx, Exchange& ex) {
  if (auto e = ctx.Err()) return Fail(*e);
  curlx::Handle h;
  if (!h) return Fail("unsplash: no HTTP client");
  CURL* c = h.get();
  curlx::Headers hs;
  for (const auto& line : ex.headers)
    if (!hs.Add(line)) return Fail("unsplash: a header value holds a line break");
  Answer a;
  curlx::Prepare(c, ctx, {.timeout = ex.timeout, .userAgent = ex.userAgent, .headers = &hs});
  curl_easy_setopt(c, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  // CUSTOMREQUEST only changes the method's name. Setting the POST fields is what makes libcurl
  // send a real POST, here with a body of length 0.
  if (ex.method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L), curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  if (!ex.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ex.caFile.c_str());
    // The default certificate directory has to go too, or the system's certificates could still
    // count beside caFile.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex.sink);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  // libcurl only knows that a callback stopped it. The context holds the reason, which apiError
  // later recognises and passes on unchanged.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Fail(*ctx.Err());
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return Fail(Error::New(curl_easy_strerror(rc)));
  if (rc == CURLE_WRITE_ERROR) a.body = "\x01";  // the sink stopped it
  return a;
}

// These readers accept a missing key or a value of the wrong type: str gives an empty string, num
// gives 0 and obj an empty object. Callers can't tell such a default from a real value.
std::string str(const boost::json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
int num(const boost::json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_number() ? v->to_number<int>() : 0;
}
// The result refers into o, or to one shared empty object, so lookups can be chained without
// checks. It must not outlive o.
const boost::json::object& obj(const boost::json::object& o, std::string_view k) {
  static const boost::json::object empty;
  auto* v = o.if_contains(k);
  return v && v->is_object() ? v->as_object() : empty;
}
Photographer photographer(const boost::json::object& o) { return {str(obj(o, "photographer"), "name"), str(obj(o, "photographer"), "url")}; }

// Checks an image address: https (or the configured scheme) on the image
// host, no user information.
std::optional<std::string> imageURLProblem(std::string_view u, std::string_view scheme, std::string_view host) {
  auto parsed = ParseUri(u);
  // Host and port are compared as one string, so a port the address may carry has to be part of
  // host.
  if (!parsed || parsed->scheme() != scheme || parsed->has_userinfo() || parsed->encoded_host_and_port() != host)
    return fmt::format("the image URL {} isn't on {}", QuoteText(u), host);
  return std::nullopt;
}

// A body over an anonymous temporary file.
class FileBody : public http::Body {
 public:
  // Takes over f: the destructor closes it, and a file from std::tmpfile is deleted once closed.
  explicit FileBody(std::FILE* f) : f_(f) { std::rewind(f_); }
  ~FileBody() override { std::fclose(f_); }
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    // 0 bytes without an error means the end of the file. When some bytes arrive before an error,
    // they are returned first and the error waits for a later call.
    if (n == 0 && std::ferror(f_)) return Fail(Errorf("{}: read error", ErrReadingPhoto()));
    return n;
  }

 private:
  std::FILE* f_;
};

}  // namespace

std::string ServiceError::Text() const { return fmt::format("the Unsplash service answered {} {}: {}", Status, Code, Message); }
const ServiceError* AsServiceError(const Error& err) { return err.As<ServiceError>(); }

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrNoSuchPhoto() {
  static const Error& e = *new Error(Error::New("unsplash: no such photo"));
  return e;
}
const Error& ErrReadingPhoto() {
  static const Error& e = *new Error(Error::New("reading the photo from Unsplash"));
  return e;
}

std::string_view DefaultBaseURL(bool development) {
  return development ? "https://unsplash.staging.velmo.app" : "https://unsplash.velmo.app";
}

// Trailing slashes go because the request paths begin with their own.
Client::Client(std::string baseURL, std::string userAgent) : BaseURL(std::move(baseURL)), UserAgent(std::move(userAgent)) {
  while (!BaseURL.empty() && BaseURL.back() == '/') BaseURL.pop_back();
}

namespace {
// Sends one request with the bearer token and returns the JSON object of a 200 answer. Any other
// status, 201 included, becomes an error carrying a ServiceError, which withToken and apiError
// look for.
Result<boost::json::object> relay(const Context& ctx, const Client& c, std::string method, std::string path, const std::string& token) {
  Exchange ex;
  ex.method = std::move(method);
  ex.url = c.BaseURL + path;
  ex.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
  ex.userAgent = c.UserAgent;
  ex.timeout = c.Timeout;
  std::string body;
  ex.sink = [&](std::string_view d) {
    // Keeps the first 1,048,576 bytes and drops the rest, yet returns true so that the transfer
    // ends normally. With 1,048,000 bytes held, a chunk of 1,000 adds only 576.
    body.append(d.substr(0, kMaxAnswer - std::min(kMaxAnswer, body.size())));
    return true;
  };
  auto a = TRY(perform(ctx, ex));
  boost::system::error_code ec;
  // Parsed before the status is checked because error answers may hold JSON too. A parse error
  // matters only for a 200; otherwise Code and Message just stay empty.
  auto v = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  if (a.status != 200) {
    ServiceError se{int(a.status), {}, {}, a.retryAfter};
    if (!ec && v.is_object()) {
      const auto& e = obj(v.as_object(), "error");
      se.Code = str(e, "code");
      se.Message = str(e, "message");
    }
    return Fail(Error::WithDetail(se.Text(), se));
  }
  if (ec) return Fail(Errorf("the Unsplash service's answer: {}", ec.message()));
  if (!v.is_object()) return Fail("the Unsplash service's answer: not an object");
  return v.as_object();
}
}  // namespace

Result<Results> Client::Search(const Context& ctx, const std::string& token, std::string_view query, int page) const {
  http::Values q;
  q.Set("page", std::to_string(page));
  q.Set("query", query);
  auto o = TRY(relay(ctx, *this, "GET", "/v1/search?" + q.Encode(), token));
  Results r{num(o, "page"), num(o, "total"), num(o, "total_pages"), {}};
  if (auto* list = o.if_contains("results"); list && list->is_array())
    for (const auto& pv : list->as_array()) {
      if (!pv.is_object()) continue;
      const auto& p = pv.as_object();
      // Filled by position, so the order must follow Photo's declaration; two swapped strings
      // would still compile.
      Photo ph{str(p, "id"), str(p, "alt"), str(p, "color"), num(p, "width"), num(p, "height"), std::nullopt,
               str(obj(p, "urls"), "thumb"), str(obj(p, "urls"), "small"), str(obj(p, "urls"), "regular"), photographer(p),
               str(p, "unsplash_url")};
      // A null or missing blur_hash stays unset rather than turning into an empty string.
      if (auto* bh = p.if_contains("blur_hash"); bh && bh->is_string()) ph.blur_hash = std::string(bh->as_string());
      r.results.push_back(std::move(ph));
    }
  return r;
}

Result<Download> Client::GetDownload(const Context& ctx, const std::string& token, std::string_view id) const {
  auto o = TRY(relay(ctx, *this, "POST", "/v1/photos/" + http::PathEscape(id) + "/download", token));
  return Download{str(o, "id"), str(o, "url"), str(o, "alt"), str(o, "unsplash_url"), num(o, "width"), num(o, "height"), photographer(o)};
}

// The token source isn't owned and has to outlive the Service.
Service::Service(Tokens* tokens, log::Logger log, std::string baseURL)
    : client(std::move(baseURL), "Velmo/" + std::string(BuildVersion())), tokens_(tokens), log_(std::move(log)) {}

// Calls the relay with a token and, if the answer is 401 or 403, reports that token as refused and
// tries once more with a new one. The second result is returned whatever it is, so there are at
// most two calls. An error from Token comes back unchanged, which lets apiError ask the token
// source about it.
template <class F>
auto Service::withToken(const Context& ctx, F call) -> decltype(call(std::string())) {
  for (int attempt = 0;; attempt++) {
    auto token = tokens_->Token(ctx);
    if (!token) return Fail(token.error());
    auto r = call(*token);
    if (!r && attempt == 0)
      if (const auto* se = AsServiceError(r.error()); se && (se->Status == 401 || se->Status == 403)) {
        tokens_->Refused(*token);
        continue;
      }
    return r;
  }
}

// Picks the error a user sees. A cancelled context passes through, 429 and a busy 503 keep their
// Retry-After, and everything else becomes Unreachable(). A 500, for example, is logged and shown
// as a 502.
Error Service::apiError(const Context& ctx, const Error& err, std::string_view label) const {
  if (ctx.Done() && IsContextError(err)) return err;
  if (const auto* se = AsServiceError(err)) {
    if (se->Status == 429) {
      api::Error e{429, "rate_limited", "That's a lot of Unsplash requests in a short time. Please wait a little, then try again."};
      if (!se->RetryAfter.empty()) e.Header.Set("Retry-After", se->RetryAfter);
      return e;
    }
    if (se->Status == 503 && se->Code == "busy") {
      api::Error e{502, "kivo_unreachable", "Unsplash is busy just now. Please try again in a few minutes."};
      if (!se->RetryAfter.empty()) e.Header.Set("Retry-After", se->RetryAfter);
      return e;
    }
  }
  api::Error unreachable = Unreachable();
  // The token source knows its own connection errors; these skip the warning below, which is for
  // unexpected answers.
  if (tokens_->Unreachable(err)) return unreachable;
  log_.Warn("Unsplash: the service didn't answer as expected", {{"request", std::string(label)}, {"err", err}});
  return unreachable;
}

Result<Results> Service::Search(const Context& ctx, std::string_view query, int page) {
  auto r = withToken(ctx, [&](const std::string& t) { return client.Search(ctx, t, query, page); });
  if (!r) return Fail(apiError(ctx, r.error(), "search"));
  return r;
}

// Gets the image address from the relay, downloads the image to a temporary file and returns that
// file as a body. A 404 from the relay comes back as ErrNoSuchPhoto rather than an API error, so
// the caller can tell a missing photo from a failed service.
Result<std::pair<std::unique_ptr<http::Body>, Credit>> Service::Fetch(const Context& ctx, std::string_view id) {
  auto d = withToken(ctx, [&](const std::string& t) { return client.GetDownload(ctx, t, id); });
  if (!d) {
    if (const auto* se = AsServiceError(d.error()); se && se->Status == 404) return Fail(ErrNoSuchPhoto());
    return Fail(apiError(ctx, d.error(), "download"));
  }
  if (auto p = imageURLProblem(d->url, ImageScheme, ImageHost)) return Fail(apiError(ctx, Error::New(*p), "download"));
  std::FILE* f = std::tmpfile();
  if (!f) return Fail(apiError(ctx, Error::New("no temporary file for the photo"), "image"));
  std::unique_ptr<http::Body> body;  // owns f from here on
  // Takes over f before the loop starts, so every return below closes the file. It moves to body
  // only when the download is complete.
  auto fileBody = std::make_unique<FileBody>(f);
  std::string url = d->url;
  // One deadline covers all redirects together, not each request. What is left is cut to whole
  // seconds: with 60 s set, the first request gets 59, and less than a full second counts as timed
  // out.
  auto deadline = std::chrono::steady_clock::now() + ImageTimeout;
  for (int hop = 0;; hop++) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Errorf("{}: {}", ErrReadingPhoto(), "timed out"));
    Exchange ex;
    ex.url = url;
    ex.userAgent = client.UserAgent;
    ex.timeout = left;
    ex.caFile = ImageCA;
    std::int64_t written = 0;
    // A redirect's own body was written to the file too, so each request starts again at the
    // beginning with written at 0.
    std::rewind(f);
    ex.sink = [&](std::string_view data) {
      if (written > ImageLimit) return true;  // one byte past the limit is enough for the store to refuse
      // Stops at ImageLimit + 1 bytes. With the default of 20,971,520 and 20,971,000 written, a
      // chunk of 16,000 adds 521, and later chunks are read but dropped.
      std::size_t take = std::size_t(std::min<std::int64_t>(std::int64_t(data.size()), ImageLimit + 1 - written));
      if (std::fwrite(data.data(), 1, take, f) != take) return false;
      written += std::int64_t(take);
      return true;
    };
    auto a = perform(ctx, ex);
    if (!a) {
      if (ctx.Done()) return Fail(a.error());
      return Fail(apiError(ctx, a.error(), "image"));
    }
    if (a->status >= 300 && a->status < 400 && !a->location.empty()) {
      auto target = ParseUriReference(a->location);
      std::string next = a->location;
      // A Location without a scheme is relative to the address just requested. If it can't be
      // resolved, next keeps the relative text, which the check below refuses.
      if (target && !target->has_scheme()) {
        auto base = ParseUri(url);
        boost::urls::url resolved;
        if (base && boost::urls::resolve(*base, *target, resolved)) next = std::string(resolved.buffer());
      }
      // The new address must pass the same check as the first. Hops 0 to 9 may redirect, so ten
      // redirects are followed and an eleventh fails.
      if (imageURLProblem(next, ImageScheme, ImageHost) || hop >= 10) {
        auto h = ParseUri(next);
        return Fail(apiError(ctx, Errorf("unsplash: the image redirected to {}", h ? std::string(h->host()) : next), "image"));
      }
      url = next;
      continue;
    }
    if (a->status != 200) return Fail(apiError(ctx, Errorf("the image answered {}", a->status), "image"));
    if (a->body == "\x01") return Fail(Errorf("{}: {}", ErrReadingPhoto(), "the temporary file failed"));
    // ftruncate works on the descriptor beneath the stream, so buffered bytes have to be flushed
    // first. Without the cut, a 300-byte image after a 500-byte redirect page would end in 200
    // bytes of that page.
    std::fflush(f);
    std::fseek(f, 0, SEEK_SET);
    // Keep only what this exchange wrote.
    if (::ftruncate(fileno(f), written) != 0) return Fail(Errorf("{}: {}", ErrReadingPhoto(), "the temporary file failed"));
    break;
  }
  body = std::move(fileBody);
  return std::pair{std::move(body), d->ToCredit()};
}

// Lets a caller reading the body tell a failed photo read from errors of its own, for which this
// returns none.
std::optional<Error> Service::ImageError(const Context& ctx, const Error& err) const {
  if (!err.Is(ErrReadingPhoto())) return std::nullopt;
  return const_cast<Service*>(this)->apiError(ctx, err, "image");
}

void Handlers::SearchUnsplash(http::ResponseWriter& w, http::Request& r, const api::SearchUnsplashParams& params) {
  // Joins the words with single spaces, so "  red   fox " becomes "red fox" and a query of only
  // spaces ends up empty and is refused below.
  std::string q;
  {
    std::string_view in = params.q ? std::string_view(*params.q) : std::string_view();
    std::size_t i = 0;
    while (i < in.size()) {
      while (i < in.size() && std::isspace(static_cast<unsigned char>(in[i]))) i++;
      std::size_t j = i;
      while (j < in.size() && !std::isspace(static_cast<unsigned char>(in[j]))) j++;
      if (j > i) q += (q.empty() ? "" : " ") + std::string(in.substr(i, j - i));
      i = j;
    }
  }
  if (q.empty() || RuneCount(q) > 100 || q.find('\0') != std::string::npos) return api::Fail(w, r, api::ParamError("q", "must be 1–100 characters"));
  std::int64_t page = params.page.value_or(1);
  if (page < 1 || page > 50) return api::Fail(w, r, api::ParamError("page", "must be from 1 to 50"));
  auto res = S->Search(r.ctx, q, int(page));
  if (!res) return api::Fail(w, r, res.error());
  api::UnsplashPhotosResponse out;
  out.meta.page = res->page;
  // Capped at the highest page accepted above, so a client isn't offered pages that would be
  // refused: 200 becomes 50.
  out.meta.total_pages = std::min(res->total_pages, 50);
  for (const auto& p : res->results) {
    api::UnsplashPhoto ph;
    ph.id = p.id, ph.alt = p.alt, ph.width = p.width, ph.height = p.height, ph.color = p.color, ph.blur_hash = p.blur_hash;
    // The sizes shift by one: the API's thumbnail is the relay's small image and the preview its
    // regular one. The relay's thumb isn't sent.
    ph.thumb_url = p.small, ph.preview_url = p.regular;
    ph.credit = api::UnsplashCredit{p.photographer.name, p.unsplash_url, p.photographer.url};
    out.data.push_back(std::move(ph));
  }
  api::JSON(w, 200, out);
}

}  // namespace velmo::unsplash
