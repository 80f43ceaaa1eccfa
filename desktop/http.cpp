/*
 * Performs one blocking HTTP exchange per Send call, each on its own libcurl handle. Send sets the
 * options and shares a Transfer with three callbacks that libcurl runs during curl_easy_perform:
 * OnHeader finds the answer that counts, OnBody gathers its bytes, and OnProgress watches for
 * cancellation. A callback ends the transfer through its return value and leaves the reason in
 * Transfer, which Send reads afterwards to choose between a response and an HttpFailure.
 */
#include "desktop/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/httpstatus.hpp"

namespace velmo::desktop {

namespace {

// The pointers refer to Send's locals and arguments, which outlive the curl_easy_perform call that
// runs the callbacks.
struct Transfer {
  CURL* handle;
  const Context* ctx;
  const HttpRequest* req;
  HttpResponse* resp;
  bool statusArrived = false;
  bool aborted = false;
  bool tooLarge = false;
  long status = 0;         // of the answer whose head is being read
  bool location = false;   // that answer names another address
  bool headOnly = false;   // ended at the head: not a 200 under body_of_200_only
};

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // The limit is inclusive and a chunk that crosses it is dropped whole: with max_body 10 and 8
  // bytes held, 2 more fit but 3 end the transfer. Returning less than len is what makes libcurl
  // stop.
  if (t->resp->body.size() + len > t->req->max_body) {
    t->tooLarge = true;
    return 0;
  }
  t->resp->body.append(data, len);
  if (t->req->on_chunk) {
    curl_off_t total = -1;
    std::optional<std::uint64_t> announced;
    // libcurl gives -1 when the length isn't known, and on_chunk then gets no announced size.
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0)
      announced = std::uint64_t(total);
    t->req->on_chunk(len, announced);
  }
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each answer of a redirect chain starts anew; the blank line ends the
  // last one's head.
  if (line.starts_with("HTTP/")) {
    t->statusArrived = false;
    t->location = false;
    t->status = 0;
    // "HTTP/1.1 404 Not Found", "HTTP/2 404"
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        t->status = t->status * 10 + (line[i] - '0');
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0 &&
             line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    t->location = true;
  }
  if (line == "\r\n" || line == "\n") {
    // An informational answer or a redirect being followed: another head
    // comes, and the answer that counts has not arrived yet (a failure on
    // the way to it is the exchange's, not its body's).
    bool followed = t->req->follow_redirects && t->location && t->status >= 300 && t->status <= 399;
    // A followed 302 with a Location leaves statusArrived false, so abandon can still end the
    // exchange; a 304 without one counts as the final answer.
    if (followed || t->status < 200) return size * n;
    t->statusArrived = true;
    if (t->req->body_of_200_only && t->status != 200) {
      t->headOnly = true;
      return 0;  // ends the transfer before any of the body is waited for
    }
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Cancellation counts at any stage, while abandon is asked only until the final head has
  // arrived.
  if (t->ctx->Done()) return 1;
  if (!t->statusArrived && t->req->abandon && t->req->abandon()) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

std::once_flag curlInit;

}  // namespace

HttpClient::HttpClient() {
  // Global set-up is shared by the whole process, so it runs once even when clients are made on
  // several threads.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse> HttpClient::Send(const Context& ctx, const HttpRequest& req) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return Fail("the HTTP client could not be made");
  HttpResponse resp;
  Transfer t{h.get(), &ctx, &req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // An empty proxy string also overrides proxy settings from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  auto timeout = req.timeout;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
    // A deadline already past gives a negative value, raised to 1 ms because libcurl reads 0 as no
    // timeout at all.
    if (left < timeout) timeout = std::max(left, std::chrono::milliseconds(1));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_slist* headers = nullptr;
  for (const auto& hd : req.headers) headers = curl_slist_append(headers, hd.c_str());
  // No "Expect: 100-continue" pause before small bodies.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl doesn't copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hl(headers, &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The bytes aren't copied either, so req.body must stay unchanged during the transfer; the
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body->size()));
  } else if (req.method != "GET") {
    // Without an explicit empty body, libcurl would take a POST's data from its read callback, by
    // default standard input.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
  }
  CURLcode rc = curl_easy_perform(c);
  char* ip = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) resp.peer_ip = ip;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // Checked before rc, because OnHeader's early stop makes libcurl report a write error for what
  // is a wanted result.
  if (t.headOnly) {
    resp.status = t.status;
    return resp;
  }
  if (rc != CURLE_OK) {
    HttpFailure f;
    f.status_arrived = t.statusArrived;
    f.aborted = t.aborted;
    f.body_too_large = t.tooLarge;
    f.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    std::string text = curl_easy_strerror(rc);
    // The context's own error replaces libcurl's generic abort text, unless abandon ended the
    // transfer.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done() && !t.aborted) text = ctx.Err()->Text();
    else if (t.tooLarge) text = fmt::format("the answer is longer than {} bytes", req.max_body);
    else if (errbuf[0]) text += fmt::format(": {}", errbuf);
    return Fail(Error::WithDetail(text, f));
  }
  return resp;
}


std::string StatusText(long status) {
  // The range check comes before the narrowing to int; a status of 0 gives "0 <unknown status
  // code>".
  std::string_view p = status >= 100 && status <= 999 ? HttpReasonPhrase(int(status)) : "";
  return fmt::format("{} {}", status, p.empty() ? "<unknown status code>" : p);
}

}  // namespace velmo::desktop
