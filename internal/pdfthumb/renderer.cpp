// The server side of the PDF engine and the worker process it starts.
//
// Request on the worker's standard input: "VPDF1", the kind's length (u32
// big-endian), the kind, then the kind's own bytes. Reply on its standard
// output: "VPDF1", a status byte (0 done, 1 the PDF can't be rendered, 2
// another failure, 3 a crash) and the reply's bytes or the failure's text.
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "base/version.hpp"
#include "images/images.hpp"
#include "pdfthumb/engine.hpp"
#include "pdfthumb/extract.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "wasmmem/wasmmem.hpp"

namespace velmo::pdfthumb {

const Error& ErrUnrenderable() {
  static const Error e = Error::New("pdfthumb: the PDF can't be rendered");
  return e;
}
const Error& ErrRenderTimeout() {
  static const Error e = Error::New("pdfthumb: the render took too long");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("pdfthumb: the renderer is closed");
  return e;
}
const Error& ErrPanicked() {
  static const Error e = Error::New("pdfthumb: PDFium panicked");
  return e;
}

namespace {

constexpr std::string_view kMagic = "VPDF1";
constexpr auto kDefaultTimeout = std::chrono::seconds(20);

void putU32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; i--) s += char(v >> (i * 8) & 0xff);
}
void putI64(std::string& s, std::int64_t v) {
  putU32(s, std::uint32_t(std::uint64_t(v) >> 32));
  putU32(s, std::uint32_t(v));
}
void putStr(std::string& s, std::string_view v) {
  putU32(s, std::uint32_t(v.size()));
  s += v;
}

// Reads the fields put above; any short read marks the reader bad.
struct Reader {
  std::string_view s;
  bool bad = false;
  std::uint32_t U32() {
    if (s.size() < 4) return bad = true, 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(s[std::size_t(i)]);
    s.remove_prefix(4);
    return v;
  }
  std::int64_t I64() {
    std::uint64_t hi = U32(), lo = U32();
    return std::int64_t(hi << 32 | lo);
  }
  std::string Str() {
    std::uint32_t n = U32();
    if (bad || s.size() < n) return bad = true, std::string();
    std::string v(s.substr(0, n));
    s.remove_prefix(n);
    return v;
  }
};

constexpr std::int64_t kNoTime = INT64_MIN;

std::string encodeText(const Text& t) {
  std::string s;
  putU32(s, std::uint32_t(t.Pages));
  putU32(s, std::uint32_t(t.Read));
  putI64(s, t.Chars);
  s += char(t.Truncated ? 1 : 0);
  for (const std::string* f : {&t.Body, &t.Title, &t.Author, &t.Subject, &t.Keywords, &t.Creator, &t.Producer}) putStr(s, *f);
  putI64(s, t.Created ? UnixMillis(*t.Created) : kNoTime);
  putI64(s, t.Modified ? UnixMillis(*t.Modified) : kNoTime);
  return s;
}

bool decodeText(Reader& r, Text& t) {
  t.Pages = int(r.U32());
  t.Read = int(r.U32());
  t.Chars = r.I64();
  if (r.s.empty()) return false;
  t.Truncated = r.s[0] != 0;
  r.s.remove_prefix(1);
  for (std::string* f : {&t.Body, &t.Title, &t.Author, &t.Subject, &t.Keywords, &t.Creator, &t.Producer}) *f = r.Str();
  std::int64_t c = r.I64(), m = r.I64();
  if (c != kNoTime) t.Created = FromUnixMillis(c);
  if (m != kNoTime) t.Modified = FromUnixMillis(m);
  return !r.bad;
}

// Failures cross the process boundary as a status and their text.
char statusOf(const Error& e) {
  if (e.Is(ErrPanicked())) return 3;
  if (e.Is(ErrUnrenderable())) return 1;
  return 2;
}
Error errorOf(char status, std::string text) {
  if (status == 1) return Error::Wrapping(std::move(text), {ErrUnrenderable()});
  if (status == 3) return Error::Wrapping(std::move(text), {ErrPanicked()});
  return Error::New(std::move(text));
}

Result<std::string> renderWork(Instance& inst, std::string_view pdf) {
  Size size;
  auto jpeg = TRY(FirstPage(inst, pdf, size));
  std::string s;
  putU32(s, std::uint32_t(size.Width));
  putU32(s, std::uint32_t(size.Height));
  return s + jpeg;
}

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

std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Work, std::less<>>& registry() {
  static std::map<std::string, Work, std::less<>> m{{"render", renderWork}, {"extract", extractWork}};
  return m;
}

Result<std::string> readAll(std::istream& in, std::int64_t size) {
  std::string data;
  if (size > 0) data.reserve(std::size_t(size));
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    data.append(buf, std::size_t(in.gcount()));
  }
  if (in.bad()) return Fail("pdfthumb: reading the PDF failed");
  return data;
}

}  // namespace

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

void RegisterWork(std::string kind, Work work) {
  std::lock_guard lock(registryMu());
  registry()[std::move(kind)] = std::move(work);
}

void Renderer::start() {
  std::call_once(once_, [&] {
    started_ = true;
    if (!CacheDir.empty()) {
      auto c = wasmmem::OpenCache(CacheDir, BuildVersion());
      if (!c) cacheErr_ = c.error();
    }
  });
}

Status Renderer::Compile() {
  start();
  std::vector<Error> errs;
  if (err_) errs.push_back(*err_);
  if (cacheErr_) errs.push_back(*cacheErr_);
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(Error::Wrapping(errs[0].Text() + "\n" + errs[1].Text(), errs));
}

