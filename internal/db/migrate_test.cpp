#include <gtest/gtest.h>

#include <fstream>

#include "base/syserr.hpp"
#include "db/db.hpp"
#include "db/open_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::MustOpen;

int VersionOf(DB& d) {
  auto v = d.Version({});
  EXPECT_TRUE(v) << v.error().Text();
  return v.value_or(-1);
}

Bytes SecretOf(DB& d) {
  auto s = d.Secret({});
  EXPECT_TRUE(s) << s.error().Text();
  return s.value_or(Bytes{});
}

std::vector<Migration> First(int n) {
  auto all = Migrations();
  EXPECT_TRUE(all);
  return std::vector<Migration>(all->begin(), all->begin() + n);
}

TEST(Migrations, EmbeddedFilesRunOneToSixtySix) {
  auto all = Migrations();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 66u);
  EXPECT_EQ((*all)[0].Name, "schema");
  EXPECT_EQ((*all)[43].Name, "hidden_tips");
  EXPECT_EQ((*all)[65].Version, 66);
  EXPECT_EQ((*all)[65].Name, "owner_markdown_formatting");
}

TEST(Migrations, FileNamesAndVersionsAreChecked) {
  struct Case {
    std::vector<std::string> names;
    std::string err;  // empty: fine
  };
  const Case cases[] = {
      {{"0001_a.sql", "0002_b.sql"}, ""},
      {{"0002_b.sql", "0001_a.sql"}, ""},
      {{"0001_a.sql", "0003_c.sql"}, "migration 0003_c: versions must run 1, 2, 3\u2026 without gaps"},
      {{"0002_b.sql"}, "migration 0002_b: versions must run 1, 2, 3\u2026 without gaps"},
      {{"0001_a.sql", "0007_x.sql", "0007_y.sql"}, "migration 0007_x: versions must run 1, 2, 3\u2026 without gaps"},
      {{"0001_a.sql", "0002.sql"}, "migration 0002.sql: want NNNN_name.sql"},
      {{"abcd_a.sql"}, "migration abcd_a.sql: want NNNN_name.sql"},
      {{"0000_zero.sql"}, "migration 0000_zero.sql: want NNNN_name.sql"},
      {{"README"}, "migration README: want NNNN_name.sql"},
  };
  for (const auto& c : cases) {
    std::vector<MigrationFile> files;
    for (const auto& n : c.names) files.push_back({n, "SELECT 1;"});
    auto got = ParseMigrations(files);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->size(), c.names.size());
    } else {
      ASSERT_FALSE(got) << c.names[0];
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // Seven after six: a further repeat of 7 is the first out of place.
  std::vector<MigrationFile> files;
  for (int i = 1; i <= 7; ++i) files.push_back({fmt::format("{:04d}_m{}.sql", i, i), ""});
  files.push_back({"0007_again.sql", ""});
  auto got = ParseMigrations(files);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "migration 0007_m7: versions must run 1, 2, 3\u2026 without gaps");
}

