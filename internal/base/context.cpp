/*
 * Keeps contexts as chains of nodes that point to their parents, each node holding the nearest
 * cancellation state. Derive creates such a state, ties it to the parent's through a stop callback
 * and hands any deadline to a single timer thread. Cancel calls, deadlines and ended parents all
 * go through CancelState::End, which stores the error before it requests the stop, so a woken
 * waiter finds the reason. A state's mutex may be held while the timer's is taken, so the timer
 * releases its own before it ends a state.
 */
#include "base/context.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace velmo {

const Error& ErrCanceled() {
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = *new Error(Error::New("context deadline exceeded"));
  return e;
}

bool IsContextError(const Error& e) { return e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded()); }

namespace detail {

// err is set once and guarded by mu. deadline is settled before other threads can see the state
// and is read without the lock.
struct CancelState {
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<CancelState> parent;  // kept alive for the link below
  // Declared after parent, so it is destroyed first and the callback is unregistered while the
  // parent it points to still exists.
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::optional<std::pair<SteadyTime, std::uint64_t>> timer_key;

  void End(const Error& e);
  std::optional<Error> Err() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
    }
    // Ends the context here if the timer thread hasn't got to it yet. The error is read again
    // afterwards because a cancel on another thread may have come first.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      End(ErrDeadlineExceeded());
      std::lock_guard lock(mu);
      return err;
    }
    return std::nullopt;
  }
};

// A node made for a cancellation has a null key, which no lookup matches, since lookups use the
// address of a ContextKey.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;  // the nearest cancellation, or none
};

// One thread ends contexts whose deadline has passed, so that waiters and
// stop callbacks see the end on time; Err() also checks lazily.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer;  // lives until exit
    return *t;
  }
  // Holds the state weakly, so a pending deadline doesn't keep an abandoned context alive. The
  // running number lets two contexts share the same deadline.
  std::pair<SteadyTime, std::uint64_t> Add(SteadyTime at, std::weak_ptr<CancelState> s) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(at, next_++);
    bool first = entries_.empty() || at < entries_.begin()->first.first;
    entries_.emplace(key, std::move(s));
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    // The thread sleeps until the earliest deadline it knows. If that is 30 s away and one due in
    // 5 s arrives, it must wake to shorten its wait; a later one needs no wake-up.
    if (first) cv_.notify_one();
    return key;
  }
  // Doesn't wake the thread, which looks at the map again whenever its wait ends. A key that is
  // already gone has no effect.
  void Remove(const std::pair<SteadyTime, std::uint64_t>& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      // Copied: Remove may erase the entry while this thread waits.
      SteadyTime at = it->first.first;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lock, at);
        // The map may have changed during the wait, so the earliest entry is looked up again.
        continue;
      }
      auto state = it->second.lock();
      entries_.erase(it);
      if (state) {
        state->timer_key.reset();
        // End runs stop callbacks, and these can call Remove, which takes this same mutex.
        lock.unlock();
        state->End(ErrDeadlineExceeded());
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::weak_ptr<CancelState>> entries_;
  std::uint64_t next_ = 0;
  std::thread thread_;
};

// The first call wins; later ones leave the error as it is.
void CancelState::End(const Error& e) {
  std::optional<std::pair<SteadyTime, std::uint64_t>> key;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = e;
    key = timer_key;
    timer_key.reset();
  }
  if (key) DeadlineTimer::Get().Remove(*key);
  // Runs the children's callbacks on this thread, and they lock this state's mu to copy err. The
  // lock must therefore be released and err already set.
  source.request_stop();
}

}  // namespace detail

