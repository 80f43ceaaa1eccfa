/*
 * Obtains, stores, renews and serves one host's Let's Encrypt certificate, proving control of the
 * host through a TXT record. New loads a stored pair if there is one; Run then calls Check in a
 * loop, and Check calls obtain when the certificate is absent or near its end. obtain finds the
 * zone, places the order, has authorize publish and later delete each record, and finally writes
 * the files and swaps cert_. TLS handshakes read cert_ through GetCertificate without taking mu_,
 * so they go on during a renewal and pick up the new certificate as soon as it is swapped in.
 */
#include "certs/dns01.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <resolv.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/syserr.hpp"
#include "base/url.hpp"
#include "http/server.hpp"
#include "privfs/privfs.hpp"

namespace velmo::certs {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ----- the ACME folders

std::string directoryKey(std::string_view url) {
  std::string key(url);
  if (auto u = ParseUri(url); u) key = std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
  // Trimming dots as well as underscores means a name like ".." can't come out: it ends up empty
  // and turns into "default".
  auto trim = [](char c) { return c == '_' || c == '.'; };
  while (!key.empty() && trim(key.front())) key.erase(key.begin());
  while (!key.empty() && trim(key.back())) key.pop_back();
  return key.empty() ? "default" : key;
}

// Only the first certificate's issuer is examined, upper-cased so that the case of "staging"
// doesn't matter. Text holding no certificate gives false.
bool fromStaging(std::string_view content) {
  auto chain = ParseChain(content);
  if (chain.empty()) return false;
  std::string issuer = IssuerText(chain.front().get());
  for (char& c : issuer) c = char(std::toupper(static_cast<unsigned char>(c)));
  return issuer.find("STAGING") != std::string::npos;
}

namespace {

// Works as far as it can: an unlistable folder ends it quietly, and a failed move is logged while
// the loop goes on. Subfolders, including the new destination folder, are skipped because they
// aren't regular files.
void adoptLegacy(const log::Logger& log, const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  for (auto& e : it) {
    if (!e.is_regular_file(ec)) continue;
    auto content = ReadFile(e.path());
    if (!content || fromStaging(*content)) continue;
    fs::path dest = to / e.path().filename();
    if (::rename(e.path().c_str(), dest.c_str()) != 0) {
      log.Warn("tls: couldn't move a stored certificate file into its directory's folder",
               {{"file", e.path().string()}, {"err", PathError("rename", e.path().string(), errno)}});
    } else {
      log.Info("tls: moved a stored certificate file into Let's Encrypt's folder",
               {{"file", e.path().filename().string()}, {"to", to.string()}});
    }
  }
}

}  // namespace

Result<std::string> ACME::dir(std::string_view kind) const {
  TRY(privfs::MkdirAll(Dir));
  TRY(privfs::Restrict(Dir));
  fs::path folder = fs::path(Dir) / std::string(kind) / directoryKey(Directory);
  std::error_code ec;
  // This must be read before MkdirAll creates the folder. Old files are then moved only on the run
  // that first makes it, and only for the directory kLetsEncrypt.
  bool existed = fs::exists(folder, ec);
  TRY(privfs::MkdirAll(folder));
  if (!existed && Directory == kLetsEncrypt) adoptLegacy(Log, fs::path(Dir) / std::string(kind), folder);
  return folder.string();
}

// ----- files and waits

Status writeFile(const std::string& path, std::string_view bytes) {
  fs::path target(path);
  unsigned char rnd[8];
  RAND_bytes(rnd, sizeof rnd);
  // The temporary file sits in the target's own folder because rename can't cross file systems.
  fs::path tmp = target.parent_path() / fmt::format(".tmp-{:02x}", fmt::join(rnd, ""));
  auto fd = privfs::CreateNew(tmp);
  if (!fd) return Fail(fd.error());
  Status st;
  std::string_view rest = bytes;
  // write may take fewer bytes than offered, so the loop advances by what was taken and repeats a
  // call that a signal interrupted.
  while (st && !rest.empty()) {
    ssize_t n = ::write(*fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = Fail(PathError("write", tmp.string(), errno));
    else rest.remove_prefix(std::size_t(n));
  }
  if (st && ::fchmod(*fd, 0600) != 0) st = Fail(PathError("chmod", tmp.string(), errno));
  // The descriptor is closed even after an earlier failure, but a close error is reported only
  // when nothing failed before it.
  if (::close(*fd) != 0 && st) st = Fail(PathError("close", tmp.string(), errno));
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = Fail(PathError("rename", tmp.string(), errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status sleepCtx(const Context& ctx, Duration d) {
  // Err is dereferenced unchecked, which relies on Sleep returning false only once the context has
  // ended.
  if (!ctx.Sleep(d)) return Fail(*ctx.Err());
  return {};
}

// ----- TXT lookups against one name server

Result<std::vector<std::string>> LookupTXT(const Context& ctx, const std::string& server, const std::string& name) {
  return LookupTXTAt(ctx, server, 53, name);
}

// Asks the one given server rather than the machine's configured resolvers, so the answer shows
// what that name server itself returns. An absent name or record gives an empty list; an error
// means the lookup itself failed.
Result<std::vector<std::string>> LookupTXTAt(const Context& ctx, const std::string& server, int port, const std::string& name) {
  if (auto e = ctx.Err()) return Fail(*e);
  std::string display = server.find(':') != std::string::npos ? fmt::format("[{}]:{}", server, port) : fmt::format("{}:{}", server, port);
  struct __res_state st {};
  if (res_ninit(&st) != 0) return Fail(Errorf("lookup {} on {}: cannot start a resolver", name, display));
  // Releases the resolver state on every return below. It is set up only after res_ninit has
  // succeeded.
  std::unique_ptr<struct __res_state, void (*)(struct __res_state*)> hold(&st, [](struct __res_state* s) { res_nclose(s); });
  st.retrans = 2;
  st.retry = 2;
  // The server may be a name: the system's resolver finds its address.
  in6_addr a6{};
  in_addr a4{};
  sockaddr_in sin{};
  // A literal IPv4 address is used directly, a literal IPv6 address is refused, and anything else
  // is resolved as a name to its first IPv4 address.
  if (inet_pton(AF_INET, server.c_str(), &a4) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_addr = a4;
  } else if (inet_pton(AF_INET6, server.c_str(), &a6) == 1) {
    return Fail(Errorf("lookup {} on {}: IPv6 name servers are not supported", name, display));
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(server.c_str(), nullptr, &hints, &res) != 0 || !res)
      return Fail(Errorf("lookup {} on {}: no address for the name server", name, display));
    // The address is copied out before freeaddrinfo releases the list it lives in.
    sin = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    freeaddrinfo(res);
  }
  sin.sin_port = htons(std::uint16_t(port));
  // Replaces the servers that res_ninit read from the system's configuration. With nscount at 1,
  // no other server is asked.
  st.nsaddr_list[0] = sin;
  st.nscount = 1;
  std::string absolute = name.ends_with('.') ? name : name + ".";
  std::vector<unsigned char> answer(65536);
  int n = res_nquery(&st, absolute.c_str(), ns_c_in, ns_t_txt, answer.data(), int(answer.size()));
  if (n < 0) {
    // "No such name" and "no TXT data" are normal while a new record is still spreading, so they
    // count as no texts instead of an error.
    if (st.res_h_errno == HOST_NOT_FOUND || st.res_h_errno == NO_DATA) return std::vector<std::string>{};
    return Fail(Errorf("lookup {} on {}: {}", absolute, display, hstrerror(st.res_h_errno)));
  }
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) != 0) return Fail(Errorf("lookup {} on {}: a malformed answer", absolute, display));
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
    ns_rr rr;
    // An answer can also hold other record types, such as the CNAME that led to the TXT record.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    // TXT data is a run of strings, each behind one length byte and so at most 255 bytes long.
    // They are joined without a separator: 3 "abc" 2 "de" gives "abcde". A length that runs past
    // the record's end stops the reading.
    while (p < end) {
      std::size_t len = *p++;
      if (std::size_t(end - p) < len) break;
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    out.push_back(std::move(text));
  }
  return out;
}

// ----- the source

DNS01::DNS01(Cloudflare cf, Resolver lookup, ACME o, std::string dir)
    : o_(std::move(o)), cf_(std::move(cf)), lookup_(std::move(lookup)), dir_(std::move(dir)) {}

Result<std::shared_ptr<DNS01>> DNS01::New(Cloudflare cf, Resolver lookup, ACME o) {
  // The host becomes part of file names in path, so separators and the dot names are rejected
  // before any folder is touched.
  if (o.Host.empty() || o.Host.find('/') != std::string::npos || o.Host.find('\\') != std::string::npos || o.Host == "." ||
      o.Host == "..")
    return Fail(Errorf("--acme: {:?} isn't a host name", o.Host));
  if (!o.Clock) o.Clock = std::make_shared<clock::System>();
  auto folder = o.dir("dns");
  if (!folder) return Fail(Errorf("--acme: {}", folder.error()));
  if (!cf.Log) cf.Log = o.Log;
  if (!lookup) lookup = LookupTXT;
  // o and cf are moved from here on, so the code below reads the settings through d->o_.
  std::shared_ptr<DNS01> d(new DNS01(std::move(cf), std::move(lookup), std::move(o), *folder));
  auto crt = ReadFile(d->path(".crt"));
  auto key = ReadFile(d->path(".key"));
  // With neither file readable this is taken as a first start and nothing is logged. If at least
  // one is there, the two must load as a pair and be valid for the host; otherwise cert_ stays
  // empty and the next Check orders a new one.
  if (crt || key) {
    std::string why;
    if (!crt) why = crt.error().Text();
    else if (!key) why = key.error().Text();
    else if (auto pair = LoadPair(*crt, *key); !pair) why = pair.error().Text();
    else if (!ValidFor((*pair)->Leaf(), d->o_.Host)) why = "";
    else {
      d->cert_.store(*pair);
      d->o_.Log.Info("tls: loaded the Let's Encrypt certificate", {{"host", d->o_.Host}, {"expires", Stamp(NotAfter((*pair)->Leaf()))}});
    }
    if (!d->cert_.load()) d->o_.Log.Warn("tls: the stored certificate doesn't load: getting a new one", {{"err", why}});
  }
  return d;
}

std::string DNS01::path(std::string_view ending) const { return (fs::path(dir_) / (o_.Host + std::string(ending))).string(); }

Result<std::shared_ptr<const Certificate>> DNS01::GetCertificate() const {
  if (auto c = cert_.load()) return c;
  return Fail(Errorf("no certificate for {} yet: Velmo is getting one from Let's Encrypt (its log says how it's going)", o_.Host));
}

// The certificate is chosen anew in each handshake, so a renewal takes effect without building
// another context. The object must already be owned by a shared_ptr, or shared_from_this throws.
Result<std::shared_ptr<ssl_ctx_st>> DNS01::TLSConfig() {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return Fail(Errorf("tls: {}", SSLError()));
  auto self = shared_from_this();
  // The callback gets a bare this pointer. Capturing self in the deleter keeps the object alive
  // for as long as the returned context pointer is held.
  std::shared_ptr<SSL_CTX> ctx(raw, [self](SSL_CTX* c) { SSL_CTX_free(c); });
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(
      raw,
      [](SSL* ssl, void* arg) -> int {
        auto c = static_cast<DNS01*>(arg)->GetCertificate();
        if (!c) {
          // Returning 0 makes the handshake fail, and the queued error carries the reason. The
          // "%s" keeps percent signs in that text from being read as a format.
          ERR_raise_data(ERR_LIB_USER, ERR_R_INTERNAL_ERROR, "%s", c.error().Text().c_str());
          return 0;
        }
        return (*c)->Use(ssl) ? 1 : 0;
      },
      this);
  http::SelectProtocols(raw);
  return ctx;
}

Result<KeyPtr> DNS01::accountKey() {
  std::string p = (fs::path(dir_) / "account.key").string();
  auto content = ReadFile(p);
  if (!content) {
    // Only a missing file leads to a new key. Any other read error is returned, since replacing an
    // existing key would mean turning up at the ACME server as a different account.
    if (ErrnoOf(content.error()) != ENOENT) return Fail(content.error());
    KeyPtr k = NewKey();
    TRY(writeFile(p, KeyPEM(k.get())));
    return k;
  }
  if (content->find("-----BEGIN ") == std::string::npos) return Fail(Errorf("{} isn't a PEM key", p));
  return ParseKeyPEM(*content);
}

Status DNS01::store(const std::string& chain_pem, evp_pkey_st* key) {
  std::string chain;
  // Parsing and re-encoding writes just the certificates, leaving out other text around them in
  // the server's answer.
  for (auto& c : ParseChain(chain_pem)) chain += CertPEM(c.get());
  TRY(writeFile(path(".key"), KeyPEM(key)));
  return writeFile(path(".crt"), chain);
}

void DNS01::Run(const Context& ctx) {
  while (!ctx.Done()) {
    auto st = Check(ctx);
    // The one-hour wait applies only when Check failed and there is no certificate to serve. A
    // failed renewal with one still held waits the usual 24 hours.
    Duration wait = (st || cert_.load()) ? Duration(24h) : Duration(1h);
    if (!after(ctx, wait)) return;
  }
}

Status DNS01::Check(const Context& ctx) {
  // Held through the whole attempt, network calls included. A second caller waits and then judges
  // the certificate that the first one obtained.
  std::lock_guard lock(mu_);
  Time t = now();
  auto held = cert_.load();
  Duration left{};
  if (held) {
    left = NotAfter(held->Leaf()) - t;
    long long days = std::chrono::duration_cast<std::chrono::hours>(left).count() / 24;
    // The comparison uses the exact time left, not the rounded days: at 30 days and 1 hour
    // days_left is 30 and the certificate is kept, while at exactly 30 days it is renewed.
    bool renew = left <= Duration(30 * 24h);
    o_.Log.Info("tls: checking the certificate", {{"host", o_.Host},
                                                  {"expires", Stamp(NotAfter(held->Leaf()))},
                                                  {"days_left", days},
                                                  {"decision", renew ? "renew it" : "keep it"}});
    if (!renew) return {};
  } else {
    o_.Log.Info("tls: checking the certificate", {{"host", o_.Host}, {"decision", "none yet: getting one"}});
  }
  auto st = obtain(ctx);
  if (st) return {};
  // A cancelled caller isn't a certificate problem, so the error is returned without a warning.
  if (ctx.Err()) return st;
  std::vector<log::Attr> attrs{{"host", o_.Host}};
  for (auto& a : failure(st.error())) attrs.push_back(a);
  // Renewal starts at 30 days, which leaves many daily tries. A failure with 20 days left is
  // therefore logged as information, one with 10 days left as a warning.
  if (held && left >= Duration(14 * 24h)) {
    attrs.push_back({"expires", Stamp(NotAfter(held->Leaf()))});
    o_.Log.With(attrs).Info("tls: couldn't renew the certificate yet: Velmo tries again tomorrow");
  } else if (held) {
    attrs.push_back({"expires", Stamp(NotAfter(held->Leaf()))});
    o_.Log.With(attrs).Warn("tls: couldn't renew the certificate, and it expires soon: Velmo tries again tomorrow");
  } else {
    attrs.push_back({"retry_after", Stamp(now() + std::chrono::hours(1))});
    o_.Log.With(attrs).Warn("tls: couldn't get a Let's Encrypt certificate");
  }
  return st;
}

Status DNS01::obtain(const Context& parent) {
  // The 10 minutes cover the whole attempt, including waits such as validated's loop, which has no
  // limit of its own.
  auto [ctx, cancel] = WithTimeout(parent, 10min);
  // Looked up before the ACME server is contacted, so an unusable token or an unseen zone fails
  // without creating an account or an order.
  Zone zone = TRY(cf_.FindZone(ctx, o_.Host));
  KeyPtr account = TRY(accountKey());
  auto base = o_.HTTP ? o_.HTTP : CurlTransport();
  Client client(o_.Directory, std::make_shared<LoggingTransport>(base, o_.Log), "velmo", account);
  client.SetPollInterval(poll);
  std::vector<std::string> contact;
  if (!o_.Email.empty()) contact.push_back("mailto:" + o_.Email);
  auto acct = client.Register(ctx, contact);
  if (!acct) return Fail(Errorf("registering with Let's Encrypt: {}", acct.error()));
  o_.Log.Info(acct->existed ? "tls: ACME account loaded" : "tls: ACME account registered",
              {{"account", acct->url}, {"directory", o_.Directory}});
  auto order = client.NewOrder(ctx, o_.Host);
  if (!order) return Fail(Errorf("ordering a certificate: {}", order.error()));
  o_.Log.Info("tls: order created", {{"order", order->url},
                                     {"identifiers", o_.Host},
                                     {"status", order->status},
                                     {"authorizations", order->authorizations.size()}});
  for (auto& url : order->authorizations) TRY(authorize(ctx, client, url, zone));
  auto ready = client.WaitOrder(ctx, order->url);
  if (!ready) return Fail(Errorf("waiting for the order: {}", ready.error()));
  o_.Log.Info("tls: order ready: finalising it", {{"order", ready->url}, {"status", ready->status}});
  // Each certificate gets a fresh key. It stays in memory until store, so a failed order leaves
  // the stored pair as it was.
  KeyPtr key = NewKey();
  std::string csr = TRY(CSR(key.get(), o_.Host));
  auto chain = client.Finalize(ctx, *ready, csr);
  if (!chain) return Fail(Errorf("finalising the order: {}", chain.error()));
  auto certs = ParseChain(*chain);
  if (certs.empty()) return Fail(Error::New("finalising the order: the chain holds no certificate"));
  // The certificate is checked before it is stored or served, so a bad one can't displace the
  // current one. The certs:: prefix is needed because plain Check would name this class's method;
  // the local variable certs doesn't interfere, as a name before "::" is never looked up as a
  // variable.
  if (auto st = certs::Check(certs.front().get(), o_.Host, now()); !st) return Fail(Errorf("the certificate from Let's Encrypt: {}", st.error()));
  // The files come before the swap: if writing fails, cert_ still holds the earlier certificate
  // and Check reports the failure.
  TRY(store(*chain, key.get()));
  auto c = std::make_shared<Certificate>();
  c->chain = std::move(certs);
  c->key = key;
  x509_st* leaf = c->Leaf();
  cert_.store(c);
  o_.Log.Info("tls: got a Let's Encrypt certificate", {{"host", o_.Host},
                                                       {"expires", Stamp(NotAfter(leaf))},
                                                       {"renews_from", Stamp(NotAfter(leaf) - std::chrono::hours(24 * 30))},
                                                       {"serial", SerialHex(leaf)},
                                                       {"issuer", IssuerCN(leaf)}});
  return {};
}

// Takes one authorization from its challenge to "valid". The order matters: the record is added,
// the name servers are polled for it, and only then is the challenge accepted, because accepting
// invites the ACME server to look the record up.
Status DNS01::authorize(const Context& ctx, Client& client, const std::string& url, const Zone& zone) {
  auto authz = client.GetAuthorization(ctx, url);
  if (!authz) return Fail(Errorf("reading the authorization: {}", authz.error()));
  o_.Log.Info("tls: authorization", {{"authorization", url}, {"identifier", authz->identifier}, {"status", authz->status}});
  // An authorization that is valid already needs no challenge, so DNS isn't touched.
  if (authz->status == "valid") return {};
  const Challenge* ch = nullptr;
  for (auto& c : authz->challenges)
    if (c.type == "dns-01") {
      // Points into authz's own list, so authz must outlive every use of ch.
      ch = &c;
      break;
    }
  if (!ch) return Fail(Error::New("no DNS-01 challenge offered by Let's Encrypt"));
  o_.Log.Info("tls: challenge", {{"type", ch->type}, {"challenge", ch->url}, {"status", ch->status}});
  std::string value = client.DNS01Value(ch->token);
  std::string name = "_acme-challenge." + o_.Host;
  AddedTXT rec = TRY(cf_.AddTXT(ctx, zone, name, value));
  o_.Log.Info("tls: added the TXT record", {{"name", name}, {"record", rec.id}, {"adopted", rec.adopted}});
  // Deletes the record on every way out from here on, whether validation succeeds, fails or is
  // cancelled, and also when the record was adopted. It holds only references, which works because
  // it is declared after the variables it refers to and is therefore destroyed before them.
  struct Cleanup {
    DNS01& s;
    const Context& ctx;
    const Zone& zone;
    const std::string& name;
    const AddedTXT& rec;
    ~Cleanup() {
      // The caller's context may have been cancelled or timed out by now, so the deletion runs
      // without that cancellation and with 60 seconds of its own.
      auto [dctx, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(60));
      if (auto st = s.cf_.Delete(dctx, zone, rec.id); st)
        s.o_.Log.Info("tls: deleted the TXT record", {{"name", name}, {"record", rec.id}});
      else
        s.o_.Log.Warn("tls: couldn't delete the challenge's TXT record: delete it in Cloudflare",
                      {{"name", name}, {"record", rec.id}, {"err", st.error()}});
    }
  } cleanup{*this, ctx, zone, name, rec};
  // This also succeeds when the record never showed up in time, so going on doesn't prove that it
  // is visible.
  TRY(propagated(ctx, zone.name_servers, name, value));
  auto accepted = client.Accept(ctx, ch->url);
  if (!accepted) return Fail(Errorf("accepting the challenge: {}", accepted.error()));
  o_.Log.Info("tls: accepted the challenge: Let's Encrypt looks up the TXT record now", {{"challenge", ch->url}});
  if (auto st = validated(ctx, client, url); !st) return Fail(Errorf("the TXT record {} didn't satisfy Let's Encrypt: {}", name, st.error()));
  return {};
}

// Polls until every server returns the value in the same round. An error or a missing value counts
// as not found, and running out of time is a warning rather than a failure, so only an interrupted
// sleep makes this fail. An empty server list would pass at once; FindZone rules that out.
Status DNS01::propagated(const Context& ctx, const std::vector<std::string>& servers, const std::string& name,
                         const std::string& value) {
  Time deadline = now() + std::chrono::seconds(60);
  for (;;) {
    bool all = true;
    std::vector<log::Attr> last;
    // The remaining servers are asked even after one has missed, so the final warning can show
    // each one's latest answer.
    for (auto& server : servers) {
      auto texts = lookup_(ctx, server, name);
      std::string answer;
      bool found = false;
      if (!texts) {
        answer = "error: " + texts.error().Text();
      } else {
        answer = Bracketed(*texts);
        found = std::find(texts->begin(), texts->end(), value) != texts->end();
      }
      o_.Log.Info("tls: asked a name server for the TXT record", {{"server", server}, {"name", name}, {"answer", answer}, {"found", found}});
      all = all && found;
      last.push_back({server, answer});
    }
    if (all) {
      o_.Log.Info("tls: the zone's name servers serve the TXT record", {{"name", name}});
      return {};
    }
    // Tested after a full round, so there is at least one. If lookups took no time, rounds would
    // start at 0, 5, 10 and so on, and the one at 60 seconds would be the last.
    if (now() >= deadline) {
      std::vector<log::Attr> attrs{{"name", name}, {"waited", FormatDuration(std::chrono::seconds(60))}};
      attrs.insert(attrs.end(), last.begin(), last.end());
      o_.Log.With(attrs).Warn("tls: the zone's name servers don't show the TXT record yet: asking Let's Encrypt to look anyway");
      return {};
    }
    TRY(sleep(ctx, std::chrono::seconds(5)));
  }
}

// Repeats every 2 seconds until the authorization is "valid", Terminal reports a failure, or a
// request or the sleep fails. It relies on the caller's context for an upper limit.
Status DNS01::validated(const Context& ctx, Client& client, const std::string& url) {
  std::string logged;
  for (;;) {
    Authorization a = TRY(client.GetAuthorization(ctx, url));
    // Logs only a change of status, so a long "pending" gives one line instead of one per poll.
    if (a.status != logged) {
      o_.Log.Info("tls: waiting for Let's Encrypt to validate", {{"authorization", url}, {"status", a.status}});
      logged = a.status;
    }
    if (a.status == "valid") return {};
    if (auto failed = Terminal(a)) return Fail(std::move(*failed));
    TRY(sleep(ctx, std::chrono::seconds(2)));
  }
}

}  // namespace velmo::certs
