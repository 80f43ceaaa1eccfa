// The only road to the SQLite database. A DB holds one writer connection,
// through which every change of the process passes in an immediate
// transaction, and a pool of read-only connections. Statements run only
// inside Write or Read, which hand the caller's function a Tx:
//
//   Status s = db.Write(ctx, [&](db::Tx& tx) -> Status {
//     TRY(tx.Exec("UPDATE tasks SET title = ?, updated_at = ? WHERE id = ?",
//                 title, tx.Now(), id));
//     tx.AfterCommit([&] { runner.Wake(); });
//     return {};
//   });
//
//   Status s = db.Read(ctx, [&](db::Tx& tx) -> Status {
//     auto rows = TRY(tx.Query("SELECT id, title, due FROM tasks WHERE list = ?", list));
//     while (TRY(rows.Next())) {
//       std::string id, title;
//       std::optional<std::string> due;
//       TRY(rows.Scan(id, title, due));
//     }
//     std::int64_t n;
//     TRY(tx.QueryRow("SELECT count(*) FROM tasks").Scan(n));   // ErrNoRows() when none
//     return {};
//   });
//
// Arguments are always bound, never written into the SQL text: integers,
// bool, double, text (string, string_view, const char*), blobs (Bytes or
// Blob), Time (as Unix milliseconds), nullptr / std::nullopt for NULL and
// std::optional of any of these.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "clock/clock.hpp"
#include "ids/ids.hpp"

struct sqlite3_stmt;

namespace velmo::db {

class DB;
class Tx;

namespace detail {
class Conn;
class Pool;
class Checkpointer;
struct TxCore;

// A non-owning reference to a callable, valid for the duration of one call.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f) noexcept  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};
}  // namespace detail

// "no rows in result set": QueryRow found nothing to scan.
const Error& ErrNoRows();

// The detail every error from SQLite carries: its extended result code and
// its message. The error's text is the message.
struct SQLiteError {
  int code;  // extended result code; code & 0xff is the primary one
  std::string message;
};

// A constraint failure read out of a database error. `kind` is "UNIQUE",
// "CHECK", "NOT NULL", "FOREIGN KEY", "PRIMARY KEY" or "UNKNOWN"; `detail`
// names the columns ("tags.name_key", "facts.person_id, facts.label_id") or
// the CHECK constraint, and is empty for foreign keys.
struct ConstraintFailure {
  std::string kind;
  std::string detail;
};
std::optional<ConstraintFailure> Constraint(const Error& err);
// A UNIQUE or PRIMARY KEY failure on exactly these columns.
bool IsUnique(const Error& err, std::string_view columns);

// Times as the schema stores them: Unix milliseconds, UTC.
inline std::int64_t Millis(velmo::Time t) { return UnixMillis(t); }
inline velmo::Time Time(std::int64_t ms) { return FromUnixMillis(ms); }

using Bytes = std::vector<std::uint8_t>;
// A blob argument viewing bytes owned elsewhere.
struct Blob {
  std::span<const std::uint8_t> data;
  Blob(std::span<const std::uint8_t> d) : data(d) {}
  Blob(const void* p, std::size_t n) : data(static_cast<const std::uint8_t*>(p), n) {}
};

// One bound argument. It views text and blobs; they must outlive the call.
class Arg {
 public:
  enum class Kind { Null, Int, Real, Text, Blob };
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool b) : kind_(Kind::Int), i_(b ? 1 : 0) {}
  Arg(int i) : kind_(Kind::Int), i_(i) {}
  Arg(long i) : kind_(Kind::Int), i_(i) {}
  Arg(long long i) : kind_(Kind::Int), i_(i) {}
  Arg(unsigned i) : kind_(Kind::Int), i_(i) {}
  Arg(double d) : kind_(Kind::Real), d_(d) {}
  Arg(velmo::Time t) : kind_(Kind::Int), i_(Millis(t)) {}
  Arg(const char* s) : kind_(Kind::Text), s_(s) {}
  Arg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), s_(s) {}
  Arg(const Bytes& b) : kind_(Kind::Blob), s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  Arg(Blob b) : kind_(Kind::Blob), s_(reinterpret_cast<const char*>(b.data.data()), b.data.size()) {}
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg(nullptr)) {}

  Kind kind() const { return kind_; }
  std::int64_t int64() const { return i_; }
  double real() const { return d_; }
  std::string_view bytes() const { return s_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};

// What Exec reports.
struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

// The rows of a query, read one at a time. Valid only inside the
// transaction's function; it gives its statement back when destroyed.
class Rows {
 public:
  Rows(Rows&& o) noexcept;
  Rows& operator=(Rows&& o) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Steps to the next row: true while there is one, false after the last.
  Result<bool> Next();
  int ColumnCount() const;
  bool IsNull(int col) const;

