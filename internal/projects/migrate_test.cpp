/*
 * Builds a database at an older schema, fills it with a person Me and three projects, then
 * migrates it and checks the result. Each project stands for one case of the my_role column: a
 * role without a membership, no role, and a role beside an existing membership. The steps share
 * one database and must run in this order, since the inserts need the column that the migration
 * removes.
 */
#include <gtest/gtest.h>

#include "clock/clock.hpp"
#include "db/older_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::projects {
namespace {

// Projects written before the memberships of Me and before covers.
TEST(Migrations, MyRoleAndCovers) {
  testutil::TempDir dir;
  auto ctx = Context::Background();
  // Stops at migration 25, where projects still has my_role.
  auto opened = db::testing::MigratedThrough(dir.path(), 25);
  ASSERT_TRUE(opened);
  auto& d = *opened;
  auto st = d.Write(ctx, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO people (id, name, sort_key, is_me, time_zone, created_at, updated_at) VALUES "
                "('01mmmmmmmmmmmmmmmmmmmmmmmm', 'Me', 'me', 1, 'UTC', 0, 0)"));
    // The empty string is turned into NULL below, so the second project has no role.
    for (auto [id, role] : {std::pair{"01aaaaaaaaaaaaaaaaaaaaaaaa", "Lead"}, std::pair{"01bbbbbbbbbbbbbbbbbbbbbbbb", ""},
                            std::pair{"01cccccccccccccccccccccccc", "Helper"}})
      TRY(tx.Exec("INSERT INTO projects (id, name, name_key, sort_key, my_role, created_at, updated_at) VALUES (?, ?, "
                  "?, ?, ?, 1, 1)",
                  id, id, id, id, *role ? std::optional<std::string>(role) : std::nullopt));
    // Me is on the third project already, without a role.
    TRY(tx.Exec("INSERT INTO project_members (id, project_id, person_id, created_at, updated_at) VALUES "
                "('01dddddddddddddddddddddddd', '01cccccccccccccccccccccccc', '01mmmmmmmmmmmmmmmmmmmmmmmm', 1, 1)"));
    return {};
  });
  ASSERT_TRUE(st) << st.error().Text();
  // Runs the remaining migrations over the rows just written.
  st = d.Migrate(ctx);
  ASSERT_TRUE(st) << st.error().Text();
  st = d.Read(ctx, [&](db::Tx& tx) -> Status {
    std::int64_t n = 0, clock = 0, stamped = 0;
    TRY(tx.QueryRow("SELECT count(*) FROM project_members").Scan(n));
    // One row is new, for the project with Lead; the project without a role gets none, and the
    // third keeps the one it had.
    EXPECT_EQ(n, 2);
    std::string id, role;
    TRY(tx.QueryRow("SELECT id, role FROM project_members WHERE project_id = '01aaaaaaaaaaaaaaaaaaaaaaaa'").Scan(id, role));
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(role, "Lead");
    TRY(tx.QueryRow("SELECT role, updated_at FROM project_members WHERE id = '01dddddddddddddddddddddddd'")
            .Scan(role, stamped));
    EXPECT_EQ(role, "Helper");
    // The row was written with stamp 1, so a larger value shows that the change of role was
    // stamped.
    EXPECT_GT(stamped, 1);
    TRY(tx.QueryRow("SELECT clock_ms FROM settings WHERE id = 1").Scan(clock));
    TRY(tx.QueryRow("SELECT max(updated_at) FROM projects").Scan(stamped));
    // The stored clock must not lag behind the stamps that the migration wrote.
    EXPECT_GE(clock, stamped);
    TRY(tx.QueryRow("SELECT count(*) FROM projects WHERE cover ->> '$.kind' = 'color' AND cover ->> '$.position' = 50 "
                    "AND cover ->> '$.color' IS NOT NULL")
            .Scan(n));
    EXPECT_EQ(n, 3);
    TRY(tx.QueryRow("SELECT count(*) FROM pragma_table_info('projects') WHERE name = 'my_role'").Scan(n));
    EXPECT_EQ(n, 0);
    return {};
  });
  ASSERT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace velmo::projects
