/*
 * Checks how tasks respond when people, projects and tags are renamed, deleted, restored, purged
 * or removed. The fixture tests create tasks through the HTTP handlers, call the store's reactions
 * directly inside hook, and then compare the served JSON with the rows in the database. Steps
 * within a test build on each other, since each reaction acts on the state the previous one left.
 * A last test covers the check on reference column names without a database.
 */
#include <gtest/gtest.h>

#include "tasks/fixture_test.hpp"

namespace velmo::tasks {
namespace {

using testing::TasksTest;

constexpr const char* kAnn = "01pppppppppppppppppppppppp";
constexpr const char* kProject = "01qqqqqqqqqqqqqqqqqqqqqqqq";

class ReactionsTest : public TasksTest {
 protected:
  // The base set-up comes first, because person and project add their records to what it prepares.
  void SetUp() override {
    TasksTest::SetUp();
    person(kAnn, "Ann");
    project(kProject, "Roof");
  }
  // Reads through the handler, so the tests see what a client would get and not the raw columns.
  std::string get(const std::string& id) {
    return call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetTask(w, r, id); }).body;
  }
};

TEST_F(ReactionsTest, DeletedAssigneeHidesTheDelegation) {
  std::string t = create(fmt::format(R"({{"title":"Call","assignee_id":"{}"}})", kAnn));
  EXPECT_NE(get(t).find(fmt::format("\"assignee_id\":\"{}\"", kAnn)), std::string::npos);
  hook([&](auto& tx) { return store_.PersonDeleted(tx, kAnn); });
  // A deleted person's delegation is served as null although the row still holds the id, which is
  // what lets the restore below bring it back.
  EXPECT_NE(get(t).find("\"assignee_id\":null,"), std::string::npos);
  EXPECT_NE(get(t).find("\"delegated_at\":null"), std::string::npos);
  // The owner works on it meanwhile; the person's restore delegates it again and ends Now.
  ASSERT_EQ(call("PUT", "/", "", [&](auto& w, auto& r) { handlers_.StartTask(w, r, t); }).status, 200);
  hook([&](auto& tx) { return store_.PersonRestored(tx, kAnn); });
  EXPECT_NE(get(t).find(fmt::format("\"assignee_id\":\"{}\"", kAnn)), std::string::npos);
  // The session started while the assignee was hidden must be closed by the restore.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_sessions WHERE ended_at IS NULL"), 0);
  hook([&](auto& tx) { return store_.PersonPurged(tx, kAnn); });
  // Looks at the column itself, since the served null would look the same for an assignee who is
  // only hidden.
  EXPECT_EQ(one<std::int64_t>("SELECT assignee_id IS NULL FROM tasks WHERE id = ?", t), 1);
}

// Uses two tasks to separate belonging from mentioning: home has the project as its own, while
// other only refers to it in its description.
TEST_F(ReactionsTest, ProjectPurgeRemovesItsTasksAndUnwrapsReferences) {
  std::string home = create(fmt::format(R"({{"title":"Fix roof","project_id":"{}"}})", kProject));
  std::string other = create(fmt::format(
      R"({{"title":"Ask","description_html":"<p>About <velmo-project project-id=\"{}\"></velmo-project> and <velmo-mention person-id=\"{}\"></velmo-mention></p>"}})",
      kProject, kAnn));
  // One reference is for the project and one for the mentioned person.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_references WHERE task_id = ?", other), 2);
  EXPECT_NE(get(other).find("\"description_text\":\"About ^Roof and @Ann\""), std::string::npos) << get(other);
  // Only home counts as added to the project; the mention in other records no change.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_project_changes WHERE kind = 'added'"), 1);
  hook([&](auto& tx) { return store_.ProjectDeleted(tx, kProject); });
  EXPECT_EQ(call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetTask(w, r, home); }).status, 404);
  hook([&](auto& tx) { return store_.ProjectRestored(tx, kProject); });
  EXPECT_EQ(call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetTask(w, r, home); }).status, 200);
  auto before = one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", other);
  // The clock has to move, or the new updated_at could equal the old one and the comparison would
  // fail.
  advance(1000);
  hook([&](auto& tx) { return store_.PersonRenamed(tx, kAnn); });
  EXPECT_GT(one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", other), before);
  hook([&](auto& tx) { return store_.ProjectPurged(tx, kProject); });
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks WHERE id = ?", home), 0);
  // The mention survives the purge as text, while home is gone along with its project.
  EXPECT_NE(one<std::string>("SELECT description_html FROM tasks WHERE id = ?", other).find("^Roof"), std::string::npos);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_references WHERE project_id IS NOT NULL"), 0);
}

TEST_F(ReactionsTest, TagsNamedInDescriptions) {
  // Both spellings must lead to one tag. The first gives it the name: "# Big  Plan" loses its hash
  // and its spaces become one hyphen.
  std::string t = create(R"({"title":"Tagged","description_html":"<p><velmo-tag tag-name=\"# Big  Plan\"></velmo-tag> <velmo-tag tag-name=\"big-PLAN\"></velmo-tag></p>"})");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(one<std::string>("SELECT name FROM tags"), "Big-Plan");
  std::string tag = one<std::string>("SELECT id FROM tags");
  // Declared outside because the hook's function returns a Status, so the answer has to be carried
  // out by reference.
  Result<bool> used = false;
  hook([&](auto& tx) -> Status {
    used = store_.TagInUse(tx, tag);
    return {};
  });
  // Checks first that the call succeeded and then that its answer was yes.
  EXPECT_TRUE(used && *used);
  hook([&](auto& tx) { return store_.TagDeleting(tx, tag); });
  // The name must remain readable in the description after the tag is deleted.
  EXPECT_NE(one<std::string>("SELECT description_html FROM tasks WHERE id = ?", t).find("#Big-Plan"), std::string::npos);
  auto img = call("POST", "/", R"({"title":"x","description_html":"<p><velmo-image signed-id=\"abc\"></velmo-image></p>"})",
                  [&](auto& w, auto& r) { handlers_.CreateTask(w, r, {}); });
  EXPECT_EQ(img.status, 422) << img.body;
}

// Reactions filter task_references by a column named in code; a name that
// is not one of its columns fails instead of standing for another.
TEST(ReferenceColumn, OnlyTheReferenceColumns) {
  // task_id is a real column of the table yet is refused, as reactions don't filter on it. The
  // last name shows that a piece of SQL starting with an allowed column doesn't pass either.
  const struct {
    std::string_view name;
    bool ok;
  } cases[] = {{"person_id", true}, {"tag_id", true}, {"project_id", true},
               {"task_id", false},  {"", false},      {"person_id = 1 OR 1", false}};
  for (const auto& c : cases) {
    auto col = referenceColumn(c.name);
    EXPECT_EQ(bool(col), c.ok) << c.name;
    if (col) {
      EXPECT_EQ(*col, c.name);
    }
  }
}

}  // namespace
}  // namespace velmo::tasks
