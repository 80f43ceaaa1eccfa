// The persistent job queue. Background work is a job row in table `jobs`,
// added by Enqueue inside the write transaction of the change that needs
// it, so a job exists exactly when that change commits. A Runner claims due
// jobs on its worker threads, runs the kind's handler outside any
// transaction and records the outcome:
//
//   jobs::Runner runner;                       // filled by the composition root
//   runner.DB = &db;
//   runner.Workers = 2;
//   runner.Register("refresh_person", jobs::Handle<RefreshArgs>("refresh_person", refresh));
//   runner.Every("sweep_view_places", std::chrono::hours(24));
//   auto done = runner.Start(rootCtx);         // workers run until rootCtx ends
//   ...
//   TRY(jobs::Enqueue(tx, "refresh_person", RefreshArgs{id}, jobs::Unique("refresh_person:" + id)));
//
// Typed arguments (Handle, Enqueue of a record) live in "jobs/args.hpp".
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"

namespace velmo::jobs {

// A job kind's work: given the run context and the job's arguments as JSON
// text, it returns success (the job is done) or the error of a failed run.
using Handler = std::function<Status(const Context& ctx, std::string_view args)>;

// A job runs at most this many times before it fails for good.
inline constexpr int kMaxAttempts = 5;

// What Enqueue's options set.
struct options {
  std::optional<Time> at;  // the earliest run; the transaction's time when absent
  std::string unique;      // the deduplication key; empty for none
  bool sooner = false;     // move a waiting job with the same key to an earlier time
};

// One option of Enqueue; options apply in the order given, so a later one of
// the same sort wins.
class Option {
 public:
  void operator()(options& o) const { set_(o); }

 private:
  friend Option At(Time t);
  friend Option Unique(std::string key);
  friend Option Sooner();
  explicit Option(std::function<void(options&)> set) : set_(std::move(set)) {}
  std::function<void(options&)> set_;
};

// The job may run no earlier than t.
Option At(Time t);
// The job's unique key: while a job with this key waits, another enqueue
// under it adds nothing. An empty key means none.
Option Unique(std::string key);
// With Unique: a waiting job under the same key moves to this job's time
// when that is earlier (its arguments stay).
Option Sooner();

// Adds a job whose arguments are the JSON text `args` inside the caller's
// write transaction, and wakes every started runner once it commits.
Status EnqueueJSON(const db::Tx& tx, std::string_view kind, std::string_view args, std::span<const Option> opts);

// Adds a job without arguments ("{}").
template <class... O>
  requires(std::same_as<std::remove_cvref_t<O>, Option> && ...)
Status Enqueue(const db::Tx& tx, std::string_view kind, O&&... opts) {
  const std::array<Option, sizeof...(O)> list{std::forward<O>(opts)...};
  return EnqueueJSON(tx, kind, "{}", list);
}

// A job that waits or runs under a key: whether it runs, and its run_at.
struct QueuedJob {
  bool running = false;
  Time runAt{};
};
// The job whose unique key begins with `prefix` and that waits or runs,
// preferring a running one, else the waiting one due first; none when no
// such job exists.
Result<std::optional<QueuedJob>> Queued(const db::Tx& tx, std::string_view prefix);

// Deletes the waiting job under `key` that was enqueued no later than
// `before`; reports whether there was one.
Result<bool> CancelWaiting(const db::Tx& tx, std::string_view key, Time before);

// The start of the slot after t for a periodic kind: t rounded down to a
// whole multiple of `period` counted from 0001-01-01T00:00:00Z, plus one
// period. Periods that divide a day keep to the UTC clock; 7 days give
// Mondays at 00:00 UTC.
Time nextSlot(Time t, std::chrono::milliseconds period);

// The text stored as a job's last error: a message longer than 2000 bytes is
// cut to 2000 bytes and cleared of invalid UTF-8 (a character split by the
// cut is dropped); a shorter one is kept as it is.
std::string errorText(std::string_view message);

// Closed once every worker of a started runner has stopped.
class Done {
 public:
  // Blocks until the workers have stopped.
  void Wait() const;
  // Waits at most d; true when the workers have stopped.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  friend class Runner;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  explicit Done(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// The queue's workers and the table of job kinds. A plain record: fill the
// public fields, register the kinds, then Start once. It must outlive its
// workers; destroying it stops and joins them.
class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner();

