/*
 * Serves one host's certificate to TLS handshakes and orders or renews it when needed. A handshake
 * enters through OnHello or GetCertificate; ask refuses other names, passes challenge handshakes
 * on and otherwise asks the Manager, which returns a certificate or the Attempt to wait for. The
 * Manager runs orders on its own thread, one at a time, and publishes the challenge answers while
 * they are checked. Autocert::answer records each result, and a failure holds back new orders for
 * an hour. Autocert and Manager each have their own mu_, and an order's end calls back into
 * Autocert.
 */
#include "certs/autocert.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/syserr.hpp"
#include "http/server.hpp"

namespace velmo::certs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One shared object, so that Is can recognise it wherever it is returned. It is never deleted and
// so stays usable while the process shuts down.
const Error& ErrCacheMiss() {
  static const Error& e = *new Error(Error::New("acme/autocert: certificate cache miss"));
  return e;
}

namespace {

class Dir final : public Cache {
 public:
  explicit Dir(std::string folder) : folder_(std::move(folder)) {}
  Result<std::string> Get(const std::string& key) override {
    auto r = ReadFile(fs::path(folder_) / key);
    // Only a missing file counts as a miss. Other read errors pass through unchanged, and
    // accountKey relies on that difference.
    if (!r && ErrnoOf(r.error()) == ENOENT) return Fail(ErrCacheMiss());
    return r;
  }
  Status Put(const std::string& key, std::string_view data) override { return writeFile((fs::path(folder_) / key).string(), data); }
  Status Delete(const std::string& key) override {
    if (::unlink((fs::path(folder_) / key).c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", key, errno));
    return {};
  }

 private:
  std::string folder_;
};

// Logs each certificate the manager stores for the host.
class LoggingCache final : public Cache {
 public:
  LoggingCache(std::shared_ptr<Cache> base, ACME o) : base_(std::move(base)), o_(std::move(o)) {}
  Result<std::string> Get(const std::string& key) override { return base_->Get(key); }
  Status Delete(const std::string& key) override { return base_->Delete(key); }
  Status Put(const std::string& key, std::string_view data) override {
    // Stores first, so a failed write returns here and nothing is announced. The account key
    // passes through as well but does not match the host's name.
    TRY(base_->Put(key, data));
    if (key == o_.Host || key == o_.Host + "+rsa") {
      auto chain = ParseChain(data);
      if (!chain.empty()) {
        Time end = NotAfter(chain.front().get());
        o_.Log.Info("tls: got a Let's Encrypt certificate",
                    {{"host", o_.Host}, {"expires", Stamp(end)}, {"renews_from", Stamp(end - std::chrono::hours(24 * 30))}});
      }
    }
    return {};
  }

 private:
  std::shared_ptr<Cache> base_;
  ACME o_;
};

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::shared_ptr<Cache> DirCache(std::string folder) { return std::make_shared<Dir>(std::move(folder)); }

// An order under way, and the handshakes waiting for its end.
class Attempt {
 public:
  using Done = std::function<void(const CertResult&)>;
  // Calls `done` with what the order got, on the order's thread, once it
  // ends; false, without calling it, when it has ended already.
  bool Then(Done done) {
    std::lock_guard lock(mu_);
    if (outcome_) return false;
    done_.push_back(std::move(done));
    return true;
  }
  // The certificate the order got, or why it failed, once it has ended.
  CertResult Wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }
  // The outcome is set and the list taken in one locked step, so a callback given to Then is
  // either in the list or refused, never lost. The callbacks run after the lock is released,
  // because they take other locks and may wake a handshake.
  void End(CertResult outcome) {
    std::vector<Done> done;
    {
      std::lock_guard lock(mu_);
      outcome_ = outcome;
      done.swap(done_);
    }
    ended_.notify_all();
    for (auto& d : done) d(outcome);
  }

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  std::optional<CertResult> outcome_;
  std::vector<Done> done_;
};

// The certificate manager: one host, its certificate in the cache under the
// host's name (the key's PEM, then the chain), orders on a thread of their
// own, renewal 30 days before the end of validity.
class Manager {
 public:
  Manager(ACME o, std::shared_ptr<Cache> cache, std::chrono::milliseconds poll)
      : o_(std::move(o)), cache_(std::move(cache)), poll_(poll) {}
  // Cancelling first makes a running order stop at its next wait instead of running out its time.
  // The join is required: destroying a std::thread that is still joinable ends the process.
  ~Manager() {
    cancel_();
    if (worker_.joinable()) worker_.join();
  }

