// Sanitising a note body of 1 MiB, and its conversions; and saving a note
// of that body through the API, the whole server in process through its
// root chain (the note created, its search row written, its answer
// rendered). NOTEBODY_BENCH_INPUT names a file to sanitise instead of the
// built-in body (bench/notebody_compare passes the input it also gives to
// sanitize-html and DOMPurify).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "api/recorder_test.hpp"
#include "bench_app.hpp"
#include "main.hpp"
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

// The body as a JSON string.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// POST /api/v1/notes with the body, a new note each time, answered 201.
// The tags the body names exist; the first save after the start counts.
void BM_ApiSave1MiB(benchmark::State& state) {
  const std::string in = body();
  velmo::bench::AppServer s("notebody");
  (void)s.db->Write(velmo::Context(), [&](velmo::db::Tx& tx) -> velmo::Status {
    std::size_t at = 0;
    for (int n = 0; (at = in.find("tag-id=\"", at)) != std::string::npos; ++n) {
      std::string id = in.substr(at + 8, 26);
      at += 8;
      TRY(tx.Exec("INSERT OR IGNORE INTO tags (id, name, name_key, created_at, updated_at) VALUES (?, ?, ?, 0, 0)",
                  id, "tag" + std::to_string(n), "tag" + std::to_string(n)));
    }
    return {};
  });
  const std::string request = "{\"title\":\"Garden\",\"body_html\":" + jsonString(in) + "}";
  for (auto _ : state) {
    auto r = velmo::api::testing::MakeRequest("POST", "/api/v1/notes", request);
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.header.Set("Authorization", "Bearer " + s.token);
    velmo::api::testing::Recorder w;
    s.a->handler(w, r);
    if (w.status != 201) {
      state.SkipWithError(("answered " + std::to_string(w.status)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ApiSave1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  return velmo::bench::RunBenchmarks(argc, argv);
}
