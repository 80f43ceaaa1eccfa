/*
 * Runs the reactions to people against the store and checks what they leave in the tables. The
 * first test drives the delete, restore and purge callbacks in that order on one person, each step
 * starting from the rows and tombstones the last one left, with the clock moved on before the
 * first two so that newer updated_at values show. The second checks that a person without
 * memberships causes no writes, and the third compares the lookup functions on live, binned and
 * unknown ids.
 */
#include <gtest/gtest.h>

#include "projects/fixture_test.hpp"

namespace velmo::projects {
namespace {

using testing::kAnn;
using testing::kBo;
using testing::ProjectsTest;

class PeopleTest : public ProjectsTest {
 protected:
  std::int64_t updated(const std::string& table, const std::string& id) {
    return one<std::int64_t>(fmt::format("SELECT updated_at FROM {} WHERE id = ?", table), id);
  }
};

TEST_F(PeopleTest, DeleteRestoreAndPurgeOfAPerson) {
  person(kAnn, "Ann");
  std::string a = create(R"({"name":"A"})"), b = create(R"({"name":"B"})"), binned = create(R"({"name":"C"})");
  std::string ma = addMember(a, kAnn), mb = addMember(b, kAnn), mc = addMember(binned, kAnn);
  // The third project goes to the bin before the person does, so its membership is the one
  // memberIDs leaves out.
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, binned); }).status, 204);
  std::string ea = one<std::string>("SELECT id FROM project_events WHERE project_id = ?", a);

  hooks::ID deleted, restored, purged;
  store_.FollowPeople({&deleted, &restored, &purged});
  ASSERT_EQ(deleted.size(), 1u);
  advance(1000);
  auto before = updated("projects", a);
  trashPerson(kAnn, true);
  hook([&](const db::Tx& tx) { return deleted.Run(tx, kAnn); });
  EXPECT_EQ(tombstones("project_member", ma), 1);
  EXPECT_EQ(tombstones("project_member", mb), 1);
  EXPECT_EQ(tombstones("project_event", ea), 1);
  EXPECT_GT(updated("projects", a), before);
  EXPECT_GT(updated("projects", b), before);
  // The binned project keeps its older stamp because memberIDs skips its membership.
  EXPECT_LT(updated("projects", binned), updated("projects", a));

  advance(1000);
  trashPerson(kAnn, false);
  hook([&](const db::Tx& tx) { return restored.Run(tx, kAnn); });
  EXPECT_EQ(tombstones("project_member", ma), 0);
  EXPECT_EQ(tombstones("project_member", mb), 0);
  EXPECT_EQ(tombstones("project_member", mc), 1);  // its project's tombstone stays
  EXPECT_EQ(tombstones("project_event", ea), 0);
  EXPECT_GT(updated("project_events", ea), updated("project_members", mc));

  hook([&](const db::Tx& tx) { return purged.Run(tx, kAnn); });
  EXPECT_EQ(count("SELECT count(*) FROM project_members"), 0);
  EXPECT_EQ(tombstones("project_member", ma), 1);
  EXPECT_EQ(tombstones("project_member", mc), 1);
}

TEST_F(PeopleTest, RestoringSomeoneWithoutMembershipsWritesNothing) {
  person(kBo, "Bo");
  std::string a = create(R"({"name":"A"})");
  auto before = updated("projects", a);
  advance(1000);
  hook([&](const db::Tx& tx) { return store_.PersonRestored(tx, kBo); });
  hook([&](const db::Tx& tx) { return store_.PersonDeleted(tx, kBo); });
  EXPECT_EQ(count("SELECT count(*) FROM deletions"), 0);
  EXPECT_EQ(updated("projects", a), before);
}

TEST_F(PeopleTest, LookupsForOtherStores) {
  std::string a = create(R"({"name":"Roof"})"), gone = create(R"({"name":"Gone"})");
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteProject(w, r, gone); }).status, 204);
  hook([&](const db::Tx& tx) -> Status {
    auto refs = TRY(Refs(tx, {a, gone, "01zzzzzzzzzzzzzzzzzzzzzzzz"}));
    EXPECT_EQ(refs.size(), 2u);
    EXPECT_TRUE(refs[gone].Deleted);
    EXPECT_FALSE(refs[a].Deleted);
    // The binned id drops out while the repeated live one stays twice, in the order given.
    EXPECT_EQ(TRY(LiveIDs(tx, {a, gone, a})), (std::vector<std::string>{a, a}));
    EXPECT_EQ(TRY(Named(tx, "ROOF")), std::optional<std::string>(a));
    // Letter case is ignored but spaces aren't trimmed, so the leading blank makes it miss.
    EXPECT_EQ(TRY(Named(tx, " Roof")), std::nullopt);
    EXPECT_EQ(TRY(Names(tx, {gone})).at(gone), "Gone");
    EXPECT_TRUE(TRY(Exists(tx, gone)));
    auto m = TRY(Matchables(tx));
    EXPECT_EQ(m.size(), 1u);
    auto json = TRY(store_.JSON(tx, {a, gone, a, "01zzzzzzzzzzzzzzzzzzzzzzzz"}));
    // Four ids go in; the unknown one is skipped and the repeat of a is kept, leaving 3.
    EXPECT_EQ(json.size(), 3u);
    return {};
  });
}

}  // namespace
}  // namespace velmo::projects
