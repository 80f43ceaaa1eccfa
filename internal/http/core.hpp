// What the engine's connections share: the server's state, its event loops,
// worker pool and hang-up watcher. Private to the package.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "http/body.hpp"
#include "http/clients.hpp"
#include "http/outqueue.hpp"
#include "http/server.hpp"
#include "http/transport.hpp"

namespace velmo::http::detail {

namespace asio = boost::asio;

inline void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

inline bool BodyAllowed(int status) { return !(status >= 100 && status <= 199) && status != 204 && status != 304; }

// The two runs of a request's handler: its admission on the header alone,
// and the run with its body.
enum class Pass { Admission, Handler };

constexpr std::size_t kFreeHeader = 16 * 1024;  // a header this small is never refused for the budget

// Whether `s` holds any of the few bytes of `set`. std::string::find_first_of
// calls memchr once for each byte of `s`: too slow for every field of every
// answer.
inline bool HasAnyOf(std::string_view s, std::string_view set) {
  for (char c : s)
    for (char x : set)
      if (c == x) return true;
  return false;
}

// The Date field of answers made now: made once a second on each thread.
inline const std::string& DateNow() {
  thread_local std::chrono::sys_seconds at{};
  thread_local std::string text;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != at || text.empty()) {
    at = now;
    text = FormatHTTPDate(Time(now));
  }
  return text;
}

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
// and end after `idle_end` without work (a few stay). The worker idle last
// is the one woken next, so after a burst the same few workers take the
// work that is left and the others end. Every thread is joined, the ones
// that ended by themselves at the next Post and the rest by the destructor,
// so none outlives the pool with its thread-local state. Strangers' tasks
// run on at most `strangers` workers at once (SetStrangers); those past it
// wait, in the order they came, behind the owner's, which go first. A queue
// whose first task has waited kBackedUp hands out its newest first, so that
// a burst that waits behind itself holds up its own tasks, not each one that
// comes after it (they would wait out the whole burst): the burst's turn
// comes as it ends.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  // Whose a task is: the owner's; or a stranger's, its request's admission
  // (a short run on its header alone, which may find the request the
  // owner's) going before its handlers.
  enum class Lane { kOwner, kAdmission, kStranger };

  explicit WorkerPool(std::size_t max, std::chrono::milliseconds idle_end = std::chrono::seconds(10))
      : max_(std::max<std::size_t>(1, max)), strangers_(max_), idle_end_(idle_end) {}
  ~WorkerPool() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      for (Idle* w : idle_) w->cv.notify_one();
      all.splice(all.end(), running_);
      all.splice(all.end(), ended_);
    }
    for (auto& t : all) t.join();
  }

  void Post(Task t, Lane lane = Lane::kOwner) {
    std::list<std::thread> ended;
    Idle* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      queues_[std::size_t(lane)].push_back({std::move(t), std::chrono::steady_clock::now()});
      // Workers woken but not yet running take a task each too.
      if (Runnable() > idle_.size() + waking_ && running_.size() < max_) {
        running_.emplace_back();
        running_.back() = std::thread([this, it = std::prev(running_.end())] { Work(it); });
      } else if (Runnable() > 0 && !idle_.empty() && waking_ == 0) {
        wake = Wake();
      }
    }
    // One worker is woken at a time, outside the lock (it need not wait for
    // it at once); it wakes the next while tasks are left, so a burst of
    // posts costs the poster one wake.
    if (wake) wake->cv.notify_one();
    for (auto& e : ended) e.join();
  }

  // Strangers' tasks run on at most `n` workers at once.
  void SetStrangers(std::size_t n) {
    std::lock_guard lock(mu_);
    strangers_ = std::max<std::size_t>(1, n);
  }

  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return running_.size();
  }

  // Called by each worker that ends for want of work (under the pool's
  // lock, so it must not block); none after it is set empty.
  void OnEnd(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_end_ = std::move(f);
  }

  // Joins the workers that have ended, so that the C library can let their
  // stacks go.
  void Reap() {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
    }
    for (auto& e : ended) e.join();
  }

 private:
  static constexpr std::size_t kKeep = 2;
  static constexpr auto kBackedUp = std::chrono::seconds(1);

  struct Queued {
    Task task;
    std::chrono::steady_clock::time_point at;  // posted then
  };

  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  // Under the lock: the tasks a worker may take now.
  std::size_t Runnable() const {
    std::size_t strangers = in_strangers_ < strangers_ ? strangers_ - in_strangers_ : 0;
    return queues_[0].size() + std::min(queues_[1].size() + queues_[2].size(), strangers);
  }

  // Under the lock: takes the worker idle last off the idle list.
  Idle* Wake() {
    Idle* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    ++waking_;
    return w;
  }

  void Work(std::list<std::thread>::iterator self) {
    NameThread("http-worker");
    Idle me;
    std::unique_lock lock(mu_);
    for (;;) {
      while (Runnable() == 0) {
        if (stop_) return;
        me.woken = false;
        idle_.push_back(&me);
        bool woke = me.cv.wait_for(lock, idle_end_, [&] { return me.woken || stop_; });
        if (me.woken) --waking_;
        if (!me.woken) std::erase(idle_, &me);
        if (!woke && running_.size() > kKeep) {
          ended_.splice(ended_.end(), running_, self);  // joined by the next Post or the destructor
          if (on_end_) on_end_();
          return;
        }
      }
      // The owner's first; a stranger's while strangers have workers left.
      bool stranger = queues_[0].empty();
      auto& from = !stranger ? queues_[0] : !queues_[1].empty() ? queues_[1] : queues_[2];
      bool newest = std::chrono::steady_clock::now() - from.front().at >= kBackedUp;
      Task t = std::move((newest ? from.back() : from.front()).task);
      if (newest) from.pop_back();
      else from.pop_front();
      if (stranger) ++in_strangers_;
      Idle* next = Runnable() > 0 && !idle_.empty() && waking_ == 0 ? Wake() : nullptr;
      lock.unlock();
      if (next) next->cv.notify_one();
      t();
      t = nullptr;
      lock.lock();
      if (stranger) --in_strangers_;
    }
  }

  const std::size_t max_;
  std::size_t strangers_;  // workers strangers' tasks may take at once
  const std::chrono::milliseconds idle_end_;
  mutable std::mutex mu_;
  std::array<std::deque<Queued>, 3> queues_;  // by Lane
  std::size_t in_strangers_ = 0;              // workers running strangers' tasks
  std::vector<Idle*> idle_;  // waiting for work, the one idle last at the back
  std::size_t waking_ = 0;   // woken, not yet running
  std::list<std::thread> running_, ended_;
  bool stop_ = false;
  std::function<void()> on_end_;
};

