// The cost of authentication: one password check (Argon2id, 19 MiB, two
// passes), and authenticated GET /api/v1/me with a bearer token against
// GET /up through the server's whole root chain in the same run, in
// process (rate limits off, access lines written to /dev/null), from 1 and
// from 8 threads: three rounds, each /up and then /me, reported as requests
// per second and the median of the rounds' ratios (me / up: the share of
// /up's rate that an authenticated read keeps). bench/me_compare measures
// the same over HTTP.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>

#include "bench_app.hpp"
#include "api/recorder_test.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "ratelimit/ratelimit.hpp"
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

void BM_CheckPassword(benchmark::State& state) {
  const std::string digest = auth::HashPassword("correct horse battery staple");
  for (auto _ : state) benchmark::DoNotOptimize(auth::CheckPassword(digest, "correct horse battery staple"));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Server : bench::AppServer {
  Server() : AppServer("auth") {}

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

// Requests per second of `target` from `threads` threads, each making `n`.
double rate(Server& s, const std::string& target, bool bearer, int threads, int n) {
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t)
      running.emplace_back([&] {
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(s.get(target, bearer));
      });
  }
  return double(threads) * n / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_MeAgainstUp(benchmark::State& state) {
  Server s;
  if (s.get("/api/v1/me", true) != 200 || s.get("/up", false) != 200) {
    state.SkipWithError("the server does not answer");
    return;
  }
  const int threads = int(state.range(0));
  constexpr int kPerThread = 20000;
  for (auto _ : state) {
    std::vector<double> me, up, ratio;
    for (int round = 0; round < 3; ++round) {
      up.push_back(rate(s, "/up", false, threads, kPerThread));
      me.push_back(rate(s, "/api/v1/me", true, threads, kPerThread));
      ratio.push_back(me.back() / up.back());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[1];
    };
    state.counters["me_rps"] = median(me);
    state.counters["up_rps"] = median(up);
    state.counters["ratio"] = median(ratio);
  }
}
BENCHMARK(BM_MeAgainstUp)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
