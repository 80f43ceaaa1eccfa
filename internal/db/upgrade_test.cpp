/*
 * Makes SQLite databases in temporary directories with one list of migrations, migrates them again
 * with another, and checks what the upgrade applied, recorded or refused. The lists are edited
 * copies of this build's migrations, or of a small history of three, so a change to a migration's
 * SQL text stands for an earlier or later build. An upgrade that succeeds is compared with the
 * schema a new database gets from the same list, and with the digest recorded for the changed
 * migration. A refused one is compared with what the database held before. The last test splits
 * SQL texts without a database.
 */
#include "db/upgrade.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/open_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::db {
namespace {

namespace fs = std::filesystem;

using testing::MustOpen;

// Hands out the list by value, so a test can edit the SQL in its own copy while another list keeps
// the original text to compare with.
std::vector<Migration> Build() {
  auto all = Migrations();
  EXPECT_TRUE(all) << all.error().Text();
  return all.value_or(std::vector<Migration>{});
}

// A failed read is recorded as a test failure but doesn't stop the test, so the caller goes on
// with an empty text.
std::string SchemaOf(DB& d) {
  auto s = d.Schema({});
  EXPECT_TRUE(s) << s.error().Text();
  return s.value_or("");
}

// The schema a new database gets from the migrations.
std::string FreshSchema(std::span<const Migration> list) {
  // Declared before the handle, so the directory outlives it: locals are destroyed in reverse
  // order.
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  auto s = d->Migrate({}, list);
  EXPECT_TRUE(s) << s.error().Text();
  return SchemaOf(*d);
}

// The digest stored for one migration covers its whole SQL text, comments included, so tests
// compare it with Sha256 of the list's text and not with its statements.
std::string RecordedDigest(DB& d, int version) {
  std::string sha;
  auto s = d.Read({}, [&](Tx& tx) {
    return tx.QueryRow("SELECT sha256 FROM applied_migrations WHERE version = ?", version).Scan(sha);
  });
  EXPECT_TRUE(s) << s.error().Text();
  return sha;
}

// Reads one integer from the first row, whether a count, a rowid or a comparison that gives 1 when
// true. It starts at -1, so a failed query can't pass for an expected 0.
std::int64_t Count(DB& d, const std::string& sql) {
  std::int64_t n = -1;
  auto s = d.Read({}, [&](Tx& tx) { return tx.QueryRow(sql).Scan(n); });
  EXPECT_TRUE(s) << sql << ": " << s.error().Text();
  return n;
}

// Runs the SQL in a write transaction of its own and returns the error to the caller, which
// decides whether the test can go on without it.
Status Exec(DB& d, const std::string& sql) {
  return d.Write({}, [&](Tx& tx) -> Status {
    TRY(tx.Exec(sql));
    return {};
  });
}

// Walks one database through a migration that gained statements: the upgrade, a second opening
// with the same list, and the refusals once this build's shorter copy meets it again.
TEST(Upgrade, ADatabaseOfThisBuildGetsWhatALaterBuildsMigrationGained) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  ASSERT_TRUE(d->Migrate({}));
  // This row is counted again after the upgrade, to show that data in a table the gained
  // statements don't touch stays.
  ASSERT_TRUE(Exec(*d, "INSERT INTO jobs (kind, run_at, created_at) VALUES ('kept', 1, 1)"));

  // A later build filled in a reserved migration.
  auto later = Build();
  // The list is in order of version from 1, so index 4 is version 5, the one whose digest is read
  // below. The check stops the test if that place is no longer the reserved migration.
  ASSERT_EQ(later[4].Name, "reserved");
  later[4].SQL +=
      "\n-- ---- reminders ----\n"
      "CREATE TABLE reminders (\n  id INTEGER PRIMARY KEY,\n  at INTEGER NOT NULL\n) STRICT;\n"
      "CREATE INDEX reminders_at ON reminders (at);\n"
      "-- ---- end of reminders ----\n";
  std::string copy;
  // On success `copy` names the file kept of the database as it was before its schema changed; the
  // checks below want it to exist on disk.
  auto s = d->Migrate({}, later, &copy);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_NE(copy, "");
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(SchemaOf(*d), FreshSchema(later));
  EXPECT_EQ(Count(*d, "SELECT count(*) FROM reminders"), 0);
  EXPECT_EQ(Count(*d, "SELECT count(*) FROM jobs WHERE kind = 'kept'"), 1);
  EXPECT_EQ(RecordedDigest(*d, 5), upgrade::Sha256(later[4].SQL));

