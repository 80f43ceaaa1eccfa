// What the engine's connections share: the server's state, its worker pool
// and hang-up watcher. Private to the package.
#pragma once

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "http/server.hpp"
#include "http/transport.hpp"

namespace velmo::http::detail {

namespace asio = boost::asio;

inline void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Cancels the context of a running request when its client hangs up: polls
// the sockets of running requests for the peer's end of the connection.
// Requests come and go without waking the watcher: it takes up the current
// set every kRescan, so a hang-up is seen within that time, and sleeps
// without a limit (woken by the next request) while none is running.
class HangupWatcher {
 public:
  static constexpr int kRescan = 100;  // ms

  HangupWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HangupWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }

  void Add(std::uint64_t id, int fd, Cancel cancel) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      regs_[id] = {fd, std::move(cancel)};
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      wake = std::exchange(idle_, false);
    }
    if (wake) Wake();
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    regs_.erase(id);
  }

 private:
  struct Reg {
    int fd;
    Cancel cancel;
  };

  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (auto& [id, r] : regs_) {
          fds.push_back({r.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
        idle_ = regs_.empty();
      }
      // A socket in the set may belong to a request that has ended, or be
      // closed and reused: events are matched by request id, and every
      // return starts over from the current set.
      if (::poll(fds.data(), fds.size(), fds.size() > 1 ? kRescan : -1) < 0) continue;
      if (fds[0].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = regs_.find(ids[i]);
        if (it == regs_.end() || it->second.fd != fds[i].fd) continue;  // already gone
        it->second.cancel();
        regs_.erase(it);
      }
    }
  }

  std::mutex mu_;
  std::map<std::uint64_t, Reg> regs_;
  bool stop_ = false;
  bool idle_ = true;  // the watcher sleeps without a time limit
  int wake_;
  std::thread thread_;
};


// Runs handlers: threads are started as requests need them, up to `max`,
// and end after a while without work (a few stay). Every thread is joined,
// the ones that ended by themselves at the next Post and the rest by the
// destructor, so none outlives the pool with its thread-local state.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t max) : max_(std::max<std::size_t>(1, max)) {}
  ~WorkerPool() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
      all.splice(all.end(), running_);
      all.splice(all.end(), ended_);
    }
    for (auto& t : all) t.join();
  }

  void Post(Task t) {
    std::list<std::thread> ended;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      queue_.push_back(std::move(t));
      if (queue_.size() > idle_ && running_.size() < max_) {
        running_.emplace_back();
        running_.back() = std::thread([this, it = std::prev(running_.end())] { Work(it); });
      } else if (idle_ > 0 && !waking_) {
        wake = waking_ = true;
      }
    }
    // One worker is woken at a time, outside the lock (it need not wait for
    // it at once); it wakes the next while tasks are left, so a burst of
    // posts costs the poster one wake.
    if (wake) cv_.notify_one();
    for (auto& e : ended) e.join();
  }

  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(10);
  static constexpr std::size_t kKeep = 2;

  void Work(std::list<std::thread>::iterator self) {
    NameThread("http-worker");
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        if (stop_) return;
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleEnd, [&] { return !queue_.empty() || stop_; });
        --idle_;
        if (!woke && running_.size() > kKeep) {
          ended_.splice(ended_.end(), running_, self);  // joined by the next Post or the destructor
          return;
        }
      }
      Task t = std::move(queue_.front());
      queue_.pop_front();
      bool more = !queue_.empty() && idle_ > 0;
      waking_ = more;
      lock.unlock();
      if (more) cv_.notify_one();
      t();
      t = nullptr;
      lock.lock();
    }
  }

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::list<std::thread> running_, ended_;
  std::size_t idle_ = 0;
  bool waking_ = false;  // a worker has been woken for the queue's front
  bool stop_ = false;
};

// A connection of the loop that the connection cap may close while it waits
// for its next request.
class LoopConn {
 public:
  virtual ~LoopConn() = default;
  virtual bool Evictable() const = 0;
  // Loop thread: closes the connection to make room.
  virtual void Evict() = 0;
};

struct Acceptor;

struct ServerCore {
  ServerOptions opt;
  std::size_t max_conns;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  WorkerPool pool;
  HangupWatcher watcher;

  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> shutting{false};  // set under `mu`, read anywhere
  std::uint64_t next_id = 1;
  struct Entry {
    Stream* stream;
    Cancel cancel;
    bool idle = true;
  };
  std::map<std::uint64_t, Entry> conns;
  std::map<std::uint64_t, std::jthread> threads;  // of stream connections
  std::vector<std::uint64_t> finished;
  std::vector<Listener> listeners;
  std::atomic<std::size_t> header_bytes{0};

