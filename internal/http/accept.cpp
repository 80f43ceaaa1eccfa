// Accepting connections, and the cap on the descriptors they may hold.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/heap.hpp"
#include "base/syserr.hpp"
#include "http/core.hpp"
#include "http/transport.hpp"

namespace velmo::http::detail {

using std::chrono::steady_clock;

namespace {

constexpr std::size_t kAcceptBatch = 64;           // accepts in a row before other work gets a turn
constexpr std::size_t kBurst = 128;                // connections at once that leave memory behind when they end

}  // namespace

struct Acceptor {
  Listener ln;
  asio::posix::stream_descriptor d;  // a duplicate of the listening socket
  ssl_ctx_st* tls;
  std::promise<Status> done;
  bool finished = false;
  asio::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  Acceptor(asio::io_context& io, Listener l, int fd, ssl_ctx_st* t) : ln(std::move(l)), d(io, fd), tls(t), retry(io) {}
};

Status ServerCore::Serve(Listener ln, ssl_ctx_st* tls) {
  if (!ln.state_) return Fail(Error::New("http: no listener"));
  // Serving owns the listener: it stops listening when serving ends.
  struct CloseOnReturn {
    Listener& ln;
    ~CloseOnReturn() { ln.Close(); }
  } close_on_return{ln};
  {
    std::lock_guard lock(mu);
    if (shutting) return Fail(ErrServerClosed());
    listeners.push_back(ln);
  }
  struct CtxRef {
    ssl_ctx_st* p;
    ~CtxRef() {
      if (p) SSL_CTX_free(p);
    }
  } ref{tls};
  if (tls) SSL_CTX_up_ref(tls);
  int fd = ::fcntl(ln.state_->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("dup", errno));
  auto a = std::make_shared<Acceptor>(accept_loop().io, ln, fd, tls);
  auto done = a->done.get_future();
  asio::post(accept_loop().io, [this, a] { Accept(a); });
  Status st = done.get();
  return st;
}

void ServerCore::Arm(const std::shared_ptr<Acceptor>& a) {
  a->d.async_wait(asio::posix::descriptor_base::wait_read, [this, a](const boost::system::error_code& ec) {
    if (a->finished) return;
    if (ec) return Finish(*a, Fail(SysError("accept", ec.value())));
    Accept(a);
  });
}

void ServerCore::Finish(Acceptor& a, Status st) {
  if (a.finished) return;
  a.finished = true;
  boost::system::error_code ec;
  a.d.close(ec);
  a.retry.cancel();
  a.done.set_value(std::move(st));
}

namespace {

// The descriptors the process holds, or none when /proc cannot tell.
std::optional<std::size_t> OpenFiles() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

}  // namespace

void ServerCore::UpdateCap() {
  auto t = steady_clock::now();
  if (t - cap_at < std::chrono::seconds(1)) return;
  cap_at = t;
  // What the rest of the process holds: the open descriptors less the
  // sockets and the files of answers. (Those of requests in their handlers
  // count twice, as the tickets they hold too: the cap errs low while
  // many run.)
  std::size_t open = OpenFiles().value_or(0), own = sockets.load() + answers.files.load();
  std::size_t held = DescriptorCap(open > own ? open - own : 0);
  cap.store(held, std::memory_order_relaxed);
  max_conns = opt.max_connections ? std::min(opt.max_connections, held) : held;
  // What one stranger's client may hold: a sixteenth of the connections, a
  // sixty-fourth of them with bodies arriving, an eighth of the workers
  // strangers may have (WorkerPool::SetStrangers) in requests in their
  // handlers, and never less than a browser's few of each.
  client_conns.store(std::uint32_t(std::max<std::size_t>(8, max_conns / 16)), std::memory_order_relaxed);
  client_bodies.store(std::uint32_t(std::max<std::size_t>(4, max_conns / 64)), std::memory_order_relaxed);
  client_handlers.store(std::uint32_t(std::max<std::size_t>(4, opt.max_workers / 64)), std::memory_order_relaxed);
}

bool ServerCore::TakeTicket() {
  tickets.fetch_add(1, std::memory_order_relaxed);
  std::size_t held = Held(), at = cap.load(std::memory_order_relaxed);
  // Past the cap, a waiting connection closes to make room, and meanwhile
  // a few requests go on, in what the cap leaves the server.
  if (held <= at || (MakeRoom() != Room::kNone && held <= at + kAhead)) return true;
  GiveTicket();
  return false;
}

void ServerCore::GiveTicket() {
  tickets.fetch_sub(1, std::memory_order_relaxed);
  if (accept_paused.load()) ResumeAccepting();
}

void ServerCore::Accept(const std::shared_ptr<Acceptor>& a) {
  if (a->finished) return;
  auto& st = *a->ln.state_;
  UpdateCap();
  for (std::size_t i = 0; i < kAcceptBatch; ++i) {
    if (st.closed) {
      if (ShuttingDown()) return Finish(*a, Fail(ErrServerClosed()));
      return Finish(*a, Fail(Errorf("accept tcp {}: use of closed network connection", st.addr)));
    }
    auto full = [&] { return sockets.load() >= max_conns || Held() >= cap.load(std::memory_order_relaxed); };
    if (full()) {
      // Room is made only for a client that is there: without one, waiting
      // connections stay. Accepting goes on once a connection has ended, or
      // once one waits that can be closed.
      pollfd ready{st.fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return Arm(a);
      if (MakeRoom() != Room::kNone || !full()) {
        paused.push_back(a);
        accept_paused.store(true);
        if (!full()) ResumeAccepting();  // it ended meanwhile
        return;
      }
      // Every connection is at work: the new one is refused, not one of them.
      if (int fd = ::accept4(st.fd, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
        ::close(fd);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Arm(a);
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Not even that could be had: accepting waits until a connection ends.
      paused.push_back(a);
      accept_paused.store(true);
      return;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(st.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return Arm(a);
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (st.closed) continue;  // shut down under the call: reported above
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: make room, and wait before trying
        // again rather than spin on the error.
        MakeRoom();
        a->backoff = a->backoff.count() ? std::min(a->backoff * 2, std::chrono::milliseconds(1000))
                                        : std::chrono::milliseconds(5);
        ErrorLog(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}", st.addr, std::strerror(e),
                             FormatDuration(a->backoff)));
        a->retry.expires_after(a->backoff);
        a->retry.async_wait([this, a](const boost::system::error_code& ec) {
          if (!ec) Accept(a);
        });
        return;
      }
      return Finish(*a, Fail(SysError(fmt::format("accept tcp {}", st.addr), e)));
    }
    a->backoff = std::chrono::milliseconds(0);
    // A client past its share of connections has its newest refused, at
    // once; a proxy's are counted as their requests' clients'.
    Peer who{KeyOf(peer), opt.proxy && opt.proxy(FormatHost(&peer))};
    ClientHold client;
    if (!who.proxy) {
      client = ClientHold::Take(clients, who.key, Clients::kConnections, client_conns.load(std::memory_order_relaxed));
      if (!client) {
        ::close(fd);
        continue;
      }
    }
    int on = 1, idle = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    if (std::size_t open = sockets.fetch_add(1) + 1; open > sockets_peak.load(std::memory_order_relaxed))
      sockets_peak.store(open, std::memory_order_relaxed);
    Loop& loop = NextLoop();
    asio::post(loop.io, [&loop, fd, remote = FormatAddr(&peer), tls = a->tls, who, client = std::move(client)]() mutable {
      StartSocket(loop, fd, std::move(remote), tls, who, std::move(client));
    });
  }
  asio::post(accept_loop().io, [this, a] { Accept(a); });  // others get a turn
}

namespace {

// The sets room is made from (ServerCore::MakeRoom), in their order, and
// whether one of a set may be closed before it has stalled: strangers'
// that do nothing (without a whole header past its grace, idle, a body or
// an answer below the pace), then strangers' that have just begun (a
// transfer in its grace that has moved less than the pace asks, the
// slowest first, then one without a whole header, the one that waited
// longest first: a fresh connection's request is most often on its way),
// then strangers' transfers that move, the slowest first, and only then
// the owner's that do nothing.
struct RoomStep {
  std::size_t slot;
  bool any;
};
constexpr RoomStep kRoomSteps[] = {
    {Loop::Slot(Wait::kHeader, false), false},  {Loop::Slot(Wait::kIdle, false), true},
    {Loop::Slot(Wait::kTransfer, false), false}, {Loop::Slot(Wait::kStarting, false), true},
    {Loop::Slot(Wait::kHeader, false), true},    {Loop::Slot(Wait::kTransfer, false), true},
    {Loop::Slot(Wait::kHeader, true), false},    {Loop::Slot(Wait::kIdle, true), true},
    {Loop::Slot(Wait::kTransfer, true), false},  {Loop::Slot(Wait::kStarting, true), false},
};

// The loop whose first connection in the set `slot` has the lowest key
// (below `below`, steady nanoseconds), if any.
Loop* Lowest(const std::vector<std::unique_ptr<Loop>>& loops, std::size_t slot, std::int64_t below = Loop::kNobody) {
  Loop* lowest = nullptr;
  for (auto& l : loops)
    if (std::int64_t k = l->first[slot].load(std::memory_order_relaxed); k < below) {
      below = k;
      lowest = l.get();
    }
  return lowest;
}

}  // namespace

ServerCore::Room ServerCore::MakeRoom() {
  auto now = steady_clock::now().time_since_epoch().count();
  std::int64_t soon = Loop::kNobody;  // when the first that may stall does
  for (std::size_t i = 0; i < std::size(kRoomSteps); ++i) {
    auto [slot, any] = kRoomSteps[i];
    // A step that waits for them to stall closes one whose key has passed;
    // one that has not yet may soon.
    Loop* l = Lowest(loops, slot, any ? Loop::kNobody : now + 1);
    if (!l) {
      if (!any)
        if (Loop* later = Lowest(loops, slot)) soon = std::min(soon, later->first[slot].load(std::memory_order_relaxed));
      continue;
    }
    asio::post(l->io, [this, l, slot, any] {
      // What it found went meanwhile, or moved: the acceptor looks again.
      if (!l->CloseForRoom(slot, any)) ResumeAccepting();
    });
    return Room::kMaking;
  }
  if (soon == Loop::kNobody) return Room::kNone;
  return Soon(soon, now);
}

ServerCore::Room ServerCore::Soon(std::int64_t soon, std::int64_t now) {
  // Accepting looks again then.
  std::int64_t at = std::max(soon, now) + 1;
  std::int64_t armed = room_at.load();
  if (armed != 0 && armed <= at && armed > now) return Room::kSoon;
  room_at.store(at);
  asio::post(accept_loop().io, [this, at] {
    room_timer->expires_at(steady_clock::time_point(steady_clock::duration(at)));
    room_timer->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      room_at.store(0);
      if (Held() > cap.load(std::memory_order_relaxed)) MakeRoom();
      accept_paused.store(true);  // the acceptor looks whether it waits or not
      ResumeAccepting();
    });
  });
  return Room::kSoon;
}