TEST(Migrate, FreshDatabaseGetsEverythingAndNoCopy) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "data" / "velmo.db");
  std::string copy = "unset";
  auto s = d->Migrate({}, &copy);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(copy, "");
  EXPECT_EQ(VersionOf(*d), 66);
  EXPECT_EQ(SecretOf(*d).size(), 32u);
  std::int64_t clockMS = -1;
  ASSERT_TRUE(d->Read({}, [&](Tx& tx) { return tx.QueryRow("SELECT clock_ms FROM settings WHERE id = 1").Scan(clockMS); }));
  EXPECT_EQ(clockMS, 0);
  // The tables of this layer exist.
  ASSERT_TRUE(d->Write({}, [](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO jobs (kind, run_at, created_at) VALUES ('k', 1, 1)"));
    TRY(tx.Exec("INSERT INTO deletions (record_type, record_id, deleted_at) VALUES ('task', ?, 1)", tx.NewID()));
    TRY(tx.Exec("INSERT INTO hidden_tips (tip, hidden_at) VALUES ('today', 1)"));
    return {};
  }));
  Status bad = d->Write({}, [](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO hidden_tips (tip, hidden_at) VALUES ('tomorrow', 1)"));
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(Constraint(bad.error())->detail, "hidden_tips_tip");
  // Nothing beside the database but its own files.
  for (const auto& e : fs::directory_iterator(dir / "data"))
    EXPECT_EQ(e.path().filename().string().rfind("velmo.db", 0), 0u) << e.path();
  for (const auto& e : fs::directory_iterator(dir / "data"))
    EXPECT_EQ(e.path().string().find(".bak"), std::string::npos) << e.path();
}

// Migrations that queue work for the rows they find: one job per row, or one
// job when any row exists, run at once.
TEST(Migrate, DataMigrationsQueueTheirJobs) {
  const std::vector<std::string> twoDocuments = {
      "INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, created_at) VALUES "
      "('01uuuuuuuuuuuuuuuuuuuuuuu1', '" + std::string(32, 'a') + "', zeroblob(32), 'a.pdf', 'application/pdf', 1, 0), "
      "('01uuuuuuuuuuuuuuuuuuuuuuu2', '" + std::string(32, 'b') + "', zeroblob(32), 'b.pdf', 'application/pdf', 1, 0)",
      "INSERT INTO documents (id, name, sort_key, upload_id, created_at, updated_at) VALUES "
      "('01dddddddddddddddddddddd02', 'b', 'b', '01uuuuuuuuuuuuuuuuuuuuuuu2', 0, 0), "
      "('01dddddddddddddddddddddd01', 'a', 'a', '01uuuuuuuuuuuuuuuuuuuuuuu1', 0, 0)"};
  const std::string note =
      "INSERT INTO notes (id, title, edited_at, created_at, updated_at) "
      "VALUES ('01nnnnnnnnnnnnnnnnnnnnnnnn', 'N', 0, 0, 0)";
  const std::string eventLink =
      "INSERT INTO note_events (note_id, link_key, entry_id, title, all_day, start_on, linked_at) VALUES "
      "('01nnnnnnnnnnnnnnnnnnnnnnnn', 'k', '01eeeeeeeeeeeeeeeeeeeeeeee', 'Event', 1, '2026-01-01', 0)";
  struct Case {
    const char* what;
    int version;                    // the migration that queues
    std::vector<std::string> rows;  // made at the version before
    std::vector<std::string> jobs;  // kind, args and unique key
  };
  const Case cases[] = {
      {"texts of the documents", 13, twoDocuments,
       {"extract_document_text {\"document_id\":\"01dddddddddddddddddddddd02\"} "
        "extract_document_text:01dddddddddddddddddddddd02",
        "extract_document_text {\"document_id\":\"01dddddddddddddddddddddd01\"} "
        "extract_document_text:01dddddddddddddddddddddd01"}},
      {"texts without documents", 13, {}, {}},
      {"people in the documents", 43, twoDocuments, {"document_people_backfill {} document_people_backfill"}},
      {"people without documents", 43, {}, {}},
      {"kinds of notes linked to events", 55, {note, eventLink}, {"type_notes_from_events {} type_notes_from_events"}},
      {"kinds without linked notes", 55, {note}, {}},
  };
  auto all = Migrations();
  ASSERT_TRUE(all) << all.error().Text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    auto d = MustOpen(dir / "velmo.db");
    d->BeforeMigrate = [](const Context&) -> Result<std::string> { return std::string(); };
    ASSERT_TRUE(d->Migrate({}, std::span<const Migration>(*all).first(std::size_t(c.version - 1))));
    ASSERT_TRUE(d->Write({}, [&](Tx& tx) -> Status {
      for (const auto& sql : c.rows) TRY(tx.Exec(sql));
      TRY(tx.Exec("DELETE FROM jobs"));
      return {};
    }));
    auto before = Millis(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    ASSERT_TRUE(d->Migrate({}, std::span<const Migration>(*all).first(std::size_t(c.version))));
    auto after = Millis(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    std::vector<std::string> jobs;
    ASSERT_TRUE(d->Read({}, [&](Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT kind, args, unique_key, state, run_at, created_at FROM jobs ORDER BY id"));
      while (TRY(rows.Next())) {
        std::string kind, args, key, state;
        std::int64_t runAt = 0, createdAt = 0;
        TRY(rows.Scan(kind, args, key, state, runAt, createdAt));
        EXPECT_EQ(state, "ready");
        EXPECT_EQ(runAt, createdAt);
        EXPECT_GE(runAt, before);
        EXPECT_LE(runAt, after);
        jobs.push_back(kind + " " + args + " " + key);
      }
      return {};
    }));
    EXPECT_EQ(jobs, c.jobs);
  }
}

TEST(Migrate, CurrentDatabaseMigratesNothing) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  ASSERT_TRUE(d->Migrate({}));
  Bytes secret = SecretOf(*d);
  bool hook = false;
  d->BeforeMigrate = [&](const Context&) -> Result<std::string> {
    hook = true;
    return std::string("x");
  };
  std::string copy = "unset";
  ASSERT_TRUE(d->Migrate({}, &copy));
  EXPECT_EQ(copy, "");
  EXPECT_FALSE(hook);
  EXPECT_EQ(SecretOf(*d), secret);
}

TEST(Migrate, OlderDatabaseGetsACopyBesideItAndOldCopiesArePruned) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  auto clock = std::make_shared<clock::Fake>();
  d->SetClock(clock);
  auto first30 = First(30);
  ASSERT_TRUE(d->Migrate({}, first30));
  ASSERT_EQ(VersionOf(*d), 30);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  // Six older copies, and files that only look like copies.
  for (int i = 1; i <= 6; ++i) std::ofstream(dir / fmt::format("velmo.db.v{}-{}.bak", 20 + i, secs - 100 + i));
  std::ofstream(dir / "velmo.db.vX-1.bak");
  std::ofstream(dir / "other.db.v1-1.bak");
  fs::create_directory(dir / "velmo.db.v1-2.bak");

  std::string copy;
  auto s = d->Migrate({}, &copy);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(VersionOf(*d), 66);
  std::string want = (dir / fmt::format("velmo.db.v30-{}.bak", secs)).string();
  EXPECT_EQ(copy, want);
  EXPECT_TRUE(fs::exists(want));
  for (int i = 1; i <= 6; ++i)
    EXPECT_EQ(fs::exists(dir / fmt::format("velmo.db.v{}-{}.bak", 20 + i, secs - 100 + i)), i > 2) << i;
  EXPECT_TRUE(fs::exists(dir / "velmo.db.vX-1.bak"));
  EXPECT_TRUE(fs::exists(dir / "other.db.v1-1.bak"));
  EXPECT_TRUE(fs::exists(dir / "velmo.db.v1-2.bak"));

  // The copy is the database as it was.
  auto old = MustOpen(want);
  EXPECT_EQ(VersionOf(*old), 30);
}

