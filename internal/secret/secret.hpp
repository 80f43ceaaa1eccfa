// The sealer for secrets kept in the database. A sealed value is "v1."
// followed by the unpadded base64url form of a fresh 12-byte nonce and the
// AES-256-GCM ciphertext with its tag; the label of the column the value is
// stored in is the associated data, so a value copied elsewhere does not
// open. The key is derived from the install secret: VELMO_SECRET_KEY when
// set, else the data directory's secret.key, made on first use.
//
//   auto sealer = TRY(secret::Load(cfg.SecretKey, cfg.Data));
//   std::string stored = sealer.Seal(apiKey, "ai_providers.api_key");
//   if (auto key = sealer.Open(stored, "ai_providers.api_key")) ...
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo::secret {

// The shortest install secret accepted, in bytes.
inline constexpr size_t kMinSecretSize = 32;

class Sealer {
 public:
  // Seals a text under a label. It does not fail (a broken random source or
  // cipher library is a crash).
  std::string Seal(std::string_view plain, std::string_view label) const;
  // The plain text, or nothing when the value is not one this sealer made
  // under this label.
  std::optional<std::string> Open(std::string_view sealed, std::string_view label) const;

 private:
  friend Result<Sealer> newSealer(std::string_view secret);
  Sealer() = default;
  // The AES-256-GCM key; the cipher context is made per call, so one Sealer
  // serves many threads at once.
  struct Aead {
    std::array<unsigned char, 32> key{};
    Aead() = default;
    Aead(const Aead&) = default;
    Aead& operator=(const Aead&) = default;
    ~Aead();
  };
  Aead aead_;
};

// The one way to get a Sealer: from the configuration's secret when it is
// not empty, else from secret.key in the data directory.
Result<Sealer> Load(std::string_view configSecret, const std::filesystem::path& dataDir);

// Whether a secret file can be read or written by users other than its
// owner; a file that cannot be examined counts as not exposed.
bool FileExposed(const std::filesystem::path& path);

// Steps of Load, exposed for its tests.
Result<Sealer> newSealer(std::string_view secret);
Result<std::string> secretFile(const std::filesystem::path& path);

}  // namespace velmo::secret
