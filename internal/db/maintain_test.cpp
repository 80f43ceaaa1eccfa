/*
 * Each test opens a fresh database in a temporary directory, migrates it and drives MergeSearch
 * and Maintain against real FTS5 tables. Exec commits every statement on its own, so a loop of
 * inserts leaves many small index segments, and MakeIndex turns automatic merging off so that work
 * is left for MergeSearch. The tests then rely on its count: above zero after such writes, and
 * zero on the next call.
 */
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "testutil/testutil.hpp"

namespace velmo::db {
namespace {

class MaintainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(d);
    db_ = std::move(*d);
    ASSERT_TRUE(db_->Migrate({}));
  }
  // Runs one statement in a write transaction of its own. A failed assertion here ends only this
  // helper, so the calling test goes on to its next line.
  void Exec(const std::string& sql) {
    auto s = db_->Write({}, [&](Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  // A contentless full-text table without automatic merging.
  void MakeIndex(const std::string& quoted) {
    Exec("CREATE VIRTUAL TABLE " + quoted + " USING fts5(body, content = '', contentless_delete = 1)");
    // Inserting into the column named after the table is how FTS5 takes settings: this stores
    // automerge = 0 and adds no row to search.
    Exec("INSERT INTO " + quoted + " (" + quoted + ", rank) VALUES ('automerge', 0)");
  }
  testutil::TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(MaintainTest, NothingToMerge) {
  auto n = db_->MergeSearch({});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  MakeIndex("sample_notes_fts");
  MakeIndex("sample_fts");
  n = db_->MergeSearch({});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  ASSERT_TRUE(db_->Maintain({}));
}

// The merge job finds every full-text table of the base schema, the
// tasks' two among them, and merges what their writes left.
TEST_F(MaintainTest, TheBaseSchemasTenTablesAreMerged) {
  std::vector<std::string> names;
  ASSERT_TRUE(db_->Read({}, [&](Tx& tx) -> Status {
    // The type 'virtual' leaves out the shadow tables in which FTS5 keeps its data, such as those
    // ending in _data, which are listed as 'shadow'.
    auto rows = TRY(tx.Query("SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'virtual' ORDER BY name"));
    std::string n;
    while (TRY(rows.Next())) {
      TRY(rows.Scan(n));
      names.push_back(n);
    }
    return {};
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"documents_content_fts", "documents_fts", "documents_trigrams", "notes_fts",
                                             "people_fts", "people_trigrams", "projects_fts", "projects_trigrams",
                                             "tasks_fts", "tasks_trigrams"}));
  for (int i = 0; i < 40; ++i) {
    Exec(fmt::format("INSERT INTO tasks_fts (rowid, title) VALUES ({}, 'task {}')", i + 1, i));
    Exec(fmt::format("INSERT INTO tasks_trigrams (rowid, title) VALUES ({}, '  task  {} ')", i + 1, i));
  }
  auto n = db_->MergeSearch({});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_GE(*n, 2);  // a pass or more on each
  n = db_->MergeSearch({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(MaintainTest, ManySmallWritesAreMergedInPasses) {
  MakeIndex("sample_notes_fts");
  for (int i = 0; i < 200; ++i)
    Exec(fmt::format("INSERT INTO sample_notes_fts (rowid, body) VALUES ({}, 'word{} other{} common')", i + 1, i, i % 7));
  auto n = db_->MergeSearch({});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_GT(*n, 0);
  n = db_->MergeSearch({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto s = db_->Maintain({});
  ASSERT_TRUE(s) << s.error().Text();
  std::int64_t hits = 0;
  // A contentless table can't give back its text, but the index still holds the row ids, so the
  // count shows that merging lost none of the 200 rows.
  ASSERT_TRUE(db_->Read({}, [&](Tx& tx) {
    return tx.QueryRow("SELECT count(*) FROM sample_notes_fts WHERE sample_notes_fts MATCH 'common'").Scan(hits);
  }));
  EXPECT_EQ(hits, 200);
}

// A round that finds nothing to merge commits nothing, and the next one,
// with nothing committed since, opens no transaction at all (it does not
// even see that its context has ended); any commit makes it look again.
TEST_F(MaintainTest, QuietRoundsWriteNothing) {
  MakeIndex("sample_notes_fts");
  for (int i = 0; i < 40; ++i) Exec(fmt::format("INSERT INTO sample_notes_fts (rowid, body) VALUES ({}, 'x{}')", i + 1, i));
  auto n = db_->MergeSearch({});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_GT(*n, 0);
  const DataVersion merged = db_->Version();
  n = db_->MergeSearch({});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  // Equal versions show that the empty round committed nothing, which a count of 0 alone would not
  // prove.
  EXPECT_TRUE(merged == db_->Version());

  auto [ended, cancel] = WithCancel(Context{});
  cancel();
  n = db_->MergeSearch(ended);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  // Exec uses its own live context, so this insert commits although `ended` is canceled. Row 100
  // lies outside the 1 to 40 inserted above.
  Exec("INSERT INTO sample_notes_fts (rowid, body) VALUES (100, 'y')");
  n = db_->MergeSearch(ended);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrCanceled()));
}

TEST_F(MaintainTest, NamesAreQuoted) {
  // The argument must already be a quoted SQL identifier. Here the table's name is odd"name, with
  // the inner quote doubled, so a statement that pasted the bare name would not parse.
  MakeIndex("\"odd\"\"name\"");
  for (int i = 0; i < 40; ++i) Exec(fmt::format("INSERT INTO \"odd\"\"name\" (rowid, body) VALUES ({}, 'x{}')", i + 1, i));
  auto n = db_->MergeSearch({});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_GT(*n, 0);
  auto s = db_->Maintain({});
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_F(MaintainTest, FailuresNameTheStep) {
  MakeIndex("sample_notes_fts");
  auto [ctx, cancel] = WithCancel(Context{});
  cancel();
  // Creating the index has just committed, so this round has to look for work and notices the
  // canceled context, unlike the quiet round in QuietRoundsWriteNothing.
  auto n = db_->MergeSearch(ctx);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrCanceled()));
  auto s = db_->Maintain(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "incremental_vacuum: context canceled");
}

}  // namespace
}  // namespace velmo::db
