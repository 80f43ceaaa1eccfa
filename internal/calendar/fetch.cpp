// The feed fetcher on libcurl. Redirects are followed here, not by libcurl,
// so that each one passes the redirect policy; every socket passes the
// connection guard, and the whole exchange, body included, runs under one
// deadline. Nothing here writes the address into a log or an error: a
// failure is only ever its code and status.
#include "calendar/fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/url/url.hpp>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "base/version.hpp"
#include "calendar/fixtures.hpp"
#include "calendar/ics.hpp"
#include "curlx/curlx.hpp"
#include "netguard/netguard.hpp"
#include "text/text.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

constexpr int kMaxRequests = 5;        // a redirect after this many requests is refused
// Handles beyond this number are closed on return instead of kept, which bounds the idle
// connections held between fetches.
constexpr std::size_t kIdleHandles = 10;
constexpr long kIdleSeconds = 90;
constexpr std::string_view kBadAddress = "must be an https://, http:// or webcal:// address";

// The status stays 0 unless an HTTP status is itself the reason, so a timeout or a refused address
// carries none.
FetchError failure(std::string code, int status = 0) { return FetchError{std::move(code), status}; }

// Matches the domain itself or a name below it. The dot check is what keeps "notgoogle.com" from
// matching "google.com": the character before the suffix is a "t", while in "calendar.google.com"
// it is a dot.
bool endsWithDomain(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

std::string lowerASCII(std::string_view s) { return text::LowerASCII(s); }

// One exchange's state, seen by libcurl's callbacks.
struct exchange {
  // Read from the status line while the transfer runs, because onBody needs it before
  // curl_easy_perform returns.
  long status = 0;
  bool skipped = false;  // the body of a refused or redirecting answer was not read
  curlx::Capped body{.limit = kMaxBody};
  std::string etag, lastModified, location;
};

// libcurl calls this once per header line, with data that is not null-terminated. The full size
// must be returned, since any other count makes libcurl abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue): its own headers only.
    ex->etag.clear();
    ex->lastModified.clear();
    ex->location.clear();
    auto sp = line.find(' ');
    int code = 0;
    // For "HTTP/1.1 200 OK" the space is at index 8, and the three digits after it give 200.
    if (sp != std::string_view::npos && ParseDigits(line, sp + 1, 3, code)) ex->status = code;
    return size * n;
  }
  if (auto v = curlx::HeaderValue(line, "ETag")) ex->etag = std::string(*v);
  if (auto v = curlx::HeaderValue(line, "Last-Modified")) ex->lastModified = std::string(*v);
  if (auto v = curlx::HeaderValue(line, "Location")) ex->location = std::string(*v);
  return size * n;
}

// Only a 2xx body is kept. For any other status the transfer is stopped at the first bytes, and
// the skipped flag lets Fetch tell this deliberate stop from a real write error.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<exchange*>(user);
  if (ex->status < 200 || ex->status > 299) {
    ex->skipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return curlx::WriteCapped(data, size, n, &ex->body);
}

bool tlsFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The redirect's target resolved against the address it came from; empty
// when it can't be read.
std::string resolve(std::string_view base, std::string_view location) {
  auto b = ParseUri(base);
  auto ref = ParseUriReference(location);
  if (!b || !ref) return {};
  boost::urls::url out(*b);
  if (!out.resolve(*ref)) return {};
  // A fragment is meant for the client and is not part of a request, so it is dropped as in
  // ParseAddress.
  out.remove_fragment();
  return std::string(out.buffer());
}

// Whether the address names its host by an IP literal that the guard
// refuses: such an address is refused before any dial.
bool refusedLiteral(std::string_view url) {
  auto parsed = ParseUri(url);
  // An address that can't be parsed counts as refused, so doubt ends the fetch. A host that is a
  // name, not an IP literal, passes here and is left to the connection guard.
  if (!parsed) return true;
  auto ip = netguard::IP::Parse(parsed->encoded_host());
  return ip && netguard::RefusedAddr(*ip);
}

std::string schemeOf(std::string_view url) {
  auto parsed = ParseUri(url);
  if (!parsed) return {};
  return lowerASCII(parsed->scheme());
}

}  // namespace

