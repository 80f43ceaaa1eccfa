/*
 * Takes projects into the bin, back out of it and through the final purge, using the handlers and
 * PurgeDue. The tests move the clock with advance to either side of the undo window: a restore
 * still works after 25000 and gives 404 after 26000. Hooks added to the store record what ran, and
 * the tables show which tombstones, jobs and rows are left.
 */
#include <gtest/gtest.h>

#include "projects/fixture_test.hpp"
#include "tasks/handlers.hpp"
#include "tasks/tasks.hpp"

namespace velmo::projects {
namespace {

using testing::Answer;
using testing::kAnn;
using testing::ProjectsTest;

class DeletionTest : public ProjectsTest {
 protected:
  Answer remove(const std::string& id) {
    return call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, id); });
  }
  Answer restore(const std::string& id) {
    return call("POST", "/", "", [&](auto& w, auto& r) { handlers_.RestoreProject(w, r, id, {}); });
  }
};

TEST_F(DeletionTest, DeleteAndRestoreWithinTheWindow) {
  std::string id = create(R"({"name":"Roof","status":"planned"})");
  person(kAnn, "Ann");
  std::string m = addMember(id, kAnn);
  // The change of status leaves an event, so the deletion has an event to record as well.
  ASSERT_EQ(update(id, R"({"status":"active"})").status, 200);
  std::string ev = one<std::string>("SELECT id FROM project_events WHERE kind = 'status'");
  ASSERT_EQ(call("PUT", "/", "", [&](auto& w, auto& r) { handlers_.PinProject(w, r, id); }).status, 200);
  std::vector<std::string> calls;
  store_.Hooks.Deleted.Add([&](const db::Tx&, const std::string& p) -> Status {
    calls.push_back("deleted " + p);
    return {};
  });
  store_.Hooks.Restored.Add([&](const db::Tx&, const std::string& p) -> Status {
    calls.push_back("restored " + p);
    return {};
  });

  EXPECT_EQ(remove(id).status, 204);
  // The second delete finds no live row. It must not run the hook again, which is why calls holds
  // a single deleted entry below.
  EXPECT_EQ(remove(id).status, 404);
  EXPECT_EQ(tombstones("project", id), 1);
  EXPECT_EQ(tombstones("project_member", m), 1);
  EXPECT_EQ(tombstones("project_event", ev), 1);
  // The refused second delete has added no job of its own.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'purge_deleted_records'"), 1);

  advance(25000);
  // Read before the restore, to show that restoring the project also raises updated_at on its
  // membership.
  auto memberBefore = one<std::int64_t>("SELECT updated_at FROM project_members WHERE id = ?", m);
  auto back = restore(id);
  ASSERT_EQ(back.status, 200) << back.body;
  // The pin and the member outlast the stay in the bin.
  EXPECT_TRUE(has(back.body, R"("pinned":true)"));
  EXPECT_TRUE(has(back.body, kAnn));
  // The tombstones of the project, the membership and the event are gone together.
  EXPECT_EQ(count("SELECT count(*) FROM deletions"), 0);
  EXPECT_GT(one<std::int64_t>("SELECT updated_at FROM project_members WHERE id = ?", m), memberBefore);
  EXPECT_EQ(calls, (std::vector<std::string>{"deleted " + id, "restored " + id}));
  // Restoring a live project changes nothing.
  EXPECT_EQ(restore(id).status, 200);
}

TEST_F(DeletionTest, RestoreAfterTheWindowIsNotFound) {
  std::string id = create(R"({"name":"Roof"})");
  ASSERT_EQ(remove(id).status, 204);
  advance(26000);
  EXPECT_EQ(restore(id).status, 404);
  // An id that matches no project gets the same answer as one whose window has passed.
  EXPECT_EQ(restore("01zzzzzzzzzzzzzzzzzzzzzzzz").status, 404);
}

