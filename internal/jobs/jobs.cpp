#include "jobs/jobs.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "base/crash.hpp"
#include "base/encoding.hpp"

namespace velmo::jobs {

namespace {

// Every started runner of the process, so that a commit that enqueued a job
// can wake them without holding a reference to one.
struct StartedRunners {
  std::mutex mu;
  std::unordered_set<Runner*> set;
};
StartedRunners& started() {
  static StartedRunners* s = new StartedRunners;  // lives until exit
  return *s;
}
void wakeAll() {
  auto& s = started();
  std::lock_guard lock(s.mu);
  for (Runner* r : s.set) r->Wake();
}

constexpr std::string_view kInsertOnce =
    "INSERT INTO jobs (kind, args, unique_key, run_at, created_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (unique_key) WHERE state = 'ready' DO NOTHING";
constexpr std::string_view kInsertSooner =
    "INSERT INTO jobs (kind, args, unique_key, run_at, created_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT (unique_key) WHERE state = 'ready' DO UPDATE SET run_at = min(run_at, excluded.run_at)";

constexpr std::string_view kStoppedEveryAttempt = "the process stopped while it ran, every attempt";

// 0001-01-01T00:00:00Z in Unix milliseconds: the origin of periodic slots.
constexpr std::int64_t kSlotOrigin = -62'135'596'800'000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Runs `fn` when the scope ends.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};

}  // namespace

Option At(Time t) {
  return Option([t](options& o) { o.at = t; });
}
Option Unique(std::string key) {
  return Option([key = std::move(key)](options& o) { o.unique = key; });
}
Option Sooner() {
  return Option([](options& o) { o.sooner = true; });
}

Status EnqueueJSON(const db::Tx& tx, std::string_view kind, std::string_view args, std::span<const Option> opts) {
  options o;
  for (const auto& opt : opts) opt(o);
  const Time now = tx.Now();
  std::optional<std::string_view> key;
  if (!o.unique.empty()) key = o.unique;
  TRY(tx.Exec(o.sooner ? kInsertSooner : kInsertOnce, kind, args, key, o.at.value_or(now), now));
  tx.AfterCommit(wakeAll);
  return {};
}

Result<std::optional<QueuedJob>> Queued(const db::Tx& tx, std::string_view prefix) {
  QueuedJob job;
  Status s = tx.QueryRow(
                   "SELECT state = 'running', run_at FROM jobs "
                   "WHERE substr(unique_key, 1, ?) = ? AND state IN ('ready', 'running') "
                   "ORDER BY state = 'running' DESC, run_at LIMIT 1",
                   std::int64_t(RuneCount(prefix)), prefix)
                 .Scan(job.running, job.runAt);
  if (!s) {
    if (s.error().Is(db::ErrNoRows())) return std::optional<QueuedJob>();
    return Fail(s.error());
  }
  return std::optional<QueuedJob>(job);
}

Result<bool> CancelWaiting(const db::Tx& tx, std::string_view key, Time before) {
  auto r = TRY(tx.Exec("DELETE FROM jobs WHERE unique_key = ? AND state = 'ready' AND created_at <= ?", key, before));
  return r.rowsAffected > 0;
}

Time nextSlot(Time t, std::chrono::milliseconds period) {
  const std::int64_t p = period.count();
  const std::int64_t since = UnixMillis(t) - kSlotOrigin;
  return FromUnixMillis(kSlotOrigin + floorDiv(since, p) * p + p);
}

std::string errorText(std::string_view message) {
  constexpr std::size_t kMax = 2000;
  if (message.size() <= kMax) return std::string(message);
  std::string_view cut = message.substr(0, kMax);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size();) {
    std::size_t n = Utf8Len(cut, i);
    if (n == 0) {
      ++i;  // drop the invalid byte
      continue;
    }
    out.append(cut.substr(i, n));
    i += n;
  }
  return out;
}

void Done::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

bool Done::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->closed; });
}

Runner::~Runner() {
  stop_();
  if (watcher_.joinable()) watcher_.join();
}

void Runner::Register(std::string kind, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(kind)] = std::move(handler);
}

void Runner::Serial(std::string kind) {
  std::lock_guard lock(mu_);
  serial_[std::move(kind)] = true;
}

void Runner::Interruptible(std::string kind) {
  std::lock_guard lock(mu_);
  cancel_[std::move(kind)] = true;
}

