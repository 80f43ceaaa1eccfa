/*
 * Runs the update, rollback and channel commands against a real database in a temporary folder, a
 * local release server and shell scripts that stand in for velmo binaries. A script answers
 * version --json with a chosen version and schema, which is what an install and a rollback ask of
 * a program. Restarting a service and running as another user are replaced by functions that
 * record the call. Tests that publish releases are skipped without nginx or minisign; those for
 * quoting, the channel and the service's environment run regardless.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "commands.hpp"
#include "db/db.hpp"
#include "update/release_test.hpp"
#include "update/service.hpp"
#include "updater.hpp"

namespace velmo::cmd {
namespace {

namespace fs = std::filesystem;
using update::testing::readAll;
using update::testing::writeAll;

// Prints its JSON only for the arguments version --json and exits with 2 for others. `status` is
// the exit status after the JSON, so 1 makes a program that answers correctly and still fails. The
// doubled braces are fmt's escape for single ones.
std::string versionScript(const std::string& version, int schema, int status = 0) {
  return fmt::format("#!/bin/sh\n[ \"$1 $2\" = \"version --json\" ] || exit 2\necho '{{\"version\":\"{}\",\"schema\":{}}}'\n"
                     "exit {}\n",
                     version, schema, status);
}

TEST(ShellQuote, QuotesOnlyWhatAShellWouldRead) {
  EXPECT_EQ(ShellQuote("/var/lib/velmo/velmo.db-wal"), "/var/lib/velmo/velmo.db-wal");
  EXPECT_EQ(ShellQuote("/srv/My Data/velmo.db"), "'/srv/My Data/velmo.db'");
  EXPECT_EQ(ShellQuote("/srv/it's/velmo.db"), "'/srv/it'\\''s/velmo.db'");
  EXPECT_EQ(ShellQuote(""), "''");
}

// Sets up a fake velmo 1.3.0 that reads schema 60 beside a database migrated by the real code,
// which the rollback test expects at 66. The database is thus ahead of the old program from the
// start, without a new version having to run.
class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::DB::Open(data() / "velmo.db");
    ASSERT_TRUE(d);
    ASSERT_TRUE((*d)->Migrate({}));
    (void)(*d)->Close();
    writeAll(exe(), versionScript("1.3.0", 60));
    // The script has to be executable, because Rollback runs the kept copy to ask for its version
    // and schema.
    fs::permissions(exe(), fs::perms(0755));
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path exe() const { return dir_ / "bin/velmo"; }
  // Makes a new Updater for each call, as separate runs of the command would have. They share
  // out_, so a test empties it between runs. asUser may be null here because there is no service
  // and root is false, which keeps serviceUser empty.
  Updater updater(std::vector<std::string> args = {}) {
    std::ostringstream err;
    std::string d = data().string();
    // Answers only for VELMO_DATA, so variables set on the machine running the tests have no
    // effect.
    auto cfg = config::Parse("update", args, [d](std::string_view n) { return n == "VELMO_DATA" ? d : ""; }, err);
    if (!cfg) {
      ADD_FAILURE() << cfg.error().Text() << err.str();
      // ASSERT macros return void and can't be used in a function with a result, so this stops the
      // test program instead.
      std::abort();
    }
    cfg->Data = data().string();
    cfg->UpdateURL = srv_.url();
    return Updater{*cfg,
                   out_,
                   exe().string(),
                   "1.3.0",
                   srv_.key,
                   "linux-amd64",
                   std::nullopt,
                   false,
                   [this](const Context&, const std::string& unit) -> Result<bool> {
                     // Records the unit and reports a restart, without touching systemd.
                     restarted_ = unit;
                     return true;
                   },
                   nullptr,
                   AboutBinary};
  }
  testutil::TempDir dir_;
  update::testing::ReleaseServer srv_;
  std::ostringstream out_;
  std::string restarted_;
};

TEST_F(UpdateCommand, ChecksInstallsAndRollsBack) {
  if (!srv_.up) GTEST_SKIP() << "nginx or minisign isn't available";
  srv_.publish({.version = "1.4.0", .program = versionScript("1.4.0", 66)});

  // The check goes first: had it installed anything, the update after it would not start from
  // 1.3.0.
  auto check = updater({"--check"}).Update({});
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().As<ExitCode>()->status, 3);
  EXPECT_EQ(out_.str(), "Velmo 1.4.0 is available (this is 1.3.0). Run velmo update to install it. Notes: "
                        "https://help.velmo.app/whats-new/1.4.0/\n");

  out_.str("");
  auto st = updater().Update({});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_NE(out_.str().find("Downloading Velmo 1.4.0…\nUpdated " + exe().string() + " from 1.3.0 to 1.4.0.\n\nRestart "
                            "Velmo to run it"),
            std::string::npos)
      << out_.str();
  // The update moved the old program to .previous, which the rollback below depends on.
  EXPECT_EQ(readAll(exe()), versionScript("1.4.0", 66));
  EXPECT_EQ(readAll(exe().string() + ".previous"), versionScript("1.3.0", 60));

  // The old program reads schema 60; the database is at 66 and a copy from
  // before the migration sits beside it.
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // The name carries the schema, 60, and the time in seconds. The file can be empty, since
  // Rollback prints commands with its path and doesn't open it.
  writeAll(data() / fmt::format("velmo.db.v60-{}.bak", now + 5), "");
  out_.str("");
  st = updater({"--rollback"}).Rollback({});
  ASSERT_TRUE(st) << st.error().Text();
  std::string db = (data() / "velmo.db").string();
  EXPECT_EQ(out_.str(),
            fmt::format("Rolled back {0} to 1.3.0.\n\nThe newer version migrated the database (schema 66, but 1.3.0 "
                        "reads 60), so 1.3.0 won't start on it.\nStop Velmo, put back the copy made before that "
                        "migration (changes made since are lost), then start it:\n\n  mv {1} {1}.rolled-back && mv "
                        "{2} {1} && rm -f {1}-wal {1}-shm\n\n",
                        exe().string(), db, (data() / fmt::format("velmo.db.v60-{}.bak", now + 5)).string()));
  EXPECT_EQ(readAll(exe()), versionScript("1.3.0", 60));
  // The first rollback used up the kept program, so a second one has nothing to put back.
  auto again = updater({"--rollback"}).Rollback({});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("to roll back to: only an update made by velmo update keeps one"),
            std::string::npos);
}

TEST_F(UpdateCommand, ANewProgramThatFailsItsCheckIsNotInstalled) {
  if (!srv_.up) GTEST_SKIP() << "nginx or minisign isn't available";
  struct Case {
    std::string program;
    std::string message;
  };
  // The first program prints the right version but exits with 1; the second runs well but reports
  // a version other than the release's.
  const Case cases[] = {
      {versionScript("1.4.0", 66, 1), "the new binary doesn't run here: exit status 1"},
      {versionScript("1.3.9", 66), "the new binary says it's \"1.3.9\", not 1.4.0"},
  };
  for (const auto& c : cases) {
    // Both cases publish 1.4.0, so the first one's files are cleared away.
    std::filesystem::remove_all(srv_.www());
    srv_.publish({.version = "1.4.0", .program = c.program});
    auto st = updater().Update({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.message);
    // The check runs before the swap, so the old program is still in place and no .previous was
    // made.
    EXPECT_EQ(readAll(exe()), versionScript("1.3.0", 60));
    EXPECT_FALSE(fs::exists(exe().string() + ".previous"));
  }
}

TEST_F(UpdateCommand, WhatItSaysWithoutAnUpdate) {
  if (!srv_.up) GTEST_SKIP() << "nginx or minisign isn't available";
  auto st = updater().Update({});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(out_.str(), "Velmo 1.3.0 is up to date (the stable channel has no release yet).\n");

  srv_.publish({.version = "1.3.0"});
  out_.str("");
  // An equal version counts as up to date, so --check returns success here and not status 3.
  ASSERT_TRUE(updater({"--check"}).Update({}));
  EXPECT_EQ(out_.str(), "Velmo 1.3.0 is up to date (the stable channel's newest is 1.3.0).\n");

  Updater dev = updater();
  // Changed after building the Updater, because the fixture fixes the version at 1.3.0. Update
  // refuses before it contacts the server.
  dev.installed = "dev";
  st = dev.Update({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "a development build (version dev) can't update itself, so install a release from " +
                                   srv_.url());
}

TEST_F(UpdateCommand, AServiceRunByRootIsRestarted) {
  if (!srv_.up) GTEST_SKIP() << "nginx or minisign isn't available";
  srv_.publish({.version = "1.4.0", .program = versionScript("1.4.0", 66)});
  Updater u = updater();
  // A user other than root and `root` set to true are both needed before the channel goes through
  // asUser.
  u.service = update::SystemdUnit{.Unit = "velmo.service", .Exe = exe().string(), .User = "velmo"};
  u.root = true;
  std::vector<std::string> asked;
  u.asUser = [&](const Context&, const std::string& user, const std::vector<std::string>& args) -> Result<std::string> {
    asked.push_back(user + ":" + args[0]);
    // Ends in a newline as the real command's output does. Without the trim, the release lookup
    // would ask for a channel that doesn't exist.
    return std::string("stable\n");
  };
  ASSERT_TRUE(u.Update({}));
  // A single call is expected: without --channel there is nothing to save, only the read.
  EXPECT_EQ(asked, (std::vector<std::string>{"velmo:_channel"})) << "the channel is read as the service's user";
  EXPECT_EQ(restarted_, "velmo.service");
  EXPECT_NE(out_.str().find("Restarted the velmo service. Velmo 1.4.0 copies the database and migrates it as it "
                            "starts, and journalctl -u velmo shows how it went.\n"),
            std::string::npos)
      << out_.str();
}

TEST_F(UpdateCommand, TheChannelIsReadBesideARunningServer) {
  std::ostringstream out;
  ASSERT_TRUE(RunChannel({}, std::vector<std::string>{"--data", data().string()}, out));
  EXPECT_EQ(out.str(), "stable\n");
  out.str("");
  ASSERT_TRUE(RunChannel({}, std::vector<std::string>{"--data", data().string(), "--set", "beta"}, out));
  EXPECT_EQ(out.str(), "beta\n");
  // No data directory, an unknown channel and a stray argument all end in the same usage line.
  for (auto args : {std::vector<std::string>{}, {"--data", data().string(), "--set", "nightly"},
                    {"--data", data().string(), "extra"}}) {
    auto st = RunChannel({}, args, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "usage: velmo _channel --data DIR [--set stable|beta]");
  }

  // A crash leaves the log without its -shm: the newest commits are in the
  // log, and a read that ignored it would see the old channel.
  auto d = db::DB::Open(data() / "velmo.db");
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->Write({}, [](db::Tx& tx) { return update::SetChannel(tx, "stable"); }));
  // The files are copied while `d` is open, because closing the last connection moves the log into
  // velmo.db and deletes it.
  fs::path crashed = dir_ / "crashed";
  fs::create_directories(crashed);
  fs::copy_file(data() / "velmo.db", crashed / "velmo.db");
  fs::copy_file(data() / "velmo.db-wal", crashed / "velmo.db-wal");
  (void)(*d)->Close();
  auto channel = ReadChannel(crashed.string());
  ASSERT_TRUE(channel) << channel.error().Text();
  EXPECT_EQ(*channel, "stable");

  // Without a log, in a folder where no -shm can be made, it still reads.
  fs::remove(crashed / "velmo.db-wal");
  // Reading the copy with its log can have left a -shm behind, which would spoil the next case.
  fs::remove(crashed / "velmo.db-shm");
  // Taken after Close, so the new commit is in velmo.db itself and the copy needs no log.
  fs::copy_file(data() / "velmo.db", crashed / "velmo.db", fs::copy_options::overwrite_existing);
  fs::permissions(crashed, fs::perms(0555));
  auto ro = ReadChannel(crashed.string());
  // Made writable again before the assertion, so the temporary folder can be removed even if the
  // read failed.
  fs::permissions(crashed, fs::perms(0755));
  ASSERT_TRUE(ro) << ro.error().Text();
  EXPECT_EQ(*ro, "stable");
}

TEST(ServiceEnvironment, FallsBackToTheServicesFolders) {
  // VELMO_LISTEN is in the unit but isn't a name ServiceEnv passes on, which the empty result
  // below shows.
  update::SystemdUnit unit{.Unit = "velmo.service",
                           .Env = {{"VELMO_DATA", "/var/lib/velmo"}, {"VELMO_LISTEN", "0.0.0.0:80"}},
                           .Unread = {"/etc/velmo/env"}};
  // The process sets only its backup folder, so VELMO_DATA has to come from the unit.
  auto env = ServiceEnv([](std::string_view n) { return n == "VELMO_BACKUP_DIR" ? std::string("/mine") : ""; }, unit);
  EXPECT_EQ(env("VELMO_DATA"), "/var/lib/velmo");
  EXPECT_EQ(env("VELMO_BACKUP_DIR"), "/mine") << "the process's own value wins";
  EXPECT_EQ(env("VELMO_LISTEN"), "") << "only the three folders come from the service";
  std::ostringstream err;
  WarnUnread(err, unit, "/var/lib/velmo");
  EXPECT_EQ(err.str(), "Velmo couldn't read /etc/velmo/env, the velmo service's settings, so it's using /var/lib/velmo "
                       "as the data directory. If that isn't the server's data directory, pass it with --data.\n");
}

}  // namespace
}  // namespace velmo::cmd