  // The later build opens it again as it is.
  ASSERT_TRUE(d->Migrate({}, later, &copy));
  // `copy` still held the path from the first upgrade, so this also shows that Migrate clears it
  // when nothing has to change.
  EXPECT_EQ(copy, "");

  // This build no longer matches it, and says which migration.
  auto back = d->Migrate({});
  // Seen from this build the roles are swapped: the reminders statements are among those applied,
  // but its own copy of migration 5 lacks them. Statements may be gained but not lost, so Migrate
  // refuses.
  ASSERT_FALSE(back);
  // rfind from position 0 can match at the start alone, which makes this a test of the prefix. The
  // message goes on with more of the quoted statement.
  EXPECT_EQ(back.error().Text().rfind("migration 0005_reserved: this build's copy no longer holds what the database applied "
                                      "(a statement changed or went: \"CREATE TABLE reminders (",
                                      0),
            0u)
      << back.error().Text();
  ASSERT_TRUE(d->Close());
  // OpenCurrent is given the directory and doesn't upgrade: where Migrate reports the lost
  // statement, it compares the records with this build and refuses on the difference.
  auto beside = DB::OpenCurrent({}, dir.path());
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().Text(),
            "the database applied another copy of migration 0005_reserved than this build carries, so run the server's own "
            "velmo for this");
}

// A small history: the real first migration (the settings the machinery
// needs), a table, and a column added later.
std::vector<Migration> Small() {
  // Versions stay 1, 2 and 3 after the cut, so `later[version - 1]` finds a migration in the tests
  // below. A new database gets the columns of things in the order x, size.
  auto list = Build();
  list.resize(1);
  list.push_back({2, "things", "-- Things.\nCREATE TABLE things (x INTEGER) STRICT;\n"});
  list.push_back({3, "thing_sizes", "ALTER TABLE things ADD COLUMN size INTEGER;\n"});
  return list;
}

// The order of the fields matters: members are destroyed in reverse, so the handle closes before
// the directory goes.
struct Made {
  testutil::TempDir dir;
  std::unique_ptr<DB> d;
};

// A database made from Small(), holding two things.
std::unique_ptr<Made> MakeSmall() {
  auto m = std::make_unique<Made>();
  m->d = MustOpen(m->dir / "velmo.db");
  auto list = Small();
  auto s = m->d->Migrate({}, list);
  EXPECT_TRUE(s) << s.error().Text();
  // Both rows have x = 1 on purpose: a gained unique index on x must fail on them, though a new,
  // empty table would take it.
  EXPECT_TRUE(Exec(*m->d, "INSERT INTO things (x, size) VALUES (1, 10), (1, 20)"));
  return m;
}