TEST(Migrate, HookReplacesTheCopyAndItsFailureStopsEverything) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  auto first10 = First(10);
  ASSERT_TRUE(d->Migrate({}, first10));
  static const Error kFull = Error::New("disk full");
  d->BeforeMigrate = [](const Context&) -> Result<std::string> { return Fail(kFull); };
  std::string copy;
  auto s = d->Migrate({}, &copy);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "backing up before migrating: disk full");
  EXPECT_TRUE(s.error().Is(kFull));
  EXPECT_EQ(VersionOf(*d), 10);

  d->BeforeMigrate = [](const Context&) -> Result<std::string> { return std::string("/backups/snap"); };
  ASSERT_TRUE(d->Migrate({}, &copy));
  EXPECT_EQ(copy, "/backups/snap");
  EXPECT_EQ(VersionOf(*d), 66);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".bak"), std::string::npos) << e.path();
}

TEST(Migrate, FailedMigrationIsRolledBackWhole) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  auto list = First(1);
  list.push_back({2, "things", "CREATE TABLE things (x INTEGER) STRICT;"});
  list.push_back({3, "broken", "INSERT INTO things VALUES (1);\nCREATE TABLE more (y INTEGER) STRICT;\nINSERT INTO nowhere VALUES (1);"});
  std::string copy = "unset";
  auto s = d->Migrate({}, list, &copy);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "migration 0003_broken: no such table: nowhere");
  EXPECT_EQ(copy, "");
  EXPECT_EQ(VersionOf(*d), 2);
  std::int64_t n = -1, tables = -1;
  ASSERT_TRUE(d->Read({}, [&](Tx& tx) -> Status {
    TRY(tx.QueryRow("SELECT count(*) FROM things").Scan(n));
    return tx.QueryRow("SELECT count(*) FROM sqlite_schema WHERE name = 'more'").Scan(tables);
  }));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(tables, 0);
}