void Runner::Every(std::string kind, std::chrono::milliseconds period) {
  if (period.count() < 1) throw std::invalid_argument("jobs: the period of " + kind + " is below one millisecond");
  std::lock_guard lock(mu_);
  every_[std::move(kind)] = period;
}

void Runner::Wake() {
  std::lock_guard lock(wakeMu_);
  if (wake_) return;
  wake_ = true;
  wakeCv_.notify_one();
}

Status Runner::Prepare(const Context& ctx) { return prepare(ctx); }

Status Runner::prepare(const Context& ctx) {
  std::vector<std::string> periodic;
  {
    std::lock_guard lock(mu_);
    for (const auto& [kind, period] : every_) periodic.push_back(kind);
  }
  return DB->Write(ctx, [&](db::Tx& tx) -> Status {
    // Jobs that a stopped process left running: those that used every
    // attempt fail for good; one that a waiting job (or a later running
    // one) under its key replaces goes; the rest are due again at once.
    TRY(tx.Exec("UPDATE jobs SET state = 'failed', locked_at = NULL, last_error = ? "
                "WHERE state = 'running' AND attempts >= ?",
                kStoppedEveryAttempt, kMaxAttempts));
    TRY(tx.Exec("DELETE FROM jobs WHERE state = 'running' "
                "AND unique_key IN (SELECT unique_key FROM jobs WHERE state = 'ready')"));
    TRY(tx.Exec("DELETE FROM jobs WHERE state = 'running' AND EXISTS (SELECT 1 FROM jobs AS later "
                "WHERE later.state = 'running' AND later.unique_key = jobs.unique_key AND later.id > jobs.id)"));
    TRY(tx.Exec("UPDATE jobs SET state = 'ready', locked_at = NULL WHERE state = 'running'"));
    for (const auto& kind : periodic) TRY(Enqueue(tx, kind, Unique("every:" + kind)));
    return {};
  });
}

Result<Done> Runner::Start(const Context& ctx) {
  if (!workers_.empty()) return Fail("jobs: the runner was already started");
  TRY(prepare(ctx));
  auto [runCtx, stop] = WithCancel(ctx);
  stop_ = stop;
  {
    auto& s = started();
    std::lock_guard lock(s.mu);
    s.set.insert(this);
  }
  const int n = std::max(Workers, 1);
  workers_.reserve(n);
  for (int i = 0; i < n; ++i) workers_.emplace_back([this, c = runCtx] { work(c); });
  auto state = std::make_shared<Done::State>();
  watcher_ = std::jthread([this, state] {
    for (auto& w : workers_) w.join();
    {
      auto& s = started();
      std::lock_guard lock(s.mu);
      s.set.erase(this);
    }
    std::lock_guard lock(state->mu);
    state->closed = true;
    state->cv.notify_all();
  });
  return Done(state);
}

std::pair<int, Status> Runner::RunDue(const Context& ctx) {
  int count = 0;
  for (;;) {
    auto [ran, status] = runOne(ctx);
    if (!status) return {count, status};
    if (!ran) return {count, {}};
    ++count;
  }
}

void Runner::work(const Context& ctx) {
  for (;;) {
    auto [ran, status] = runOne(ctx);
    if (!status && !ctx.Done()) Log.Error("jobs: claiming", {{"err", status.error()}});
    if (ran) continue;
    if (!idle(ctx)) return;
  }
}

bool Runner::idle(const Context& ctx) {
  std::unique_lock lock(wakeMu_);
  if (wakeCv_.wait_for(lock, ctx.StopToken(), Poll, [&] { return wake_; })) wake_ = false;
  return !ctx.Done();
}

