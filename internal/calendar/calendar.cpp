// The per-feed sync lock: one token per feed, so the syncs of one feed run
// one at a time whether they come from a job or from a request.
#include "calendar/calendar.hpp"

#include <condition_variable>
#include <stop_token>

#include "calendar/fetch.hpp"

namespace velmo::calendar {

struct feedLock {
  std::mutex mu;
  std::condition_variable_any cv;
  bool held = false;
};

Store::Store() = default;
Store::~Store() = default;

Result<std::function<void()>> Store::lock(const Context& ctx, const std::string& feedID) const {
  std::shared_ptr<feedLock> l;
  {
    std::lock_guard g(mu_);
    auto& slot = locks_[feedID];
    if (!slot) slot = std::make_shared<feedLock>();
    l = slot;
  }
  std::unique_lock g(l->mu);
  std::stop_token stop = ctx.StopToken();
  if (!l->cv.wait(g, stop, [&] { return !l->held; })) return Fail(ctx.Err().value_or(ErrCanceled()));
  l->held = true;
  return std::function<void()>([l] {
    {
      std::lock_guard g2(l->mu);
      l->held = false;
    }
    l->cv.notify_all();
  });
}

}  // namespace velmo::calendar
