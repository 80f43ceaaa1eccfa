#include <gtest/gtest.h>

#include <date/tz.h>

#include "tasks/fixture_test.hpp"

namespace velmo::tasks {
namespace {

using testing::TasksTest;

class SearchTest : public TasksTest {
 protected:
  // The titles found, in rank order.
  std::vector<std::string> search(const std::string& q, const std::string& day = "", int limit = 0) {
    std::vector<std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      for (const auto& f : TRY(store_.Search(tx, q, day, limit))) out.push_back(f.Title);
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  std::string list(const std::string& name) {
    auto a = call("POST", "/", R"({"name":")" + name + R"("})",
                  [&](auto& w, auto& r) { handlers_.CreateTaskList(w, r, {}); });
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
};

using Titles = std::vector<std::string>;

TEST_F(SearchTest, PrefixesThenTrigramsOfTheMissingWords) {
  create(R"({"title":"Book dentist appointment"})");
  create(R"({"title":"Paint the fence"})");
  struct Case {
    std::string query;
    Titles want;
  } cases[] = {
      {"dent", {"Book dentist appointment"}},
      {"DÉNT", {"Book dentist appointment"}},           // folded
      {"dentsit", {"Book dentist appointment"}},        // misspelt: the trigram pass
      {"book dentsit", {"Book dentist appointment"}},   // only the missing word goes to trigrams
      {"book fence", {}},                               // every word begins some task, none has both
      {"zzzz", {}},
      {"   ", {}},
      {std::string(1000, ' ') + "dent", {}},            // searched as its first 1,000 characters
      {std::string(999, ' ') + "dent", {"Book dentist appointment"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query), c.want) << c.query;
}

TEST_F(SearchTest, RankFiltersAndLimit) {
  std::string open = create(R"({"title":"Call plumber"})");
  std::string early = create(R"({"title":"Call plumber"})");
  std::string late = create(R"({"title":"Call plumber"})");
  ASSERT_EQ(update(early, R"({"status":"completed"})").status, 200);
  advance(60'000);
  ASSERT_EQ(update(late, R"({"status":"completed"})").status, 200);
  auto ids = [&](const std::string& q, int limit = 0) {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      for (const auto& f : TRY(store_.Search(tx, q, "", limit))) out.push_back(f.ID);
      return {};
    }));
    return out;
  };
  // Equal scores: the open task, then the later completion.
  EXPECT_EQ(ids("plumb"), (std::vector<std::string>{open, late, early}));
  EXPECT_EQ(ids("plumb", 2), (std::vector<std::string>{open, late}));

  // A day keeps the tasks due or starting on it, in both passes.
  create(R"({"title":"Renew passport","deadline_on":"2027-04-01"})");
  EXPECT_EQ(search("passp", "2027-04-01"), Titles{"Renew passport"});
  EXPECT_EQ(search("pasport", "2027-04-01"), Titles{"Renew passport"});
  EXPECT_EQ(search("passp", "2027-04-02"), Titles{});
  EXPECT_EQ(search("pasport", "2027-04-02"), Titles{});

  // Deleted tasks and tasks of a deleted list are not found.
  std::string shelf = list("Shelf");
  create(R"({"title":"Passport photos","task_list_id":")" + shelf + R"("})");
  EXPECT_EQ(search("passp").size(), 2u);
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteTaskList(w, r, shelf); }).status, 204);
  EXPECT_EQ(search("passp"), Titles{"Renew passport"});
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteTask(w, r, open); }).status, 204);
  EXPECT_EQ(ids("plumb"), (std::vector<std::string>{late, early}));
}

TEST_F(SearchTest, KeptTitlesFollowEveryWriteAndNoRolledBackOne) {
  std::string id = create(R"({"title":"Water plants"})");
  std::string other = create(R"({"title":"Feed cat"})");
  EXPECT_EQ(search("water"), Titles{"Water plants"});
  // A change made beside the store, in plain SQL, is seen at once.
  ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE tasks SET title = 'Water lawn' WHERE id = ?", id));
    return {};
  }));
  EXPECT_EQ(search("water"), Titles{"Water lawn"});
  // A writer sees its own change, and once it rolls back nobody does.
  auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE tasks SET deleted_at = 1 WHERE id = ?", id));
    EXPECT_TRUE(TRY(store_.Search(tx, "water", "", 0)).empty());
    return Fail(Error::New("rolled back"));
  });
  ASSERT_FALSE(st);
  // One committed change brings the counter back to what the rolled-back
  // writer saw: what it read must not be taken for this.
  ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE tasks SET title = 'Feed dog' WHERE id = ?", other));
    return {};
  }));
  EXPECT_EQ(search("water"), Titles{"Water lawn"});
}

TEST_F(SearchTest, HomesSubtitlesAndLists) {
  std::string home = list("Home");
  list("Grocery shopping");
  list("Groceries");
  create(R"({"title":"Fix tap","task_list_id":")" + home + R"(","deadline_on":"2027-03-11"})");
  std::vector<Found> found;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    found = TRY(store_.Search(tx, "tap", "", 0));
    return {};
  }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Home, "Home");
  const auto* utc = date::locate_zone("UTC");
  auto today = std::chrono::sys_days(std::chrono::year(2027) / 3 / 10);
  EXPECT_EQ(found[0].Subtitle(today, utc), "Home \u00b7 due tomorrow");
  struct Case {
    Found f;
    std::string want;
  } cases[] = {
      {{.Status = "open"}, "Inbox"},
      {{.Status = "completed", .ClosedAt = 1804075200000}, "Completed 3 Mar"},  // 2027-03-03 12:00 UTC
      {{.Status = "archived", .Expired = true, .Expires = "2026-12-31"}, "Expired 31 Dec 2026"},
      {{.Status = "archived", .ClosedAt = 1799150400000}, "Won\u2019t do 5 Jan"},  // 2027-01-05 12:00 UTC
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.Subtitle(today, utc), c.want);

  std::vector<std::string> names;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    for (const auto& l : TRY(store_.ListSearch(tx, "gro sh", 10))) names.push_back(l.Name);
    return {};
  }));
  EXPECT_EQ(names, Titles{"Grocery shopping"});
}

}  // namespace
}  // namespace velmo::tasks
