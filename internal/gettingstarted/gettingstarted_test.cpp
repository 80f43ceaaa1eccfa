/*
 * Runs the getting-started operations against a real, migrated database in a temporary directory.
 * The fixture gives each test a fresh database and a fake clock, so stored times can be compared
 * exactly. Most checks go through Handlers, with small lambdas standing in for the domain stores,
 * and HiddenAt reads the table directly where the answer doesn't show enough. The last test starts
 * from an older schema to check what the migration fills in.
 */
#include "gettingstarted/gettingstarted.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clock/clock.hpp"
#include "db/db.hpp"
#include "db/older_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::gettingstarted {
namespace {
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TipsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    // Creates the tables, hidden_tips among them, before a test can use them.
    auto m = db_->Migrate({});
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    db_->SetClock(clock_);
    h_.DB = db_.get();
  }

  // Maps each hidden tip to its stored time, which the operations' answers leave out.
  std::map<std::string, std::int64_t> HiddenAt() {
    std::map<std::string, std::int64_t> out;
    auto s = db_->Read({}, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT tip, hidden_at FROM hidden_tips"));
      while (TRY(rows.Next())) {
        std::string tip;
        std::int64_t at;
        TRY(rows.Scan(tip, at));
        out[tip] = at;
      }
      return {};
    });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return out;
  }

  // Members are destroyed in reverse order, so the database goes before the directory that holds
  // its file.
  testutil::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_ = std::make_shared<clock::Fake>();
  Handlers h_;
};

TEST_F(TipsTest, NewInstall) {
  auto g = h_.GetGettingStarted({});
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_THAT(g->Hidden, IsEmpty());
  const auto& s = g->Started;
  // No area function is set here, so every area must come out as not started.
  EXPECT_FALSE(s.Calendar || s.Documents || s.Notes || s.People || s.Projects || s.Tasks);
}

TEST_F(TipsTest, AreasAskedInOrderAndMapped) {
  std::vector<std::string> asked;
  const auto area = [&](std::string name, bool started) {
    // The name and the flag are copied because the lambda outlives this call, while asked is
    // shared by reference so that all areas write to one list.
    return [&asked, name, started](const db::Tx&) -> Result<bool> {
      asked.push_back(name);
      return started;
    };
  };
  // The values alternate in the order of asking, so mixing up two neighbouring areas would break
  // the expectations below.
  h_.Areas = {.People = area("people", true),
              .Notes = area("notes", false),
              .Tasks = area("tasks", true),
              .Projects = area("projects", false),
              .Documents = area("documents", true),
              .Calendar = area("calendar", false)};
  auto g = h_.GetGettingStarted({});
  ASSERT_TRUE(g.has_value());
  EXPECT_THAT(asked, ElementsAre("people", "notes", "tasks", "projects", "documents", "calendar"));
  const auto& s = g->Started;
  EXPECT_TRUE(s.People && s.Tasks && s.Documents);
  EXPECT_FALSE(s.Notes || s.Projects || s.Calendar);

  // The first error ends the load.
  asked.clear();
  h_.Areas.Tasks = [&](const db::Tx&) -> Result<bool> {
    asked.push_back("tasks");
    return Fail("tasks table is gone");
  };
  g = h_.GetGettingStarted({});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Text(), "tasks table is gone");
  // Projects, documents and calendar still have working functions, so their absence shows that
  // they weren't asked after the failure.
  EXPECT_THAT(asked, ElementsAre("people", "notes", "tasks"));
}

