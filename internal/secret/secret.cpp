/*
 * Turns an install secret into an AES-256-GCM key and uses it to seal and open short texts bound
 * to a label. Load picks the secret, from the configuration or from a key file that secretFile
 * reads or creates, and newSealer hashes it into the key. Seal and Open then share one byte
 * layout: nonce, ciphertext, tag. Setup problems come back as errors, a value that does not open
 * is an empty optional, and a failure while sealing throws.
 */
#include "secret/secret.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/encoding.hpp"
#include "base/syserr.hpp"
#include "privfs/privfs.hpp"

namespace velmo::secret {

namespace fs = std::filesystem;

namespace {

// Separates the sealing key from any other use of the install secret. Every
// stored value depends on it: it never changes.
constexpr std::string_view kKeyLabel = "velmo.sealer.1";
// Catches an accidental edit that changes the label's length, since another label gives another
// key and no stored value would open.
static_assert(kKeyLabel.size() == 14);

// Marks the format of a value. Open refuses other prefixes before it decodes anything.
constexpr std::string_view kPrefix = "v1.";
// Twelve bytes is the library's default nonce length for GCM, so neither Seal nor Open sets it.
// Another size here would need that extra call in both.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The cipher library counts in int; secrets are far smaller.
constexpr size_t kMaxSize = 1 << 30;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// For Seal, whose return type has no room for an error.
[[noreturn]] void Crash(const char* what) { throw std::runtime_error(std::string("secret: ") + what); }

// Returns a view into the given text, so that text must outlive the result. "  ab\n" gives b = 2
// and a last position of 3, hence two characters.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Sealer::Aead::~Aead() { OPENSSL_cleanse(key.data(), key.size()); }

// The key is the SHA-256 of the label followed by the secret; its 32 bytes are just what AES-256
// takes. The secret's length is not checked here, that is Load's part.
Result<Sealer> newSealer(std::string_view secret) {
  Sealer s;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md, kKeyLabel.data(), kKeyLabel.size()) == 1 &&
            EVP_DigestUpdate(md, secret.data(), secret.size()) == 1 &&
            EVP_DigestFinal_ex(md, s.aead_.key.data(), nullptr) == 1;
  // Accepts null, so the failed allocation needs no branch of its own.
  EVP_MD_CTX_free(md);
  if (!ok) return Fail("deriving the sealing key: SHA-256 failed");
  return s;
}

// The buffer gets its final size at once and each part is written in place. "hunter2" has 7 bytes,
// so 12 + 7 + 16 = 35 raw bytes, 47 base64url characters and 50 with the prefix.
std::string Sealer::Seal(std::string_view plain, std::string_view label) const {
  if (plain.size() > kMaxSize || label.size() > kMaxSize) Crash("text too long to seal");
  std::string buf(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(buf.data());
  // GCM loses its protection when a nonce is used twice under one key, so each call draws a new
  // one and stops if it can't.
  if (RAND_bytes(out, kNonceSize) != 1) Crash("no random nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The order is fixed: key and nonce, then the label with a null output, which makes it
  // authenticated but not encrypted, then the text. The tag exists only after the final step. GCM
  // does not pad, so the ciphertext is as long as the text.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aead_.key.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                        int(label.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), out + kNonceSize + plain.size()) != 1)
    Crash("AES-GCM sealing failed");
  return std::string(kPrefix) + Base64URL(buf);
}

// Every refusal gives the same empty result, whether the value is malformed, changed, sealed under
// another label or made with another key.
std::optional<std::string> Sealer::Open(std::string_view sealed, std::string_view label) const {
  if (!sealed.starts_with(kPrefix)) return std::nullopt;
  std::string_view body = sealed.substr(kPrefix.size());
  if (body.find('=') != std::string_view::npos) return std::nullopt;  // unpadded only
  auto raw = DecodeBase64URL(body);
  // An empty text still seals to 28 bytes, so anything shorter can't be a sealed value. This also
  // keeps the subtraction for textSize from wrapping below zero.
  if (!raw || raw->size() < kNonceSize + kTagSize || raw->size() > kMaxSize || label.size() > kMaxSize)
    return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  size_t textSize = raw->size() - kNonceSize - kTagSize;
  std::string plain(textSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The decrypted bytes in plain are unverified until the final step has compared the tag, which
  // must be set before it. Nothing may use them earlier.
  int n = 0;
  // The tag is checked in constant time by the library.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, aead_.key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                              int(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &n, in + kNonceSize, int(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize),
                                const_cast<unsigned char*>(in + kNonceSize + textSize)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + n, &n) == 1;
  if (!ok) {
    // The buffer may already hold decrypted text that failed the check, so it is wiped before it
    // is freed.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// Reads the file first and creates it only when it doesn't exist. Losing the race to create it
// leads to another round, which reads the winner's file.
Result<std::string> secretFile(const fs::path& path) {
  // A file that vanishes between a failed creation and the next read could
  // loop for ever; a few rounds are plenty for a creation race.
  for (int round = 0; round < 5; ++round) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string text;
      char buf[512];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
          if (errno == EINTR) continue;
          // Saved first, because close may overwrite errno.
          int err = errno;
          ::close(fd);
          return Fail(Errorf("reading the secret key: {}", PathError("read", path.string(), err)));
        }
        text.append(buf, size_t(n));
      }
      ::close(fd);
      // Lets a hand-made file end in a newline or carry stray spaces without changing the key.
      std::string_view s = TrimSpace(text);
      // An empty file is reported, not filled with a new key.
      if (s.empty()) return Fail(Errorf("the secret key file {} is empty", path.string()));
      return std::string(s);
    }
    // Only a missing file may lead to a new key. Making one after, say, a permission error would
    // leave the existing sealed values without their key.
    if (errno != ENOENT) return Fail(Errorf("reading the secret key: {}", PathError("open", path.string(), errno)));

    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return Fail("making the secret key: no random bytes");
    // The secret is the 64 hex digits as text, twice the minimum that Load asks for.
    std::string hex = Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    OPENSSL_cleanse(raw, sizeof raw);

    auto created = privfs::CreateNew(path);
    if (!created) {
      if (ErrnoOf(created.error()) == EEXIST) continue;  // another process made it: use theirs
      return Fail(Errorf("making the secret key: {}", created.error()));
    }
    int out = *created;
    std::string line = hex + "\n";
    std::string_view rest = line;
    std::optional<Error> failure;
    // write may take only part of the text or be interrupted by a signal, so it goes on until
    // nothing is left.
    while (!rest.empty()) {
      ssize_t w = ::write(out, rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = PathError("write", path.string(), errno);
        break;
      }
      rest.remove_prefix(size_t(w));
    }
    // A write error is kept over a later close error, as it is the first cause.
    if (::close(out) != 0 && errno != EINTR && !failure) failure = PathError("close", path.string(), errno);
    // A partly written key must not stay behind, or the next start would read it as the real one.
    if (failure) {
      ::unlink(path.c_str());
      return Fail(Errorf("making the secret key: {}", *failure));
    }
    // Returned without the newline, which equals what a later read gives after trimming.
    return hex;
  }
  return Fail(Errorf("reading the secret key: {} keeps appearing and vanishing", path.string()));
}

Result<Sealer> Load(std::string_view configSecret, const fs::path& dataDir) {
  std::string secret(configSecret);
  if (secret.empty()) secret = TRY(secretFile(dataDir / "secret.key"));
  // Applies to both sources and counts bytes; a secret from the file has been trimmed by then, a
  // configured one is taken as it is.
  if (secret.size() < kMinSecretSize)
    return Fail(Errorf("the secret key must be at least {} characters", kMinSecretSize));
  auto sealer = newSealer(secret);
  // Wipes the local copy once the key has been derived. The caller's configSecret is only a view
  // and is left alone.
  OPENSSL_cleanse(secret.data(), secret.size());
  return sealer;
}

bool FileExposed(const fs::path& path) {
  // The first half asks whether the examination worked, the second what it found.
  auto exposed = privfs::FileExposed(path);
  return exposed && *exposed;
}

}  // namespace velmo::secret
