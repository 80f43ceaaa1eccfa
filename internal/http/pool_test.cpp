#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "http/core.hpp"

namespace velmo::http::detail {
namespace {

using namespace std::chrono_literals;

// Every task of a burst waits for all the others, so a burst completes only
// when each task got a worker of its own: a wake-up lost between workers
// leaves a task queued and the burst stuck. Later bursts find the workers
// idle, so they are woken rather than started.
TEST(WorkerPool, EveryTaskOfABurstRunsAlongsideTheOthers) {
  constexpr int kTasks = 40;
  WorkerPool pool(kTasks);
  for (int round = 0; round < 4; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, finished = 0;
    for (int i = 0; i < kTasks; ++i)
      pool.Post([&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return started == kTasks; });
        ++finished;
        cv.notify_all();
      });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return started == kTasks; })) << "round " << round << ": " << started;
    cv.wait_for(lock, 20s, [&] { return finished == kTasks; });
    EXPECT_EQ(finished, kTasks) << "round " << round;
  }
  EXPECT_LE(pool.Threads(), std::size_t(kTasks));
}

}  // namespace
}  // namespace velmo::http::detail
