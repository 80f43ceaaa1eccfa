// The memory that parses of bodies from outside may hold together, and
// what one parse may take.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/heap.hpp"
#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"

namespace velmo::notebody {

std::size_t parseBudget(std::size_t bodySize) {
  // Gumbo's tree takes up to about 67 bytes per byte of dense markup (an
  // element every three or four bytes, each a node, its child vector and
  // its share of its parent's), and the output with what the savers derive
  // from it (attachments, search text) up to about 20 more; the base covers
  // the parser's own state and the arena's growth in chunks of up to 8 MiB.
  // Formatting elements reopened make elements of no markup of their own:
  // the scan counts those (scanMarkup). The tree is held to what the output
  // leaves it (outputRoom), and the output to what the tree leaves it, so
  // that a parse never holds more than its admission took.
  constexpr std::size_t kBase = 8u << 20, kPerByte = 96;
  return std::min(kMaxParse, kBase + kPerByte * bodySize);
}

std::size_t parseNeed(std::size_t bodySize, const MarkupScan& scan) {
  return std::min(kMaxParse, parseBudget(bodySize) + scan.reopenedTree + scan.reopenedOutput);
}

std::size_t outputRoom(std::size_t bodySize) {
  // Ordinary markup writes at most about 2.5 bytes a byte (end tags added),
  // in a buffer that grows by doubling.
  return (1u << 20) + 6 * bodySize;
}

namespace {

// The admission of the road on this thread, the innermost when one is
// taken inside another.
thread_local Admission* tRoad = nullptr;

std::size_t physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return std::size_t(2) << 30;
  return std::size_t(pages) * std::size_t(size);
}

}  // namespace

std::optional<std::size_t> admitParse(std::size_t need) {
  if (tRoad == nullptr) return need;
  return tRoad->take(need);
}

struct Admissions::Waiter {
  std::size_t bytes;
  bool admitted = false;
};

Admissions::Admissions(Limits l) : limits_(l) {}

Admissions& Admissions::Process() {
  // An eighth of the machine's memory, from 256 MiB (one parse of the
  // largest size) to 1 GiB. Never destroyed: request threads may still
  // leave while the program's statics go.
  static Admissions& a = *new Admissions(Limits{
      .Total = std::clamp(physicalMemory() / 8, std::size_t(256) << 20, std::size_t(1) << 30),
      .MaxWaiting = 64,
      .MaxWait = std::chrono::seconds(10),
      .Unqueued = std::size_t(16) << 20,
  });
  return a;
}

std::size_t Admissions::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t Admissions::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void Admissions::grantLocked() {
  // In the order they came, so that no body waits for ever behind others.
  while (!queue_.empty() && held_ + queue_.front()->bytes <= limits_.Total) {
    Waiter* w = queue_.front();
    queue_.pop_front();
    held_ += w->bytes;
    w->admitted = true;
  }
  cv_.notify_all();
}

Status Admissions::acquire(const Context& ctx, std::size_t bytes) {
  std::unique_lock lock(mu_);
  if (queue_.empty() && held_ + bytes <= limits_.Total) {
    held_ += bytes;
    return {};
  }
  if (queue_.size() >= limits_.MaxWaiting) return Fail(ErrBusy());
  Waiter w{bytes};
  queue_.push_back(&w);
  auto until = std::chrono::steady_clock::now() + limits_.MaxWait;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  std::stop_token stop = ctx.StopToken();
  cv_.wait_until(lock, stop, until, [&] { return w.admitted; });
  if (w.admitted) return {};
  queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
  grantLocked();  // the one behind may fit now
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(ErrBusy());
}

void Admissions::release(std::size_t bytes) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    grantLocked();
    idle = held_ == 0;
  }
  // The last large parse of a burst leaves free pages with malloc (its
  // output, its copies of the body); they go back to the system a second
  // later, once no other parse has come meanwhile: bodies saved one after
  // another keep their pages. The trees went back already, with their
  // arenas.
  if (idle) TrimHeapSoon();
}

const Error& ErrBusy() {
  static const Error& e = *new Error(Error::New("notebody: too many bodies are being read; try again shortly"));
  return e;
}

Admission::~Admission() {
  if (from_ == nullptr) return;
  tRoad = outer_;
  if (bytes_ > 0) from_->release(bytes_);
}

Status Admission::Wait(const Context& ctx, std::size_t bodySize, Admissions* pool) {
  if (from_ != nullptr) return {};
  Admissions& from = pool != nullptr ? *pool : Admissions::Process();
  std::size_t bytes = std::min(parseBudget(bodySize), from.limits_.Total);
  if (bytes > from.limits_.Unqueued) {
    TRY(from.acquire(ctx, bytes));
    bytes_ = bytes;
  }
  from_ = &from;
  ctx_ = ctx;
  outer_ = tRoad;
  tRoad = this;
  return {};
}

std::optional<std::size_t> Admission::take(std::size_t need) {
  if (refusal_) return std::nullopt;
  const Admissions::Limits& l = from_->limits_;
  std::size_t bytes = std::min(need, l.Total);
  if (bytes_ == 0 && bytes <= l.Unqueued) return need;
  if (bytes > bytes_) {
    // What the road holds goes back before it waits for the whole: roads
    // that each held part while waiting for more could hold up one another.
    if (bytes_ > 0) from_->release(std::exchange(bytes_, 0));
    if (auto st = from_->acquire(ctx_, bytes); !st) {
      refusal_ = st.error();
      return std::nullopt;
    }
    bytes_ = bytes;
  }
  return std::min(need, bytes_);
}

Status Admission::Refusal() const {
  if (refusal_) return Fail(*refusal_);
  return {};
}

}  // namespace velmo::notebody
