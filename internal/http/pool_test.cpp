#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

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

// After a burst the work that is left goes to the worker idle last, so the
// others stay idle and end: the pool shrinks back while work still trickles in.
TEST(WorkerPool, ShrinksBackWhenABurstIsOverThoughWorkGoesOn) {
  constexpr int kBurst = 40;
  WorkerPool pool(kBurst, 100ms);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, done = 0;
  for (int i = 0; i < kBurst; ++i)
    pool.Post([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return started == kBurst; });  // all at once: a worker each
      ++done;
      cv.notify_all();
    });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == kBurst; });
  }
  ASSERT_EQ(pool.Threads(), std::size_t(kBurst));
  // One task at a time, each posted when the one before is done: the same
  // few workers take them all, and the others end.
  std::set<std::thread::id> took;
  auto trickle = [&] {
    std::promise<void> ran;
    pool.Post([&] {
      took.insert(std::this_thread::get_id());
      ran.set_value();
    });
    ran.get_future().wait();
  };
  for (int i = 0; i < 200; ++i) trickle();
  // A worker that has just run a task may take the next before it is idle
  // again, in place of the one woken for it, so on a busy machine a few
  // more than two share the trickle; waking them in turn would spread it
  // over all 40.
  EXPECT_LE(took.size(), std::size_t(kBurst / 4));
  while (pool.Threads() > 4) trickle();
}

}  // namespace
}  // namespace velmo::http::detail
