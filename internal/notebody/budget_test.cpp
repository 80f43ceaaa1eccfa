#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <cstdio>
#include <thread>

#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"

namespace velmo::notebody {
namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;

// Waits until the pool has that many waiting: the waiter is queued.
void untilWaiting(const Admissions& pool, std::size_t n) {
  while (pool.Waiting() != n) std::this_thread::yield();
}

std::string repeated(const std::string& piece, std::size_t size) {
  std::string s;
  while (s.size() + piece.size() <= size) s += piece;
  return s;
}

// Admissions queue in turn while the pool is taken and go in as it frees.
TEST(Admissions, QueueInTurnAndGoInAsThePoolFrees) {
  Admissions pool({.Total = 20 * MiB, .MaxWaiting = 8, .MaxWait = std::chrono::hours(1)});
  auto first = std::make_unique<Admission>();
  ASSERT_TRUE(first->Wait(Context(), 4 * MiB, &pool));  // 8 MiB + 96 bytes a byte
  EXPECT_GT(pool.Held(), 12 * MiB);

  Status second;
  std::thread t([&] {
    Admission a;
    second = a.Wait(Context(), 4 * MiB, &pool);
  });
  untilWaiting(pool, 1);
  first.reset();
  t.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(pool.Held(), 0u);
}

// Small bodies go in at once, however large ones fill the pool.
TEST(Admissions, SmallBodiesNeverWait) {
  Admissions pool({.Total = 20 * MiB, .MaxWaiting = 0, .MaxWait = std::chrono::hours(1), .Unqueued = 9 * MiB});
  Admission large;
  ASSERT_TRUE(large.Wait(Context(), 4 * MiB, &pool));
  Admission small;
  EXPECT_TRUE(small.Wait(Context(), 10 * 1024, &pool));
  Admission refused;
  EXPECT_FALSE(refused.Wait(Context(), 4 * MiB, &pool));
}

TEST(Admissions, RefusedWhenTooManyWaitOrTheWaitIsOver) {
  Admissions full({.Total = 10 * MiB, .MaxWaiting = 0, .MaxWait = std::chrono::hours(1)});
  Admission held;
  ASSERT_TRUE(held.Wait(Context(), 1 * MiB, &full));
  Admission refused;
  auto st = refused.Wait(Context(), 1 * MiB, &full);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBusy()));

  Admissions brief({.Total = 10 * MiB, .MaxWaiting = 8, .MaxWait = std::chrono::milliseconds(1)});
  Admission holder;
  ASSERT_TRUE(holder.Wait(Context(), 1 * MiB, &brief));
  Admission late;
  st = late.Wait(Context(), 1 * MiB, &brief);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBusy()));
  EXPECT_EQ(brief.Waiting(), 0u);
}

TEST(Admissions, AWaitEndsWithItsContext) {
  Admissions pool({.Total = 10 * MiB, .MaxWaiting = 8, .MaxWait = std::chrono::hours(1)});
  Admission held;
  ASSERT_TRUE(held.Wait(Context(), 1 * MiB, &pool));
  auto [ctx, cancel] = WithCancel(Context());
  Status st;
  std::thread t([&, ctx = ctx] {
    Admission a;
    st = a.Wait(ctx, 1 * MiB, &pool);
  });
  untilWaiting(pool, 1);
  cancel();
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
  EXPECT_EQ(pool.Waiting(), 0u);
}

// While admitted, a road's parses are held to what its admission took: a
// body larger than the one admitted is refused rather than taking more.
TEST(Admissions, ParsesAreHeldToTheAdmission) {
  std::string dense = repeated("<p><b>x</b> <i>y</i></p>", 256 * 1024);
  Admissions pool({.Total = 256 * MiB, .MaxWaiting = 8, .MaxWait = std::chrono::hours(1)});
  {
    Admission small;
    ASSERT_TRUE(small.Wait(Context(), 10, &pool));
    Parsed p = Parse(dense);
    EXPECT_EQ(p.problems, std::vector<std::string>{"has markup nested too deeply"});
  }
  Parsed p = Parse(dense);
  EXPECT_TRUE(p.problems.empty());
}

// Markup that keeps hundreds of elements open while it goes on costs the
// tree builder work quadratic in its length; it is refused before the
// parser runs, while as long a body nested some tens deep is read.
TEST(Parse, QuadraticWorkIsRefused) {
  std::string open;
  for (int i = 0; i < 250; ++i) open += "<b class=\"c" + std::to_string(i) + "\">";
  for (int i = 0; i < 200; ++i) open += "<span>";
  std::string deep = open + repeated("<p>x</p>", 300 * 1024);
  EXPECT_FALSE(withinOpenElementLimit(deep));
  EXPECT_EQ(Parse(deep).problems, std::vector<std::string>{"has markup nested too deeply"});

  std::string lists;
  for (int i = 0; i < 30; ++i) lists += "<ul><li>";
  std::string nested = lists + repeated("<p>x <b>y</b></p>", 300 * 1024);
  EXPECT_TRUE(withinOpenElementLimit(nested));
}

}  // namespace
}  // namespace velmo::notebody

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);

namespace velmo::notebody {
namespace {

// The memory held at most while a function runs, above what was held when
// it started: the heap, as the sanitizer's allocator sees every malloc and
// free, and the parses' mapped arenas.
std::atomic<bool> gCounting{false};
std::atomic<std::ptrdiff_t> gHeap{0}, gPeak{0};

void sample() {
  std::ptrdiff_t now = gHeap.load() + std::ptrdiff_t(arenasMapped());
  std::ptrdiff_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
void onMalloc(const volatile void*, std::size_t n) {
  if (!gCounting) return;
  gHeap += std::ptrdiff_t(n);
  sample();
}
void onFree(const volatile void* p) {
  if (!gCounting || p == nullptr) return;
  gHeap -= std::ptrdiff_t(__sanitizer_get_allocated_size(p));
}

template <class F>
std::size_t peakDuring(F f) {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  (void)installed;
  gHeap = 0;
  gPeak = std::ptrdiff_t(arenasMapped());
  std::ptrdiff_t start = gPeak;
  gCounting = true;
  f();
  sample();
  gCounting = false;
  return std::size_t(std::max<std::ptrdiff_t>(0, gPeak - start));
}

// What the savers' road holds for the worst shapes of markup (an element
// every few bytes, reopened formatting, text whose escapes grow it) stays
// within what its admission charges for the body, also for bodies so large
// that the charge is at its most: the tree, the output and what is read
// from it.
TEST(ParseBudget, CoversWhatTheParseHolds) {
  const std::string shapes[] = {"<br>", "<p>", "<b>x</b>", "<p><b>x", "<li>", "x<i>", "<a>", "&", "<td>",
                                "<p title='\"\"\"\"'>", "<velmo-tag tag-name=a></velmo-tag>", "<table><tr><td>a",
                                "<div><span>x</div>", "<b><p>x</b>"};
  auto check = [](const std::string& shape, std::size_t size) {
    std::string body = repeated(shape, size);
    std::size_t held = peakDuring([&] {
      Parsed p = Parse(body);
      (void)Attachments(p.body);
      (void)ShowsText(p.body);
      (void)SearchText(p.body);
    });
    EXPECT_GE(parseBudget(body.size()), held)
        << shape << " x" << body.size() / shape.size() << ": " << double(held) / double(body.size()) << " bytes a byte";
  };
  for (const std::string& shape : shapes) check(shape, 512 * 1024);
  for (const std::string& shape : {"<br>", "<p>", "<b><p>x</b>"}) check(shape, 3'600'000);
}

}  // namespace
}  // namespace velmo::notebody
#endif