struct ServerCore;
struct Acceptor;
struct Loop;
class LoopConn;

struct SetWaiter;

// How a connection waits for its client, for room (Loop::CloseForRoom):
// without a whole header (just accepted, in its TLS handshake, or with a
// request's first bytes; an HTTP/2 connection before its first request),
// idle between requests, or with a body arriving or an answer being taken
// and no handler running: a transfer in its first Loop::kGrace that has
// moved less than the pace asks of it (kStarting, which a connection that
// is to wait with one begins with), and after it.
enum class Wait { kHeader, kIdle, kStarting, kTransfer };
inline constexpr std::size_t kWaits = 4;

// What the kernel still holds of what a socket was given. It goes down as
// the client takes it, which the loop does not see while the socket stays
// unwritable: a reader on a slow link behind a large send buffer moves,
// though nothing more can be written for minutes.
class SendQueue {
 public:
  // Looks now: later looks count from here.
  void Mark(int fd) {
    if (auto q = Queued(fd)) queued_ = *q;
  }
  // The bytes the client took since the last look.
  std::size_t Taken(int fd) {
    auto q = Queued(fd);
    if (!q) return 0;
    std::size_t took = queued_ > *q ? queued_ - *q : 0;
    queued_ = *q;
    return took;
  }

 private:
  static std::optional<std::size_t> Queued(int fd);
  std::size_t queued_ = 0;
};

