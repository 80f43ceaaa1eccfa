#include "testutil/network.hpp"

#include <sched.h>

#include <thread>

namespace velmo::testutil {

bool WithoutNetwork(const std::function<void()>& f) {
  bool isolated = false;
  // A namespace made by unshare belongs to the thread that made it, so the
  // rest of the process keeps its network.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    f();
  }).join();
  return isolated;
}

}  // namespace velmo::testutil
