/*
 * Reads minisign public keys and checks detached signatures against them. Text is cut into lines,
 * decoded from base64 and held to exact lengths before its bytes are used. Verification compares
 * key ids first, then makes two Ed25519 checks through OpenSSL: one over the message's BLAKE2b-512
 * hash, one over the signature together with its trusted comment. The comment is returned only
 * when both hold.
 */
#include "minisign/minisign.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/encoding.hpp"

namespace velmo::minisign {

namespace {

// The views point into text, which must outlive them. Blank lines are dropped and line ends
// stripped, so "a\r\n\nb" gives a and b.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Reads eight bytes with the last one as the most significant.
std::uint64_t idNumber(const std::uint8_t* b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

bool ed25519(const std::string& key, std::string_view msg, std::string_view sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 takes the whole message in one call and no separate digest, hence the null. OpenSSL
  // can return negative values for errors, so only 1 counts as valid.
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string blake2b512(std::string_view msg) {
  unsigned char d[64];
  unsigned len = 0;
  EVP_Digest(msg.data(), msg.size(), d, &len, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<const char*>(d), len);
}

}  // namespace

const Error& ErrInvalidSignature() {
  // Never freed, so the reference stays valid even while other statics are being destroyed.
  static const Error& e = *new Error(Error::New("minisign: invalid signature"));
  return e;
}

std::string PublicKey::IDString() const { return fmt::format("{:016X}", idNumber(ID.data())); }

std::string PublicKey::String() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(ID.data()), ID.size());
  raw += Key;
  return Base64(raw);
}

std::string PublicKey::File() const {
  return "untrusted comment: minisign public key " + IDString() + "\n" + String() + "\n";
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto lines = splitLines(text);
  // A comment is removed only when a second line follows; alone, it is decoded as the key and
  // refused.
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment: ")) lines.erase(lines.begin());
  if (lines.size() != 1) return Fail("minisign: a public key is one base64 line, optionally after an untrusted comment");
  auto raw = DecodeBase64(lines[0]);
  // 2 bytes of tag, 8 of id and 32 of key make 42, so the key taken below has the right length.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return Fail("minisign: malformed public key");
  PublicKey k;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(raw->data()) + 2, 8, k.ID.begin());
  k.Key = raw->substr(10);
  return k;
}

Result<std::string> Verify(std::string_view message, std::string_view signature, const PublicKey& key) {
  // PublicKey's fields are open to callers, so the key may not have come from ParsePublicKey.
  if (key.Key.size() != 32) return Fail("minisign: malformed public key");
  auto lines = splitLines(signature);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ")) return Fail("minisign: malformed signature file");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return Fail("minisign: malformed signature file");
  auto sig = DecodeBase64(lines[1]);
  // 2 bytes of tag, 8 of key id and 64 of signature.
  if (!sig || sig->size() != 74) return Fail("minisign: malformed signature");
  if (sig->substr(0, 2) != "ED") return Fail("minisign: not a prehashed (ED) signature");
  std::uint64_t signer = idNumber(reinterpret_cast<const std::uint8_t*>(sig->data()) + 2);
  // The id gives a clearer error for the wrong key; it proves nothing by itself.
  if (signer != idNumber(key.ID.data()))
    return Fail(fmt::format("minisign: signed by another key ({:016X}, not {})", signer, key.IDString()));
  auto global = DecodeBase64(lines[3]);
  if (!global || global->size() != 64) return Fail("minisign: malformed global signature");
  std::string_view sigBytes = std::string_view(*sig).substr(10);
  std::string comment(lines[2].substr(kTrusted.size()));
  bool ok = ed25519(key.Key, blake2b512(message), sigBytes);
  // Signing the signature bytes and comment together ties the comment to this signature, so
  // neither can be swapped alone.
  ok = ok && ed25519(key.Key, std::string(sigBytes) + comment, *global);
  if (!ok) return Fail(ErrInvalidSignature());
  return comment;
}

}  // namespace velmo::minisign
