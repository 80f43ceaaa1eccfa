/*
 * Opens an SQLite database in write-ahead-log mode and runs transactions on it, with one writer
 * connection and a pool of readers. DB::run is the central path: it takes a connection from a
 * Pool, begins, hands the caller a Tx, commits or rolls back, gives the connection back and only
 * then runs the callbacks. Tx prepares statements through the connection's cache; Rows gives its
 * statement back when destroyed. latest_ and stored_ keep transaction times from stepping back a
 * little. The writer's commits drive the checkpoints, on the Checkpointer's thread or, for a long
 * log, in the commit itself.
 */
#include "db/db.hpp"
#include "db/writer.hpp"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/crash.hpp"
#include "base/heap.hpp"
#include "db/conn.hpp"
#include "privfs/privfs.hpp"

namespace velmo::db {

namespace detail {

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 &
// 0xff = 5, SQLITE_BUSY.
Error SQLiteFailure(sqlite3* db, int rc, const velmo::Context* ctx) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx) {
    if (auto e = ctx->Err()) return *e;
  }
  // The connection's own message is used only while its last error is of the same kind as rc;
  // otherwise it would describe some other call, and the general text for rc is taken.
  std::string msg = db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::WithDetail(msg, SQLiteError{rc, msg});
}

namespace {

// Limits the distinct texts in the cache, not the statements: one text used several times at once
// keeps a statement for each use.
constexpr std::size_t kMaxCached = 256;

// True when `s` holds nothing but white space and SQL comments.
bool OnlyComments(const char* s) {
  for (;;) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == ';') ++s;
    if (s[0] == '-' && s[1] == '-') {
      while (*s && *s != '\n') ++s;
    } else if (s[0] == '/' && s[1] == '*') {
      const char* end = std::strstr(s + 2, "*/");
      // SQLite lets an unclosed block comment run to the end of the text, so nothing can follow
      // it.
      if (!end) return true;
      s = end + 2;
    } else {
      return *s == 0;
    }
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, bool writer) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. A failed open can still
    // leave a handle that has to be closed.
    Error e = SQLiteFailure(h, rc);
    sqlite3_close_v2(h);
    return Fail(e);
  }
  std::unique_ptr<Conn> c(new Conn(h));
  // The busy timeout comes first so that the later statements already wait up to 5000 ms for a
  // lock. These settings belong to the connection, which is why each new one repeats them.
  static constexpr const char* kCommon[] = {"PRAGMA busy_timeout(5000)", "PRAGMA foreign_keys(1)",
                                            "PRAGMA synchronous(NORMAL)", "PRAGMA temp_store(MEMORY)"};
  for (const char* p : kCommon) TRY(c->Script({}, p));
  // auto_vacuum takes hold only while the database has no tables yet. Readers open the file for
  // writing as well, and query_only is what refuses their writes.
  TRY(c->Script({}, writer ? "PRAGMA auto_vacuum(INCREMENTAL)" : "PRAGMA query_only(1)"));
  return c;
}

Result<std::unique_ptr<Conn>> Conn::OpenForCheckpoints(const std::string& path) {
  sqlite3* h = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database.
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SQLiteFailure(h, rc);
    sqlite3_close_v2(h);
    return Fail(e);
  }
  std::unique_ptr<Conn> c(new Conn(h));
  // A read of the file's header, which needs no schema, opens the log.
  TRY(c->Script({}, "PRAGMA data_version"));
  return c;
}