  void AcceptHTTP01() {
    std::lock_guard lock(mu_);
    http01_ = true;
  }

  // The certificate for a handshake now, or the order whose end gives it.
  struct Got {
    std::shared_ptr<const Certificate> cert;
    std::shared_ptr<Attempt> order;
  };
  // A certificate still in its validity is returned at once, even while its renewal runs. One that
  // ends on 31 March is renewed from 1 March on, by the first handshake that asks, but not within
  // an hour of a failed try. With none, or an expired one, the caller gets the order to wait for.
  Got Get() {
    std::lock_guard lock(mu_);
    Time now = o_.Clock->Now();
    if (!cert_) {
      if (auto stored = cache_->Get(o_.Host)) {
        auto pair = LoadPair(*stored, *stored);
        // A stored pair that does not load or fits neither the host nor the time is passed over,
        // and an order replaces it.
        if (pair && certs::Check((*pair)->Leaf(), o_.Host, now)) cert_ = *pair;
      }
    }
    if (cert_ && now < NotAfter(cert_->Leaf())) {
      if (now >= NotAfter(cert_->Leaf()) - std::chrono::hours(24 * 30) && now >= retry_at_) start();
      return {cert_, nullptr};
    }
    return {nullptr, start()};
  }

  Result<std::shared_ptr<const Certificate>> Challenge(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = alpn_.find(Lower(name));
    if (it == alpn_.end()) return Fail(Errorf("acme/autocert: no token cert for {:?}", name));
    return it->second;
  }

  std::optional<std::string> HTTPToken(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = http_.find(token);
    if (it == http_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The order under way, started unless one runs (mu_ held).
  std::shared_ptr<Attempt> start() {
    if (order_) return order_;
    order_ = std::make_shared<Attempt>();
    // An empty order_ means the last worker is past its locked section, so joining it does not
    // wait for the mu_ held here. Without the join, assigning over a joinable thread would end the
    // process.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, order = order_] {
      auto got = obtain(ctx_);
      {
        std::lock_guard lock(mu_);
        // Cleared before End, so a handshake arriving from now on sees the new certificate or
        // starts a fresh order. The thread's own copy of `order` keeps the Attempt alive for its
        // waiters.
        order_.reset();
        if (!got) {
          retry_at_ = o_.Clock->Now() + 1h;
          // With an older certificate in use there may be no handshake waiting to report the
          // failure, so it is logged here.
          if (cert_) {
            std::vector<log::Attr> attrs{{"host", o_.Host}};
            for (auto& a : failure(got.error())) attrs.push_back(a);
            o_.Log.With(attrs).Warn("tls: couldn't renew the certificate yet: Velmo tries again in an hour");
          }
        }
      }
      order->End(std::move(got));
    });
    return order_;
  }

  // Only a cache miss leads to a new key. Making one after another read error would overwrite the
  // stored key and lose the account. The new key is stored before it is used.
  Result<KeyPtr> accountKey() {
    auto stored = cache_->Get("acme_account+key");
    if (stored) return ParseKeyPEM(*stored);
    if (!stored.error().Is(ErrCacheMiss())) return Fail(stored.error());
    KeyPtr k = NewKey();
    TRY(cache_->Put("acme_account+key", KeyPEM(k.get())));
    return k;
  }

