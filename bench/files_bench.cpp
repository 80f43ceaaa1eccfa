// The server's image, PDF and OCR work on inputs that bench/files_compare
// makes: VELMO_BENCH_JPEG (a 24-megapixel photo), VELMO_BENCH_PDF and
// VELMO_BENCH_PAGE (a scanned page as PNG). Each benchmark is skipped when
// its input is not given.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "images/images.hpp"
#include "ocr/ocr.hpp"
#include "pdfthumb/engine.hpp"
#include "pdfthumb/extract.hpp"

namespace {

using namespace velmo;

const char* input(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Decode once, turn upright, and write the base variants, as a stored
// image does.
void BM_Variants(benchmark::State& state) {
  const char* path = input("VELMO_BENCH_JPEG");
  if (!path) return state.SkipWithError("VELMO_BENCH_JPEG not set");
  for (auto _ : state) {
    std::FILE* f = std::fopen(path, "rb");
    auto img = images::Decode(f, "jpeg");
    if (!img) return state.SkipWithError("decode failed");
    *img = images::Orient(std::move(*img), images::JPEGOrientation(f));
    std::fclose(f);
    // As the server does: the variants side by side, one thread each.
    auto square = [&](int s) {
      int side = std::min(img->width, img->height);
      return images::EncodeWebP(images::Resize(*img, (img->width - side) / 2, (img->height - side) / 2, side, side, s, s));
    };
    auto preview = [&] {
      double scale = std::min({1.0, 1024.0 / img->width, 768.0 / img->height});
      return images::EncodeWebP(images::Resize(*img, 0, 0, img->width, img->height, std::max(1, int(std::round(img->width * scale))),
                                               std::max(1, int(std::round(img->height * scale)))));
    };
    auto a = std::async(std::launch::async, square, 128), b = std::async(std::launch::async, square, 256);
    auto c = std::async(std::launch::async, preview);
    benchmark::DoNotOptimize(a.get());
    benchmark::DoNotOptimize(b.get());
    benchmark::DoNotOptimize(c.get());
  }
}
BENCHMARK(BM_Variants)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FirstPage(benchmark::State& state) {
  const char* path = input("VELMO_BENCH_PDF");
  if (!path) return state.SkipWithError("VELMO_BENCH_PDF not set");
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pdf = ss.str();
  for (auto _ : state) {
    auto inst = pdfthumb::NewInstance(pdfthumb::kMemoryCap);
    pdfthumb::Size size;
    auto jpeg = pdfthumb::FirstPage(**inst, pdf, size);
    if (!jpeg) return state.SkipWithError(jpeg.error().Text().c_str());
  }
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_OCRPage(benchmark::State& state) {
  const char* path = input("VELMO_BENCH_PAGE");
  if (!path) return state.SkipWithError("VELMO_BENCH_PAGE not set");
  std::FILE* f = std::fopen(path, "rb");
  auto img = images::Decode(f, "png");
  std::fclose(f);
  if (!img) return state.SkipWithError("decode failed");
  ocr::Engine engine;
  for (auto _ : state) {
    auto text = engine.Text({}, *img);
    if (!text) return state.SkipWithError(text.error().Text().c_str());
  }
}
BENCHMARK(BM_OCRPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
