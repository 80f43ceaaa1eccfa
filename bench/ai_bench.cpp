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
    documents();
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
      TRY(ai::updateSetting(tx, *ai::findTask("document_summaries"), t));
      TRY(ai::updateSetting(tx, *ai::findTask("image_processing"), t));
      return {};
    });
    if (!st) std::abort();
  }
  // A documents store of one payslip and one image, always pending.
  ai::DocSource doc{.ID = "d1", .Name = "Payslip", .Filename = "payslip.pdf", .Kind = "pdf",
                    .Body = "--- Page 1 ---\nGross pay 3000.00\nIncome tax 389.40\nNet pay 2310.45", .Pages = 1,
                    .Digest = "dg"};
  std::optional<ai::DocAnalysis> analysis;
  std::optional<ai::ImageResult> reading;
  void documents() {
    auto& d = svc->Docs;
    d.PendingRequest = [](const db::Tx&, const std::string&) -> Result<std::optional<std::int64_t>> {
      return std::optional<std::int64_t>(1);
    };
    d.ForAnalysis = [this](const db::Tx&, const std::string&) -> Result<std::optional<ai::DocSource>> {
      return std::optional(doc);
    };
    d.ApplyAnalysis = [this](const db::Tx&, const std::string&, std::int64_t, const ai::DocAnalysis& a) -> Result<bool> {
      analysis = a;
      return true;
    };
    d.ImageForProcessing = [](const db::Tx&, const std::string& id) -> Result<std::optional<ai::ImageSource>> {
      return std::optional(ai::ImageSource{.ID = id, .Name = "IMG_0001", .Filename = "IMG_0001.png",
                                           .OCRText = "Model X200\nSerial 4471-22", .Requested = 1});
    };
    d.ImageJPEG = [](const Context&, const ai::ImageSource&) -> Result<std::string> { return std::string(2048, 'j'); };
    d.ApplyImage = [this](const db::Tx&, const std::string&, std::int64_t, const ai::ImageResult& r) -> Status {
      reading = r;
      return {};
    };
    d.Types = {{.Key = "payslip", .Label = "Payslip", .Description = "payslip",
                .Fields = {{.Key = "employer", .Label = "Employer", .Kind = "text"},
                           {.Key = "net_pay", .Label = "Net pay", .Kind = "money"}}},
               {.Key = "other", .Label = "Other", .Description = "anything else"}};
  }
  ~Fixture() {
    svc.reset();
    (void)db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// One job against the bare model calls it makes, interleaved.
template <class Job>
void measure(benchmark::State& state, Fixture& f, Job job, const std::vector<ai::Chat>& calls) {
  std::chrono::nanoseconds jobs{}, bare{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!job()) std::abort();
    auto t1 = std::chrono::steady_clock::now();
    for (const auto& c : calls) {
      auto r = f.svc->Out->Chat(Context(), "mock", "", "", c);
      benchmark::DoNotOptimize(r);
    }
    auto t2 = std::chrono::steady_clock::now();
    jobs += t1 - t0;
    bare += t2 - t1;
  }
  double n = double(state.iterations());
  state.counters["job_us"] = std::chrono::duration<double, std::micro>(jobs).count() / n;
  state.counters["call_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["overhead_us"] = std::chrono::duration<double, std::micro>(jobs - bare).count() / n;
  state.counters["ratio"] = double(jobs.count()) / double(std::max<std::int64_t>(bare.count(), 1));
}

void BM_TitleJob(benchmark::State& state) {
  Fixture f;
  measure(state, f, [&] { return f.svc->generateTitle(Context(), "n1", 1, 0); },
          {ai::Chat{.Model = "mock-echo", .Prompt = f.src.Text, .System = "x"}});
}
BENCHMARK(BM_TitleJob)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The analysis makes two calls: the document's type and summary, then the
// payslip's fields.
void BM_AnalysisJob(benchmark::State& state) {
  Fixture f;
  std::string prompt = ai::documentPrompt(60'000, true, f.doc, ai::reader{}).text;
  measure(state, f, [&] { return f.svc->analyseDocument(Context(), "d1"); },
          {ai::Chat{.Model = "mock-echo", .Prompt = prompt, .System = f.svc->documentSystem()},
           ai::Chat{.Model = "mock-echo", .Prompt = prompt, .System = ai::fieldsInstructions(f.svc->Docs.Types[0])}});
  if (!f.analysis || f.analysis->Type != "payslip") std::abort();
}
BENCHMARK(BM_AnalysisJob)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_ImageJob(benchmark::State& state) {
  Fixture f;
  ai::ImageSource src{.Name = "IMG_0001", .Filename = "IMG_0001.png", .OCRText = "Model X200\nSerial 4471-22"};
  measure(state, f, [&] { return f.svc->processImage(Context(), "i1"); },
          {ai::Chat{.Model = "mock-echo", .Prompt = ai::imagePrompt(src), .System = ai::imageSystem(),
                    .Images = {ai::ChatImage{"image/jpeg", std::string(2048, 'j')}}}});
  if (!f.reading || f.reading->Text.empty()) std::abort();
}
BENCHMARK(BM_ImageJob)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