  // Scans the current row's columns into the targets, left to right.
  // Targets: std::int64_t, int, bool, double, std::string, Bytes, Time and
  // std::optional of these (NULL gives nullopt; NULL into any other target
  // fails).
  template <class... T>
  Status Scan(T&... out) const {
    TRY(CheckColumns(int(sizeof...(T))));
    int col = 0;
    Status s;
    ((s = s ? ScanOne(col++, out) : s), ...);
    return s;
  }

  Status ScanOne(int col, std::int64_t& out) const;
  Status ScanOne(int col, int& out) const;
  Status ScanOne(int col, bool& out) const;
  Status ScanOne(int col, double& out) const;
  Status ScanOne(int col, std::string& out) const;
  Status ScanOne(int col, Bytes& out) const;
  Status ScanOne(int col, velmo::Time& out) const;
  template <class T>
  Status ScanOne(int col, std::optional<T>& out) const {
    if (IsNull(col)) {
      out.reset();
      return {};
    }
    T v{};
    TRY(ScanOne(col, v));
    out = std::move(v);
    return {};
  }

 private:
  friend class Tx;
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  Status CheckColumns(int n) const;
  std::unique_ptr<Impl> impl_;
};

// One row of QueryRow: the query's error, if any, is kept until Scan.
class Row {
 public:
  // Scans the first row (ErrNoRows() when there is none).
  template <class... T>
  Status Scan(T&... out) {
    if (!rows_) return Fail(rows_.error());
    if (!TRY(rows_->Next())) return Fail(ErrNoRows());
    return rows_->Scan(out...);
  }

 private:
  friend class Tx;
  explicit Row(Result<Rows> r) : rows_(std::move(r)) {}
  Result<Rows> rows_;
};

// One transaction, handed to the function of Write or Read. Cheap to copy;
// copies and values made by WithContext share the transaction, its time and
// its callbacks.
class Tx {
 public:
  template <class... A>
  Result<ExecResult> Exec(std::string_view sql, const A&... args) const {
    const Arg a[sizeof...(A) + 1] = {Arg(args)..., Arg(nullptr)};
    return ExecArgs(sql, std::span<const Arg>(a, sizeof...(A)));
  }
  template <class... A>
  Result<Rows> Query(std::string_view sql, const A&... args) const {
    const Arg a[sizeof...(A) + 1] = {Arg(args)..., Arg(nullptr)};
    return QueryArgs(sql, std::span<const Arg>(a, sizeof...(A)));
  }
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... args) const {
    return Row(Query(sql, args...));
  }
  Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args) const;
  Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) const;

  const velmo::Context& Context() const { return ctx_; }
  // The same transaction whose statements run under `ctx`.
  Tx WithContext(const velmo::Context& ctx) const { return Tx(core_, ctx); }

  // Run, in the order added, after the outermost transaction commits / rolls
  // back, on the caller's thread, before Write or Read returns.
  void AfterCommit(std::function<void()> fn) const;
  void AfterRollback(std::function<void()> fn) const;

  // Whether it runs on a read-only connection (Read), not the writer.
  bool ReadOnly() const;
  // The transaction's time, fixed when it began.
  velmo::Time Now() const;
  // A new identifier at the transaction's time.
  std::string NewID() const;

 private:
  friend class DB;
  Tx(detail::TxCore* core, velmo::Context ctx) : core_(core), ctx_(std::move(ctx)) {}
  detail::TxCore* core_;
  velmo::Context ctx_;
};

// A migration file: "NNNN_name.sql".
struct Migration {
  int Version = 0;
  std::string Name;
  std::string SQL;
};
// A file as listed from the migrations folder.
struct MigrationFile {
  std::string name;
  std::string_view content;
};
// The migrations carried inside the program, checked.
Result<std::vector<Migration>> Migrations();
// Reads and checks migration files (file names, versions 1, 2, 3… without gaps).
Result<std::vector<Migration>> ParseMigrations(std::vector<MigrationFile> files);

using TxFunc = detail::FnRef<Status(Tx&)>;

// What the database held at one moment, as far as telling whether anything
// was committed since: two equal versions mean that no connection of any
// process committed in between. A version that could not be taken equals
// nothing, not even itself.
class DataVersion {
 public:
  friend bool operator==(const DataVersion& a, const DataVersion& b) {
    return a.known_ && b.known_ && a.handle_ == b.handle_ && a.words_ == b.words_;
  }

 private:
  friend class DB;
  bool known_ = false;
  std::uint64_t handle_ = 0;  // versions of different handles never match
  std::array<std::uint32_t, 12> words_{};
};

class DB {
 public:
  // Opens (creating when missing) the database at `path` and its folder.
  static Result<std::unique_ptr<DB>> Open(const std::filesystem::path& path);
  // Opens "velmo.db" in `dataDir` for a command beside a running server: the
  // schema must be current, and every write checks it still is.
  static Result<std::unique_ptr<DB>> OpenCurrent(const velmo::Context& ctx, const std::filesystem::path& dataDir);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the readers, then the writer. Further use fails.
  Status Close();
  const std::filesystem::path& Path() const { return path_; }