// The due job that comes first, found on a reader, so that an idle queue
// costs no write transaction (and no write of the stored clock). A periodic
// job is claimed in memory and its row left as it is: a run that finds
// nothing to do then writes nothing at all (the data folder's lock keeps
// every other process's runner off the database). Any other job is claimed
// on the writer.
Result<std::optional<Runner::claimed>> Runner::claim(const Context& ctx, const std::vector<std::string>& busy) {
  for (;;) {
    std::optional<claimed> first;
    TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
      std::vector<db::Arg> args{db::Arg(tx.Now())};
      std::string sql =
          "SELECT id, kind, args, unique_key, attempts, attempts > 0 OR last_error IS NOT NULL FROM jobs "
          "WHERE state = 'ready' AND run_at <= ?";
      if (!busy.empty()) {
        sql += " AND kind NOT IN (" + db::Marks(busy.size()) + ")";
        for (const auto& k : busy) args.emplace_back(k);
      }
      std::vector<std::int64_t> held;
      {
        std::lock_guard lock(mu_);
        for (const auto& [id, until] : held_)
          if (!until || *until > tx.Now()) held.push_back(id);
      }
      if (!held.empty()) {
        sql += " AND id NOT IN (" + db::Marks(held.size()) + ")";
        for (std::int64_t id : held) args.emplace_back(id);
      }
      auto rows = TRY(tx.QueryArgs(sql + " ORDER BY run_at, id LIMIT 1", args));
      if (!TRY(rows.Next())) return {};
      claimed c;
      TRY(rows.Scan(c.id, c.kind, c.args, c.unique, c.attempts, c.failedBefore));
      first = std::move(c);
      return {};
    }));
    if (!first) return first;
    {
      std::lock_guard lock(mu_);
      if (auto it = every_.find(first->kind); it != every_.end() && first->unique == "every:" + first->kind) {
        held_[first->id] = std::nullopt;
        first->held = true;
        ++first->attempts;
        return first;
      }
    }
    std::optional<claimed> out;
    TRY(DB->Write(ctx, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("UPDATE jobs SET state = 'running', locked_at = ?, attempts = attempts + 1 "
                               "WHERE id = ? AND state = 'ready' RETURNING id, kind, args, unique_key, attempts",
                               tx.Now(), first->id));
      if (!TRY(rows.Next())) return {};  // gone meanwhile: look again
      claimed c;
      TRY(rows.Scan(c.id, c.kind, c.args, c.unique, c.attempts));
      out = std::move(c);
      return {};
    }));
    if (out) return out;
  }
}

std::pair<bool, Status> Runner::runOne(const Context& ctx) {
  if (ctx.Done()) return {false, {}};

  auto release = [this](const std::string* kind) {
    if (!kind) return;
    {
      std::lock_guard lock(mu_);
      --inFlight_[*kind];
    }
    Wake();
  };
  std::optional<claimed> job;
  const std::string* serialKind = nullptr;  // set while this step holds a serial slot
  {
    std::unique_lock claimLock(claimMu_);
    std::vector<std::string> busy;
    {
      std::lock_guard lock(mu_);
      for (const auto& [kind, n] : inFlight_)
        if (n > 0) busy.push_back(kind);
    }
    auto c = claim(ctx, busy);
    if (!c) return {false, Fail(c.error())};
    if (!*c) return {false, {}};
    job = std::move(**c);
    std::lock_guard lock(mu_);
    if (auto it = serial_.find(job->kind); it != serial_.end() && it->second) {
      ++inFlight_[job->kind];
      serialKind = &job->kind;
    }
  }
  OnExit guard{[&] { release(serialKind); }};

  Handler handler;
  std::optional<std::chrono::milliseconds> period;
  bool interruptible = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = handlers_.find(job->kind); it != handlers_.end()) handler = it->second;
    if (auto it = every_.find(job->kind); it != every_.end() && job->unique == "every:" + job->kind)
      period = it->second;
    if (auto it = cancel_.find(job->kind); it != cancel_.end()) interruptible = it->second;
  }

  const Context runCtx = interruptible ? ctx : WithoutCancel(ctx);
  const auto begin = std::chrono::steady_clock::now();
  const db::DataVersion before = DB->Version();
  std::optional<Error> err;
  if (handler) {
    if (Status s = safely(runCtx, handler, job->args); !s) err = s.error();
  } else {
    err = Errorf("no handler for job kind \"{}\"", job->kind);
  }
  const Duration dur = std::chrono::steady_clock::now() - begin;
  const bool interrupted = interruptible && err && ctx.Done() && err->Is(*ctx.Err());
  const bool changed = !(before == DB->Version());

  return {true, record(ctx, *job, err, bool(handler), period, interrupted, dur, changed)};
}

Status Runner::safely(const Context& ctx, const Handler& h, std::string_view args) {
  try {
    return h(ctx, args);
  } catch (...) {
    std::string stack = CaptureStack();
    std::string crash = DescribeException(std::current_exception());
    if (OnPanic) OnPanic(ctx, crash, stack);
    return Fail(Errorf("panic: {}", crash));
  }
}

