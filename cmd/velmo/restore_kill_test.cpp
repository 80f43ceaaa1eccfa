// A restore killed with SIGKILL at any moment is finished by the next
// start: the data is either as it was or restored, never half of each.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <sstream>

#include "backups/backups.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "update/release_test.hpp"
#include "update/service.hpp"

extern char** environ;

namespace velmo::cmd {
namespace {

namespace fs = std::filesystem;
using update::testing::readAll;

// Starts `argv`, kills it with SIGKILL after `after`, and reaps it.
void killAfter(std::vector<std::string> argv, std::chrono::microseconds after) {
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, c[0], &fa, nullptr, c.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  std::this_thread::sleep_for(after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::string channelOf(const fs::path& data) {
  auto d = db::DB::Open(data / "velmo.db");
  EXPECT_TRUE(d);
  std::string channel, check;
  EXPECT_TRUE((*d)->Read({}, [&](db::Tx& tx) -> Status {
    TRY(tx.QueryRow("PRAGMA integrity_check").Scan(check));
    auto st = tx.QueryRow("SELECT channel FROM update_state WHERE id = 1").Scan(channel);
    if (!st && st.error().Is(db::ErrNoRows())) channel = "none";
    return {};
  }));
  (void)(*d)->Close();
  EXPECT_EQ(check, "ok");
  return channel;
}

TEST(KilledRestore, TheNextStartFinishesIt) {
  testutil::TempDir dir;
  fs::path data = dir / "data", store = dir / "backups";
  {
    auto d = db::DB::Open(data / "velmo.db");
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Migrate({}));
    ASSERT_TRUE((*d)->Write({}, [](db::Tx& tx) { return update::SetChannel(tx, "beta"); }));
    (void)(*d)->Close();
  }
  std::string made = testutil::Shell(std::string(VELMO_BINARY) + " backup --data " + data.string() + " --backup-dir " +
                                     store.string() + " 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made, m, std::regex(" as (\\d{8}-\\d{6}-manual) "))) << made;
  const std::string id = m[1];

  backups::Env env{data.string(), store.string(), false, "1.2.3"};
  auto logs = std::make_shared<log::MemoryOutput>();
  log::Logger logger(logs, log::Format::Text, log::Level::Warn);
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // What the restore replaces differs from the snapshot.
    {
      auto d = db::DB::Open(data / "velmo.db");
      ASSERT_TRUE(d);
      ASSERT_TRUE((*d)->Write({}, [](db::Tx& tx) { return update::SetChannel(tx, "stable"); }));
      (void)(*d)->Close();
    }
    killAfter({VELMO_BINARY, "backup", "restore", "--data", data.string(), "--backup-dir", store.string(), id},
              std::chrono::microseconds(std::uniform_int_distribution<int>(0, 120000)(rng)));
    // The next start: a staged restore is finished before the database opens.
    bool staged = fs::exists(data / "restore.json");
    ASSERT_TRUE(backups::ApplyStaged({}, env, logger));
    EXPECT_FALSE(fs::exists(data / "restore.json"));
    std::string channel = channelOf(data);
    // Killed before it staged the request, the data is as it was; after, it is restored.
    if (staged)
      EXPECT_EQ(channel, "beta");
    else
      EXPECT_TRUE(channel == "beta" || channel == "stable") << channel;
    (void)backups::ClearRestored(data);
  }
  // A restore left to finish restores.
  testutil::Shell(std::string(VELMO_BINARY) + " backup restore --data " + data.string() + " --backup-dir " +
                  store.string() + " " + id + " >/dev/null 2>&1");
  EXPECT_EQ(channelOf(data), "beta");
}

}  // namespace
}  // namespace velmo::cmd