  // Owned by the loop thread.
  std::list<LoopConn*> waiting;  // connections between requests, longest waiting first
  std::size_t sockets = 0;
  std::vector<std::shared_ptr<Acceptor>> paused;  // accepting waits for a connection to end
  asio::steady_timer trim{io};
  bool trim_pending = false;
  std::array<char, 64 * 1024> scratch;

  std::thread loop;  // last: it runs on everything above

  explicit ServerCore(ServerOptions o)
      : opt(std::move(o)), max_conns(ConnectionCap(opt.max_connections)), pool(opt.max_workers) {
    loop = std::thread([this] {
      NameThread("http-loop");
      io.run();
    });
  }
  ~ServerCore() {
    asio::post(io, [this] {
      trim.cancel();
      guard.reset();
    });
    loop.join();
  }

  static std::size_t ConnectionCap(std::size_t asked) {
    rlimit rl{};
    std::size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
      soft = rl.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : std::size_t(rl.rlim_cur);
    std::size_t reserve = std::max<std::size_t>(64, soft / 4);
    std::size_t cap = soft > reserve + 16 ? soft - reserve : 16;
    return asked ? std::min(asked, cap) : cap;
  }

  void ErrorLog(std::string_view line) const {
    if (opt.error_log) opt.error_log(line);
    else log::Default().Warn(line);
  }
  // The length a handler's Content-Length declares, -1 for none; an
  // invalid one is logged and taken off the answer.
  std::int64_t DeclaredLength(Header& h) const {
    std::string cl = h.Get("Content-Length");
    if (cl.empty()) return -1;
    std::int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) return v;
    ErrorLog(fmt::format("http: invalid Content-Length of \"{}\"", cl));
    h.Del("Content-Length");
    return -1;
  }

  Status StartStream(std::shared_ptr<Stream> s, std::string remote, bool tls, bool h2, const Context& base);
  Status Serve(Listener ln, ssl_ctx_st* tls);
  void Accept(const std::shared_ptr<Acceptor>& a);
  void Arm(const std::shared_ptr<Acceptor>& a);
  void Finish(Acceptor& a, Status st);
  // Closes the connection that has waited longest for its next request;
  // false when every connection is inside a request.
  bool EvictOne();
  void SocketEnded();
  // Accepting goes on where it waited for room.
  void ResumeAccepting();
  void ScheduleTrim();

  // Registers a connection; false once shutting down.
  bool Add(std::uint64_t& id, Stream* s, Cancel cancel) {
    std::lock_guard lock(mu);
    if (shutting) return false;
    id = next_id++;
    conns[id] = Entry{s, std::move(cancel), true};
    return true;
  }
  // The connection begins a request (idle false) or waits for its next one;
  // false once shutting down.
  bool SetIdle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mu);
    if (shutting) return false;
    conns[id].idle = idle;
    return true;
  }
  bool ShuttingDown() const { return shutting.load(std::memory_order_relaxed); }
  void Done(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
  // Joins the threads of stream connections that have ended.
  void Reap() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu);
      for (auto id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
  }  // `done` joins here, outside the lock
  void CloseAllLocked() {
    for (auto& ln : listeners) ln.Close();
    for (auto& [id, e] : conns) {
      e.cancel();
      e.stream->Close();
    }
  }
};

// A connection whose TLS handshake chose "h2", handed over by the loop.
struct H2Start {
  std::uint64_t id;
  int fd;
  std::unique_ptr<TLSStream> tls;  // owns nothing but the TLS state; the descriptor is `fd`
  std::string remote;
  Context ctx;
  Cancel cancel;
};

// Loop thread: serves HTTP/2 on the connection from here on.
void ServeH2(ServerCore& srv, H2Start start);

// A stream of the program's own whose TLS chose "h2" (registered as `id`):
// serves HTTP/2 on it, the session on the loop as for sockets, and returns
// on the calling thread, which makes the stream's blocking reads, once the
// connection is over and no handler of it runs.
void ServeH2Stream(ServerCore& srv, std::uint64_t id, std::shared_ptr<Stream> s, std::string remote, bool tls,
                   Context ctx, Cancel cancel);

}  // namespace velmo::http::detail
