// Signed sending: the HTTP sender, the signature, the deliver job and the
// test delivery.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>

#include "api/errors.hpp"
#include "base/encoding.hpp"
#include "base/url.hpp"
#include "base/version.hpp"
#include "netguard/netguard.hpp"
#include "secret/secret.hpp"
#include "webhooks/strutil.hpp"
#include "webhooks/webhooks.hpp"

namespace velmo::webhooks {

namespace {

// Signs payloads, posts them to webhook addresses and records how each attempt ended.
// Store::Deliver and Store::Test claim a delivery in one transaction, send with none open, and
// record the outcome in another. Sender::Send borrows a curl handle from its pool and shares an
// Attempt with the callbacks: openSocket judges an address before connecting, and onBody collects
// the reply up to this limit in bytes. Trouble with sending becomes text in Outcome::failure
// instead of an error, and an empty failure means success.
constexpr std::size_t kBodyLimit = 4096;

// The IPv4 address an IPv6 address carries in its mapped, compatible,
// translated or NAT64 forms; the address itself otherwise.
netguard::IP carried(const netguard::IP& ip) {
  if (ip.v4) return ip;
  const auto& b = ip.bytes;
  auto zero = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      if (b[i]) return false;
    return true;
  };
  bool mapped = zero(0, 10) && b[10] == 0xff && b[11] == 0xff;
  bool translated = zero(0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0;
  bool compatible = zero(0, 12) && !(zero(12, 15) && b[15] <= 1);
  bool nat64 = b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12);
  if (mapped || translated || compatible || nat64) return netguard::IP::V4(b[12], b[13], b[14], b[15]);
  return ip;
}

// The length is checked before each cast, so a short sockaddr isn't read past its end. Bytes stay
// in network order, with the first octet at bytes[0]. Other families give nullopt, which
// openSocket refuses.
std::optional<netguard::IP> fromSockaddr(const sockaddr* a, socklen_t len) {
  netguard::IP ip;
  if (a->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, 4);
    return ip;
  }
  if (a->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    ip.v4 = false;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool loopback(const netguard::IP& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) return b[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (b[i]) return false;
  return b[15] == 1;
}

bool privateNet(const netguard::IP& ip) {
  const auto& b = ip.bytes;
  if (ip.v4)
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xc0) == 64)    // shared address space
           || (b[0] == 198 && (b[1] & 0xfe) == 18)  // benchmarking
           || (b[0] == 192 && b[1] == 0 && b[2] == 0);
  return (b[0] & 0xfe) == 0xfc    // unique local
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0);  // site-local
}

// Used for the wording of failures; text that can't be parsed is shown whole.
std::string hostOf(std::string_view url) {
  auto u = ParseUri(url);
  if (!u) return std::string(url);
  std::string h = u->host_address();
  return h;
}

bool isTimeout(CURLcode rc) { return rc == CURLE_OPERATION_TIMEDOUT; }

std::string plural(std::int64_t n, std::string_view word) {
  if (n == 1) return "1 " + std::string(word);
  return std::to_string(n) + " " + std::string(word) + "s";
}

// Why a dial was refused, for the wording of the outcome.
enum class Refusal { None, Offline, Private, Guarded };

// State of one Send, reached by curl's callbacks through a pointer, so it has to live until
// curl_easy_perform returns.
struct Attempt {
  const Sender* sender;
  Refusal refused = Refusal::None;
  std::string body;
  bool truncated = false;
};

// Whether the sender may connect to an address.
Refusal judge(const Sender& s, const netguard::IP& ip) {
  // Decided first and alone: offline, only loopback passes, whatever AllowPrivate says.
  if (s.Offline) return loopback(carried(ip)) ? Refusal::None : Refusal::Offline;
  // Comes before AllowPrivate, which therefore can't open an address that netguard refuses.
  if (netguard::RefusedAddr(ip)) return Refusal::Guarded;
  if (!s.AllowPrivate && (loopback(carried(ip)) || privateNet(carried(ip)))) return Refusal::Private;
  return Refusal::None;
}