  // Runs fn in an immediate write transaction on the writer connection.
  Status Write(const velmo::Context& ctx, TxFunc fn);
  // Runs fn in a transaction on a read-only connection.
  Status Read(const velmo::Context& ctx, TxFunc fn);

  // The current time under the transaction clock rule.
  velmo::Time Now();
  std::string NewID();
  // Installs another time source; the rule starts again from the stored clock.
  void SetClock(std::shared_ptr<const clock::Clock> c);

  // The database's version now, for caches of what was read: a value read
  // in a transaction begun after DataVersion() returned v may be used for
  // as long as DataVersion() still equals v. It costs a 48-byte copy.
  DataVersion Version() const;

  // "PRAGMA wal_checkpoint(TRUNCATE)" on the writer.
  Status Checkpoint(const velmo::Context& ctx);
  // "PRAGMA user_version".
  Result<int> Version(const velmo::Context& ctx);
  // Brings the schema to the newest version. `copy`, when given, receives
  // the path of the copy made before migrating ("" when none was made); it
  // is set even when a migration then fails.
  Status Migrate(const velmo::Context& ctx, std::string* copy = nullptr);
  Status Migrate(const velmo::Context& ctx, std::span<const Migration> migrations, std::string* copy = nullptr);
  // The install's 32-byte secret.
  Result<Bytes> Secret(const velmo::Context& ctx);
  // A consistent, compacted copy of the live database ("VACUUM INTO").
  Status CopyTo(const velmo::Context& ctx, const std::filesystem::path& path);
  // The current schema as SQL text.
  Result<std::string> Schema(const velmo::Context& ctx);

  // Merges every full-text index in small write transactions; returns the
  // number of passes that did work. Once a round found nothing to merge, the
  // next ones open no transaction until something is committed.
  Result<int> MergeSearch(const velmo::Context& ctx);
  // Incremental vacuum, planner optimisation and a full optimise of every
  // full-text index.
  Status Maintain(const velmo::Context& ctx);

  // Receives this package's warnings; none means log::Default().
  std::optional<log::Logger> Log;
  // Called by Migrate before it changes an existing database; returns the
  // path of the copy it made.
  std::function<Result<std::string>(const velmo::Context&)> BeforeMigrate;
  // Told of every crash inside a transaction's function: the transaction's
  // context, what the exception says, and the stack.
  std::function<void(const velmo::Context&, const std::string& crash, const std::string& stack)> OnPanic;

 private:
  DB();
  Status run(const velmo::Context& ctx, detail::Pool& pool, bool migrating, TxFunc fn);
  Status loadClock(const velmo::Context& ctx);
  Status ensureSettings(const velmo::Context& ctx);
  Result<std::string> copyBeside(const velmo::Context& ctx, int version);
  // The applied migrations against their records (upgrade.cpp).
  struct Upgrade;
  Result<Upgrade> planUpgrade(const velmo::Context& ctx, std::span<const Migration> applied);
  Status applyUpgrade(const velmo::Context& ctx, std::span<const Migration> applied, const Upgrade& plan);
  Status checkRecorded(const velmo::Context& ctx, std::span<const Migration> applied);
  Result<std::vector<std::string>> ftsTables(const velmo::Context& ctx);
  log::Logger logger() const;
  // Runs fn on the writer connection outside a transaction.
  Status direct(const velmo::Context& ctx, detail::FnRef<Status(Tx&)> fn);

  std::unique_ptr<detail::Checkpointer> checkpointer_;
  // The header of the log's shared index, mapped from the writer's
  // connection; null when it could not be.
  const volatile std::uint32_t* walIndex_ = nullptr;
  std::uint64_t serial_;  // unique in the process
  std::unique_ptr<detail::Pool> write_;
  std::unique_ptr<detail::Pool> read_;
  std::filesystem::path path_;
  ids::Generator idGen_;
  // The clock in use, read by every request without a lock or a count; each
  // clock set stays alive with the handle, so no reader sees one go.
  std::atomic<const clock::Clock*> clock_;
  std::mutex clocksMu_;
  std::vector<std::shared_ptr<const clock::Clock>> clocks_;
  std::atomic<std::int64_t> latest_{0};
  std::atomic<std::int64_t> stored_{0};
  std::atomic<bool> keepClock_{false};
  int pinned_ = 0;
  std::mutex mergeMu_;
  DataVersion merged_;  // the version at which a merge round last found nothing to do
};

// Helpers for queries over a list of ids.
// "?, ?, ?": placeholders for n values.
std::string Marks(std::size_t n);
// Text arguments that view the strings, which must outlive the query.
std::vector<Arg> TextArgs(const std::vector<std::string>& v);
// The first column of every row of the query, as text.
Result<std::vector<std::string>> SelectIDs(const Tx& tx, std::string_view sql, std::span<const Arg> args = {});

}  // namespace velmo::db
