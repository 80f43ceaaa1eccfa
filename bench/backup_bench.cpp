// Snapshot time of a large database with many files against `sqlite3
// .backup` plus `cp -r` of the same files, in interleaved rounds, and how
// long the snapshot keeps the writer: small writes keep coming from another
// thread, and their longest wait during the snapshot is printed beside the
// longest without one.
//   build/release/bench/backup_bench        (VELMO_BENCH_DB_MB=1024, VELMO_BENCH_FILES=10000, VELMO_BENCH_ROUNDS=3)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <unistd.h>

#include "backups/backups.hpp"
#include "db/db.hpp"

using namespace velmo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An unset or empty variable gives the default. Otherwise the leading digits count, so "512MB" is
// 512, and text without digits gives 0.
long envOr(const char* name, long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : def;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

int run(const std::string& cmd) {
  // This is the raw status from system(), so on Linux a command that exits with 1 is printed as
  // 256. Callers only compare it with 0.
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "backup_bench: %s failed (%d)\n", cmd.c_str(), rc);
  return rc;
}

// Small writes one after another until stopped; the longest single wait.
struct Writer {
  // Stop() has to be called before a Writer goes out of scope. The jthread's destructor joins but
  // does not set `stop`, so it would wait forever on a loop that is still running.
  db::DB& d;
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  std::jthread thread;
  explicit Writer(db::DB& db) : d(db) {
    thread = std::jthread([this] {
      while (!stop.load()) {
        auto t0 = Clock::now();
        auto st = d.Write(Context::Background(), [](db::Tx& tx) -> Status {
          TRY(tx.Exec("INSERT INTO bench_ticks (at) VALUES (?)", tx.Now()));
          return {};
        });
        if (!st) std::abort();
        // Milliseconds for the whole Write call: waiting for the writer, the insert and the
        // commit. The pause that follows is not counted.
        waits.push_back(seconds(t0) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::pair<double, double> Stop() {
    stop = true;
    // `waits` has no lock and belongs to the thread until this join, so sorting and reading it
    // must come afterwards.
    thread.join();
    std::sort(waits.begin(), waits.end());
    if (waits.empty()) return {0, 0};
    // The longest wait, then the 99th percentile. With 400 sorted waits the second is index 396,
    // and with a single one both are the same value.
    return {waits.back(), waits[waits.size() * 99 / 100]};
  }
};

}  // namespace

int main() {
  const long mb = envOr("VELMO_BENCH_DB_MB", 1024), files = envOr("VELMO_BENCH_FILES", 10000);
  const long rounds = envOr("VELMO_BENCH_ROUNDS", 3);
  fs::path data = fs::temp_directory_path() / ("velmo-backup-bench-" + std::to_string(::getpid()));
  fs::path out = data.string() + "-out";
  // Removes the folders on every return from main. Both are declared before the database holder,
  // so they are destroyed after it, when the database has been released.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanData{data}, cleanOut{out};
  struct Bench {
    std::unique_ptr<db::DB> db;
  } b{std::move(*db::DB::Open(data / "velmo.db"))};
  if (!b.db->Migrate(Context::Background())) return 1;

  // The database: the schema, then blobs up to the size asked for.
  auto t0 = Clock::now();
  auto filled = b.db->Write(Context::Background(), [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("CREATE TABLE bench_fill (id INTEGER PRIMARY KEY, b BLOB NOT NULL)"));
    TRY(tx.Exec("CREATE TABLE bench_ticks (id INTEGER PRIMARY KEY, at INTEGER NOT NULL)"));
    // Each row counts as 4096 bytes though its blob has 4000, which leaves room for the row's
    // overhead. The default of 1024 MB makes 262,144 rows.
    TRY(tx.Exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
                "INSERT INTO bench_fill (b) SELECT randomblob(4000) FROM n",
                std::int64_t(mb) * 1024 * 1024 / 4096));
    return {};
  });
  if (!filled) {
    std::fprintf(stderr, "backup_bench: %s\n", filled.error().Text().c_str());
    return 1;
  }
  // The uploaded files: 10 kB each, in 256 folders as uploads keep them.
  std::mt19937_64 rng(42);
  std::string blob(10 * 1024, '\0');
  for (long i = 0; i < files; ++i) {
    // Each file gets contents of its own, and the fixed seed makes them the same from run to run.
    for (auto& c : blob) c = char(rng());
    // Spreads the files evenly: 10,000 of them put 39 or 40 in each folder.
    fs::path p = data / "files" / fmt::format("{:02x}", i % 256) / fmt::format("{:016x}.bin", rng());
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(blob.data(), std::streamsize(blob.size()));
  }
  std::printf("made a %ld MB database and %ld files in %.1f s\n", long(fs::file_size(data / "velmo.db") >> 20), files,
              seconds(t0));

  std::vector<double> ratios, restores;
  double longestDuring = 0, longestIdle = 0;
  for (long round = 1; round <= rounds; ++round) {
    // Each round starts from nothing. A snapshot left from the round before could change the next
    // one's work, and `cp -r` into a folder that exists would nest the copy inside it.
    fs::remove_all(out);
    fs::create_directories(out);

    // The writes' longest wait without a snapshot, over a second.
    {
      Writer w(*b.db);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      longestIdle = std::max(longestIdle, w.Stop().first);
    }

    backups::Store store{out / "store"};
    auto t = Clock::now();
    std::pair<double, double> waits;
    std::string id;
    {
      Writer w(*b.db);
      auto snap = store.Create(Context::Background(), *b.db, {.Reason = std::string(backups::kManual), .Version = "bench",
                                                              .Now = SystemNow()},
                               0);
      // Stopped before the result is checked, because the return on failure would otherwise
      // destroy a Writer that is still running and hang.
      waits = w.Stop();
      if (!snap) {
        std::fprintf(stderr, "backup_bench: %s\n", snap.error().Text().c_str());
        return 1;
      }
      id = snap->ID;
    }
    // Taken after the block, so it includes starting and joining the writer thread as well as the
    // snapshot.
    double ours = seconds(t);
    longestDuring = std::max(longestDuring, waits.first);

    t = Clock::now();
    // No Writer runs during this part. The two commands are joined with `&&`, so a failed database
    // copy is not covered up by the file copy.
    if (run(fmt::format("sqlite3 '{}' \".backup '{}'\" && cp -r '{}' '{}'", (data / "velmo.db").string(),
                        (out / "anchor.db").string(), (data / "files").string(), (out / "anchor-files").string())) != 0)
      return 1;
    double anchor = seconds(t);
    ratios.push_back(ours / anchor);
    std::printf("round %ld: snapshot %.2f s, sqlite3 .backup + cp -r %.2f s; writes during it: longest %.0f ms, p99 %.1f ms\n",
                round, ours, anchor, waits.first, waits.second);

    // A restore into an empty data folder against copying the snapshot's
    // database and its files back with cp.
    fs::create_directories(out / "restored");
    t = Clock::now();
    if (auto st = backups::Restore(Context::Background(), {.Data = (out / "restored").string(), .Version = "bench"},
                                   store.Dir.string(), id, false, log::Logger());
        !st) {
      std::fprintf(stderr, "backup_bench: %s\n", st.error().Text().c_str());
      return 1;
    }
    double restored = seconds(t);
    t = Clock::now();
    // Relies on the store's layout: a snapshot's database lies under its id, while the files are
    // in one folder beside the snapshots.
    if (run(fmt::format("mkdir -p '{0}' && cp '{1}/snapshots/{2}/velmo.db' '{0}/velmo.db' && cp -r '{1}/files' '{0}/files'",
                        (out / "copied").string(), store.Dir.string(), id)) != 0)
      return 1;
    double copied = seconds(t);
    restores.push_back(restored / copied);
    std::printf("round %ld: restore %.2f s, cp of the snapshot %.2f s\n", round, restored, copied);
  }
  std::sort(restores.begin(), restores.end());
  // The middle of the sorted ratios: index 1 of 3 rounds. For an even number it is the upper of
  // the two middle ones, so index 2 of 4.
  std::printf("restore time: velmo / cp = %.2f\n", restores[restores.size() / 2]);
  std::sort(ratios.begin(), ratios.end());
  std::printf("snapshot time: velmo / (sqlite3 .backup + cp -r) = %.2f\n", ratios[ratios.size() / 2]);
  // Unlike the ratios, these are the worst waits over all rounds and not medians.
  std::printf("writer held by a snapshot: longest write wait %.0f ms during it, %.1f ms without\n", longestDuring,
              longestIdle);
  return 0;
}