Status Renderer::Close() {
  std::call_once(once_, [&] { err_ = ErrClosed(); });
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return {};
}

Result<std::string> Renderer::Run(const Context& ctx, std::string_view kind, std::string_view request) {
  start();
  if (err_) return Fail(*err_);
  {
    std::unique_lock lock(mu_);
    bool got = cv_.wait(lock, ctx.StopToken(), [&] { return !busy_ || closed_; });
    if (closed_) return Fail(Errorf("pdfthumb: waiting for PDFium: {}", ErrClosed()));
    if (!got) return Fail(Errorf("pdfthumb: waiting for PDFium: {}", ctx.Err().value_or(ErrCanceled())));
    busy_ = true;
  }
  struct Release {
    Renderer* r;
    ~Release() {
      {
        std::lock_guard lock(r->mu_);
        r->busy_ = false;
      }
      r->cv_.notify_one();
    }
  } release{this};

  std::string req(kMagic);
  putU32(req, std::uint32_t(kind.size()));
  req += kind;
  req += request;
  std::vector<std::string> argv = Command ? Command() : std::vector<std::string>{wasmmem::SelfExe().string(), "pdf-worker"};
  auto timeout = Timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(Timeout)
                                     : std::chrono::nanoseconds(kDefaultTimeout);
  if (OnStart) OnStart();
  auto [tctx, cancel] = WithTimeout(ctx, timeout);
  auto res = wasmmem::RunChild(tctx, argv, req);
  cancel();
  if (!res) return Fail(Errorf("pdfthumb: starting PDFium: {}", res.error()));
  if (res->killed && OnKill) OnKill();
  if (auto e = ctx.Err()) return Fail(*e);
  if (res->killed) return Fail(Errorf("{}: over {}", ErrRenderTimeout(), FormatDuration(timeout)));
  std::string_view out = res->out;
  if (!out.starts_with(kMagic) || out.size() < kMagic.size() + 1) {
    std::string err = res->err;
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.pop_back();
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.front()))) err.erase(0, 1);
    return Fail(Errorf("{}: {} {}", ErrPanicked(), res->Status(), err));
  }
  char status = out[kMagic.size()];
  std::string body(out.substr(kMagic.size() + 1));
  if (status != 0) return Fail(errorOf(status, std::move(body)));
  return body;
}

Result<Size> Renderer::Render(const Context& ctx, std::istream& source, std::int64_t size, std::ostream& out) {
  std::string pdf = TRY(readAll(source, size));
  auto reply = Run(ctx, "render", pdf);
  if (!reply) {
    if (reply.error().Is(ErrPanicked())) return Fail(Errorf("{}: {}", ErrUnrenderable(), reply.error()));
    return Fail(reply.error());
  }
  Reader r{*reply};
  Size s{int(r.U32()), int(r.U32())};
  if (r.bad) return Fail(Errorf("{}: {}: a short answer", ErrUnrenderable(), ErrPanicked()));
  out.write(r.s.data(), std::streamsize(r.s.size()));
  if (!out) return Fail("pdfthumb: writing the picture failed");
  return s;
}

Status Renderer::Extract(const Context& ctx, std::istream& source, std::int64_t size, int maxPages, int maxChars, Text& out) {
  out = Text{};
  std::string req;
  putU32(req, std::uint32_t(std::max(maxPages, 0)));
  putU32(req, std::uint32_t(std::max(maxChars, 0)));
  req += TRY(readAll(source, size));
  auto reply = Run(ctx, "extract", req);
  if (!reply) {
    if (reply.error().Is(ErrPanicked())) return Fail(Errorf("{}: {}", ErrUnrenderable(), reply.error()));
    return Fail(reply.error());
  }
  Reader r{*reply};
  if (!decodeText(r, out) || r.s.empty()) {
    out = Text{};
    return Fail(Errorf("{}: {}: a short answer", ErrUnrenderable(), ErrPanicked()));
  }
  char status = r.s[0];
  r.s.remove_prefix(1);
  std::string text = r.Str();
  if (status != 0) {
    Error e = errorOf(status, std::move(text));
    if (e.Is(ErrPanicked())) return Fail(Errorf("{}: {}", ErrUnrenderable(), e));
    return Fail(e);
  }
  return {};
}

int WorkerMain(const Context&, std::span<const std::string> args, std::istream& in, std::ostream& out) {
  wasmmem::DieWithParent();
  if (!args.empty()) {
    std::cerr << "pdf-worker: unknown option " << args[0] << "\n";
    return 2;
  }
  auto reply = [&](char status, std::string_view body) {
    out << kMagic << status << body;
    out.flush();
    return out ? 0 : 1;
  };
  if (auto st = wasmmem::LimitMemory(kMemoryCap); !st) return reply(2, st.error().Text());
  std::string req((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader r{req};
  if (!std::string_view(req).starts_with(kMagic)) return reply(2, "pdfthumb: not a PDF engine request");
  r.s.remove_prefix(kMagic.size());
  std::string kind = r.Str();
  if (r.bad) return reply(2, "pdfthumb: not a PDF engine request");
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
    auto res = work(**inst, r.s);
    if (!res) return reply(statusOf(res.error()), res.error().Text());
    return reply(0, *res);
  } catch (const std::exception& e) {
    return reply(3, Errorf("{}: {}", ErrPanicked(), e.what()).Text());
  }
}

}  // namespace velmo::pdfthumb
