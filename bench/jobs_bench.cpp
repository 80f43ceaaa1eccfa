// The job queue: database writes of an idle queue, and job throughput.
//
// An idle server must leave its database alone: the workers look for due
// jobs on a reader and open a write transaction only to claim one. The idle
// benchmarks count the commits that reach the write-ahead log while a
// started runner (two workers, periodic kinds waiting for their slots) has
// nothing due, against the same two workers claiming in a write
// transaction on every poll. The poll interval is scaled down so a few
// seconds stand for many minutes; "writes_per_min" is normalised to the
// server's 1-second poll.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "db/db.hpp"
#include "jobs/jobs.hpp"

namespace {

using namespace velmo;
using namespace std::chrono_literals;

constexpr auto kWindow = 2s;

struct TempDB {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> db;
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-jobs-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = db::DB::Open(dir / "velmo.db");
    if (!opened) std::abort();
    db = std::move(*opened);
    if (!db->Migrate(Context())) std::abort();
  }
  ~TempDB() {
    (void)db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Commits in the write-ahead log: frames of the log's current salt that
// end a transaction. With the salt, so that a restarted log is noticed.
struct WalCommits {
  std::uint64_t salt = 0;
  std::int64_t commits = 0;
};
WalCommits CountCommits(const std::filesystem::path& dbPath) {
  std::ifstream f(dbPath.string() + "-wal", std::ios::binary);
  std::array<unsigned char, 32> hdr{};
  if (!f.read(reinterpret_cast<char*>(hdr.data()), hdr.size())) return {};
  const std::uint32_t pageSize = be32(&hdr[8]);
  WalCommits out{std::uint64_t(be32(&hdr[16])) << 32 | be32(&hdr[20]), 0};
  std::vector<char> page(pageSize);
  std::array<unsigned char, 24> fh{};
  while (f.read(reinterpret_cast<char*>(fh.data()), fh.size()) && f.read(page.data(), page.size())) {
    if ((std::uint64_t(be32(&fh[8])) << 32 | be32(&fh[12])) != out.salt) break;
    if (be32(&fh[4]) != 0) ++out.commits;
  }
  return out;
}

std::int64_t CommitsBetween(const WalCommits& before, const WalCommits& after) {
  return after.salt == before.salt ? after.commits - before.commits : after.commits;
}

void Report(benchmark::State& state, const char* form, std::int64_t commits, std::chrono::milliseconds poll) {
  const double seconds = std::chrono::duration<double>(kWindow).count();
  const double polls = seconds * 1000.0 / double(poll.count());  // per worker
  const double perMinute = double(commits) / polls * 60.0;       // at one poll a second
  state.counters["commits"] = double(commits);
  state.counters["writes_per_min"] = perMinute;
  fmt::print(stderr, "{}: {} commits in {:.0f} polls per worker at {} ms -> {:.1f} database writes per minute at a 1 s poll\n",
             form, commits, polls, poll.count(), perMinute);
}

// A started runner with nothing due: the periodic kinds wait for slots far off.
void BM_IdleRunner(benchmark::State& state) {
  const std::chrono::milliseconds poll(state.range(0));
  for (auto _ : state) {
    TempDB t;
    jobs::Runner runner;
    runner.DB = t.db.get();
    runner.Workers = 2;
    runner.Poll = poll;
    for (const char* kind : {"purge_unattached_uploads", "sweep_view_places", "check_for_updates"}) {
      runner.Register(kind, [](const Context&, std::string_view) -> Status { return {}; });
      runner.Every(kind, 24h);
    }
    runner.Register("maintain_database", [](const Context&, std::string_view) -> Status { return {}; });
    runner.Every("maintain_database", 7 * 24h);
    auto [ctx, cancel] = WithCancel(Context());
    auto done = runner.Start(ctx);
    if (!done) std::abort();
    // Let the seeded periodic jobs run once and move to their next slots.
    auto busy = [&] {
      bool any = false;
      (void)t.db->Read(Context(), [&](db::Tx& tx) -> Status {
        return tx.QueryRow("SELECT EXISTS (SELECT 1 FROM jobs WHERE state <> 'ready' OR run_at <= ?)", tx.Now())
            .Scan(any);
      });
      return any;
    };
    while (busy()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(3 * poll);
    const auto before = CountCommits(t.db->Path());
    std::this_thread::sleep_for(kWindow);
    const auto after = CountCommits(t.db->Path());
    cancel();
    done->Wait();
    Report(state, "idle runner (read first)", CommitsBetween(before, after), poll);
  }
}
BENCHMARK(BM_IdleRunner)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same two workers claiming in a write transaction on every poll.
void BM_IdleWriteClaim(benchmark::State& state) {
  const std::chrono::milliseconds poll(state.range(0));
  for (auto _ : state) {
    TempDB t;
    auto [ctx, cancel] = WithCancel(Context());
    auto claimLoop = [&] {
      do {
        (void)t.db->Write(ctx, [&](db::Tx& tx) -> Status {
          auto rows = TRY(tx.Query(
              "UPDATE jobs SET state = 'running', locked_at = ?, attempts = attempts + 1 "
              "WHERE id = (SELECT id FROM jobs WHERE state = 'ready' AND run_at <= ? ORDER BY run_at, id LIMIT 1) "
              "RETURNING id, kind, args, unique_key, attempts",
              tx.Now(), tx.Now()));
          (void)TRY(rows.Next());
          return {};
        });
      } while (ctx.Sleep(poll));
    };
    const auto before = CountCommits(t.db->Path());
    {
      std::jthread a(claimLoop), b(claimLoop);
      std::this_thread::sleep_for(kWindow);
      cancel();
    }
    const auto after = CountCommits(t.db->Path());
    Report(state, "idle queue claiming in write transactions", CommitsBetween(before, after), poll);
  }
}
BENCHMARK(BM_IdleWriteClaim)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

// Enqueue a batch in one transaction, then run it to the end on one thread.
void BM_EnqueueAndRun(benchmark::State& state) {
  const int batch = int(state.range(0));
  TempDB t;
  jobs::Runner runner;
  runner.DB = t.db.get();
  runner.Register("noop", [](const Context&, std::string_view) -> Status { return {}; });
  for (auto _ : state) {
    Status s = t.db->Write(Context(), [&](db::Tx& tx) -> Status {
      for (int i = 0; i < batch; ++i) TRY(jobs::EnqueueJSON(tx, "noop", R"({"i":1})", {}));
      return {};
    });
    auto [n, st] = runner.RunDue(Context());
    if (!s || !st || n != batch) state.SkipWithError("jobs did not run");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_EnqueueAndRun)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