// curl calls this once the name is resolved, with the address it is about to connect to. A name
// with several addresses can bring several calls in one transfer.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* at = static_cast<Attempt*>(user);
  auto ip = fromSockaddr(&a->addr, a->addrlen);
  Refusal why = ip ? judge(*at->sender, *ip) : Refusal::Guarded;
  if (why != Refusal::None) {
    // The first refusal is kept. A later address may still be allowed and connect, so Send looks
    // at refused only when no answer came.
    if (at->refused == Refusal::None) at->refused = why;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype, a->protocol);
}

std::string refusal(Refusal why, const std::string& host) {
  switch (why) {
    case Refusal::Offline:
      return "This wasn't sent, because this test build sends nothing off this computer.";
    case Refusal::Private:
      return "This wasn't sent, because " + host +
             " is on this computer or a private network. Allow private networks for webhooks to send there.";
    default:
      return "This wasn't sent, because " + host + " is an address Velmo doesn't send to.";
  }
}

std::size_t onBody(char* p, std::size_t size, std::size_t n, void* user) {
  auto* at = static_cast<Attempt*>(user);
  std::size_t len = size * n;
  // Can't wrap below zero, because append takes at most room bytes. With 4000 bytes held and 200
  // arriving, 96 are kept and the transfer stops; a reply of exactly 4096 bytes isn't marked as
  // truncated.
  std::size_t room = kBodyLimit - at->body.size();
  at->body.append(p, std::min(room, len));
  if (len > room) {
    at->truncated = true;
    return 0;  // stop reading; what came counts
  }
  return len;
}

// Has to return the full length, as curl takes any other number for a write error.
std::size_t ignoreHeader(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
// context stops a send under way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Done() ? 1 : 0;
}

std::once_flag curlOnce;

}  // namespace

bool LoopbackAddr(const sockaddr* address, socklen_t length) {
  auto ip = fromSockaddr(address, length);
  return ip && loopback(carried(*ip));
}
// Includes loopback, unlike privateNet; an address of an unknown family counts as not private.
bool PrivateAddr(const sockaddr* address, socklen_t length) {
  auto ip = fromSockaddr(address, length);
  return ip && (loopback(carried(*ip)) || privateNet(carried(*ip)));
}

// Whole hours are given in hours, the rest in seconds rounded to the nearest: 3600 s is "1 hour",
// 5400 s is "5400 seconds" and 1.5 s is "2 seconds".
std::string Seconds(Duration d) {
  using namespace std::chrono;
  if (d >= hours(1) && d % hours(1) == Duration::zero()) return plural(duration_cast<hours>(d).count(), "hour");
  return plural(duration_cast<seconds>(d + milliseconds(500)).count(), "second");
}

Result<std::string> Sign(std::string_view secret, std::string_view id, std::int64_t timestamp, std::string_view body) {
  // The prefix is a marker and no part of the key, so it has to go before decoding.
  if (secret.starts_with("whsec_")) secret.remove_prefix(6);
  auto key = DecodeBase64(secret);
  if (!key) return Fail("webhooks: the secret isn't base64");
  std::string msg;
  // 24 covers the two dots and the at most 20 characters of a 64-bit number.
  msg.reserve(id.size() + body.size() + 24);
  // The signed text is id.timestamp.body. A receiver rebuilds it from the headers and the raw
  // body, so all three have to be sent exactly as signed.
  msg.append(id).append(".").append(std::to_string(timestamp)).append(".").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key->data(), int(key->size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
            mac, &len))
    return Fail("webhooks: HMAC failed");
  return "v1," + Base64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Easy handles kept for their connection caches (at most 10 idle).