TEST(Migrate, RebuildingAParentKeepsItsChildren) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  auto list = First(1);
  list.push_back({2, "members",
                  "CREATE TABLE members (id TEXT PRIMARY KEY, name TEXT) STRICT;\n"
                  "CREATE TABLE member_phones (person_id TEXT NOT NULL REFERENCES members (id) ON DELETE CASCADE, n TEXT) STRICT;\n"
                  "INSERT INTO members VALUES ('p1', 'Ada');\n"
                  "INSERT INTO member_phones VALUES ('p1', '123');"});
  // A constraint change rebuilds the table: make, copy, drop, rename.
  list.push_back({3, "members_names",
                  "CREATE TABLE members_new (id TEXT PRIMARY KEY, name TEXT NOT NULL CHECK (length(name) > 0)) STRICT;\n"
                  "INSERT INTO members_new SELECT id, name FROM members;\n"
                  "DROP TABLE members;\n"
                  "ALTER TABLE members_new RENAME TO members;"});
  auto s = d->Migrate({}, list);
  ASSERT_TRUE(s) << s.error().Text();
  std::int64_t member_phones = -1;
  ASSERT_TRUE(d->Read({}, [&](Tx& tx) { return tx.QueryRow("SELECT count(*) FROM member_phones").Scan(member_phones); }));
  EXPECT_EQ(member_phones, 1);
  // Foreign keys are on again for ordinary work.
  Status bad = d->Write({}, [](Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO member_phones VALUES ('nobody', '1')"));
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(Constraint(bad.error())->kind, "FOREIGN KEY");
}

TEST(Migrate, MigrationLeavingDanglingReferencesFails) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  auto list = First(1);
  list.push_back({2, "members",
                  "CREATE TABLE members (id TEXT PRIMARY KEY) STRICT;\n"
                  "CREATE TABLE member_phones (person_id TEXT NOT NULL REFERENCES members (id), n TEXT) STRICT;\n"
                  "INSERT INTO member_phones VALUES ('ghost', '1');"});
  auto s = d->Migrate({}, list);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "migration 0002_members: foreign key check failed: a row of member_phones (rowid 1) refers to a missing row of members");
  EXPECT_EQ(VersionOf(*d), 1);
}

