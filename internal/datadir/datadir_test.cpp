/*
 * Runs the data directory's lock and address file against real temporary folders and checks modes,
 * file contents and error texts. Holder forks a child that takes the directory, because the
 * refusal has to name a process other than this one; two pipes keep parent and child in step. The
 * Acquire tests cover making, adopting, refusing and freeing a directory. The Address tests write
 * the file and read it back, then feed ReadAddress a table of contents with the verdict expected
 * for each.
 */
#include "datadir/datadir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/syserr.hpp"
#include "testutil/testutil.hpp"

namespace velmo::datadir {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one of those
  // fails the comparison with 0700 too.
  return st.st_mode & 07777;
}

// Another process that holds a data directory until it is told to go.
class Holder {
 public:
  // Returns only once the child has reported over the ready pipe, so a test that goes on to call
  // Acquire meets a lock that is already taken, not a race.
  explicit Holder(const fs::path& dir) {
    int ready[2], quit[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(quit), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(quit[1]);
      // The child keeps the Lock in this scope and blocks on the quit pipe. It leaves by _exit, so
      // it runs no gtest teardown and no destructors, and the lock goes with the process.
      auto lock = Acquire(dir);
      char ok = lock ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(quit[0], &c, 1);  // until the parent closes its end or dies
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    quit_ = quit[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y') << "the child could not take " << dir;
  }
  ~Holder() { Stop(SIGKILL); }
  int pid() const { return pid_; }
  // Ends the child, by closing its pipe (an orderly exit) or by a signal.
  void Stop(int sig = 0) {
    // A second call does nothing, so the destructor may follow an explicit Stop without signalling
    // or waiting for a process id that is no longer the child's.
    if (pid_ <= 0) return;
    if (sig) ::kill(pid_, sig);
    ::close(quit_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int quit_ = -1;
};

TEST(Acquire, NewDirectoryIsPrivateAndRecordsThePid) {
  testutil::TempDir tmp;
  auto dir = tmp / "data" / "velmo";
  auto lock = Acquire(dir);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(tmp / "data"), 0700);
  EXPECT_EQ(ModeOf(dir / "lock"), 0600);
  EXPECT_EQ(Slurp(dir / "lock"), std::to_string(::getpid()) + "\n");
  ASSERT_TRUE(lock->Close());
  EXPECT_FALSE(lock->Close()) << "a closed Lock holds no file";
  EXPECT_TRUE(fs::exists(dir / "lock")) << "the lock file is never removed";
}

TEST(Acquire, ExistingDatabaseKeepsItsMode) {
  testutil::TempDir tmp;
  auto dir = tmp / "data";
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  // The umask cuts the mode given to mkdir; chmod sets exactly 0750.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  Put(dir / "velmo.db", "");
  // Longer than any process id, so old text left behind the new id would show in the comparison
  // below.
  Put(dir / "lock", "a much longer leftover text\n");
  auto lock = Acquire(dir);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(ModeOf(dir), 0750);
  EXPECT_EQ(Slurp(dir / "lock"), std::to_string(::getpid()) + "\n");
}

TEST(Acquire, FolderThatCannotBeMadePrivate) {
  // Nobody may change the mode of a process's /proc folder, root included.
  auto r = Acquire("/proc/self");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("making the data directory /proc/self private to this user: chmod", 0), 0u)
      << r.error().Text();
  EXPECT_TRUE(r.error().Text().ends_with(" (choose a folder you own)")) << r.error().Text();
}

TEST(Acquire, PathThatIsAFile) {
  testutil::TempDir tmp;
  Put(tmp / "file", "x");
  auto r = Acquire(tmp / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<PathErrorInfo>()->op, "mkdir");
}

TEST(Acquire, HeldByAnotherProcess) {
  testutil::TempDir tmp;
  auto dir = tmp / "data";
  Holder holder(dir);

  auto r = Acquire(dir);
  ASSERT_FALSE(r);
  const auto* held = r.error().As<HeldError>();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->PID, holder.pid());
  EXPECT_EQ(held->Dir, dir.string());
  EXPECT_EQ(r.error().Text(), fmt::format("the data directory {} is in use by process {}", dir.string(), holder.pid()));
  EXPECT_EQ(Slurp(dir / "lock"), std::to_string(holder.pid()) + "\n") << "the refused process changes nothing";

  // The id is unreadable: the message names no process.
  Put(dir / "lock", "not a number\n");
  r = Acquire(dir);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<HeldError>(), nullptr);
  EXPECT_EQ(r.error().As<HeldError>()->PID, 0);
  EXPECT_EQ(r.error().Text(), fmt::format("the data directory {} is in use by another process", dir.string()));

