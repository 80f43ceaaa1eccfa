/*
 * Builds the Service and supplies the helpers that sign-in, sessions and setup share: random
 * tokens, digests, comparisons, client addresses and text folding. New settles the origin first
 * and derives the cookie names from it, so later code can rely on them. The caller's identity
 * travels in the request context, put there by WithPrincipal or WithRemoteToken and read back by
 * FromContext or RemoteToken.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "api/context.hpp"
#include "auth/desktop.hpp"
#include "auth/internal.hpp"
#include "base/encoding.hpp"
#include "config/config.hpp"
#include "text/text.hpp"

namespace velmo::auth {

namespace {

const ContextKey<Principal> kPrincipal{"auth.principal"};
const ContextKey<std::int64_t> kRemoteToken{"auth.remote_token"};

void randomBytes(unsigned char* out, int n) {
  // Throwing here keeps a token from being made out of bytes that were not filled in.
  if (RAND_bytes(out, n) != 1) throw std::runtime_error("auth: the secure random source failed");
}

}  // namespace

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::New(db::DB& db, std::string origin, std::string_view slug,
                                              log::Logger logger) {
  // The origin must be scheme://host[:port].
  auto scheme = origin.find("://");
  if (scheme == std::string::npos || scheme == 0 || origin.size() == scheme + 3)
    return Fail(Errorf("parse {}: invalid origin", QuoteText(origin)));
  std::unique_ptr<Service> s(new Service());
  s->DB = &db;
  s->Origin = std::move(origin);
  s->Log = std::move(logger);
  // The limiter takes its time from the database's clock and holds a reference to db, so db must
  // outlive it.
  s->Limits = std::make_shared<ratelimit::Limiter>([&db] { return db.Now(); }, 100'000);
  s->secure_ = s->Origin.starts_with("https://");
  // Browsers accept a __Host- cookie only with Secure, path "/" and no domain, so the prefix is
  // used just for https origins.
  if (s->secure_) s->cookiePrefix_ = "__Host-";
  if (!slug.empty()) s->cookieSuffix_ = "_" + std::string(slug);
  // This has to follow the prefix and suffix. An https origin with slug "a" gives
  // "__Host-session_id_a", and an http one without a slug gives "session_id".
  s->CookieName = s->cookieName("session_id");
  return s;
}

std::string Service::cookieName(std::string_view base) const { return cookiePrefix_ + std::string(base) + cookieSuffix_; }

// Turns the limiter's answer round: true means this client is over the rule's limit.
bool Service::limited(const http::Request& r, const ratelimit::Rule& rule) {
  return !Limits->Allow(rule, ratelimit::ClientKey(r.ctx));
}

// The pointers belong to the Principal held in the context, so they must not be used after it is
// gone. Either one can be null.
std::pair<const Session*, const Token*> FromContext(const Context& ctx) {
  const Principal* p = ctx.Value(kPrincipal);
  if (!p) return {nullptr, nullptr};
  return {p->session.get(), p->token.get()};
}

Context WithPrincipal(const Context& ctx, std::optional<Session> s, std::optional<Token> t) {
  Principal p;
  // Shared pointers to const let copies of the Principal share one session without one copy
  // changing it for another.
  if (s) p.session = std::make_shared<const Session>(std::move(*s));
  if (t) p.token = std::make_shared<const Token>(std::move(*t));
  return WithValue(ctx, kPrincipal, std::move(p));
}

Context WithRemoteToken(const Context& ctx, std::int64_t id) { return WithValue(ctx, kRemoteToken, id); }

std::int64_t RemoteToken(const Context& ctx) {
  const std::int64_t* id = ctx.Value(kRemoteToken);
  // Zero stands for no remote token, so a stored id of 0 would look the same as none.
  return id ? *id : 0;
}

// 32 random bytes make 256 bits, written in letters that can go into a cookie or a URL.
std::string randomToken() {
  unsigned char b[32];
  randomBytes(b, sizeof b);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string base58(std::size_t n) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string out;
  out.reserve(n);
  // One round of 64 bytes yields about 58 letters, since 24 of the 256 byte values are dropped.
  // The loop draws again until n are there. The highest byte kept, 231, gives 231 % 58 = 57, the
  // last letter.
  while (out.size() < n) {
    unsigned char b[64];
    randomBytes(b, sizeof b);
    // 58 * 4 = 232: bytes at or above it are dropped, so every letter is
    // equally likely.
    for (unsigned char c : b)
      if (c < 232 && out.size() < n) out += kAlphabet[c % 58];
  }
  return out;
}

std::string digest(std::string_view text) {
  // The one-shot SHA256() looks the algorithm up, under a lock, on every
  // call; every request's token or cookie comes through here.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Each thread keeps its own context, and the init call below resets it for the next text.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The result is 32 raw bytes, not hex, which is why callers wrap it in blob() for SQL.
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), nullptr) != 1)
    std::abort();  // no SHA-256: nothing sound to go on with
  return out;
}

// The time taken doesn't show where two texts of the same length first differ. A difference in
// length returns at once.
bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string remoteIP(const http::Request& r) {
  if (std::string ip = api::ClientIP(r.ctx); !ip.empty()) return ip;
  std::string_view addr = r.remote_addr;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return std::string(addr);
  return std::string(host);
}

std::string userAgent(const http::Request& r) { return r.header.Get("User-Agent").substr(0, 500); }


namespace {

std::string mapUTF8(std::string_view s, utf8proc_option_t options) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), utf8proc_ssize_t(s.size()), &out,
                        utf8proc_option_t(options));
  // Text that can't be mapped, such as invalid UTF-8, comes back unchanged, so SameUsername still
  // compares it byte by byte.
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<const char*>(out), std::size_t(n));
  // utf8proc_map allocates the buffer with malloc and leaves it to the caller to free.
  std::free(out);
  return r;
}

}  // namespace

std::string lower(std::string_view s) { return text::LowerSimple(s); }

// Folding goes further than lowercasing: "STRASSE" and "Straße" match.
bool SameUsername(std::string_view a, std::string_view b) {
  return mapUTF8(a, UTF8PROC_CASEFOLD) == mapUTF8(b, UTF8PROC_CASEFOLD);
}

// The result points into the caller's text, so it must be copied if that text is about to go away.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace velmo::auth
