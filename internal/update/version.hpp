// Release versions: "1.2.3" or "1.2.3-beta.4", and their order.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo::update {

struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;
  int Beta = 0;  // 0 for a stable release

  std::string String() const;
  bool Stable() const { return Beta == 0; }
  // Negative when a is older than b, 0 when equal, positive when newer; a
  // stable release is newer than every beta of the same numbers.
  friend int Compare(const Version& a, const Version& b);
};

// "%q isn't a version like 1.2.3 or 1.2.3-beta.1" for any other text.
Result<Version> ParseVersion(std::string_view text);

}  // namespace velmo::update
