// Record identifiers: ULIDs written as 26 lower-case characters of
// Crockford's base 32 ("0123456789abcdefghjkmnpqrstvwxyz"): 48 bits of Unix
// milliseconds, then 80 random bits. Identifiers of one generator strictly
// increase, even when the clock stands still or steps back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/time.hpp"

namespace velmo::ids {

inline constexpr char kAlphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";

class Generator {
 public:
  // A new identifier for time t: random in a millisecond later than the last
  // one drawn, otherwise the last identifier increased by one.
  std::string New(Time t);

 private:
  std::mutex mu_;
  std::int64_t lastMS_ = 0;
  std::uint64_t hi_ = 0;
  std::uint64_t lo_ = 0;
};

}  // namespace velmo::ids