Conn::~Conn() {
  for (auto& [sql, stmts] : idle_)
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

// Takes a statement out of its slot for as long as it is in use, so the same text run inside a
// loop over its own rows gets a second statement instead of resetting the first.
Result<Conn::Prepared> Conn::Prepare(std::string_view sql) {
  auto it = idle_.find(sql);
  if (it != idle_.end() && !it->second.empty()) {
    sqlite3_stmt* s = it->second.back();
    it->second.pop_back();
    return Prepared{s, &it->second, false};
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  // A text that already has a slot stays cached even when the cache is full; only a new text needs
  // room.
  bool cache = it != idle_.end() || cachedCount_ < kMaxCached;
  int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail);
  if (rc != SQLITE_OK) return Fail(SQLiteFailure(db_, rc));
  // SQLite compiles the first statement and points tail behind it. For "SELECT 1; -- x" the rest
  // is " -- x", which still counts as one statement; for "SELECT 1; SELECT 2" it does not. The
  // copy supplies the terminating zero OnlyComments relies on.
  if (tail && tail < sql.data() + sql.size()) {
    std::string rest(tail, sql.data() + sql.size() - tail);
    if (!OnlyComments(rest.c_str())) {
      sqlite3_finalize(s);
      return Prepared{nullptr, nullptr, true};
    }
  }
  if (!s) return Prepared{};  // nothing but comments
  if (!cache) return Prepared{s, nullptr, false};
  if (it == idle_.end()) {
    // The map's nodes stay put when it grows, so the slot pointers already handed out remain
    // valid.
    it = idle_.emplace(std::string(sql), Slot{}).first;
    ++cachedCount_;
  }
  return Prepared{s, &it->second, false};
}

void Conn::Release(const Prepared& p) {
  if (!p.stmt) return;
  if (!p.slot) {
    sqlite3_finalize(p.stmt);
    return;
  }
  // The result of the reset only repeats the error of the last step, which the caller has already
  // seen. Clearing the bindings drops pointers to argument memory that ExecArgs bound without a
  // copy.
  sqlite3_reset(p.stmt);
  sqlite3_clear_bindings(p.stmt);
  p.slot->push_back(p.stmt);
}

Status Conn::Script(const velmo::Context& ctx, std::string_view sql) {
  std::optional<InterruptCallback> cb;
  if (ctx.StopToken().stop_possible()) cb.emplace(ctx.StopToken(), Interrupter{db_});
  // Asked after the callback is in place: an interrupt that arrives while no statement runs has no
  // effect, so a context that ended earlier must be caught here.
  if (auto e = ctx.Err()) return Fail(*e);
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, int(end - p), &s, &tail);
    if (rc != SQLITE_OK) return Fail(SQLiteFailure(db_, rc, &ctx));
    p = tail ? tail : end;
    if (!s) continue;  // white space or a comment
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      // The code and message are read before the finalize, while the connection still describes
      // this failure.
      Error e = SQLiteFailure(db_, sqlite3_extended_errcode(db_), &ctx);
      sqlite3_finalize(s);
      return Fail(e);
    }
    sqlite3_finalize(s);
  }
  return {};
}

namespace {
// Where a thread starts looking for a free connection: threads are spread
// over the slots in the order they first ask.
std::atomic<std::uint32_t> g_threads{0};
// Shared by every pool the thread uses; take() reduces it modulo the pool's size.
thread_local std::uint32_t tl_hint = g_threads.fetch_add(1);
}  // namespace

Pool::Pool(std::string path, bool writer, int max, std::chrono::milliseconds idleLimit)
    : path_(std::move(path)),
      writer_(writer),
      max_(max),
      slots_(std::make_unique<Slot[]>(std::size_t(max))),
      idleLimit_(idleLimit) {}

Pool::~Pool() { (void)Close(); }

// Tries each slot once, beginning at the hint: with 4 slots and a hint of 6 the order is 2, 3, 0,
// 1.
int Pool::take() {
  std::uint32_t start = tl_hint;
  for (int i = 0; i < max_; ++i) {
    int k = int((start + std::uint32_t(i)) % std::uint32_t(max_));
    Slot& s = slots_[k];
    // The plain load passes over taken slots without writing to them; the exchange decides which
    // of several threads gets a free one.
    if (!s.taken.load(std::memory_order_relaxed) && !s.taken.exchange(true)) {
      if (max_ > 1) tl_hint = std::uint32_t(k);  // the writer's one slot says nothing
      return k;
    }
  }
  return -1;
}

// Moves the counter before looking for waiters, so a thread about to sleep on the old value
// returns at once even when no notify is sent.
void Pool::wakeOne() {
  released_.fetch_add(1);
  if (waiting_.load() > 0) released_.notify_one();
}

Result<Conn*> Pool::Acquire(const velmo::Context& ctx) {
  std::stop_token st = ctx.StopToken();
  for (bool woken = false;; woken = true) {
    std::optional<Error> err;
    if (closed_.load()) err = Error::New("the database is closed");
    else if (auto e = ctx.Err()) err = *e;
    if (err) {
      // A wake-up meant for a thread that now leaves goes to the next one.
      if (woken) wakeOne();
      return Fail(*err);
    }
    // Read before take(): a slot given back after a failed try moves the counter away from this
    // value, and the wait below does not sleep through it.
    std::uint32_t seen = released_.load();
    int k = take();
    if (k < 0) {
      waiting_.fetch_add(1);
      k = take();
      if (k < 0) {
        // Wakes everybody, since a notify cannot be aimed at the one thread whose context ended;
        // the others find no slot and sleep again. If the context has already ended, the callback
        // runs right here and the wait returns at once.
        std::stop_callback wake(st, [this] {
          released_.fetch_add(1);
          released_.notify_all();
        });
        // Close sets closed_ before it moves the counter. Without this look, a thread that read
        // the counter after that move could sleep for good.
        if (!closed_.load()) released_.wait(seen);
      }
      waiting_.fetch_sub(1);
      if (k < 0) continue;
    }
    Slot& s = slots_[k];
    if (!s.conn) {
      auto c = Conn::Open(path_, writer_);
      // The slot stays empty after a failed open, so the next thread that takes it tries again; a
      // waiter is woken because the slot is free.
      if (!c) {
        s.taken.store(false);
        wakeOne();
        return Fail(c.error());
      }
      s.conn = std::move(*c);
      s.conn->slot = k;
    }
    return s.conn.get();
  }
}

