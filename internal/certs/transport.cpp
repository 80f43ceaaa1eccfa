/*
 * Performs each HTTP exchange on a fresh libcurl handle and gathers the whole answer in memory.
 * While curl_easy_perform runs, libcurl calls back to store the headers, append the body up to a
 * limit and ask whether the context is done. RoundTrip then turns the result code into an answer
 * or an error; an HTTP error status is still an answer. LoggingTransport wraps any such transport,
 * times the exchange and logs how it ended.
 */
#include "certs/transport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "certs/acme.hpp"
#include "certs/cert.hpp"

namespace velmo::certs {

std::string HTTPResponse::Get(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

namespace {

// The flag lets RoundTrip tell a body over the limit from any other failed write.
struct Sink {
  HTTPResponse* resp;
  std::size_t max;
  bool over = false;
};

// libcurl hands over one whole header line per call, the status line included. Any return other
// than size * n aborts the transfer, so skipped lines are also reported as consumed.
std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<HTTPResponse*>(user);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a 100 Continue or an earlier answer
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and stops here.
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // "Content-Type: text/plain\r\n" ends up as "content-type" and "text/plain".
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  r->headers.emplace_back(std::move(name), std::string(v));
  return size * n;
}

std::size_t onBody(char* p, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // Checked before appending, so the body stays within max; exactly max bytes still pass.
  // Returning 0 for a chunk makes libcurl stop with a write error.
  if (s->resp->body.size() + size * n > s->max) {
    s->over = true;
    return 0;
  }
  s->resp->body.append(p, size * n);
  return size * n;
}

// A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl also calls this while
// no data moves, so cancelling works on a stalled connection.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

class Curl final : public Transport {
 public:
  explicit Curl(CurlOptions o) : o_(std::move(o)) {}

  Result<HTTPResponse> RoundTrip(const Context& ctx, const HTTPRequest& req) override {
    if (auto e = ctx.Err()) return Fail(*e);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) return Fail(Error::New("curl: cannot start a request"));
    curl_slist* h = nullptr;
    for (auto& [k, v] : req.headers) h = curl_slist_append(h, (k + ": " + v).c_str());
    // A header without a value removes the one libcurl would add itself, so larger bodies do not
    // wait for a 100 Continue.
    h = curl_slist_append(h, "Expect:");
    // libcurl keeps only a pointer to the list, which must therefore live until the transfer ends.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(h, curl_slist_free_all);
    HTTPResponse resp;
    Sink sink{&resp, o_.max_body};
    CURL* e = c.get();
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, long(req.body.size()));
        // The body is not copied either: req must stay unchanged until curl_easy_perform returns.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, long(o_.timeout.count()));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Like OpenSSL's own default paths, SSL_CERT_FILE replaces the system's roots.
    const char* env = std::getenv("SSL_CERT_FILE");
    // ca_file wins over the variable, and an empty variable counts as unset. With neither, libcurl
    // keeps its default roots.
    std::string roots = !o_.ca_file.empty() ? o_.ca_file : env && *env ? env : "";
    if (!roots.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, roots.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
    // Progress calls are off by default; without this onProgress would not run.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(e);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Fail(*ctx.Err());
    // Asked before rc, which would only report a general write error.
    if (sink.over) return Fail(Errorf("{} {}: the answer is larger than {} bytes", req.method, req.url, o_.max_body));
    if (rc != CURLE_OK) return Fail(Errorf("{} {}: {}", req.method, req.url, curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    resp.status = int(status);
    return resp;
  }

 private:
  CurlOptions o_;
};

}  // namespace

std::shared_ptr<Transport> CurlTransport(CurlOptions o) { return std::make_shared<Curl>(std::move(o)); }

// The caller gets the base transport's result back, except that the body of an answer with status
// 400 or above is cut to 65536 bytes.
Result<HTTPResponse> LoggingTransport::RoundTrip(const Context& ctx, const HTTPRequest& req) {
  auto start = std::chrono::steady_clock::now();
  auto resp = base_->RoundTrip(ctx, req);
  std::string dur = Dur(std::chrono::steady_clock::now() - start);
  if (!resp) {
    log_.Warn("tls: ACME request failed", {{"method", req.method}, {"url", req.url}, {"err", resp.error()}, {"dur", dur}});
    return resp;
  }
  if (resp->status < 400) {
    log_.Log(req.method == "HEAD" ? log::Level::Debug : log::Level::Info, "tls: ACME request",
             {{"method", req.method}, {"url", req.url}, {"status", resp->status}, {"dur", dur}});
    return resp;
  }
  // The ACME client reads the problem document from at most 64 KiB.
  if (resp->body.size() > 65536) resp->body.resize(65536);
  std::vector<log::Attr> attrs{{"method", req.method}, {"url", req.url}, {"status", resp->status}, {"dur", dur}};
  // A body that does not parse, or has no type, only leaves the attribute out; the refusal is
  // logged either way.
  if (auto p = ParseProblem(resp->body); p && !p->type.empty()) attrs.push_back({"problem", p->String()});
  log_.With(attrs).Warn("tls: ACME request refused");
  return resp;
}

}  // namespace velmo::certs
