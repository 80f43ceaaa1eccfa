#include <gtest/gtest.h>

#include <string>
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
