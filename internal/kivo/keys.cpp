// The install's keys and the opening of data sealed to it: HPKE (RFC 9180)
// in base mode, single shot, on OpenSSL's X25519, HKDF and AES-GCM.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

#include "base/encoding.hpp"
#include "kivo/kivo.hpp"

namespace velmo::kivo {

const Error& ErrNotConnected() {
  static const Error& e = *new Error(Error::New("kivo: this install isn't connected to Velmo Kivo"));
  return e;
}
const Error& ErrUnreachable() {
  static const Error& e = *new Error(Error::New("kivo: the Velmo Kivo account service can't be reached"));
  return e;
}
// Callers test for this with Is to tell data that doesn't open from a malformed private key, which
// gets a message of its own.
const Error& ErrSealed() {
  static const Error& e = *new Error(Error::New(std::string(kSealedError)));
  return e;
}

namespace {

using Bytes = std::string;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// A failing source throws, so that the zero-filled buffer can never go out as a key or token.
std::string random(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw std::runtime_error("kivo: the secure random source failed");
  return out;
}

Result<Bytes> rawPrivate(std::string_view text) {
  auto raw = DecodeBase64URL(text);
  if (!raw) return Fail("kivo: the private key isn't base64url");
  if (raw->size() != 32) return Fail("kivo: the private key isn't 32 bytes");
  return *raw;
}

Result<Bytes> publicOf(const Bytes& priv) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(priv), priv.size()));
  if (!k) return Fail("kivo: the private key isn't an X25519 key");
  Bytes pub(32, '\0');
  // In and out: the buffer's size going in, the bytes written coming back, which is why it is
  // compared with 32 afterwards.
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32)
    return Fail("kivo: the public key can't be derived");
  return pub;
}

// HKDF-SHA256 in one of its two halves.
std::optional<Bytes> hkdf(int mode, const Bytes& keyOrIkm, const Bytes& saltOrInfo, std::size_t len) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_mode(c.get(), mode) != 1)
    return std::nullopt;
  static const unsigned char zero = 0;
  const unsigned char* key = keyOrIkm.empty() ? &zero : u8(keyOrIkm);
  if (EVP_PKEY_CTX_set1_hkdf_key(c.get(), key, int(keyOrIkm.size())) != 1) return std::nullopt;
  // The same argument is the salt when extracting and the info when expanding. An empty salt is
  // left unset, which HKDF permits.
  if (mode == EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) {
    if (!saltOrInfo.empty() && EVP_PKEY_CTX_set1_hkdf_salt(c.get(), u8(saltOrInfo), int(saltOrInfo.size())) != 1)
      return std::nullopt;
  } else if (EVP_PKEY_CTX_add1_hkdf_info(c.get(), u8(saltOrInfo), int(saltOrInfo.size())) != 1) {
    return std::nullopt;
  }
  Bytes out(len, '\0');
  std::size_t n = len;
  // Extracting with SHA-256 gives 32 bytes, so the length check fails an extract asked for any
  // other size.
  if (EVP_PKEY_derive(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != len) return std::nullopt;
  return out;
}

// Big-endian, filled from the last byte backwards: 32 in two bytes is 00 20, and 300 is 01 2c.
// Bits that don't fit in n bytes are dropped.
Bytes i2osp(unsigned v, int n) {
  Bytes out(std::size_t(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[std::size_t(i)] = char(v & 0xff);
  return out;
}

// The version, suite and label go in front of the key material, so the same input gives unrelated
// output in each step of the schedule. The salt is passed on unlabelled.
std::optional<Bytes> labeledExtract(const Bytes& suite, const Bytes& salt, std::string_view label, const Bytes& ikm) {
  Bytes labeled = "HPKE-v1" + suite + std::string(label) + ikm;
  return hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, labeled, salt, 32);
}
std::optional<Bytes> labeledExpand(const Bytes& suite, const Bytes& prk, std::string_view label, const Bytes& info,
                                   std::size_t len) {
  // The wanted length is part of the info, in two bytes: a 16-byte key starts it with 00 10.
  // Asking for another length therefore changes the whole output, not just where it ends.
  Bytes labeled = i2osp(unsigned(len), 2) + "HPKE-v1" + suite + std::string(label) + info;
  return hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, prk, labeled, len);
}

