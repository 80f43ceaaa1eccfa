// The server's image, PDF and OCR work on inputs that bench/files_compare
// makes: VELMO_BENCH_JPEG (a 24-megapixel photo), VELMO_BENCH_PDF and
// VELMO_BENCH_PAGE (a scanned page as PNG), with VELMO_BENCH_ENGINES the
// engines' helper program. Each benchmark is skipped when its input is not
// given.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "images/images.hpp"
#include "ocr/ocr.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "uploads/internal.hpp"

namespace {

using namespace velmo;

const char* input(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The variants a stored image gets, as the upload store makes them.
void BM_Variants(benchmark::State& state) {
  const char* path = input("VELMO_BENCH_JPEG");
  if (!path) return state.SkipWithError("VELMO_BENCH_JPEG not set");
  for (auto _ : state) {
    std::FILE* f = std::fopen(path, "rb");
    auto encoded = uploads::EncodeVariants(f, uploads::kBaseVariants);
    std::fclose(f);
    if (!encoded) return state.SkipWithError(encoded.error().Text().c_str());
    for (auto& webp : encoded->webp)
      if (!webp) return state.SkipWithError(webp.error().Text().c_str());
  }
}
BENCHMARK(BM_Variants)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The first page of a PDF as the server renders it: in a fresh worker
// process of the engines' helper program (VELMO_BENCH_ENGINES), as
// pdftoppm, its anchor, runs as a process.
void BM_FirstPage(benchmark::State& state) {
  const char* path = input("VELMO_BENCH_PDF");
  const char* engines = input("VELMO_BENCH_ENGINES");
  if (!path || !engines) return state.SkipWithError("VELMO_BENCH_PDF or VELMO_BENCH_ENGINES not set");
  pdfthumb::Renderer r;
  r.Command = [engines] { return std::vector<std::string>{engines, "pdf-worker"}; };
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream jpeg;
    auto size = r.Render({}, in, 0, jpeg);
    if (!size) return state.SkipWithError(size.error().Text().c_str());
  }
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// OCR of a page as the server reads it: prepared here, recognised in a
// fresh worker process, as the tesseract command, its anchor, runs.
void BM_OCRPage(benchmark::State& state) {
  const char* path = input("VELMO_BENCH_PAGE");
  const char* engines = input("VELMO_BENCH_ENGINES");
  if (!path || !engines) return state.SkipWithError("VELMO_BENCH_PAGE or VELMO_BENCH_ENGINES not set");
  std::FILE* f = std::fopen(path, "rb");
  auto img = images::Decode(f, "png");
  std::fclose(f);
  if (!img) return state.SkipWithError("decode failed");
  ocr::Worker w;
  w.Command = [engines](const Context& ctx) {
    auto args = ocr::WorkerArgs(ctx, {});
    args.insert(args.begin(), engines);
    return args;
  };
  for (auto _ : state) {
    auto text = w.Text({}, *img);
    if (!text) return state.SkipWithError(text.error().Text().c_str());
  }
}
BENCHMARK(BM_OCRPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
