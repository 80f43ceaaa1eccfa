// The outbound client on libcurl: one multi handle and its easy handle per
// exchange, taken from a pool of idle pairs, each keeping at most one
// connection (so at most 10 idle connections, each for at most 90 s).
#include "ai/outbound.hpp"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <mutex>
#include <stop_token>

#include "base/encoding.hpp"
#include "base/url.hpp"
#include "netguard/netguard.hpp"
#include "text/text.hpp"

namespace velmo::ai {

namespace {

// 5 MiB, counted over the whole body and not per chunk. onBody enforces it.
constexpr std::size_t kMaxReply = 5 * 1024 * 1024;
constexpr std::size_t kIdleHandles = 10;
constexpr long kIdleSeconds = 90;

std::once_flag curlOnce;

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes above
// 0x7F can be as plain char.
bool isTokenChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// The length is compared first so that strncasecmp can't read past the end of s. at must not
// exceed s.size(), as the unsigned subtraction would wrap.
bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view word) {
  return s.size() - at >= word.size() && strncasecmp(s.data() + at, word.data(), word.size()) == 0;
}

}  // namespace

const ProviderError* AsProviderError(const Error& err) { return err.As<ProviderError>(); }

// The message is kept twice, as the error's text and inside the ProviderError, so it is copied
// before either is moved.
Error ProviderFailure(std::string message) {
  std::string text = message;
  return Error::WithDetail(std::move(text), ProviderError{std::move(message)});
}

// Puts U+FFFD where a check below finds a bad sequence, and drops NUL bytes. With runs set,
// neighbouring bad sequences share one mark: two stray 0x80 bytes give one mark, and two without
// it.
std::string cleanUTF8(std::string_view s, bool runs) {
  std::string out;
  out.reserve(s.size());
  bool lastBad = false;
  std::size_t i = 0;
  auto bad = [&] {
    if (!(runs && lastBad)) out += "\xEF\xBF\xBD";
    lastBad = true;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c != 0) out += char(c);
      // A dropped NUL still ends a run, so bad bytes on either side of it get a mark each.
      lastBad = false;
      ++i;
      continue;
    }
    int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
      // The longest start of a valid sequence is one invalid sequence.
      std::size_t j = i + 1;
      // For a sequence cut off by the end of the text, its continuation bytes are taken along: E2
      // 82 at the end gives one mark, not two.
      if (len > 0)
        while (j < s.size() && j < i + len && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      bad();
      i = j;
      continue;
    }
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    bool ok = (b1 & 0xC0) == 0x80;
    // The second byte has narrower limits after some lead bytes. After E0 a low value would be an
    // overlong form, and after ED a high one would be a surrogate.
    if (len == 3) ok = ok && !(c == 0xE0 && b1 < 0xA0) && !(c == 0xED && b1 > 0x9F);
    // Likewise, F0 with a low second byte is overlong, and F4 with a high one lies beyond
    // U+10FFFF.
    if (len == 4) ok = ok && !(c == 0xF0 && b1 < 0x90) && !(c == 0xF4 && b1 > 0x8F);
    // j is where reading resumes after a bad sequence. It stops at the byte that broke the
    // sequence, so that byte is read again: E2 82 41 gives one mark and then the letter A.
    std::size_t j = i + 1;
    if (ok) {
      ++j;
      for (; j < i + len; ++j)
        if ((static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
          ok = false;
          break;
        }
    }
    if (!ok) {
      bad();
      i = j;
      continue;
    }
    out.append(s.substr(i, len));
    lastBad = false;
    i += len;
  }
  return out;
}

