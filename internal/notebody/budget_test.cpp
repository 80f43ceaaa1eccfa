#include <gtest/gtest.h>
#include <gumbo.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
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

// A road's parse that needs more than the road took for its body's size
// (formatting elements that the tree builder reopens in every paragraph)
// waits its turn for the whole of it and holds it while the road goes on;
// when none comes, the body is refused and the admission says so.
TEST(Admissions, AParseNeedingMoreWaitsItsTurnForIt) {
  const std::string body = "<p><b><i><u>x" + repeated("<p>x", 4 * 30'000);
  const std::string clean = repeated("<p><b><i>x</i></b></p>", 22 * 30'001);
  const std::size_t charge = parseBudget(body.size());
  {
    Admissions pool({.Total = 256 * MiB, .MaxWaiting = 8, .MaxWait = std::chrono::hours(1)});
    Admission road;
    ASSERT_TRUE(road.Wait(Context(), body.size(), &pool));
    ASSERT_EQ(pool.Held(), charge);
    Parsed p = Parse(body);
    EXPECT_TRUE(road.Refusal());
    EXPECT_TRUE(p.problems.empty());
    EXPECT_TRUE(p.body == clean) << p.body.size();
    EXPECT_GT(pool.Held(), charge);
  }
  Admissions pool({.Total = 2 * charge, .MaxWaiting = 0, .MaxWait = std::chrono::hours(1)});
  Admission other, road;
  ASSERT_TRUE(other.Wait(Context(), body.size(), &pool));
  ASSERT_TRUE(road.Wait(Context(), body.size(), &pool));
  Parsed p = Parse(body);
  EXPECT_TRUE(p.body.empty());
  ASSERT_FALSE(road.Refusal());
  EXPECT_TRUE(road.Refusal().error().Is(ErrBusy()));
  EXPECT_EQ(pool.Held(), charge);
}

// Markup that keeps hundreds of elements open while it goes on is read
// like markup nested some tens deep: only more than kMaxOpenElements open
// refuses a body, however long it goes on.
TEST(Parse, LongMarkupHoldingManyOpenIsRead) {
  std::string open;
  for (int i = 0; i < 250; ++i) open += "<b class=\"c" + std::to_string(i) + "\">";
  for (int i = 0; i < 200; ++i) open += "<span>";
  std::string deep = open + repeated("<p>x</p>", 300 * 1024);
  EXPECT_TRUE(withinOpenElementLimit(deep));

  std::string lists;
  for (int i = 0; i < 30; ++i) lists += "<ul><li>";
  std::string nested = lists + repeated("<p>x <b>y</b></p>", 300 * 1024);
  EXPECT_TRUE(withinOpenElementLimit(nested));
}

}  // namespace
}  // namespace velmo::notebody

