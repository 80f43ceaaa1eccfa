#include "ids/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace velmo::ids {
namespace {

using namespace std::chrono_literals;

const Time kT = FromUnixMillis(1'767'225'600'123);

// The millisecond written in an identifier's first ten characters.
std::int64_t MillisOf(const std::string& id) {
  std::int64_t v = 0;
  for (int i = 0; i < 10; ++i) v = v * 32 + (std::strchr(kAlphabet, id[i]) - kAlphabet);
  return v;
}

// The next text of an identifier increased by one.
std::string PlusOne(std::string id) {
  for (int i = 25; i >= 0; --i) {
    int d = int(std::strchr(kAlphabet, id[i]) - kAlphabet);
    if (d < 31) {
      id[i] = kAlphabet[d + 1];
      return id;
    }
    id[i] = '0';
  }
  return id;
}

TEST(Generator, ShapeAndOrder) {
  Generator g;
  std::string prev;
  for (int i = 0; i < 100; ++i) {
    std::string id = g.New(kT + std::chrono::milliseconds(i));
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;
    EXPECT_GE(id[0], '0');
    EXPECT_LE(id[0], '7');
    EXPECT_EQ(MillisOf(id), UnixMillis(kT) + i);
    EXPECT_LT(prev, id);
    prev = id;
  }
}

TEST(Generator, SameOrEarlierMillisecondIncreasesByOne) {
  Generator g;
  std::string a = g.New(kT);
  std::string b = g.New(kT);
  EXPECT_EQ(b, PlusOne(a));
  if (a.back() != 'z') {
    EXPECT_EQ(a.substr(0, 25), b.substr(0, 25)) << "only the end differs unless it carried";
  }
  std::string c = g.New(kT - 2min);  // the clock stepped back
  EXPECT_EQ(c, PlusOne(b));
  // Keep going until the last character rolls over from "z" to "0" with a
  // carry into the one before.
  std::string last = c;
  bool carried = false;
  for (int i = 0; i < 40 && !carried; ++i) {
    std::string next = g.New(kT);
    EXPECT_EQ(next, PlusOne(last));
    if (last.back() == 'z') {
      EXPECT_EQ(next.back(), '0');
      EXPECT_NE(next[24], last[24]);
      carried = true;
    }
    last = next;
  }
  EXPECT_TRUE(carried);
  // A later millisecond draws afresh.
  std::string d = g.New(kT + 1ms);
  EXPECT_EQ(MillisOf(d), UnixMillis(kT) + 1);
  EXPECT_LT(last, d);
}

TEST(Generator, ConcurrentCallersGetDistinctIdentifiers) {
  Generator g;
  std::vector<std::vector<std::string>> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : got)
      threads.emplace_back([&g, &out] {
        for (int i = 0; i < 500; ++i) out.push_back(g.New(kT));
      });
  }
  std::set<std::string> all;
  for (const auto& out : got) {
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1], out[i]);
    all.insert(out.begin(), out.end());
  }
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace velmo::ids