// Appends statements to a migration already applied and wants the old database to end with the
// same schema as a new one, with its two rows still there.
TEST(Upgrade, GainedStatementsThatAreSafeAreApplied) {
  struct Case {
    const char* what;
    int version;           // the migration that gained
    const char* gained;    // appended to it
    const char* check;     // a count that must be 1 afterwards
  };
  // The checks that compare inside the query give 1 for true: `count(*) = 2 ... WHERE kept = 7`
  // needs both old rows to have the default. The full-text setting is looked up in the table's
  // config rows, as it is data and doesn't show in the schema. The new column goes to migration 3
  // and not 2, so that it comes after size in a new database as well.
  const Case cases[] = {
      {"a new table filled by itself", 2, "CREATE TABLE kinds (k TEXT) STRICT;\nINSERT INTO kinds VALUES ('a');",
       "SELECT count(*) = 1 FROM kinds"},
      {"an index on a table the database holds", 2, "CREATE INDEX things_x ON things (x);",
       "SELECT count(*) FROM sqlite_schema WHERE name = 'things_x'"},
      {"a column added after the last one", 3, "ALTER TABLE things ADD COLUMN kept INTEGER NOT NULL DEFAULT 7;",
       "SELECT count(*) = 2 FROM things WHERE kept = 7"},
      {"a full-text table with its merge setting", 2,
       "CREATE VIRTUAL TABLE things_fts USING fts5(t, content = '', contentless_delete = 1);\n"
       "INSERT INTO things_fts (things_fts, rank) VALUES ('automerge', 0);",
       "SELECT count(*) FROM things_fts_config WHERE k = 'automerge' AND v = 0"},
      {"a trigger whose body holds semicolons", 3,
       "CREATE TABLE seen (x INTEGER) STRICT;\n"
       "CREATE TRIGGER things_seen AFTER INSERT ON things BEGIN INSERT INTO seen VALUES (new.x); SELECT 1; END;",
       "SELECT count(*) FROM sqlite_schema WHERE name = 'things_seen'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A database for each case, so that what one case gained can't help or hinder the next.
    auto m = MakeSmall();
    auto later = Small();
    // Appending leaves the applied statements in place and in order, which is what lets the rest
    // count as gained.
    later[c.version - 1].SQL += c.gained;
    std::string copy;
    auto s = m->d->Migrate({}, later, &copy);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_NE(copy, "");
    EXPECT_EQ(SchemaOf(*m->d), FreshSchema(later));
    EXPECT_EQ(Count(*m->d, c.check), 1);
    EXPECT_EQ(Count(*m->d, "SELECT count(*) FROM things"), 2);
    // The record must move to the new copy's digest; with the old one left, the next opening would
    // see the same difference again.
    EXPECT_EQ(RecordedDigest(*m->d, c.version), upgrade::Sha256(later[c.version - 1].SQL));
  }
}

// The digest differs but the statements don't, so the record is brought up to date while the
// schema stays and no copy of the database is made.
TEST(Upgrade, ACopyThatOnlyGainedCommentsIsRecordedWithoutACopy) {
  auto m = MakeSmall();
  auto later = Small();
  // The comment after STRICT follows the statement's last token, so it isn't part of the
  // statement. Between two tokens it would be, and the statement would count as changed.
  later[1].SQL = "-- Things, and what they are.\n\n  CREATE TABLE things (x INTEGER) STRICT /* kept */;\n-- ---- more later ----\n";
  std::string schema = SchemaOf(*m->d);
  // Starts with a text of its own, so that the empty result has to come from Migrate.
  std::string copy = "unset";
  ASSERT_TRUE(m->d->Migrate({}, later, &copy));
  EXPECT_EQ(copy, "");
  EXPECT_EQ(SchemaOf(*m->d), schema);
  EXPECT_EQ(RecordedDigest(*m->d, 2), upgrade::Sha256(later[1].SQL));
}

// Covers the separate points at which an upgrade is refused, and checks that the schema, the
// recorded digest and the rows are the same afterwards wherever it stopped.
TEST(Upgrade, WhatCantBeShownSafeIsRefusedAndChangesNothing) {
  struct Case {
    int version;
    std::string sql;  // the later build's copy of the migration
    std::string err;
  };
  // The statement migration 2 applied. Cases that begin with it get past the comparison with the
  // old statements, so what follows it is the thing refused.
  const std::string things = "CREATE TABLE things (x INTEGER) STRICT;\n";
  const std::string advice = ": run the build that made the database, or move it aside and start afresh";
  // The first case loses an applied statement. The next three gain one of a kind that isn't
  // allowed, and the two after them write to or read a table that already exists. The unique index
  // is allowed but fails on the two rows with x = 1, so its message is SQLite's, without the
  // advice. The last applies, but gives the columns x, size, early where a new database has x,
  // early, size, which the comparison of schemas catches.
  const Case cases[] = {
      {2, "CREATE TABLE things (x TEXT) STRICT;",
       "migration 0002_things: this build's copy no longer holds what the database applied (a statement changed or went: "
       "\"CREATE TABLE things (x INTEGER) STRICT\"), so it can't bring the database up to date" +
           advice},
      {2, things + "UPDATE things SET x = 2;",
       "migration 0002_things gained statements since the database applied it, and it would change what the database "
       "holds (\"UPDATE things SET x = 2\")" +
           advice},
      {3, "ALTER TABLE things ADD COLUMN size INTEGER; ALTER TABLE things DROP COLUMN x;",
       "migration 0003_thing_sizes gained statements since the database applied it, and it would change what the "
       "database holds (\"ALTER TABLE things DROP COLUMN x\")" +
           advice},
      {2, things + "DROP TABLE IF EXISTS jobs;",
       "migration 0002_things gained statements since the database applied it, and it would change what the database "
       "holds (\"DROP TABLE IF EXISTS jobs\")" +
           advice},
      {2, things + "INSERT INTO jobs (kind, run_at, created_at) VALUES ('k', 1, 1);",
       "migration 0002_things gained statements since the database applied it, and it would write to jobs, which the "
       "database already holds" +
           advice},
      {2, things + "CREATE TABLE copies AS SELECT x FROM things;",
       "migration 0002_things gained statements since the database applied it, and it would read things, which the "
       "database already holds" +
           advice},
      {2, things + "CREATE UNIQUE INDEX things_x ON things (x);",
       "migration 0002_things: applying what it gained since the database applied it: UNIQUE constraint failed: things.x"},
      // A new database adds this column before the one migration 3 adds.
      {2, things + "ALTER TABLE things ADD COLUMN early INTEGER;",
       "migration 0002_things gained statements since the database applied it, but with them applied the schema isn't "
       "the one a new database gets (table things differs, made by migration 0003_thing_sizes)" +
           advice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto m = MakeSmall();
    std::string schema = SchemaOf(*m->d);
    // Taken before the attempt, since some cases fail after gained statements have run, and those
    // must be undone as well.
    std::string digest = RecordedDigest(*m->d, c.version);
    auto later = Small();
    later[c.version - 1].SQL = c.sql;
    auto s = m->d->Migrate({}, later);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.err);
    EXPECT_EQ(SchemaOf(*m->d), schema);
    EXPECT_EQ(RecordedDigest(*m->d, c.version), digest);
    EXPECT_EQ(Count(*m->d, "SELECT count(*) FROM things"), 2);
    // Serves two cases: the refused INSERT must leave no row, and the refused DROP must leave the
    // table, as the query would fail and give -1 without it.
    EXPECT_EQ(Count(*m->d, "SELECT count(*) FROM jobs"), 0);
  }
}

// Without records there are no digests to compare, so the schema itself is held against what the
// migrations make before the records are written.
TEST(Upgrade, DatabasesFromBeforeTheRecordsAreCheckedOnce) {
  struct Case {
    const char* what;
    int made;           // migrations applied when it was made
    const char* since;  // what makes it unlike what this build's migrations make
    std::string err;    // empty: it opens
  };
  // The full list has 66 migrations. The database made with 30 differs from it by being behind,
  // which is no fault: the other 36 are applied and it opens. The last two have the full list but
  // lack an index or hold an extra table, and are refused by that object's name.
  const Case cases[] = {
      {"current", 66, "", ""},
      {"older", 30, "", ""},
      {"made before a migration gained an index", 66, "DROP INDEX tasks_deadline_on",
       "the database's schema isn't the one this build's migrations make (index tasks_deadline_on is missing, made by "
       "migration 0003_calendar): run the build that made the database, or move it aside and start afresh"},
      {"holding a table no migration makes", 66, "CREATE TABLE stray (x INTEGER) STRICT",
       "the database's schema isn't the one this build's migrations make (table stray is one no migration makes): run "
       "the build that made the database, or move it aside and start afresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    auto d = MustOpen(dir / "velmo.db");
    auto list = Build();
    // The first `made` migrations as a view into `list`, which has to outlive it.
    std::span<const Migration> made(list.data(), std::size_t(c.made));
    ASSERT_TRUE(d->Migrate({}, made));
    // Dropping the table of records turns the database into one from before there were any.
    ASSERT_TRUE(Exec(*d, "DROP TABLE applied_migrations"));
    if (*c.since) { ASSERT_TRUE(Exec(*d, c.since)); }
    auto s = d->Migrate({});
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      // The older database must have 66 too: a record for the 30 it was made with and for the 36
      // applied now.
      EXPECT_EQ(Count(*d, "SELECT count(*) FROM applied_migrations"), 66);
      EXPECT_EQ(RecordedDigest(*d, 1), upgrade::Sha256(list[0].SQL));
      EXPECT_EQ(SchemaOf(*d), FreshSchema(list));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
      // A refusal must not leave the table behind, or the next attempt would take the database for
      // one with records.
      EXPECT_EQ(Count(*d, "SELECT count(*) FROM sqlite_schema WHERE name = 'applied_migrations'"), 0);
    }
  }
}

// The base schema as earlier builds carried it, which searched tasks
// through a copy in memory: with a log of the tasks' search changes, and
// before that with a counter of them, in place of the full-text tables.
std::string Replaced(std::string sql, std::string_view from, std::string_view to) {
  // Replaces the first place `from` occurs. When the base schema no longer holds that text, the
  // failure names it here, which says more than the digest that would differ later.
  const auto at = sql.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) sql.replace(at, from.size(), to);
  return sql;
}