TEST_F(DeletionTest, RestoreFindsAFreeName) {
  // At 100 letters the name has no room for a suffix, so the restore must cut it to 96 before
  // adding " (2)".
  std::string longName(100, 'n');
  for (const std::string& name : {std::string("Roof"), longName}) {
    std::string first = create(fmt::format(R"({{"name":"{}"}})", name));
    ASSERT_EQ(remove(first).status, 204);
    create(fmt::format(R"({{"name":"{}"}})", name));
    // Names are compared without regard to case, so this one blocks "Roof (2)" and the restore
    // goes on to "Roof (3)".
    if (name == "Roof") create(R"j({"name":"roof (2)"})j");
    int renamed = 0;
    // Drops the hook of the previous round, which refers to that round's counter.
    store_.Hooks.Renamed = {};
    store_.Hooks.Renamed.Add([&](const db::Tx&, const std::string&) -> Status {
      ++renamed;
      return {};
    });
    auto back = restore(first);
    ASSERT_EQ(back.status, 200) << back.body;
    std::string got = member(back.body, "name");
    if (name == "Roof")
      EXPECT_EQ(got, "Roof (3)");
    else
      EXPECT_EQ(got, std::string(96, 'n') + " (2)");
    EXPECT_EQ(renamed, 1);
  }
}

TEST_F(DeletionTest, PurgeSkipsRestoredProjectsAndRunsItsSteps) {
  std::string gone = create(R"({"name":"Gone"})");
  std::string back = create(R"({"name":"Back"})");
  person(kAnn, "Ann");
  std::string m = addMember(gone, kAnn);
  ASSERT_EQ(remove(gone).status, 204);
  ASSERT_EQ(remove(back).status, 204);
  ASSERT_EQ(restore(back).status, 200);
  int rounds = 0;
  // Asks for another round twice and stops on the third call, since 3 < 3 is false.
  store_.Hooks.Purging.Add([&](const db::Tx&, const std::string&) -> Result<bool> { return ++rounds < 3; });
  std::vector<std::string> purged;
  store_.Hooks.Purged.Add([&](const db::Tx& tx, const std::string& p) -> Status {
    purged.push_back(p);
    // The row is still there while the hooks run.
    EXPECT_TRUE(*Exists(tx, p));
    return {};
  });
  advance(20000);
  // At 20000 the window is still open and nothing is due; the next 6000 bring the clock to 26000,
  // past its end.
  EXPECT_EQ(*store_.PurgeDue(ctx_), 0);
  advance(6000);
  auto n = store_.PurgeDue(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  // The restored project is live again, so the purge counts just the other one.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(purged, std::vector<std::string>{gone});
  EXPECT_EQ(count("SELECT count(*) FROM projects WHERE id = ?", gone), 0);
  EXPECT_EQ(count("SELECT count(*) FROM project_members"), 0);
  // The membership's row went with the project, but its tombstone stays.
  EXPECT_EQ(tombstones("project_member", m), 1);
  EXPECT_EQ(get(back).status, 200);
}

// The tasks store follows the projects store: a project in the bin hides
// its tasks, and its purge removes them before the row goes.
TEST_F(DeletionTest, TasksFollowTheProject) {
  tasks::Store ts;
  ts.DB = db_.get();
  tasks::Handlers th;
  th.S = &ts;
  // From here on, renaming, deleting, restoring and purging a project also runs the steps of the
  // tasks store.
  ts.FollowProjects({&store_.Hooks.Renamed, &store_.Hooks.Deleted, &store_.Hooks.Restored, &store_.Hooks.Purged});
  std::string id = create(R"({"name":"Roof"})");
  auto made = call("POST", "/", fmt::format(R"({{"title":"Fix","project_id":"{}"}})", id),
                   [&](auto& w, auto& r) { th.CreateTask(w, r, {}); });
  ASSERT_EQ(made.status, 201) << made.body;
  std::string task = member(made.body, "id");
  // Goes through the handler, so a 404 shows that the task is hidden while its project is in the
  // bin.
  auto getTask = [&] { return call("GET", "/", "", [&](auto& w, auto& r) { th.GetTask(w, r, task); }).status; };
  ASSERT_EQ(remove(id).status, 204);
  EXPECT_EQ(getTask(), 404);
  ASSERT_EQ(restore(id).status, 200);
  EXPECT_EQ(getTask(), 200);
  // The restore cleared the first deletion, so the window runs from this second one.
  ASSERT_EQ(remove(id).status, 204);
  advance(26000);
  auto n = store_.PurgeDue(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 0);
}

}  // namespace
}  // namespace velmo::projects