  // Where jobs are claimed and recorded.
  db::DB* DB = nullptr;
  // Number of worker threads; a value below 1 counts as 1.
  int Workers = 1;
  log::Logger Log;
  // Told of every crash inside a handler: the run context, what the
  // exception says, and the stack where it was caught. May be empty.
  std::function<void(const Context&, const std::string& crash, const std::string& stack)> OnPanic;
  // How often an idle worker looks for due jobs (commits wake it sooner).
  std::chrono::milliseconds Poll{1000};

  // Registration, before Start; registering a kind again replaces the entry.
  void Register(std::string kind, Handler handler);
  // At most one job of the kind runs at a time in this process.
  void Serial(std::string kind);
  // The kind's handler sees the shutdown; a job that returns the
  // cancellation error is put back without counting the attempt.
  void Interruptible(std::string kind);
  // The kind runs again on fixed slots of this period (a job under the key
  // "every:" and the kind). The job is claimed in memory: a run that fails,
  // follows failures or changes the database records its outcome in the
  // row; any other leaves the database untouched and waits for its next
  // slot in memory. A period below one millisecond is a bug.
  void Every(std::string kind, std::chrono::milliseconds period);

  // Repairs jobs that a stopped process left running, seeds the periodic
  // kinds and starts the workers, which run until ctx ends. On an error no
  // worker starts.
  Result<Done> Start(const Context& ctx);
  // The start-up preparation of Start alone, without workers.
  Status Prepare(const Context& ctx);
  // Runs due jobs one after another on the calling thread until none is due
  // or a step fails: the count of jobs run and recorded before that, and the
  // step's error.
  std::pair<int, Status> RunDue(const Context& ctx);

  // Sends one wake signal unless one is already waiting.
  void Wake();

 private:
  struct claimed {
    std::int64_t id = 0;
    std::string kind;
    std::string args;
    std::optional<std::string> unique;
    int attempts = 0;            // this run included
    bool held = false;           // a periodic job claimed in memory, its row left as it was
    bool failedBefore = false;   // its row holds an error or attempts of failed runs
  };

  Status prepare(const Context& ctx);
  void work(const Context& ctx);
  // One claim-run-record step: whether a job ran, and the error of the
  // claim or of recording the outcome.
  std::pair<bool, Status> runOne(const Context& ctx);
  Result<std::optional<claimed>> claim(const Context& ctx, const std::vector<std::string>& busy);
  Status safely(const Context& ctx, const Handler& h, std::string_view args);
  Status record(const Context& ctx, const claimed& job, const std::optional<Error>& err, bool hasHandler,
                std::optional<std::chrono::milliseconds> period, bool interrupted, Duration dur, bool changed);
  enum class Outcome { PutBack, Requeue, Delete, Fail };
  Status recordHeld(const Context& ctx, const claimed& job, Outcome outcome, bool retry,
                    std::chrono::milliseconds period, const std::optional<std::string>& text, bool changed);
  // Waits for a wake signal, the poll interval or the end of ctx; false at the end.
  bool idle(const Context& ctx);

  std::mutex mu_;  // guards the tables below and inFlight_
  std::unordered_map<std::string, Handler> handlers_;
  std::unordered_map<std::string, std::chrono::milliseconds> every_;
  std::unordered_map<std::string, bool> serial_;
  std::unordered_map<std::string, bool> cancel_;
  std::mutex claimMu_;  // one claim at a time in this process; taken before mu_
  std::unordered_map<std::string, int> inFlight_;
  // Periodic jobs claimed in memory: running (no time), or done and waiting
  // in memory for the slot that follows (their rows still name the slot
  // they ran for).
  std::unordered_map<std::int64_t, std::optional<Time>> held_;

  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wake_ = false;  // the one signal the wake queue has room for

  Cancel stop_;  // ends the workers' context (Start's ctx or the destructor)
  std::vector<std::jthread> workers_;
  std::jthread watcher_;
};

}  // namespace velmo::jobs
