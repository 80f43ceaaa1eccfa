// The overhead of one AI job around its model call, per job kind: planning
// (the note, the task's model, the provider and its key in one read),
// prompt building, reading the reply and storing the outcome (the
// provider's record and the result), with the mock model answering at
// once. The anchor is the same model calls alone; each iteration runs one
// of each, interleaved, and the counters give both and their ratio.
//
// Titles, document analysis and image reading run against stand-ins of the
// stores they read; the note reading and the briefing run on the whole
// server's stores (the reading grounds and stores the model's insights and
// a summary, the briefing gathers a person's notes, insights and facts),
// their anchors being the very requests the job sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "ai/internal.hpp"
#include "ai/outbound.hpp"
#include "api/recorder_test.hpp"
#include "bench_app.hpp"
#include "db/db.hpp"
#include "secret/secret.hpp"

namespace {

using namespace velmo;

// The store callbacks set up below capture `this`, so an instance has to stay at one address. The
// unique_ptr members and the declared destructor see to that: it can be neither copied nor moved,
// and each benchmark keeps one as a local.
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
    // mkdtemp writes the final name over the six X's, so it needs a writable string of its own,
    // and the folder is taken from it only after the call.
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
    // A waiting mock would hide the overhead, since job and anchor both go through it: 20 us of
    // overhead on a 1 ms wait would show as a ratio of 1.02.
    svc->Out->Mock->Delay = Duration::zero();
    // The same source comes back for whatever id is asked, and nothing marks the title as done, so
    // each iteration finds the full job to do again.
    svc->Notes.ForTitle = [this](const db::Tx&, const std::string&, std::int64_t) -> Result<std::optional<ai::TitleSource>> {
      return std::optional(src);
    };
    svc->Notes.ApplyGeneratedTitle = [this](const db::Tx&, const std::string& id, const std::string& t,
                                            const std::string&, std::int64_t) -> Result<bool> {
      // The benchmark passes one id, so the map stays at one entry and later iterations only
      // overwrite it.
      titles[id] = t;
      return true;
    };
    documents();
    // One transaction holds the whole setup. The models need the provider's id, so that comes
    // first, and a step that fails leaves through TRY with its error, which ends the run below.
    auto st = db->Write(Context(), [&](db::Tx& tx) -> Status {
      ai::providerInput in;
      in.name = api::Some(std::string("Mock"));
      in.kind = api::Some(std::string("mock"));
      in.api_key = api::Some(std::string("sk-bench-key"));
      std::string p = TRY(ai::createProvider(tx, *svc, in));
      TRY(ai::addModels(tx, p, {"mock-echo"}, "", true));
      ai::taskInput t;
      // The setting takes raw JSON text, hence the string "true" and not a bool. The one input
      // then serves all three tasks.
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
  // Empty until a job stores its outcome, then the latest one. The benchmarks look at these two
  // after their loops to see that the job got as far as storing.
  std::optional<ai::DocAnalysis> analysis;
  std::optional<ai::ImageResult> reading;
  void documents() {
    auto& d = svc->Docs;
    // The request number is constant and storing a result does not clear it, so the document is
    // still pending in the next iteration.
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
    // Filler bytes and no real picture. What counts is the size: BM_ImageJob's anchor sends the
    // same 2048 bytes, so both sides carry an equal load.
    d.ImageJPEG = [](const Context&, const ai::ImageSource&) -> Result<std::string> { return std::string(2048, 'j'); };
    d.ApplyImage = [this](const db::Tx&, const std::string&, std::int64_t, const ai::ImageResult& r) -> Status {
      reading = r;
      return {};
    };
    // The payslip has to stay first, because BM_AnalysisJob takes Types[0] for the instructions of
    // its second anchor call.
    d.Types = {{.Key = "payslip", .Label = "Payslip", .Description = "payslip",
                .Fields = {{.Key = "employer", .Label = "Employer", .Kind = "text"},
                           {.Key = "net_pay", .Label = "Net pay", .Kind = "money"}}},
               {.Key = "other", .Label = "Other", .Description = "anything else"}};
  }
  ~Fixture() {
    // The service was built on the database, so it goes first. The database is closed and released
    // next, and only then is its folder removed.
    svc.reset();
    (void)db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// One job against the bare model calls it makes, interleaved.
template <class Job>
void measure(benchmark::State& state, Fixture& f, Job job, const std::vector<ai::Chat>& calls) {
  // Both halves are summed by hand, because the library's own timer runs over the whole iteration:
  // the time it prints is job plus anchor, and only the counters tell them apart.
  std::chrono::nanoseconds jobs{}, bare{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // A job that fails could return early and pass for a fast one, so the run ends here instead.
    if (!job()) std::abort();
    auto t1 = std::chrono::steady_clock::now();
    // Calling the model right after each job, and not in a second loop, lets a change in the
    // machine's speed fall on both sides alike.
    for (const auto& c : calls) {
      auto r = f.svc->Out->Chat(Context(), "mock", "", "", c);
      benchmark::DoNotOptimize(r);
    }
    auto t2 = std::chrono::steady_clock::now();
    jobs += t1 - t0;
    bare += t2 - t1;
  }
  double n = double(state.iterations());
  // Averages per iteration. With 1000 iterations, 50 ms of jobs and 20 ms of bare calls, this
  // gives job_us 50, call_us 20, overhead_us 30 and a ratio of 2.5.
  state.counters["job_us"] = std::chrono::duration<double, std::micro>(jobs).count() / n;
  state.counters["call_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["overhead_us"] = std::chrono::duration<double, std::micro>(jobs - bare).count() / n;
  // The floor of 1 ns keeps the division defined when no time was counted for the bare calls.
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
  // Built once and outside the loop, so the anchor pays for the calls alone, while the job builds
  // its own prompt inside its timed part.
  std::string prompt = ai::documentPrompt(60'000, true, f.doc, ai::reader{}).text;
  measure(state, f, [&] { return f.svc->analyseDocument(Context(), "d1"); },
          {ai::Chat{.Model = "mock-echo", .Prompt = prompt, .System = f.svc->documentSystem()},
           ai::Chat{.Model = "mock-echo", .Prompt = prompt, .System = ai::fieldsInstructions(f.svc->Docs.Types[0])}});
  // The anchor's second call assumes a payslip. Had the reply been read as another type, the two
  // sides would no longer be doing comparable work, and the ratio would mean nothing.
  if (!f.analysis || f.analysis->Type != "payslip") std::abort();
}
BENCHMARK(BM_AnalysisJob)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_ImageJob(benchmark::State& state) {
  Fixture f;
  // Repeats the name, file name and text that the fixture's ImageForProcessing returns. Change
  // them together, or the anchor sends another prompt than the job.
  ai::ImageSource src{.Name = "IMG_0001", .Filename = "IMG_0001.png", .OCRText = "Model X200\nSerial 4471-22"};
  measure(state, f, [&] { return f.svc->processImage(Context(), "i1"); },
          {ai::Chat{.Model = "mock-echo", .Prompt = ai::imagePrompt(src), .System = ai::imageSystem(),
                    .Images = {ai::ChatImage{"image/jpeg", std::string(2048, 'j')}}}});
  if (!f.reading || f.reading->Text.empty()) std::abort();
}
BENCHMARK(BM_ImageJob)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The whole server's stores with a mock provider that records the
// requests it answers while `recording` is set.
struct Stores : bench::AppServer {
  std::vector<ai::Chat> sent;
  bool recording = false;
  // Cleared by a failed request and not set again. The constructor carries on after a failure, so
  // a benchmark has to look at this before it measures.
  bool ok = true;
  std::string anna, note;

  Stores() : AppServer("ai") {
    a->AI->Limits().Off();
    auto& out = *a->AI->Out;
    out.MockAllowed = true;
    out.Mock->Delay = Duration::zero();
    // Placed at the front to see a request before another builder answers it. It returns no reply
    // of its own, which leaves the answer to the builders behind it.
    out.Mock->Builders.insert(out.Mock->Builders.begin(), [this](const ai::Chat& c) -> std::optional<std::string> {
      if (recording) sent.push_back(c);
      return std::nullopt;
    });
    // The answer's id goes into the model's request below, so the provider has to be created
    // first.
    std::string provider = member(send("POST", "/api/v1/ai_providers",
                                       R"({"ai_provider":{"name":"Mock","kind":"mock","api_key":"sk-bench"}})"),
                                  "id");
    member(send("POST", "/api/v1/ai_models",
                R"({"ai_model":{"ai_provider_id":")" + provider + R"(","identifier":"mock-echo","is_default":true}})"),
           "id");
    for (const char* task : {"note_insights", "person_briefings"})
      send("PATCH", std::string("/api/v1/ai_tasks/") + task, R"({"ai_task":{"enabled":true}})");
    // This id is kept for the fact below and for the briefings. Both people's names occur in the
    // note's text.
    anna = member(send("POST", "/api/v1/people", R"({"person":{"name":"Anna Berg"}})"), "id");
    member(send("POST", "/api/v1/people", R"({"person":{"name":"Tom Hale"}})"), "id");
    member(send("POST", "/api/v1/facts",
                R"({"fact":{"person_id":")" + anna + R"(","label":"Tea","text":"Green, no sugar"}})"),
           "id");
    // A meeting note of 40 sentences, about 400 words.
    std::string body;
    // Four sentences a paragraph, ten times over, with the phase running from 1 to 10. The text is
    // put into the JSON as it stands, so it must hold no double quotes or backslashes.
    for (int i = 0; i < 10; ++i)
      body += fmt::format(
          "<p>Anna Berg will send the budget for phase {0} by Friday. Tom Hale asked whether the roof can wait until "
          "spring. We agreed to meet the builder on site next Tuesday at nine. Anna Berg moves to Lisbon in May and "
          "keeps the project going from there.</p>",
          i + 1);
    note = member(send("POST", "/api/v1/notes", R"({"note":{"body_html":")" + body + R"("}})"), "id");
  }

  api::testing::Recorder send(const std::string& method, const std::string& target, const std::string& body) {
    auto r = api::testing::MakeRequest(method, target, body, body.empty() ? "" : "application/json");
    // The handler is called without a socket, so the host and the peer's address have to be filled
    // in by hand. The host agrees with the origin that AppServer configures.
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.ctx = Context::Background();
    r.header.Set("Authorization", "Bearer " + token);
    api::testing::Recorder w;
    a->handler(w, r);
    if (w.status >= 300) {
      std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), target.c_str(), w.status, w.body.c_str());
      ok = false;
    }
    return w;
  }
  // The first string member `name` of an answer.
  static std::string member(const api::testing::Recorder& w, const std::string& name) {
    // The opening quote is part of the key, so looking for `id` passes over `person_id`. From
    // `{"id":"abc"}` this returns abc, and without a match an empty string. The value ends at the
    // next quote, which suits ids but not text with escaped quotes.
    std::string key = "\"" + name + "\":\"";
    auto at = w.body.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return w.body.substr(at, w.body.find('"', at) - at);
  }

  // One job against the requests it sent, sent again alone; `before` runs
  // untimed ahead of each job.
  template <class Before, class Job>
  void measure(benchmark::State& state, Before before, Job job) {
    std::chrono::nanoseconds jobs{}, bare{};
    std::size_t calls = 0;
    for (auto _ : state) {
      before();
      // Emptied after `before`, so that the list holds this job's requests and no others.
      sent.clear();
      recording = true;
      auto t0 = std::chrono::steady_clock::now();
      // Leaves before any counter is set, so a failed job reports an error and no figures.
      if (!job()) return state.SkipWithError("the job failed");
      auto t1 = std::chrono::steady_clock::now();
      // This must come before the replay. The recording builder would otherwise append to `sent`
      // while the loop below walks it, which invalidates the loop's iterators.
      recording = false;
      for (const auto& c : sent) {
        auto r = a->AI->Out->Chat(Context(), "mock", "", "", c);
        benchmark::DoNotOptimize(r);
      }
      auto t2 = std::chrono::steady_clock::now();
      jobs += t1 - t0;
      bare += t2 - t1;
      calls += sent.size();
    }
    double n = double(state.iterations());
    // Requests per job on average: 200 iterations that sent 400 requests give 2.
    state.counters["calls"] = double(calls) / n;
    state.counters["job_us"] = std::chrono::duration<double, std::micro>(jobs).count() / n;
    state.counters["call_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
    state.counters["overhead_us"] = std::chrono::duration<double, std::micro>(jobs - bare).count() / n;
    state.counters["ratio"] = double(jobs.count()) / double(std::max<std::int64_t>(bare.count(), 1));
  }
};

// The reading asks for the insights and, the note being long, a summary.
void BM_ReadingJob(benchmark::State& state) {
  Stores s;
  if (!s.ok) return state.SkipWithError("setting up the stores failed");
  s.measure(state, [] {}, [&] { return bool(s.a->AI->readInsights(Context(), s.note, 0, true)); });
  auto w = s.send("GET", "/api/v1/notes/" + s.note + "/analysis", "");
  // The brace after the bracket asks for at least one stored insight, as an empty list would read
  // `[]`.
  if (w.body.find("\"insights\":[{") == std::string::npos) state.SkipWithError(("no insights stored: " + w.body).c_str());
}
BENCHMARK(BM_ReadingJob)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Each iteration asks for a briefing (not timed) and times its job.
void BM_BriefingJob(benchmark::State& state) {
  Stores s;
  if (!s.ok) return state.SkipWithError("setting up the stores failed");
  // The briefing draws on the person's insights, so the note is read once beforehand. Recording is
  // still off, so these requests are not kept.
  if (!s.a->AI->readInsights(Context(), s.note, 0, true)) return state.SkipWithError("the note was not read");
  // Shared by the two lambdas: the untimed one sets it and the timed one uses it. After the loop
  // it names the last briefing, whose status is then checked.
  std::string id;
  s.measure(
      state,
      [&] {
        id = Stores::member(s.send("POST", "/api/v1/briefings", R"({"briefing":{"person_id":")" + s.anna + R"("}})"),
                            "id");
      },
      [&] { return !id.empty() && bool(s.a->AI->prepareBriefing(Context(), id)); });
  auto w = s.send("GET", "/api/v1/briefings/" + id, "");
  if (w.body.find("\"status\":\"ready\"") == std::string::npos)
    state.SkipWithError(("the briefing is not ready: " + w.body).c_str());
}
BENCHMARK(BM_BriefingJob)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