// Every allocation of C++ code in this program counted: operator new and
// delete replaced, the sizes as malloc knows them.
namespace {
std::atomic<std::size_t> gHeap{0}, gPeak{0};
std::atomic<bool> gCounting{false};
void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  std::size_t now = gHeap += malloc_usable_size(p);
  if (gCounting) {
    std::size_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}
void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  gHeap -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace velmo::notebody {
namespace {

// The bytes gumbo allocates for the body's tree, counted through its
// allocator option.
std::size_t treeBytes(const std::string& body) {
  struct Count {
    std::size_t bytes = 0;
    std::vector<void*> blocks;
  } count;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = [](void* c, std::size_t n) {
    auto* k = static_cast<Count*>(c);
    k->bytes += n;
    void* p = std::malloc(n);
    k->blocks.push_back(p);
    return p;
  };
  options.deallocator = [](void*, void*) {};
  options.userdata = &count;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  gumbo_parse_with_options(&options, body.data(), body.size());
  for (void* p : count.blocks) std::free(p);
  return count.bytes;
}

// What the savers' road holds for the worst shapes of markup (an element
// every few bytes, reopened formatting, text whose escapes grow it) stays
// within what its parse takes for the body (the charge for its size and
// what its scan counts of the elements reopened), also for bodies so large
// that the charge is at its most: the tree gumbo builds for a body it
// reads, with everything else the road allocates meanwhile (the walk, the
// output, what is read from it) at its peak.
TEST(ParseBudget, CoversWhatTheParseHolds) {
  auto check = [](const std::string& shape, std::size_t size) {
    std::string body = repeated(shape, size);
    std::size_t start = gHeap;
    gPeak = start;
    gCounting = true;
    Parsed p = Parse(body);
    (void)Attachments(p.body);
    (void)ShowsText(p.body);
    (void)SearchText(p.body);
    gCounting = false;
    std::size_t heap = gPeak - start;
    // A body refused holds no tree beyond what its arena allowed, one
    // refused as too long none.
    bool read = p.problems.empty() && !p.tooLong;
    std::size_t tree = read ? treeBytes(body) : 0;
    std::size_t held = tree + heap;
    EXPECT_GE(parseNeed(body.size(), scanMarkup(body, {})), held)
        << shape << " x" << body.size() / shape.size() << ": " << double(held) / double(body.size()) << " bytes a byte";
    return read;
  };
  const std::string shapes[] = {"<br>", "<p>", "<b>x</b>", "<li>", "<a>", "&", "<td>", "<p title='\"\"\"\"'>",
                                "<velmo-tag tag-name=a></velmo-tag>", "<div><span>x</div>", "<b><p>x</b>"};
  for (const std::string& shape : shapes) check(shape, 512 * 1024);
  // Formatting elements reopened in every paragraph, up to the three alike
  // that the tree builder keeps, in bodies whose clean form the savers keep.
  const std::string reopening[] = {"<b><p>x", "<b class=a><i title=\"&lt;&gt;\"><u><p>x"};
  for (const std::string& shape : reopening) EXPECT_TRUE(check(shape, 192 * 1024)) << shape;
  for (const char* shape : {"<br>", "<p>"}) check(shape, 3'300'000);
}

std::string classedBolds(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<b class=c" + std::to_string(i) + ">";
  return s;
}

// Formatting elements that the tree builder reopens in every paragraph make
// many more elements than a body spells out. Such a body is refused only
// when its parse could give no clean body the savers keep (the tags the
// sanitiser surely writes pass kMaxBody), as too long, before anything is
// built; or, for memory, when the reopened elements would take more than a
// parse may hold although the sanitiser writes none of them. Those bodies
// take no more than their road's admission and a scan's worth of memory;
// the others are read (also as descriptions, with the same sanitiser).
TEST(Parse, ReopenedFormattingIsBoundedByTheCleanForm) {
  struct Case {
    const char* name;
    std::string body;
    std::string clean;  // empty: refused
    bool tooLong = false;
  };
  const std::string bolds = R"(<p><b class="c0"><b class="c1"><b class="c2">x</b></b></b></p>)";
  const Case cases[] = {
      {"one reopened", "<p><b>x" + repeated("<p>x", 4 * 16'834), repeated("<p><b>x</b></p>", 15 * 16'835)},
      {"three distinct", "<p>" + classedBolds(3) + "x" + repeated("<p>x", 4 * 6'671),
       repeated(bolds, bolds.size() * 6'672)},
      {"one of three unwrapped", "<p><b><i><u>x" + repeated("<p>x", 4 * 29'999),
       repeated("<p><b><i>x</i></b></p>", 22 * 30'000)},
      {"300 distinct in 50,000 paragraphs", "<p>" + classedBolds(300) + "x" + repeated("<p>x", 4 * 50'000), "", true},
      {"400 unwrapped in 3000 paragraphs",
       [] {
         std::string u;
         for (int i = 0; i < 400; ++i) u += "<u id=" + std::to_string(i) + ">";
         return "<p>" + u + repeated("<p>x", 4 * 3'000);
       }(),
       ""},
  };
  for (const Case& c : cases) {
    Admissions pool({.Total = 256 * MiB, .MaxWaiting = 8, .MaxWait = std::chrono::hours(1)});
    Admission road;
    ASSERT_TRUE(road.Wait(Context(), c.body.size(), &pool));
    std::size_t start = gHeap;
    gPeak = start;
    gCounting = true;
    Parsed p = Parse(c.body);
    gCounting = false;
    EXPECT_TRUE(road.Refusal()) << c.name;
    EXPECT_EQ(p.tooLong, c.tooLong) << c.name;
    if (!c.clean.empty()) {
      EXPECT_TRUE(p.problems.empty()) << c.name;
      EXPECT_TRUE(p.body == c.clean) << c.name << ": " << p.body.size() << " bytes, not " << c.clean.size();
      EXPECT_TRUE(Description(c.body) == c.clean) << c.name;
      continue;
    }
    EXPECT_EQ(p.body, "") << c.name;
    EXPECT_EQ(p.problems, c.tooLong ? std::vector<std::string>{} : std::vector<std::string>{"has markup nested too deeply"})
        << c.name;
    EXPECT_EQ(pool.Held(), parseBudget(c.body.size())) << c.name;
    EXPECT_LT(gPeak - start, 8 * MiB) << c.name;
    auto d = Description(c.body);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().Is(c.tooLong ? ErrTooLong() : ErrNestedTooDeeply())) << c.name;
  }
}

}  // namespace
}  // namespace velmo::notebody