TEST(Migrate, RefusesDatabasesItCannotCarry) {
  struct Case {
    const char* setup;
    const char* err;
  };
  const Case cases[] = {
      {"PRAGMA user_version = 69", "the database is at version 69, newer than this build (66)"},
      {"CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT); PRAGMA user_version = 12",
       "the database predates ULID ids and can't be migrated: move it aside and start afresh (bin/setup --reset in a "
       "checkout)"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    auto d = MustOpen(dir / "velmo.db");
    ASSERT_TRUE(d->Write({}, [&](Tx& tx) -> Status {
      TRY(tx.Exec(c.setup));
      return {};
    }));
    auto s = d->Migrate({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.err);
  }
}

TEST(OpenCurrent, WantsTheCurrentSchema) {
  testutil::TempDir dir;
  auto missing = DB::OpenCurrent({}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir / "velmo.db"));
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);

  {
    auto d = MustOpen(dir / "velmo.db");
    auto first20 = First(20);
    ASSERT_TRUE(d->Migrate({}, first20));
  }
  auto older = DB::OpenCurrent({}, dir.path());
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Text(),
            "the database is at version 20, older than this version of Velmo (66), so restart the server to update it, and "
            "then run this command again");
  {
    auto d = MustOpen(dir / "velmo.db");
    ASSERT_TRUE(d->Migrate({}));
    ASSERT_TRUE(d->Write({}, [](Tx& tx) -> Status {
      TRY(tx.Exec("PRAGMA user_version = 70"));
      return {};
    }));
  }
  auto newer = DB::OpenCurrent({}, dir.path());
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Text(),
            "the database is at version 70, newer than this build (66), so run the server's own velmo for this");
}

TEST(Schema, PrintsTheSchemaInOrder) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  auto list = First(65);
  list.push_back({66, "search",
                  "CREATE VIRTUAL TABLE sample_notes_fts USING fts5(body, content = '', contentless_delete = 1);\n"
                  "INSERT INTO sample_notes_fts (sample_notes_fts, rank) VALUES ('automerge', 0);\n"
                  "CREATE TRIGGER jobs_touch AFTER UPDATE ON jobs BEGIN SELECT 1; END;"});
  ASSERT_TRUE(d->Migrate({}, list));
  auto s = d->Schema({});
  ASSERT_TRUE(s) << s.error().Text();
  const std::string& text = *s;
  EXPECT_EQ(text.substr(0, text.find('\n')), "-- Generated from the migrations: do not edit.");
  EXPECT_NE(text.find("\nPRAGMA user_version = 66;\n\nCREATE TABLE "), std::string::npos) << text;
  std::vector<std::string> order = {"CREATE TABLE deletions",           "CREATE TABLE hidden_tips",
                                    "CREATE TABLE jobs",                "CREATE VIRTUAL TABLE sample_notes_fts",
                                    "CREATE TABLE settings",            "CREATE INDEX deletions_deleted_at_id",
                                    "CREATE UNIQUE INDEX deletions_record", "CREATE INDEX jobs_state_run_at",
                                    "CREATE UNIQUE INDEX jobs_unique_key_ready", "CREATE TRIGGER jobs_touch"};
  std::size_t at = 0;
  for (const auto& o : order) {
    auto found = text.find("\n" + o, at);
    ASSERT_NE(found, std::string::npos) << o << "\n" << text;
    at = found;
  }
  EXPECT_EQ(text.find("sample_notes_fts_data"), std::string::npos);
  EXPECT_EQ(text.find("sqlite_"), std::string::npos);
  // Triggers come last.
  EXPECT_TRUE(text.ends_with("END;\n")) << text;
}

TEST(CopyTo, WritesAConsistentCopy) {
  testutil::TempDir dir;
  auto d = MustOpen(dir / "velmo.db");
  ASSERT_TRUE(d->Migrate({}));
  ASSERT_TRUE(d->CopyTo({}, dir / "copy.db"));
  auto c = MustOpen(dir / "copy.db");
  EXPECT_EQ(VersionOf(*c), 66);
  EXPECT_EQ(SecretOf(*c), SecretOf(*d));
  ASSERT_TRUE(d->Checkpoint({}));
}

}  // namespace
}  // namespace velmo::db