// Easy handles kept between fetches, each with its own idle connections.
struct Fetcher::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
  // Taking a handle removes it from the list, so two threads can't use the same one at once, which
  // libcurl forbids. The newest is taken first, and a new one is made outside the lock when the
  // list is empty.
  CURL* take() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curlx::NewHandle();
  }
  void give(CURL* c) {
    std::lock_guard g(mu);
    if (idle.size() < kIdleHandles) {
      idle.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
  }
};

// Checks and normalises an address. The error is the text shown next to the field, and the checks
// run from blank to length to form, so the first that fails is the one reported.
std::expected<Address, std::string> ParseAddress(std::string_view raw) {
  std::string_view text = trimSpace(raw);
  if (text.empty()) return std::unexpected("can't be blank");
  // The limit counts characters, not bytes, after the outer spaces are trimmed.
  if (RuneCount(text) > 2048) return std::unexpected("is too long (maximum is 2048 characters)");
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) return std::unexpected(std::string(kBadAddress));
  auto parsed = ParseUri(text);
  if (!parsed) return std::unexpected(std::string(kBadAddress));
  boost::urls::url u(*parsed);
  std::string scheme = lowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https" && scheme != "webcal" && scheme != "webcals")
    return std::unexpected(std::string(kBadAddress));
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string(kBadAddress));
  // webcal and webcals have no transport of their own and become https; only a plain http address
  // stays http.
  u.set_scheme(scheme == "http" ? "http" : "https");
  u.set_encoded_host(lowerASCII(u.encoded_host()));
  u.remove_fragment();
  // For IPv6 the brackets are left out here, so "[::1]" gives "::1", while the returned address
  // text keeps them as a URL requires.
  std::string host = lowerASCII(u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address())
                                                                              : std::string(u.host()));
  return Address{std::string(u.buffer()), std::move(host)};
}

// Maps a host to the label of a known calendar service, subdomains included. A host matching none
// gives an empty string.
std::string Source(std::string_view raw) {
  const std::string host = lowerASCII(raw);
  struct label {
    std::string_view name;
    std::vector<std::string_view> hosts;
  };
  static const std::vector<label> table = {
      {"google", {"google.com"}},
      {"outlook", {"outlook.office365.com", "outlook.live.com", "outlook.office.com"}},
      {"icloud", {"icloud.com"}},
  };
  for (const auto& l : table)
    for (auto h : l.hosts)
      if (endsWithDomain(host, h)) return std::string(l.name);
  return {};
}

// Trims a validator from an answer and returns it only if it is at most 100 bytes and unchanged by
// cleaning. A rejected one becomes empty rather than shortened, because an altered ETag would no
// longer match at the server.
std::string header(std::string_view value) {
  std::string_view v = value;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  if (v.size() > 100 || clean(v) != v) return {};
  return std::string(v);
}

Fetcher::Fetcher(milliseconds dial, milliseconds whole) : dial_(dial), whole_(whole), pool_(std::make_unique<Pool>()) {}
// Defined here because destroying the unique_ptr needs the complete Pool type, which the header
// can't see.
Fetcher::~Fetcher() = default;

// Makes a separate fetcher using one limit for both connecting and the whole exchange. It shares
// the offline switch and fixtures but starts with its own empty pool.
std::unique_ptr<Fetcher> Fetcher::Relaxed(milliseconds d) const {
  auto f = std::make_unique<Fetcher>(d, d);
  f->Offline = Offline;
  f->Fixtures = Fixtures;
  return f;
}