// The pace an answer keeps while it waits for its client: its client takes
// at least Rule::rate bytes a second of it (what the socket takes, and what
// the kernel's queue lets go of once the socket takes no more: SendQueue),
// judged over its life. Each byte taken puts the answer's due time 1/rate s
// later, but never more than Rule::window ahead of the present, so what a
// client takes ahead of the pace is banked up to one window and no further.
// A reader whose rate stays at the pace or above is never cut, however its
// bytes come (behind a small window the kernel's queue lets go of them in
// chunks of a few KB, which one window may see one of fewer); one slower is
// cut once its shortfall has used up what it had banked; one that stops is
// cut at most a window after its last byte. A client that grants a byte now
// and then to keep its answers (and what they hold) is cut off as one that
// reads nothing.
class Pace {
 public:
  // What a pace asks: `rate` bytes a second, banked up to `window` ahead.
  struct Rule {
    std::chrono::nanoseconds window;
    std::uint64_t rate;
  };

  // The pace starts at `now` with `credit` banked.
  void Start(SteadyTime now, std::chrono::nanoseconds credit) {
    since_ = now;
    due_ = now + std::chrono::duration_cast<SteadyTime::duration>(credit);
  }
  // `n` bytes went out at `now`.
  void Sent(std::size_t n, SteadyTime now, const Rule& r) {
    auto top = now + std::chrono::duration_cast<SteadyTime::duration>(r.window);
    if (due_ >= top) return;
    // n / rate seconds, whole windows for a count whose nanoseconds would
    // not fit.
    constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    std::int64_t earned = n >= kMost ? std::numeric_limits<std::int64_t>::max()
                                     : std::int64_t(std::uint64_t(n) * 1'000'000'000 / r.rate);
    due_ = earned >= (top - due_).count() ? top : due_ + SteadyTime::duration(earned);
  }
  // Whether the answer has fallen behind at `now`.
  bool Behind(SteadyTime now) const { return now >= due_; }
  SteadyTime Since() const { return since_; }
  // When it falls behind unless more goes out before.
  SteadyTime Deadline() const { return due_; }

 private:
  SteadyTime since_{};
  SteadyTime due_{};
};

// A connection of a loop that waits for its client: for its next request,
// for the rest of one, or to read its answers. The server may close it to
// make room for descriptors (Loop::CloseForRoom), and may end its answer
// that has waited longest to make room in memory.
class LoopConn {
 public:
  explicit LoopConn(Loop& l) : loop_(l) {}
  virtual ~LoopConn() = default;
  // Loop thread: closes the connection to make room.
  virtual void Evict() = 0;
  // Loop thread: lets go of the answer of its that has waited longest.
  virtual void Shed() { Evict(); }
  // Loop thread: the loop's set reports `events` (EPOLLIN, EPOLLOUT, ...)
  // of the connection's socket (for those in the set).
  virtual void OnReady(std::uint32_t /*events*/) {}
  // Loop thread, before the connection is closed for room: whether its
  // client took some of its answer that the loop has not seen go (from the
  // kernel's queue); one that has waits anew.
  virtual bool Moving() { return false; }
  // Its key in the set it waits in (Loop::waiting).
  std::int64_t RoomKey() const { return key_; }
  // Loop thread: the bytes a second it moved over the last Loop::kJudge or
  // two.
  std::uint64_t Rate(std::int64_t now) const;

 protected:
  // Loop thread: the connection waits for its client from now on, as `w`
  // says; waiting again as the same keeps its place. One that begins to
  // wait for a header has Loop::kGrace to send it before it counts as
  // stalled, and one with a transfer as long to move, banking up to
  // Loop::kJudge as it moves.
  void Waits(Wait w);
  // Loop thread: its handler runs: it is not closed for room.
  void Working() { Leave(); }
  // Loop thread: its answers hold memory while they wait (Loop::answers),
  // or no longer do.
  void JoinAnswers();
  void LeaveAnswers();
  void LeaveWaiting() {
    Leave();
    LeaveAnswers();
  }
  // Loop thread: the client moved `n` bytes (of a header, a body or an
  // answer): its pace for room moves on, and its answers wait anew, behind
  // the others.
  void Moved(std::size_t n);
  // Loop thread: the connection has made an authenticated request: from now
  // on it is closed for room only after every stranger's; or (a proxy's,
  // carrying another client's request) no longer.
  void Trust();
  void Untrust();
  bool owner() const { return owner_; }
  // Tells the acceptor that room may be made now.
  void OnWaiting();