Status Runner::record(const Context& ctx, const claimed& job, const std::optional<Error>& err, bool hasHandler,
                      std::optional<std::chrono::milliseconds> period, bool interrupted, Duration dur, bool changed) {
  const log::Logger logger = Log.With({{"job", job.kind}, {"id", job.id}, {"attempt", job.attempts}, {"dur", dur}});
  const int n = job.attempts;

  Outcome outcome;
  bool retry = false;  // a retry after a wait, not the next slot
  if (interrupted) {
    logger.Info("job interrupted by shutdown; will run again", {{"err", *err}});
    outcome = Outcome::PutBack;
  } else if (!err) {
    outcome = period ? Outcome::Requeue : Outcome::Delete;
  } else if (hasHandler && n < kMaxAttempts) {
    logger.Warn("job failed; will retry", {{"err", *err}});
    outcome = Outcome::Requeue;
    retry = true;
  } else if (!period) {
    logger.Error("job failed", {{"err", *err}});
    outcome = Outcome::Fail;
  } else {
    logger.Error("job failed; trying again next slot", {{"err", *err}});
    outcome = Outcome::Requeue;
  }
  std::optional<std::string> text;
  if (err) text = errorText(err->Text());

  if (job.held && period) return recordHeld(ctx, job, outcome, retry, *period, text, changed);
  return DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    const Time now = tx.Now();
    switch (outcome) {
      case Outcome::Delete:
        TRY(tx.Exec("DELETE FROM jobs WHERE id = ?", job.id));
        return {};
      case Outcome::Fail:
        TRY(tx.Exec("UPDATE jobs SET state = 'failed', last_error = ?, locked_at = NULL WHERE id = ?", text, job.id));
        return {};
      case Outcome::PutBack:
      case Outcome::Requeue:
        break;
    }
    // A job that waits under the same key does the work at its own time.
    if (job.unique) {
      bool followUp = false;
      TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM jobs WHERE unique_key = ? AND state = 'ready')", *job.unique)
              .Scan(followUp));
      if (followUp) {
        TRY(tx.Exec("DELETE FROM jobs WHERE id = ?", job.id));
        return {};
      }
    }
    if (outcome == Outcome::PutBack) {
      TRY(tx.Exec("UPDATE jobs SET state = 'ready', locked_at = NULL, attempts = max(attempts - 1, 0) WHERE id = ?",
                  job.id));
      return {};
    }
    const Time at = retry ? now + std::chrono::seconds(10) * (n * n) : nextSlot(now, *period);
    TRY(tx.Exec("UPDATE jobs SET state = 'ready', locked_at = NULL, run_at = ?, last_error = ?, "
                "attempts = CASE WHEN ? THEN 0 ELSE attempts END WHERE id = ?",
                at, text, !retry, job.id));
    return {};
  });
}

// The outcome of a periodic job claimed in memory, whose row still waits
// under its key (so no follow-up can have come). A run put back, and a
// clean run after clean ones that changed nothing in the database, write
// nothing: the next slot is kept in memory, and should the process stop
// first, the row, still due, runs once more at the next start (which costs
// a run that finds nothing to do). A run that changed the database, or
// follows failures, or failed, records its outcome in the row.
Status Runner::recordHeld(const Context& ctx, const claimed& job, Outcome outcome, bool retry,
                          std::chrono::milliseconds period, const std::optional<std::string>& text, bool changed) {
  auto rest = [&](std::optional<Time> until) {
    std::lock_guard lock(mu_);
    if (until)
      held_[job.id] = until;
    else
      held_.erase(job.id);
  };
  if (outcome == Outcome::PutBack) {
    rest(std::nullopt);
    return {};
  }
  if (!text && !changed && !job.failedBefore) {
    rest(nextSlot(DB->Now(), period));
    return {};
  }
  Status s = DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> Status {
    const Time at = retry ? tx.Now() + std::chrono::seconds(10) * (job.attempts * job.attempts) : nextSlot(tx.Now(), period);
    TRY(tx.Exec("UPDATE jobs SET run_at = ?, last_error = ?, attempts = ? WHERE id = ?", at, text,
                retry ? job.attempts : 0, job.id));
    return {};
  });
  // Unrecorded, the row would be due at once: it waits for its slot instead.
  rest(s ? std::nullopt : std::optional(nextSlot(DB->Now(), period)));
  return s;
}

}  // namespace velmo::jobs
