/*
 * Checks the undo window at its edges and the sharing of purge jobs. The fixture runs a migrated
 * database on a fake clock, so each deletion happens at a chosen instant, and the queued jobs are
 * then read back from their table.
 */
#include "undo/undo.hpp"

#include <gtest/gtest.h>

#include "clock/clock.hpp"
#include "sync/sync.hpp"
#include "testutil/testutil.hpp"

namespace velmo::undo {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only literals that parse.
Time Iso(std::string_view s) { return *ParseISO(s); }

TEST(Restorable, TwentyFiveSecondsInclusive) {
  const Time deleted = Iso("2026-03-02T10:00:00Z");
  struct Case {
    Duration after;
    bool want;
  };
  // The window closes between 25 s, still restorable, and one millisecond more.
  const Case cases[] = {{0s, true}, {10s, true}, {25s, true}, {25001ms, false}, {1h, false}};
  for (const auto& c : cases)
    EXPECT_EQ(Restorable(deleted, deleted + std::chrono::duration_cast<std::chrono::milliseconds>(c.after)), c.want)
        << FormatDuration(c.after);
}

class UndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Migrate(ctx_));
    db_->SetClock(clock_);
  }

  // A deletion at `at`: its tombstone and its purge job.
  void DeleteAt(std::string_view at, const std::string& id) {
    // The clock must be set first, because SchedulePurge works out the run time from tx.Now().
    clock_->Set(Iso(at));
    Status s = db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      TRY(sync::Record(tx, "task", {id}));
      return SchedulePurge(tx);
    });
    ASSERT_TRUE(s) << s.error().Text();
  }

  std::vector<std::tuple<std::string, std::string, Time>> Jobs() {
    std::vector<std::tuple<std::string, std::string, Time>> out;
    Status s = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT kind, unique_key, run_at FROM jobs ORDER BY id"));
      while (TRY(rows.Next())) {
        std::string kind, key;
        Time at;
        TRY(rows.Scan(kind, key, at));
        out.emplace_back(kind, key, at);
      }
      return {};
    });
    // ASSERT_TRUE can't be used here, as it needs a function returning void.
    EXPECT_TRUE(s);
    return out;
  }

  testutil::TempDir dir_;
  Context ctx_;
  std::shared_ptr<clock::Fake> clock_ = std::make_shared<clock::Fake>();
  std::unique_ptr<db::DB> db_;
};

// At 00.200, adding 26 s gives 26.200, cut to 26, plus 1 is 27; 00.900 also gives 27, so the equal
// key leaves one job. At 01.000 the sum is exactly 27, which gives 28 and a second job.
TEST_F(UndoTest, DeletionsInOneSecondShareAPurgeJob) {
  DeleteAt("2026-03-02T10:00:00.200Z", db_->NewID());
  DeleteAt("2026-03-02T10:00:00.900Z", db_->NewID());
  DeleteAt("2026-03-02T10:00:01.000Z", db_->NewID());
  const Time at27 = Iso("2026-03-02T10:00:27Z"), at28 = Iso("2026-03-02T10:00:28Z");
  auto key = [](Time t) { return fmt::format("purge_deleted_records:{}", UnixMillis(t) / 1000); };
  auto jobs = Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], std::make_tuple(std::string(kPurgeKind), key(at27), at27));
  EXPECT_EQ(jobs[1], std::make_tuple(std::string(kPurgeKind), key(at28), at28));
}

}  // namespace
}  // namespace velmo::undo
