// The release signing key the program carries: a key set when it was built
// (a dry-run build signs its own releases), else the shipped release.pub.
#include "update/client.hpp"
#include "update/release_key.gen.hpp"

namespace velmo::update {

bool DryRunKey() { return !kBuildReleaseKey.empty(); }

Result<std::optional<minisign::PublicKey>> ReleaseKey() {
  std::string_view text = DryRunKey() ? kBuildReleaseKey : kShippedReleaseKey;
  if (text.empty()) return std::optional<minisign::PublicKey>{};
  return std::optional<minisign::PublicKey>{TRY(minisign::ParsePublicKey(text))};
}

}  // namespace velmo::update
