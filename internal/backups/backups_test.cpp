/*
 * Exercises snapshots, retention, restores, migration backups and the backup API on real files and
 * SQLite databases in temporary folders. Most tests make snapshots through one fixture whose fake
 * clock decides their ids and order, then look at the store through List, Verify or the files
 * themselves. Restore tests close the database, apply the staged request and open the result
 * again. ServiceTest adds the service and its handlers on top of the same fixture and calls the
 * handlers directly, without a router.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api/recorder_test.hpp"
#include "backups/backups.hpp"
#include "backups/handlers.hpp"
#include "backups/internal.hpp"
#include "backups/service.hpp"
#include "base/syserr.hpp"
#include "clock/clock.hpp"
#include "db/db.hpp"
#include "jobs/jobs.hpp"
#include "testutil/testutil.hpp"

namespace velmo::backups {
namespace {

using namespace std::chrono_literals;

// 2027-03-10 12:00:00 UTC.
constexpr std::int64_t kStart = 1804680000000;

// Creates the parent folders and replaces what the file held. The stream is a temporary, so the
// content is flushed and closed before the function returns.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A file that can't be read gives "<missing>" instead of stopping the test, so a failed comparison
// shows what happened.
std::string readAll(const fs::path& p) { return ReadFile(p).value_or("<missing>"); }

std::vector<std::string> ids(const std::vector<Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

// A data folder "data" with a migrated database on a fake clock, and a
// backup folder "backups", both inside one temporary folder.
class BackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(data() / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    // The clock is set before Migrate, so times taken from the database come from the fake one
    // from then on. It moves only when a test advances it.
    clock_ = std::make_shared<clock::Fake>(db::Time(kStart));
    db_->SetClock(clock_);
    auto st = db_->Migrate(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    // The backup folder is a sibling of the data folder, not inside it. Because it is given here,
    // it also counts as set by the server, which the settings tests build on.
    env_ = Env{data().string(), (root_.path() / "backups").string(), false, "1.2.3"};
  }

  fs::path data() const { return root_.path() / "data"; }
  // Asks the open database for the store's path on each call. A test that closes and resets db_
  // must take the path first, which is why several keep a storeDir.
  Store store() {
    auto dir = StoreFor(ctx_, *db_, env_.Dir);
    EXPECT_TRUE(dir) << dir.error().Text();
    return Store{dir.value_or("")};
  }
  // With keep at 0 nothing is pruned, so earlier snapshots stay until a test passes a limit.
  // Passing data() lets pruning see a staged restore. The time comes from the fake clock: two
  // calls without an advance fall in the same second.
  Snapshot make(std::string_view reason, int keep = 0) {
    auto s = store().Create(ctx_, *db_, Made{std::string(reason), "1.2.3", db_->Now(), data()}, keep);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(Snapshot{});
  }
  int keepSetting() {
    std::int64_t keep = 0;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto got = TRY(ReadSettings(tx));
      keep = got.Keep;
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return int(keep);
  }
  Status setKeep(int keep) {
    // Reads and saves in one transaction and changes one field, so the other settings keep their
    // values.
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      Settings s = TRY(ReadSettings(tx));
      s.Keep = keep;
      return SaveSettings(tx, s);
    });
  }

  // Members are destroyed in reverse order, so the database goes before the folder that holds its
  // file.
  testutil::TempDir root_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  Env env_;
};

// The refused names each break one part of the pattern: an unknown reason, a suffix of four
// digits, an empty suffix, a missing time, a date of seven digits, and trailing letters after the
// reason or the number.
TEST(IDs, Pattern) {
  struct Case {
    std::string name;
    bool id;
  } cases[] = {
      {"20261215-031500-manual", true},
      {"20261215-031500-before_update", true},
      {"20261215-031500-before_restore-2", true},
      {"20261215-031500-scheduled-999", true},
      {"20261215-031500-weekly", false},
      {"20261215-031500-manual-1000", false},
      {"20261215-031500-manual-", false},
      {"20261215-manual", false},
      {"2026121-031500-manual", false},
      {"20261215-031500-manualx", false},
      {"20261215-031500-manual-2x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsID(c.name), c.id) << c.name;
}

TEST(Bytes, Words) {
  struct Case {
    std::int64_t n;
    std::string text;
  } cases[] = {{0, "0 bytes"},         {999, "999 bytes"},        {1000, "1.0 kB"},
               {1500, "1.5 kB"},       {999999, "1000.0 kB"},     {2500000, "2.5 MB"},
               {3'000'000'000, "3.0 GB"}, {INT64_MAX, "9.2 EB"}};
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.n), c.text) << c.n;
}

// A path is judged by where it ends up. "a/../../x" goes one folder in and two out, so it leaves
// the pool, and "a/.." comes back to the pool folder itself, which is no file.
TEST(Paths, PoolPathsStayInsideThePool) {
  Store s{"/store"};
  EXPECT_EQ(s.FilePath("ab/cd.jpg"), fs::path("/store/files/ab/cd.jpg"));
  for (std::string bad : {"../x", "a/../../x", "/etc/passwd", "", "a/.."})
    EXPECT_EQ(s.FilePath(bad), fs::path("/store/files/invalid")) << bad;
}

TEST_F(BackupsTest, SnapshotWithoutFilesListsItsDatabase) {
  Snapshot s = make(kManual);
  EXPECT_EQ(s.ID, "20270310-120000-manual");
  EXPECT_TRUE(s.Files.empty());
  std::string manifest = readAll(s.Dir / "manifest.json");
  EXPECT_NE(manifest.find("\"created_at\": \"2027-03-10T12:00:00Z\""), std::string::npos) << manifest;
  // The empty list is written as [] and closes the manifest, so the match runs up to the final
  // brace and line break.
  EXPECT_NE(manifest.find("\"files\": []\n}\n"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("\"path\""), std::string::npos) << "the database entry has no path";
  EXPECT_TRUE(store().Verify(s));
  // The snapshot is built in this folder and renamed into place, so a finished one leaves nothing
  // here.
  EXPECT_FALSE(fs::exists(store().Dir / ".incomplete"));
}

TEST_F(BackupsTest, SameSecondGetsANumberedID) {
  Snapshot a = make(kManual);
  // 300 ms stays within 12:00:00, so the second snapshot wants the name the first one took and
  // gets "-2". The manifest keeps the fraction that the id drops.
  clock_->Advance(300ms);
  Snapshot b = make(kManual);
  EXPECT_EQ(a.ID, "20270310-120000-manual");
  EXPECT_EQ(b.ID, "20270310-120000-manual-2");
  std::string manifest = readAll(b.Dir / "manifest.json");
  EXPECT_NE(manifest.find("\"created_at\": \"2027-03-10T12:00:00.3Z\""), std::string::npos) << manifest;
  auto list = store().List();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{b.ID, a.ID}));
}

TEST_F(BackupsTest, FilesArePooledOnce) {
  writeFile(data() / "files" / "ab" / "one.bin", "first");
  writeFile(data() / "files" / "two.bin", "second!");
  Snapshot a = make(kManual);
  // Files come in byte order of their paths, so "ab/one.bin" precedes "two.bin", and the indexes
  // below are fixed.
  ASSERT_EQ(a.Files.size(), 2u);
  EXPECT_EQ(a.Files[0].Path, "ab/one.bin");
  EXPECT_EQ(a.Files[0].Size, 5);
  EXPECT_EQ(a.Files[1].Path, "two.bin");
  EXPECT_EQ(readAll(store().FilePath("ab/one.bin")), "first");

  // A pool file is never copied again: changed data of the same path stays as it was pooled.
  writeFile(data() / "files" / "ab" / "one.bin", "FIRST");
  clock_->Advance(2s);
  Snapshot b = make(kManual);
  EXPECT_EQ(readAll(store().FilePath("ab/one.bin")), "first");
  EXPECT_TRUE(store().Verify(b)) << "pool files are checked by size alone";
}

TEST_F(BackupsTest, VerifyFindsAChangedDatabaseAndMissingFile) {
  writeFile(data() / "files" / "f.bin", "abc");
  Snapshot s = make(kManual);
  {
    // The stream opens for both reading and writing so the file isn't truncated, and the inner
    // block closes it before Verify reads. Offset 100 is just past SQLite's file header. One byte
    // is overwritten, so the size stays equal and the digest has to find the change.
    std::fstream f(s.Dir / "velmo.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  auto st = store().Verify(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "backup " + s.ID + ": its database has changed since it was made");

  // Another reason in the same second gives another id without a number. This snapshot's database
  // is intact, so Verify gets past it and reports the pool file removed below.
  Snapshot t = make(kScheduled);
  fs::remove(store().FilePath("f.bin"));
  st = store().Verify(t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("backup " + t.ID + ": file f.bin: ")) << st.error().Text();
  EXPECT_EQ(ErrnoOf(st.error()), ENOENT);
}

// A snapshot's database counts only when SQLite reads it as sound.
TEST_F(BackupsTest, ADatabaseCopyIsCheckedWhole) {
  Snapshot snap = make(kManual);
  fs::path good = snap.Dir / "velmo.db";
  EXPECT_TRUE(CheckIntegrity(good));

  std::string bytes = readAll(good);
  // The damage is written at offset 8192, the start of the third 4096-byte page, so the file must
  // be longer than three pages for it to land inside. A smaller file would make this test check
  // something else.
  ASSERT_GT(bytes.size(), 3 * 4096u);
  std::string damaged = bytes;
  damaged.replace(2 * 4096, 16, std::string(16, '\xff'));  // the header of a b-tree page
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {{"a damaged page", damaged}, {"no database at all", "not a database, just text\n"}};
  for (const auto& c : cases) {
    fs::path copy = root_.path() / "copy.db";
    writeFile(copy, c.content);
    auto st = CheckIntegrity(copy);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Text().starts_with("the copy ")) << st.error().Text();
  }
}

// List passes over anything that isn't a proper snapshot instead of failing, so one odd folder
// doesn't hide the good ones. Get is asked for one folder by name and reports why it can't be
// read.
TEST_F(BackupsTest, ListSkipsWhatIsNoSnapshot) {
  Store s = store();
  auto empty = s.List();
  ASSERT_TRUE(empty) << "a store without snapshots lists as empty";
  EXPECT_TRUE(empty->empty());

  Snapshot kept = make(kManual);
  auto copy = [&](const std::string& name, std::string manifest) {
    fs::create_directories(s.Dir / "snapshots" / name);
    writeFile(s.Dir / "snapshots" / name / "manifest.json", manifest);
  };
  std::string text = readAll(kept.Dir / "manifest.json");
  // Another id inside, a reason that isn't one, a long suffix, and format 2.
  copy("20270310-120000-scheduled", text);
  copy("20270310-120000-weekly", text);
  copy("20270310-120000-manual-1000", text);
  std::string v2 = text;
  // The text replaced is 11 characters long, the key with its value 1. The id is then changed to
  // match the new folder name, so the format is the one thing left for List to refuse.
  v2.replace(v2.find("\"format\": 1"), 11, "\"format\": 2");
  v2.replace(v2.find(kept.ID), kept.ID.size(), "20270310-120001-manual");
  copy("20270310-120001-manual", v2);

  auto list = s.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{kept.ID}));

  // This folder holds a copy of the kept manifest. List drops it because folder and manifest
  // disagree, while Get returns it with the id written inside, so a caller can't assume the two
  // ids are equal.
  auto other = s.Get("20270310-120000-scheduled");
  ASSERT_TRUE(other) << "Get doesn't compare the manifest's id";
  EXPECT_EQ(other->ID, kept.ID);
  auto newer = s.Get("20270310-120001-manual");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Text(), "backup format 2 isn't one this version reads");
  // A name that isn't an id is answered like a missing snapshot, so callers handle both in the
  // same way.
  auto bad = s.Get("../../etc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrnoOf(bad.error()), ENOENT);
}

TEST_F(BackupsTest, CheckRefusesANewerSchemaBeforeReadingFiles) {
  Snapshot s = make(kManual);
  // With the database file gone, Verify would fail on it. Getting a NewerError instead shows that
  // the schema is compared first. The schema is changed in the struct alone, as Check takes it
  // from there and not from the manifest on disk.
  fs::remove(s.Dir / "velmo.db");
  s.Schema = 1000;
  auto st = store().Check(s);
  ASSERT_FALSE(st);
  auto* newer = st.error().As<NewerError>();
  ASSERT_NE(newer, nullptr) << st.error().Text();
  EXPECT_EQ(newer->Schema, 1000);
  EXPECT_EQ(st.error().Text(), fmt::format("this backup's database (schema 1000) is newer than this version reads "
                                           "({}): update Velmo first",
                                           newer->Latest));
}

// The snapshots are an hour apart, from 12:00 to 16:00, and only the last call prunes. Keeping two
// leaves the manual one of 16:00 and the scheduled one of 15:00. The update snapshot of 14:00
// stays as the newest of its kind, while those of 12:00 and 13:00 go.
TEST_F(BackupsTest, RetentionKeepsTheNewestAndTheLatestOfEachSafetyKind) {
  writeFile(data() / "files" / "old.bin", "old");
  Snapshot u1 = make(kBeforeUpdate);
  clock_->Advance(1h);
  Snapshot s1 = make(kScheduled);
  // Removed before the third snapshot, so the first two are the only ones that list old.bin. Once
  // they are pruned, the pool sweep may delete it.
  fs::remove(data() / "files" / "old.bin");
  writeFile(data() / "files" / "new.bin", "new");
  clock_->Advance(1h);
  Snapshot u2 = make(kBeforeUpdate);
  clock_->Advance(1h);
  Snapshot s2 = make(kScheduled);
  clock_->Advance(1h);
  Snapshot m = make(kManual, 2);

  auto list = store().List();
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{m.ID, s2.ID, u2.ID}));
  EXPECT_FALSE(fs::exists(store().FilePath("old.bin"))) << "only the pruned snapshots used it";
  EXPECT_TRUE(fs::exists(store().FilePath("new.bin")));
  (void)u1;
  (void)s1;
}

TEST_F(BackupsTest, PruningSparesAStagedRestoreAndStopsAtABrokenFolder) {
  writeFile(data() / "files" / "a.bin", "a");
  Snapshot oldest = make(kManual);
  clock_->Advance(1h);
  Snapshot middle = make(kManual);
  // The request names the oldest snapshot. With keep at 1, the next call would otherwise prune
  // both earlier ones; it removes the middle one and leaves two.
  ASSERT_TRUE(WritePending(data(), store().Dir.string(), oldest.ID, false));
  clock_->Advance(1h);
  make(kManual, 1);
  auto list = store().List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(fs::exists(oldest.Dir)) << "the staged restore's snapshot stays";
  EXPECT_FALSE(fs::exists(middle.Dir));

  // A request naming the store by other text protects nothing.
  ASSERT_TRUE(WritePending(data(), store().Dir.string() + "/", oldest.ID, false));
  // The name is a valid id but there is no manifest, so nobody can tell which pool files it needs.
  // Deleting a.bin could break it, so the sweep leaves the pool alone even though the one readable
  // snapshot left doesn't list that file.
  fs::create_directories(store().Dir / "snapshots" / "20270101-000000-manual");  // no manifest
  fs::remove(data() / "files" / "a.bin");
  clock_->Advance(1h);
  make(kManual, 1);
  EXPECT_FALSE(fs::exists(oldest.Dir));
  EXPECT_TRUE(fs::exists(store().FilePath("a.bin"))) << "a folder that isn't a snapshot stops the pool sweep";
}

TEST_F(BackupsTest, TheStoreLockRefusesASecondBackup) {
  Store s = store();
  // No snapshot has been made yet, so the store's folder has to exist before the lock file can be
  // created in it.
  fs::create_directories(s.Dir);
  // The lock lasts as long as this object, here to the end of the test. It also refuses a second
  // backup from the same process, so the process named in the error is the test's own.
  auto held = LockStore(s);
  ASSERT_TRUE(held) << held.error().Text();
  auto second = s.Create(ctx_, *db_, Made{std::string(kManual), "1.2.3", db_->Now(), {}}, 0);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrBackupRunning()));
  EXPECT_EQ(second.error().Text(),
            fmt::format("another backup is being made in {} (process {})", s.Dir.string(), ::getpid()));
  // The lock is still held, yet the answer is about the reason: that is checked before the lock is
  // tried.
  auto unknown = s.Create(ctx_, *db_, Made{"weekly", "1.2.3", db_->Now(), {}}, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "backups: unknown reason \"weekly\"");
}

TEST(Pending, ReadsBackWhatItWrote) {
  testutil::TempDir dir;
  ASSERT_TRUE(WritePending(dir.path(), "/b/0123456789ab", "20270310-120000-manual", true));
  EXPECT_EQ(readAll(dir / "restore.json"),
            "{\n  \"store\": \"/b/0123456789ab\",\n  \"id\": \"20270310-120000-manual\",\n  \"safe\": true\n}\n");
  auto p = ReadPending(dir.path());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Store, "/b/0123456789ab");
  EXPECT_TRUE(p->Safe);

  // Each text breaks one field: an empty store beside a valid id, then a usable store beside an id
  // that doesn't fit the pattern. Both count as no request at all, unlike the absent file below.
  for (std::string text : {R"({"store": "", "id": "20270310-120000-manual"})", R"({"store": "/b", "id": "x"})"}) {
    writeFile(dir / "restore.json", text);
    auto bad = ReadPending(dir.path());
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Text(), "not a restore");
  }
  fs::remove(dir / "restore.json");
  auto none = ReadPending(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrnoOf(none.error()), ENOENT);
}

// A given folder wins over the stored one, and the desktop flag then decides just the source's
// name. Without a given folder the desktop ignores the stored setting and uses the default, while
// a server uses the setting if there is one.
TEST(Location, Resolve) {
  struct Case {
    std::string dir;
    bool desktop;
    std::string stored;
    std::string want, source;
  } cases[] = {
      {"/given", true, "/stored", "/given", "desktop"},
      {"/given", false, "/stored", "/given", "environment"},
      {"", true, "/stored", "/srv/data Backups", "default"},
      {"", false, "", "/srv/data Backups", "default"},
      {"", false, "/stored", "/stored", "setting"},
  };
  for (const auto& c : cases) {
    // The data folder ends in a slash on purpose. It has to be cleaned before " Backups" is added,
    // or the default would be "/srv/data/ Backups", a folder inside the data folder.
    Location l = Resolve(Env{"/srv/data/", c.dir, c.desktop, "1"}, c.stored);
    EXPECT_EQ(l.Dir, c.want) << c.dir << c.desktop << c.stored;
    EXPECT_EQ(l.Source, c.source);
    EXPECT_EQ(l.Default, "/srv/data Backups");
  }
}

TEST(Location, CheckDir) {
  testutil::TempDir root;
  std::string data = (root / "data").string();
  fs::create_directories(data);
  writeFile(root / "file", "x");
  struct Case {
    std::string dir;
    std::string err;  // empty: accepted
  } cases[] = {
      {"backups", "must be a full path, such as /srv/velmo-backups"},
      {data, "must be outside the data folder"},
      {data + "/inner/b", "must be outside the data folder"},
      {data + "-backups", ""},
      {(root / "file" / "b").string(), "can't be created (File exists)"},
  };
  for (const auto& c : cases) {
    auto st = CheckDir(c.dir, data);
    if (c.err.empty())
      EXPECT_TRUE(st) << c.dir << ": " << st.error().Text();
    else
      EXPECT_EQ(st ? "" : st.error().Text(), c.err) << c.dir;
  }
  // Accepting a folder also creates it, so a check isn't free of effects on disk.
  EXPECT_TRUE(fs::is_directory(data + "-backups"));
}

// The name is the folder where an install finds its snapshots again, so the same secret must give
// the same one, and different installs must not share it.
TEST(Location, InstanceIsStableAndNamesNoSecret) {
  std::vector<std::uint8_t> a(32, 1), b(32, 2);
  EXPECT_EQ(InstanceOf(a), InstanceOf(a));
  EXPECT_NE(InstanceOf(a), InstanceOf(b));
  EXPECT_EQ(InstanceOf(a).size(), 12u);
  EXPECT_EQ(InstanceOf(a).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Location, Stores) {
  testutil::TempDir root;
  // Three things that are no store: a folder whose name starts with a dot, although it has
  // snapshots, a folder without snapshots, and a plain file.
  fs::create_directories(root / ".hidden" / "snapshots");
  fs::create_directories(root / "nosnaps");
  writeFile(root / "plain", "x");
  EXPECT_TRUE(Stores(root.path().string())->empty());
  // Made in reverse order, so the result below must come from sorting by name and not from the
  // order of creation.
  fs::create_directories(root / "bbbbbbbbbbbb" / "snapshots");
  fs::create_directories(root / "aaaaaaaaaaaa" / "snapshots");
  auto got = Stores(root.path().string());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Dir.filename(), "aaaaaaaaaaaa");
}

TEST_F(BackupsTest, StagedRestoreBringsTheDataBackAndBacksUpWhatItReplaced) {
  writeFile(data() / "files" / "kept.bin", "kept");
  Snapshot snap = make(kManual);
  // Changed after the snapshot was made, so it tells the two databases apart: 7 before the
  // restore, and the default of 10 once the snapshot's database is back.
  ASSERT_TRUE(setKeep(7));
  writeFile(data() / "files" / "kept.bin", "KEPT");  // same size: left alone
  fs::remove(data() / "files" / "kept.bin.gone");
  writeFile(data() / "files" / "later.bin", "later");
  ASSERT_TRUE(Stage(data(), store().Dir.string(), snap.ID));
  // Taken while the database is open, because store() needs it. The database is then closed so the
  // restore can replace its file, as at a start.
  std::string storeDir = store().Dir.string();
  ASSERT_TRUE(db_->Close());
  db_.reset();

  ASSERT_TRUE(ApplyStaged(ctx_, env_, log::Logger()));
  EXPECT_FALSE(fs::exists(data() / "restore.json"));
  EXPECT_TRUE(Restored(data()));
  // Restore compares files by size, as Verify does. "KEPT" and "kept" are both four bytes, so the
  // file in the data folder isn't overwritten.
  EXPECT_EQ(readAll(data() / "files" / "kept.bin"), "KEPT");
  EXPECT_TRUE(fs::exists(data() / "files" / "later.bin")) << "files the snapshot doesn't list stay";

  auto list = Store{storeDir}.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The restore isn't handed the fake clock, so the check doesn't assume which of the two
  // snapshots is the newer.
  EXPECT_TRUE((*list)[0].Reason == kBeforeRestore || (*list)[1].Reason == kBeforeRestore);

  auto reopened = db::DB::Open(data() / "velmo.db");
  ASSERT_TRUE(reopened);
  db_ = std::move(*reopened);
  EXPECT_EQ(keepSetting(), 10) << "the restored database predates the change";
  ASSERT_TRUE(ClearRestored(data()));
  EXPECT_FALSE(Restored(data()));
  EXPECT_TRUE(ClearRestored(data())) << "a missing marker is no error";
}

TEST_F(BackupsTest, SafeRequestDoesNotBackUpAgain) {
  Snapshot snap = make(kManual);
  // The last argument says that the current data needs no further backup. The request is written
  // directly instead of through Stage, which takes no such flag.
  ASSERT_TRUE(WritePending(data(), store().Dir.string(), snap.ID, true));
  std::string storeDir = store().Dir.string();
  ASSERT_TRUE(db_->Close());
  db_.reset();
  ASSERT_TRUE(ApplyStaged(ctx_, env_, log::Logger()));
  auto list = Store{storeDir}.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(BackupsTest, RestoreOfADeletedSnapshotFailsAndDropsTheRequest) {
  Snapshot snap = make(kManual);
  ASSERT_TRUE(Stage(data(), store().Dir.string(), snap.ID));
  // Deleted after staging, since the snapshot has to be there when the request is made. The error
  // must keep its ENOENT through the text put in front of it.
  fs::remove_all(snap.Dir);
  auto st = ApplyStaged(ctx_, env_, log::Logger());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("backup " + snap.ID + ": ")) << st.error().Text();
  EXPECT_EQ(ErrnoOf(st.error()), ENOENT);
  EXPECT_TRUE(RestoreFailed(st.error()).Text().starts_with("couldn't restore the backup: backup "));
  // The request is dropped with the failure. If it stayed, the next start would try the same
  // missing snapshot again.
  EXPECT_FALSE(fs::exists(data() / "restore.json"));
  EXPECT_FALSE(Restored(data()));
}

// A start told to stop while it restores (SIGTERM) keeps the request, and
// the next start finishes the restore.
TEST_F(BackupsTest, AStartStoppedDuringARestoreLeavesItForTheNext) {
  Snapshot snap = make(kManual);
  std::string storeDir = store().Dir.string();
  ASSERT_TRUE(Stage(data(), storeDir, snap.ID));
  ASSERT_TRUE(db_->Close());
  db_.reset();

  auto [stopped, stop] = WithCancel(ctx_);
  // Cancelled before the call, so ApplyStaged meets a context that is already done. Unlike a
  // missing snapshot, this failure keeps the request, because trying again can succeed.
  stop();
  ASSERT_FALSE(ApplyStaged(stopped, env_, log::Logger()));
  EXPECT_TRUE(fs::exists(data() / "restore.json"));
  EXPECT_FALSE(Restored(data()));

  ASSERT_TRUE(ApplyStaged(ctx_, env_, log::Logger()));
  EXPECT_FALSE(fs::exists(data() / "restore.json"));
  EXPECT_TRUE(Restored(data()));
}

TEST_F(BackupsTest, ForcedRestoreMovesTheDataAsideWhenItCantBeBackedUp) {
  Snapshot snap = make(kManual);
  std::string storeDir = store().Dir.string();
  ASSERT_TRUE(db_->Close());
  db_.reset();
  Env blocked = env_;
  writeFile(root_.path() / "blocker", "x");
  // A regular file stands where a folder is needed, so no backup can be written there. The
  // snapshot to restore lives in the other store and stays readable.
  blocked.Dir = (root_.path() / "blocker" / "sub").string();  // can't be a folder

  // Without force the restore refuses to replace data it couldn't back up. It doesn't turn to the
  // default folder as Migrate does, and it leaves no request behind.
  auto st = Restore(ctx_, blocked, storeDir, snap.ID, false, log::Logger());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("backing up the data it replaces: ")) << st.error().Text();
  EXPECT_FALSE(fs::exists(data() / "restore.json"));

  ASSERT_TRUE(Restore(ctx_, blocked, storeDir, snap.ID, true, log::Logger()));
  int replaced = 0;
  // With force the old database is renamed within the data folder instead of being lost. The end
  // of the name isn't fixed here, so the loop counts by prefix.
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("velmo.db.replaced-")) ++replaced;
  EXPECT_GE(replaced, 1);
  EXPECT_TRUE(fs::exists(data() / "velmo.db"));
}

TEST_F(BackupsTest, RestoreIntoAnEmptyFolderBacksNothingUp) {
  Snapshot snap = make(kManual);
  std::string storeDir = store().Dir.string();
  ASSERT_TRUE(db_->Close());
  db_.reset();
  Env fresh = env_;
  // The fresh folder holds no database, so there is nothing to save first, and the store keeps its
  // single snapshot without a before_restore one.
  fresh.Data = (root_.path() / "fresh").string();
  fs::create_directories(fresh.Data);
  ASSERT_TRUE(Restore(ctx_, fresh, storeDir, snap.ID, false, log::Logger()));
  EXPECT_TRUE(fs::exists(fs::path(fresh.Data) / "velmo.db"));
  auto list = Store{storeDir}.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(BackupsTest, SettingsCutALongFailureAtACharacter) {
  // The message has 499 + 2 + 99 = 600 bytes. A cut at 500 would keep the first half of the
  // two-byte character, so the text must end one byte earlier, at 499, to stay valid UTF-8.
  std::string message(499, 'x');
  message += "\xc3\xa9";  // é across byte 500
  message += std::string(99, 'y');
  ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    Settings s;
    s.FailedAt = tx.Now();
    s.Error = message;
    return SaveSettings(tx, s);
  }));
  auto got = ReadSettings(ctx_, *db_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Error, std::string(499, 'x'));
  EXPECT_EQ(got->FailedAt, db::Time(kStart));
}

// A database whose migrations stop before `version`: before the settings
// table exists, the settings read as the defaults.
TEST(Settings, OldDatabaseReadsTheDefaults) {
  testutil::TempDir dir;
  auto d = db::DB::Open(dir / "velmo.db");
  ASSERT_TRUE(d);
  auto all = db::Migrations();
  ASSERT_TRUE(all);
  // Applies the first 19 migrations and stops, which gives the schema an older install would have.
  ASSERT_TRUE((*d)->Migrate(Context::Background(), std::span(*all).first(19)));
  auto got = ReadSettings(Context::Background(), **d);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Keep, 10);
  EXPECT_TRUE(got->Dir.empty());
}

// The first block leaves a database at schema 10 and closes it. OpenData then makes one snapshot
// of that state before migrating, so the manifest records 10. The second OpenData finds nothing to
// migrate and makes none. No folder is given, so the backups go to the default one beside the
// data.
TEST(Migrate, BacksUpAnOlderDatabaseOnceAndACurrentOneNever) {
  testutil::TempDir root;
  Env env{(root / "data").string(), "", false, "1.2.3"};
  auto all = db::Migrations();
  ASSERT_TRUE(all);
  auto logs = std::make_shared<log::MemoryOutput>();
  log::Logger logger(logs, log::Format::Text);
  {
    auto d = db::DB::Open(root / "data" / "velmo.db");
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Migrate(Context::Background(), std::span(*all).first(10)));
    (void)(*d)->Close();
  }
  {
    auto d = OpenData(Context::Background(), env, logger);
    ASSERT_TRUE(d) << d.error().Text();
    auto stores = Stores(DefaultDir(env.Data));
    ASSERT_TRUE(stores);
    ASSERT_EQ(stores->size(), 1u);
    auto list = (*stores)[0].List();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Reason, kBeforeUpdate);
    EXPECT_EQ((*list)[0].Schema, 10);
    (void)(*d)->Close();
  }
  auto again = OpenData(Context::Background(), env, logger);
  ASSERT_TRUE(again);
  auto list = (*Stores(DefaultDir(env.Data)))[0].List();
  EXPECT_EQ(list->size(), 1u) << "an up-to-date database isn't backed up";
  (void)(*again)->Close();
}

TEST(Migrate, ADatabaseWhoseFirstStartWasCutShortMigratesWithoutABackup) {
  testutil::TempDir root;
  Env env{(root / "data").string(), "", false, "1.2.3"};
  auto all = db::Migrations();
  ASSERT_TRUE(all);
  log::Logger logger(std::make_shared<log::MemoryOutput>(), log::Format::Text);
  {
    // Stopped after its tenth migration, before the install's secret was made.
    auto d = db::DB::Open(root / "data" / "velmo.db");
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Migrate(Context::Background(), std::span(*all).first(10)));
    ASSERT_TRUE((*d)->Write(Context::Background(), [](db::Tx& tx) -> Status {
      // Removes the secret along with the other settings. The store's name is derived from it, so
      // without one there is no store to back up to, and migrating must go on all the same.
      TRY(tx.Exec("DELETE FROM settings"));
      return {};
    }));
    (void)(*d)->Close();
  }
  auto d = OpenData(Context::Background(), env, logger);
  ASSERT_TRUE(d) << d.error().Text();
  auto stores = Stores(DefaultDir(env.Data));
  // The backup folder may not exist at all, which can be an error, or it may hold no store. Either
  // shows that no snapshot was made.
  EXPECT_TRUE(!stores || stores->empty());
  EXPECT_TRUE((*d)->Secret(Context::Background()));
  (void)(*d)->Close();
}

TEST(Migrate, AFailingFolderFallsBackToTheDefaultAndBothFailingStopTheMigration) {
  testutil::TempDir root;
  std::ofstream(root / "blocker") << "x";
  auto all = db::Migrations();
  ASSERT_TRUE(all);
  auto logs = std::make_shared<log::MemoryOutput>();
  log::Logger logger(logs, log::Format::Text);
  // Leaves an open database at schema 25, so the test can call Migrate itself and afterwards ask
  // the same handle for its version.
  auto older = [&](const std::string& data) {
    auto d = db::DB::Open(fs::path(data) / "velmo.db");
    EXPECT_TRUE(d && (*d)->Migrate(Context::Background(), std::span(*all).first(25)));
    return std::move(*d);
  };

  // The folder lies below a regular file and can't be created, so the snapshot has to go to the
  // default one.
  Env env{(root / "one").string(), (root / "blocker" / "b").string(), false, "1.2.3"};
  auto d = older(env.Data);
  ASSERT_TRUE(Migrate(Context::Background(), *d, logger, env));
  EXPECT_EQ((*Stores(DefaultDir(env.Data))).size(), 1u);
  bool warned = false;
  for (const auto& l : logs->Lines())
    warned |= l.find("couldn't back up before migrating") != std::string::npos && l.find("blocker") != std::string::npos;
  EXPECT_TRUE(warned);
  (void)d->Close();

  // The default folder blocked too: nothing is migrated.
  Env both{(root / "two").string(), (root / "blocker" / "b").string(), false, "1.2.3"};
  // A file with the default folder's name blocks that one as well. With no place left for a
  // snapshot, Migrate must stop and leave the schema at 25.
  std::ofstream(both.Data + " Backups") << "x";
  auto e = older(both.Data);
  auto st = Migrate(Context::Background(), *e, logger, both);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("backing up before migrating: ")) << st.error().Text();
  EXPECT_NE(st.error().Text().find('\n'), std::string::npos) << "one line per failure";
  EXPECT_EQ(e->Version(Context::Background()).value_or(0), 25);
  (void)e->Close();
}

class ServiceTest : public BackupsTest {
 protected:
  void SetUp() override {
    // The base comes first, because the lines below use the database it opens and copy the
    // environment it fills in.
    BackupsTest::SetUp();
    s_.DB = db_.get();
    // This is a copy: tests change it to play a desktop or a server without a folder, while
    // store() goes on using env_. The handlers point to s_, so they see such changes at once.
    s_.Env = env_;
    h_.S = &s_;
  }
  api::testing::Recorder call(std::string method, std::string target, std::string body,
                              void (Handlers::*op)(http::ResponseWriter&, http::Request&)) {
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body));
    r.ctx = ctx_;
    api::testing::Recorder w;
    (h_.*op)(w, r);
    return w;
  }
  Service s_;
  Handlers h_;
};

// A body without any known field is a 400, while a known field with a bad value is a 422. Both
// ends of the range are tried: 0 and 101 are refused and 100 is accepted. Values aren't converted,
// so 1 isn't taken for true.
TEST_F(ServiceTest, SettingsChangesAreChecked) {
  struct Case {
    std::string body;
    int status;
    std::string has;
  } cases[] = {
      {"{}", 400, "backups is missing or invalid."},
      {R"({"keep": 0})", 422, "must be a whole number from 1 to 100"},
      {R"({"keep": 101})", 422, "must be a whole number from 1 to 100"},
      {R"({"keep": 2.5})", 422, "must be a whole number from 1 to 100"},
      {R"({"keep": null})", 422, "must be a whole number from 1 to 100"},
      {R"({"daily": "yes"})", 422, "must be true or false"},
      {R"({"daily": 1})", 422, "must be true or false"},
      {R"({"keep": 100, "daily": true})", 200, "\"keep\":100"},
  };
  for (const auto& c : cases) {
    auto w = call("PATCH", "/api/v1/backups", c.body, &Handlers::UpdateBackups);
    EXPECT_EQ(w.status, c.status) << c.body << " " << w.body;
    EXPECT_NE(w.body.find(c.has), std::string::npos) << c.body << " " << w.body;
  }
}

TEST_F(ServiceTest, AFolderGivenToTheServerCantBeChanged) {
  auto w = call("PATCH", "/api/v1/backups", R"({"dir": "/elsewhere"})", &Handlers::UpdateBackups);
  EXPECT_EQ(w.status, 422);
  EXPECT_NE(w.body.find("is set by the server's --backup-dir (VELMO_BACKUP_DIR)"), std::string::npos) << w.body;

  s_.Env.Desktop = true;
  // One refused field refuses the whole request: the keep of 3 is valid, but the setting still
  // reads 10 afterwards.
  w = call("PATCH", "/api/v1/backups", R"({"dir": null, "keep": 3})", &Handlers::UpdateBackups);
  EXPECT_EQ(w.status, 422);
  EXPECT_NE(w.body.find("is chosen in Velmo's Settings window"), std::string::npos) << w.body;
  EXPECT_EQ(keepSetting(), 10);

  s_.Env.Desktop = false;
  // With no folder given and the desktop flag off, the setting can be changed, and the chosen
  // folder then becomes the one in use.
  s_.Env.Dir.clear();
  std::string chosen = (root_.path() / "chosen").string();
  w = call("PATCH", "/api/v1/backups", R"({"dir": ")" + chosen + "\"}", &Handlers::UpdateBackups);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("\"location_source\":\"setting\""), std::string::npos) << w.body;
  w = call("PATCH", "/api/v1/backups", R"({"dir": "   "})", &Handlers::UpdateBackups);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("\"dir\":null"), std::string::npos) << "white space clears it: " << w.body;
}

// At 22 hours the second run makes nothing. One hour later the gap is exactly 23 hours, which is
// enough, so the limit itself counts as due.
TEST_F(ServiceTest, DailyBackupWaits23Hours) {
  ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    Settings s;
    s.Daily = true;
    return SaveSettings(tx, s);
  }));
  ASSERT_TRUE(s_.Daily(ctx_));
  ASSERT_EQ(store().List()->size(), 1u) << "the first run makes one";
  clock_->Advance(22h);
  ASSERT_TRUE(s_.Daily(ctx_));
  EXPECT_EQ(store().List()->size(), 1u);
  clock_->Advance(1h);
  ASSERT_TRUE(s_.Daily(ctx_));
  auto list = store().List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Reason, kScheduled);
}

TEST_F(ServiceTest, FailuresAreRecordedAndClearedByTheNextBackup) {
  std::string storeDir = store().Dir.string();
  fs::create_directories(storeDir);
  // Holding the lock is an easy way to make the next backup fail. The test then reads the recorded
  // failure through the API, as a user would see it.
  auto held = LockStore(Store{storeDir});
  ASSERT_TRUE(held);
  s_.BackUp(ctx_, kManual);
  auto w = call("GET", "/api/v1/backups", "", &Handlers::GetBackups);
  EXPECT_NE(w.body.find("\"kind\":\"backup\""), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("another backup is being made"), std::string::npos) << w.body;
  (void)held->Close();
  // The lock was released just above, so this backup succeeds, and its success clears the failure
  // stored by the first one.
  s_.BackUp(ctx_, kManual);
  w = call("GET", "/api/v1/backups", "", &Handlers::GetBackups);
  EXPECT_NE(w.body.find("\"last_failure\":null"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"reason\":\"manual\""), std::string::npos) << w.body;
}

// No runner works here, so the first request's job stays queued. The second request finds it and
// reports it as running instead of adding another row.
TEST_F(ServiceTest, StartAsksForOneJob) {
  auto a = call("POST", "/api/v1/backups/snapshots", "", &Handlers::CreateBackup);
  auto b = call("POST", "/api/v1/backups/snapshots", "", &Handlers::CreateBackup);
  EXPECT_EQ(a.status, 202);
  EXPECT_NE(b.body.find("\"running\":true"), std::string::npos) << b.body;
  std::int64_t jobs = 0;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) { return tx.QueryRow("SELECT count(*) FROM jobs WHERE kind = 'back_up'").Scan(jobs); }));
  EXPECT_EQ(jobs, 1);
}

// A snapshot made by the back_up job copies the database while that job's
// row is running; the restored database must not run it again.
TEST_F(ServiceTest, ARestoredSnapshotDoesNotRunTheBackupThatMadeIt) {
  // Does what a server's job loop would do, once, with a new runner for the database it is given.
  // The service still works through its own DB pointer, so that has to point to the same database.
  auto runJobs = [&](db::DB& d) {
    jobs::Runner runner;
    runner.DB = &d;
    s_.RegisterJobs(runner);
    ASSERT_TRUE(runner.Prepare(ctx_));
    auto [ran, st] = runner.RunDue(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
  };
  auto backUpJobs = [&] {
    // Starts at -1, so a query that fails can't pass for a count of zero. It reads through db_, so
    // after the restore it counts in the reopened database.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) {
      return tx.QueryRow("SELECT count(*) FROM jobs WHERE kind = 'back_up'").Scan(n);
    }));
    return n;
  };
  auto w = call("POST", "/api/v1/backups/snapshots", "", &Handlers::CreateBackup);
  ASSERT_EQ(w.status, 202) << w.body;
  runJobs(*db_);
  std::string storeDir = store().Dir.string();
  auto list = Store{storeDir}.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  Snapshot snap = list->front();
  EXPECT_EQ(snap.Reason, kManual);
  // The finished job's row is gone from the live database. Its copy in the snapshot was taken
  // while the job ran, which is the case the rest of the test is about.
  EXPECT_EQ(backUpJobs(), 0);

  ASSERT_TRUE(Stage(data(), storeDir, snap.ID));
  ASSERT_TRUE(db_->Close());
  db_.reset();
  ASSERT_TRUE(ApplyStaged(ctx_, env_, log::Logger()));
  auto reopened = db::DB::Open(data() / "velmo.db");
  ASSERT_TRUE(reopened);
  db_ = std::move(*reopened);
  // The reopened database is a new object without the fake clock, and the service still points to
  // the destroyed one. Both must be set again before the jobs run.
  db_->SetClock(clock_);
  s_.DB = db_.get();
  EXPECT_EQ(backUpJobs(), 0) << "the restored database holds no backup to run";
  // Were the old job still in the restored database, this run would make a third snapshot. The
  // count of two below rules that out.
  runJobs(*db_);
  list = Store{storeDir}.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u) << "the snapshot and the one of the data it replaced, and no other";
  for (const auto& s : *list) EXPECT_TRUE(s.ID == snap.ID || s.Reason == kBeforeRestore) << s.ID;
}

TEST_F(ServiceTest, RestoreThroughTheAPI) {
  Snapshot snap = make(kManual);
  auto restore = [&](const std::string& id) {
    auto r = api::testing::MakeRequest("POST", "/api/v1/backups/snapshots/" + id + "/restore");
    r.ctx = ctx_;
    api::testing::Recorder w;
    h_.RestoreBackup(w, r, id);
    return w;
  };
  // A server doesn't restore through the API; the reply tells the user which command to run
  // instead. The rest of the test plays the desktop.
  auto w = restore(snap.ID);
  EXPECT_EQ(w.status, 422);
  EXPECT_NE(w.body.find("Run velmo backup restore " + snap.ID + " there."), std::string::npos) << w.body;

  s_.Env.Desktop = true;
  s_.Env.Dir = env_.Dir;
  EXPECT_EQ(restore("not-an-id").status, 404);
  bool restarted = false;
  // Set after the refused id, so the flag shows the effect of the accepted request alone. The
  // handler stages the restore and asks for a restart; the data is replaced at the next start,
  // before the database is opened.
  s_.Restart = [&] { restarted = true; };
  w = restore(snap.ID);
  EXPECT_EQ(w.status, 202) << w.body;
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(fs::exists(data() / "restore.json"));
}

}  // namespace
}  // namespace velmo::backups
