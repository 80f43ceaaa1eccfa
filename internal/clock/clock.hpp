// Where the system reads the time. Code asks a Clock rather than the
// machine, so that tests can put the time where they need it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/time.hpp"

namespace velmo::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in whole milliseconds, UTC.
  virtual Time Now() const = 0;
};

// The machine's clock.
struct System final : Clock {
  Time Now() const override { return SystemNow(); }
};

// A clock that stands where the test puts it; safe to move from one thread
// while others read it.
class Fake final : public Clock {
 public:
  explicit Fake(Time start = FromUnixMillis(1'767'225'600'000)) : ms_(UnixMillis(start)) {}  // 2026-01-01
  Time Now() const override { return FromUnixMillis(ms_.load(std::memory_order_relaxed)); }
  void Set(Time t) { ms_.store(UnixMillis(t), std::memory_order_relaxed); }
  void Advance(Duration d) {
    ms_.fetch_add(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> ms_;
};

}  // namespace velmo::clock
