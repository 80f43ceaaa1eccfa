// Tasks: creating a task through the API handler against the same insert
// on a bare SQLite connection, and the rows and pages each create writes
// beside one plain row per transaction; at 100,000 tasks the latency of
// listing 100 tasks; at 10,000, 100,000 and 1,000,000 tasks with varied
// titles, task search through a running server over HTTP against bare
// FTS5 on the same rows (below).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "auth/auth.hpp"
#include "bench_app.hpp"
#include "bench_db.hpp"
#include "main.hpp"
#include "served.hpp"
#include "tasks/handlers.hpp"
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

// The titles of created tasks, varied as a user's; `tasks_bench --titles`
// prints the same ones for the creates made through a running server.
constexpr std::size_t kCreateTitles = 100'000;
const std::string& createTitle(std::int64_t i) {
  static const std::vector<std::string> titles = [] {
    bench::TitleMaker make(11);
    std::vector<std::string> out(kCreateTitles);
    for (auto& t : out) t = make();
    return out;
  }();
  return titles[std::size_t(i) % kCreateTitles];
}


// A connection of its own to a database file, as a program beside the
// server would open one.
struct Bare {
  sqlite3* c = nullptr;
  explicit Bare(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    bench::Must(sqlite3_open_v2(path.c_str(), &c, flags, nullptr) == SQLITE_OK, "open");
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  }
  ~Bare() { sqlite3_close(c); }
  void exec(const char* sql) { bench::Must(sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(c)); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    bench::Must(sqlite3_prepare_v2(c, sql, -1, &s, nullptr) == SQLITE_OK, sqlite3_errmsg(c));
    return s;
  }
  // The frames the write-ahead log holds.
  int logFrames() {
    int logged = -1, copied = -1;
    bench::Must(sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied) == SQLITE_OK, "checkpoint");
    return logged;
  }
  std::int64_t changes() const { return sqlite3_total_changes64(c); }
};

