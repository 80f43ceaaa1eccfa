/*
 * Holds the window counter to a clock the tests move by hand, then checks the two refusal answers,
 * then the way from a request's remote address and forwarding header to the key a client is
 * counted under. The limiter tests share a fixture whose clock stands still until a test adds to
 * it, so windows end at exact moments and no test sleeps. The address tests run tables of cases;
 * the last one passes ClientIP's result through the request context to ClientKey.
 */
#include "ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/context.hpp"

namespace velmo::ratelimit {
namespace {

using namespace std::chrono_literals;

class LimiterTest : public ::testing::Test {
 protected:
  // Declared before the limiter, so that it has its value before the clock lambda below can read
  // it; the lambda reads it anew on each call.
  Time now = FromUnixMillis(1'700'000'000'000);
  Limiter limits{[this] { return now; }};
};

TEST_F(LimiterTest, FixedWindowAllowsToThenRefusesUntilItCloses) {
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(limits.Allow(Sessions, "192.0.2.1")) << i;
  now += 2min;
  EXPECT_FALSE(limits.Allow(Sessions, "192.0.2.1"));  // the 11th
  EXPECT_FALSE(limits.Allow(Sessions, "192.0.2.1"));  // refused ones count, the end stays
  now += 1min;  // three minutes after the first attempt
  // The clock now equals the window's end exactly, so a window counts as closed at its end, not
  // only after it.
  EXPECT_TRUE(limits.Allow(Sessions, "192.0.2.1"));
}

TEST_F(LimiterTest, RefundTakesBackOneEvent) {
  for (int i = 0; i < 10; ++i) limits.Allow(Sessions, "a");
  limits.Refund(Sessions, "a");
  // Ten counted less one leaves nine: this event is the tenth again and the next the eleventh.
  EXPECT_TRUE(limits.Allow(Sessions, "a"));
  EXPECT_FALSE(limits.Allow(Sessions, "a"));
  // No window, or a count of zero: nothing changes.
  limits.Refund(Sessions, "nobody");
  Rule one{"one", 1, 1min};
  EXPECT_TRUE(limits.Allow(one, "b"));
  limits.Refund(one, "b");
  // Meets a count of zero. Were it to go to -1, the two events below would bring it to 0 and 1,
  // and both would pass a limit of 1.
  limits.Refund(one, "b");
  EXPECT_TRUE(limits.Allow(one, "b"));
  EXPECT_FALSE(limits.Allow(one, "b"));
}

TEST_F(LimiterTest, WindowsAreKeptApartByRuleAndClient) {
  Rule one{"x", 1, 1min}, other{"y", 1, 1min};
  EXPECT_TRUE(limits.Allow(one, "a"));
  EXPECT_TRUE(limits.Allow(other, "a"));
  EXPECT_TRUE(limits.Allow(one, "b"));
  EXPECT_FALSE(limits.Allow(one, "a"));
  // IPv4 addresses are kept packed: each address a window of its own, none
  // shared with a text client or another rule, nor with a near-address.
  using namespace std::string_view_literals;
  // The last entry contains zero bytes; its `sv` suffix keeps its full length, where a plain
  // literal would end at the first zero.
  const std::string_view clients[] = {"10.0.0.1",   "10.0.0.10", "10.0.1.0", "1.0.0.10",
                                      "10.0.0.1 ",  "10.0.0.256", "::1",     "10.0.0",
                                      "10.0.0.1.5", "\x01\x0a\x00\x00\x01"sv};
  for (std::string_view c : clients) {
    EXPECT_TRUE(limits.Allow(one, c)) << c;
    EXPECT_TRUE(limits.Allow(other, c)) << c;
  }
  // The first pass shows that no client met a window already used; this one shows that each left a
  // full window behind.
  for (std::string_view c : clients) EXPECT_FALSE(limits.Allow(one, c)) << c;
}

TEST_F(LimiterTest, ExpiresLazilyAndEvictsTheEarliestEndingWindow) {
  // Has room for two windows, so the third client already forces an eviction.
  Limiter small([this] { return now; }, 2);
  Rule r{"r", 1, 1min}, longer{"l", 1, 10min};
  EXPECT_TRUE(small.Allow(longer, "a"));  // ends at +10m
  EXPECT_TRUE(small.Allow(r, "b"));       // ends at +1m
  EXPECT_TRUE(small.Allow(r, "c"));       // full: b's window ends first and goes
  EXPECT_EQ(small.Work(), 1u);
  // Eviction forgets the count: b has used its one event within the minute, yet is allowed again.
  EXPECT_TRUE(small.Allow(r, "b"));   // b starts afresh (evicting c, the earliest now)
  EXPECT_FALSE(small.Allow(longer, "a"));
  now += 1min;
  EXPECT_TRUE(small.Allow(r, "d"));  // b's window closed and expired first
  // The three are b evicted for c, c evicted for b, and b's second window, closed when d came.
  EXPECT_EQ(small.Work(), 3u);
}

TEST_F(LimiterTest, SweepRemovesClosedWindowsOfEveryShard) {
  Rule r{"r", 1, 1min}, longer{"l", 1, 10min};
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(limits.Allow(r, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
  EXPECT_TRUE(limits.Allow(longer, "10.9.9.9"));
  EXPECT_EQ(limits.Sweep(), 0u);  // none has closed
  now += 1min;
  EXPECT_EQ(limits.Sweep(), 1000u);
  EXPECT_EQ(limits.Work(), 1000u);
  EXPECT_EQ(limits.Sweep(), 0u);
  EXPECT_TRUE(limits.Allow(r, "10.0.0.0"));  // a window afresh
  EXPECT_FALSE(limits.Allow(longer, "10.9.9.9"));  // still open, still counted
  now += 9min;
  // Ten minutes in, both are closed: the long window ends just now, and the one reopened at one
  // minute ended at two.
  EXPECT_EQ(limits.Sweep(), 2u);
}

// Events from many threads at once: each is counted once, and a full
// limiter keeps making room without holding more than its windows (and
// the places its threads have taken).
TEST_F(LimiterTest, ConcurrentEventsAreCountedOnceAndRoomIsMade) {
  constexpr int kThreads = 8;
  Rule r{"r", 100, 1min};
  std::atomic<int> allowed{0};
  // The threads read the fixture's clock without a lock, which holds only while nothing moves
  // `now` before they are joined.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) allowed += limits.Allow(r, "client " + std::to_string(i % 100));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100 * 100);  // 160 events for each of 100 clients, 100 allowed

  Limiter small([this] { return now; }, 8);
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread prefixes its own number, so all 4000 clients are distinct and have one event
      // each; none may be refused, however often room must be made.
      for (int i = 0; i < 500; ++i) EXPECT_TRUE(small.Allow(r, std::to_string(t) + "/" + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  // Of 4000 windows at most 8 may remain, with one more place allowed per thread, so at least 3984
  // must have been removed.
  EXPECT_GE(small.Work(), 4000u - 8u - kThreads);
}

TEST_F(LimiterTest, OffAndReset) {
  Rule one{"one", 1, 1min};
  EXPECT_TRUE(limits.Allow(one, "a"));
  limits.Reset();
  EXPECT_TRUE(limits.Allow(one, "a"));
  limits.Off();
  // One event is already counted under a limit of one, so each of these would be refused if
  // counting were still on.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limits.Allow(one, "a"));
  limits.Reset();  // stays off
  EXPECT_TRUE(limits.Allow(one, "a"));
}

TEST(Refusals, CarryStatusCodeMessageAndRetryAfter) {
  auto req = Requests(), chg = Changes();
  EXPECT_EQ(req.Status, 429);
  EXPECT_EQ(req.Code, "rate_limited");
  EXPECT_EQ(req.Message, "You\u2019ve made too many requests in a short time. Try again in a minute.");
  EXPECT_EQ(req.Header.Get("Retry-After"), "60");
  EXPECT_EQ(chg.Message, "You\u2019ve made too many changes in a short time. Try again in a few minutes.");
  EXPECT_EQ(chg.Header.Get("Retry-After"), "180");
}

// The list must hold well-formed prefixes only, as each parse result is dereferenced without a
// check.
std::vector<config::Prefix> Prefixes(std::initializer_list<const char*> list) {
  std::vector<config::Prefix> out;
  for (auto p : list) out.push_back(*config::ParsePrefix(p));
  return out;
}

TEST(ClientIP, BehindTrustedProxies) {
  auto trusted = Prefixes({"10.0.0.0/8", "fd00::/8"});
  struct Case {
    std::string name, remote;
    std::vector<std::string> xff;
    std::string want;
  };
  Case cases[] = {
      {"trusted peer", "10.0.0.5:4000", {"203.0.113.7, 10.0.0.9"}, "203.0.113.7"},
      {"untrusted peer ignores the header", "198.51.100.2:4000", {"203.0.113.7"}, "198.51.100.2"},
      {"only trusted hops: the leftmost", "10.0.0.5:4000", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
      {"unparsable header: the peer", "10.0.0.5:4000", {"nonsense"}, "10.0.0.5"},
      {"no header: the peer", "10.0.0.5:4000", {}, "10.0.0.5"},
      {"several header lines, blanks and tabs", "10.0.0.5:1", {"198.51.100.1", "203.0.113.9\t10.0.0.2"}, "203.0.113.9"},
      {"mapped addresses become IPv4", "[::ffff:10.0.0.5]:1", {"::ffff:192.0.2.1"}, "192.0.2.1"},
      {"IPv6 peer", "[2001:db8:0:0::1]:443", {}, "2001:db8::1"},
      {"zone kept", "[fe80::1%eth0]:443", {}, "fe80::1%eth0"},
      {"not an address", "remote-device-7", {"203.0.113.7"}, "remote-device-7"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.remote;
    for (const auto& v : c.xff) r.header.Add("X-Forwarded-For", v);
    EXPECT_EQ(ClientIP(r, trusted), c.want) << c.name;
  }
}

TEST(ClientKey, IPv6ByItsNetwork) {
  struct Case {
    std::string remote, want;
  };
  Case cases[] = {
      {"[2001:db8::1]:1", "2001:db8::/64"},
      {"[2001:db8::2]:1", "2001:db8::/64"},
      {"[2001:db8:1:2:3:4:5:6]:1", "2001:db8:1:2::/64"},
      {"192.0.2.1:1", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:1", "192.0.2.1"},
      {"remote", "remote"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.remote_addr = c.remote;
    // With no trusted proxies ClientIP gives the peer's own address without its port, so the cases
    // vary only in how the key is formed.
    Context ctx = api::WithClientIP(Context(), ClientIP(r, {}));
    EXPECT_EQ(ClientKey(ctx), c.want) << c.remote;
  }
  EXPECT_EQ(ClientKey(Context()), "");
}

}  // namespace
}  // namespace velmo::ratelimit