namespace {
std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void Pool::Release(Conn* c) {
  // Read while the connection is still held: once taken is false, another thread may close it and
  // c would dangle.
  const int k = c->slot;
  Slot& s = slots_[k];
  const std::int64_t now = idleLimit_.count() > 0 ? SteadyNow() : 0;
  // Stored before the slot is freed, so a sweep that takes the slot sees this use.
  s.usedAt.store(now, std::memory_order_relaxed);
  s.taken.store(false);
  // Once closed, whoever takes the slot back first closes its connection.
  if (closed_.load() && !s.taken.exchange(true)) s.conn.reset();
  wakeOne();
  if (now == 0) return;
  // With a limit of 15 s the next sweep is due after min(15 s, 1 s) = 1 s. Of several threads that
  // find it due, the exchange lets one do the work.
  std::int64_t due = nextSweep_.load(std::memory_order_relaxed);
  const std::int64_t every = std::min<std::int64_t>(idleLimit_.count(), 1'000'000'000);
  if (now >= due && nextSweep_.compare_exchange_strong(due, now + every)) closeIdle(k, now);
}

void Pool::closeIdle(int keep, std::int64_t now) {
  bool closed = false;
  for (int k = 0; k < max_; ++k) {
    Slot& s = slots_[k];
    if (k == keep || now - s.usedAt.load(std::memory_order_relaxed) < idleLimit_.count()) continue;
    if (s.taken.load(std::memory_order_relaxed) || s.taken.exchange(true)) continue;
    // The age is checked again with the slot in hand, because another thread may have used and
    // returned the connection since the first look.
    if (s.conn && now - s.usedAt.load() >= idleLimit_.count()) {
      s.conn.reset();
      closed = true;
    }
    s.taken.store(false);
    // A thread may have found this slot taken during the sweep and gone to sleep, so freeing it
    // has to wake one like any give back.
    wakeOne();
  }
  // What the closed connections held is scattered over the threads' heaps;
  // give the freed pages back.
  if (closed) TrimHeap();
}

void Pool::ReleaseMemory() {
  for (int k = 0; k < max_; ++k) {
    Slot& s = slots_[k];
    // Holding the slot keeps other threads off the connection while its cache is freed; a
    // connection in use is passed over.
    if (s.taken.exchange(true)) continue;
    if (s.conn) sqlite3_db_release_memory(s.conn->handle());
    s.taken.store(false);
    wakeOne();
  }
}

int Pool::OpenCount() const {
  int n = 0;
  for (int k = 0; k < max_; ++k) n += slots_[k].conn != nullptr;
  return n;
}

// Idle slots stay marked as taken, so nobody opens a connection in them again. Release closes the
// connections still in use, and waiters wake to find closed_ set.
Status Pool::Close() {
  closed_.store(true);
  for (int k = 0; k < max_; ++k)
    if (!slots_[k].taken.exchange(true)) slots_[k].conn.reset();
  released_.fetch_add(1);
  released_.notify_all();
  return {};
}

void Checkpointer::Grown(int pages) {
  // asked_ lets one request stand for many: further commits return without the lock until the
  // thread has picked it up.
  if (pages < kPages || asked_.exchange(true)) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  // asked_ changes outside the lock, but the lock is taken before the notify, so the wake cannot
  // fall between the thread's check of asked_ and its sleep.
  cv_.notify_one();
}

void Checkpointer::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that no Grown starts a thread after this. The join waits outside it,
    // because run() needs the lock to leave its wait.
    stopped_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Checkpointer::run(std::stop_token st) {
  std::unique_ptr<Conn> conn;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // After a stop the wait answers with the predicate, so a request still pending gets its pass
      // before the thread ends.
      if (!cv_.wait(lock, st, [&] { return asked_.load(); })) return;
    }
    // Commits from here on ask again, for a pass after this one.
    asked_.store(false);
    if (!conn) {
      auto c = Conn::OpenForCheckpoints(path_);
      if (!c) continue;  // the writer checkpoints itself once the log is long
      conn = std::move(*c);
      opened_.fetch_add(1);
    }
    if (sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK)
      done_.fetch_add(1);
  }
}

}  // namespace detail

using detail::Conn;
using detail::InterruptCallback;
using detail::Interrupter;
using detail::SQLiteFailure;

const Error& ErrNoRows() {
  // Never destroyed, so it can still be compared while other static objects are being torn down.
  static const Error& e = *new Error(Error::New("no rows in result set"));
  return e;
}

// ---- statements ----