void BM_CreateThroughAPI(benchmark::State& state) {
  Env env("create");
  std::int64_t i = 0;
  for (auto _ : state)
    if (env.call("POST", "/api/v1/tasks",
                 "{\"title\":\"" + createTitle(i++) + "\",\"deadline_on\":\"2030-01-01\"}", true) != 201)
      state.SkipWithError("create failed");
  state.counters["tasks/s"] = benchmark::Counter(double(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CreateThroughAPI)->UseRealTime();

// The row of a task inserted into the task schema, its triggers and
// indexes with it, one transaction each.
struct SchemaInsert {
  Bare& b;
  sqlite3_stmt* ins;
  sqlite3_stmt* words;
  sqlite3_stmt* trigrams;
  std::int64_t i = 0;
  explicit SchemaInsert(Bare& bare)
      : b(bare),
        ins(bare.prepare("INSERT INTO tasks (id, title, deadline_on, position, created_at, updated_at) VALUES (?, ?, "
                         "'2030-01-01', ?, ?, ?) RETURNING seq")),
        words(bare.prepare("INSERT INTO tasks_fts (rowid, title) VALUES (?, ?)")),
        trigrams(bare.prepare("INSERT INTO tasks_trigrams (rowid, title) VALUES (?, ?)")) {}
  ~SchemaInsert() {
    for (auto* s : {ins, words, trigrams}) sqlite3_finalize(s);
  }
  static bool run(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }
  bool operator()() {
    b.exec("BEGIN IMMEDIATE");
    char id[27];
    std::snprintf(id, sizeof id, "01%024lld", static_cast<long long>(i));
    const std::string& t = createTitle(i);
    sqlite3_bind_text(ins, 1, id, 26, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, t.data(), int(t.size()), SQLITE_STATIC);
    sqlite3_bind_int64(ins, 3, -i);
    sqlite3_bind_int64(ins, 4, 1767225600000 + i);
    sqlite3_bind_int64(ins, 5, 1767225600000 + i);
    bool ok = sqlite3_step(ins) == SQLITE_ROW;
    const std::int64_t seq = sqlite3_column_int64(ins, 0);
    ok = ok && sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
    // The search rows, as the create writes them: the folded title in the
    // word index, the padded one in the trigram index.
    const std::string folded = text::Fold(t), padded = text::Padded(folded);
    sqlite3_bind_int64(words, 1, seq);
    sqlite3_bind_text(words, 2, folded.data(), int(folded.size()), SQLITE_STATIC);
    sqlite3_bind_int64(trigrams, 1, seq);
    sqlite3_bind_text(trigrams, 2, padded.data(), int(padded.size()), SQLITE_STATIC);
    ok = ok && run(words) && run(trigrams);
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
// its row, what the schema's triggers add, and its two search rows.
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
      bench::Must(bool(env.db->Checkpoint(Context::Background())), "truncating the log");
      Bare probe(env.path());
      for (int i = 0; i < kCreates; ++i) bench::Must(one(), name);
      state.counters[std::string(name) + "_pages"] = double(probe.logFrames()) / kCreates;
      state.counters[std::string(name) + "_rows"] = double(changes() - before - own) / kCreates;
    };
    std::int64_t n = 0;
    auto writerChanges = [&] {
      std::int64_t c = 0;
      bench::Must(bool(env.db->Write(Context::Background(),
                              [&](db::Tx& tx) { return tx.QueryRow("SELECT total_changes()").Scan(c); })),
           "total_changes");
      return c;
    };
    measure("api",
            [&] {
              return env.call("POST", "/api/v1/tasks",
                              "{\"title\":\"" + createTitle(n++) + "\",\"deadline_on\":\"2030-01-01\"}", true) == 201;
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
// a third due on another day.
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
    return {};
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

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Task search as a user meets it: GET /api/v1/search?types=task of a
// running release server over HTTP, on 10,000, 100,000 and 1,000,000 tasks
// whose titles are 2 to 6 words of a 6,000-word vocabulary (drawn by a
// Zipf law, as words of real titles are), against bare FTS5 answering the
// same question on the same rows from its own connection (the ten best by
// its rank among the live tasks: the word index for prefixes and words,
// the trigram index for a misspelt word). Each side in turn, query by
// query.

enum class Ask { Prefix2, Word, Misspelt };

// Three queries of a kind: from a frequent word, a middling one and a rare one.
std::vector<std::string> queries(Ask kind) {
  std::vector<std::string> out;
  for (std::size_t r : {12u, 300u, 2500u}) {
    std::string w = bench::Vocabulary()[r];
    if (kind == Ask::Prefix2) w = w.substr(0, 2);
    if (kind == Ask::Misspelt) {
      // Two letters inside the word swapped, one that is no word of the vocabulary.
      for (std::size_t i = 1; i + 1 < w.size(); ++i) {
        std::string m = w;
        std::swap(m[i], m[i + 1]);
        if (m != w && std::find(bench::Vocabulary().begin(), bench::Vocabulary().end(), m) == bench::Vocabulary().end()) {
          w = m;
          break;
        }
      }
    }
    out.push_back(w);
  }
  return out;
}

// A data folder of n tasks (a quarter completed, one in fifty deleted), an
// owner and a bearer token, and the release server running on it.
struct SearchEnv {
  std::int64_t n;
  std::filesystem::path dir;
  std::unique_ptr<bench::Served> server;

  explicit SearchEnv(std::int64_t count) : n(count) {
    std::string token;
    dir = std::filesystem::temp_directory_path() / fmt::format("velmo-tasks-bench-search{}-{}", n, ::getpid());
    std::filesystem::remove_all(dir);
    const auto start = Clock::now();
    {
      auto d = std::move(*db::DB::Open(dir / "velmo.db"));
      bench::Must(bool(d->Migrate(Context::Background())), "migrate");
      token = bench::SeedOwner(*d);
      bench::TitleMaker make(42);
      constexpr std::int64_t kChunk = 50'000;
      for (std::int64_t from = 0; from < n; from += kChunk)
        bench::Must(bool(d->Write(Context::Background(), [&](db::Tx& tx) -> Status {
               const std::int64_t ms = db::Millis(tx.Now());
               for (std::int64_t i = from; i < std::min(n, from + kChunk); ++i) {
                 const std::string t = make(), f = text::Fold(t);
                 const bool done = i % 4 == 0;
                 auto r = TRY(tx.Exec("INSERT INTO tasks (id, title, status, completed_at, position, deleted_at, "
                                      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                      tx.NewID(), t, done ? "completed" : "open",
                                      done ? std::optional<std::int64_t>(ms - i) : std::nullopt, i,
                                      i % 50 == 7 ? std::optional<std::int64_t>(ms) : std::nullopt, ms - n + i, ms));
                 TRY(tx.Exec("INSERT INTO tasks_fts (rowid, title) VALUES (?, ?)", r.lastInsertId, f));
                 TRY(tx.Exec("INSERT INTO tasks_trigrams (rowid, title) VALUES (?, ?)", r.lastInsertId, text::Padded(f)));
               }
               return {};
             })),
             "filling");
      // What the periodic merge job leaves.
      bench::Must(bool(d->MergeSearch(Context::Background())), "merging");
      bench::Must(bool(d->Checkpoint(Context::Background())), "checkpoint");
      bench::Must(bool(d->Close()), "close");
    }
    std::fprintf(stderr, "tasks_bench: %lld tasks made in %.1f s\n", static_cast<long long>(n),
                 std::chrono::duration<double>(Clock::now() - start).count());
    server = std::make_unique<bench::Served>(VELMO_BINARY, dir, token);
    server->start();
  }
  ~SearchEnv() {
    server.reset();
    std::filesystem::remove_all(dir);
  }

  int search(bench::Client& c, const std::string& q) {
    return c.request(server->head("GET", "/api/v1/search?q=" + bench::URLEncode(q) + "&types=task&limit=10"), "");
  }
};

SearchEnv& searchEnv(std::int64_t n) {
  static std::unique_ptr<SearchEnv> current;
  if (!current || current->n != n) {
    current.reset();
    current = std::make_unique<SearchEnv>(n);
  }
  return *current;
}

// Bare FTS5 on the same file: the ten best live tasks by its rank.
struct Anchor {
  Bare b;
  sqlite3_stmt* words;
  sqlite3_stmt* trigrams;
  explicit Anchor(const SearchEnv& env)
      : b((env.dir / "velmo.db").string(), SQLITE_OPEN_READWRITE),
        words(b.prepare("SELECT tasks.id, tasks.title FROM tasks_fts JOIN tasks ON tasks.seq = tasks_fts.rowid WHERE "
                        "tasks_fts MATCH ? AND tasks.deleted_at IS NULL AND tasks.home_deleted = 0 ORDER BY rank "
                        "LIMIT 10")),
        trigrams(b.prepare("SELECT tasks.id, tasks.title FROM tasks_trigrams JOIN tasks ON tasks.seq = "
                           "tasks_trigrams.rowid WHERE tasks_trigrams MATCH ? AND tasks.deleted_at IS NULL AND "
                           "tasks.home_deleted = 0 ORDER BY rank LIMIT 10")) {}
  ~Anchor() {
    sqlite3_finalize(words);
    sqlite3_finalize(trigrams);
  }
  int ask(Ask kind, const std::string& q) {
    const std::string f = text::Fold(q);
    const std::string match = kind == Ask::Misspelt ? text::TrigramQuery(f) : text::PrefixQuery(f);
    sqlite3_stmt* s = kind == Ask::Misspelt ? trigrams : words;
    sqlite3_bind_text(s, 1, match.data(), int(match.size()), SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(s, 1));
      ++rows;
    }
    sqlite3_reset(s);
    return rows;
  }
};

void counters(benchmark::State& state, const std::vector<double>& velmo, const std::vector<double>& bare) {
  state.counters["p50_ms"] = percentile(velmo, 0.50);
  state.counters["p95_ms"] = percentile(velmo, 0.95);
  state.counters["fts5_p50_ms"] = percentile(bare, 0.50);
  state.counters["fts5_p95_ms"] = percentile(bare, 0.95);
  // Above 1: the server answers faster than bare FTS5 does.
  state.counters["fts5/velmo_p95"] = percentile(bare, 0.95) / percentile(velmo, 0.95);
}

// The latency of each kind of query, interleaved with the anchor's.
void searchKind(benchmark::State& state, std::int64_t n, Ask kind) {
  SearchEnv& env = searchEnv(n);
  bench::Client c(env.server->addr);
  Anchor anchor(env);
  const auto qs = queries(kind);
  for (const auto& q : qs) {  // each connection's statements prepared once
    bench::Must(env.search(c, q) == 200, "search");
    anchor.ask(kind, q);
  }
  std::vector<double> velmo, bare;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = qs[i++ % qs.size()];
    auto start = Clock::now();
    if (env.search(c, q) != 200) state.SkipWithError("search failed");
    velmo.push_back(msSince(start));
    start = Clock::now();
    benchmark::DoNotOptimize(anchor.ask(kind, q));
    bare.push_back(msSince(start));
  }
  counters(state, velmo, bare);
}

// The first search after the server starts, against bare FTS5's first on
// a connection opened for it; the median of three starts.
void firstSearch(benchmark::State& state, std::int64_t n) {
  SearchEnv& env = searchEnv(n);
  const std::string q = queries(Ask::Prefix2)[0];
  std::vector<double> velmo, bare, starts;
  for (auto _ : state) {
    env.server->stop();
    auto start = Clock::now();
    env.server->start();
    starts.push_back(msSince(start));
    bench::Client c(env.server->addr);
    start = Clock::now();
    if (env.search(c, q) != 200) state.SkipWithError("search failed");
    velmo.push_back(msSince(start));
    start = Clock::now();
    {
      Anchor anchor(env);
      benchmark::DoNotOptimize(anchor.ask(Ask::Prefix2, q));
    }
    bare.push_back(msSince(start));
  }
  state.counters["start_ms"] = percentile(starts, 0.5);
  state.counters["first_ms"] = percentile(velmo, 0.5);
  state.counters["fts5_first_ms"] = percentile(bare, 0.5);
  state.counters["fts5/velmo"] = percentile(bare, 0.5) / percentile(velmo, 0.5);
  state.counters["rss_mb"] = env.server->rssMB();
}

// Searches of the three kinds alone, then beside a client creating tasks
// through the API as fast as the server takes them: what the creates add
// to the server's p95, and the anchor's beside the same creates.
void besideCreates(benchmark::State& state, std::int64_t n) {
  SearchEnv& env = searchEnv(n);
  bench::Client c(env.server->addr);
  Anchor anchor(env);
  std::vector<std::pair<Ask, std::string>> qs;
  for (Ask k : {Ask::Prefix2, Ask::Word, Ask::Misspelt})
    for (auto& q : queries(k)) qs.emplace_back(k, q);
  const auto rounds = std::size_t(state.max_iterations);
  auto measure = [&](std::vector<double>& velmo, std::vector<double>& bare) {
    for (std::size_t i = 0; i < rounds; ++i) {
      const auto& [kind, q] = qs[i % qs.size()];
      auto start = Clock::now();
      bench::Must(env.search(c, q) == 200, "search");
      velmo.push_back(msSince(start));
      start = Clock::now();
      benchmark::DoNotOptimize(anchor.ask(kind, q));
      bare.push_back(msSince(start));
    }
  };
  std::vector<double> alone, bareAlone, beside, bareBeside;
  measure(alone, bareAlone);
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> created{0};
  std::thread writer([&] {
    bench::Client w(env.server->addr);
    bench::TitleMaker make(99);
    while (!stop.load() && created.load() < 100'000) {
      const std::string body = "{\"title\":\"" + make() + "\"}";
      bench::Must(w.request(env.server->head("POST", "/api/v1/tasks"), body) == 201, "create");
      created.fetch_add(1);
    }
  });
  while (created.load() < 20) std::this_thread::yield();
  const auto start = Clock::now();
  for (auto _ : state) {
  }
  measure(beside, bareBeside);
  const double secs = msSince(start) / 1000;
  stop = true;
  writer.join();
  counters(state, beside, bareBeside);
  state.counters["alone_p95_ms"] = percentile(alone, 0.95);
  state.counters["added_p95_ms"] = percentile(beside, 0.95) - percentile(alone, 0.95);
  state.counters["fts5_added_p95_ms"] = percentile(bareBeside, 0.95) - percentile(bareAlone, 0.95);
  state.counters["creates/s"] = double(created.load()) / secs;
  state.counters["rss_mb"] = env.server->rssMB();
}

#define SEARCH(n, label, iterations)                                                                                 \
  BENCHMARK_CAPTURE(firstSearch, label##_first_search_after_start, n)->Iterations(3)->UseRealTime()->Unit(            \
      benchmark::kMillisecond);                                                                                      \
  BENCHMARK_CAPTURE(searchKind, label##_prefix_2_letters, n, Ask::Prefix2)->Iterations(iterations)->UseRealTime()->  \
      Unit(benchmark::kMillisecond);                                                                                 \
  BENCHMARK_CAPTURE(searchKind, label##_full_word, n, Ask::Word)->Iterations(iterations)->UseRealTime()->Unit(        \
      benchmark::kMillisecond);                                                                                      \
  BENCHMARK_CAPTURE(searchKind, label##_misspelt_word, n, Ask::Misspelt)->Iterations(iterations)->UseRealTime()->    \
      Unit(benchmark::kMillisecond);                                                                                 \
  BENCHMARK_CAPTURE(besideCreates, label##_beside_creates, n)->Iterations(iterations)->UseRealTime()->Unit(          \
      benchmark::kMillisecond)

SEARCH(10'000, search_10k, 150);
SEARCH(100'000, search_100k, 90);
SEARCH(1'000'000, search_1m, 45);

}  // namespace

int main(int argc, char** argv) {
  // --titles: the created tasks' titles, one a line, for a load tool.
  if (argc == 2 && std::string_view(argv[1]) == "--titles") {
    for (std::size_t i = 0; i < kCreateTitles; ++i) std::printf("%s\n", createTitle(std::int64_t(i)).c_str());
    return 0;
  }
  return velmo::bench::RunBenchmarks(argc, argv);
}
