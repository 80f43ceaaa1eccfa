// The tasks store following the tags store, wired as the server wires them.
#include <gtest/gtest.h>

#include "tags/fixture_test.hpp"
#include "tasks/handlers.hpp"
#include "tasks/tasks.hpp"

namespace velmo::tags {
namespace {

using testing::TagsTest;

// The tasks store and the tags store share the fixture's database, and the tasks subscribe to the
// hooks of the fixture's store_. A change made through store_ therefore reaches the task rows
// inside the same write.
class FollowTest : public TagsTest {
 protected:
  void SetUp() override {
    TagsTest::SetUp();
    tasks_.DB = db_.get();
    tasks_.Tags = &store_;
    // The addresses point into store_ itself, the object the tests call, so its DeleteUnused,
    // Rename, Delete and Merge run the subscribers of the tasks.
    tasks_.FollowTags({&store_.Hooks.InUse, &store_.Hooks.Renamed, &store_.Hooks.Deleting, &store_.Hooks.Merging});
    taskHandlers_.S = &tasks_;
  }
  std::string task(const std::string& json) {
    auto a = call("POST", "/api/v1/tasks", json, [&](auto& w, auto& r) { taskHandlers_.CreateTask(w, r, {}); });
    EXPECT_EQ(a.status, 201) << a.body;
    // Skips the six characters of "id":" and takes the 26 of an id. The first match counts, so the
    // task's own id has to come before any nested one.
    auto at = a.body.find("\"id\":\"") + 6;
    return a.body.substr(at, 26);
  }
  testing::Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/tasks/" + id, json, [&](auto& w, auto& r) { taskHandlers_.UpdateTask(w, r, id); });
  }
  std::string description(const std::string& id) {
    return one<std::string>("SELECT description_html FROM tasks WHERE id = ?", id);
  }
  std::int64_t references(const std::string& tag) {
    return one<std::int64_t>("SELECT count(*) FROM task_references WHERE tag_id = ?", tag);
  }

  tasks::Store tasks_;
  tasks::Handlers taskHandlers_;
};

// The tag is given by name alone, without an id. NormalizeName drops the "#", which is why the
// tests look for a row named Travel.
constexpr const char* kTagged = R"({"title":"Trip","description_html":"<p>Plan <velmo-tag tag-name=\"#Travel\"></velmo-tag></p>"})";

TEST_F(FollowTest, ATagThatATaskNamesIsNotUnused) {
  std::string t = task(kTagged);
  auto travel = one<std::string>("SELECT id FROM tags WHERE name = 'Travel'");
  ASSERT_FALSE(travel.empty());
  EXPECT_EQ(references(travel), 1);
  // No note has the tag, so the check on taggings inside DeleteUnused would let the row go; the
  // claim made through InUse is what keeps it.
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.DeleteUnused(tx, {travel}); }));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags WHERE id = ?", travel), 1);
  EXPECT_EQ(tombstones(travel), 0);
  // A second task names it too; the first one dropping it keeps it.
  std::string other = task(kTagged);
  // Both tasks name the same key, so the second one finds the existing row instead of adding
  // another.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 1);
  ASSERT_EQ(update(t, R"({"description_html":"<p>Plan</p>"})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags WHERE id = ?", travel), 1);
  // The last task dropping it removes it.
  ASSERT_EQ(update(other, R"({"description_html":""})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags WHERE id = ?", travel), 0);
  EXPECT_EQ(tombstones(travel), 1);
}

TEST_F(FollowTest, RenameDeleteAndMergeRewriteDescriptions) {
  std::string t = task(kTagged);
  auto travel = one<std::string>("SELECT id FROM tags WHERE name = 'Travel'");
  auto before = one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", t);
  // Moves the clock so that a rewritten task gets a strictly later updated_at.
  advance(1000);
  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.Rename(tx, travel, "Trips"); }));
  EXPECT_GT(one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", t), before);
  auto shown = call("GET", "/", "", [&](auto& w, auto& r) { taskHandlers_.GetTask(w, r, t); });
  EXPECT_NE(shown.body.find(R"("description_text":"Plan #Trips")"), std::string::npos) << shown.body;

  std::string home = tag("Home");
  ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
    // Merge takes the raw JSON value of into_id, hence the quotes around the id.
    auto into = TRY(store_.Merge(tx, travel, "\"" + home + "\""));
    EXPECT_EQ(into, home);
    return {};
  }));
  // The description holds tag ids, so a merge has to swap one id for the other.
  EXPECT_NE(description(t).find(home), std::string::npos) << description(t);
  EXPECT_EQ(description(t).find(travel), std::string::npos) << description(t);
  EXPECT_EQ(references(travel), 0);
  EXPECT_EQ(references(home), 1);

  ASSERT_TRUE(write([&](db::Tx& tx) { return store_.Delete(tx, home); }));
  EXPECT_EQ(description(t).find(home), std::string::npos) << description(t);
  // Deleting the tag leaves its name behind as plain text.
  EXPECT_NE(description(t).find("#Home"), std::string::npos) << description(t);
  EXPECT_EQ(references(home), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 0);
}

}  // namespace
}  // namespace velmo::tags
