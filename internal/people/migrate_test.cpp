/*
 * Checks the step that moves the owner's name and time zone into a person marked as Me. Each case
 * builds a database at an older schema, inserts an owner row, runs the remaining migrations and
 * then reads the results back.
 */
#include <gtest/gtest.h>

#include "db/older_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::people {
namespace {

// An owner recorded before people had Me becomes Me, and the owner record
// keeps neither the name nor the zone.
TEST(Migrations, TheOwnerBecomesMe) {
  struct Case {
    const char* zone;
    // The second zone name is unknown, so the migration must fall back to Etc/UTC instead of
    // failing.
    const char* iana;
  } cases[] = {{"Pacific Time (US & Canada)", "America/Los_Angeles"}, {"Atlantis", "Etc/UTC"}};
  for (const auto& c : cases) {
    testutil::TempDir dir;
    auto ctx = Context::Background();
    auto opened = db::testing::MigratedThrough(dir.path(), 24);
    ASSERT_TRUE(opened);
    auto& d = *opened;
    ASSERT_TRUE(d.Write(ctx, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO owner (id, name, time_zone, username, created_at, updated_at) VALUES (1, 'Ada "
                  "Lovelace', ?, 'ada', 0, 0)",
                  c.zone));
      return {};
    }));
    auto st = d.Migrate(ctx);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(d.Read(ctx, [&](db::Tx& tx) -> Status {
      std::string id, name, zone, args;
      TRY(tx.QueryRow("SELECT id, name, time_zone FROM people WHERE is_me = 1").Scan(id, name, zone));
      EXPECT_EQ(id.size(), 26u);
      EXPECT_EQ(name, "Ada Lovelace");
      EXPECT_EQ(zone, c.iana) << c.zone;
      // The migration also has to queue a refresh for the new person, with a unique key ending in
      // the person's id.
      TRY(tx.QueryRow("SELECT args FROM jobs WHERE kind = 'refresh_person' AND unique_key = ?", "refresh_person:" + id)
              .Scan(args));
      EXPECT_EQ(args, "{\"person_id\":\"" + id + "\"}");
      // Starts as true, so the check passes only if the query itself answers that both columns are
      // gone.
      bool columns = true;
      TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM pragma_table_info('owner') WHERE name IN ('name', 'time_zone'))")
              .Scan(columns));
      EXPECT_FALSE(columns);
      return {};
    }));
  }
}

}  // namespace
}  // namespace velmo::people
