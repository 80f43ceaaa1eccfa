// Entity tags of the files carried inside the program: computed from the
// content once per file and kept for the run.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.hpp"
#include "http/files.hpp"

namespace velmo::web {

// The quoted first 12 bytes of the file's SHA-256 in lower-case hexadecimal
// (24 digits between double quotes).
Result<std::string> HashTag(http::File& f);

// Entity tags by cache key, each computed on first use. Safe for concurrent
// use; two requests may compute the same tag at once, with the same result.
class ETags {
 public:
  Result<std::string> Get(const std::string& key, http::File& f);

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> tags_;
};

}  // namespace velmo::web
