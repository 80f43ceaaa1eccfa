// An event loop's set of sockets, waiting in the loop's reactor.
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>  // before the reactor, which it sets up
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include "http/core.hpp"

namespace velmo::http::detail {

namespace {

void Harvest(Loop& l);

}  // namespace

// The loop's set waits in the loop's reactor as one descriptor, registered
// once, edge-triggered, with an operation of its own queued on it again after
// each harvest. (A descriptor's async_wait would re-register the set with the
// reactor, one epoll_ctl, at every wait.) Every registration in the set is
// edge-triggered, so a harvest that found fewer events than it asked for has
// emptied the set, and whatever the set holds after that wakes the reactor.
struct SetWaiter final : asio::detail::reactor_op {
  using Reactor = asio::detail::reactor;

  explicit SetWaiter(Loop& l)
      : reactor_op(boost::system::error_code(), &SetWaiter::Perform, &SetWaiter::Complete),
        loop(l),
        reactor(asio::use_service<Reactor>(l.io)) {
    reactor.init_task();
    if (int e = reactor.register_descriptor(l.set, data); e != 0)
      throw std::system_error(e, std::generic_category(), "registering the loop's set");
  }

  // Loop thread: the harvest runs once the set holds events, or at once when
  // the reactor saw events since the last one.
  void Wait() {
    reactor.start_op(Reactor::read_op, loop.set, data, this, /*is_continuation=*/true, /*allow_speculative=*/true);
  }

  // Loop thread: a waiting operation ends unrun.
  void Close() {
    reactor.deregister_descriptor(loop.set, data, /*closing=*/true);
    ::close(std::exchange(loop.set, -1));
    reactor.cleanup_descriptor_data(data);
  }

  // Called when the set is ready: the harvest empties it, so what comes next
  // is an edge the reactor reports.
  static status Perform(reactor_op*) { return done_and_exhausted; }

  static void Complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* w = static_cast<SetWaiter*>(base);
    if (!owner || w->ec_) return;  // the context is going, or the set closed
    Harvest(w->loop);
  }

  Loop& loop;
  Reactor& reactor;
  Reactor::per_descriptor_data data = nullptr;
};

namespace {

// Runs what the loop's set reports, then waits for the set again.
void Harvest(detail::Loop& l) {
  if (l.set < 0) return;  // closed
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  for (;;) {
    int n = ::epoll_wait(l.set, events, kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      auto it = l.watched.find(events[i].data.u64);
      if (it == l.watched.end()) continue;  // ended by an event before it
      auto c = it->second;
      c->OnReady(events[i].events);
    }
    if (n < kBatch) break;
  }
  l.waiter->Wait();
}

}  // namespace

Loop::Loop(ServerCore& s, std::size_t i) : srv(s), index(i) {
  for (auto& t : first) t.store(kNobody, std::memory_order_relaxed);
  set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  try {
    waiter = std::make_unique<SetWaiter>(*this);
  } catch (...) {
    ::close(set);
    throw;
  }
}

Loop::~Loop() {
  if (set >= 0) waiter->Close();
}

void Loop::Run() {
  waiter->Wait();
  io.run();
}

bool Loop::CloseForRoom(std::size_t slot, bool any) {
  auto& set = waiting[slot];
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto kind = Wait(slot % kWaits);
  bool transfer = kind == Wait::kStarting || kind == Wait::kTransfer;
  // A connection whose client moved unseen waits anew, further back: a few
  // are looked at, not the whole set.
  for (int looked = 0; looked < 64; ++looked) {
    LoopConn* c = nullptr;
    std::uint64_t slowest = 0;
    int seen = 0;
    for (auto it = set.begin(); it != set.end() && seen < (transfer ? 64 : 1); ++it, ++seen) {
      if (!any && it->key_ > now) break;  // none after it has stalled
      std::uint64_t rate = transfer ? it->Rate(now) : 0;
      if (!c || rate < slowest) {
        c = &*it;
        slowest = rate;
      }
    }
    if (!c) return false;
    if (transfer && c->Moving()) continue;
    c->Evict();
    return true;
  }
  return false;
}

void Loop::Stop() {
  waiter->Close();
  watched.clear();
  guard.reset();
}

std::optional<std::size_t> SendQueue::Queued(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return std::size_t(n);
}

}  // namespace velmo::http::detail
