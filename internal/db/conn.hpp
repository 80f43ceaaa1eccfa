// Connections and pools over SQLite's C API (private to the package).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "db/db.hpp"

namespace velmo::db::detail {

// The error of a failed SQLite call on `db`; an interrupted statement of an
// ended context reports the context's error instead.
Error SQLiteFailure(sqlite3* db, int rc, const velmo::Context* ctx = nullptr);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One SQLite connection with its cache of prepared statements. Used by one
// thread at a time (the pool hands it out).
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool writer);
  ~Conn();
  sqlite3* handle() const { return db_; }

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

// A fixed number of connections to one file.
class Pool {
 public:
  Pool(std::string path, bool writer, int max) : path_(std::move(path)), writer_(writer), max_(max) {}
  ~Pool();
  // Waits for a free connection (opening one when the pool may grow) or for
  // the context to end.
  Result<Conn*> Acquire(const velmo::Context& ctx);
  void Release(Conn* c);
  Status Close();
  bool writer() const { return writer_; }

 private:
  std::string path_;
  bool writer_;
  int max_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
  int opening_ = 0;
  bool closed_ = false;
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
  velmo::Time now{};
  ids::Generator* idGen = nullptr;
  std::vector<std::function<void()>> afterCommit;
  std::vector<std::function<void()>> afterRollback;
};

}  // namespace velmo::db::detail