// Has to match the base schema byte for byte, blank line included, as it is searched for in that
// text.
constexpr std::string_view kTaskTables =
    "CREATE VIRTUAL TABLE tasks_fts USING fts5 (title, content = '', contentless_delete = 1, tokenize = 'unicode61 "
    "remove_diacritics 2', prefix = '2 3');\n"
    "INSERT INTO tasks_fts (tasks_fts, rank) VALUES ('automerge', 0);\n\n"
    "CREATE VIRTUAL TABLE tasks_trigrams USING fts5 (title, content = '', contentless_delete = 1, tokenize = "
    "'trigram');\n"
    "INSERT INTO tasks_trigrams (tasks_trigrams, rank) VALUES ('automerge', 0);\n";

// Rebuilds the earlier text exactly, so even the opening comment is put back to its old wording:
// the digest covers comments, and the conversion is chosen by digest.
std::string WithSearchLog(std::string sql) {
  sql = Replaced(std::move(sql),
                 "-- Tasks: task lists, tasks with their search rows, and the people, projects\n"
                 "-- and tags that task descriptions refer to. The stores of people, projects\n"
                 "-- and tags own those three tables; they are created here with the tasks\n"
                 "-- that point at them.\n",
                 "-- Tasks: task lists, tasks with the log of their search changes, and the\n"
                 "-- people, projects and tags that task descriptions refer to. The stores of\n"
                 "-- people, projects and tags own those three tables; they are created here\n"
                 "-- with the tasks that point at them.\n");
  return Replaced(
      std::move(sql), kTaskTables,
      "-- The typeahead searches the tasks' titles in memory. Every change to what\n"
      "-- it reads (a task's id, title, status, closing, days or liveness) adds a\n"
      "-- row here, so a copy in memory brings itself up to date by reading again\n"
      "-- only the tasks that changed since its version. The newest 65,536 changes\n"
      "-- are kept; a copy older than that reads every task again.\n"
      "CREATE TABLE task_search_changes (\n  version INTEGER PRIMARY KEY,\n  seq INTEGER NOT NULL\n) STRICT;\n\n"
      "CREATE TRIGGER tasks_search_insert AFTER INSERT ON tasks BEGIN\n"
      "  INSERT INTO task_search_changes (seq) VALUES (NEW.seq);\nEND;\n\n"
      "CREATE TRIGGER tasks_search_update\n"
      "AFTER UPDATE OF id, title, status, completed_at, archived_at, deadline_on, start_on, deleted_at, home_deleted "
      "ON tasks\n"
      "WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.status IS NOT NEW.status\n"
      "  OR OLD.completed_at IS NOT NEW.completed_at OR OLD.archived_at IS NOT NEW.archived_at\n"
      "  OR OLD.deadline_on IS NOT NEW.deadline_on OR OLD.start_on IS NOT NEW.start_on\n"
      "  OR OLD.deleted_at IS NOT NEW.deleted_at OR OLD.home_deleted IS NOT NEW.home_deleted\n"
      "BEGIN\n  INSERT INTO task_search_changes (seq) VALUES (NEW.seq);\nEND;\n\n"
      "CREATE TRIGGER tasks_search_delete AFTER DELETE ON tasks BEGIN\n"
      "  INSERT INTO task_search_changes (seq) VALUES (OLD.seq);\nEND;\n\n"
      "CREATE TRIGGER task_search_changes_trim AFTER INSERT ON task_search_changes WHEN NEW.version % 4096 = 0 BEGIN\n"
      "  DELETE FROM task_search_changes WHERE version <= NEW.version - 65536;\nEND;\n");
}

