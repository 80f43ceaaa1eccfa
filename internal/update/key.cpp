// The release signing key: the shipped release.pub, or for a dry run a key
// file named by the settings.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "update/client.hpp"
#include "update/release_key.gen.hpp"

namespace velmo::update {

Result<std::optional<minisign::PublicKey>> ReleaseKey(const std::string& keyFile) {
  if (!keyFile.empty()) {
    std::ifstream in(keyFile, std::ios::binary);
    if (!in) return Fail(Errorf("reading {}: {}", keyFile, std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    return std::optional<minisign::PublicKey>{TRY(minisign::ParsePublicKey(text.str()))};
  }
  if (kShippedReleaseKey.empty()) return std::optional<minisign::PublicKey>{};
  return std::optional<minisign::PublicKey>{TRY(minisign::ParsePublicKey(kShippedReleaseKey))};
}

}  // namespace velmo::update