  Loop& loop_;

 private:
  friend struct Loop;
  static constexpr std::int64_t kRekey = 1'000'000;  // ns: a key that moves less keeps its place
  static std::int64_t Nanos(SteadyTime t) { return t.time_since_epoch().count(); }
  void Join();
  void Leave();
  boost::intrusive::set_member_hook<> hook_;
  boost::intrusive::list_member_hook<> answer_hook_;
  bool in_ = false;  // in loop_.waiting[Loop::Slot(kind_, owner_)]
  Wait kind_ = Wait::kHeader;
  bool owner_ = false;
  std::int64_t key_ = 0;
  std::int64_t answer_since_ = 0;
  Pace room_;  // for room: Loop::kJudge banked at most
  // What it moved since it began to wait as it does (`since_`), in windows
  // of Loop::kJudge: this one, since `window_at_`, and the one before.
  std::int64_t since_ = 0, window_at_ = 0;
  std::uint64_t moved_ = 0, moved_before_ = 0;
};

// One event loop: a thread waiting on the sockets of its connections.
//
// The sockets wait in an epoll set of the loop's own (`set`), HTTP/1.1
// and HTTP/2 alike, each added once when its connection starts, for both directions,
// edge-triggered and with the peer's end of sending reported: nothing is
// re-armed between requests, and a connection keeps what the kernel told it
// (more may be read, more may be written) until a call finds otherwise. The
// set waits in the loop's reactor as one descriptor, itself registered once
// (`waiter`), and is emptied whenever that says it holds events.
struct Loop {
  static constexpr std::int64_t kNobody = std::numeric_limits<std::int64_t>::max();
  // What moved over this long tells whether a connection is at work, for
  // room: a transfer that moves in bursts (a reader that takes a piece
  // every second or two) is judged by several seconds, not one. One that
  // has just begun has kGrace to show that it moves.
  static constexpr auto kJudge = std::chrono::seconds(5);
  static constexpr auto kGrace = std::chrono::seconds(1);

  Loop(ServerCore& s, std::size_t i);
  ~Loop();

  ServerCore& srv;
  const std::size_t index;
  // Before `io`: the reactor may still hold the waiter's operation while the
  // context goes.
  std::unique_ptr<SetWaiter> waiter;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Owned by the loop thread from here on.
  int set = -1;  // the epoll set, closed by `waiter`
  // The connections in the set, by the key their events carry, each held
  // here until it ends.
  std::unordered_map<std::uint64_t, std::shared_ptr<LoopConn>> watched;
  std::uint64_t next_key = 1;
  // Owned by the loop thread.
  std::array<char, 64 * 1024> scratch;

  // Connections that wait for their clients, for room, in a set each by how
  // they wait and whose they are (strangers', or the owner's: a connection
  // that has made an authenticated request), ordered by their room key:
  // when they went idle; for those that wait for a header or with a
  // transfer in its grace, when their grace ends (kGrace after they began
  // to); for those with a transfer past its grace, when their pace for room
  // (LoopConn::room_) falls behind, which each byte they move puts later. One whose key has passed does no work: it has stalled. A
  // connection whose handler runs is in none of them. Those whose answers
  // hold memory are also in `answers`, the one that has waited longest for
  // its client first, for the answers' budget. Intrusive: a connection
  // moves among them without allocating.
  struct ByKey {
    bool operator()(const LoopConn& a, const LoopConn& b) const { return a.key_ < b.key_; }
  };
  using Waiting = boost::intrusive::multiset<
      LoopConn, boost::intrusive::compare<ByKey>,
      boost::intrusive::member_hook<LoopConn, boost::intrusive::set_member_hook<>, &LoopConn::hook_>>;
  using Answers = boost::intrusive::list<
      LoopConn, boost::intrusive::member_hook<LoopConn, boost::intrusive::list_member_hook<>, &LoopConn::answer_hook_>>;
  static constexpr std::size_t Slot(Wait w, bool owner) { return std::size_t(w) + (owner ? kWaits : 0); }
  static constexpr std::size_t kSlots = 2 * kWaits;
  std::array<Waiting, kSlots> waiting;
  Answers answers;
  // The key of the first of each set, and when the first of `answers` began
  // to wait (steady nanoseconds, kNobody for none), for the server to find
  // the connection to close of all loops.
  std::array<std::atomic<std::int64_t>, kSlots> first;
  std::atomic<std::int64_t> first_answer{kNobody};
  std::thread thread;

