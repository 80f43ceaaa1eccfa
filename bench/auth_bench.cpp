// The cost of authentication: one password check (Argon2id, 19 MiB, two
// passes), and authenticated GET /api/v1/me with a bearer token against
// GET /up through the server's whole root chain in the same run, in
// process (rate limits off), reported as requests per second and their
// ratio (me / up: the share of /up's rate that an authenticated read keeps).
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>

#include "api/recorder_test.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "ratelimit/ratelimit.hpp"
#include <stdlib.h>

#include <filesystem>

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

void BM_CheckPassword(benchmark::State& state) {
  const std::string digest = auth::HashPassword("correct horse battery staple");
  for (auto _ : state) benchmark::DoNotOptimize(auth::CheckPassword(digest, "correct horse battery staple"));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh folder, removed afterwards.
struct TempDir {
  std::filesystem::path path_;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "velmo-auth-bench-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& n) const { return path_ / n; }
};

struct Server {
  TempDir dir;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<app::App> a;
  std::string token;

  Server() {
    db = std::move(*db::DB::Open(dir / "velmo.db"));
    (void)db->Migrate(Context());
    std::vector<std::string> args{"--data", dir.path().string(), "--listen", "127.0.0.1:4000"};
    std::ostringstream out;
    auto cfg = *config::Parse("run", args, [](std::string_view) { return std::string(); }, out);
    cfg.Origin = "http://localhost:4000";
    a = std::move(*app::New(Context(), *db, log::Logger(), cfg));
    a->Limits->Off();
    (void)db->Write(Context(), [&](db::Tx& tx) -> Status {
      auth::Owner o;
      o.Name = "Ada";
      o.Username = "ada";
      o.TimeZone = "London";
      o.PasswordDigest = auth::HashPassword("correct horse");
      TRY(auth::CreateOwner(tx, o));
      token = TRY(auth::CreateToken(tx, "bench", "never", "full")).Plain;
      return {};
    });
  }

  int get(const std::string& target, bool bearer) {
    auto r = api::testing::MakeRequest("GET", target, "", "");
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    if (bearer) r.header.Set("Authorization", "Bearer " + token);
    api::testing::Recorder w;
    a->handler(w, r);
    return w.status;
  }
};

void BM_MeAgainstUp(benchmark::State& state) {
  Server s;
  if (s.get("/api/v1/me", true) != 200 || s.get("/up", false) != 200) {
    state.SkipWithError("the server does not answer");
    return;
  }
  constexpr int kReps = 200;
  double me = 0, up = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kReps; ++i) benchmark::DoNotOptimize(s.get("/api/v1/me", true));
    auto t1 = Clock::now();
    for (int i = 0; i < kReps; ++i) benchmark::DoNotOptimize(s.get("/up", false));
    auto t2 = Clock::now();
    me += std::chrono::duration<double>(t1 - t0).count();
    up += std::chrono::duration<double>(t2 - t1).count();
    n += kReps;
  }
  state.counters["me_rps"] = double(n) / me;
  state.counters["up_rps"] = double(n) / up;
  state.counters["ratio"] = up / me;
}
BENCHMARK(BM_MeAgainstUp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
