// The calendar's reader and expansion over a folder of .ics files
// (CALENDAR_BENCH_DIR): each file read as a feed and its events expanded
// over one year from CALENDAR_BENCH_FROM (YYYY-MM-DD, 2025-01-01 by default).
// bench/calendar_compare runs it beside ical.js and python3-dateutil on the
// same files, interleaved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "calendar/internal.hpp"

namespace {

using namespace velmo;
using namespace velmo::calendar;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> files = velmo::bench::ReadCorpus("CALENDAR_BENCH_DIR");
  return files;
}

Time firstDay() {
  const char* s = std::getenv("CALENDAR_BENCH_FROM");
  auto d = parseDate(s ? s : "2025-01-01");
  return d ? Time(*d) : Time(*parseDate("2025-01-01"));
}

void BM_ReadAndExpand(benchmark::State& state) {
  const auto& files = corpus();
  if (files.empty()) return state.SkipWithError("CALENDAR_BENCH_DIR names no files");
  const Time from = firstDay();
  const Time last = Time(std::chrono::sys_days(std::chrono::floor<std::chrono::days>(from)) + std::chrono::days(364));
  std::int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& f : files) {
      auto feed = parseFeed(f, from);
      if (!feed) continue;
      std::vector<FeedEvent> events;
      events.reserve(feed->events.size());
      for (auto& e : feed->events) events.push_back({"feed", std::move(e)});
      work w{kReadWork};
      auto occ = expand(Context::Background(), events, from, Zone::UTC(), last, w);
      if (occ) found += std::int64_t(occ->size());
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["occurrences"] = double(found);
}
BENCHMARK(BM_ReadAndExpand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