struct Sender::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  // Takes the handle off the list, because only one thread at a time may use it. The last one
  // returned goes out first; null means curl couldn't make one.
  CURL* take() {
    std::lock_guard l(mu);
    if (idle.empty()) return curl_easy_init();
    CURL* c = idle.back();
    idle.pop_back();
    return c;
  }
  void give(CURL* c) {
    std::lock_guard l(mu);
    // The limit is on idle handles, not on those in use; a surplus one is destroyed along with its
    // connections.
    if (idle.size() < 10) idle.push_back(c);
    else curl_easy_cleanup(c);
  }
  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
};

// Constructor and destructor are defined where Pool is complete, which unique_ptr needs in order
// to delete it.
Sender::Sender() : pool_(std::make_unique<Pool>()) {}
Sender::~Sender() = default;

std::shared_ptr<Sender> Sender::New(bool offline, bool allowPrivate) {
  // Global setup has to come before the first handle is made, and call_once makes concurrent first
  // callers wait for it.
  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::shared_ptr<Sender> s(new Sender());
  s->Offline = offline;
  s->AllowPrivate = allowPrivate;
  return s;
}

// Makes a separate sender with its own pool, using d both for connecting and for the whole
// exchange; this one keeps its limits.
std::shared_ptr<Sender> Sender::Relaxed(Duration d) const {
  auto s = New(Offline, AllowPrivate);
  s->Whole = d;
  s->Dial = d;
  return s;
}

Outcome Sender::Send(const Context& ctx, std::string_view url, std::string_view secret, std::string_view id,
                     std::string_view body, Time now) const {
  Outcome out;
  out.at = now;
  auto [c, cancel] = WithTimeout(ctx, Whole);
  // Whole seconds. The same number is signed and sent as Webhook-Timestamp; if the two differed,
  // the signature wouldn't match.
  std::int64_t ts = UnixMillis(now) / 1000;
  auto sig = Sign(secret, id, ts, body);
  if (!sig) {
    out.failure = "The signing secret can't be read. Make a new secret.";
    return out;
  }
  auto parsed = ParseUri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) {
    out.failure = "The address isn't one Velmo can send to.";
    return out;
  }
  // An address given as an IP literal is judged before anything is sent: a
  // proxy from the environment would otherwise be the only connection seen.
  if (auto ip = netguard::IP::Parse(parsed->host_address()); ip) {
    if (Refusal why = judge(*this, *ip); why != Refusal::None) {
      out.failure = refusal(why, hostOf(url));
      return out;
    }
  }
  CURL* h = pool_->take();
  if (!h) {
    out.failure = "The address isn't one Velmo can send to.";
    return out;
  }
  // Clears the options of the previous use but keeps the open connections.
  curl_easy_reset(h);
  Attempt at{this};
  // curl needs a closing zero byte, which a view doesn't promise.
  std::string u(url);
  curl_slist* hs = nullptr;
  hs = curl_slist_append(hs, "Content-Type: application/json");
  hs = curl_slist_append(hs, ("User-Agent: Velmo/" + std::string(BuildVersion())).c_str());
  hs = curl_slist_append(hs, ("Webhook-Id: " + std::string(id)).c_str());
  hs = curl_slist_append(hs, ("Webhook-Timestamp: " + std::to_string(ts)).c_str());
  hs = curl_slist_append(hs, ("Webhook-Signature: " + *sig).c_str());
  // An empty value drops the Expect: 100-continue header that curl may add to larger posts, and
  // with it the wait for a reply to it.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl doesn't copy the body, so the view has to stay valid until the transfer ends. With the
  // size given below, no terminator is looked for.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
  // A redirect comes back as the answer and is reported as a failure below; its target isn't
  // contacted.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The lowest version accepted, not the only one.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   long(std::chrono::duration_cast<std::chrono::milliseconds>(Dial).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::chrono::duration_cast<std::chrono::milliseconds>(Whole).count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &at);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &at);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ignoreHeader);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &c);
  // curl calls onProgress only when this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  out.duration = std::chrono::steady_clock::now() - start;
  long status = 0, connectErrno = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &connectErrno);
  // Freed only now, because curl keeps a pointer to the list and not a copy.
  curl_slist_free_all(hs);
  // at and c end with this call, so the handle has to drop its pointers to them before the pool
  // can lend it out again.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  pool_->give(h);

  // Stopping a long reply in onBody shows up as a write error, so a 200 with 10,000 bytes still
  // counts as answered. So does a connection that broke after part of the body came. A timeout
  // doesn't, even when a status was received.
  bool answered = status > 0 && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && at.truncated) ||
                                 ((rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) && !at.body.empty()));
  std::string host = hostOf(url);
  if (!answered) {
    // The order decides the wording. An offline refusal wins over any code; other refusals count
    // only if connecting failed, since another address of the host may have got further and failed
    // for its own reason. A context deadline arrives as an abort from onProgress and is worded as
    // a timeout, while a plain cancellation falls through to the last case.
    if (at.refused == Refusal::Offline) out.failure = refusal(Refusal::Offline, host);
    else if ((at.refused == Refusal::Private || at.refused == Refusal::Guarded) && rc == CURLE_COULDNT_CONNECT)
      out.failure = refusal(at.refused, host);
    else if (isTimeout(rc) || (rc == CURLE_ABORTED_BY_CALLBACK && c.Err() && c.Err()->Is(ErrDeadlineExceeded())))
      out.failure = "The address didn't answer within " + Seconds(Whole) + ".";
    else if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_CERTPROBLEM)
      out.failure = host + "'s certificate isn't trusted.";
    else if (rc == CURLE_COULDNT_RESOLVE_HOST) out.failure = "Couldn't find " + host + ".";
    // libcurl has one code for every failed connect; only a refusal (nothing
    // listens there) is worded as one, not a network without a route to it.
    else if (rc == CURLE_COULDNT_CONNECT && connectErrno == ECONNREFUSED) out.failure = host + " refused the connection.";
    else out.failure = "Couldn't connect to " + host + ".";
    return out;
  }
  out.status = int(status);
  if (!at.body.empty()) out.body = ResponseText(at.body);
  // Only 200 to 299 leaves failure empty and so counts as delivered.
  if (status >= 300 && status <= 399)
    out.failure = fmt::format(
        "The address redirected ({}). Webhooks don't follow redirects, so use the address it redirects to.", status);
  else if (status < 200 || status >= 400)
    out.failure = fmt::format("The address answered {} {}.", status, http::StatusText(int(status)));
  return out;
}