  // Runs a whole order within ten minutes, polls included. Any step that fails returns early and
  // leaves cert_ as it was, so a failed renewal does not disturb the certificate in use.
  CertResult obtain(const Context& parent) {
    auto [ctx, cancel] = WithTimeout(parent, 10min);
    KeyPtr account = TRY(accountKey());
    auto base = o_.HTTP ? o_.HTTP : CurlTransport();
    Client client(o_.Directory, std::make_shared<LoggingTransport>(base, o_.Log), "velmo", account);
    client.SetPollInterval(poll_);
    std::vector<std::string> contact;
    if (!o_.Email.empty()) contact.push_back("mailto:" + o_.Email);
    TRY(client.Register(ctx, contact));
    Order order = TRY(client.NewOrder(ctx, o_.Host));
    for (auto& url : order.authorizations) TRY(authorize(ctx, client, url));
    Order ready = TRY(client.WaitOrder(ctx, order.url));
    KeyPtr key = NewKey();
    std::string csr = TRY(CSR(key.get(), o_.Host));
    std::string chain = TRY(client.Finalize(ctx, ready, csr));
    std::string pem = KeyPEM(key.get());
    for (auto& c : ParseChain(chain)) pem += CertPEM(c.get());
    auto pair = TRY(LoadPair(pem, pem));
    // The new pair has to load and fit the host before it is stored, and be stored before
    // handshakes get it. The next start then finds what was served.
    TRY(certs::Check(pair->Leaf(), o_.Host, o_.Clock->Now()));
    TRY(cache_->Put(o_.Host, pem));
    std::lock_guard lock(mu_);
    cert_ = pair;
    return pair;
  }

  // Proves control of one name: pick a challenge, publish its answer, tell the CA, then poll. A
  // name the CA already holds as valid needs none of this.
  Status authorize(const Context& ctx, Client& client, const std::string& url) {
    Authorization a = TRY(client.GetAuthorization(ctx, url));
    if (a.status == "valid") return {};
    bool http01;
    {
      std::lock_guard lock(mu_);
      http01 = http01_;
    }
    const certs::Challenge* ch = nullptr;
    // TLS-ALPN-01 is preferred and HTTP-01 is the fallback, considered only once HTTPHandler has
    // been installed. If the CA offers just http-01 and dns-01 and no handler is installed, no
    // challenge fits and the order fails.
    for (auto* want : {"tls-alpn-01", "http-01"}) {
      if (std::string_view(want) == "http-01" && !http01) continue;
      for (auto& c : a.challenges)
        if (!ch && c.type == want) ch = &c;
    }
    if (!ch) return Fail(Errorf("acme/autocert: unable to satisfy {:?} for domain {:?}: no viable challenge type found", url, a.identifier));
    {
      std::lock_guard lock(mu_);
      if (ch->type == "tls-alpn-01") {
        auto cert = TRY(client.TLSALPN01Cert(ch->token, a.identifier));
        alpn_[Lower(a.identifier)] = cert;
      }
      else http_[ch->token] = client.KeyAuthorization(ch->token);
    }
    // Withdraws the published answer on every way out, errors included. It is declared after the
    // block above has released mu_, since its destructor takes that lock.
    struct Forget {
      Manager& m;
      std::string id, token;
      ~Forget() {
        std::lock_guard lock(m.mu_);
        m.alpn_.erase(id);
        m.http_.erase(token);
      }
    } forget{*this, Lower(a.identifier), ch->token};
    // Comes after the answer is published, because the CA may connect as soon as it is told.
    TRY(client.Accept(ctx, ch->url));
    for (;;) {
      Authorization now = TRY(client.GetAuthorization(ctx, url));
      if (now.status == "valid") return {};
      if (auto failed = Terminal(now)) return Fail(std::move(*failed));
      if (!ctx.Sleep(poll_)) return Fail(*ctx.Err());
    }
  }

