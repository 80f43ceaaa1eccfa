// The worker's side of the PDF engine: the hidden command "pdf-worker" of
// the engines' helper program reads one request, runs its kind of work on a
// fresh MuPDF instance under the memory cap and writes one reply (wire.hpp).
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>

#include "images/images.hpp"
#include "pdfthumb/engine.hpp"
#include "pdfthumb/extract.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "pdfthumb/wire.hpp"
#include "wasmmem/wasmmem.hpp"

namespace velmo::pdfthumb {

namespace {

using namespace wire;

// The reply is the width, the height and then the JPEG bytes up to the end, with no length before
// them.
Result<std::string> renderWork(Instance& inst, std::string_view pdf) {
  Size size;
  auto jpeg = TRY(FirstPage(inst, pdf, size));
  std::string s;
  putU32(s, std::uint32_t(size.Width));
  putU32(s, std::uint32_t(size.Height));
  return s + jpeg;
}

// The request is the two limits followed by the PDF itself. A failed extraction still returns a
// normal reply: the text record, then a status byte and the message, so whatever was gathered
// before the failure, such as the page count, reaches the server.
Result<std::string> extractWork(Instance& inst, std::string_view req) {
  Reader r{req};
  int maxPages = int(r.U32()), maxChars = int(r.U32());
  if (r.bad) return Fail("pdfthumb: bad extract request");
  Text t;
  Status st = ExtractFrom(inst, r.s, maxPages, maxChars, t);
  std::string s = encodeText(t);
  s += st ? char(0) : statusOf(st.error());
  putStr(s, st ? std::string_view() : std::string_view(st.error().Text()));
  return s;
}

// Statics inside functions are built on first use, so RegisterWork works even when called from
// another file's static initializer. registry() does no locking of its own; callers take this
// mutex first.
std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Work, std::less<>>& registry() {
  static std::map<std::string, Work, std::less<>> m{{"render", renderWork}, {"extract", extractWork}};
  return m;
}

}  // namespace

// Every failure to open, count or draw becomes ErrUnrenderable, and size is set only once there is
// an image.
Result<std::string> FirstPage(Instance& inst, std::string_view pdf, Size& size) {
  auto doc = inst.Open(pdf);
  if (!doc) return Fail(Errorf("{}: {}", ErrUnrenderable(), doc.error()));
  auto pages = (*doc)->PageCount();
  if (!pages || *pages < 1)
    return Fail(Errorf("{}: no pages ({})", ErrUnrenderable(), pages ? std::string("<nil>") : pages.error().Text()));
  auto img = (*doc)->RenderPage(0, 480, 1440);
  if (!img) return Fail(Errorf("{}: {}", ErrUnrenderable(), img.error()));
  if (img->Empty()) return Fail(Errorf("{}: an empty page", ErrUnrenderable()));
  size = Size{img->width, img->height};
  return images::EncodeJPEG(*img, 80);
}

// A kind registered again replaces the earlier work, the built-in ones included.
void RegisterWork(std::string kind, Work work) {
  std::lock_guard lock(registryMu());
  registry()[std::move(kind)] = std::move(work);
}

int WorkerMain(const Context&, std::span<const std::string> args, std::istream& in, std::ostream& out) {
  wasmmem::DieWithParent();
  if (!args.empty()) {
    std::cerr << "pdf-worker: unknown option " << args[0] << "\n";
    return 2;
  }
  // The exit code tells only whether the reply could be written. A failed request still exits with
  // 0 and carries its failure in the status byte.
  auto reply = [&](char status, std::string_view body) {
    out << kMagic << status << body;
    out.flush();
    return out ? 0 : 1;
  };
  // The limit is set before the input is read, so the request's own bytes fall under it. Status 2
  // marks what fails before the work starts.
  if (auto st = wasmmem::LimitMemory(kMemoryCap); !st) return reply(2, st.error().Text());
  std::string req((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader r{req};
  if (!std::string_view(req).starts_with(kMagic)) return reply(2, "pdfthumb: not a PDF engine request");
  r.s.remove_prefix(kMagic.size());
  std::string kind = r.Str();
  if (r.bad) return reply(2, "pdfthumb: not a PDF engine request");
  // Copied under the lock and run after it is released, so a long piece of work doesn't block the
  // registry.
  Work work;
  {
    std::lock_guard lock(registryMu());
    auto it = registry().find(kind);
    if (it == registry().end()) return reply(2, "pdfthumb: no such work: " + kind);
    work = it->second;
  }
  auto inst = NewInstance(kMemoryCap);
  if (!inst) return reply(2, Errorf("pdfthumb: starting PDFium: {}", inst.error()).Text());
  try {
    // r.s is a view into req, which therefore has to live until the work is done.
    auto res = work(**inst, r.s);
    if (!res) return reply(statusOf(res.error()), res.error().Text());
    return reply(0, *res);
  } catch (const std::exception& e) {
    return reply(3, Errorf("{}: {}", ErrPanicked(), e.what()).Text());
  }
}

}  // namespace velmo::pdfthumb
