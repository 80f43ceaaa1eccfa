/*
 * Runs program replacement, rollback, the listing of database copies and the systemd lookup on
 * real files in temporary folders. InstallTest starts its cases with a program "old" at bin/velmo;
 * they then compare contents, permissions and the folder's exact names, so a leftover temporary
 * file fails them. Two places fork: one to give up root before a permission check, the other to
 * have a process that can be killed in mid-install. For restarts a script named systemctl is put
 * first on PATH, and small files beside it choose its exit codes.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "update/release_test.hpp"

namespace velmo::update {
namespace {

namespace fs = std::filesystem;
using testing::readAll;
using testing::writeAll;

// The names in a folder, sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A folder is iterated in no fixed order; sorting lets the callers compare with an exact list.
  std::sort(out.begin(), out.end());
  return out;
}

// CheckSwappable's refusal of `prog` (empty when it passes), checked in a
// child that runs as "nobody" when this process is the superuser.
std::string checkedAsOrdinaryUser(const fs::path& prog) {
  // Without root the check can run right here, as the folder's permissions already apply to this
  // process.
  if (::geteuid() != 0) {
    auto st = CheckSwappable(prog.string());
    return st ? std::string() : st.error().Text();
  }
  // The child has its own memory, so its answer has to come back through a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // This text stays when the switch of user fails, so the caller's comparison shows the reason
    // and not an empty refusal that looks like a pass.
    std::string text = "couldn't become nobody";
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto st = CheckSwappable(prog.string());
      text = st ? std::string() : st.error().Text();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes only because the parent closed its own write end above;
  // with that end open this loop would never finish.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAll(prog_, "old");
    // No execute bit at all, so that the bits Install adds can be seen afterwards.
    fs::permissions(prog_, fs::perms(0640));
  }
  testutil::TempDir dir_;
  fs::path prog_ = dir_ / "bin/velmo";
};

TEST_F(InstallTest, SwapsTheProgramAndKeepsTheOldOne) {
  std::string checked;
  auto kept = Install(prog_.string(), "new", [&](const std::string& path) {
    checked = readAll(path);
    EXPECT_TRUE(fs::path(path).filename().string().starts_with(".velmo-update-"));
    return Status{};
  });
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(checked, "new") << "the check sees the whole new file";
  EXPECT_EQ(*kept, prog_.string() + ".previous");
  EXPECT_EQ(readAll(prog_), "new");
  EXPECT_EQ(readAll(*kept), "old");
  // 0640 with 0111 added gives 0751: read and write bits stay as they were on the replaced
  // program.
  EXPECT_EQ(fs::status(prog_).permissions() & fs::perms::all, fs::perms(0751)) << "execute added for everyone";
  EXPECT_EQ(names(prog_.parent_path()), (std::vector<std::string>{"velmo", "velmo.previous"}));

  // A second update keeps the program it replaced, not the first one.
  ASSERT_TRUE(Install(prog_.string(), "newer", nullptr));
  EXPECT_EQ(readAll(prog_.string() + ".previous"), "new");

  // The program is "newer" and the kept copy "new" at this point. The first rollback uses up the
  // kept copy, so the second finds none and has to leave the program alone.
  ASSERT_TRUE(Rollback(prog_.string()));
  EXPECT_EQ(readAll(prog_), "new");
  auto again = Rollback(prog_.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "there's no " + prog_.string() +
                                      ".previous to roll back to: only an update made by velmo update keeps one");
  EXPECT_EQ(readAll(prog_), "new");
}

// SIGKILL at any moment of an install leaves one whole program: the old
// one or the new one, never a mix, and a kept copy that is whole too.
TEST_F(InstallTest, AKilledInstallLeavesOneWholeProgram) {
  // 8 MiB, so that writing takes long enough for a kill to land in the middle of it.
  const std::string next(8 << 20, 'n');
  // The fixed seed repeats the same delays in each run; how far the child gets in that time still
  // varies.
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    writeAll(prog_, "old");
    fs::remove(prog_.string() + ".previous");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)Install(prog_.string(), next, nullptr);
      ::_exit(0);
    }
    // From 0 to 60 ms, so that kills can fall before, during and after the replacement.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(rng)));
    ::kill(pid, SIGKILL);
    // The child is waited for before the files are read, so nothing changes them during the
    // comparison.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string now = readAll(prog_);
    EXPECT_TRUE(now == "old" || now == next) << now.size() << " bytes";
    // A kill before the copy was made leaves no ".previous", which is fine while the old program
    // is still in place.
    if (fs::exists(prog_.string() + ".previous")) {
      EXPECT_EQ(readAll(prog_.string() + ".previous"), "old");
    }
    // The current program must be kept before the rename, so a new program without a kept copy
    // means the order was broken.
    if (now == next) {
      EXPECT_TRUE(fs::exists(prog_.string() + ".previous"));
    }
    // A killed process can't remove its temporary file, so each round clears it here.
    for (const auto& e : fs::directory_iterator(prog_.parent_path()))
      if (e.path().filename().string().starts_with(".velmo-update-")) fs::remove(e.path());
  }
}

TEST_F(InstallTest, AFailedCheckReplacesNothing) {
  auto kept = Install(prog_.string(), "broken", [](const std::string&) -> Status {
    return Fail("the new binary doesn't run here: exit status 1");
  });
  ASSERT_FALSE(kept);
  // The check's own error comes back word for word, with nothing put around it.
  EXPECT_EQ(kept.error().Text(), "the new binary doesn't run here: exit status 1");
  EXPECT_EQ(readAll(prog_), "old");
  EXPECT_EQ(names(prog_.parent_path()), (std::vector<std::string>{"velmo"})) << "no .previous, no temporary file";
}

TEST(Swappable, RefusesAppBundlesAndFoldersItCannotWrite) {
  testutil::TempDir dir;
  fs::path inApp = dir / "Velmo.app/Contents/MacOS/velmo";
  writeAll(inApp, "old");
  // The plus sign turns each lambda into a plain function pointer; without it the three would have
  // different types and couldn't share one list.
  for (auto* step : {+[](const std::string& p) -> Status { return CheckSwappable(p); },
                     +[](const std::string& p) -> Status {
                       // Install returns a path and the other two a Status, so the path is dropped
                       // here.
                       TRY(Install(p, "new", nullptr));
                       return {};
                     },
                     +[](const std::string& p) -> Status { return Rollback(p); }}) {
    auto st = step(inApp.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "this velmo is inside the Velmo app: updates come with the app");
    EXPECT_EQ(names(inApp.parent_path()), (std::vector<std::string>{"velmo"}));
  }

  fs::path locked = dir / "locked/velmo";
  writeAll(locked, "old");
  // "nobody" must be able to pass through the temporary folder to reach "locked"; otherwise the
  // refusal would be about the wrong folder.
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(locked.parent_path(), fs::perms(0555));
  // The superuser writes anywhere: it checks as an ordinary user.
  std::string refusal = checkedAsOrdinaryUser(locked);
  // An ordinary user can't delete files from a folder without write permission, so it is given
  // back before cleanup.
  fs::permissions(locked.parent_path(), fs::perms(0755));
  EXPECT_EQ(refusal, "can't write to " + locked.parent_path().string() +
                         " (Permission denied): run velmo update as the user that owns it (e.g. with sudo)");
  EXPECT_EQ(names(locked.parent_path()), (std::vector<std::string>{"velmo"}));
}

TEST(PreMigrationCopies, OnlyPlainFilesNamedLikeCopiesNewestFirst) {
  testutil::TempDir dir;
  writeAll(dir / "velmo.db", "");
  writeAll(dir / "velmo.db.v60-1700000000.bak", "");
  writeAll(dir / "velmo.db.v61-1800000000.bak", "");
  // This and the next three entries are decoys: another prefix, a schema that isn't a number, a
  // folder and a symbolic link. Their times are all later than 1800000000, so one let through by
  // mistake would come first in the list.
  writeAll(dir / "other.db.v61-1900000000.bak", "");
  writeAll(dir / "velmo.db.v6x-1900000000.bak", "");
  fs::create_directories(dir / "velmo.db.v62-1900000001.bak");
  fs::create_symlink(dir / "velmo.db", dir / "velmo.db.v62-1900000002.bak");
  auto got = Backups(dir.path().string());
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Time, 1800000000);
  EXPECT_EQ((*got)[0].Schema, 61);
  EXPECT_EQ((*got)[0].Path, (dir / "velmo.db.v61-1800000000.bak").string());
  EXPECT_EQ((*got)[1].Time, 1700000000);
  // A folder that can't be read is a failure, not an empty list.
  EXPECT_FALSE(Backups((dir / "missing").string()));
}

TEST(SystemdUnits, FindsTheServiceThatRunsTheProgram) {
  testutil::TempDir dir;
  fs::path etc = dir / "etc", lib = dir / "lib";
  writeAll(dir / "opt/velmo", "prog");
  fs::create_directories(dir / "usr/bin");
  // The unit names this link while the lookup is given opt/velmo, so they match only when links
  // are resolved.
  fs::create_symlink(dir / "opt/velmo", dir / "usr/bin/velmo");
  writeAll(dir / "velmo.env", "# the server's settings\nVELMO_BACKUP_DIR=\"/srv/backups\"\nexport VELMO_UPDATE_URL=http://127.0.0.1:8099\n");
  writeAll(etc / "other.service", "[Service]\nExecStart=/usr/bin/true\n");
  // Covers the syntax the parser must take: two assignments on one line, one of them quoted, a "-"
  // before a file or command, and a command continued with a backslash.
  writeAll(etc / "velmo.service",
           "[Unit]\nDescription=Velmo\n[Service]\nUser=velmo\n"
           "Environment=\"VELMO_DATA=/var/lib/velmo\" VELMO_LISTEN=127.0.0.1:4000\n"
           "EnvironmentFile=" + (dir / "velmo.env").string() + "\n"
           "EnvironmentFile=-" + (dir / "optional-missing.env").string() + "\n"
           "EnvironmentFile=" + (dir / "missing.env").string() + "\n"
           "ExecStart=-" + (dir / "usr/bin/velmo").string() + " run \\\n  --listen 127.0.0.1:4000\n");
  // The same name in a later folder is hidden by the first.
  writeAll(lib / "velmo.service", "[Service]\nExecStart=/somewhere/else\n");
  // The drop-in lies in the second folder though the unit comes from the first: drop-ins are
  // gathered from both.
  writeAll(lib / "velmo.service.d/10-data.conf", "[Service]\nEnvironment=VELMO_DATA=/srv/velmo\n");

  auto u = FindUnit((dir / "opt/velmo").string(), {etc.string(), lib.string()});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Unit, "velmo.service");
  EXPECT_EQ(u->Shown(), "velmo");
  EXPECT_EQ(u->User, "velmo");
  EXPECT_EQ(u->Env["VELMO_DATA"], "/srv/velmo") << "the drop-in applies after the unit";
  EXPECT_EQ(u->Env["VELMO_LISTEN"], "127.0.0.1:4000");
  EXPECT_EQ(u->Env["VELMO_BACKUP_DIR"], "/srv/backups");
  EXPECT_EQ(u->Env["VELMO_UPDATE_URL"], "http://127.0.0.1:8099");
  // The other absent file isn't listed, because its "-" marks it as optional.
  EXPECT_EQ(u->Unread, (std::vector<std::string>{(dir / "missing.env").string()}));

  EXPECT_FALSE(FindUnit((dir / "elsewhere/velmo").string(), {etc.string(), lib.string()}));
}

// systemctl is whatever PATH finds: here a script that records its calls.
TEST(SystemdUnits, RestartsOnlyAnActiveService) {
  testutil::TempDir dir;
  // The script logs its arguments, then exits with the number found in "active" or "restart", so
  // each step below sets the outcome by rewriting a file.
  writeAll(dir / "systemctl",
           "#!/bin/sh\necho \"$@\" >> " + (dir / "calls").string() +
               "\ncase \"$1\" in is-active) exit $(cat " + (dir / "active").string() +
               ");; try-restart) echo 'Job failed.' >&2; exit $(cat " + (dir / "restart").string() + ");; esac\n");
  fs::permissions(dir / "systemctl", fs::perms(0755));
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
  // A destructor puts PATH back even when a failed ASSERT leaves the test early.
  struct Restore {
    std::string path;
    ~Restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore{path};

  // A non-zero is-active is an answer, not an error: the result is false and try-restart isn't
  // called.
  writeAll(dir / "active", "3");
  auto idle = RestartService({}, "velmo.service");
  ASSERT_TRUE(idle) << idle.error().Text();
  EXPECT_FALSE(*idle);

  writeAll(dir / "active", "0");
  writeAll(dir / "restart", "0");
  auto done = RestartService({}, "velmo.service");
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(*done);

  writeAll(dir / "restart", "1");
  auto failed = RestartService({}, "velmo.service");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "systemctl try-restart velmo.service: exit status 1: Job failed.");
  // Five calls for three restarts: the idle service got only the is-active question, the other two
  // got both.
  EXPECT_EQ(readAll(dir / "calls"),
            "is-active --quiet velmo.service\nis-active --quiet velmo.service\ntry-restart velmo.service\n"
            "is-active --quiet velmo.service\ntry-restart velmo.service\n");
}

}  // namespace
}  // namespace velmo::update