// Works in two passes: first the given key wherever it occurs, then a value that follows one of
// two known words, which also covers keys other than the given one.
std::string scrub(std::string_view text, std::string_view key) {
  std::string s(text);
  static constexpr std::string_view kRedacted = "[redacted]";
  // Very short keys are left alone. An empty key would match at every position and the loop would
  // never end. Each search resumes after the inserted word, so a key that is part of "[redacted]"
  // can't match its own replacement.
  if (key.size() >= 4)
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + kRedacted.size()))
      s.replace(at, key.size(), kRedacted);
  // The value after "Bearer" or "x-api-key" (with ":", "=", quotes or
  // blanks between), whatever key it is.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t after = 0;
    // The word must not continue a longer token, so "forbearer" doesn't count as "bearer".
    bool word = i == 0 || !isTokenChar(static_cast<unsigned char>(s[i - 1]));
    if (word && startsWithNoCase(s, i, "bearer"))
      after = i + 6;
    else if (word && startsWithNoCase(s, i, "x-api-key"))
      after = i + 9;
    if (after == 0) {
      out += s[i++];
      continue;
    }
    // From here j passes over the separators and k over the value. In "x-api-key":"abc" with its
    // quotes, j lands on a and k on the closing quote, so only abc is replaced and the punctuation
    // stays.
    std::size_t j = after;
    while (j < s.size() && (s[j] == ' ' || s[j] == ':' || s[j] == '=' || s[j] == '"' || s[j] == '\'' || s[j] == '\t'))
      ++j;
    std::size_t k = j;
    while (k < s.size() && isTokenChar(static_cast<unsigned char>(s[k]))) ++k;
    // No value follows, or the word simply goes on, as in "bearers". Only the word itself is
    // copied, and the scan continues right behind it.
    if (k == j || (j == after && isTokenChar(static_cast<unsigned char>(s[after])))) {
      out.append(s, i, after - i);
      i = after;
      continue;
    }
    out.append(s, i, j - i);
    out += kRedacted;
    i = k;
  }
  return out;
}

// Whole minutes are used from two minutes up, so 120 s is "2 minutes" but 90 s and 150 s stay in
// seconds. Exactly one hour has its own wording, and two hours become "120 minutes".
std::string waited(Duration d) {
  using namespace std::chrono;
  if (d == hours(1)) return "1 hour";
  if (d >= seconds(120) && d % minutes(1) == Duration::zero())
    return fmt::format("{} minutes", duration_cast<minutes>(d).count());
  double secs = std::round(duration<double>(d).count());
  // Anything that rounds below 2 reads "1 second", even 0.2 s, so the text never says 0 seconds.
  if (secs < 2) return "1 second";
  return fmt::format("{} seconds", static_cast<long long>(secs));
}

// Looks for a string at error.message, or for error being a string itself, and gives for example
// "HTTP 429: Slow down". A body of any other shape, or one that isn't JSON, leaves just "HTTP
// 429".
std::string httpErrorMessage(int status, std::string_view body, std::string_view key) {
  std::string start = fmt::format("HTTP {}", status);
  std::string text;
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Boost.JSON stops at 32 levels by default. This allows 64, and a deeper body counts as
  // unreadable.
  opts.max_depth = 64;
  auto v = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec, {}, opts);
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    if (const auto* e = o.if_contains("error")) {
      if (e->is_object()) {
        if (const auto* m = e->as_object().if_contains("message"); m && m->is_string()) text = m->as_string();
      } else if (e->is_string()) {
        text = e->as_string();
      }
    }
  }
  // Scrubbed once decoded: a key with quotes or backslashes is escaped in
  // the body.
  text = text::Squish(cleanUTF8(scrub(text, key), false));
  // The cut comes after the scrub, because a key cut in half would no longer match. 197 characters
  // plus three dots make 200.
  if (RuneCount(text) > 200) text = std::string(FirstRunes(text, 197)) + "...";
  if (text.empty()) return start;
  return start + ": " + text;
}

// Text of nothing but blanks counts as empty. Other text is returned as it came, with its outer
// blanks.
Result<std::string> replyText(std::string text, bool tokenLimit) {
  if (!text::TrimSpace(text).empty()) return text;
  return Fail(ProviderFailure(tokenLimit ? "The reply hit the token limit" : "The reply was empty"));
}