  bool OnThread() const { return std::this_thread::get_id() == thread.get_id(); }
  // The loop's thread: runs until Stop.
  void Run();
  // Loop thread: drops every connection and ends Run.
  void Stop();
  // Loop thread: closes a connection of the set `slot` that has stalled (or
  // `any`): of those without a whole header, or idle, the one that has
  // waited longest; of bodies and answers, the slowest by its rate of the
  // first few, unless its client has moved since (the kernel's queue says
  // so). False when none may be closed now.
  bool CloseForRoom(std::size_t slot, bool any);
  // Loop thread: the first of the set changed.
  void Fronts(std::size_t slot);
};

// What Shutdown and Close find of a connection. A connection is idle between
// requests; Shutdown closes only idle ones, and a connection that begins a
// request claims itself first, so none is closed under its request.
struct Entry {
  enum State : int { kIdle, kBusy, kClosed };
  Stream* stream;
  Cancel cancel;
  std::atomic<int> state{kIdle};
  Entry(Stream* s, Cancel c) : stream(s), cancel(std::move(c)) {}
};

struct ServerCore {
  ServerOptions opt;
  Pace::Rule pace{opt.write_stall_timeout, std::max<std::uint64_t>(1, opt.min_rate)};  // of answers
  Pace::Rule room{Loop::kJudge, pace.rate};  // of connections, for room (LoopConn::Moved)
  WorkerPool pool;
  HangupWatcher watcher;
  BodyMemory bodies;
  AnswerMemory answers;

  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> shutting{false};  // set under `mu`, read anywhere
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> conns;
  std::map<std::uint64_t, std::jthread> threads;  // of stream connections
  std::vector<std::uint64_t> finished;
  std::vector<Listener> listeners;
  std::atomic<std::size_t> header_bytes{0};
  std::atomic<std::uint64_t> header_decoded{0};  // ServerStats::header_fields_decoded
  std::atomic<std::size_t> sockets{0};
  std::atomic<std::size_t> sockets_peak{0};  // the most open since memory was last handed back
  // Requests inside their handlers (and bodies being gathered): each may
  // open a descriptor or two, a file it serves, a spool file, an engine's
  // pipes.
  std::atomic<std::size_t> tickets{0};
  std::atomic<std::size_t> next_loop{0};

  // What clients may hold that takes descriptors (Held), worked out by
  // UpdateCap.
  std::atomic<std::size_t> cap{64};
  // Accepting, owned by the first loop.
  std::size_t max_conns = 16;  // the connection cap in force (UpdateCap)
  std::chrono::steady_clock::time_point cap_at{};  // when it was worked out
  std::vector<std::shared_ptr<Acceptor>> paused;  // accepting waits for room
  std::atomic<bool> accept_paused{false};
  std::optional<asio::steady_timer> trim;  // of the first loop
  std::optional<asio::steady_timer> room_timer;  // of the first loop: a stalled connection may be closed then
  std::atomic<std::int64_t> room_at{0};  // when it is armed for, 0 when it is not
  std::atomic<bool> trim_pending{false};
  std::atomic<bool> shedding{false};

  // What strangers' clients hold, and what each may (UpdateCap): its
  // connections, the bodies it has arriving, its requests in handlers
  // (those on the worker pool, HTTP/2 streams included).
  Clients clients;
  std::atomic<std::uint32_t> client_conns{8}, client_bodies{4}, client_handlers{4};

  std::vector<std::unique_ptr<Loop>> loops;  // last: their threads run on everything above

  explicit ServerCore(ServerOptions o);
  ~ServerCore();

