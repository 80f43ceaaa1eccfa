#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/files.hpp"
#include "commands.hpp"
#include "datadir/datadir.hpp"
#include "db/db.hpp"
#include "testutil/testutil.hpp"
#include "updater.hpp"

namespace velmo::cmd {
namespace {

namespace fs = std::filesystem;

struct Ran {
  bool ok;
  std::string out, err;
};

Ran backup(std::vector<std::string> args) {
  std::istringstream in;
  std::ostringstream out, err;
  Status s = RunBackup(Context::Background(), args, {in, out, err});
  if (!s) err << "velmo: " << s.error().Text() << "\n";
  return {bool(s), out.str(), err.str()};
}

// Every entry below `dir` by its relative path: a file's bytes, or "/" for
// a folder.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "/" : ReadFile(e.path()).value_or("<unreadable>");
  }
  return out;
}

// `backup list` and a restore that is refused only read the data directory,
// beside a running server or not: no byte of it changes, not even the
// database header's change counters.
TEST(BackupCommand, ListingAndRefusedRestoresLeaveTheDataDirectoryAlone) {
  testutil::TempDir root;
  std::string data = (root / "data").string(), backups = (root / "backups").string();
  {
    auto d = db::DB::Open(fs::path(data) / "velmo.db");
    ASSERT_TRUE(d) << d.error().Text();
    ASSERT_TRUE((*d)->Migrate(Context::Background()));
    ASSERT_TRUE((*d)->Close());
  }
  auto made = [&] {
    Ran r = backup({"--data", data, "--backup-dir", backups});
    EXPECT_TRUE(r.ok) << r.err;
    auto at = r.out.find(" as ");
    EXPECT_NE(at, std::string::npos) << r.out;
    std::string id = at == std::string::npos ? "" : r.out.substr(at + 4, r.out.find(' ', at + 4) - at - 4);
    return id;
  };
  std::string sound = made(), damaged = made();
  ASSERT_FALSE(sound.empty());
  ASSERT_FALSE(damaged.empty());
  // One byte of the second snapshot's copy changed: its check refuses it.
  {
    fs::path copy;
    for (const auto& e : fs::recursive_directory_iterator(backups))
      if (e.path().filename() == damaged) copy = e.path() / "velmo.db";
    ASSERT_FALSE(copy.empty());
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x7f');
  }
  // The data directory as a server that ran leaves it, its lock file made.
  ASSERT_TRUE(datadir::Acquire(data).value().Close());
  const auto before = contents(data);
  ASSERT_TRUE(before.contains("velmo.db"));

  struct Case {
    std::vector<std::string> args;
    bool serverRuns;
    std::string says;  // in standard output, or in the failure
    bool ok;
  } cases[] = {
      {{"list", "--data", data, "--backup-dir", backups}, false, "This install's backups", true},
      {{"restore", "--data", data, "--backup-dir", backups, "20200101-000000-manual"}, false,
       "there's no backup 20200101-000000-manual", false},
      {{"restore", "--data", data, "--backup-dir", backups, sound}, true, "stop Velmo first", false},
      {{"restore", "--data", data, "--backup-dir", backups, damaged}, false, "has changed since it was made", false},
  };
  for (const auto& c : cases) {
    std::optional<datadir::Lock> server;
    if (c.serverRuns) server = datadir::Acquire(data).value();
    Ran r = backup(c.args);
    if (server) {
      ASSERT_TRUE(server->Close());
    }
    EXPECT_EQ(r.ok, c.ok) << c.args[0] << ": " << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.args[0] << ": " << r.out << r.err;
    auto after = contents(data);
    EXPECT_EQ(after.size(), before.size()) << c.args.back();
    for (const auto& [name, bytes] : before) {
      ASSERT_TRUE(after.contains(name)) << c.args.back() << ": " << name;
      EXPECT_TRUE(after[name] == bytes) << c.args.back() << ": " << name << " changed";
    }
  }
}

// The install's secret is a blob of random bytes, which may hold zeros.
TEST(BackupCommand, ReadsABlobWhole) {
  testutil::TempDir root;
  fs::create_directories(root / "data");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((root.path() / "data" / "velmo.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (b BLOB); INSERT INTO t VALUES (x'61006200')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  std::optional<std::string> got;
  ASSERT_TRUE(ReadDB((root / "data").string(), [&](sqlite3* db) -> Status {
    got = TRY(QueryText(db, "SELECT b FROM t"));
    return {};
  }));
  EXPECT_EQ(got, std::string("a\0b\0", 4));
}

}  // namespace
}  // namespace velmo::cmd
