// The overhead of one AI job around its model call: planning (the note,
// the task's model, the provider and its key in one read), prompt
// building, reading the reply and storing the outcome (the provider's
// record and the result, two writes), with the mock model answering at
// once. The anchor is the same model call alone; each iteration runs one
// of each, interleaved, and the counters give both and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "ai/internal.hpp"
#include "db/db.hpp"
#include "secret/secret.hpp"

namespace {

using namespace velmo;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<secret::Sealer> sealer;
  std::unique_ptr<ai::Service> svc;
  std::map<std::string, std::string> titles;
  ai::TitleSource src{.Text = "Lunch with Ann about the garden plans for next spring, the shed and the pond",
                      .Digest = "d1",
                      .MayTitle = true};

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-ai-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = db::DB::Open(dir / "velmo.db");
    if (!opened || !(*opened)->Migrate(Context())) std::abort();
    db = std::move(*opened);
    sealer = std::make_unique<secret::Sealer>(*secret::newSealer(std::string(32, 's')));
    config::Config cfg;
    cfg.Dev = true;
    svc = std::move(*ai::Service::New(Context(), *db, log::Logger(), *sealer, cfg));
    svc->Out->Mock->Delay = Duration::zero();
    svc->Notes.ForTitle = [this](const db::Tx&, const std::string&, std::int64_t) -> Result<std::optional<ai::TitleSource>> {
      return std::optional(src);
    };
    svc->Notes.ApplyGeneratedTitle = [this](const db::Tx&, const std::string& id, const std::string& t,
                                            const std::string&, std::int64_t) -> Result<bool> {
      titles[id] = t;
      return true;
    };
    auto st = db->Write(Context(), [&](db::Tx& tx) -> Status {
      ai::providerInput in;
      in.name = api::Some(std::string("Mock"));
      in.kind = api::Some(std::string("mock"));
      in.api_key = api::Some(std::string("sk-bench-key"));
      std::string p = TRY(ai::createProvider(tx, *svc, in));
      TRY(ai::addModels(tx, p, {"mock-echo"}, "", true));
      ai::taskInput t;
      t.enabled = api::Some(api::RawJSON{"true"});
      TRY(ai::updateSetting(tx, *ai::findTask("note_titles"), t));
      return {};
    });
    if (!st) std::abort();
  }
  ~Fixture() {
    svc.reset();
    (void)db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_TitleJob(benchmark::State& state) {
  Fixture f;
  ai::Chat bare{.Model = "mock-echo", .Prompt = f.src.Text, .System = "x"};
  std::chrono::nanoseconds job{}, call{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f.svc->generateTitle(Context(), "n1", 1, 0)) std::abort();
    auto t1 = std::chrono::steady_clock::now();
    auto r = f.svc->Out->Chat(Context(), "mock", "", "", bare);
    benchmark::DoNotOptimize(r);
    auto t2 = std::chrono::steady_clock::now();
    job += t1 - t0;
    call += t2 - t1;
  }
  double n = double(state.iterations());
  state.counters["job_us"] = std::chrono::duration<double, std::micro>(job).count() / n;
  state.counters["call_us"] = std::chrono::duration<double, std::micro>(call).count() / n;
  state.counters["overhead_us"] = std::chrono::duration<double, std::micro>(job - call).count() / n;
  state.counters["ratio"] = double(job.count()) / double(std::max<std::int64_t>(call.count(), 1));
}
BENCHMARK(BM_TitleJob)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
