/*
 * Exercises the base library through its public calls: errors, contexts, times, log output,
 * embedded files and text encodings. Half, Quarter and Check form small call chains through which
 * errors travel. The tests that need a real log file go through LogFile, whose path stays the same
 * within one thread, so each opening truncates it and its destructor removes it. Queued output has
 * to be flushed or ended before the file is read back, and its descriptor stays open until then.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace velmo {
namespace {

using namespace std::chrono_literals;

// Negative odd numbers fail too, since their remainder is -1 and not 0.
Result<int> Half(int x) {
  if (x % 2) return Fail(Errorf("{} is odd", x));
  return x / 2;
}

// TRY leaves with the error of the failing call unchanged. 8 gives 4 and then 2; 6 gives 3, and
// the second Half fails with "3 is odd".
Result<int> Quarter(int x) {
  int h = TRY(Half(x));
  return TRY(Half(h));
}

// Adds one more layer around the cause, so the test can look for an error two levels down.
Status Check(const Error& cause) { return Fail(cause.Wrap("checking")); }

// Threads that free what they held all trim at once, the first trims of
// the process among them.
TEST(Heap, TrimsFromManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  // Declared after start and so destroyed first: the threads are joined while the latch still
  // exists. There are no expectations; the test passes if all of them finish.
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      std::vector<char> held(1 << 20);
      // Holds each thread until all 16 have arrived, so that the trims overlap.
      start.arrive_and_wait();
      held = {};
      TrimHeap();
    });
}

TEST(Error, WrapKeepsTextAndIdentity) {
  static const Error kGone = Error::New("gone");
  Error wrapped = Errorf("migrating: {}", kGone);
  EXPECT_EQ(wrapped.Text(), "migrating: gone");
  EXPECT_TRUE(wrapped.Is(kGone));
  // Equal text isn't enough: Is compares identity, and this is another error.
  EXPECT_FALSE(Error::New("gone").Is(kGone));
  auto s = Check(wrapped);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "checking: migrating: gone");
  EXPECT_TRUE(s.error().Is(kGone));
}

TEST(Error, BothCausesMatchable) {
  Error a = Error::New("a"), b = Error::New("b");
  // Errorf keeps every error among its arguments as a cause, not just the first or the last.
  Error both = Errorf("{} ({})", a, b);
  EXPECT_EQ(both.Text(), "a (b)");
  EXPECT_TRUE(both.Is(a));
  EXPECT_TRUE(both.Is(b));
}

// A detail type known only to this test; As finds it by its type.
struct Held {
  int pid;
};

// The detail sits below the "opening" layer and As still reaches it. An error without such a
// detail gives null.
TEST(Error, DetailFoundThroughChain) {
  Error e = Error::WithDetail("in use", Held{42}).Wrap("opening");
  ASSERT_NE(e.As<Held>(), nullptr);
  EXPECT_EQ(e.As<Held>()->pid, 42);
  EXPECT_EQ(Error::New("x").As<Held>(), nullptr);
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "3 is odd");
}

TEST(Result, ConvertsToAndFromExpected) {
  // A std::expected made elsewhere becomes a Result and back, value or error.
  std::expected<int, Error> plain = 7;
  Result<int> r = plain;
  EXPECT_EQ(*r, 7);
  r = Fail("gone");
  EXPECT_EQ(r.error().Text(), "gone");
  std::expected<int, Error> back = r;
  EXPECT_EQ(back.error().Text(), "gone");
  r = 9;
  // The fallback is 0, so a 9 shows that assigning a value replaced the earlier error.
  EXPECT_EQ(r.value_or(0), 9);

  // An empty initialiser means success for a Status.
  Status ok = {};
  EXPECT_TRUE(ok);
  Status failed = std::expected<void, Error>(std::unexpected(Error::New("no")));
  EXPECT_EQ(failed.error().Text(), "no");

  // Move-only values move through.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  // Moving the Result first makes the dereference an rvalue, without which the unique_ptr couldn't
  // be taken out.
  std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 3);
}

// The chain runs from parent through withv and child to kept. Cancelling the parent ends child two
// steps down, while kept still has the value but not the cancellation.
TEST(Context, CancelReachesChildrenAndValues) {
  static const ContextKey<std::string> kReq{"req"};
  auto [parent, cancel] = WithCancel(Context::Background());
  Context withv = WithValue(parent, kReq, "abc");
  auto [child, cancel_child] = WithCancel(withv);
  Context kept = WithoutCancel(child);
  EXPECT_FALSE(child.Err());
  cancel();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled()));
  EXPECT_EQ(*child.Value(kReq), "abc");
  EXPECT_FALSE(kept.Err());
  EXPECT_EQ(*kept.Value(kReq), "abc");
  // Returns at once because child has ended; otherwise the test would hang for an hour.
  EXPECT_FALSE(child.Sleep(1h));
}

TEST(Context, DeadlineEndsWaiters) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ctx.WaitDone();
  // The bound is a little under the 30ms timeout, and there is no upper one, so a busy machine
  // doesn't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  // Derived after the end, so it must take over its parent's error at once and not report a
  // cancellation.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded()));
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Err());
  EXPECT_TRUE(bg.Sleep(1ms));
  EXPECT_FALSE(bg.Deadline());
}

// The cases cover a fraction longer than three digits, an offset that moves 04:21 to 03:21 UTC,
// and a leap day in 2400, a century divisible by 400.
TEST(Time, IsoRoundTripAndFarDates) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {"2026-12-15T03:21:07.1234567Z", "2026-12-15T03:21:07.123Z"},
      {"2026-12-15T04:21:07.5+01:00", "2026-12-15T03:21:07.500Z"},
      {"2400-02-29T23:59:59.999Z", "2400-02-29T23:59:59.999Z"},
      {"9999-12-31T23:59:59.000Z", "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseISO(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatISO(*t), c.out);
  }
  // In turn: empty, a day February doesn't have, a space for the T, no zone, and hour 25.
  for (auto bad : {"", "2026-02-30T00:00:00Z", "2026-12-15 03:21:07Z", "2026-12-15T03:21:07", "2026-12-15T25:00:00Z"})
    EXPECT_FALSE(ParseISO(bad)) << bad;
  // A time before 1970 has to survive the round trip with its sign.
  EXPECT_EQ(UnixMillis(FromUnixMillis(-1)), -1);
}

TEST(Time, DurationText) {
  // A bare Duration counts nanoseconds, so 1500 is 1.5 microseconds; the two escaped bytes are the
  // micro sign in UTF-8. Hours don't roll over into days: 26h stays 26h.
  std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},       {15min, "15m0s"},   {1h, "1h0m0s"},        {1500ms, "1.5s"},
      {250ms, "250ms"}, {90s, "1m30s"},     {-2s, "-2s"},          {Duration(1500), "1.5\xC2\xB5s"},
      {Duration(7), "7ns"}, {26h + 3min + 4s, "26h3m4s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(FormatDuration(d), want);
}

TEST(Log, JsonAndTextRecords) {
  auto mem = std::make_shared<log::MemoryOutput>();
  log::Logger json(mem, log::Format::Json);
  json.With({{"req", "r1"}}).Info("listening", {{"addr", "127.0.0.1:80"}, {"n", 3}, {"ok", true}, {"d", 90s}});
  // Below the default level, so it adds no line: the count of 2 further down depends on that.
  json.Debug("hidden");
  log::Logger text(mem, log::Format::Text, log::Level::Debug);
  text.Warn("a b", {{"path", "C:\\x y"}, {"e", Error::New("bad \"x\"")}});
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Fields given to With come before those of the call. Only this part of the line is compared,
  // not what surrounds it.
  EXPECT_NE(lines[0].find(R"("level":"INFO","msg":"listening","req":"r1","addr":"127.0.0.1:80","n":3,"ok":true,"d":"1m30s"})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"(level=WARN msg="a b" path="C:\\x y" e="bad \"x\"")"), std::string::npos) << lines[1];
}

// A file the test reads back, removed afterwards.
struct LogFile {
  // Process and thread id keep test processes that run at the same time off each other's file.
  std::string path = "/tmp/velmo-log-test-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  ~LogFile() { std::remove(path.c_str()); }
  // The caller owns the descriptor and closes it.
  int open() const { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }
  // Opens the file afresh on each call, so it shows what has been written up to then.
  std::vector<std::string> lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST(Log, QueuedOutputKeepsEveryLineWholeAndInOrder) {
  LogFile file;
  int fd = file.open();
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 4, kEach = 5000;
  {
    auto out = std::make_shared<log::QueuedOutput>(fd);
    log::Logger logger(out, log::Format::Json);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEach; ++i) logger.Info("request", {{"t", t}, {"i", i}, {"pad", std::string(200, 'x')}});
      });
    // Destroying the jthreads joins them, so every line has been logged before Flush is called.
    threads.clear();
    out->Flush();
    // Flush returns with every line on the file, the output still open.
    EXPECT_EQ(file.lines().size(), std::size_t(kThreads * kEach));
    // Logged after the Flush and left for the output's destruction at the end of this block, which
    // is why fd is closed only after it.
    logger.Info("last");
  }
  ::close(fd);
  auto lines = file.lines();
  ASSERT_EQ(lines.size(), std::size_t(kThreads * kEach + 1));  // the last one came out with the output's end
  EXPECT_NE(lines.back().find("\"msg\":\"last\""), std::string::npos);
  // The next number expected from each thread. Lines of different threads may mix freely; only the
  // order within a thread is checked.
  std::vector<int> next(kThreads, 0);
  // Leaves out the final line, which has no "t" or "i".
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(lines[k].c_str() + lines[k].find("\"t\":"), "\"t\":%d,\"i\":%d", &t, &i), 2) << lines[k];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    // The padding is the last field, so a line that was cut or mixed with another wouldn't end
    // this way.
    EXPECT_TRUE(lines[k].ends_with(std::string(200, 'x') + "\"}")) << lines[k];
  }
}

// A process that ends without destroying its output still writes out what
// it logged: at exit, or through the crash path before it dies.
TEST(Log, QueuedLinesSurviveTheProcessEnd) {
  // Each ending runs in a child process, and the parent then reads the file by its path. Neither
  // ending destroys local objects, so the child's LogFile doesn't remove the file first.
  struct Case {
    const char* name;
    void (*end)();
  };
  const Case cases[] = {
      {"exit", [] { std::exit(0); }},
      {"crash", [] {
         log::FlushBeforeCrash();
         ::_exit(0);  // like a fatal signal: no exit handlers, nothing destroyed
       }},
  };
  for (const auto& c : cases) {
    LogFile file;
    EXPECT_EXIT(
        {
          auto* out = new log::QueuedOutput(file.open());  // never destroyed
          for (int i = 0; i < 20000; ++i) out->Write("line " + std::to_string(i) + "\n");
          c.end();
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
    auto lines = file.lines();
    ASSERT_EQ(lines.size(), 20000u) << c.name;
    EXPECT_EQ(lines.back(), "line 19999") << c.name;
  }
}

TEST(Log, InvalidUtf8BecomesReplacement) {
  std::string out;
  // The byte 0xff can't occur in UTF-8 and becomes U+FFFD, the control character is escaped, and
  // the HTML characters stay as they are.
  AppendJsonString(out, "a\xff<b>&\x01");
  EXPECT_EQ(out, "\"a\\ufffd<b>&\\u0001\"");
}

}  // namespace
}  // namespace velmo

#include "base/embed.hpp"
VELMO_EMBEDDED_TREE(base_test_tree);

namespace velmo {
namespace {
TEST(Embed, TreeCarriesFilesSorted) {
  const auto& tree = embed::base_test_tree();
  ASSERT_EQ(tree.files().size(), 2u);
  EXPECT_EQ(tree.files()[0].name, "a.txt");
  EXPECT_EQ(tree.Find("a.txt")->data, "hello\n");
  // The length is given because the literal would otherwise end at its NUL and compare as "x".
  EXPECT_EQ(tree.Find("sub/b.bin")->data, std::string_view("x\0y", 3));
  EXPECT_EQ(tree.Find("missing"), nullptr);
}
}  // namespace
}  // namespace velmo

#include "base/encoding.hpp"

namespace velmo {
namespace {
// The URL form has no padding and uses '-' and '_': the bytes fb ff split into 62, 63 and 60,
// which gives "-_8".
TEST(Encoding, Base64RoundTrips) {
  std::pair<std::string, std::string> cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"},
                                                 {"\xfb\xff", "-_8"}};
  for (const auto& [raw, url] : cases) {
    EXPECT_EQ(Base64URL(raw), url);
    EXPECT_EQ(DecodeBase64URL(url), raw);
  }
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(DecodeBase64("Zm8="), "fo");
  // '+' belongs to the standard alphabet only, so the URL decoder refuses it.
  EXPECT_FALSE(DecodeBase64URL("Zm8+"));
  // Three characters carry 18 bits for two bytes, so the last two must be zero. '8' is 60 and ends
  // in 00, '9' is 61 and ends in 01.
  EXPECT_FALSE(DecodeBase64URL("Zm9"));  // leftover bits set
  EXPECT_EQ(Hex("\x01\xab"), "01ab");
  EXPECT_EQ(QuoteText("Run \"x\""), "\"Run \\\"x\\\"\"");
}
}  // namespace
}  // namespace velmo
