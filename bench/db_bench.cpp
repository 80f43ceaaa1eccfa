// Write transactions per second through DB::Write against the same
// statements on a bare SQLite connection with the same pragmas. The ratio
// (layer / bare) shows what the transaction layer costs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmo;

// Both sides run these same three texts, so a change here keeps the comparison even.
const char* kCreate = "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, n INTEGER NOT NULL) STRICT";
const char* kInsert = "INSERT INTO items (name, n) VALUES (?, ?)";
const char* kUpdate = "UPDATE items SET n = n + 1 WHERE id = ?";

// The process id keeps parallel runs apart; a leftover folder with the same id is emptied first.
fs::path FreshDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("velmo-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Accepts DONE and ROW as well as OK, because sqlite3_step reports success with those. Anything
// else ends the program rather than timing a broken run.
void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// One transaction of the measured work: an insert and an update.
struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt *begin, *commit, *insert, *update;
  explicit Bare(const fs::path& path) {
    Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db);
    // Order matters: auto_vacuum has to be set before the first table exists, so kCreate comes
    // last.
    for (const char* p : {"PRAGMA busy_timeout(5000)", "PRAGMA foreign_keys(1)", "PRAGMA synchronous(NORMAL)",
                          "PRAGMA temp_store(MEMORY)", "PRAGMA auto_vacuum(INCREMENTAL)", "PRAGMA journal_mode=WAL", kCreate})
      Check(sqlite3_exec(db, p, nullptr, nullptr, nullptr), db);
    auto prep = [&](const char* sql) {
      sqlite3_stmt* s;
      // -1 reads the text up to its terminator; the flag tells SQLite that the statement will be
      // kept and reused.
      Check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db);
      return s;
    };
    // IMMEDIATE takes the write lock at the start instead of at the first write.
    begin = prep("BEGIN IMMEDIATE");
    commit = prep("COMMIT");
    // Preparing this and the update needs the table to exist, so both follow the loop that runs
    // kCreate.
    insert = prep(kInsert);
    update = prep(kUpdate);
  }
  ~Bare() {
    // Statements go first: sqlite3_close_v2 keeps a connection alive until its last statement is
    // finalized.
    for (auto* s : {begin, commit, insert, update}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  void Step(sqlite3_stmt* s) {
    Check(sqlite3_step(s), db);
    // A statement must be reset before its next run. Reset keeps the bound values, so Txn binds
    // new ones each time.
    sqlite3_reset(s);
  }
  void Txn(std::int64_t i) {
    Step(begin);
    // SQLITE_STATIC spares a copy, which is allowed because the literal outlives the statement.
    sqlite3_bind_text(insert, 1, "item", 4, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, i);
    Step(insert);
    // Read straight after the insert, so it names the new row. With i = 0, row 1 goes in with n =
    // 0 and leaves with n = 1.
    sqlite3_bind_int64(update, 1, sqlite3_last_insert_rowid(db));
    Step(update);
    Step(commit);
  }
};

// The bare rate of the latest BM_BareSQLite run, which runs first.
double g_bare_rate = 0;

double Rate(std::int64_t n, std::chrono::steady_clock::time_point t0) {
  return double(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BareSQLite(benchmark::State& state) {
  fs::path dir = FreshDir("bare");
  {
    // The inner block closes the database before its folder is removed.
    Bare bare(dir / "bare.db");
    std::int64_t i = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) bare.Txn(i++);
    // The library may call this function several times while it settles on an iteration count; the
    // last call's rate stays.
    g_bare_rate = Rate(state.iterations(), t0);
  }
  fs::remove_all(dir);
  // The library divides this count by the time it measured itself, whereas the ratio in BM_Write
  // rests on Rate's steady clock.
  state.counters["tx_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Write(benchmark::State& state) {
  fs::path dir = FreshDir("write");
  {
    auto opened = db::DB::Open(dir / "velmo.db");
    if (!opened) {
      state.SkipWithError(opened.error().Text().c_str());
      return;
    }
    // Refers into `opened`, which owns the database until the block ends, ahead of remove_all.
    auto& d = **opened;
    if (auto s = d.Migrate({}); !s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    (void)d.Write({}, [](db::Tx& tx) -> Status {
      // Made before the clock starts, as the bare side does in its constructor.
      TRY(tx.Exec(kCreate));
      return {};
    });
    std::int64_t i = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      Status s = d.Write({}, [&](db::Tx& tx) -> Status {
        auto r = TRY(tx.Exec(kInsert, "item", i));
        // The id comes from the insert's own result, matching last_insert_rowid on the bare side.
        TRY(tx.Exec(kUpdate, r.lastInsertId));
        return {};
      });
      if (!s) state.SkipWithError(s.error().Text().c_str());
      ++i;
    }
    double rate = Rate(state.iterations(), t0);
    // With a filter that runs this benchmark alone, the bare rate is still 0 and no ratio is
    // shown. 40000 against 50000 per second gives 0.8.
    if (g_bare_rate > 0) state.counters["ratio"] = rate / g_bare_rate;
  }
  fs::remove_all(dir);
  state.counters["tx_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Benchmarks run in the order registered, so the bare one must stay first to supply the rate for
// the ratio.
BENCHMARK(BM_BareSQLite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