bool ServerCore::ShedAnswers() {
  if (shedding.load() || shedding.exchange(true)) return true;
  Loop* longest = nullptr;
  std::int64_t since = Loop::kNobody;
  for (auto& l : loops)
    if (std::int64_t t = l->first_answer.load(std::memory_order_relaxed); t < since) {
      since = t;
      longest = l.get();
    }
  if (!longest) {
    if (answers.Past()) answers.unshed.store(true);  // the next to wait asks again
    shedding.store(false);
    return false;
  }
  asio::post(longest->io, [this, longest] {
    // Several at once while room is still to be made, so that the writers
    // waiting behind the one that asked find it too. Each leaves the list
    // as it is shed.
    auto& list = longest->answers;
    for (std::size_t n = list.size(); n > 0 && !list.empty(); --n) {
      list.front().Shed();
      if (!answers.Crowded()) break;
    }
    shedding.store(false);
    answers.Freed();
    if (answers.Past()) ShedAnswers();  // the next loop's turn
  });
  return true;
}

void ServerCore::SocketEnded() {
  std::size_t open = sockets.fetch_sub(1) - 1;
  // Half of a burst of connections has gone: what they held goes back to
  // the system once the rest have too.
  if (std::size_t peak = sockets_peak.load(std::memory_order_relaxed); peak >= kBurst && open <= peak / 2) {
    sockets_peak.store(open, std::memory_order_relaxed);
    ScheduleTrim();
  }
  if (accept_paused.load()) ResumeAccepting();
}

void ServerCore::ResumeAccepting() {
  if (!accept_paused.exchange(false)) return;
  asio::post(accept_loop().io, [this] {
    for (auto& a : std::exchange(paused, {})) Accept(a);
  });
}

void ServerCore::ScheduleTrim() {
  if (trim_pending.exchange(true)) return;
  asio::post(accept_loop().io, [this] {
    trim->expires_after(std::chrono::seconds(1));
    trim->async_wait([this](const boost::system::error_code& ec) {
      trim_pending.store(false);
      if (ec) return;
      pool.Reap();  // workers that have ended, or are just ending: the joins hardly wait
      TrimHeap();  // a burst's buffers and the arenas of ended workers hold pages the allocator kept
    });
  });
}

}  // namespace velmo::http::detail
