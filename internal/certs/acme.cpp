/*
 * Turns the steps of getting a certificate into signed JSON requests, and the answers into plain
 * structs or errors. Requests on accounts, orders, authorizations and challenges go through post,
 * which takes a nonce, signs with the account key and makes a ProblemError of a refusal. Register
 * has to succeed first, because it stores the account URL that later requests name as their
 * signer. A caller then runs NewOrder, GetAuthorization, Accept, WaitOrder and Finalize, the last
 * with a request from CSR. mu_ guards the cached directory, the spare nonces and the account URL,
 * and is released before network calls.
 */
#include "certs/acme.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "certs/jsonutil.hpp"

namespace velmo::certs {

namespace json = boost::json;

namespace {

// A missing member and one that is not a string both read as "", so callers test for emptiness
// instead of absence.
std::string Str(const json::object& o, std::string_view name) {
  const json::value* v = Member(o, name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

Result<json::object> ParseObject(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return Fail(Errorf("acme: {} isn't a JSON object", what));
  return std::move(v.get_object());
}

Problem ProblemFrom(const json::object& o) {
  Problem p{Str(o, "type"), Str(o, "detail"), {}};
  if (auto* subs = Member(o, "subproblems"); subs && subs->is_array()) {
    for (auto& s : subs->get_array()) {
      if (!s.is_object()) continue;
      Problem::Sub sub{Str(s.get_object(), "type"), Str(s.get_object(), "detail"), ""};
      if (auto* id = Member(s.get_object(), "identifier"); id && id->is_object()) sub.identifier = Str(id->get_object(), "value");
      p.subproblems.push_back(std::move(sub));
    }
  }
  return p;
}

std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// The number is padded on the left with zeros to 32 bytes. A P-256 coordinate whose top byte is
// zero would otherwise take 31 bytes, and a JWK needs the full width.
std::string BN32(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  unsigned char buf[32] = {};
  if (bn) BN_bn2binpad(bn, buf, 32);
  BN_free(bn);
  return std::string(reinterpret_cast<char*>(buf), 32);
}

// An ES256 signature: r and s as 32 bytes each.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // With a null output this first EVP_DigestSign only reports the largest size a signature can
  // take; nothing is signed yet.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail(Errorf("acme: signing: {}", SSLError()));
  std::string der(len, '\0');
  // This call sets len to the bytes really written. A P-256 signature in DER takes up to 72 bytes
  // but often 70 or 71, so the parse below goes by len and not by der.size().
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail(Errorf("acme: signing: {}", SSLError()));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
  if (!sig) return Fail(Errorf("acme: signing: {}", SSLError()));
  // JWS wants the two numbers at a fixed width without the DER wrapping: r fills bytes 0 to 31 and
  // s bytes 32 to 63, each with leading zeros when it is shorter.
  unsigned char rs[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
  ECDSA_SIG_free(sig);
  return std::string(reinterpret_cast<char*>(rs), 64);
}

// The caller supplies the URL, because an order's JSON does not contain its own address. Entries
// of authorizations that are not strings are dropped.
Order OrderFrom(std::string url, const json::object& o) {
  Order out{std::move(url), Str(o, "status"), Str(o, "finalize"), Str(o, "certificate"), {}, std::nullopt};
  if (auto* a = Member(o, "authorizations"); a && a->is_array())
    for (auto& u : a->get_array())
      if (u.is_string()) out.authorizations.emplace_back(u.get_string());
  if (auto* e = Member(o, "error"); e && e->is_object()) out.error = ProblemFrom(e->get_object());
  return out;
}

std::string ProblemText(const Problem& p) {
  std::string out = p.type + ": " + p.detail;
  for (auto& s : p.subproblems) out += "; " + (s.identifier.empty() ? "" : s.identifier + ": ") + s.type + ": " + s.detail;
  return out;
}

}  // namespace

// Encodes without "=" padding, as JWS requires. Each 3 bytes give 4 characters; a last single byte
// gives 2 and a last pair gives 3. "Hi" skips the loop, becomes 0x486900 and splits into 18, 6 and
// 36, which is "SGk". A 32-byte digest gives 43 characters.
std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than 2 bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63]};
  } else if (bytes.size() - i == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63]};
  }
  return out;
}

