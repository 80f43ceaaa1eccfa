// Tasks: creating a task through the API handler against the same insert
// on a bare SQLite connection, and the rows and pages each create writes
// beside one plain row per transaction; at 100,000 tasks the latency of
// listing 100 tasks; at 100,000 and 1,000,000 tasks the typeahead against
// bare FTS5 over the same titles (a word index with prefixes, a trigram
// index), interleaved query by query, and whether its answers are those
// the full-text indexes give.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "bench_db.hpp"
#include "tasks/handlers.hpp"
#include "tasks/searchref_test.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

struct Env : bench::BenchDB {
  tasks::Store store;
  tasks::Handlers h;
  api::Server server;

  explicit Env(const std::string& name) : BenchDB("tasks", name) {
    store.DB = db.get();
    h.S = &store;
    server.tasks = &h;
  }
  int call(const char* method, const std::string& target, const std::string& body, bool create) {
    return bench::CallThroughBinder(server,
                                    create ? &api::ServerInterfaceWrapper::CreateTask
                                           : &api::ServerInterfaceWrapper::ListTasks,
                                    method, target, body);
  }
  std::string path() const { return (dir / "velmo.db").string(); }
};

const char* kWords[] = {"report", "invoice", "garden", "call", "plan", "review", "budget", "trip", "dentist", "paint"};

std::string title(std::int64_t i) {
  return std::string(kWords[i % 10]) + " " + kWords[(i / 10) % 10] + " " + std::to_string(i);
}

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "tasks_bench: %s\n", what);
  std::abort();
}

// A connection of its own to a database file, as a program beside the
// server would open one.
struct Bare {
  sqlite3* c = nullptr;
  explicit Bare(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    must(sqlite3_open_v2(path.c_str(), &c, flags, nullptr) == SQLITE_OK, "open");
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  }
  ~Bare() { sqlite3_close(c); }
  void exec(const char* sql) { must(sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(c)); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    must(sqlite3_prepare_v2(c, sql, -1, &s, nullptr) == SQLITE_OK, sqlite3_errmsg(c));
    return s;
  }
  // The frames the write-ahead log holds.
  int logFrames() {
    int logged = -1, copied = -1;
    must(sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK, "checkpoint");
    return logged;
  }
  std::int64_t changes() const { return sqlite3_total_changes64(c); }
};

