// The starter categories of a new database and their later removal.
#include <gtest/gtest.h>

#include "categories/fixture_test.hpp"

namespace velmo::categories {
namespace {

using testing::kStart;

// Opens a database without migrating it, so that a test can stop at a version, put rows in and
// then go on with the rest. CategoriesTest can't serve here, as its set-up deletes the starters.
class StartersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    db_->SetClock(std::make_shared<clock::Fake>(db::Time(kStart)));
    // Nothing has to happen before a migration here, so the hook just succeeds with an empty
    // string.
    db_->BeforeMigrate = [](const Context&) -> Result<std::string> { return std::string(); };
    all_ = testing::Migrations();
  }
  // Brings the schema to `version` (all of it when 0).
  void migrate(int version = 0) {
    std::span<const db::Migration> ms(all_);
    // A count from the front of the list: 34 means the first 34 entries, and it must not exceed
    // the list's size. A later call hands over the earlier entries again with the new ones behind
    // them.
    if (version) ms = ms.first(std::size_t(version));
    auto st = db_->Migrate(ctx_, ms);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void exec(const std::string& sql) {
    auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
    ASSERT_TRUE(st) << sql << ": " << st.error().Text();
  }
  template <class T>
  T one(const std::string& sql) {
    T v{};
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status { return tx.QueryRow(sql).Scan(v); });
    // The ASSERT macros need a void function, so a failed read is only noted here and the caller
    // gets T's default value.
    EXPECT_TRUE(st) << sql << ": " << st.error().Text();
    return v;
  }
  std::string names() {
    // The inner query puts the rows in order before they are joined, and coalesce turns the null
    // of an empty table into "".
    return one<std::string>(
        "SELECT coalesce(group_concat(name, ','), '') FROM (SELECT name FROM categories ORDER BY position)");
  }
  void owner() {
    exec("INSERT INTO owner (id, username, created_at, updated_at) VALUES (1, 'owner', 0, 0)");
  }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::vector<db::Migration> all_;
};

TEST_F(StartersTest, ANewDatabaseGetsSixStartersWithIdsOfTheirTime) {
  // Migration 34 adds the starters; going through the whole list would take the unused ones away
  // again.
  migrate(34);
  EXPECT_EQ(names(), "Personal,Work,Ideas,Meetings,Journal,Reference");
  EXPECT_EQ(one<std::string>("SELECT group_concat(color || ' ' || icon || ' ' || name_key, ',') FROM "
                             "(SELECT * FROM categories ORDER BY position)"),
            "rose house personal,blue briefcase work,amber lightbulb ideas,violet users meetings,"
            "emerald book-open journal,slate bookmark reference");
  auto at = one<std::int64_t>("SELECT min(created_at) FROM categories");
  // The machine's time: the database clock starts with the first write after.
  auto machine = db::Millis(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
  EXPECT_LE(at, machine);
  // A minute of slack covers the time between the migration and this reading.
  EXPECT_GE(at, machine - 60000);
  // After the ten time characters come sixteen hex digits. The GLOB pattern matches when some
  // other character occurs, so NOT GLOB demands that there is none.
  EXPECT_EQ(one<std::int64_t>(fmt::format("SELECT count(*) FROM categories WHERE created_at = {} AND updated_at = "
                                          "created_at AND length(id) = 26 AND substr(id, 11) NOT GLOB '*[^0-9a-f]*'",
                                          at)),
            6);
  // The first ten characters spell the time, five bits each.
  const std::string_view alphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  std::string prefix;
  // The first character takes bits 45 to 49 and the last, at i = 9, bits 0 to 4.
  for (int i = 0; i < 10; ++i) prefix += alphabet[std::size_t((at >> (45 - 5 * i)) & 31)];
  EXPECT_EQ(one<std::int64_t>("SELECT count(DISTINCT substr(id, 1, 10)) FROM categories"), 1);
  EXPECT_EQ(one<std::string>("SELECT substr(id, 1, 10) FROM categories LIMIT 1"), prefix);
  EXPECT_EQ(one<std::int64_t>("SELECT count(DISTINCT id) FROM categories"), 6);
}

TEST_F(StartersTest, ADatabaseWithNotesGetsNone) {
  migrate(33);
  // The note is there before migration 34 runs, which then adds no starters.
  exec("INSERT INTO notes (id, title, edited_at, created_at, updated_at) VALUES ('01nnnnnnnnnnnnnnnnnnnnnnnn', 'Note', 0, 0, 0)");
  migrate(34);
  EXPECT_EQ(names(), "");
}

TEST_F(StartersTest, UnusedStartersGoAgain) {
  // Without an owner nobody has seen them: no tombstones.
  migrate();
  // Personal and Work stay even though nothing changed them; the other four go.
  EXPECT_EQ(names(), "Personal,Work");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions"), 0);
}

TEST_F(StartersTest, RemovalsLeaveTombstonesWhenAnOwnerExists) {
  // At 54 all six starters are still there, so the changes below are in place when the removal
  // runs.
  migrate(54);
  owner();
  // Changed ones stay: a rename, a new colour, a touch.
  exec("UPDATE categories SET name = 'Thoughts', name_key = 'thoughts' WHERE name = 'Ideas'");
  exec("UPDATE categories SET color = 'red' WHERE name = 'Meetings'");
  exec("UPDATE categories SET updated_at = updated_at + 1 WHERE name = 'Journal'");
  auto clock = one<std::int64_t>("SELECT clock_ms FROM settings");
  // This tombstone lies 500 ms ahead of the stored clock, and the removal must be later than both.
  // With a clock of 1000 the task has 1500, the category needs at least 1501, and clock_ms must
  // have moved up to it.
  exec("INSERT INTO deletions (record_type, record_id, deleted_at) VALUES ('task', '01tttttttttttttttttttttttt', " +
       std::to_string(clock + 500) + ")");
  migrate();
  EXPECT_EQ(names(), "Personal,Work,Thoughts,Meetings,Journal");
  // Reference is the one removable starter left untouched, hence a single tombstone.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'category'"), 1);
  auto at = one<std::int64_t>("SELECT deleted_at FROM deletions WHERE record_type = 'category'");
  EXPECT_GE(at, clock + 501);
  EXPECT_GE(one<std::int64_t>("SELECT clock_ms FROM settings"), at);
}

TEST_F(StartersTest, NoRemovalOnceANoteExists) {
  migrate(54);
  owner();
  exec("INSERT INTO notes (id, title, edited_at, created_at, updated_at) VALUES ('01nnnnnnnnnnnnnnnnnnnnnnnn', 'Note', 0, 0, 0)");
  // The starters are unchanged and an owner exists, so the note alone is what keeps all six.
  migrate();
  EXPECT_EQ(names(), "Personal,Work,Ideas,Meetings,Journal,Reference");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions"), 0);
}

}  // namespace
}  // namespace velmo::categories