std::string Problem::String() const {
  std::string out = type + ": " + detail;
  for (auto& s : subproblems) out += "; " + s.identifier + ": " + s.type + ": " + s.detail;
  return out;
}

std::optional<Problem> ParseProblem(std::string_view body) {
  auto o = ParseObject(body, "the problem document");
  if (!o) return std::nullopt;
  return ProblemFrom(*o);
}

Error NewProblemError(int status, Problem p) {
  std::string text = fmt::format("{} {}: {}", status, p.type, p.detail);
  return Error::WithDetail(std::move(text), ProblemError{status, std::move(p)});
}

Error NewAuthorizationError(AuthorizationError a) {
  std::string text = fmt::format("acme: authorization error for {}:", a.identifier);
  for (auto& e : a.errors) text += " " + e.Text();
  // The challenge errors are copied before `a` is moved into the detail. The detail goes first
  // among the causes, followed by each challenge's own error.
  std::vector<Error> causes = a.errors;
  Error detail = Error::WithDetail(text, std::move(a));
  causes.insert(causes.begin(), detail);
  return Error::Wrapping(std::move(text), std::move(causes));
}

Error NewOrderError(OrderError o) {
  std::string text = o.problem ? fmt::format("acme: order {} failed: {}", o.url, o.problem->String())
                               : fmt::format("acme: order {} failed", o.url);
  return Error::WithDetail(std::move(text), std::move(o));
}

// An authorization error is asked for first, so that the problems of all its challenges are joined
// with " | ". A challenge error that carries no problem adds its plain text instead, so none of
// them is lost from the line.
std::string acmeProblem(const Error& err) {
  if (auto* a = err.As<AuthorizationError>()) {
    std::string out;
    for (std::size_t i = 0; i < a->errors.size(); i++) {
      std::string t = acmeProblem(a->errors[i]);
      out += (i ? " | " : "") + (t.empty() ? a->errors[i].Text() : t);
    }
    return out;
  }
  if (auto* o = err.As<OrderError>(); o && o->problem) return ProblemText(*o->problem);
  if (auto* p = err.As<ProblemError>()) return ProblemText(p->problem);
  return "";
}

std::string acmeHint(const Error& err) {
  const ProblemError* p = err.As<ProblemError>();
  std::string type;
  if (p) {
    type = p->problem.type;
  } else if (auto* o = err.As<OrderError>(); o && o->problem) {
    type = o->problem->type;
  } else {
    return "";
  }
  if (type.ends_with(":rateLimited"))
    return "Let's Encrypt's rate limit: Velmo tries again later; use Let's Encrypt staging (--acme-directory) for trials";
  if (type.ends_with(":rejectedIdentifier") || type.ends_with(":caa"))
    return fmt::format("Let's Encrypt won't issue for this name: check its CAA records allow {}", kLetsEncryptCAA);
  return "";
}

// The key "fix" matters to callers: Autocert::answer looks for it and adds its own general advice
// only when it is absent here.
std::vector<log::Attr> failure(const Error& err) {
  std::vector<log::Attr> out{{"err", err}};
  if (auto p = acmeProblem(err); !p.empty()) out.push_back({"problem", p});
  if (auto h = acmeHint(err); !h.empty()) out.push_back({"fix", h});
  return out;
}

Client::Client(std::string directory, std::shared_ptr<Transport> http, std::string user_agent, KeyPtr key)
    : dirURL_(std::move(directory)), http_(std::move(http)), ua_(std::move(user_agent)), key_(std::move(key)) {}

