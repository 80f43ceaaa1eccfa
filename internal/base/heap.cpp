#include "base/heap.hpp"

#include <malloc.h>

#include <mutex>

namespace velmo {

void TrimHeap() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  ::malloc_trim(0);
}

}  // namespace velmo
