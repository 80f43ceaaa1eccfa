#include <gtest/gtest.h>

#include "tasks/fixture_test.hpp"

namespace velmo::tasks {
namespace {

using testing::Answer;
using testing::kStart;
using testing::TasksTest;

constexpr const char* kA = "01aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kB = "01bbbbbbbbbbbbbbbbbbbbbbbb";

class ActivityTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    project(kA, "Roof");
    project(kB, "Garden");
  }
  // "kind:title" of the project's task changes, newest first.
  std::vector<std::string> changes(const std::string& project, const std::optional<projects::Mark>& cursor = {}) {
    std::vector<std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      for (const auto& e : TRY(store_.ProjectTaskChanges(tx, project, cursor, 50))) {
        EXPECT_EQ(e.Item.kind, "task_change");
        EXPECT_EQ(UnixMillis(e.Item.at.Millis()), e.Mark.At);
        out.push_back(e.Item.task_change->change.str() + ":" + e.Item.task_change->title);
      }
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  std::vector<projects::Entry> completed(const std::string& project, const std::optional<projects::Mark>& cursor = {}) {
    std::vector<projects::Entry> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      out = TRY(store_.ProjectActivity(tx, project, cursor, 50));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  std::map<std::string, std::int64_t> latest(bool ofChanges) {
    std::map<std::string, std::int64_t> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      out = ofChanges ? TRY(store_.ProjectTaskChangesLatest(tx)) : TRY(store_.ProjectActivityLatest(tx));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  Answer remove(const std::string& id) {
    return call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteTask(w, r, id); });
  }
  Answer restore(const std::string& id) {
    return call("POST", "/", "", [&](auto& w, auto& r) { handlers_.RestoreTask(w, r, id, {}); });
  }
};

using Changes = std::vector<std::string>;

TEST_F(ActivityTest, MovesBetweenProjects) {
  std::string t = create(fmt::format(R"({{"title":"Gutter","project_id":"{}"}})", kA));
  EXPECT_EQ(changes(kA), (Changes{"added:Gutter"}));
  // Into B five minutes later: A's "added" cancels, B gets one.
  advance(5 * 60'000);
  ASSERT_EQ(update(t, fmt::format(R"({{"project_id":"{}"}})", kB)).status, 200);
  EXPECT_EQ(changes(kA), Changes{});
  EXPECT_EQ(changes(kB), (Changes{"added:Gutter"}));
  // A title alone writes no row; later rows carry the new title.
  advance(60 * 60'000);
  ASSERT_EQ(update(t, R"({"title":"Gutters"})").status, 200);
  EXPECT_EQ(changes(kB), (Changes{"added:Gutter"}));
  // An hour on, back into A and out of B; within ten minutes back again cancels both.
  ASSERT_EQ(update(t, fmt::format(R"({{"project_id":"{}"}})", kA)).status, 200);
  EXPECT_EQ(changes(kA), (Changes{"added:Gutters"}));
  EXPECT_EQ(changes(kB), (Changes{"removed:Gutters", "added:Gutter"}));
  advance(10 * 60'000);  // exactly ten minutes still cancels
  ASSERT_EQ(update(t, fmt::format(R"({{"project_id":"{}"}})", kB)).status, 200);
  EXPECT_EQ(changes(kA), Changes{});
  EXPECT_EQ(changes(kB), (Changes{"added:Gutter"}));
}

TEST_F(ActivityTest, DeleteRestoreAndPurge) {
  std::string t = create(fmt::format(R"({{"title":"Paint","project_id":"{}"}})", kA));
  advance(3600'000);
  ASSERT_EQ(remove(t).status, 204);
  EXPECT_EQ(changes(kA), (Changes{"removed:Paint", "added:Paint"}));
  ASSERT_EQ(restore(t).status, 200);
  EXPECT_EQ(changes(kA), (Changes{"added:Paint"}));
  ASSERT_EQ(remove(t).status, 204);
  advance(24 * 3600'000);
  ASSERT_TRUE(store_.PurgeDue(ctx_));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(changes(kA), (Changes{"removed:Paint", "added:Paint"}));
  EXPECT_EQ(latest(true), (std::map<std::string, std::int64_t>{{kA, kStart + 3600'000}}));
}

TEST_F(ActivityTest, CompletedTasksAndTheCursor) {
  std::string one = create(fmt::format(R"({{"title":"One","project_id":"{}"}})", kA));
  std::string two = create(fmt::format(R"({{"title":"Two","project_id":"{}"}})", kA));
  create(fmt::format(R"({{"title":"Open","project_id":"{}"}})", kA));
  advance(1000);
  const std::int64_t T = kStart + 1000;
  ASSERT_EQ(update(one, R"({"status":"completed"})").status, 200);
  ASSERT_EQ(update(two, R"({"status":"completed"})").status, 200);
  auto all = completed(kA);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Mark, (projects::Mark{T, 1, std::max(one, two)}));
  EXPECT_EQ(all[0].Item.kind, "task");
  EXPECT_EQ(all[0].Item.task->id, std::max(one, two));
  EXPECT_EQ(latest(false), (std::map<std::string, std::int64_t>{{kA, T}}));

  // A rank-2 cursor at T: completions at T came before it; a rank-0 cursor
  // at T lets them through; a rank-1 cursor splits them by id.
  EXPECT_TRUE(completed(kA, projects::Mark{T, 2, "zzzzzzzzzzzzzzzzzzzzzzzzzz"}).empty());
  EXPECT_EQ(completed(kA, projects::Mark{T, 0, ""}).size(), 2u);
  auto after = completed(kA, all[0].Mark);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Mark.ID, std::min(one, two));
  // Task changes at the cursor's instant come only below its id.
  std::string added = this->one<std::string>("SELECT max(id) FROM task_project_changes");
  auto at = this->one<std::int64_t>("SELECT created_at FROM task_project_changes WHERE id = ?", added);
  EXPECT_EQ(changes(kA, projects::Mark{at, 2, added}).size(), 2u);
  EXPECT_EQ(changes(kA, projects::Mark{at, 1, ""}).size(), 3u);
  EXPECT_EQ(changes(kA, projects::Mark{at, 3, ""}).size(), 0u);

  // A completed task in a deleted project is not in the activity.
  hook([&](auto& tx) { return store_.ProjectDeleted(tx, kA); });
  EXPECT_TRUE(completed(kA).empty());
  EXPECT_TRUE(latest(false).empty());
}

}  // namespace
}  // namespace velmo::tasks
