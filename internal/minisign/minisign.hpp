// Minisign public keys and detached signatures: reading them, and checking
// a prehashed ("ED") signature and its trusted comment over a byte string.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> ID{};
  std::string Key;  // 32 bytes when valid

  // The key id as 16 upper-case hex digits (the little-endian number).
  std::string IDString() const;
  // Base64 of "Ed", the id and the key.
  std::string String() const;
  // The public key file's text.
  std::string File() const;
};

// "minisign: invalid signature": a signature that doesn't verify.
const Error& ErrInvalidSignature();

Result<PublicKey> ParsePublicKey(std::string_view text);
// The trusted comment of a valid signature of `message` by `key`.
Result<std::string> Verify(std::string_view message, std::string_view signature, const PublicKey& key);

}  // namespace velmo::minisign