// Adds to the schema without taking from it: the counter's table goes in before tags, and its
// triggers before the end marker of the tasks. What was searched for is repeated in the
// replacement, so the two full-text tables stay in this copy.
std::string WithSearchCounter(std::string sql) {
  sql = Replaced(std::move(sql), "CREATE TABLE tags (\n",
                 "-- A counter that moves on with every change to what the task typeahead\n"
                 "-- reads (a task's id, title, status, closing, days or liveness), so that a\n"
                 "-- copy of the live titles kept in memory can tell that it is out of date.\n"
                 "-- A later migration that rebuilds the tasks table must create the three\n"
                 "-- triggers again.\n"
                 "CREATE TABLE search_versions (\n  name TEXT PRIMARY KEY,\n  version INTEGER NOT NULL\n) STRICT, "
                 "WITHOUT ROWID;\n\n"
                 "INSERT INTO search_versions (name, version) VALUES ('tasks', 0);\n\n"
                 "CREATE TABLE tags (\n");
  return Replaced(std::move(sql), std::string(kTaskTables) + "-- ---- end of tasks ----",
                  std::string(kTaskTables) +
                      "\nCREATE TRIGGER tasks_search_version_insert AFTER INSERT ON tasks BEGIN\n"
                      "  UPDATE search_versions SET version = version + 1 WHERE name = 'tasks';\nEND;\n\n"
                      "CREATE TRIGGER tasks_search_version_update\n"
                      "AFTER UPDATE OF id, title, status, closed_at, deadline_on, start_on, deleted_at, home_deleted ON "
                      "tasks BEGIN\n"
                      "  UPDATE search_versions SET version = version + 1 WHERE name = 'tasks';\nEND;\n\n"
                      "CREATE TRIGGER tasks_search_version_delete AFTER DELETE ON tasks BEGIN\n"
                      "  UPDATE search_versions SET version = version + 1 WHERE name = 'tasks';\nEND;\n"
                      "-- ---- end of tasks ----");
}