FetchResult Fetcher::Fetch(const Context& parent, std::string_view address, std::string_view etag,
                           std::string_view lastModified) const {
  auto checked = ParseAddress(address);
  if (!checked) return std::unexpected(failure("refused_address"));
  // Fixtures come before the offline check, so their host still answers when the network is
  // switched off.
  if (Fixtures && checked->host == kFixturesHost) return Fixtures->fetch(*checked, etag);
  if (Offline) return std::unexpected(failure("unreachable"));

  auto [ctx, cancel] = WithTimeout(parent, whole_);
  struct cancelAtEnd {
    Cancel& c;
    ~cancelAtEnd() { c(); }
  } cancelGuard{cancel};

  CURL* c = pool_->take();
  // This must come before the hand-back guard below, or a null handle would be put into the pool.
  if (!c) return std::unexpected(failure("unreachable"));
  struct handBack {
    const Fetcher* f;
    CURL* c;
    ~handBack() { f->pool_->give(c); }
  } back{this, c};

  const std::string userAgent = fmt::format("Velmo/{}", BuildVersion());
  curlx::Headers headers;
  headers.Add("Accept: text/calendar, */*;q=0.5");
  // A validator that can't be added as a header ends the fetch instead of being silently left out.
  if (!etag.empty() && !headers.Add(fmt::format("If-None-Match: {}", etag)))
    return std::unexpected(failure("refused_address"));
  if (!lastModified.empty() && !headers.Add(fmt::format("If-Modified-Since: {}", lastModified)))
    return std::unexpected(failure("refused_address"));
  // Remembers whether a validator was sent, since a 304 only makes sense as an answer to one.
  // Without it a 304 falls through and is reported as denied.
  const bool conditional = !etag.empty() || !lastModified.empty();

  std::string url = checked->text;
  netguard::Guard guard;
  for (int requests = 1;; ++requests) {
    // Each request starts with empty state, so a Location or ETag from one hop can't be taken for
    // the next one's.
    exchange ex;
    // The time left is worked out again for each hop, so redirects share one deadline. With 10
    // seconds in all and 4 spent, the next request gets 6.
    auto left = duration_cast<milliseconds>(ctx.Deadline().value_or(steady_clock::now() + whole_) - steady_clock::now());
    // Stopping at zero matters because libcurl reads a timeout of 0 as no limit.
    if (left <= milliseconds(0) || ctx.Done()) return std::unexpected(failure("timed_out"));
    if (refusedLiteral(url)) return std::unexpected(failure("refused_address"));

    // Clears the options of the last request, including pointers to locals that no longer exist,
    // but keeps the handle's live connections for reuse. Every option therefore has to be set
    // again below.
    curl_easy_reset(c);
    guard.Install(c);
    curlx::Prepare(c, ctx, {.timeout = left, .connect = std::min(dial_, left), .userAgent = userAgent, .headers = &headers});
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // An empty proxy also overrides the proxy environment variables. Through a proxy the socket
    // would lead to the proxy, and the guard would no longer see the feed server's address.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    // An empty string offers every encoding libcurl supports and has it decode the body, so the
    // size limit in onBody counts decoded bytes, not compressed ones.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Checked before the result code, because stopping at the limit would otherwise look like an
    // ordinary write error.
    if (ex.body.over) return std::unexpected(failure("too_big"));
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.skipped)) {
      // The guard is asked first: a socket it refused reaches libcurl as a plain connection
      // failure and would be reported as unreachable.
      if (guard.refused()) return std::unexpected(failure("refused_address"));
      if (tlsFailure(rc)) return std::unexpected(failure("tls"));
      if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK || ctx.Done())
        return std::unexpected(failure("timed_out"));
      return std::unexpected(failure("unreachable"));
    }

    if (status == 304 && conditional)
      return Fetched{.NotModified = true, .ETag = header(ex.etag), .LastModified = header(ex.lastModified)};
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && !ex.location.empty()) {
      if (requests >= kMaxRequests + 1) return std::unexpected(failure("server_error"));
      // A Location may be relative, so it is resolved against the address of this hop, not the one
      // the fetch began with.
      std::string to = resolve(url, ex.location);
      if (to.empty()) return std::unexpected(failure("refused_address"));
      std::string scheme = schemeOf(to), from = schemeOf(url);
      // A redirect may go from http to https but not back, so an address that began encrypted is
      // not continued in the clear. The resolved address then goes through the literal check at
      // the top of the loop.
      if (from == "https" && scheme != "https") return std::unexpected(failure("refused_address"));
      if (scheme != "http" && scheme != "https") return std::unexpected(failure("refused_address"));
      url = std::move(to);
      continue;
    }
    if (status < 200 || status > 299) {
      int s = int(status);
      // 404 and 410 both mean the calendar is gone. Other codes below 500 count as denied,
      // including a redirect without a Location, so a bare 302 gives denied with 302; from 500 up
      // it is the server's error.
      if (s == 404 || s == 410) return std::unexpected(failure("not_found", s));
      if (s < 500) return std::unexpected(failure("denied", s));
      return std::unexpected(failure("server_error", s));
    }
    return Fetched{.Body = std::move(ex.body.text), .ETag = header(ex.etag), .LastModified = header(ex.lastModified)};
  }
}

}  // namespace velmo::calendar
