// The server side of the PDF engine: each piece of work goes to a fresh
// worker process (the engines' helper program) as one request (wire.hpp).
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "base/version.hpp"
#include "pdfthumb/pdfthumb.hpp"
#include "pdfthumb/wire.hpp"
#include "wasmmem/wasmmem.hpp"

namespace velmo::pdfthumb {

const Error& ErrUnrenderable() {
  // Built on first use and never destroyed, so the reference stays valid even while other statics
  // are torn down at exit. The other three errors are made the same way.
  static const Error& e = *new Error(Error::New("pdfthumb: the PDF can't be rendered"));
  return e;
}
const Error& ErrRenderTimeout() {
  static const Error& e = *new Error(Error::New("pdfthumb: the render took too long"));
  return e;
}
const Error& ErrClosed() {
  static const Error& e = *new Error(Error::New("pdfthumb: the renderer is closed"));
  return e;
}
const Error& ErrPanicked() {
  static const Error& e = *new Error(Error::New("pdfthumb: PDFium panicked"));
  return e;
}

namespace {

using namespace wire;

constexpr auto kDefaultTimeout = std::chrono::seconds(20);

// Reads to the end of the stream whatever `size` says; the size only reserves memory, and 0 or
// less reserves none.
Result<std::string> readAll(std::istream& in, std::int64_t size) {
  std::string data;
  if (size > 0) data.reserve(std::size_t(size));
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the stream's fail bit, but its bytes still
    // count, so they are appended before the loop tests the stream again.
    data.append(buf, std::size_t(in.gcount()));
  }
  // Only bad() means a real read error; the fail bit is also set by a normal end of input.
  if (in.bad()) return Fail("pdfthumb: reading the PDF failed");
  return data;
}

}  // namespace

// Shares its once flag with Close, so whichever comes first wins: after an early Close the cache
// is never opened. CacheDir must be set before the first Run or Compile. A cache that fails to
// open is only noted for Compile to report; Run goes on without it.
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
  // Does nothing if the Renderer has already started; then closed_ is what turns later calls away.
  // Work that is already running isn't stopped.
  std::call_once(once_, [&] { err_ = ErrClosed(); });
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Wakes every waiter, since each of them has to give up.
  cv_.notify_all();
  return {};
}

Result<std::string> Renderer::Run(const Context& ctx, std::string_view kind, std::string_view request) {
  start();
  if (err_) return Fail(*err_);
  {
    std::unique_lock lock(mu_);
    // Ends when the turn is free, the Renderer is closed or the caller cancels. closed_ is tested
    // first below, because closing also makes the wait succeed.
    bool got = cv_.wait(lock, ctx.StopToken(), [&] { return !busy_ || closed_; });
    if (closed_) return Fail(Errorf("pdfthumb: waiting for PDFium: {}", ErrClosed()));
    if (!got) return Fail(Errorf("pdfthumb: waiting for PDFium: {}", ctx.Err().value_or(ErrCanceled())));
    busy_ = true;
  }
  // Gives the turn back on every way out of Run. One turn becomes free, so waking one waiter is
  // enough.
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

  // For "render" this gives "VPDF1", the bytes 0 0 0 6, "render" and then the request, which has
  // no length of its own because it runs to the end of the input.
  std::string req(kMagic);
  putU32(req, std::uint32_t(kind.size()));
  req += kind;
  req += request;
  std::vector<std::string> argv = Command ? Command() : std::vector<std::string>{wasmmem::EnginesExe().string(), "pdf-worker"};
  auto timeout = Timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(Timeout)
                                     : std::chrono::nanoseconds(kDefaultTimeout);
  if (OnStart) OnStart();
  // The clock starts only now, so time spent waiting for the turn isn't counted. The limit is laid
  // over the caller's context, so the caller's cancellation reaches the worker too.
  auto [tctx, cancel] = WithTimeout(ctx, timeout);
  auto res = wasmmem::RunChild(tctx, argv, req);
  cancel();
  if (!res) return Fail(Errorf("pdfthumb: starting PDFium: {}", res.error()));
  if (res->killed && OnKill) OnKill();
  // Must come before the time-out check: a worker is also killed when the caller gives up, and
  // that would otherwise be reported as a time-out.
  if (auto e = ctx.Err()) return Fail(*e);
  if (res->killed) return Fail(Errorf("{}: over {}", ErrRenderTimeout(), FormatDuration(timeout)));
  std::string_view out = res->out;
  // The shortest valid reply is six bytes, the mark and a status. Anything else counts as a crash,
  // and the error carries the exit status and what the worker wrote to its error output.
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
    // Only a crash is turned into ErrUnrenderable; a time-out, a cancellation or a closed Renderer
    // reaches the caller unchanged.
    if (reply.error().Is(ErrPanicked())) return Fail(Errorf("{}: {}", ErrUnrenderable(), reply.error()));
    return Fail(reply.error());
  }
  Reader r{*reply};
  // Braces evaluate from left to right, so the width is read before the height; a call with
  // parentheses wouldn't promise that order.
  Size s{int(r.U32()), int(r.U32())};
  if (r.bad) return Fail(Errorf("{}: {}: a short answer", ErrUnrenderable(), ErrPanicked()));
  out.write(r.s.data(), std::streamsize(r.s.size()));
  if (!out) return Fail("pdfthumb: writing the picture failed");
  return s;
}

Status Renderer::Extract(const Context& ctx, std::istream& source, std::int64_t size, int maxPages, int maxChars, Text& out) {
  out = Text{};
  std::string req;
  // A negative budget becomes 0 here, because -1 cast to unsigned would ask for 4294967295 pages.
  putU32(req, std::uint32_t(std::max(maxPages, 0)));
  putU32(req, std::uint32_t(std::max(maxChars, 0)));
  req += TRY(readAll(source, size));
  auto reply = Run(ctx, "extract", req);
  if (!reply) {
    if (reply.error().Is(ErrPanicked())) return Fail(Errorf("{}: {}", ErrUnrenderable(), reply.error()));
    return Fail(reply.error());
  }
  Reader r{*reply};
  // The text is followed by a status byte and a message of its own, so `out` keeps what was
  // gathered when that status is a failure. A reply that breaks off may have filled some fields
  // already, hence the reset.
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

}  // namespace velmo::pdfthumb