// Expects an object with a data array whose entries each have a string id. One entry without it
// fails the whole reply, while an empty array gives an empty list.
Result<std::vector<std::string>> modelIDs(const boost::json::value& reply) {
  const auto* o = reply.if_object();
  const auto* data = o ? o->if_contains("data") : nullptr;
  if (!data || !data->is_array()) return Fail(ProviderFailure("Unexpected response"));
  std::vector<std::string> ids;
  for (const auto& el : data->as_array()) {
    const auto* eo = el.if_object();
    const auto* id = eo ? eo->if_contains("id") : nullptr;
    if (!id || !id->is_string()) return Fail(ProviderFailure("Unexpected response"));
    ids.emplace_back(id->as_string());
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Turns a stored failure message into a sentence to show: blank stays empty, plain apostrophes
// become curly ones, and a full stop is added unless the text already ends like a sentence.
std::string Reason(std::string_view message, std::string_view providerName, bool hasKey) {
  if (text::TrimSpace(message).empty()) return "";
  // Matches "HTTP 401" and "HTTP 403" at the start, alone or before a character that can't
  // continue a word, so "HTTP 401: no" matches and "HTTP 4010" doesn't. The length test must come
  // before message[7] is read. Without a key there is nothing to reject, so the message is kept.
  if (hasKey && message.size() >= 8 && message.starts_with("HTTP 40") && (message[7] == '1' || message[7] == '3') &&
      (message.size() == 8 || !(std::isalnum(static_cast<unsigned char>(message[8])) || message[8] == '_'))) {
    std::string name = text::TrimSpace(providerName).empty() ? "The provider" : std::string(providerName);
    return name + " rejected the API key.";
  }
  std::string out;
  for (char c : message) {
    if (c == '\'')
      out += "\u2019";
    else
      out += c;
  }
  if (!(out.ends_with('.') || out.ends_with('!') || out.ends_with('?'))) out += '.';
  return out;
}

// ---------------------------------------------------------------------------
// The exchange.

struct Outbound::Pool {
  // The open connection is kept by the multi handle, so the two handles travel as a pair and the
  // next exchange can reuse it.
  struct Pair {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  std::mutex mu;
  std::vector<Pair> idle;

  // Hands the pair to the caller, who must pass it on to give or free. The pair returned last is
  // reused first. Either handle can be null when libcurl couldn't create it, so the caller has to
  // check both.
  Pair take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Pair p = idle.back();
        idle.pop_back();
        return p;
      }
    }
    Pair p{curl_multi_init(), curl_easy_init()};
    if (p.multi) curl_multi_setopt(p.multi, CURLMOPT_MAXCONNECTS, 1L);
    return p;
  }
  // Takes the pair back. It is freed when keep is false or enough pairs are idle already, and that
  // happens outside the lock.
  void give(Pair p, bool keep) {
    if (keep) {
      std::lock_guard lock(mu);
      if (idle.size() < kIdleHandles) {
        idle.push_back(p);
        return;
      }
    }
    free(p);
  }
  // The easy handle must already be out of the multi handle, which request sees to before it gives
  // the pair back. Handles that were never created are passed over.
  static void free(Pair p) {
    if (p.easy) curl_easy_cleanup(p.easy);
    if (p.multi) curl_multi_cleanup(p.multi);
  }
  ~Pool() {
    for (auto p : idle) free(p);
  }
};