  ACME o_;
  std::shared_ptr<Cache> cache_;
  std::chrono::milliseconds poll_;
  // Must stay above ctx_ and cancel_, which refer to its two halves; members are initialised in
  // the order they are declared.
  std::pair<Context, Cancel> ctxPair_ = WithCancel(Context());
  Context& ctx_ = ctxPair_.first;
  Cancel& cancel_ = ctxPair_.second;
  std::mutex mu_;
  std::shared_ptr<const Certificate> cert_;
  std::shared_ptr<Attempt> order_;  // the order under way
  Time retry_at_{};
  bool http01_ = false;
  std::thread worker_;
  std::map<std::string, std::shared_ptr<const Certificate>> alpn_;
  std::map<std::string, std::string> http_;
};

// Reads the raw extension bodies, bounded by their sizes; an entry that runs past the end stops
// the reading and keeps what came before. For 00 0E 00 00 0B and "example.com", p is 2, the type 0
// and the length 11, and the name ends at byte 16. For 00 03 02 "h2" the single protocol is "h2".
Hello ParseHello(const unsigned char* sni, std::size_t sni_len, const unsigned char* alpn, std::size_t alpn_len) {
  Hello h;
  // server_name: list length, then entries of a type byte and a 16-bit length.
  if (sni && sni_len >= 5) {
    std::size_t p = 2;
    while (p + 3 <= sni_len) {
      unsigned type = sni[p];
      std::size_t len = std::size_t(sni[p + 1]) << 8 | sni[p + 2];
      p += 3;
      if (p + len > sni_len) break;
      if (type == 0) {
        h.server_name.assign(reinterpret_cast<const char*>(sni + p), len);
        break;
      }
      p += len;
    }
  }
  // ALPN: list length, then 8-bit-length protocol names.
  if (alpn && alpn_len >= 2) {
    std::size_t p = 2;
    while (p < alpn_len) {
      std::size_t len = alpn[p++];
      if (p + len > alpn_len) break;
      h.protocols.emplace_back(reinterpret_cast<const char*>(alpn + p), len);
      p += len;
    }
  }
  return h;
}

Autocert::Autocert(ACME o, std::shared_ptr<Cache> cache) : o_(std::move(o)), cache_(std::move(cache)) {}
// The managers' orders end first: their ends answer the handshakes still
// waiting through this source.
Autocert::~Autocert() {
  std::shared_ptr<Manager> m;
  {
    std::lock_guard lock(mu_);
    m = std::move(m_);
  }
}

Result<std::shared_ptr<Autocert>> Autocert::New(ACME o) {
  // Set before `o` is copied into the cache and the managers, which read the time through it.
  if (!o.Clock) o.Clock = std::make_shared<clock::System>();
  auto folder = o.dir("autocert");
  if (!folder) return Fail(Errorf("--acme: {}", folder.error()));
  auto cache = std::make_shared<LoggingCache>(DirCache(*folder), o);
  std::shared_ptr<Autocert> a(new Autocert(std::move(o), std::move(cache)));
  a->m_ = a->manager();
  return a;
}

// Carries the HTTP-01 setting over to a manager made after HTTPHandler was called.
std::shared_ptr<Manager> Autocert::manager() {
  auto m = std::make_shared<Manager>(o_, cache_, poll);
  if (http01_) m->AcceptHTTP01();
  return m;
}

// The returned copy keeps the manager alive during the caller's use, even if ask replaces it
// meanwhile.
std::shared_ptr<Manager> Autocert::current() {
  std::lock_guard lock(mu_);
  return m_;
}

CertResult Autocert::GetCertificate(const Hello& hello) {
  Asked asked = ask(hello);
  if (asked.order) return answer(asked.order->Wait());
  return std::move(*asked.answer);
}

Autocert::Asked Autocert::ask(const Hello& hello) {
  // The CA's validation handshake offers this protocol alone and is answered first. It must work
  // while the order it belongs to is still under way.
  if (hello.protocols.size() == 1 && hello.protocols[0] == "acme-tls/1") return {current()->Challenge(hello.server_name)};
  std::string name = hello.server_name;
  if (name.ends_with('.')) name.pop_back();
  if (Lower(name) != Lower(o_.Host)) {
    o_.Log.Debug("tls: refused a handshake for another name", {{"sni", hello.server_name}, {"host", o_.Host}});
    return {Fail(Errorf("acme: no certificate for {:?}, only {}", hello.server_name, o_.Host))};
  }
  std::shared_ptr<Manager> m, old;  // `old` goes after mu_ is released: an order it still runs ends through mu_
  {
    std::lock_guard lock(mu_);
    if (failed_) {
      // After a failure at 12:00 a handshake at 12:59 gets the remembered error without contacting
      // the CA; from 13:00 on a new manager takes over and may order again.
      if (o_.Clock->Now() - *failed_ < 1h) return {Fail(*lastErr_)};
      old = std::exchange(m_, manager());
      failed_.reset();
      lastErr_.reset();
    }
    if (!served_) {
      if (!cache_->Get(o_.Host))
        o_.Log.Info("tls: fetching a Let's Encrypt certificate (on the first handshake that asks for it)",
                    {{"host", o_.Host}, {"directory", o_.Directory}});
      else
        o_.Log.Info("tls: serving the stored Let's Encrypt certificate", {{"host", o_.Host}});
    }
    m = m_;
  }
  // Called without mu_: starting an order may join the previous worker, whose callbacks take mu_
  // in answer.
  auto got = m->Get();
  if (got.order) return {std::nullopt, std::move(got.order)};
  return {answer(std::move(got.cert))};
}

CertResult Autocert::answer(CertResult got) {
  // An order ended by its manager going away says nothing of the host.
  if (!got && got.error().Is(ErrCanceled())) return Fail(Errorf("no certificate for {} yet: {}", o_.Host, got.error()));
  // Records the result for later handshakes, so mu_ must not be held by the caller. A failure
  // starts the hour that ask enforces; a success clears it and ends the announcements made before
  // the first certificate is served.
  std::lock_guard lock(mu_);
  if (!got) {
    failed_ = o_.Clock->Now();
    lastErr_ = Errorf("no certificate for {} yet: {}", o_.Host, got.error());
    std::vector<log::Attr> attrs{{"host", o_.Host}};
    bool fix = false;
    for (auto& a : failure(got.error())) {
      fix = fix || a.key == "fix";
      attrs.push_back(a);
    }
    if (!fix)
      attrs.push_back({"fix", fmt::format("check {}'s DNS points at this machine and the internet reaches it on port 443 (or 80); "
                                          "without that, use --acme cloudflare",
                                          o_.Host)});
    attrs.push_back({"retry_after", Stamp(*failed_ + 1h)});
    o_.Log.With(attrs).Warn("tls: couldn't get a Let's Encrypt certificate");
    return Fail(*lastErr_);
  }
  failed_.reset();
  lastErr_.reset();
  served_ = true;
  return got;
}

// Also switches HTTP-01 on for the current manager, so orders can use it from now on. The handler
// holds a reference to this object, takes what follows the prefix as the token, and answers 404
// for tokens no order has published.
http::Handler Autocert::HTTPHandler(http::Handler fallback) {
  {
    std::lock_guard lock(mu_);
    http01_ = true;
    m_->AcceptHTTP01();
  }
  auto self = shared_from_this();
  return [self, fallback = std::move(fallback)](http::ResponseWriter& w, http::Request& r) {
    constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
    if (!r.path.starts_with(kPrefix)) return fallback(w, r);
    auto answer = self->current()->HTTPToken(r.path.substr(kPrefix.size()));
    if (!answer) {
      w.WriteHeader(404);
      return;
    }
    w.header().Set("Content-Type", "text/plain");
    (void)w.Write(*answer);
  };
}

namespace {

// The outer loop gives the server's preference and the inner one walks the client's
// length-prefixed names. A client offering both "h2" and "acme-tls/1" gets "h2", in line with ask,
// which takes only the latter alone as a challenge. Without a match the handshake goes on with no
// protocol chosen.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  for (std::string_view want : {"h2", "http/1.1", "acme-tls/1"}) {
    for (unsigned p = 0; p < inlen;) {
      unsigned len = in[p];
      if (p + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + p + 1), len) == want) {
        *out = in + p + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      p += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A handshake on a server's loop that waits for an order: what the order's
// end made of it, kept on its SSL until the handshake is woken (and freed
// with the SSL when the connection ends first).
struct Waiting {
  std::mutex mu;
  std::optional<CertResult> answer;
};

// One slot number for the whole process, registered on first use. OpenSSL runs the callback when
// an SSL is freed, which deletes the pointer left there; deleting null does nothing.
int WaitingIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::shared_ptr<Waiting>*>(p); });
  return index;
}