struct ContextAccess {
  static std::pair<Context, Cancel> Derive(const Context& parent, std::optional<SteadyTime> deadline) {
    auto parent_cancel = parent.cancel();
    auto state = std::make_shared<detail::CancelState>();
    state->deadline = deadline;
    if (parent_cancel) {
      auto pd = parent_cancel->deadline;
      // A child can shorten its parent's deadline but not extend it: 10 s under a parent with 5 s
      // left becomes 5 s.
      if (pd && (!state->deadline || *pd < *state->deadline)) state->deadline = pd;
      state->parent = parent_cancel;
      // Raw pointers, since the state owns this callback and a shared pointer to itself would keep
      // it alive for good.
      detail::CancelState* raw = state.get();
      detail::CancelState* up = parent_cancel.get();
      // Runs at once when the parent has already ended.
      state->link.emplace(parent_cancel->source.get_token(), std::function<void()>([raw, up] {
                            std::optional<Error> e;
                            {
                              std::lock_guard lock(up->mu);
                              e = up->err;
                            }
                            raw->End(e ? *e : ErrCanceled());
                          }));
    }
    // Err() also ends a state whose deadline has already passed, so neither that nor an ended
    // parent leaves an entry in the timer.
    if (state->deadline && !state->Err()) {
      auto key = detail::DeadlineTimer::Get().Add(*state->deadline, state);
      std::lock_guard lock(state->mu);
      // The context may have ended since Add, when End had no key to remove yet; the entry is then
      // taken out here.
      if (state->err)
        detail::DeadlineTimer::Get().Remove(key);
      else
        state->timer_key = key;
    }
    auto node = std::make_shared<detail::ContextNode>();
    node->parent = parent.node_;
    node->cancel = state;
    return {Context(std::move(node)), Cancel(state)};
  }
  static Context Node(const Context& parent, const void* key, std::any value, bool keep_cancel) {
    auto node = std::make_shared<detail::ContextNode>();
    node->parent = parent.node_;
    node->key = key;
    node->value = std::move(value);
    // Without this the node has no cancellation of its own or its parent's, while values are still
    // found through parent.
    if (keep_cancel) node->cancel = parent.cancel();
    return Context(std::move(node));
  }
};

std::optional<Error> Context::Err() const {
  auto c = cancel();
  return c ? c->Err() : std::nullopt;
}

std::stop_token Context::StopToken() const {
  auto c = cancel();
  return c ? c->source.get_token() : std::stop_token();
}

std::optional<SteadyTime> Context::Deadline() const {
  auto c = cancel();
  return c ? c->deadline : std::nullopt;
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  if (Done()) return false;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto token = StopToken();
  // The predicate is always false, so only the time or a stop ends the wait, not a spurious
  // wake-up.
  cv.wait_for(lock, token, d, [] { return false; });
  return !Done();
}

void Context::WaitDone() const {
  auto token = StopToken();
  // A context that can't end would otherwise wait forever.
  if (!token.stop_possible()) return;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token, [] { return false; });
}

// Searches from the newest node up, so an inner value hides an outer one with the same key.
const std::any* Context::Lookup(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

std::shared_ptr<detail::CancelState> Context::cancel() const { return node_ ? node_->cancel : nullptr; }

void Cancel::operator()() const {
  if (state_) state_->End(ErrCanceled());
}

std::pair<Context, Cancel> WithCancel(const Context& parent) { return ContextAccess::Derive(parent, std::nullopt); }

Context CancelOnStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread keeps its own copy of cancel and so the state. It handles one signal and ends; both
  // signals stay blocked, so a later one has no effect here.
  std::thread([stop, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  }).detach();
  return ctx;
}

std::pair<Context, Cancel> WithDeadline(const Context& parent, SteadyTime deadline) {
  return ContextAccess::Derive(parent, deadline);
}

std::pair<Context, Cancel> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return ContextAccess::Derive(parent, std::chrono::steady_clock::now() + d);
}

Context WithoutCancel(const Context& parent) { return ContextAccess::Node(parent, nullptr, {}, false); }

Context detail::WithAnyValue(const Context& parent, const void* key, std::any value) {
  return ContextAccess::Node(parent, key, std::move(value), true);
}

}  // namespace velmo
