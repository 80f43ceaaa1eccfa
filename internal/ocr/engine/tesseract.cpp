// The OCR engine over Tesseract, run only in the worker process: three
// passes over a prepared image, merged, with stray symbols trimmed at the
// ends of lines.
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <fstream>
#include <sstream>

#include "base/time.hpp"
#include "ocr/ocr.hpp"
#include "wasmmem/wasmmem.hpp"

namespace velmo::ocr {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(60);
constexpr const char* kModelPath = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";

}  // namespace

// Does its work once per engine, however many calls come, and leaves the outcome in err_ and
// cacheErr_ for read and Compile to look at. Close spends the same once flag, so an engine closed
// before its first use never loads a model. A cache failure is kept apart from err_, since read
// goes on without the cache.
void Engine::start() {
  std::call_once(once_, [&] {
    if (!CacheDir.empty()) {
      auto c = wasmmem::OpenCache(CacheDir, "tesseract-5");
      if (!c) cacheErr_ = c.error();
    }
    if (Model.empty()) {
      std::ifstream f(kModelPath, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      Model = ss.str();
      if (!f || Model.empty()) err_ = Errorf("reading {}: the English model is missing", kModelPath);
    }
  });
}

// Starts the engine ahead of the first read and, unlike read, also reports a cache failure. Two
// errors become one text on two lines that still wraps both.
Status Engine::Compile() {
  start();
  std::vector<Error> errs;
  if (err_) errs.push_back(Errorf("ocr: starting Tesseract: {}", *err_));
  if (cacheErr_) errs.push_back(*cacheErr_);
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(Error::Wrapping(errs[0].Text() + "\n" + errs[1].Text(), errs));
}

Status Engine::Close(const Context&) {
  std::call_once(once_, [&] { err_ = Error::New("ocr: the engine is closed"); });
  return {};
}

velmo::Result<std::string> Engine::Text(const Context& ctx, const images::RGBA& img) {
  // Takes the lock and calls the private read, because Read would lock mu_ a second time. The
  // resolution follows the scale: an f of 2 turns 96 into 192.
  std::lock_guard lock(mu_);
  auto [grey, f] = Prepare(img);
  auto r = TRY(read(ctx, grey, int(96 * f)));
  return r.Text(40);
}

velmo::Result<Result> Engine::Read(const Context& ctx, const Gray& img, int resolution) {
  std::lock_guard lock(mu_);
  return read(ctx, img, resolution);
}

namespace {

struct Cancel {
  const Context* ctx;
};
bool cancelled(void* p, int) { return static_cast<Cancel*>(p)->ctx->Done(); }

}  // namespace

velmo::Result<Result> Engine::read(const Context& caller, const Gray& imgIn, int resolution) {
  start();
  if (err_) return Fail(Errorf("ocr: starting Tesseract: {}", *err_));
  auto timeout = Timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(Timeout)
                                     : std::chrono::nanoseconds(kDefaultTimeout);
  auto [ctx, cancel] = WithTimeout(caller, timeout);
  struct CancelAtEnd {
    velmo::Cancel c;
    ~CancelAtEnd() { c(); }
  } atEnd{cancel};
  // When the inner context is done and the caller's is not, this read's own limit ran out, so the
  // error becomes ErrReadTimeout with the limit; a cancel by the caller keeps the error given.
  auto fail = [&](Error e) -> velmo::Result<Result> {
    if (ctx.Done() && !caller.Done()) return Fail(Errorf("{}: over {}", ErrReadTimeout(), FormatDuration(timeout)));
    return Fail(std::move(e));
  };

  // Flatten and SetImage below take rows that are exactly Width() bytes apart, which Compact
  // provides.
  Gray img = Compact(imgIn);
  Gray inv = img;
  for (auto& v : inv.pix) v = std::uint8_t(255 - v);
  Gray flat = Flatten(img, 15), flatInv = Flatten(inv, 15);
  if (flat.Width() <= 0 || flat.Height() <= 0) return fail(ErrUnreadable());

  omp_set_num_threads(1);
  tesseract::TessBaseAPI api;
  if (api.Init(Model.data(), int(Model.size()), "eng", tesseract::OEM_DEFAULT, nullptr, 0, nullptr, nullptr, false, nullptr) != 0)
    return Fail("ocr: the model can't be loaded");
  api.SetVariable("debug_file", "/dev/null");
  // The order counts: the first pass reads the page layout and is the base of the merge, the
  // sparse passes fill its gaps, and the inverted picture brings out light text on dark ground.
  struct Pass {
    const Gray* img;
    tesseract::PageSegMode mode;
  } passes[] = {{&flat, tesseract::PSM_AUTO}, {&flat, tesseract::PSM_SPARSE_TEXT}, {&flatInv, tesseract::PSM_SPARSE_TEXT}};
  std::vector<Result> results;
  Cancel cc{&ctx};
  for (const auto& p : passes) {
    api.SetPageSegMode(p.mode);
    api.SetImage(p.img->pix.data(), p.img->Width(), p.img->Height(), 1, p.img->Width());
    api.SetSourceResolution(std::max(resolution, 1));
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = cancelled;
    monitor.cancel_this = &cc;
    if (api.Recognize(&monitor) != 0 || ctx.Done()) {
      if (auto e = ctx.Err()) return fail(*e);
      return fail(ErrUnreadable());
    }
    std::unique_ptr<char[]> tsv(api.GetTSVText(0));
    if (!tsv) return fail(ErrUnreadable());
    Result r;
    r.Words = ParseTSV(tsv.get());
    results.push_back(std::move(r));
    api.Clear();
  }
  int h = TypicalHeight(results[0].Words);
  Result merged = Merge(results[0], results[1], h);
  // The base now holds the second pass's additions too, so a word that both sparse passes find in
  // the same place is added once.
  merged = Merge(merged, results[2], h);
  return TrimSymbols(std::move(merged));
}

}  // namespace velmo::ocr