namespace {

// SQLite numbers parameters from 1, so args[0] goes to parameter 1. With copy off, the arguments'
// memory must outlive the run: ExecArgs finishes within its call, while Rows outlives the call
// that made it and needs copies.
Status Bind(sqlite3* h, sqlite3_stmt* s, std::span<const Arg> args, bool copy) {
  int want = sqlite3_bind_parameter_count(s);
  if (want != int(args.size()))
    return Fail(Errorf("the statement takes {} arguments, not {}", want, args.size()));
  auto dtor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (int i = 0; i < want; ++i) {
    const Arg& a = args[i];
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::Null: rc = sqlite3_bind_null(s, i + 1); break;
      case Arg::Kind::Int: rc = sqlite3_bind_int64(s, i + 1, a.int64()); break;
      case Arg::Kind::Real: rc = sqlite3_bind_double(s, i + 1, a.real()); break;
      case Arg::Kind::Text: {
        auto v = a.bytes();
        // A null pointer would bind SQL NULL, so an empty view without data is given a pointer to
        // an empty string and stays empty text.
        rc = sqlite3_bind_text64(s, i + 1, v.data() ? v.data() : "", v.size(), dtor, SQLITE_UTF8);
        break;
      }
      case Arg::Kind::Blob: {
        auto v = a.bytes();
        rc = sqlite3_bind_blob64(s, i + 1, v.data() ? v.data() : "", v.size(), dtor);
        break;
      }
    }
    if (rc != SQLITE_OK) return Fail(SQLiteFailure(h, rc));
  }
  return {};
}

}  // namespace

struct Rows::Impl {
  Conn* conn;
  Conn::Prepared prepared;
  velmo::Context ctx;
  std::optional<InterruptCallback> cb;
  bool done = false;
  sqlite3_stmt* stmt() const { return prepared.stmt; }
  ~Impl() {
    // Destroying the callback waits for one that is running, so a late interrupt cannot hit
    // whatever the connection runs next.
    cb.reset();
    Conn::Release(prepared);
  }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because the unique_ptr needs its destructor.
Rows::Rows(Rows&& o) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept = default;
Rows::~Rows() = default;

Result<bool> Rows::Next() {
  if (!impl_ || impl_->done) return false;
  int rc = sqlite3_step(impl_->stmt());
  if (rc == SQLITE_ROW) return true;
  // Kept for good, since stepping a finished statement again would run the query from the start.
  impl_->done = true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SQLiteFailure(impl_->conn->handle(), sqlite3_extended_errcode(impl_->conn->handle()), &impl_->ctx));
}

int Rows::ColumnCount() const { return impl_ ? sqlite3_column_count(impl_->stmt()) : 0; }
// Needs a current row, one for which Next has just answered true.
bool Rows::IsNull(int col) const { return sqlite3_column_type(impl_->stmt(), col) == SQLITE_NULL; }

Status Rows::CheckColumns(int n) const {
  if (!impl_ || impl_->done) return Fail(Error::New("scan: no current row"));
  int have = ColumnCount();
  // Fewer targets than columns are fine: 2 targets on a row of 4 read the first two, while 5
  // targets fail.
  if (n > have) return Fail(Errorf("scan: the row has {} columns, not {}", have, n));
  return {};
}

namespace {

const char* TypeName(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

Error WrongType(sqlite3_stmt* s, int col, const char* want) {
  const char* name = sqlite3_column_name(s, col);
  // SQLite types belong to values, not columns, so the type named is that of this row's value and
  // may differ in the next.
  return Errorf("scan: column {} ({}) is {}, not {}", col, name ? name : "?", TypeName(sqlite3_column_type(s, col)), want);
}

}  // namespace

Status Rows::ScanOne(int col, std::int64_t& out) const {
  // No conversion is made: the text '12' and NULL are both refused, though SQLite would turn them
  // into 12 and 0.
  if (sqlite3_column_type(impl_->stmt(), col) != SQLITE_INTEGER) return Fail(WrongType(impl_->stmt(), col, "an integer"));
  out = sqlite3_column_int64(impl_->stmt(), col);
  return {};
}

Status Rows::ScanOne(int col, int& out) const {
  std::int64_t v;
  TRY(ScanOne(col, v));
  // 3000000000 is refused here; the cast alone would turn it into a negative number.
  if (v < INT32_MIN || v > INT32_MAX) return Fail(Errorf("scan: column {} holds {}, too large for an int", col, v));
  out = int(v);
  return {};
}

Status Rows::ScanOne(int col, bool& out) const {
  std::int64_t v;
  TRY(ScanOne(col, v));
  out = v != 0;
  return {};
}

Status Rows::ScanOne(int col, double& out) const {
  int t = sqlite3_column_type(impl_->stmt(), col);
  // An integer is accepted because it reads as a number without surprise, 3 as 3.0; the integer
  // overloads do not accept a real in return.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return Fail(WrongType(impl_->stmt(), col, "a number"));
  out = sqlite3_column_double(impl_->stmt(), col);
  return {};
}

Status Rows::ScanOne(int col, std::string& out) const {
  int t = sqlite3_column_type(impl_->stmt(), col);
  if (t != SQLITE_TEXT && t != SQLITE_BLOB) return Fail(WrongType(impl_->stmt(), col, "text"));
  const void* p = t == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(impl_->stmt(), col))
                                   : sqlite3_column_blob(impl_->stmt(), col);
  // Asked after the pointer, the order SQLite wants, since fetching the text may convert it and
  // change its length. Using the length keeps text with a zero byte whole.
  int n = sqlite3_column_bytes(impl_->stmt(), col);
  out.assign(static_cast<const char*>(p), std::size_t(n));
  return {};
}

