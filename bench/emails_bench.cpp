// The e-mail reader over a folder of messages (EMAILS_BENCH_DIR), and, when
// built with GMime, GMime's parser over the same messages doing the same
// work: the headers the reader reads, every part's decoded content and each
// text part in UTF-8. bench/emails_compare runs both, interleaved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "emails/emails.hpp"

#ifdef VELMO_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

// Times whole passes over one set of messages held in memory, so disk reads stay out of the
// measurement. The set is loaded on first use and shared by the benchmarks, which call this before
// their timed loops and skip with an error when it is empty. One iteration parses every message
// once, so a reported time is for the folder and not for a single mail.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> files = velmo::bench::ReadCorpus("EMAILS_BENCH_DIR");
  return files;
}

void BM_Parse(benchmark::State& state) {
  const auto& files = corpus();
  if (files.empty()) return state.SkipWithError("EMAILS_BENCH_DIR names no messages");
  for (auto _ : state) {
    for (const auto& f : files) {
      // The result is also destroyed inside the loop, so freeing it is part of the time, as the
      // unrefs are for GMime.
      auto m = velmo::emails::Parse(f);
      benchmark::DoNotOptimize(m);
    }
  }
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

#ifdef VELMO_BENCH_GMIME
// Called for each object in the message tree; containers such as multiparts are not GMimePart and
// fall out at the first test. Text parts return early so that their content is not decoded twice.
void gmimePart(GMimeObject*, GMimeObject* part, gpointer) {
  if (!GMIME_IS_PART(part)) return;
  if (GMIME_IS_TEXT_PART(part)) {
    // The converted text is a new string that the caller owns.
    g_free(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
    return;
  }
  if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part))) {
    GMimeStream* mem = g_mime_stream_mem_new();
    // Writing the wrapper out is what undoes the transfer encoding. The wrapper belongs to the
    // part, so only the stream is released.
    g_mime_data_wrapper_write_to_stream(w, mem);
    g_object_unref(mem);
  }
}

void BM_GMime(benchmark::State& state) {
  const auto& files = corpus();
  if (files.empty()) return state.SkipWithError("EMAILS_BENCH_DIR names no messages");
  g_mime_init();
  for (auto _ : state) {
    for (const auto& f : files) {
      GMimeStream* in = g_mime_stream_mem_new_with_buffer(f.data(), f.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(in);
      GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
      if (m != nullptr) {
        benchmark::DoNotOptimize(g_mime_message_get_subject(m));
        benchmark::DoNotOptimize(g_mime_message_get_date(m));
        // These lists belong to the message and are not released here.
        for (auto* list : {g_mime_message_get_from(m), g_mime_message_get_to(m), g_mime_message_get_cc(m)}) {
          for (int i = 0; i < internet_address_list_length(list); ++i) {
            benchmark::DoNotOptimize(internet_address_get_name(internet_address_list_get_address(list, i)));
          }
        }
        g_mime_message_foreach(m, gmimePart, nullptr);
        g_object_unref(m);
      }
      g_object_unref(parser);
      g_object_unref(in);
    }
  }
}
BENCHMARK(BM_GMime)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
