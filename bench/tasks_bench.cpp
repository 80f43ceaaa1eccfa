// Tasks: creating a task through the API handler against the same insert
// (row and search rows) on a bare SQLite connection, and at 100,000 tasks
// the latency of listing 100 tasks and of a typeahead search.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "bench_db.hpp"
#include "tasks/handlers.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"

namespace {

using namespace velmo;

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
};

const char* kWords[] = {"report", "invoice", "garden", "call", "plan", "review", "budget", "trip", "dentist", "paint"};

std::string title(std::int64_t i) {
  return std::string(kWords[i % 10]) + " " + kWords[(i / 10) % 10] + " " + std::to_string(i);
}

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

// The same writes on one bare connection: one transaction per task with
// the row, its two search rows, nothing else.
void BM_CreateBareSQLite(benchmark::State& state) {
  Env env("bare");
  std::string path = (env.dir / "velmo.db").string();
  env.db.reset();
  sqlite3* c = nullptr;
  sqlite3_open(path.c_str(), &c);
  sqlite3_exec(c, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
               nullptr);
  sqlite3_stmt *ins, *fts, *tri;
  sqlite3_prepare_v2(c,
                     "INSERT INTO tasks (id, title, deadline_on, position, created_at, updated_at) VALUES (?, ?, "
                     "'2030-01-01', ?, ?, ?) RETURNING seq",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(c, "INSERT INTO tasks_fts (rowid, title) VALUES (?, ?)", -1, &fts, nullptr);
  sqlite3_prepare_v2(c, "INSERT INTO tasks_trigrams (rowid, title) VALUES (?, ?)", -1, &tri, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    char id[27];
    std::snprintf(id, sizeof id, "01%024lld", static_cast<long long>(i));
    std::string t = title(i), folded = text::Fold(t), padded = text::Padded(folded);
    sqlite3_bind_text(ins, 1, id, 26, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, t.data(), int(t.size()), SQLITE_STATIC);
    sqlite3_bind_int64(ins, 3, -i);
    sqlite3_bind_int64(ins, 4, 1767225600000 + i);
    sqlite3_bind_int64(ins, 5, 1767225600000 + i);
    if (sqlite3_step(ins) != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(c));
    std::int64_t seq = sqlite3_column_int64(ins, 0);
    sqlite3_reset(ins);
    for (auto [s, v] : {std::pair{fts, &folded}, std::pair{tri, &padded}}) {
      sqlite3_bind_int64(s, 1, seq);
      sqlite3_bind_text(s, 2, v->data(), int(v->size()), SQLITE_STATIC);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
    ++i;
  }
  sqlite3_finalize(ins);
  sqlite3_finalize(fts);
  sqlite3_finalize(tri);
  sqlite3_close(c);
  state.counters["tasks/s"] = benchmark::Counter(double(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateBareSQLite)->UseRealTime();

// 100,000 tasks, filled once in one transaction with their search rows.
Env& big() {
  static Env* env = [] {
    auto* e = new Env("big");
    auto st = e->db->Write(Context::Background(), [&](db::Tx& tx) -> Status {
      for (std::int64_t i = 0; i < 100000; ++i) {
        std::string t = title(i), folded = text::Fold(t);
        std::int64_t seq = 0;
        TRY(tx.QueryRow("INSERT INTO tasks (id, title, status, completed_at, deadline_on, position, created_at, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING seq",
                        tx.NewID(), t, i % 4 == 0 ? "completed" : "open",
                        i % 4 == 0 ? std::optional<Time>(tx.Now()) : std::nullopt,
                        i % 3 ? "2030-01-01" : "2027-01-01", i, tx.Now(), tx.Now())
                .Scan(seq));
        TRY(tx.Exec("INSERT INTO tasks_fts (rowid, title) VALUES (?, ?)", seq, folded));
        TRY(tx.Exec("INSERT INTO tasks_trigrams (rowid, title) VALUES (?, ?)", seq, text::Padded(folded)));
      }
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "tasks_bench: filling: %s\n", st.error().Text().c_str());
      std::abort();
    }
    return e;
  }();
  return *env;
}

void BM_List100At100k(benchmark::State& state) {
  Env& env = big();
  for (auto _ : state)
    if (env.call("GET", "/api/v1/tasks?status=open&limit=100", "", false) != 200) state.SkipWithError("list failed");
}
BENCHMARK(BM_List100At100k)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The typeahead's latency per query: its median and 95th percentile over
// the runs, in microseconds.
void BM_TypeaheadAt100k(benchmark::State& state, const char* query) {
  Env& env = big();
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto st = env.db->Read(Context::Background(), [&](db::Tx& tx) -> Status {
      auto found = TRY(env.store.Search(tx, query, "", 10));
      benchmark::DoNotOptimize(found);
      return {};
    });
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!st) state.SkipWithError("search failed");
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double p) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, std::size_t(p * double(us.size())))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
}
BENCHMARK_CAPTURE(BM_TypeaheadAt100k, re, "re")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);
BENCHMARK_CAPTURE(BM_TypeaheadAt100k, rep, "rep")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);
BENCHMARK_CAPTURE(BM_TypeaheadAt100k, repo, "repo")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);
BENCHMARK_CAPTURE(BM_TypeaheadAt100k, invo, "invo")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);
BENCHMARK_CAPTURE(BM_TypeaheadAt100k, gard_pl, "gard pl")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);
BENCHMARK_CAPTURE(BM_TypeaheadAt100k, budgte, "budgte")->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
