/*
 * Makes and checks the six-digit codes of authenticator apps (TOTP with HMAC-SHA1 and 30-second
 * steps). NewSecret gives the base32 text that TOTPURI puts into the enrolment address, and
 * decodeSecret turns such text back into the raw key. verifyCode takes that key, compares the
 * typed code with the ones totpCode computes around the current time, and returns the step that
 * matched. Nothing is stored here, so the caller has to keep that step.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Writes no "=" padding. A 20-byte key is 160 bits and fills 32 letters exactly. Old bits shifted
// out of the top of buf don't matter, since at most 12 are still pending.
std::string base32(std::string_view bytes) {
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(buf << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> unbase32(std::string_view text) {
  std::string out;
  std::uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    auto at = kBase32.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    buf = (buf << 5) | std::uint32_t(at);
    bits += 5;
    if (bits >= 8) {
      out += char((buf >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  // Leftover bits must be zero padding of the last character.
  if (bits >= 5 || (buf & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A URI path segment: unreserved characters and "$&+=@" stay, every other
// byte (":" included, which the label keeps for the issuer) is %XX.
std::string labelEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-._~$&+=@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string NewSecret() {
  unsigned char key[20];
  if (RAND_bytes(key, sizeof key) != 1) throw std::runtime_error("auth: the secure random source failed");
  return base32(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

// Accepts lower case and spaces, as people type secrets in groups. The 32 letters required decode
// to exactly 20 bytes.
std::optional<std::string> decodeSecret(std::string_view typed) {
  std::string s;
  for (char c : typed)
    if (c != ' ') s += char(std::toupper(static_cast<unsigned char>(c)));
  if (s.size() != 32) return std::nullopt;
  return unbase32(s);
}

std::string totpCode(std::string_view key, std::int64_t step) {
  unsigned char msg[8];
  // The step is hashed as a big-endian 64-bit number, so the lowest byte goes last.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xFF);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), msg, sizeof msg, mac, &len);
  // The last byte's low four bits choose where to read four bytes. The offset is at most 15, so
  // the read ends by byte 18 of SHA-1's 20.
  int off = mac[len - 1] & 0x0F;
  std::uint32_t v = (std::uint32_t(mac[off] & 0x7F) << 24) | (std::uint32_t(mac[off + 1]) << 16) |
                    (std::uint32_t(mac[off + 2]) << 8) | std::uint32_t(mac[off + 3]);
  return fmt::format("{:06d}", v % 1'000'000);
}

std::string normalizeCode(std::string_view typed) {
  std::string s;
  for (char c : typed) {
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9') return "";
    s += c;
  }
  return s.size() == 6 ? s : "";
}

// Allows one step of clock drift either way: at 59 seconds the step is 1, and 0, 1 and 2 are
// tried. Steps up to last are skipped, so passing the returned step as last next time stops a code
// from working twice.
std::optional<std::int64_t> verifyCode(std::string_view key, std::string_view code, Time now, std::int64_t last) {
  std::string c = normalizeCode(code);
  if (c.empty()) return std::nullopt;
  std::int64_t step = db::Millis(now) / 1000 / 30;
  for (std::int64_t s = step - 1; s <= step + 1; ++s) {
    if (s <= last) continue;
    if (equal(totpCode(key, s), c)) return s;
  }
  return std::nullopt;
}

std::string TOTPURI(std::string_view secret, std::string_view username, std::string_view host) {
  return "otpauth://totp/Velmo:" + labelEscape(username) + "@" + labelEscape(host) +
         "?secret=" + http::QueryEscape(secret) + "&issuer=Velmo&algorithm=SHA1&digits=6&period=30";
}

}  // namespace velmo::auth
