// The digest the package keeps of a document's bytes.
#pragma once

#include <openssl/sha.h>

#include <string_view>

#include "db/db.hpp"

namespace velmo::documents {

// The SHA-256 digest of s.
inline db::Bytes sha256(std::string_view s) {
  db::Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

}  // namespace velmo::documents