void BM_CreateThroughAPI(benchmark::State& state) {
  Env env("create");
  std::int64_t i = 0;
  for (auto _ : state)
    if (env.call("POST", "/api/v1/tasks", "{\"title\":\"" + title(i++) + "\",\"deadline_on\":\"2030-01-01\"}", true) !=
        201)
      state.SkipWithError("create failed");
  state.counters["tasks/s"] = benchmark::Counter(double(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateThroughAPI)->UseRealTime();

// The row of a task inserted into the task schema, its triggers and
// indexes with it, one transaction each.
struct SchemaInsert {
  Bare& b;
  sqlite3_stmt* ins;
  std::int64_t i = 0;
  explicit SchemaInsert(Bare& bare)
      : b(bare),
        ins(bare.prepare("INSERT INTO tasks (id, title, deadline_on, position, created_at, updated_at) VALUES (?, ?, "
                         "'2030-01-01', ?, ?, ?)")) {}
  ~SchemaInsert() { sqlite3_finalize(ins); }
  bool operator()() {
    b.exec("BEGIN IMMEDIATE");
    char id[27];
    std::snprintf(id, sizeof id, "01%024lld", static_cast<long long>(i));
    const std::string t = title(i);
    sqlite3_bind_text(ins, 1, id, 26, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, t.data(), int(t.size()), SQLITE_STATIC);
    sqlite3_bind_int64(ins, 3, -i);
    sqlite3_bind_int64(ins, 4, 1767225600000 + i);
    sqlite3_bind_int64(ins, 5, 1767225600000 + i);
    const bool ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
    b.exec("COMMIT");
    ++i;
    return ok;
  }
};

// One plain row of 93 bytes per transaction, in a table of its own.
struct PlainInsert {
  Bare& b;
  sqlite3_stmt* ins;
  const std::string payload = std::string(93, 'x');
  explicit PlainInsert(Bare& bare) : b(bare) {
    b.exec("CREATE TABLE IF NOT EXISTS plain (id INTEGER PRIMARY KEY, payload TEXT NOT NULL)");
    ins = b.prepare("INSERT INTO plain (payload) VALUES (?)");
  }
  ~PlainInsert() { sqlite3_finalize(ins); }
  bool operator()() {
    b.exec("BEGIN IMMEDIATE");
    sqlite3_bind_text(ins, 1, payload.data(), int(payload.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
    b.exec("COMMIT");
    return ok;
  }
};

// The same writes on one bare connection: one transaction per task with
// its row and what the schema's triggers add, nothing else.
void BM_CreateBareSQLite(benchmark::State& state) {
  Env env("bare");
  const std::string path = env.path();
  env.db.reset();
  Bare b(path);
  SchemaInsert insert(b);
  for (auto _ : state)
    if (!insert()) state.SkipWithError(sqlite3_errmsg(b.c));
  state.counters["tasks/s"] = benchmark::Counter(double(insert.i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateBareSQLite)->UseRealTime();

// What one create writes: rows (the connection's count of changed rows,
// triggers' included) and pages (frames added to the write-ahead log),
// through the API, as the bare insert into the schema, and as one plain
// row, each over the same number of transactions from an empty log.
void BM_WritesPerCreate(benchmark::State& state) {
  constexpr int kCreates = 20;  // well below the log length that wakes the checkpointer
  for (auto _ : state) {
    Env env("writes");
    auto measure = [&](const char* name, auto&& one, auto&& changes) {
      // A reading of the count may itself change a row (the writer's stored
      // clock): what two readings in a row differ by is left out.
      const std::int64_t first = changes(), before = changes(), own = before - first;
      must(bool(env.db->Checkpoint(Context::Background())), "truncating the log");
      Bare probe(env.path());
      for (int i = 0; i < kCreates; ++i) must(one(), name);
      state.counters[std::string(name) + "_pages"] = double(probe.logFrames()) / kCreates;
      state.counters[std::string(name) + "_rows"] = double(changes() - before - own) / kCreates;
    };
    std::int64_t n = 0;
    auto writerChanges = [&] {
      std::int64_t c = 0;
      must(bool(env.db->Write(Context::Background(),
                              [&](db::Tx& tx) { return tx.QueryRow("SELECT total_changes()").Scan(c); })),
           "total_changes");
      return c;
    };
    measure("api",
            [&] {
              return env.call("POST", "/api/v1/tasks", "{\"title\":\"" + title(n++) + "\",\"deadline_on\":\"2030-01-01\"}",
                              true) == 201;
            },
            writerChanges);
    {
      Bare b(env.path());
      SchemaInsert insert(b);
      insert.i = 1'000'000;
      measure("schema", insert, [&] { return b.changes(); });
      PlainInsert plain(b);
      measure("plain", plain, [&] { return b.changes(); });
    }
  }
}
BENCHMARK(BM_WritesPerCreate)->Iterations(1)->Unit(benchmark::kMillisecond);

// n tasks, filled once in one transaction, a quarter of them completed and
// a third due on another day; beside them the two full-text tables the
// anchor and the reference ranking read.
Env& filled(std::int64_t n) {
  static std::map<std::int64_t, Env*> made;
  if (auto it = made.find(n); it != made.end()) return *it->second;
  auto* e = new Env("big" + std::to_string(n));
  auto st = e->db->Write(Context::Background(), [&](db::Tx& tx) -> Status {
    for (std::int64_t i = 0; i < n; ++i) {
      TRY(tx.Exec("INSERT INTO tasks (id, title, status, completed_at, deadline_on, position, created_at, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  tx.NewID(), title(i), i % 4 == 0 ? "completed" : "open",
                  i % 4 == 0 ? std::optional<Time>(tx.Now()) : std::nullopt, i % 3 ? "2030-01-01" : "2027-01-01", i,
                  tx.Now(), tx.Now()));
    }
    return tasks::testing::FillReference(tx);
  });
  if (!st) {
    std::fprintf(stderr, "tasks_bench: filling: %s\n", st.error().Text().c_str());
    std::abort();
  }
  made[n] = e;
  return *e;
}

void BM_List100At100k(benchmark::State& state) {
  Env& env = filled(100'000);
  for (auto _ : state)
    if (env.call("GET", "/api/v1/tasks?status=open&limit=100", "", false) != 200) state.SkipWithError("list failed");
}
BENCHMARK(BM_List100At100k)->Unit(benchmark::kMicrosecond)->UseRealTime();

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

double since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

enum class Kind { Prefix, Misspelt };

// The typeahead's latency per query, and bare FTS5's for the same question
// (the ten best by its rank: the word index's prefixes, or the trigram
// index's for a misspelt word), one after the other in each iteration: the
// median and 95th percentile of each in microseconds, and the ratio of the
// 95th percentiles (above 1: the typeahead is the faster). `same` tells
// whether the typeahead's answer equals the ranking over the full-text
// indexes; with `afterCreate` each iteration first adds a task on both
// sides.
void typeahead(benchmark::State& state, std::int64_t n, const char* query, Kind kind, bool afterCreate) {
  Env& env = filled(n);
  Bare fts(env.path());
  const std::string folded = text::Fold(query);
  sqlite3_stmt* q = fts.prepare(kind == Kind::Prefix
                                    ? "SELECT rowid FROM ref_words WHERE ref_words MATCH ? ORDER BY rank LIMIT 10"
                                    : "SELECT rowid FROM ref_trigrams WHERE ref_trigrams MATCH ? ORDER BY rank LIMIT 10");
  const std::string match = kind == Kind::Prefix ? text::PrefixQuery(folded) : text::TrigramQuery(folded);
  sqlite3_stmt* addWords = fts.prepare("INSERT INTO ref_words (rowid, title) VALUES (?, ?)");
  sqlite3_stmt* addTrigrams = fts.prepare("INSERT INTO ref_trigrams (rowid, title) VALUES (?, ?)");
  std::int64_t added = 0;

  auto search = [&](int limit) {
    std::vector<std::string> ids;
    must(bool(env.db->Read(Context::Background(), [&](db::Tx& tx) -> Status {
           for (const auto& f : TRY(env.store.Search(tx, query, "", limit))) ids.push_back(f.ID);
           return {};
         })),
         "search");
    return ids;
  };
  search(10);  // the copy is read once, as after a start
  std::vector<double> velmo, bare;
  for (auto _ : state) {
    if (afterCreate) {
      const std::string t = title(n + added);
      must(bool(env.db->Write(Context::Background(), [&](db::Tx& tx) -> Status {
             TRY(tx.Exec("INSERT INTO tasks (id, title, position, created_at, updated_at) VALUES (?, ?, 0, ?, ?)",
                         tx.NewID(), t, tx.Now(), tx.Now()));
             return {};
           })),
           "create");
      const std::string f = text::Fold(t), padded = text::Padded(f);
      fts.exec("BEGIN IMMEDIATE");
      for (auto [s, v] : {std::pair{addWords, &f}, std::pair{addTrigrams, &padded}}) {
        sqlite3_bind_int64(s, 1, 1'000'000'000 + added);
        sqlite3_bind_text(s, 2, v->data(), int(v->size()), SQLITE_STATIC);
        must(sqlite3_step(s) == SQLITE_DONE, "insert");
        sqlite3_reset(s);
      }
      fts.exec("COMMIT");
      ++added;
    }
    auto start = Clock::now();
    benchmark::DoNotOptimize(search(10));
    velmo.push_back(since(start));
    start = Clock::now();
    sqlite3_bind_text(q, 1, match.data(), int(match.size()), SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(q) == SQLITE_ROW) ++rows;
    sqlite3_reset(q);
    bare.push_back(since(start));
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(q);
  sqlite3_finalize(addWords);
  sqlite3_finalize(addTrigrams);

  std::vector<std::string> reference;
  if (!afterCreate)
    must(bool(env.db->Read(Context::Background(), [&](db::Tx& tx) -> Status {
           reference = TRY(tasks::testing::ReferenceSearch(tx, query, "", 10));
           return {};
         })),
         "reference");
  state.counters["p50_us"] = percentile(velmo, 0.50);
  state.counters["p95_us"] = percentile(velmo, 0.95);
  state.counters["fts5_p50_us"] = percentile(bare, 0.50);
  state.counters["fts5_p95_us"] = percentile(bare, 0.95);
  state.counters["ratio_p95"] = percentile(bare, 0.95) / percentile(velmo, 0.95);
  if (!afterCreate) state.counters["same"] = search(10) == reference ? 1 : 0;
}

#define TYPEAHEAD(n, name, query, kind, after, iterations)                                                          \
  BENCHMARK_CAPTURE(typeahead, name, n, query, Kind::kind, after)->Unit(benchmark::kMicrosecond)->UseRealTime()-> \
      Iterations(iterations)

TYPEAHEAD(100'000, 100k_re, "re", Prefix, false, 200);
TYPEAHEAD(100'000, 100k_rep, "rep", Prefix, false, 200);
TYPEAHEAD(100'000, 100k_repo, "repo", Prefix, false, 200);
TYPEAHEAD(100'000, 100k_invo, "invo", Prefix, false, 200);
TYPEAHEAD(100'000, 100k_gard_pl, "gard pl", Prefix, false, 200);
TYPEAHEAD(100'000, 100k_budgte, "budgte", Misspelt, false, 200);
TYPEAHEAD(100'000, 100k_re_after_create, "re", Prefix, true, 200);
TYPEAHEAD(1'000'000, 1m_re, "re", Prefix, false, 60);
TYPEAHEAD(1'000'000, 1m_rep, "rep", Prefix, false, 60);
TYPEAHEAD(1'000'000, 1m_budgte, "budgte", Misspelt, false, 60);
TYPEAHEAD(1'000'000, 1m_re_after_create, "re", Prefix, true, 60);

}  // namespace

BENCHMARK_MAIN();
