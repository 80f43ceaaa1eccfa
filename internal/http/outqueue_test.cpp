#include "http/outqueue.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo::http::detail {
namespace {

// Drains the queue `step` bytes at a time, as a socket that takes little.
std::string Drain(OutQueue& q, std::size_t step) {
  std::string out;
  char scratch[7];
  while (!q.empty()) {
    auto next = q.Next(scratch);
    EXPECT_TRUE(next);
    if (!next) break;
    std::size_t n = std::min(step, next->size());
    out.append(next->substr(0, n));
    q.Consume(n);
  }
  return out;
}

TEST(OutQueue, SendsHeldBytesAndFileRangesInOrder) {
  const std::string file = "0123456789abcdefghij";
  for (std::size_t step : {1, 3, 100}) {
    AnswerMemory mem;
    OutQueue q(&mem);
    q.Append(std::string_view("head:"));
    q.AppendFile(BytesFile(file, std::nullopt), 5, 12);
    q.Append(std::string("|moved|"));
    q.Append(std::string_view("tail"));
    q.AppendFile(BytesFile(file, std::nullopt), 0, 0);  // nothing
    EXPECT_EQ(q.held(), 16u);
    EXPECT_EQ(mem.used.load(), 16u);
    EXPECT_TRUE(q.HasFile());
    EXPECT_EQ(Drain(q, step), "head:56789abcdefg|moved|tail") << step;
    EXPECT_EQ(q.held(), 0u);
    EXPECT_EQ(mem.used.load(), 0u);
    EXPECT_FALSE(q.HasFile());
  }
}

TEST(OutQueue, AFileShorterThanItsRangeFailsTheAnswer) {
  OutQueue q;
  q.AppendFile(BytesFile("short", std::nullopt), 2, 10);
  char scratch[16];
  auto first = q.Next(scratch);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "ort");
  q.Consume(first->size());
  EXPECT_FALSE(q.Next(scratch));
  q.Clear();
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.HasFile());
}

// A queue that keeps a piece or two waiting while it sends thousands sends
// them all, in order.
TEST(OutQueue, AQueueThatNeverEmptiesSendsEverything) {
  AnswerMemory mem;
  OutQueue q(&mem);
  std::string want, got;
  char scratch[8];
  for (int i = 0; i < 5000; ++i) {
    std::string held = "<" + std::to_string(i) + ">";
    want += held + "yz";
    q.Append(std::move(held));
    q.AppendFile(BytesFile("xyz", std::nullopt), 1, 2);  // a file ends the held piece
    // Send all but the newest file piece.
    while (want.size() - got.size() > 2) {
      auto next = q.Next(scratch);
      ASSERT_TRUE(next);
      got += *next;
      q.Consume(next->size());
    }
    ASSERT_FALSE(q.empty());
  }
  got += Drain(q, 5);
  EXPECT_EQ(got, want);
  EXPECT_EQ(mem.used.load(), 0u);
}

}  // namespace
}  // namespace velmo::http::detail
