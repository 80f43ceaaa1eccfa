// Sanitising a note body of 1 MiB, and its conversions. NOTEBODY_BENCH_INPUT
// names a file to sanitise instead of the built-in body (bench/notebody_compare
// passes the input it also gives to sanitize-html and DOMPurify).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "notebody/notebody.hpp"

namespace {

std::string body() {
  if (const char* path = std::getenv("NOTEBODY_BENCH_INPUT")) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  const std::string chunk =
      "<h2>Meeting notes</h2><p>Talked with <velmo-mention person-id=\"01hqz3k5m7n9p1r3s5t7v9w1x3\">"
      "</velmo-mention> about the <strong>garden</strong> plan, see <a href=\"https://example.org/a?b=c\" "
      "onclick=\"steal()\">the sketch</a> &amp; notes.</p><ul class=\"checklist\"><li role=\"checkbox\" "
      "aria-checked=\"true\">order seeds</li><li role=\"checkbox\" aria-checked=\"false\">fix <em>fence</em>"
      "</li></ul><blockquote><p>Plant early, water late.</p></blockquote><pre><code class=\"language-sh\">"
      "ls -la &lt;dir&gt;</code></pre><script>alert(1)</script><table><tr><td>A</td><td>B</td></tr></table>"
      "<p style=\"color:red\">Done <velmo-tag tag-id=\"01hqz3k5m7n9p1r3s5t7v9w1x4\"></velmo-tag>.</p>\n";
  std::string s;
  while (s.size() + chunk.size() <= (1u << 20)) s += chunk;
  return s;
}

void BM_Sanitize1MiB(benchmark::State& state) {
  const std::string in = body();
  for (auto _ : state) benchmark::DoNotOptimize(velmo::notebody::Parse(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Sanitize1MiB)->Unit(benchmark::kMillisecond);

void BM_Markdown1MiB(benchmark::State& state) {
  const std::string in = velmo::notebody::Parse(body()).body;
  velmo::notebody::Names names;
  for (auto _ : state) benchmark::DoNotOptimize(velmo::notebody::Markdown(in, names));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Markdown1MiB)->Unit(benchmark::kMillisecond);

void BM_BodyText1MiB(benchmark::State& state) {
  const std::string in = velmo::notebody::Parse(body()).body;
  velmo::notebody::Names names;
  for (auto _ : state) benchmark::DoNotOptimize(velmo::notebody::BodyText(in, names));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_BodyText1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// NOTEBODY_BENCH_WRITE names a file to write the built-in body to, instead
// of running the benchmarks.
int main(int argc, char** argv) {
  if (const char* path = std::getenv("NOTEBODY_BENCH_WRITE")) {
    std::ofstream(path, std::ios::binary) << body();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