std::string ResponseText(std::string_view raw) {
  std::string s;
  s.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = Utf8Len(raw, i);
    // 0 means no valid sequence starts here. That one byte becomes U+FFFD and reading goes on at
    // the next.
    if (n == 0) {
      s += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    if (raw[i] != '\0') s.append(raw.substr(i, n));
    i += n;
  }
  // U+FFFD takes three bytes, so 4096 bad bytes grow to 12288. Whole characters are dropped from
  // the end until the text fits: 4097 bytes ending in a three-byte character shrink to 4094.
  while (s.size() > kBodyLimit) {
    std::size_t cut = s.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}

// ---- the deliver job and the test ----

namespace {

// A delivery joined with its webhook as they stood at the claim. claimed tells that an earlier run
// had already taken it.
struct Pending {
  std::string id, url, sealed, payload;
  bool enabled = false, claimed = false;
};

// Bytes of the form 10xxxxxx continue a character, so only the others count down n: "héllo" with n
// = 2 gives "hé".
std::string firstCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80 && n-- == 0) break;
  return std::string(s.substr(0, i));
}

// Stamps a pending delivery as taken. An empty result means that no pending row has this id; other
// database errors are passed on.
Result<std::optional<Pending>> claim(const db::Tx& tx, const std::string& id) {
  Pending p;
  std::optional<std::int64_t> claimedAt;
  auto st = tx.QueryRow(
                  "SELECT d.id, w.url, w.secret, w.enabled, d.payload, d.claimed_at FROM webhook_deliveries d "
                  "JOIN webhooks w ON w.id = d.webhook_id WHERE d.id = ? AND d.outcome = 'pending'",
                  id)
                .Scan(p.id, p.url, p.sealed, p.enabled, p.payload, claimedAt);
  if (!st) {
    if (st.error().Is(db::ErrNoRows())) return std::optional<Pending>();
    return Fail(st.error());
  }
  // Holds the state from before this call: a stamp already there means a run took the delivery
  // without recording an outcome.
  p.claimed = claimedAt.has_value();
  if (!p.claimed) TRY(tx.Exec("UPDATE webhook_deliveries SET claimed_at = ? WHERE id = ?", tx.Now(), id));
  return std::optional<Pending>(std::move(p));
}