Status Rows::ScanOne(int col, Bytes& out) const {
  int t = sqlite3_column_type(impl_->stmt(), col);
  if (t != SQLITE_TEXT && t != SQLITE_BLOB) return Fail(WrongType(impl_->stmt(), col, "a blob"));
  // A blob of no bytes gives a null pointer and a length of 0, which leaves out empty.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(impl_->stmt(), col));
  int n = sqlite3_column_bytes(impl_->stmt(), col);
  out.assign(p, p + n);
  return {};
}

Status Rows::ScanOne(int col, velmo::Time& out) const {
  std::int64_t v;
  TRY(ScanOne(col, v));
  out = Time(v);
  return {};
}

Result<ExecResult> Tx::ExecArgs(std::string_view sql, std::span<const Arg> args) const {
  Conn* c = core_->conn;
  sqlite3* h = c->handle();
  auto p = TRY(c->Prepare(sql));
  if (p.several) {
    if (!args.empty()) return Fail(Error::New("arguments are bound to one statement, but the text holds several"));
    // The count for several statements is the growth of the connection's total, which also
    // includes rows changed by triggers; the single statement below counts only its own.
    std::int64_t before = sqlite3_total_changes64(h);
    TRY(c->Script(ctx_, sql));
    return ExecResult{sqlite3_total_changes64(h) - before, sqlite3_last_insert_rowid(h)};
  }
  if (!p.stmt) return ExecResult{0, sqlite3_last_insert_rowid(h)};
  // Gives the statement back on every way out. It is declared before the interrupt callback and so
  // destroyed after it.
  struct Give {
    Conn::Prepared& p;
    ~Give() { Conn::Release(p); }
  } give{p};
  TRY(Bind(h, p.stmt, args, false));
  std::optional<InterruptCallback> cb;
  std::stop_token st = ctx_.StopToken();
  if (st.stop_possible()) {
    cb.emplace(st, Interrupter{h});
    if (auto e = ctx_.Err()) return Fail(*e);
  }
  int rc;
  // Rows, such as those of a RETURNING clause, are dropped, but stepping to the end is what
  // completes the statement.
  while ((rc = sqlite3_step(p.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(SQLiteFailure(h, sqlite3_extended_errcode(h), &ctx_));
  return ExecResult{sqlite3_changes64(h), sqlite3_last_insert_rowid(h)};
}

// Only prepares and binds; the query starts at the first Next, so errors of running it appear
// there.
Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Arg> args) const {
  Conn* c = core_->conn;
  sqlite3* h = c->handle();
  auto p = TRY(c->Prepare(sql));
  if (p.several) return Fail(Error::New("a query must be one statement"));
  if (!p.stmt) return Fail(Error::New("the query is empty"));
  // From here Impl owns the statement, and each failure below gives it back through the
  // destructor.
  auto impl = std::unique_ptr<Rows::Impl>(new Rows::Impl{c, p, ctx_, std::nullopt});
  TRY(Bind(h, impl->stmt(), args, true));
  std::stop_token st = ctx_.StopToken();
  if (st.stop_possible()) {
    impl->cb.emplace(st, Interrupter{h});
    if (auto e = ctx_.Err()) return Fail(*e);
  }
  return Rows(std::move(impl));
}

// Callbacks run in the order they were added, after the connection has gone back to its pool.
void Tx::AfterCommit(std::function<void()> fn) const { core_->afterCommit.push_back(std::move(fn)); }
void Tx::AfterRollback(std::function<void()> fn) const { core_->afterRollback.push_back(std::move(fn)); }
bool Tx::ReadOnly() const { return !core_->writer; }
velmo::Time Tx::Now() const { return core_->now; }
// Uses the transaction's fixed time, so identifiers made in one transaction share their
// millisecond.
std::string Tx::NewID() const { return core_->idGen->New(core_->now); }

// ---- the handle ----

namespace {

// 300000 ms is five minutes. A machine clock up to this far behind is held at the latest time; one
// further behind is followed.
constexpr std::int64_t kSlackMS = 300000;

// How long a reader connection may sit unused before it is closed (the one
// used last stays open). Opening one again parses the schema: a few ms.
constexpr std::chrono::seconds kReaderIdleLimit{15};

int UsableProcessors() {
  cpu_set_t set;
  // The affinity mask counts the processors this process may use, not all the machine has. The
  // answer is at least 1, because Pool::take divides by the pool's size.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? int(n) : 1;
}

// Runs a statement kept by the connection for the life of the handle.
Status Step(Conn* c, const char* sql) {
  auto p = TRY(c->Prepare(sql));
  int rc = sqlite3_step(p.stmt);
  std::optional<Error> err;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) err = SQLiteFailure(c->handle(), sqlite3_extended_errcode(c->handle()));
  Conn::Release(p);
  if (err) return Fail(*err);
  return {};
}

// After a migration, with foreign keys off: every reference must still
// find its row.
Status CheckForeignKeys(const Tx& tx) {
  auto rows = TRY(tx.Query("PRAGMA foreign_key_check"));
  if (!TRY(rows.Next())) return {};
  std::string table, parent;
  // Null for a table WITHOUT ROWID. Only the first broken reference is read and reported.
  std::optional<std::int64_t> rowid;
  TRY(rows.Scan(table, rowid, parent));
  return Fail(Errorf("foreign key check failed: a row of {} (rowid {}) refers to a missing row of {}", table,
                     rowid ? std::to_string(*rowid) : "none", parent));
}

void Rollback(Conn* c) {
  // SQLite ends the transaction itself after some failures, such as a full disk; autocommit is
  // then on again and a ROLLBACK would be an error.
  if (!sqlite3_get_autocommit(c->handle())) (void)Step(c, "ROLLBACK");
}

}  // namespace

namespace {
std::atomic<std::uint64_t> g_handles{0};
}  // namespace

// clock_ is a bare pointer for reading without a lock; clocks_ owns what it points to.
DB::DB() : serial_(++g_handles), clocks_{std::make_shared<const clock::System>()} { clock_ = clocks_.front().get(); }
DB::~DB() { (void)Close(); }

namespace {

// Called after every commit of the writer with the length of the log. This
// takes the place of SQLite's automatic checkpoint, which would copy the log
// back inside the commit of whichever write crossed the limit.
int WalGrown(void* checkpointer, sqlite3* h, const char* name, int pages) {
  // A log of 1500 pages goes to the thread; at 4000 this commit copies it back itself. Its result
  // is dropped because pages not copied stay in the log for a later pass, and the commit has
  // already succeeded.
  if (pages >= detail::Checkpointer::kWriterPages)
    sqlite3_wal_checkpoint_v2(h, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  else
    static_cast<detail::Checkpointer*>(checkpointer)->Grown(pages);
  return SQLITE_OK;
}

// The first page of the log's shared index (the "-shm" file), as the
// connection maps it. Its header, which every commit of any connection in
// any process rewrites (the log's end frame, its salts, a change counter),
// is what Version copies. The mapping lasts as long as the connection.
const volatile std::uint32_t* MapWalIndex(Conn* c) {
  // A read makes the connection open the log and its index.
  if (!Step(c, "SELECT count(*) FROM sqlite_schema")) return nullptr;
  sqlite3_file* f = nullptr;
  // A file system layer below version 2 has no shared memory methods. The null answer then leaves
  // every Version unknown.
  if (sqlite3_file_control(c->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->iVersion < 2 || !f->pMethods->xShmMap)
    return nullptr;
  volatile void* page = nullptr;
  constexpr int kIndexPage = 32768;
  if (f->pMethods->xShmMap(f, 0, kIndexPage, 0, &page) != SQLITE_OK) return nullptr;
  return static_cast<const volatile std::uint32_t*>(page);
}

}  // namespace

DataVersion DB::Version() const {
  DataVersion v;
  // Without a mapping the value stays marked unknown.
  if (!walIndex_) return v;
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < v.words_.size(); ++i) v.words_[i] = walIndex_[i];
  v.handle_ = serial_;
  v.known_ = true;
  return v;
}

Result<std::unique_ptr<DB>> DB::Open(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (!dir.empty()) TRY(privfs::MkdirAll(dir));
  std::unique_ptr<DB> d(new DB());
  d->path_ = path;
  d->write_ = std::make_unique<detail::Pool>(path.string(), true, 1);
  {
    auto c = d->write_->Acquire({});
    if (!c) return Fail(Errorf("open {}: {}", path.string(), c.error()));
    // Declared after d, so on a failure the connection goes back before the pool is destroyed.
    detail::Lease lease(*d->write_, *c);
    if (auto s = (*c)->Script({}, "PRAGMA journal_mode=WAL"); !s) {
      (void)d->write_->Close();  // the failure to report is the one above
      return Fail(Errorf("open {}: {}", path.string(), s.error()));
    }
    // The writer keeps its one connection for the life of the handle.
    d->checkpointer_ = std::make_unique<detail::Checkpointer>(path.string());
    // The hook belongs to this one connection. The writer pool has no idle limit, so no sweep
    // closes it and loses the hook.
    sqlite3_wal_hook((*c)->handle(), WalGrown, d->checkpointer_.get());
    d->walIndex_ = MapWalIndex(*c);
  }
  // Made after the switch to the write-ahead log, and with one reader for each usable processor.
  d->read_ = std::make_unique<detail::Pool>(path.string(), false, UsableProcessors(), kReaderIdleLimit);
  return d;
}

Status DB::Close() {
  // Stopped first, so its thread and connection are gone before the pools close.
  if (checkpointer_) checkpointer_->Stop();
  walIndex_ = nullptr;  // the writer's connection maps it
  std::vector<Error> errs;
  if (read_)
    if (auto s = read_->Close(); !s) errs.push_back(s.error());
  if (write_)
    if (auto s = write_->Close(); !s) errs.push_back(s.error());
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(Error::Wrapping(errs[0].Text() + "\n" + errs[1].Text(), errs));
}

namespace {
// A count, not a flag, so that the end of an inner hold does not hide an outer one on the same
// thread.
thread_local int tl_writing = 0;
// Counts this thread as holding a writer while it lives.
struct Writing {
  bool on;
  explicit Writing(bool w) : on(w) { tl_writing += on; }
  ~Writing() { tl_writing -= on; }
};
}  // namespace

bool HoldsWriter() { return tl_writing > 0; }

Status DB::Write(const velmo::Context& ctx, TxFunc fn) { return run(ctx, *write_, false, fn); }
Status DB::Read(const velmo::Context& ctx, TxFunc fn) { return run(ctx, *read_, false, fn); }

namespace {

// Migrations rebuild tables: with foreign keys on, dropping an old table
// would cascade into its children or fail. SQLite only honours the switch
// outside a transaction, so it goes off before the transaction and on again
// after it, and each migration checks the keys itself before it commits.
struct ForeignKeysOff {
  Conn* c;
  bool off = false;
  // Does its work once: run() calls it before giving the connection back, and the destructor
  // covers early returns and exceptions.
  void On() {
    if (off) (void)Step(c, "PRAGMA foreign_keys=ON");
    off = false;
  }
  ~ForeignKeysOff() { On(); }
};

// A writer pinned to a schema version refuses to run once another process
// has moved the database on.
Status checkPinned(const Tx& tx, int pinned) {
  // Read inside the write transaction, so no other process can move the version between this check
  // and the commit.
  int v = 0;
  TRY(tx.QueryRow("PRAGMA user_version").Scan(v));
  if (v != pinned) return Fail(Errorf("the database was updated (to version {}) while this ran: run it again", v));
  return {};
}

// Keeps the stored clock within the slack of the transaction's time; the
// time written, if it had to be.
Result<std::optional<std::int64_t>> recordClock(const Tx& tx, velmo::Time now, std::int64_t stored) {
  std::int64_t t = Millis(now);
  // With 1000000 stored, a time of 900000 writes nothing, since it is 100000 behind. 1000001 is
  // written because it is ahead, and 600000 because it is 400000 behind.
  if (stored >= t && stored - t <= kSlackMS) return std::nullopt;
  TRY(tx.Exec("UPDATE settings SET clock_ms = ? WHERE id = 1", t));
  return std::optional<std::int64_t>(t);
}

// Commits, unless the caller has gone away.
Status commit(const velmo::Context& ctx, Conn* c) {
  // The last point at which an ended context stops the transaction; the COMMIT itself runs without
  // an interrupt callback.
  if (auto e = ctx.Err()) return Fail(*e);
  return Step(c, "COMMIT");
}

// A failure while the caller's context had ended names that end too.
Status withContextEnd(const velmo::Context& ctx, Status result) {
  // An error that already is the context's own is passed on as it stands, not named twice.
  if (auto e = ctx.Err(); !result && e && !result.error().Is(*e))
    return Fail(Errorf("{} ({})", result.error(), *e));
  return result;
}

}  // namespace

Status DB::run(const velmo::Context& ctx, detail::Pool& pool, bool migrating, TxFunc fn) {
  const bool writer = pool.writer();
  auto acquired = pool.Acquire(ctx);
  if (!acquired) return Fail(acquired.error());
  std::optional<detail::Lease> lease(std::in_place, pool, *acquired);
  std::optional<Writing> writing(std::in_place, writer);
  Conn* c = *acquired;

  // Declared after the lease, so its destructor switches the keys on again while the connection is
  // still held.
  ForeignKeysOff fk{c};
  if (migrating) {
    TRY(Step(c, "PRAGMA foreign_keys=OFF"));
    fk.off = true;
  }
  // The connection goes back to its pool before any callback runs, so that a
  // callback may start another transaction.
  auto giveBack = [&] {
    // The keys go on before the lease ends, as another thread may take the connection straight
    // after. The null c tells the handler below that nothing is left to roll back.
    fk.On();
    lease.reset();
    writing.reset();
    c = nullptr;
  };

  // The writer takes SQLite's write lock at once, so waiting for another process happens here and
  // not at the first change, halfway through fn.
  Status result = Step(c, writer ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!result) return withContextEnd(ctx, std::move(result));
  // The time is read once, after the write lock is held, and stays the same for the whole
  // transaction.
  detail::TxCore core{c, writer, Now(), &idGen_, {}, {}};
  Tx tx(&core, ctx);
  try {
    if (writer && pinned_ > 0) {
      result = checkPinned(tx, pinned_);
      if (!result) {
        Rollback(c);  // no callback runs: the function never ran
        return withContextEnd(ctx, std::move(result));
      }
    }
    result = fn(tx);
    std::optional<std::int64_t> clockWritten;
    if (result && migrating) result = CheckForeignKeys(tx);
    if (result && writer && keepClock_.load()) {
      if (auto r = recordClock(tx, core.now, stored_.load()))
        clockWritten = *r;
      else
        result = Fail(r.error());
    }
    if (result) result = commit(ctx, c);
    if (result) {
      // Only a commit makes the written clock real; stored_ changing earlier would be wrong after
      // a rollback.
      if (clockWritten) stored_.store(*clockWritten);
      giveBack();
      for (auto& f : core.afterCommit) f();
      return {};
    }
    Rollback(c);
    giveBack();
    for (auto& f : core.afterRollback) f();
  } catch (...) {
    // Also reached when a callback throws after the commit; the data then stays committed. When fn
    // throws, the rollback callbacks do not run.
    auto crash = std::current_exception();
    std::string stack = CaptureStack();
    if (c) Rollback(c);
    if (OnPanic) OnPanic(ctx, DescribeException(crash), stack);
    throw;
  }
  return withContextEnd(ctx, std::move(result));
}

// Holds the writer without a BEGIN, so each statement commits by itself, as wal_checkpoint needs.
// Callbacks registered on this Tx are not run.
Status DB::direct(const velmo::Context& ctx, TxFunc fn) {
  auto acquired = write_->Acquire(ctx);
  if (!acquired) return Fail(acquired.error());
  detail::Lease lease(*write_, *acquired);
  Writing writing(true);
  detail::TxCore core{*acquired, true, Now(), &idGen_, {}, {}};
  Tx tx(&core, ctx);
  return fn(tx);
}

velmo::Time DB::Now() {
  std::int64_t m = Millis(clock_.load(std::memory_order_acquire)->Now());
  if (!keepClock_.load()) return Time(m);
  std::int64_t l = latest_.load();
  for (;;) {
    // With latest_ at 1000000, a machine time of 880000 answers 1000000, while 600000 is 400000
    // behind and becomes the new latest_.
    if (m < l && l - m <= kSlackMS) return Time(l);
    if (l == m) return Time(m);
    // When another thread changed latest_ first, l now holds its value and the rule is applied
    // afresh.
    if (latest_.compare_exchange_weak(l, m)) return Time(m);
  }
}

std::string DB::NewID() { return idGen_.New(Now()); }

void DB::SetClock(std::shared_ptr<const clock::Clock> c) {
  std::lock_guard lock(clocksMu_);
  clock_.store(c.get(), std::memory_order_release);
  // Earlier clocks are kept for the life of the handle, because Now() may still be using a pointer
  // it loaded before the change.
  clocks_.push_back(std::move(c));
  latest_.store(stored_.load());
}

log::Logger DB::logger() const { return Log ? *Log : log::Default(); }

Status DB::loadClock(const velmo::Context& ctx) {
  std::int64_t v = 0;
  TRY(direct(ctx, [&](Tx& tx) { return tx.QueryRow("SELECT clock_ms FROM settings WHERE id = 1").Scan(v); }));
  std::int64_t m = Millis(clock_.load(std::memory_order_acquire)->Now());
  // Only warns. Now() sees the same gap, more than the slack, and follows the machine by itself.
  if (v - m > kSlackMS) {
    auto ahead = std::chrono::round<std::chrono::seconds>(std::chrono::milliseconds(v - m));
    logger().Warn("the stored clock is ahead of this machine's; following this machine's", {{"ahead", ahead}});
  }
  stored_.store(v);
  latest_.store(v);
  // Switched on last, so the rule never works with values that are not loaded yet.
  keepClock_.store(true);
  return {};
}

Status DB::Checkpoint(const velmo::Context& ctx) {
  return direct(ctx, [](Tx& tx) -> Status {
    // Goes through direct because SQLite refuses a checkpoint inside a write transaction. TRUNCATE
    // also cuts the log file to nothing once all of it is copied.
    TRY(tx.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    return {};
  });
}

std::string Marks(std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  // Marks(3) gives "?, ?, ?" and Marks(0) an empty string.
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

std::vector<Arg> TextArgs(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

Result<std::vector<std::string>> SelectIDs(const Tx& tx, std::string_view sql, std::span<const Arg> args) {
  auto rows = TRY(tx.QueryArgs(sql, args));
  std::vector<std::string> out;
  while (TRY(rows.Next())) {
    std::string id;
    // A NULL or a number in the first column fails the whole call, and the identifiers read so far
    // are dropped.
    TRY(rows.Scan(id));
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace velmo::db
