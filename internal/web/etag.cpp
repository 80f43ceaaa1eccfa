/*
 * Hashes a file's bytes into a quoted tag and caches it by key; Get calls HashTag only when the
 * key isn't in the map.
 */
#include "web/etag.hpp"

#include <memory>
#include <mutex>

#include <openssl/evp.h>

namespace velmo::web {

Result<std::string> HashTag(http::File& f) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot start a digest");
  char buf[32 * 1024];
  // Reads on from an explicit offset; a read of 0 bytes ends the file.
  for (std::uint64_t off = 0;;) {
    std::size_t n = TRY(f.ReadAt(off, buf));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, n);
    off += n;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), sum, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int i = 0; i < 12; ++i) {
    tag += kHex[sum[i] >> 4];
    tag += kHex[sum[i] & 15];
  }
  tag += '"';
  return tag;
}

Result<std::string> ETags::Get(const std::string& key, http::File& f) {
  {
    std::shared_lock lock(mu_);
    if (auto it = tags_.find(key); it != tags_.end()) return it->second;
  }
  // No lock is held while hashing, so other keys aren't blocked, and a failure returns here with
  // nothing cached.
  std::string tag = TRY(HashTag(f));
  std::unique_lock lock(mu_);
  tags_.insert_or_assign(key, tag);
  return tag;
}

}  // namespace velmo::web