  // The descriptors clients may hold when the rest of the process holds
  // `others`: the open-file limit less those and a headroom for the
  // server's own work (the database, the engines, uploads, backups,
  // outgoing connections), a quarter of the limit and at least 64; never
  // fewer than 16.
  static std::size_t DescriptorCap(std::size_t others) {
    rlimit rl{};
    std::size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
      soft = rl.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : std::size_t(rl.rlim_cur);
    std::size_t reserve = others + std::max<std::size_t>(64, soft / 4);
    return soft > reserve + 16 ? soft - reserve : 16;
  }
  // What clients hold that takes descriptors: their sockets, their requests
  // inside handlers, and the files their answers wait on.
  std::size_t Held() const {
    return sockets.load(std::memory_order_relaxed) + tickets.load(std::memory_order_relaxed) +
           answers.files.load(std::memory_order_relaxed);
  }
  // Accept loop thread: works the caps out again from the descriptors the
  // process holds now, at most once a second, so that what it opens as it
  // runs (database readers, the engines' pipes) is counted.
  void UpdateCap();
  // Any loop thread: a request goes into its handler, or its body is
  // gathered. Past the cap a waiting connection is closed to make room
  // (MakeRoom), and up to kAhead requests go on before it has; false,
  // taking nothing, past them or when none can be closed.
  static constexpr std::size_t kAhead = 16;
  bool TakeTicket();
  void GiveTicket();

  Loop& accept_loop() { return *loops.front(); }
  Loop& NextLoop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  // Whether the handler of `r` may run on the loop.
  bool Inline(const Request& r) const { return opt.nonblocking && opt.nonblocking(r); }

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
  // Accept loop thread.
  void Accept(const std::shared_ptr<Acceptor>& a);
  void Arm(const std::shared_ptr<Acceptor>& a);
  void Finish(Acceptor& a, Status st);
  // Any thread: asks the loop of the connection to close first, of all
  // loops, to close it: a stranger's that does nothing (without a whole
  // header past its grace, then idle, then with a body or an answer
  // stalled), then a stranger's that has just begun (a transfer in its
  // grace, the slowest first, then one without a whole header), then a
  // stranger's transfer that moves, the slowest first, and only then the
  // owner's that does nothing, in the same order (see Loop::CloseForRoom
  // for which of each kind). Never one whose handler runs, nor the owner's
  // that moves. kSoon when none may be closed yet but one of the owner's
  // may stall soon (accepting looks again then), kNone when none may be.
  enum class Room { kMaking, kSoon, kNone };
  Room MakeRoom();
  // Room may be made at `soon` (steady nanoseconds): accepting looks again
  // then.
  Room Soon(std::int64_t soon, std::int64_t now);
  // Any thread: ends answers in memory, the one that has waited longest
  // first, while the budget is crowded, unless that is being done already;
  // false when none waits (AnswerMemory::shed).
  bool ShedAnswers();
  // Any loop thread: a socket connection ended.
  void SocketEnded();
  // Any thread: accepting goes on where it waited for room.
  void ResumeAccepting();
  // Any thread: hands memory back to the system soon.
  void ScheduleTrim();

  // Registers a connection; null once shutting down.
  Entry* Add(std::uint64_t& id, Stream* s, Cancel cancel) {
    std::lock_guard lock(mu);
    if (shutting) return nullptr;
    id = next_id++;
    return &conns.try_emplace(id, s, std::move(cancel)).first->second;
  }
  // The connection begins a request (busy) or waits for its next one (idle);
  // false once shutting down (or closed by it).
  bool SetIdle(Entry& e, bool idle) {
    if (idle) {
      e.state.store(Entry::kIdle);
      return !shutting.load();
    }
    int was = Entry::kIdle;
    if (!e.state.compare_exchange_strong(was, Entry::kBusy) && was != Entry::kBusy) return false;
    return !shutting.load();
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
  // Under `mu`, shutting down: closes the connections between requests.
  void CloseIdleLocked() {
    for (auto& [id, e] : conns) {
      int was = Entry::kIdle;
      if (e.state.compare_exchange_strong(was, Entry::kClosed)) e.stream->Close();
    }
  }
};

// Whether a request's body goes to a spool file: one too large for memory,
// or of unknown length.
inline bool BoundForFile(const Request& r) {
  return r.content_length < 0 || std::uint64_t(r.content_length) > BodyStore::kInMemory;
}

// A request's claim on the descriptors clients may hold (TakeTicket), from
// the start of its handler, or of its body when that is bound for a spool
// file, to its handler's end.
class Ticket {
 public:
  Ticket() = default;
  static Ticket Take(ServerCore& srv) { return srv.TakeTicket() ? Ticket(srv) : Ticket(); }
  Ticket(Ticket&& t) noexcept : srv_(std::exchange(t.srv_, nullptr)) {}
  Ticket& operator=(Ticket&& t) noexcept {
    if (this != &t) {
      Release();
      srv_ = std::exchange(t.srv_, nullptr);
    }
    return *this;
  }
  ~Ticket() { Release(); }
  explicit operator bool() const { return srv_ != nullptr; }
  void Release() {
    if (auto* s = std::exchange(srv_, nullptr)) s->GiveTicket();
  }

