/*
 * Checks the modes and path errors of the folder and file functions on a real file system. Each
 * test works in its own temporary folder, sets up an existing file or folder with plain POSIX
 * calls where it needs one, and reads the outcome back through ModeOf or the error's details.
 */
#include "privfs/privfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/syserr.hpp"
#include "testutil/testutil.hpp"

namespace velmo::privfs {
namespace {

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so a folder's mode compares directly with 0700.
  return st.st_mode & 07777;
}

TEST(MkdirAll, MakesMissingParentsOwnerOnly) {
  testutil::TempDir tmp;
  // The trailing slash exercises the step that cuts "a/b/c/" down to "a/b/c".
  auto dir = tmp / "a/b/c/";
  ASSERT_TRUE(MkdirAll(dir));
  EXPECT_EQ(ModeOf(tmp / "a"), 0700);
  EXPECT_EQ(ModeOf(tmp / "a/b/c"), 0700);
}

TEST(MkdirAll, ExistingFolderIsLeftAlone) {
  testutil::TempDir tmp;
  auto dir = tmp / "open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir filters its mode through the umask and chmod does not, so the folder starts at exactly
  // 0755.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(dir));
  EXPECT_EQ(ModeOf(dir), 0755);
}

TEST(MkdirAll, ExistingFileFailsAsMkdir) {
  testutil::TempDir tmp;
  auto file = tmp / "file";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Both targets name the file itself in the error: for "file/below" the stat fails, and the call
  // for the parent then meets the file.
  for (auto target : {file, file / "below"}) {
    auto r = MkdirAll(target);
    ASSERT_FALSE(r) << target;
    const auto* info = r.error().As<PathErrorInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->op, "mkdir");
    EXPECT_EQ(info->path, file.string());
  }
  EXPECT_EQ(ErrnoOf(MkdirAll(file).error()), EEXIST);
}

TEST(CreateNew, OwnerOnlyAndRefusesAnExistingFile) {
  testutil::TempDir tmp;
  auto file = tmp / "secret";
  auto fd = CreateNew(file);
  ASSERT_TRUE(fd) << fd.error().Text();
  ASSERT_EQ(::write(*fd, "x", 1), 1);
  ::close(*fd);
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(FileExposed(file), false);

  auto again = CreateNew(file);
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(again.error().As<PathErrorInfo>()->op, "open");
}

TEST(Restrict, FoldersAndFiles) {
  testutil::TempDir tmp;
  auto dir = tmp / "d";
  auto file = tmp / "f";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(FileExposed(file), true);

  ASSERT_TRUE(Restrict(dir));
  ASSERT_TRUE(Restrict(file));
  EXPECT_EQ(ModeOf(dir), 0700);
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(FileExposed(file), false);

  auto missing = Restrict(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<PathErrorInfo>()->op, "chmod");
}

}  // namespace
}  // namespace velmo::privfs