// Fetched on first use and then kept for the client's life. The lock is not held during the fetch,
// so two threads may both fetch it; each stores a complete copy and the later one stays. A
// directory lacking one of the three URLs is not cached.
Result<Client::Dir> Client::directory(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (dir_) return *dir_;
  }
  auto resp = TRY(http_->RoundTrip(ctx, {"GET", dirURL_, {{"User-Agent", ua_}}, ""}));
  if (resp.status != 200) {
    auto p = ParseProblem(resp.body);
    if (p && !p->type.empty()) return Fail(NewProblemError(resp.status, *p));
    return Fail(Errorf("acme: the directory {} answered {}", dirURL_, resp.status));
  }
  auto o = TRY(ParseObject(resp.body, "the directory"));
  Dir d{Str(o, "newNonce"), Str(o, "newAccount"), Str(o, "newOrder")};
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty())
    return Fail(Errorf("acme: the directory {} lacks newNonce, newAccount or newOrder", dirURL_));
  std::lock_guard lock(mu_);
  dir_ = d;
  return d;
}

// A nonce is good for one request, so it is moved out of the pool when taken. The newest is used
// first; with an empty pool a HEAD request to newNonce gets one.
Result<std::string> Client::nonce(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  Dir d = TRY(directory(ctx));
  auto resp = TRY(http_->RoundTrip(ctx, {"HEAD", d.newNonce, {{"User-Agent", ua_}}, ""}));
  std::string n = resp.Get("replay-nonce");
  if (n.empty()) return Fail(Errorf("acme: {} answered {} without a nonce", d.newNonce, resp.status));
  return n;
}

// The members stand in alphabetical order without spaces because KeyAuthorization hashes this
// exact text as the key's thumbprint (RFC 7638). Reordering or reformatting it would make every
// challenge answer wrong.
std::string Client::jwkJSON() const {
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", Base64URL(BN32(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X)),
                     Base64URL(BN32(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y)));
}

std::string Client::KeyAuthorization(std::string_view token) const {
  return std::string(token) + "." + Base64URL(Sha256(jwkJSON()));
}

// Hashes the whole key authorization, token and thumbprint together, and gives 43 characters for
// the TXT record.
std::string Client::DNS01Value(std::string_view token) const { return Base64URL(Sha256(KeyAuthorization(token))); }

Result<HTTPResponse> Client::post(const Context& ctx, const std::string& url, std::optional<std::string> payload, bool jwk,
                                  std::string accept) {
  // The account URL is read once under the lock and serves all attempts. It is empty until
  // Register has stored it, which is why Register passes jwk and signs with the full public key
  // instead.
  std::string kid;
  {
    std::lock_guard lock(mu_);
    kid = kid_;
  }
  // Without a payload the signed body is the empty string, which ACME reads as a fetch. That
  // differs from the payload "{}", which Accept sends.
  std::string body64 = payload ? Base64URL(*payload) : "";
  for (int attempt = 0;; attempt++) {
    std::string n = TRY(nonce(ctx));
    std::string key = jwk ? "\"jwk\":" + jwkJSON() : "\"kid\":" + json::serialize(json::value(kid));
    std::string prot = fmt::format(R"({{"alg":"ES256",{},"nonce":{},"url":{}}})", key, json::serialize(json::value(n)),
                                   json::serialize(json::value(url)));
    std::string prot64 = Base64URL(prot);
    std::string sig = TRY(SignES256(key_.get(), prot64 + "." + body64));
    std::string jws = fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", prot64, body64, Base64URL(sig));
    HTTPRequest req{"POST", url, {{"Content-Type", "application/jose+json"}, {"User-Agent", ua_}}, std::move(jws)};
    if (!accept.empty()) req.headers.emplace_back("Accept", accept);
    auto resp = TRY(http_->RoundTrip(ctx, req));
    if (std::string fresh = resp.Get("replay-nonce"); !fresh.empty()) {
      std::lock_guard lock(mu_);
      // Answers, refusals included, usually bring the next nonce, which saves a HEAD request. The
      // cap of 16 keeps the pool from growing.
      if (nonces_.size() < 16) nonces_.push_back(std::move(fresh));
    }
    if (resp.status < 400) return resp;
    Problem p = ParseProblem(resp.body).value_or(Problem{});
    // The refusal's own nonce has just gone to the end of the pool, where nonce() looks first.
    // Attempts 0 to 3 may loop, so a request is sent at most five times; each pass signs anew
    // because the nonce is part of the signed header.
    if (p.type == "urn:ietf:params:acme:error:badNonce" && attempt < 4) continue;
    if (p.type.empty() && p.detail.empty()) p.detail = fmt::format("{} answered {}", url, resp.status);
    return Fail(NewProblemError(resp.status, std::move(p)));
  }
}