 private:
  explicit Ticket(ServerCore& srv) : srv_(&srv) {}
  ServerCore* srv_ = nullptr;
};

inline void LoopConn::OnWaiting() {
  if (loop_.srv.accept_paused.load(std::memory_order_relaxed)) loop_.srv.ResumeAccepting();
}

inline void LoopConn::Waits(Wait w) {
  if (w == Wait::kStarting) w = Wait::kTransfer;
  bool transfer = kind_ == Wait::kStarting || kind_ == Wait::kTransfer;
  if (in_ && (kind_ == w || (w == Wait::kTransfer && transfer))) return;
  Leave();
  auto now = std::chrono::steady_clock::now();
  if (w == Wait::kTransfer && transfer) {
    // Back from its handler in the middle of a transfer (an answer a
    // worker hands over in pieces, or one after its body): it goes on as
    // it was, its rate and grace kept; what its pace lost while the
    // handler ran comes back as a fresh grace.
    if (room_.Deadline() < now + Loop::kGrace) room_.Start(now, Loop::kGrace);
    if (kind_ == Wait::kStarting && Nanos(now) - since_ >= std::chrono::nanoseconds(Loop::kGrace).count())
      kind_ = Wait::kTransfer;
    key_ = kind_ == Wait::kTransfer ? Nanos(room_.Deadline()) : since_ + std::chrono::nanoseconds(Loop::kGrace).count();
  } else {
    since_ = window_at_ = Nanos(now);
    moved_ = moved_before_ = 0;
    if (w == Wait::kTransfer) {
      kind_ = Wait::kStarting;
      room_.Start(now, Loop::kGrace);
    } else {
      kind_ = w;
    }
    key_ = Nanos(w == Wait::kIdle ? now : now + Loop::kGrace);
  }
  Join();
  OnWaiting();
}

inline void LoopConn::Moved(std::size_t n) {
  auto now = std::chrono::steady_clock::now();
  constexpr std::int64_t kWindow = std::chrono::nanoseconds(Loop::kJudge).count(),
                         kGrace = std::chrono::nanoseconds(Loop::kGrace).count();
  std::int64_t t = Nanos(now);
  if (t - window_at_ >= kWindow) {
    moved_before_ = t - window_at_ < 2 * kWindow ? moved_ : 0;
    moved_ = 0;
    window_at_ = t;
  }
  moved_ += n;
  if (in_ && (kind_ == Wait::kStarting || kind_ == Wait::kTransfer)) {
    room_.Sent(n, now, loop_.srv.room);
    // Past its grace, or once it has moved what the pace asks of the whole
    // grace, a transfer is judged by its pace; a key that moves by less
    // than a millisecond keeps its place.
    std::int64_t key = Nanos(room_.Deadline());
    bool judged = kind_ == Wait::kTransfer || t - since_ >= kGrace ||
                  moved_ + moved_before_ >= loop_.srv.room.rate * std::uint64_t(kGrace / 1'000'000'000);
    if (judged && (kind_ == Wait::kStarting || key - key_ >= kRekey)) {
      Leave();
      kind_ = Wait::kTransfer;
      key_ = key;
      Join();
    }
  }
  if (answer_hook_.is_linked() && &loop_.answers.back() != this) {
    LeaveAnswers();
    JoinAnswers();
  }
}

inline std::uint64_t LoopConn::Rate(std::int64_t now) const {
  constexpr std::int64_t kWindow = std::chrono::nanoseconds(Loop::kJudge).count();
  std::int64_t span = std::max<std::int64_t>(now - window_at_, 1);
  std::uint64_t moved = moved_;
  if (span >= 2 * kWindow) {
    moved = 0;  // nothing for a window at least
  } else if (span < kWindow && window_at_ > since_) {
    moved += moved_before_;  // with the window before
    span += kWindow;
  }
  return std::uint64_t(double(moved) * 1e9 / double(span));
}

inline void LoopConn::Trust() {
  if (owner_) return;
  bool in = in_;
  Leave();
  owner_ = true;
  if (in) Join();
}

inline void LoopConn::Untrust() {
  if (!owner_) return;
  bool in = in_;
  Leave();
  owner_ = false;
  if (in) Join();
}

inline void LoopConn::JoinAnswers() {
  if (answer_hook_.is_linked()) return;
  answer_since_ = Nanos(std::chrono::steady_clock::now());
  if (loop_.answers.empty()) loop_.first_answer.store(answer_since_, std::memory_order_relaxed);
  loop_.answers.push_back(*this);
}

inline void LoopConn::LeaveAnswers() {
  if (!answer_hook_.is_linked()) return;
  bool front = &loop_.answers.front() == this;
  loop_.answers.erase(loop_.answers.iterator_to(*this));
  if (front)
    loop_.first_answer.store(loop_.answers.empty() ? Loop::kNobody : loop_.answers.front().answer_since_,
                             std::memory_order_relaxed);
}

inline void LoopConn::Join() {
  std::size_t slot = Loop::Slot(kind_, owner_);
  auto& set = loop_.waiting[slot];
  bool front = set.empty() || key_ < set.begin()->key_;
  set.insert(*this);
  in_ = true;
  if (front) loop_.Fronts(slot);
}

inline void LoopConn::Leave() {
  if (!in_) return;
  std::size_t slot = Loop::Slot(kind_, owner_);
  auto& set = loop_.waiting[slot];
  bool front = &*set.begin() == this;
  set.erase(set.iterator_to(*this));
  in_ = false;
  if (front) loop_.Fronts(slot);
}

inline void Loop::Fronts(std::size_t slot) {
  first[slot].store(waiting[slot].empty() ? kNobody : waiting[slot].begin()->key_, std::memory_order_relaxed);
}

// Who a socket's peer is, for the clients' shares.
struct Peer {
  ClientKey key;
  bool proxy = false;  // its requests name the clients they come from (ServerOptions::proxy)
};

// A connection whose TLS handshake chose "h2", handed over by the loop.
struct H2Start {
  Loop& loop;
  std::uint64_t id;
  Entry* entry;
  int fd;
  std::unique_ptr<TLSStream> tls;  // owns nothing but the TLS state; the descriptor is `fd`
  // The socket stays in the loop's set under `key`, with what the set has
  // told of it so far.
  std::uint64_t key;
  bool readable, writable, peer_done;
  std::string remote;
  Context ctx;
  Cancel cancel;
  Peer peer;
  ClientHold client;  // the socket, of its client's connections
};

// Loop thread: serves HTTP/2 on the connection from here on.
void ServeH2(H2Start start);

// Loop thread: serves the socket `fd` of `peer` (counted already in the
// server's sockets, and in its client's connections when `client` holds),
// after its handshake when `tls` is set.
void StartSocket(Loop& loop, int fd, std::string remote, ssl_ctx_st* tls, Peer peer, ClientHold client);

// Serves HTTP/1.1 over a stream of the program's own (registered as `id`)
// on the calling thread until the connection is over.
void ServeH1Stream(ServerCore& srv, std::uint64_t id, Entry* entry, std::shared_ptr<Stream> s, std::string remote,
                   bool tls, Context ctx, Cancel cancel);

// A stream of the program's own whose TLS chose "h2" (registered as `id`):
// serves HTTP/2 on it, the session on the loop as for sockets, and returns
// on the calling thread, which makes the stream's blocking reads, once the
// connection is over and no handler of it runs.
void ServeH2Stream(ServerCore& srv, std::uint64_t id, Entry* entry, std::shared_ptr<Stream> s, std::string remote,
                   bool tls, Context ctx, Cancel cancel);

}  // namespace velmo::http::detail