// A database made by such a build opens: its tasks get their search rows,
// the log or counter goes, and it ends with what a new database has.
TEST(Upgrade, ADatabaseThatSearchedTasksInMemoryGetsTheFullTextTables) {
  struct Case {
    const char* what;
    std::string (*base)(std::string);
    const char* sha256;
    const char* gone;
  };
  const Case cases[] = {
      {"a log of search changes", WithSearchLog, "b09156eb0e6f550c624ac654509d580a1e9a4d402cb6390e061552811f78e8f6",
       "task_search_changes"},
      {"a counter of search changes", WithSearchCounter,
       "d238a1c2c2b774a1a6f7ad85871323d9c503199cb5f676795948e77fd3d39292", "search_versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = Build();
    auto earlier = list;
    earlier[0].SQL = c.base(list[0].SQL);
    // Pins the rebuilt text to the digest by which such a database is recognised. With another
    // digest the upgrade would treat it as an ordinary changed migration, and the conversion
    // wouldn't be tested.
    ASSERT_EQ(upgrade::Sha256(earlier[0].SQL), c.sha256);
    testutil::TempDir dir;
    auto d = MustOpen(dir / "velmo.db");
    ASSERT_TRUE(d->Migrate({}, earlier));
    ASSERT_TRUE(Exec(*d, "INSERT INTO tasks (id, title, position, created_at, updated_at) VALUES "
                         "('01jaaaaaaaaaaaaaaaaaaaaaaa', 'Book Dentist', 1, 1, 1), "
                         "('01jbbbbbbbbbbbbbbbbbbbbbbb', 'Café crème', 2, 1, 1)"));
    // One task is deleted before the upgrade, to show that the full-text tables are filled from
    // deleted tasks too.
    ASSERT_TRUE(Exec(*d, "UPDATE tasks SET deleted_at = 5 WHERE title = 'Café crème'"));

    std::string copy;
    auto s = d->Migrate({}, list, &copy);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_NE(copy, "");  // what it was is kept beside it
    EXPECT_EQ(SchemaOf(*d), FreshSchema(list));
    EXPECT_EQ(RecordedDigest(*d, 1), upgrade::Sha256(list[0].SQL));
    // Looks for the table alone; a trigger left behind would show in the comparison of schemas
    // above.
    EXPECT_EQ(Count(*d, fmt::format("SELECT count(*) FROM sqlite_schema WHERE name = '{}'", c.gone)), 0);
    // The merge setting is a row in the full-text table's config, which the comparison of schemas
    // can't see, so it is checked separately for both tables.
    EXPECT_EQ(Count(*d, "SELECT count(*) FROM tasks_fts_config WHERE k = 'automerge' AND v = 0"), 1);
    EXPECT_EQ(Count(*d, "SELECT count(*) FROM tasks_trigrams_config WHERE k = 'automerge' AND v = 0"), 1);
    // Every task's rows, deleted ones too, keyed by seq.
    EXPECT_EQ(Count(*d, "SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH '\"dent\"*'"),
              Count(*d, "SELECT seq FROM tasks WHERE title = 'Book Dentist'"));
    // "creme" finds crème because the tokenizer removes diacritics.
    EXPECT_EQ(Count(*d, "SELECT rowid FROM tasks_fts WHERE tasks_fts MATCH '\"creme\"*'"),
              Count(*d, "SELECT seq FROM tasks WHERE title = 'Café crème'"));
    // Blanks count in trigrams. The title has no two blanks in a row and none at its end, so a
    // match shows that the indexed text is padded, which lets a search ask for the start or end of
    // a word.
    EXPECT_EQ(Count(*d, "SELECT count(*) FROM tasks_trigrams WHERE tasks_trigrams MATCH '\"  c\" AND \"me \"'"), 1);
    // Writes go on without the triggers of the copy.
    ASSERT_TRUE(Exec(*d, "UPDATE tasks SET title = 'Book dentist' WHERE title = 'Book Dentist'"));
    ASSERT_TRUE(d->Close());
    auto beside = DB::OpenCurrent({}, dir.path());
    ASSERT_TRUE(beside) << beside.error().Text();
  }
}

// A command can't write the missing records itself: it is refused until a Migrate, as a server
// does at its start, has made them.
TEST(Upgrade, CommandsBesideAServerWantItsRecords) {
  testutil::TempDir dir;
  {
    // The inner block closes the server's handle before the command opens the directory.
    auto d = MustOpen(dir / "velmo.db");
    ASSERT_TRUE(d->Migrate({}));
    ASSERT_TRUE(Exec(*d, "DROP TABLE applied_migrations"));
  }
  auto beside = DB::OpenCurrent({}, dir.path());
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error().Text(),
            "the database doesn't record the migrations it applied yet, so restart the server to update it, and then run "
            "this command again");
  {
    auto d = MustOpen(dir / "velmo.db");
    ASSERT_TRUE(d->Migrate({}));
  }
  auto again = DB::OpenCurrent({}, dir.path());
  ASSERT_TRUE(again) << again.error().Text();
}

TEST(Upgrade, StatementsAreTheTextSQLiteKeeps) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  // Semicolons and dashes inside quotes, brackets, comments or a trigger's body must not end a
  // statement or start a comment. Comments and blanks between a statement's tokens stay as
  // written, a doubled semicolon adds no empty statement, and the last statement needs none.
  const Case cases[] = {
      {"-- only a comment\n", {}},
      {"CREATE TABLE a (x INTEGER);\n\n  -- next\nCREATE  INDEX a_x\n  ON a (x) -- why\n;",
       {"CREATE TABLE a (x INTEGER)", "CREATE  INDEX a_x\n  ON a (x)"}},
      {"INSERT INTO a VALUES ('it''s; --not a comment');", {"INSERT INTO a VALUES ('it''s; --not a comment')"}},
      {"SELECT \"odd ; name\", [x;y] /* a; comment */ FROM t;;", {"SELECT \"odd ; name\", [x;y] /* a; comment */ FROM t"}},
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  UPDATE a SET x = 1;\n  SELECT 2;\nEND;\nSELECT 3",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  UPDATE a SET x = 1;\n  SELECT 2;\nEND", "SELECT 3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade::Statements(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace velmo::db
