#include "http/outqueue.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

// A file of `size` zero bytes with a descriptor of its own, as the files
// the server sends without a copy.
class DescriptorFile : public File {
 public:
  explicit DescriptorFile(std::uint64_t size) : fd_(::memfd_create("outqueue", MFD_CLOEXEC)), size_(size) {
    EXPECT_EQ(::ftruncate(fd_, off_t(size)), 0);
  }
  ~DescriptorFile() override { ::close(fd_); }
  std::uint64_t Size() const override { return size_; }
  std::optional<Time> ModTime() const override { return std::nullopt; }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) override {
    return std::size_t(std::max<ssize_t>(0, ::pread(fd_, buf.data(), buf.size(), off_t(offset))));
  }
  int Descriptor() const override { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// Held bytes wait for the file range after them, to go in one packet with
// it, only while the two are short: a header before a long range goes at
// once.
TEST(OutQueue, HeldBytesWaitOnlyForAShortFileRangeAfterThem) {
  struct Case {
    const char* name;
    std::size_t held, sent;  // of the held bytes, those already gone
    std::uint64_t range;
    bool descriptor, waits;
  };
  for (auto tc : {Case{"a header before a small file", 200, 0, 4096, true, true},
                  Case{"the two 32 KiB together", 200, 0, 32 * 1024 - 200, true, true},
                  Case{"the two a byte over", 200, 0, 32 * 1024 - 199, true, false},
                  Case{"the rest of a long header before a small file", 40'000, 39'000, 4096, true, true},
                  Case{"a header before 64 KiB", 200, 0, 64 * 1024, true, false},
                  Case{"a header before 1 MiB", 200, 0, 1 << 20, true, false},
                  Case{"a header before a file in memory", 200, 0, 4096, false, false}}) {
    OutQueue q;
    q.Append(std::string(tc.held, 'h'));
    q.Consume(tc.sent);
    const std::string bytes(tc.descriptor ? 0 : tc.range, 'f');
    std::shared_ptr<File> file = tc.descriptor ? std::shared_ptr<File>(std::make_shared<DescriptorFile>(tc.range))
                                               : BytesFile(bytes);
    q.AppendFile(file, 0, tc.range);
    EXPECT_EQ(q.BeforeFile(), tc.waits) << tc.name;
    q.Consume(tc.held - tc.sent);
    EXPECT_FALSE(q.BeforeFile()) << tc.name << ": the file itself is next";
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