// Decap and the base-mode key schedule, then one AES-GCM open with sequence 0.
Result<std::string> open(std::string_view privateKey, std::string_view info, std::string_view sealed, unsigned aeadID,
                         std::size_t keyLen, std::string_view aad) {
  // Failures in these two lines are about the private key and keep their own messages; everything
  // after them gives ErrSealed.
  Bytes sk = TRY(rawPrivate(privateKey));
  Bytes pkR = TRY(publicOf(sk));
  // Sealed data is the sender's 32-byte public key, the ciphertext and a 16-byte tag, so 48 bytes
  // hold an empty text. The check also keeps ct.size() - 16 below from wrapping around.
  if (sealed.size() < 32 + 16) return Fail(ErrSealed());
  Bytes enc(sealed.substr(0, 32));
  Bytes ct(sealed.substr(32));

  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(sk), sk.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(enc), enc.size()));
  if (!priv || !peer) return Fail(ErrSealed());
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> dc(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Bytes dh(32, '\0');
  std::size_t dhLen = dh.size();
  if (!dc || EVP_PKEY_derive_init(dc.get()) != 1 || EVP_PKEY_derive_set_peer(dc.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dc.get(), reinterpret_cast<unsigned char*>(dh.data()), &dhLen) != 1 || dhLen != 32)
    return Fail(ErrSealed());  // a low-order point gives an all-zero secret, which OpenSSL refuses

  // The KEM steps are bound to the KEM's id alone, the key schedule to all three algorithm ids.
  // With aeadID 2 the suite is HPKE followed by 00 20 00 01 00 02, so data sealed for the other
  // AEAD derives different keys and doesn't open.
  const Bytes kemSuite = "KEM" + i2osp(0x20, 2);
  const Bytes suite = "HPKE" + i2osp(0x20, 2) + i2osp(0x01, 2) + i2osp(aeadID, 2);
  auto eae = labeledExtract(kemSuite, "", "eae_prk", dh);
  if (!eae) return Fail(ErrSealed());
  // Both public keys enter the shared secret, which is why pkR had to be derived from the private
  // key above.
  auto shared = labeledExpand(kemSuite, *eae, "shared_secret", enc + pkR, 32);
  auto pskHash = labeledExtract(suite, "", "psk_id_hash", "");
  auto infoHash = labeledExtract(suite, "", "info_hash", Bytes(info));
  if (!shared || !pskHash || !infoHash) return Fail(ErrSealed());
  // The leading zero byte is the id of base mode, which has no pre-shared key; its id is therefore
  // hashed as empty. The context is 1 + 32 + 32 = 65 bytes.
  Bytes context = Bytes(1, '\0') + *pskHash + *infoHash;
  auto secret = labeledExtract(suite, *shared, "secret", "");
  if (!secret) return Fail(ErrSealed());
  auto key = labeledExpand(suite, *secret, "key", context, keyLen);
  // HPKE combines the base nonce with the message's sequence number by XOR. For sequence 0 that
  // changes nothing, so the base nonce is used as it is.
  auto nonce = labeledExpand(suite, *secret, "base_nonce", context, 12);
  if (!key || !nonce) return Fail(ErrSealed());

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  // The key length picks the cipher and must agree with aeadID: 0x02 goes with 32 bytes, 0x01 with
  // 16.
  const EVP_CIPHER* cipher = keyLen == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
  std::size_t textLen = ct.size() - 16;
  std::string out(textLen, '\0');
  int n = 0, tail = 0;
  Bytes tag = ct.substr(textLen);
  // The order matters: the nonce length is set before the nonce, additional data goes in before
  // the ciphertext, and the tag is set before the final call. GCM writes plaintext before the tag
  // is checked, so out may be returned only once EVP_DecryptFinal_ex has succeeded.
  if (!c || EVP_DecryptInit_ex(c.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, u8(*key), u8(*nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                         int(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u8(ct), int(textLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    return Fail(ErrSealed());
  out.resize(std::size_t(n + tail));
  return out;
}

}  // namespace

// Only the private half is returned, as base64url; PublicKey derives the other half from it
// whenever it is needed.
std::string NewKeyPair() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!c || EVP_PKEY_keygen_init(c.get()) != 1 || EVP_PKEY_keygen(c.get(), &raw) != 1)
    throw std::runtime_error("kivo: making an X25519 key failed");
  Pkey k(raw);
  Bytes priv(32, '\0');
  std::size_t n = priv.size();
  if (EVP_PKEY_get_raw_private_key(k.get(), reinterpret_cast<unsigned char*>(priv.data()), &n) != 1 || n != 32)
    throw std::runtime_error("kivo: reading an X25519 key failed");
  return Base64URL(priv);
}

Result<std::string> PublicKey(std::string_view privateKey) {
  Bytes sk = TRY(rawPrivate(privateKey));
  return Base64URL(TRY(publicOf(sk)));
}

// Hashes the decoded bytes, not the text, and keeps the first 16 of the digest's 32 bytes, giving
// 32 hex digits.
Result<std::string> KeyID(std::string_view publicKey) {
  auto raw = DecodeBase64URL(publicKey);
  if (!raw) return Fail("kivo: the public key isn't base64url");
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(u8(*raw), raw->size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), 16));
}

std::string NewRefreshToken() { return "vrt_" + Base64URL(random(32)); }

// The info must equal the sender's byte for byte, since it is hashed into the key schedule.
Result<std::string> Open(std::string_view privateKey, std::string_view info, std::string_view sealed) {
  return open(privateKey, info, sealed, 0x02, 32, {});
}
Result<std::string> Open128(std::string_view privateKey, std::string_view info, std::string_view sealed,
                            std::string_view aad) {
  return open(privateKey, info, sealed, 0x01, 16, aad);
}

}  // namespace velmo::kivo
