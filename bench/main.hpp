// Google Benchmark's own main, for the benches that may do a step of their
// own instead (write out their data, print their titles).
#pragma once

#include <benchmark/benchmark.h>

namespace velmo::bench {

inline int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmo::bench
