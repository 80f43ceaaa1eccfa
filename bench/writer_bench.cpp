// The single writer under hostile input. Each row is the latency of another
// client's small task create while a hostile request runs on other threads,
// against the same create with nothing else running, in interleaved rounds
// of one process (the whole server in process, through its root chain):
//
//   TaskDescription  a 3.6 MB task description of nested, styled formatting
//                    that sanitises to under 1 MB, saved
//   SixteenBodies    sixteen 3.6 MB note bodies (<br> 900,000 times) at
//                    once, whose parses each take up to 256 MiB; also the
//                    memory the process held at its peak meanwhile and
//                    right after the last answer, above what it held before,
//                    against the budget of all parses together
//   SixteenTaskBodies  the same as task descriptions
//   Email100k        an e-mail with 100,000 recipients, imported
//
// The creates run one after another alone for as long as they then run
// under the load (the first round: 2 s). alone_ms and loaded_ms are the
// median creates, alone_p95_ms and loaded_p95_ms the 95th percentiles,
// worst_ms the slowest under the load; ratio is loaded_ms / alone_ms and
// p95_ratio loaded_p95_ms / alone_p95_ms; peak_MB is what the process held
// at most during the load above what it held before, after_MB what it held
// 1.5 s after the load was answered (the heap is trimmed a second after a
// burst's last parse), and budget_MB the parses' budget. Each figure
// is the median of three rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/recorder_test.hpp"
#include "bench_app.hpp"
#include "notebody/notebody.hpp"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

struct Server : bench::AppServer {
  Server() : AppServer("writer") {}