TEST_F(TipsTest, HideAndShow) {
  auto g = h_.HideGettingStartedTip({}, "today");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_THAT(g->Hidden, ElementsAre("today"));
  // Read before the clock moves. The tip is hidden again two minutes later, and its stored time
  // must still equal this one.
  const auto first = UnixMillis(clock_->Now());

  clock_->Advance(std::chrono::minutes(1));
  g = h_.HideGettingStartedTip({}, "calendar");
  ASSERT_TRUE(g.has_value());
  EXPECT_THAT(g->Hidden, ElementsAre("today", "calendar"));

  // Hiding a hidden tip changes nothing and keeps its first time.
  clock_->Advance(std::chrono::minutes(1));
  g = h_.HideGettingStartedTip({}, "today");
  ASSERT_TRUE(g.has_value());
  EXPECT_THAT(g->Hidden, ElementsAre("today", "calendar"));
  EXPECT_EQ(HiddenAt().at("today"), first);

  g = h_.ShowGettingStartedTip({}, "today");
  ASSERT_TRUE(g.has_value());
  EXPECT_THAT(g->Hidden, ElementsAre("calendar"));

  // Showing a shown tip answers the unchanged state.
  g = h_.ShowGettingStartedTip({}, "today");
  ASSERT_TRUE(g.has_value());
  EXPECT_THAT(g->Hidden, ElementsAre("calendar"));
}

TEST_F(TipsTest, UnknownTipsAreRefused) {
  // Near misses in case, a trailing space, an empty tip and an unrelated word: the match must be
  // exact.
  for (std::string tip : {"Today", "CALENDAR", "", "welcome", "today "}) {
    auto hide = h_.HideGettingStartedTip({}, tip);
    ASSERT_FALSE(hide.has_value()) << tip;
    EXPECT_TRUE(hide.error().Is(ErrUnknownTip()));
    auto show = h_.ShowGettingStartedTip({}, tip);
    ASSERT_FALSE(show.has_value()) << tip;
    EXPECT_TRUE(show.error().Is(ErrUnknownTip()));
  }
  // The refused calls must not have left a row behind.
  EXPECT_THAT(HiddenAt(), IsEmpty());
}

TEST_F(TipsTest, FailedLoadUndoesTheChange) {
  // Calendar is the last area asked, and by then the tip has already been inserted in the same
  // transaction. The empty table shows that the insert was rolled back.
  h_.Areas.Calendar = [](const db::Tx&) -> Result<bool> { return Fail("calendar store failed"); };
  auto g = h_.HideGettingStartedTip({}, "calendar");
  ASSERT_FALSE(g.has_value());
  EXPECT_THAT(HiddenAt(), IsEmpty());
}

TEST_F(TipsTest, TableRefusesOtherTips) {
  // Calls Hide directly, past the IsTip check in the handlers, so that the table's own constraint
  // has to refuse the tip.
  auto s = db_->Write({}, [&](db::Tx& tx) -> Status { return Hide(tx, "welcome"); });
  ASSERT_FALSE(s.has_value());
  const auto c = db::Constraint(s.error());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->kind, "CHECK");
  EXPECT_EQ(c->detail, "hidden_tips_tip");
}

// An owner welcomed before the tips could be hidden has seen both.
TEST(Migrations, AWelcomedOwnerHasSeenBothTips) {
  testutil::TempDir dir;
  auto ctx = Context::Background();
  // Stops at migration 43, so the owner can be inserted before the later migrations run.
  auto opened = db::testing::MigratedThrough(dir.path(), 43);
  ASSERT_TRUE(opened);
  auto& d = *opened;
  ASSERT_TRUE(d.Write(ctx, [&](db::Tx& tx) -> Status {
    // The welcome time of 7 is the value to look for: the migration must copy it as the hidden
    // time of both tips.
    TRY(tx.Exec("INSERT INTO owner (id, username, welcomed_at, created_at, updated_at) VALUES (1, 'ada', 7, 0, 0)"));
    return {};
  }));
  ASSERT_TRUE(d.Migrate(ctx));
  ASSERT_TRUE(d.Read(ctx, [&](db::Tx& tx) -> Status {
    std::string tips;
    // Joins the rows into one string, sorted by tip, so a single comparison covers the tips, their
    // times and that there are no others.
    TRY(tx.QueryRow("SELECT group_concat(tip || ':' || hidden_at, ',') FROM (SELECT * FROM hidden_tips ORDER BY tip)")
            .Scan(tips));
    EXPECT_EQ(tips, "calendar:7,today:7");
    return {};
  }));
}

}  // namespace
}  // namespace velmo::gettingstarted