std::shared_ptr<Waiting>* WaitingOf(SSL* ssl) {
  return static_cast<std::shared_ptr<Waiting>*>(SSL_get_ex_data(ssl, WaitingIndex()));
}

void StopWaiting(SSL* ssl) {
  delete WaitingOf(ssl);
  // The slot is emptied so that freeing the SSL does not delete the same pointer again.
  SSL_set_ex_data(ssl, WaitingIndex(), nullptr);
}

}  // namespace

// The certificate for a handshake. One that must wait for an order does so
// without holding its event loop, which meanwhile answers the authority's
// challenge handshakes: the order's end gives the handshake its answer
// (whether or not its client is still there, so a failure is remembered
// and logged all the same) and wakes it, and the callback, asked again,
// takes that answer. A handshake with no waker (on a thread of its own)
// waits for the order here.
int Autocert::OnHello(SSL* ssl, int* alert) {
  CertResult c = Fail(Error::New("no certificate"));
  if (auto* waiting = WaitingOf(ssl)) {
    std::optional<CertResult> got;
    {
      std::lock_guard lock((*waiting)->mu);
      got = std::exchange((*waiting)->answer, std::nullopt);
    }
    // The handshake was resumed before the order ended, so it stays suspended.
    if (!got) return SSL_CLIENT_HELLO_RETRY;
    StopWaiting(ssl);
    c = std::move(*got);
  } else {
    const unsigned char* sni = nullptr;
    const unsigned char* alpn = nullptr;
    std::size_t sni_len = 0, alpn_len = 0;
    SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &sni, &sni_len);
    SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &alpn, &alpn_len);
    Asked asked = ask(ParseHello(sni, sni_len, alpn, alpn_len));
    if (!asked.order) {
      c = std::move(*asked.answer);
    } else {
      if (auto wake = http::HandshakeWaker(ssl)) {
        auto waiting = std::make_shared<Waiting>();
        // Stored before Then is called, because the order may end and wake the handshake at once,
        // and the resumed callback must find it. The order's callback holds its own reference, so
        // it can still write its answer after the connection and its SSL are gone.
        SSL_set_ex_data(ssl, WaitingIndex(), new std::shared_ptr<Waiting>(waiting));
        if (asked.order->Then([this, waiting, wake = std::move(wake)](const CertResult& got) {
              auto a = answer(got);
              {
                std::lock_guard lock(waiting->mu);
                waiting->answer = std::move(a);
              }
              wake();
            }))
          return SSL_CLIENT_HELLO_RETRY;
        StopWaiting(ssl);  // it ended meanwhile
      }
      // Reached without a waker, where Wait blocks this thread, or after Then refused, where the
      // outcome is already there.
      c = answer(asked.order->Wait());
    }
  }
  if (!c || !(*c)->Use(ssl)) {
    // Puts the reason in OpenSSL's error queue, where whoever drives the handshake can read it.
    ERR_raise_data(ERR_LIB_USER, ERR_R_INTERNAL_ERROR, "%s", c ? "the certificate does not load" : c.error().Text().c_str());
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

Result<std::shared_ptr<ssl_ctx_st>> Autocert::TLSConfig() {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return Fail(Errorf("tls: {}", SSLError()));
  auto self = shared_from_this();
  // The deleter holds a reference to this object, so the bare `this` given to the callback below
  // stays valid as long as a copy of the returned pointer exists.
  std::shared_ptr<SSL_CTX> ctx(raw, [self](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // This callback runs before OpenSSL has processed the extensions, which is why OnHello parses
  // them itself; it is also the stage at which a handshake can be suspended and tried again.
  SSL_CTX_set_client_hello_cb(
      raw, [](SSL* ssl, int* alert, void* self) { return static_cast<Autocert*>(self)->OnHello(ssl, alert); }, this);
  SSL_CTX_set_alpn_select_cb(raw, SelectALPN, nullptr);
  return ctx;
}

}  // namespace velmo::certs