  int post(const std::string& target, std::string body, const std::string& type = "application/json") {
    auto r = api::testing::MakeRequest("POST", target, std::move(body), type);
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.header.Set("Authorization", "Bearer " + token);
    api::testing::Recorder w;
    a->handler(w, r);
    return w.status;
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

std::atomic<int> created{0};
// The first answer that was not the one expected.
std::atomic<int> unexpected{0};

bool expect(int status, std::initializer_list<int> wanted) {
  if (std::find(wanted.begin(), wanted.end(), status) != wanted.end()) return true;
  int none = 0;
  unexpected.compare_exchange_strong(none, status);
  return false;
}

// One small create's milliseconds; 0 when it was not answered 201.
double create(Server& s) {
  auto t0 = Clock::now();
  int status = s.post("/api/v1/tasks", "{\"title\":\"meanwhile " + std::to_string(created++) + "\"}");
  return expect(status, {201}) ? ms(Clock::now() - t0) : 0;
}

struct Round {
  std::vector<double> alone, loaded;
  Clock::duration took{};  // of the loaded creates
  long peakMB = 0, afterMB = 0;
  bool failed = false;
};

// Creates one after another alone for `alone`, then for as long as
// `threads` threads each run `load` once (the creates start once every
// load has).
Round round(Server& s, int threads, Clock::duration alone, const std::function<bool()>& load) {
  Round r;
  for (auto end = Clock::now() + alone; Clock::now() < end;) r.alone.push_back(create(s));
  long before = bench::StatusKB("VmRSS:");
  bench::ResetPeak();
  std::atomic<int> started{0}, running{threads};
  std::atomic<bool> ok{true};
  std::vector<std::jthread> loads;
  for (int t = 0; t < threads; ++t)
    loads.emplace_back([&] {
      ++started;
      if (!load()) ok = false;
      --running;
    });
  while (started < threads) std::this_thread::yield();
  auto t0 = Clock::now();
  while (running > 0) r.loaded.push_back(create(s));
  r.took = Clock::now() - t0;
  loads.clear();
  r.peakMB = std::max(0L, bench::StatusKB("VmHWM:") - before) / 1024;
  // What the burst left once the heap was trimmed, a second after its last parse.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  r.afterMB = std::max(0L, bench::StatusKB("VmRSS:") - before) / 1024;
  r.failed = !ok || std::count(r.alone.begin(), r.alone.end(), 0.0) > 0 ||
             std::count(r.loaded.begin(), r.loaded.end(), 0.0) > 0;
  return r;
}

void run(benchmark::State& state, int threads, const std::function<bool(Server&)>& load) {
  Server s;
  for (auto _ : state) {
    std::vector<double> alone, aloneP95, loaded, loadedP95, worst, ratio, p95Ratio, peak, after;
    Clock::duration previous = std::chrono::seconds(2);
    for (int i = 0; i < 3; ++i) {
      Round r = round(s, threads, previous, [&] { return load(s); });
      if (r.failed) {
        state.SkipWithError(("a request was answered " + std::to_string(unexpected.load())).c_str());
        return;
      }
      previous = r.took;
      alone.push_back(median(r.alone));
      aloneP95.push_back(percentile(r.alone, 0.95));
      loaded.push_back(median(r.loaded));
      loadedP95.push_back(percentile(r.loaded, 0.95));
      worst.push_back(*std::max_element(r.loaded.begin(), r.loaded.end()));
      ratio.push_back(loaded.back() / alone.back());
      p95Ratio.push_back(loadedP95.back() / aloneP95.back());
      peak.push_back(double(r.peakMB));
      after.push_back(double(r.afterMB));
    }
    state.counters["alone_ms"] = median(alone);
    state.counters["loaded_ms"] = median(loaded);
    state.counters["ratio"] = median(ratio);
    state.counters["alone_p95_ms"] = median(aloneP95);
    state.counters["loaded_p95_ms"] = median(loadedP95);
    state.counters["p95_ratio"] = median(p95Ratio);
    state.counters["worst_ms"] = median(worst);
    state.counters["peak_MB"] = median(peak);
    state.counters["after_MB"] = median(after);
    state.counters["budget_MB"] = double(notebody::Admissions::Process().Total() >> 20);
  }
}

// Nested formatting with styles and unknown elements: 3.6 MB that the
// sanitiser keeps as about 0.9 MB of nested b, i and em.
std::string styledDescription() {
  const std::string piece =
      "<b style=\\\"color:#123456;font-family:Arial\\\"><i id=\\\"x\\\" data-a=\\\"1\\\"><u><font face=\\\"Arial\\\">"
      "<em style=\\\"margin:0\\\">quarterly report</em></font></u></i></b>";
  std::string html;
  while (html.size() + piece.size() < 3'600'000) html += piece;
  return "{\"title\":\"Styled\",\"description_html\":\"" + html + "\"}";
}

// A line break 900,000 times: 3.6 MB of elements four bytes apart, whose
// tree takes most of a parse's largest budget and whose output is too long
// to keep.
std::string breaks(const std::string& field) {
  std::string html;
  for (int i = 0; i < 900'000; ++i) html += "<br>";
  return "{\"title\":\"Dense\",\"" + field + "\":\"" + html + "\"}";
}

// An .eml with 100,000 recipients, sent as the upload form.
std::string emailForm() {
  std::string to;
  for (int i = 0; i < 100'000; ++i) to += (i ? ",\r\n " : "") + ("person" + std::to_string(i) + "@example.org");
  std::string eml = "From: Ann <ann@example.org>\r\nTo: " + to +
                    "\r\nSubject: Everyone\r\nMessage-ID: <" + std::to_string(Clock::now().time_since_epoch().count()) +
                    "@example.org>\r\nDate: Tue, 9 Mar 2027 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\nHello all.\r\n";
  return "--XyZbound\r\nContent-Disposition: form-data; name=\"file\"; filename=\"all.eml\"\r\n"
         "Content-Type: message/rfc822\r\n\r\n" +
         eml + "\r\n--XyZbound--\r\n";
}

void BM_TaskDescription(benchmark::State& state) {
  const std::string body = styledDescription();
  run(state, 1, [&](Server& s) { return expect(s.post("/api/v1/tasks", body), {201}); });
}
BENCHMARK(BM_TaskDescription)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixteenBodies(benchmark::State& state) {
  const std::string body = breaks("body_html");
  run(state, 16, [&](Server& s) { return expect(s.post("/api/v1/notes", body), {422, 503}); });
}
BENCHMARK(BM_SixteenBodies)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixteenTaskBodies(benchmark::State& state) {
  const std::string body = breaks("description_html");
  run(state, 16, [&](Server& s) { return expect(s.post("/api/v1/tasks", body), {422, 503}); });
}
BENCHMARK(BM_SixteenTaskBodies)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Email100k(benchmark::State& state) {
  run(state, 1, [&](Server& s) {
    // A new Message-ID each time, so that every import writes.
    return expect(s.post("/api/v1/email_imports", emailForm(), "multipart/form-data; boundary=XyZbound"), {201});
  });
}
BENCHMARK(BM_Email100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