  // Once the holder is gone, even by a crash, the directory is free.
  holder.Stop(SIGKILL);
  auto again = Acquire(dir);
  ASSERT_TRUE(again) << again.error().Text();
}

TEST(Acquire, OnceWithinAProcessToo) {
  testutil::TempDir tmp;
  auto first = Acquire(tmp.path());
  ASSERT_TRUE(first);
  auto second = Acquire(tmp.path());
  ASSERT_FALSE(second);
  // Open-file-description locks conflict between two opens of one file even inside one process, so
  // the refusal names this process itself.
  EXPECT_EQ(second.error().As<HeldError>()->PID, ::getpid());
  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(Acquire(tmp.path()));
}

TEST(Address, RoundTripWithoutLeftovers) {
  testutil::TempDir tmp;
  auto remove = WriteAddress(tmp.path(), "127.0.0.1:4000", "http://localhost:4000", "");
  ASSERT_TRUE(remove) << remove.error().Text();
  // An empty key is left out of the file, not written as an empty string.
  EXPECT_EQ(Slurp(tmp / "address"), R"({"listen":"127.0.0.1:4000","origin":"http://localhost:4000"})"
                                    "\n");
  auto key = std::string(43, 'k');
  ASSERT_TRUE(WriteAddress(tmp.path(), "127.0.0.1:4001", "http://localhost:4001", key));

  auto a = ReadAddress(tmp.path());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Listen, "127.0.0.1:4001");
  EXPECT_EQ(a->Origin, "http://localhost:4001");
  EXPECT_EQ(a->Key, key);
  EXPECT_EQ(ModeOf(tmp / "address"), 0600);
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename(), "address") << "left behind: " << e.path();

  (*remove)();
  // The remover came from the first write, yet it takes away the file of the second: it goes by
  // the path, not by the content.
  EXPECT_FALSE(fs::exists(tmp / "address"));
  auto none = ReadAddress(tmp.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoAddress()));
  (*remove)();  // a second removal is harmless
}

TEST(Address, WriteIntoAMissingFolderFails) {
  testutil::TempDir tmp;
  EXPECT_FALSE(WriteAddress(tmp / "missing", "127.0.0.1:1", "http://localhost:1", ""));
}

TEST(Address, Refusals) {
  testutil::TempDir tmp;
  // Unknown members are ignored and a null key reads as an empty one, but a key of another type,
  // an empty or missing listen or origin, or text after the object spoils the whole file.
  struct Case {
    std::string_view content;
    bool ok;
  } cases[] = {
      {R"({"listen":"127.0.0.1:1","origin":"http://localhost:1"})", true},
      {R"({"listen":"127.0.0.1:1","origin":"http://localhost:1","key":null,"extra":1})", true},
      {R"({"listen":"127.0.0.1:1","origin":""})", false},
      {R"({"listen":"127.0.0.1:1"})", false},
      {R"({"listen":"","origin":"http://localhost:1"})", false},
      {R"({"listen":1,"origin":"http://localhost:1"})", false},
      {R"({"listen":"127.0.0.1:1","origin":"http://localhost:1","key":7})", false},
      {R"(["127.0.0.1:1"])", false},
      {R"({"listen":"127.0.0.1:1","origin":"http://localhost:1"} trailing)", false},
      {"", false},
      {"\x01\xff", false},
  };
  for (const auto& c : cases) {
    Put(tmp / "address", c.content);
    auto a = ReadAddress(tmp.path());
    EXPECT_EQ(bool(a), c.ok) << c.content;
    // error() is asked for only when there is one, so a wrongly accepted case fails the check
    // above and the loop goes on.
    if (!c.ok && !a) {
      EXPECT_EQ(a.error().Text(), (tmp / "address").string() + ": not a Velmo address file");
    }
    if (a) {
      EXPECT_EQ(a->Key, "");
    }
  }
}

}  // namespace
}  // namespace velmo::datadir
