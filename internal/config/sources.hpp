// Where stock photos and releases may come from, beyond the built-in
// defaults: settings read from the environment by the code that uses them.
//   VELMO_UNSPLASH_IMAGES      https://host[:port] stock photos are downloaded from
//   VELMO_UNSPLASH_IMAGES_CA   PEM file of the authorities those downloads trust instead of the system's
//   VELMO_UPDATE_KEY           for a dry run: a minisign public key file trusted instead of the shipped key
#pragma once

#include <string>

#include "base/error.hpp"
#include "config/config.hpp"

namespace velmo::config {

struct PhotoHost {
  std::string Host;    // "host[:port]" in lower case; empty: the photo service's own
  std::string CAFile;  // empty: the system's authorities
};
Result<PhotoHost> ReadPhotoHost(const Env& env);

// The dry run's key file, or empty. With a key, releases come only from
// this machine: an empty `updateURL` becomes the dry run's local server, and
// one elsewhere is refused.
Result<std::string> ReadUpdateKey(const Env& env, std::string& updateURL);

}  // namespace velmo::config
