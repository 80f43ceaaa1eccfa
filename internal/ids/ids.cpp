/*
 * Builds each identifier under a mutex as a 128-bit number in two words, then spells it in base 32
 * from local copies after unlocking.
 */
#include "ids/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace velmo::ids {

namespace {

void RandomBytes(unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source never fails once booted
    }
    p += got;
    n -= std::size_t(got);
  }
}

}  // namespace

std::string Generator::New(Time t) {
  const std::int64_t m = UnixMillis(t) & ((std::int64_t(1) << 48) - 1);
  std::uint64_t hi, lo;
  {
    std::lock_guard lock(mu_);
    // Both words are zero before the first draw, so a first call with m = 0 still draws.
    if (lastMS_ < m || (hi_ == 0 && lo_ == 0)) {
      unsigned char r[10];
      RandomBytes(r, sizeof r);
      lastMS_ = m;
      hi_ = (std::uint64_t(m) << 16) | (std::uint64_t(r[0]) << 8) | r[1];
      lo_ = 0;
      for (int i = 2; i < 10; ++i) lo_ = (lo_ << 8) | r[i];
    } else if (++lo_ == 0) {
      ++hi_;
    }
    hi = hi_;
    lo = lo_;
  }
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[std::size_t(i)] = kAlphabet[lo & 31];
    lo = (lo >> 5) | (hi << 59);
    hi >>= 5;
  }
  return out;
}

}  // namespace velmo::ids
