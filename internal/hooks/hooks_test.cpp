/*
 * Checks the order in which hook lists call their followers and where they stop, using real
 * transactions on a temporary database. The followers note each call in calls_, so a test can tell
 * who was asked as well as what came back.
 */
#include "hooks/hooks.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "testutil/testutil.hpp"

namespace velmo::hooks {
namespace {

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::move(db::DB::Open(dir_ / "velmo.db").value()); }

  // Runs fn on a real transaction, as the stores do.
  Status inTx(const std::function<Status(const db::Tx&)>& fn) {
    return db_->Write(Context::Background(), [&](db::Tx& tx) { return fn(tx); });
  }

  // Declared before db_ and so destroyed after it: the database is gone before the folder holding
  // its file.
  testutil::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::vector<std::string> calls_;
};

TEST_F(HooksTest, ListRunsInOrderAndStopsAtTheFirstError) {
  List<const std::string&> list;
  list.Add([&](const db::Tx&, const std::string& id) -> Status { return calls_.push_back("a " + id), Status{}; });
  list.Add([&](const db::Tx&, const std::string& id) -> Status {
    calls_.push_back("b " + id);
    return Fail("b refused");
  });
  list.Add([&](const db::Tx&, const std::string& id) -> Status { return calls_.push_back("c " + id), Status{}; });
  auto st = inTx([&](const db::Tx& tx) { return list.Run(tx, "1"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "b refused");
  EXPECT_EQ(calls_, (std::vector<std::string>{"a 1", "b 1"}));
  // An empty list succeeds, so a store without followers isn't held up.
  EXPECT_TRUE(inTx([](const db::Tx& tx) { return ID().Run(tx, "1"); }));
}

TEST_F(HooksTest, AnyStopsAtTheFirstYesAndEachAsksEveryone) {
  IDAsks asks;
  // An empty optional makes that follower fail. The followers read this vector by reference, so
  // assigning new answers changes their replies without adding them again.
  std::vector<std::optional<bool>> answers = {false, true, false};
  for (std::size_t i = 0; i < answers.size(); i++)
    asks.Add([&, i](const db::Tx&, const std::string&) -> Result<bool> {
      calls_.push_back(std::to_string(i));
      if (!answers[i]) return Fail("no answer");
      return *answers[i];
    });
  auto run = [&](bool each) {
    calls_.clear();
    Result<bool> out = false;
    EXPECT_TRUE(inTx([&](const db::Tx& tx) -> Status {
      // The result leaves through out while the transaction itself succeeds, so a follower's error
      // reaches the checks below.
      out = each ? asks.Each(tx, "x") : asks.Any(tx, "x");
      return {};
    }));
    return out;
  };

  EXPECT_EQ(run(false), true);
  EXPECT_EQ(calls_, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(run(true), true);
  EXPECT_EQ(calls_, (std::vector<std::string>{"0", "1", "2"}));

  answers = {false, false, false};
  EXPECT_EQ(run(false), false);
  EXPECT_EQ(run(true), false);
  EXPECT_EQ(calls_.size(), 3u);

  answers = {false, std::nullopt, true};
  EXPECT_FALSE(run(false).has_value());
  EXPECT_FALSE(run(true).has_value());
  // Calls of the last run, Each: the error at 1 ends it before 2 could say yes.
  EXPECT_EQ(calls_, (std::vector<std::string>{"0", "1"}));
}

}  // namespace
}  // namespace velmo::hooks
