// Connections and pools over SQLite's C API (private to the package).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "base/hash.hpp"
#include "db/db.hpp"

namespace velmo::db::detail {

// The error of a failed SQLite call on `db`; an interrupted statement of an
// ended context reports the context's error instead.
Error SQLiteFailure(sqlite3* db, int rc, const velmo::Context* ctx = nullptr);

// One SQLite connection with its cache of prepared statements. Used by one
// thread at a time (the pool hands it out).
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool writer);
  // A connection that only copies the log back into the file: none of the
  // settings above, several of which read the whole schema, and no
  // statement that would.
  static Result<std::unique_ptr<Conn>> OpenForCheckpoints(const std::string& path);
  ~Conn();
  sqlite3* handle() const { return db_; }
  // The pool's slot that holds the connection.
  int slot = -1;

  // A prepared statement for `sql` (the whole text must be one statement).
  // `slot` is where Release keeps it for the next use of the same text; null
  // when the cache is full and Release finalizes it. A text holding several
  // statements gives a null statement and `several` true; one holding only
  // comments gives a null statement.
  using Slot = std::vector<sqlite3_stmt*>;
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    Slot* slot = nullptr;
    bool several = false;
  };
  Result<Prepared> Prepare(std::string_view sql);
  // Gives a statement back: reset and kept in its slot, or finalized.
  static void Release(const Prepared& p);

  // Runs every statement of a text without arguments.
  Status Script(const velmo::Context& ctx, std::string_view sql);

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, Slot, StringHash, std::equal_to<>> idle_;  // nodes never move
  std::size_t cachedCount_ = 0;
};

// Calls sqlite3_interrupt on the connection when the context ends while a
// statement runs.
struct Interrupter {
  sqlite3* db;
  void operator()() const noexcept { sqlite3_interrupt(db); }
};
using InterruptCallback = std::stop_callback<Interrupter>;

// At most `max` connections to one file, opened as they are first needed.
// Taking and giving back a connection is a compare-and-swap on its slot,
// with no lock: each thread starts looking at the slot it used last, so
// threads spread over the connections and keep their statement caches warm.
// A thread that finds every slot taken sleeps on a counter that every give
// back moves, and wakes when it moves or its context ends.
//
// With an idle limit, a give back also closes the other connections that
// have not been used for that long (looking at most once a second): each one holds
// its own parsed schema and page cache, so a server that has gone quiet
// keeps only the connections it still uses.
class Pool {
 public:
  Pool(std::string path, bool writer, int max, std::chrono::milliseconds idleLimit = {});
  ~Pool();
  // Waits for a free connection (opening one when its slot has none yet) or
  // for the context to end.
  Result<Conn*> Acquire(const velmo::Context& ctx);
  void Release(Conn* c);
  // Closes the idle connections now and the others as they come back.
  Status Close();
  // Frees the page caches of the connections nobody holds.
  void ReleaseMemory();
  // Open connections (for tests).
  int OpenCount() const;
  bool writer() const { return writer_; }

 private:
  struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<std::int64_t> usedAt{0};  // steady clock, nanoseconds
    std::unique_ptr<Conn> conn;  // touched only by the thread that took the slot
  };
  // A slot taken for the caller, or -1 when all are taken.
  int take();
  void wakeOne();
  // Closes the connections idle past the limit, except slot `keep`'s.
  void closeIdle(int keep, std::int64_t now);

  std::string path_;
  bool writer_;
  int max_;
  std::unique_ptr<Slot[]> slots_;
  std::chrono::nanoseconds idleLimit_;
  std::atomic<std::int64_t> nextSweep_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint32_t> released_{0};  // moves at every give back; waiters sleep on it
  std::atomic<int> waiting_{0};
};

// Copies the write-ahead log back into the database file on a thread and a
// connection of its own (passive checkpoints, which wait for no reader or
// writer), so no write transaction pays for it. The writer's commits wake it
// once the log holds kPages pages; the thread starts at the first wake and
// keeps its connection, which holds no schema, until it stops.
class Checkpointer {
 public:
  static constexpr int kPages = 1000;
  // Past this many pages the committing writer checkpoints itself: under a
  // steady stream of writes a checkpoint beside them never catches up with
  // the end of the log, and only a complete one lets the log start over.
  static constexpr int kWriterPages = 4000;

  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() { Stop(); }
  // The write-ahead log has grown to `pages` pages.
  void Grown(int pages);
  // Ends the thread; later calls to Grown do nothing.
  void Stop();
  // Checkpoints done by the thread so far, and connections it opened.
  int Done() const { return done_.load(); }
  int Opened() const { return opened_.load(); }

 private:
  void run(std::stop_token st);

  std::string path_;
  std::atomic<bool> asked_{false};
  std::atomic<int> done_{0};
  std::atomic<int> opened_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ = false;
  std::jthread thread_;
};

// A connection taken from a pool for one scope.
class Lease {
 public:
  Lease(Pool& p, Conn* c) : pool_(&p), conn_(c) {}
  Lease(const Lease&) = delete;
  ~Lease() { pool_->Release(conn_); }
  Conn* get() const { return conn_; }

 private:
  Pool* pool_;
  Conn* conn_;
};

// What every value of one transaction shares.
struct TxCore {
  Conn* conn = nullptr;
  bool writer = false;
  velmo::Time now{};
  ids::Generator* idGen = nullptr;
  std::vector<std::function<void()>> afterCommit;
  std::vector<std::function<void()>> afterRollback;
};

}  // namespace velmo::db::detail