Result<Account> Client::Register(const Context& ctx, const std::vector<std::string>& contact) {
  Dir d = TRY(directory(ctx));
  json::object payload{{"termsOfServiceAgreed", true}};
  if (!contact.empty()) {
    json::array c;
    for (auto& s : contact) c.emplace_back(s);
    payload["contact"] = std::move(c);
  }
  auto resp = TRY(post(ctx, d.newAccount, json::serialize(payload), true));
  // The account URL comes only in the Location header. A 200 means the key was already registered,
  // while a new account is answered with 201.
  Account a{resp.Get("location"), resp.status == 200};
  if (a.url.empty()) return Fail(Error::New("acme: the new account has no Location"));
  std::lock_guard lock(mu_);
  kid_ = a.url;
  return a;
}

Result<Order> Client::NewOrder(const Context& ctx, std::string_view host) {
  Dir d = TRY(directory(ctx));
  json::object payload{{"identifiers", json::array{json::object{{"type", "dns"}, {"value", host}}}}};
  auto resp = TRY(post(ctx, d.newOrder, json::serialize(payload)));
  auto o = TRY(ParseObject(resp.body, "the order"));
  // The order's URL is taken from the Location header; getOrder and WaitOrder need it later to
  // read the order again.
  return OrderFrom(resp.Get("location"), o);
}

Result<Order> Client::getOrder(const Context& ctx, std::string_view url) {
  auto resp = TRY(post(ctx, std::string(url), std::nullopt));
  auto o = TRY(ParseObject(resp.body, "the order"));
  return OrderFrom(std::string(url), o);
}

// The error gathers what the challenges reported. Challenges without an error add nothing, so the
// list can be empty, and the error then names just the identifier.
std::optional<Error> Terminal(const Authorization& a) {
  const std::string_view s = a.status;
  if (s != "invalid" && s != "revoked" && s != "expired" && s != "deactivated") return std::nullopt;
  AuthorizationError e{a.url, a.identifier, {}};
  for (auto& c : a.challenges)
    if (c.error) e.errors.push_back(*c.error);
  return NewAuthorizationError(std::move(e));
}

Result<Authorization> Client::GetAuthorization(const Context& ctx, std::string_view url) {
  auto resp = TRY(post(ctx, std::string(url), std::nullopt));
  auto o = TRY(ParseObject(resp.body, "the authorization"));
  Authorization a{std::string(url), "", Str(o, "status"), {}};
  if (auto* id = Member(o, "identifier"); id && id->is_object()) a.identifier = Str(id->get_object(), "value");
  if (auto* cs = Member(o, "challenges"); cs && cs->is_array()) {
    for (auto& c : cs->get_array()) {
      if (!c.is_object()) continue;
      auto& co = c.get_object();
      Challenge ch{Str(co, "type"), Str(co, "url"), Str(co, "status"), Str(co, "token"), std::nullopt};
      // Status 0 marks a problem found inside an authorization, where no HTTP request was refused.
      if (auto* e = Member(co, "error"); e && e->is_object()) ch.error = NewProblemError(0, ProblemFrom(e->get_object()));
      a.challenges.push_back(std::move(ch));
    }
  }
  return a;
}

// The empty JSON object tells the CA that the answer is in place and may be checked, so the
// challenge has to be set up before this call.
Result<Challenge> Client::Accept(const Context& ctx, std::string_view challenge_url) {
  auto resp = TRY(post(ctx, std::string(challenge_url), std::string("{}")));
  auto o = TRY(ParseObject(resp.body, "the challenge"));
  return Challenge{Str(o, "type"), Str(o, "url"), Str(o, "status"), Str(o, "token"), std::nullopt};
}

// Reads before it sleeps, so an order that is already settled returns at once. Any status other
// than those tested keeps it polling until the context ends.
Result<Order> Client::WaitOrder(const Context& ctx, std::string_view order_url) {
  for (;;) {
    Order o = TRY(getOrder(ctx, order_url));
    if (o.status == "ready" || o.status == "valid") return o;
    if (o.status == "invalid") return Fail(NewOrderError({o.url, o.error}));
    if (!ctx.Sleep(poll_)) return Fail(*ctx.Err());
  }
}