namespace {

// What the callbacks and request share during one exchange. It lives on request's stack, and
// libcurl holds a bare pointer to it, so the transfer has to end before request returns.
struct Exchange {
  std::string body;
  bool tooLarge = false;
  bool headersDone = false;
  const Outbound::Guard* refuse = nullptr;
};

std::size_t onBody(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // Taking fewer bytes than offered makes libcurl stop the transfer with a write error. The flag
  // lets request tell this apart from other failures.
  if (ex->body.size() + len > kMaxReply) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(buf, len);
  return len;
}

std::size_t onHeader(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(buf, size * n);
  // An empty line ends a header block. request then stops applying its limit on the wait for
  // headers.
  if (line == "\r\n" || line == "\n") ex->headersDone = true;
  return size * n;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(user);
  // The guard sees the address after the name was resolved, so a host name that leads to a refused
  // address is stopped as well as a literal one. The bad socket makes libcurl report a failed
  // connection. An empty guard refuses nothing.
  if (ex->refuse && *ex->refuse && (*ex->refuse)(&addr->addr, addr->addrlen)) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// "Canonical-Form" of a header name.
std::string canonical(std::string_view name) {
  // The first letter and each one after a hyphen go up and the rest go down: "x-API-key" becomes
  // "X-Api-Key".
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

}  // namespace

Outbound::Outbound(Duration connect, Duration reply)
    : Mock(std::make_shared<ai::Mock>()),
      Refuse([](const sockaddr* a, socklen_t len) { return netguard::RefusedAddr(a, len); }),
      connect_(connect),
      reply_(reply),
      pool_(std::make_shared<Pool>()) {
  // libcurl's global setup must come before any handle is made. The flag is shared by the whole
  // process, so further Outbounds, Relaxed ones included, don't repeat it.
  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Outbound::~Outbound() = default;

// Copies the settings but uses d for both limits. The copy gets its own pool, so no idle
// connections are shared, while Mock remains the same object.
std::shared_ptr<Outbound> Outbound::Relaxed(Duration d) const {
  auto o = std::make_shared<Outbound>(d, d);
  o->MockAllowed = MockAllowed;
  o->Mock = Mock;
  o->Offline = Offline;
  o->Refuse = Refuse;
  return o;
}

namespace {
// The private key under which Chat hands a longer reply limit to request.
const ContextKey<Duration> kSlowReply{"ai.slowReply"};
}  // namespace

// The base URL and path are joined as they stand, with no slash added. The key passed along only
// serves to scrub error messages, so a key to be sent has to be in headers.
Result<boost::json::value> Outbound::post(const Context& ctx, const Endpoint& e, std::string_view path,
                                          const boost::json::object& body, const Headers& headers) const {
  return request(ctx, "POST", e.BaseURL + std::string(path), headers, boost::json::serialize(body), e.APIKey);
}

// Runs one exchange on the calling thread and returns the parsed JSON of a 2xx answer. A cancelled
// context returns its own error, and other failures become ProviderFailure with a message fit to
// show. secret is never sent from here.
Result<boost::json::value> Outbound::request(const Context& ctx, std::string_view method, std::string_view url,
                                             const Headers& headers, const std::optional<std::string>& body,
                                             std::string_view secret) const {
  auto parsed = ParseUri(url);
  std::string scheme = parsed ? text::LowerASCII(parsed->scheme()) : "";
  if (!parsed || (scheme != "http" && scheme != "https") || parsed->encoded_host().empty())
    return Fail(ProviderFailure("Velmo couldn't connect to the provider because its URL isn't valid"));
  // The port is worked out only for messages: an https URL without one is shown with :443, an http
  // URL with :80.
  std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                    : (scheme == "https" ? "443" : "80");
  std::string display = std::string(parsed->encoded_host()) + ":" + port;
  auto cannotConnect = [&] { return Fail(ProviderFailure("Velmo couldn't connect to " + display)); };
  // Comes after the URL check, so a malformed URL is reported as such even when offline.
  if (Offline) return cannotConnect();
  if (auto e = ctx.Err()) return Fail(*e);

  bool slow = false;
  Duration limit = reply_;
  // With a longer limit from Chat, the separate wait for headers is switched off below and only
  // the overall timeout applies.
  if (const auto* longer = ctx.Value(kSlowReply)) slow = true, limit = *longer;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;

  auto pair = pool_->take();
  if (!pair.multi || !pair.easy) {
    Pool::free(pair);
    return cannotConnect();
  }
  CURL* c = pair.easy;
  // Clears the options of the previous exchange, among them pointers to its finished Exchange, but
  // keeps the connection.
  curl_easy_reset(c);
  Exchange ex;
  ex.refuse = &Refuse;
  curl_slist* hs = nullptr;
  // "Name;" is how libcurl sends a header with an empty value.
  for (const auto& [k, v] : headers)
    hs = curl_slist_append(hs, (canonical(k) + (v.empty() ? ";" : ": " + v)).c_str());
  hs = curl_slist_append(hs, "Accept: application/json");
  if (body) hs = curl_slist_append(hs, "Content-Type: application/json");
  // An empty Expect stops libcurl from asking for "100-continue" on larger bodies and waiting for
  // the answer before it sends them.
  hs = curl_slist_append(hs, "Expect:");
  // libcurl needs strings that end in NUL, which a string_view doesn't promise.
  std::string u(url);
  std::string m(method);
  bool built = curl_easy_setopt(c, CURLOPT_URL, u.c_str()) == CURLE_OK;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (body) {
    // libcurl doesn't copy the body, so it must stay alive until the transfer ends. The size is
    // given explicitly, so the body isn't cut at a NUL byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  } else if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  // Redirects aren't followed, so the headers with their key go to no other host. A 3xx answer
  // ends as an HTTP error below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which doesn't work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(duration_cast<milliseconds>(connect_).count()));
  // The overall limit includes the time to connect, so a slow connection doesn't eat into the time
  // for the reply.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(duration_cast<milliseconds>(limit + connect_).count()));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &ex);
  // The transfer never started, so the pair can go straight back to the pool, but the header list
  // has to be freed here.
  if (!built) {
    curl_slist_free_all(hs);
    pool_->give(pair, true);
    return cannotConnect();
  }

  curl_multi_add_handle(pair.multi, c);
  std::stop_callback wake(ctx.StopToken(), [mh = pair.multi] { curl_multi_wakeup(mh); });
  auto start = std::chrono::steady_clock::now();
  bool headerTimedOut = false, cancelled = false;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(pair.multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    // The transfer is over. Its outcome comes only through the message queue, as
    // curl_multi_perform reports just the state of the multi handle.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(pair.multi, &left))
        if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
      break;
    }
    // Tested after the transfer had its turn, so an exchange that has just finished still counts.
    if (ctx.Done()) {
      cancelled = true;
      break;
    }
    // The wait for the answer's headers starts once the request can be
    // sent (connected, TLS done).
    if (!slow && !ex.headersDone) {
      curl_off_t pre = 0;
      curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pre);
      // pre is in microseconds since the start and stays 0 until the request can go out. With 2 s
      // spent on connecting and a limit of 30 s, the wait ends 32 s after the start.
      if (pre > 0 && std::chrono::steady_clock::now() - start - std::chrono::microseconds(pre) > limit) {
        headerTimedOut = true;
        break;
      }
    }
    // Returns on socket activity, on a wakeup or after 50 ms, so the tests above run again even
    // when the provider sends nothing.
    curl_multi_poll(pair.multi, nullptr, 0, 50, nullptr);
  }
  long status = 0;
  curl_off_t connected = 0;
  // Read before the pair goes back, since another thread may then take it and reset these values.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
  // The easy handle has to leave the multi handle before the header list is freed, because libcurl
  // uses that list without copying it.
  curl_multi_remove_handle(pair.multi, c);
  curl_slist_free_all(hs);
  // A pair is kept only after a complete transfer, so a half-read connection is never reused. An
  // HTTP error status still counts as complete.
  bool clean = !cancelled && !headerTimedOut && rc == CURLE_OK;
  pool_->give(pair, clean);

  if (cancelled) return Fail(*ctx.Err());
  // Must come before the switch, where the write error caused by the size limit would end up as
  // "Unexpected response".
  if (ex.tooLarge) return Fail(ProviderFailure("Response too large"));
  auto noAnswer = [&] { return Fail(ProviderFailure("The provider didn't answer within " + waited(limit))); };
  if (headerTimedOut) return noAnswer();
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // The connect time picks the message: zero names the host that couldn't be reached in time,
      // anything else tells how long the answer was awaited.
      if (connected == 0)
        return Fail(ProviderFailure("Velmo couldn't connect to " + display + " because it took too long"));
      return noAnswer();
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Fail(ProviderFailure("Velmo couldn't make a secure connection to " + display));
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return cannotConnect();
    default:
      return Fail(ProviderFailure("Unexpected response"));
  }
  if (status < 200 || status > 299)
    return Fail(ProviderFailure(httpErrorMessage(int(status), ex.body, secret)));
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 64;
  auto v = boost::json::parse(boost::json::string_view(ex.body.data(), ex.body.size()), ec, {}, opts);
  if (ec) return Fail(ProviderFailure("Unexpected response"));
  return v;
}

// Picks the adapter for the provider kind and runs one chat through it. Without an adapter it
// fails before anything is sent, with its own message for the mock kind.
Result<std::string> Outbound::Chat(const Context& ctx, std::string_view kind, std::string_view baseURL,
                                   std::string_view apiKey, ai::Chat req) const {
  auto a = adapter(kind, baseURL, apiKey);
  if (!a) {
    if (kind == "mock") return Fail(ProviderFailure("The mock provider isn't available here"));
    return Fail(ProviderFailure("Unknown provider kind"));
  }
  // Zero means the caller set no limit on the reply's length.
  if (req.MaxTokens == 0) req.MaxTokens = 1024;
  Context call = ctx;
  // Only a timeout above the usual reply limit counts: with a limit of 30 s, 120 s is passed on
  // and 10 s is ignored. It travels in the context, where request looks it up.
  if (req.Timeout > reply_) call = WithValue(ctx, kSlowReply, req.Timeout);
  auto out = a->chat(call, req);
  if (!out) {
    // Once the caller's context has ended, its error takes the place of whatever the adapter
    // reported.
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(out.error());
  }
  return out;
}

// Chooses the adapter as Chat does, but passes the context on unchanged, so the usual reply limit
// applies.
Result<std::vector<std::string>> Outbound::Models(const Context& ctx, std::string_view kind, std::string_view baseURL,
                                                  std::string_view apiKey) const {
  auto a = adapter(kind, baseURL, apiKey);
  if (!a) {
    if (kind == "mock") return Fail(ProviderFailure("The mock provider isn't available here"));
    return Fail(ProviderFailure("Unknown provider kind"));
  }
  return a->models(ctx);
}

}  // namespace velmo::ai
