// The transaction clock: times never step back by a little, follow the
// machine when it steps back a lot, and persist across restarts.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "testutil/testutil.hpp"

namespace velmo::db {
namespace {

using namespace std::chrono_literals;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  // Opens the database with the fake clock and a log in memory; Migrate
  // reads the stored clock.
  void Reopen() {
    db_.reset();
    auto d = DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(d) << d.error().Text();
    db_ = std::move(*d);
    out_ = std::make_shared<log::MemoryOutput>();
    db_->Log = log::Logger(out_, log::Format::Text);
    db_->SetClock(clock_);
    auto s = db_->Migrate({});
    ASSERT_TRUE(s) << s.error().Text();
  }
  velmo::Time TxTime() {
    velmo::Time t{};
    auto s = db_->Write({}, [&](Tx& tx) -> Status {
      t = tx.Now();
      return {};
    });
    EXPECT_TRUE(s);
    return t;
  }
  std::int64_t Stored() {
    std::int64_t v = -1;
    EXPECT_TRUE(db_->Read({}, [&](Tx& tx) { return tx.QueryRow("SELECT clock_ms FROM settings").Scan(v); }));
    return v;
  }
  // Writes clock_ms through a second handle on which the rule is off.
  void SetStored(velmo::Time t) {
    auto other = DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Write({}, [&](Tx& tx) -> Status {
      TRY(tx.Exec("UPDATE settings SET clock_ms = ?", t));
      return {};
    }));
  }
  testutil::TempDir dir_;
  std::shared_ptr<clock::Fake> clock_ = std::make_shared<clock::Fake>();
  std::shared_ptr<log::MemoryOutput> out_;
  std::unique_ptr<DB> db_;
};

TEST_F(ClockTest, FreshDatabaseStoresTheFirstWriteTime) {
  EXPECT_EQ(Stored(), 0);
  velmo::Time t = TxTime();
  EXPECT_EQ(t, clock_->Now());
  EXPECT_EQ(Stored(), Millis(t));
  // The same time again is not written again; a later one is.
  clock_->Advance(1ms);
  EXPECT_EQ(TxTime(), t + 1ms);
  EXPECT_EQ(Stored(), Millis(t) + 1);
}

TEST_F(ClockTest, SmallStepBackStandsStill) {
  velmo::Time start = TxTime();
  clock_->Set(start - 2min);
  EXPECT_EQ(db_->Now(), start);
  EXPECT_EQ(db_->Now(), start);
  EXPECT_EQ(TxTime(), start);
  // Identifiers made meanwhile still increase by one.
  std::string a = db_->NewID(), b = db_->NewID();
  EXPECT_LT(a, b);
  EXPECT_EQ(a.substr(0, 20), b.substr(0, 20));
  clock_->Set(start + 1ms);
  EXPECT_EQ(db_->Now(), start + 1ms);
}

TEST_F(ClockTest, LargeStepBackIsFollowedAndStored) {
  velmo::Time start = TxTime();
  clock_->Set(start - 10min);
  EXPECT_EQ(db_->Now(), start - 10min);
  EXPECT_EQ(db_->Now(), start - 10min);  // latest followed the machine
  EXPECT_EQ(TxTime(), start - 10min);
  EXPECT_EQ(Stored(), Millis(start - 10min));
}

TEST_F(ClockTest, StoredClockAheadAtStart) {
  velmo::Time now = clock_->Now();
  SetStored(now + 3min);
  Reopen();
  EXPECT_TRUE(out_->Lines().empty());
  EXPECT_EQ(TxTime(), now + 3min);
  clock_->Set(now + 4min);
  EXPECT_EQ(TxTime(), now + 4min);

  SetStored(clock_->Now() + 1h);
  Reopen();
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the stored clock is ahead of this machine's; following this machine's"), std::string::npos);
  EXPECT_NE(lines[0].find("ahead=1h0m0s"), std::string::npos) << lines[0];
  EXPECT_EQ(TxTime(), clock_->Now());
}

TEST_F(ClockTest, SetClockStartsAgainFromTheStoredValue) {
  velmo::Time start = TxTime();
  auto later = std::make_shared<clock::Fake>(start - 1min);
  db_->SetClock(later);
  EXPECT_EQ(db_->Now(), start);
  EXPECT_EQ(db_->Read({}, [&](Tx& tx) -> Status {
    EXPECT_EQ(tx.Now(), start);
    return {};
  }).has_value(), true);
}

TEST_F(ClockTest, IdentifiersOfOneTransactionFollowOneAnother) {
  std::string a, b;
  ASSERT_TRUE(db_->Write({}, [&](Tx& tx) -> Status {
    a = tx.NewID();
    b = tx.NewID();
    return {};
  }));
  ASSERT_EQ(a.size(), 26u);
  EXPECT_LT(a, b);
  EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));  // the same millisecond
}

TEST(ClockRule, NoSettingsRowMeansNoRule) {
  testutil::TempDir dir;
  {
    auto d = DB::Open(dir / "velmo.db");
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Migrate({}));
    ASSERT_TRUE((*d)->Write({}, [](Tx& tx) -> Status {
      TRY(tx.Exec("DELETE FROM settings"));
      return {};
    }));
  }
  auto d = DB::OpenCurrent({}, dir.path());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrNoRows()));
}

}  // namespace
}  // namespace velmo::db
