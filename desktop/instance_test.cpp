#include "desktop/instance.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "desktop/testkit.hpp"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Instance, ALaterStartHandsItsRequestToTheFirst) {
  testing::TempDir dir("velmo-instance");
  auto first = Instance::Acquire(dir.path / "home", dir.path, {"/", {}});
  ASSERT_TRUE(first);
  ASSERT_GE(first->fd(), 0);
  // The lock belongs to an open file description: a second one in this
  // process, like one in another process, is refused.
  std::thread taker([&] {
    for (int i = 0; i < 200; ++i) {
      if (auto h = first->Take()) {
        EXPECT_EQ(h->folder, "/work");
        EXPECT_EQ(h->args, (std::vector<std::string>{"velmo-desktop", "/tmp/a file.txt", ""}));
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "nothing handed over";
  });
  auto start = std::chrono::steady_clock::now();
  auto second = Instance::Acquire(dir.path / "home", dir.path, {"/work", {"velmo-desktop", "/tmp/a file.txt", ""}});
  EXPECT_FALSE(second);
  taker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A running instance that never takes it: the later start gives up in time.
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Instance::Acquire(dir.path / "home", dir.path, {"/", {}}, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(first->Take());  // the abandoned one is still readable and answered
}

TEST(Instance, TheGuardEndsWithItsHolder) {
  testing::TempDir dir("velmo-instance");
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = Instance::Acquire(dir.path / "home", dir.path, {"/", {}});
    ::_exit(held ? 0 : 1);  // ends without the destructor: the socket file stays
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_EQ(WEXITSTATUS(st), 0);
  auto next = Instance::Acquire(dir.path / "home", dir.path, {"/", {}}, 300ms);
  EXPECT_TRUE(next);
  EXPECT_GE(next->fd(), 0);
}

}  // namespace
}  // namespace velmo::desktop