// Sends the request, then polls until the order is "valid", as issuing may go on after the first
// answer. Only a valid order names its certificate, which takes one more signed fetch. The PEM is
// returned as received once it is known to hold at least one certificate.
Result<std::string> Client::Finalize(const Context& ctx, const Order& order, std::string_view csr_der) {
  json::object payload{{"csr", Base64URL(csr_der)}};
  auto resp = TRY(post(ctx, order.finalize, json::serialize(payload)));
  auto first = TRY(ParseObject(resp.body, "the order"));
  Order o = OrderFrom(order.url, first);
  while (o.status != "valid") {
    if (o.status == "invalid") return Fail(NewOrderError({o.url, o.error}));
    if (!ctx.Sleep(poll_)) return Fail(*ctx.Err());
    o = TRY(getOrder(ctx, order.url));
  }
  if (o.certificate.empty()) return Fail(Errorf("acme: the order {} is valid without a certificate", o.url));
  auto cert = TRY(post(ctx, o.certificate, std::nullopt, false, "application/pem-certificate-chain"));
  if (ParseChain(cert.body).empty()) return Fail(Errorf("acme: {} holds no certificate", o.certificate));
  return cert.body;
}

// The host appears only as a subject alternative name; the subject stays empty.
Result<std::string> CSR(evp_pkey_st* key, std::string_view host) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_REQ_set_version(req.get(), 0);
  X509_REQ_set_pubkey(req.get(), key);
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* n = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  ASN1_STRING_set(s, host.data(), int(host.size()));
  // Ownership moves upward: n takes over s, and names takes over n. Freeing names below therefore
  // frees all three, and freeing s or n separately would free them twice.
  GENERAL_NAME_set0_value(n, GEN_DNS, s);
  sk_GENERAL_NAME_push(names, n);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
  sk_X509_EXTENSION_push(exts, ext);
  // The extensions are encoded into the request here, so the stack can be freed afterwards. This
  // must come before signing, since the signature covers them.
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  GENERAL_NAMES_free(names);
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return Fail(Errorf("making the certificate request: {}", SSLError()));
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Fail(Errorf("making the certificate request: {}", SSLError()));
  std::string out(reinterpret_cast<char*>(der), std::size_t(len));
  OPENSSL_free(der);
  return out;
}

// Makes a throwaway key and certificate for one validation. The CA does not check a chain here; it
// looks for the host as the one DNS name and for the digest in the ACME extension.
Result<std::shared_ptr<const Certificate>> Client::TLSALPN01Cert(std::string_view token, std::string_view host) const {
  KeyPtr key = NewKey();
  std::unique_ptr<X509, decltype(&X509_free)> c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1);
  // Validity starts an hour back, so a checker whose clock runs a little slow still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("ACME challenge"), -1, -1, 0);
  X509_set_issuer_name(c.get(), name);
  X509_set_pubkey(c.get(), key.get());
  std::string san = "DNS:" + std::string(host);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c.get(), c.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(c.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  // id-pe-acmeIdentifier (RFC 8737): critical, an OCTET STRING of the
  // SHA-256 of the key authorization.
  std::string digest = Sha256(KeyAuthorization(token));
  // The two bytes are the DER header: tag 4 for an OCTET STRING and length 0x20, which is 32, the
  // size of the digest. The extension value is thus 34 bytes, and `os` below is only its outer
  // container.
  std::string value = std::string("\x04\x20", 2) + digest;
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
  X509_EXTENSION* acme = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, os);
  X509_add_ext(c.get(), acme, -1);
  X509_EXTENSION_free(acme);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(oid);
  if (X509_sign(c.get(), key.get(), EVP_sha256()) <= 0) return Fail(Errorf("acme: the challenge certificate: {}", SSLError()));
  auto out = std::make_shared<Certificate>();
  out->chain.emplace_back(c.release(), X509_free);
  out->key = std::move(key);
  return std::shared_ptr<const Certificate>(std::move(out));
}

}  // namespace velmo::certs
