/*
 * Checks that Fake shows exactly the time it was given or moved to, and that System is not behind
 * a reading of SystemNow taken just before.
 */
#include "clock/clock.hpp"

#include <gtest/gtest.h>

namespace velmo::clock {
namespace {

using namespace std::chrono_literals;

TEST(Fake, StandsWhereItIsPut) {
  Fake f(FromUnixMillis(1000));
  EXPECT_EQ(f.Now(), FromUnixMillis(1000));
  f.Advance(1500ms);
  EXPECT_EQ(f.Now(), FromUnixMillis(2500));
  f.Set(FromUnixMillis(5));
  const Clock& c = f;
  EXPECT_EQ(c.Now(), FromUnixMillis(5));
}

TEST(System, IsTheMachinesClock) {
  System s;
  Time before = SystemNow();
  Time t = s.Now();
  EXPECT_GE(t, before);
}

}  // namespace
}  // namespace velmo::clock