// Writes an outcome once. A row that is no longer pending stays as it is, without an error.
Status record(const db::Tx& tx, const std::string& id, const Outcome& o) {
  std::optional<std::string> error;
  if (!o.failure.empty()) {
    error = o.failure;
    // 499 characters and the ellipsis make exactly 500.
    if (codePoints(*error) > 500) error = firstCodePoints(*error, 499) + "…";
  }
  std::optional<std::int64_t> duration;
  if (o.duration) duration = std::chrono::duration_cast<std::chrono::milliseconds>(*o.duration).count();
  std::optional<int> status;
  if (o.status) status = o.status;
  TRY(tx.Exec("UPDATE webhook_deliveries SET outcome = ?, http_status = ?, response_body = ?, error = ?, "
              "duration_ms = ?, sent_at = ? WHERE id = ? AND outcome = 'pending'",
              o.failure.empty() ? "succeeded" : "failed", status, o.body, error, duration, o.at, id));
  return {};
}

}  // namespace

static Outcome sendPending(const Store& s, const Context& ctx, const Pending& p) {
  auto secret = s.Sealer->Open(p.sealed, kSecretLabel);
  // Becomes an outcome instead of an error, so the reason ends up in the delivery log.
  if (!secret) {
    Outcome o;
    o.at = s.DB->Now();
    o.failure =
        "This wasn't sent, because the signing secret can't be read. The server's secret key may have changed. Make a new secret.";
    return o;
  }
  return s.Send->Send(ctx, p.url, *secret, p.id, p.payload, s.DB->Now());
}

Status Store::Deliver(const Context& ctx, const std::string& deliveryID) const {
  std::optional<Pending> p;
  // The claim commits before the send. If the process dies in between, the stamp remains and the
  // next run records an interruption instead of sending twice.
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    p = TRY(claim(tx, deliveryID));
    return {};
  }));
  // The delivery was already recorded or has been pruned from the log.
  if (!p) return {};
  Outcome o;
  if (p->claimed) {
    o.failure = "Velmo stopped while sending this, so it may not have arrived. It won't be sent again.";
    o.at = DB->Now();
  } else if (p->enabled) {
    o = sendPending(*this, ctx, *p);
  } else {
    o.failure = "This wasn't sent, because the webhook was off.";
    o.at = DB->Now();
  }
  // WithoutCancel lets the outcome be stored even when a cancelled context is what ended the send.
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) { return record(tx, deliveryID, o); });
}

// Inserts and claims a delivery in one transaction, without a job, and sends it while the caller
// waits. Unlike Deliver it doesn't look at enabled, so a webhook that is off can be tested.
Result<std::string> Store::Test(const Context& ctx, const std::string& webhookID) const {
  std::optional<Pending> p;
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
    TRY(LoadWebhook(tx, webhookID));
    auto id = TRY(InsertDelivery(tx, webhookID, "test", ""));
    p = TRY(claim(tx, id));
    return {};
  }));
  if (!p) return Fail(api::NotFound());
  Outcome o = sendPending(*this, ctx, *p);
  std::string out;
  TRY(DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    TRY(record(tx, p->id, o));
    out = TRY(LoadDelivery(tx, p->id));
    return {};
  }));
  return out;
}

}  // namespace velmo::webhooks
