// One note reading's work after the model answered: the reply parsed, its
// insights grounded against a 5,000-word note with 50 candidates and
// stored in one write transaction. The anchor is parsing the reply alone;
// each iteration runs one of each, interleaved, and the counters give both
// and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ai/reading.hpp"
#include "bench_db.hpp"
#include "insights/store.hpp"

namespace velmo {
namespace {

constexpr const char* kNote = "01nnnnnnnnnnnnnnnnnnnnnnnn";

struct Reading {
  std::string text, reply;
  insights::Candidates candidates;
};

// 500 sentences of ten words, one in ten with an insight quoting it and
// naming one of 50 people.
Reading reading(db::DB& d) {
  Reading r;
  std::string entries;
  auto st = d.Write(Context::Background(), [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO notes (id, title, edited_at, created_at, updated_at) VALUES (?, 'Bench', 0, 0, 0)", kNote));
    for (int p = 1; p <= 50; ++p) {
      std::string id = fmt::format("01p{:023}", p), name = fmt::format("Person{:02} Bench", p);
      TRY(tx.Exec("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES (?, ?, ?, 0, 0)", id, name, name));
      r.candidates.Add({.Key = fmt::format("P{}", p), .Type = "person", .ID = id, .Name = name, .By = "full_name",
                        .Line = name});
    }
    return {};
  });
  if (!st) std::abort();
  for (int s = 1; s <= 500; ++s) {
    int p = (s % 50) + 1;
    std::string sentence = fmt::format("Person{:02} will send the report number {} to the team soon", p, s);
    r.text += sentence + ". ";
    if (s % 10 == 0) {
      if (!entries.empty()) entries += ",";
      entries += fmt::format(
          R"({{"n":{},"insights":[{{"text":"Report {} is due","quote":"{}","kind":"they_owe","about":["P{}"],)"
          R"("names":[],"same_task":"","open":true,"event_on":"","event_until":"","check_on":"","lifespan":"fades"}}]}})",
          s, s, sentence, p);
    }
  }
  r.reply = R"({"sentences":[)" + entries + "]}";
  return r;
}

void BM_GroundAndStore(benchmark::State& state) {
  bench::BenchDB d("insights", "reading");
  auto r = reading(*d.db);
  auto sentences = insights::SplitSentences(r.text);
  std::chrono::nanoseconds parse{}, whole{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto parsed = ai::parseInsights(r.reply);
    benchmark::DoNotOptimize(parsed);
    auto t1 = std::chrono::steady_clock::now();
    auto again = ai::parseInsights(r.reply);
    auto checked = insights::Check(again->raws, r.candidates, sentences);
    auto st = d.db->Write(Context::Background(), [&](db::Tx& tx) {
      return insights::SaveInsights(tx, {.NoteID = kNote, .Digest = std::string(64, 'a'), .Model = "m",
                                         .Version = "insights-4", .Text = r.text, .Insights = std::move(checked)});
    });
    if (!st) std::abort();
    auto t2 = std::chrono::steady_clock::now();
    parse += t1 - t0;
    whole += t2 - t1;
  }
  double n = double(state.iterations());
  state.counters["reading_us"] = std::chrono::duration<double, std::micro>(whole).count() / n;
  state.counters["parse_us"] = std::chrono::duration<double, std::micro>(parse).count() / n;
  state.counters["ratio"] = double(whole.count()) / double(std::max<std::int64_t>(parse.count(), 1));
}
BENCHMARK(BM_GroundAndStore)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
}  // namespace velmo

BENCHMARK_MAIN();
