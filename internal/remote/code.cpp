// The pairing code and the values derived from it.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "base/encoding.hpp"
#include "remote/pairing.hpp"

namespace velmo::remote {

namespace {

// Throws when the generator fails, so that no code or pass is made from the zero bytes the string
// starts with.
std::string random(std::size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

// Digests `a` followed by `b` with nothing between them, and returns the 32 raw bytes, not text.
std::string sha256(std::string_view a, std::string_view b = {}) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, out, nullptr);
  EVP_MD_CTX_free(c);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

}  // namespace

std::string NewCode() {
  std::string bytes = random(16), code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i && i % 4 == 0) code += '-';
    // The low five bits pick one of 32 characters; 256 is a multiple of 32, so each is equally
    // likely. Sixteen of them carry 80 random bits.
    code += kCodeAlphabet[static_cast<unsigned char>(bytes[i]) & 31];
  }
  return code;
}

std::string NormalizeCode(std::string_view code) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!code.empty() && space(code.front())) code.remove_prefix(1);
  while (!code.empty() && space(code.back())) code.remove_suffix(1);
  std::string out;
  for (char c : code) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // Tabs and line breaks inside the code end up here and reject it, as only dashes and spaces
    // were skipped. The size test refuses a 17th character before it is added.
    if (kCodeAlphabet.find(c) == std::string_view::npos || out.size() == 16) return {};
    out += c;
  }
  return out.size() == 16 ? out : std::string();
}

std::string Tag(std::string_view code) { return Base64URL(sha256(kTagLabel, NormalizeCode(code))); }

std::string Proof(std::string_view code, std::string_view role, std::string_view exported) {
  // Uses another label than Tag, since the tag travels in the relay's URL and must not give away
  // the proof key.
  std::string key = sha256(kKeyLabel, NormalizeCode(code));
  // The zero byte marks where the role ends and the exported bytes begin.
  std::string msg = std::string(kProofPrefix) + std::string(role) + '\0' + std::string(exported);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out,
       &n);
  OPENSSL_cleanse(key.data(), key.size());
  return Base64URL(std::string_view(reinterpret_cast<char*>(out), n));
}

bool ProofOK(std::string_view code, std::string_view role, std::string_view exported, std::string_view claimed) {
  std::string want = Proof(code, role, exported);
  // The sizes are compared first because CRYPTO_memcmp reads `want.size()` bytes of both; its time
  // does not depend on where they differ.
  return claimed.size() == want.size() && CRYPTO_memcmp(claimed.data(), want.data(), want.size()) == 0;
}

std::string Fingerprint(std::string_view der) {
  // d2i_X509 moves the pointer it is given past the certificate, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return {};
  unsigned char* spki = nullptr;
  // The key object belongs to `x`, so it is encoded before `x` is freed. Only the public key info
  // is hashed: a new certificate with the same key keeps its fingerprint.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  X509_free(x);
  if (n <= 0) return {};
  std::string out = Base64URL(sha256(std::string_view(reinterpret_cast<char*>(spki), std::size_t(n))));
  OPENSSL_free(spki);
  return out;
}

std::string NewRelayPass() { return Base64URL(random(32)); }

std::string PassHash(std::string_view pass) { return Base64URL(sha256(pass)); }

}  // namespace velmo::remote
