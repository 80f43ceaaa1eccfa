#include "base/heap.hpp"

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace velmo {

void TrimHeap() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  ::malloc_trim(0);
}

namespace {

// The trim to come, and the thread that waits for it: started at the first
// call and left to the end of the process, so that a call from any thread
// at any time, exit included, finds it.
class LaterTrim {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    at_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "heap-trim");
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return at_.has_value(); });
      // A call meanwhile has moved the time on: wait again, to the new one.
      while (std::chrono::steady_clock::now() < *at_) cv_.wait_until(lock, *at_);
      at_.reset();
      lock.unlock();
      TrimHeap();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> at_;
  bool started_ = false;
};

}  // namespace

void TrimHeapSoon() {
  static LaterTrim& later = *new LaterTrim;
  later.Arm();
}

}  // namespace velmo
