/*
 * Tests the cache folder and the child-process runner against the real system: OpenCache works on
 * temporary directories with chosen modes and links, and RunChild starts /bin/sh with small
 * scripts.
 */
#include "wasmmem/wasmmem.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testutil/testutil.hpp"

namespace velmo::wasmmem {
namespace {

namespace fs = std::filesystem;

TEST(CacheName, Cleans) {
  EXPECT_EQ(CacheName("1.2/3"), "1.2_3");
  EXPECT_EQ(CacheName("a\\b"), "a_b");
  // An empty name, "." and ".." would mean the root itself or its parent, so they share one
  // fallback name.
  for (auto n : {"", ".", ".."}) EXPECT_EQ(CacheName(n), "default");
}

TEST(OpenCache, KeepsOnlyTheCurrentFolder) {
  testutil::TempDir tmp;
  fs::path root = tmp / "cache";
  fs::create_directories(root / "A");
  fs::create_directories(root / "B");
  ::chmod(root.c_str(), 0700);
  std::ofstream(root / "C") << "x";
  auto c = OpenCache(root, "B");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->dir, root / "B");
  EXPECT_FALSE(fs::exists(root / "A"));
  EXPECT_FALSE(fs::exists(root / "C"));
  EXPECT_TRUE(fs::is_directory(root / "B"));
}

TEST(OpenCache, RefusesLinksAndOpenFolders) {
  testutil::TempDir tmp;
  fs::create_directories(tmp / "real" / "keep");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  auto c = OpenCache(tmp / "link", "x");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("isn't a plain directory (Lrwxrwxrwx): compiling in memory"), std::string::npos) << c.error().Text();
  EXPECT_TRUE(fs::exists(tmp / "real" / "keep"));

  // The mode is set by chmod after creation, because the umask could trim bits given at creation.
  fs::create_directories(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0777);
  auto o = OpenCache(tmp / "open", "x");
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().Text().find("isn't a directory only this user can write (others may write to it)"), std::string::npos)
      << o.error().Text();
}

TEST(RunChild, FeedsCapturesAndReportsStatus) {
  auto r = RunChild({}, {"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, "hello");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->Status(), "exit status 3");
  EXPECT_FALSE(r->killed);

  // One mebibyte is far more than a pipe usually holds, so the input gets through only if writing
  // goes on while the child reads.
  std::string big(1 << 20, 'x');
  auto b = RunChild({}, {"/bin/sh", "-c", "wc -c"}, big);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::stoi(b->out), 1 << 20);

  // A program that can't be started is an error of the call; a nonzero exit is a result.
  EXPECT_FALSE(RunChild({}, {"/nonexistent/program"}, ""));
}

TEST(RunChild, KillsWhenTheContextEnds) {
  auto [ctx, cancel] = WithTimeout({}, std::chrono::milliseconds(50));
  // exec puts sleep in the shell's place, so the kill hits the sleeping process itself.
  auto r = RunChild(ctx, {"/bin/sh", "-c", "exec sleep 60"}, "");
  cancel();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->Status(), "signal: killed");
}

}  // namespace
}  // namespace velmo::wasmmem
