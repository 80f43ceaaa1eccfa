// The desktop shell's sign-in state: its per-launch secret and the one-time
// codes it asked for.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/time.hpp"

namespace velmo::auth {

struct desktopState {
  std::string secret;
  std::mutex mu;
  std::map<std::string, Time> codes;  // digest of a code -> its expiry

  // Stores a new code's digest, sweeping the expired ones.
  void add(const std::string& codeDigest, Time now);
  // Consumes the code; true when it was present and still live.
  bool take(std::string_view code, Time now);
};

}  // namespace velmo::auth
