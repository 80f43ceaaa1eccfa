// The PDF engine: the first-page picture of a PDF (Render), its text and
// document information (Extract), and any other work on the engine (Run).
// Each piece of work runs in a fresh PDF worker process (this program's
// hidden command "pdf-worker"), one at a time, under a time-out and a
// memory cap; a worker that overruns or whose caller gives up is killed,
// and a worker that crashes becomes an error.
//
//   pdfthumb::Renderer r;        // one per process
//   auto size = r.Render(ctx, file, bytes, jpeg);
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace velmo::pdfthumb {

const Error& ErrUnrenderable();   // "pdfthumb: the PDF can't be rendered"
const Error& ErrRenderTimeout();  // "pdfthumb: the render took too long"
const Error& ErrClosed();         // "pdfthumb: the renderer is closed"
const Error& ErrPanicked();       // "pdfthumb: PDFium panicked"

// The memory cap of one piece of work.
inline constexpr std::size_t kMemoryCap = 256u << 20;

// The text and document information of a PDF.
struct Text {
  int Pages = 0;
  int Read = 0;
  std::string Body;
  bool Truncated = false;
  std::int64_t Chars = 0;
  std::string Title, Author, Subject, Keywords, Creator, Producer;
  std::optional<Time> Created, Modified;
};

struct Size {
  int Width = 0;
  int Height = 0;
};

class Renderer {
 public:
  // Root of the engine's cache folder; empty: none.
  std::string CacheDir;
  // Time limit of one piece of work; 0 or less means 20 seconds.
  std::chrono::milliseconds Timeout{0};
  // Called just before a piece of work starts, and after a worker was killed.
  std::function<void()> OnStart;
  std::function<void()> OnKill;
  // The worker's command line; none means this program with "pdf-worker".
  std::function<std::vector<std::string>()> Command;

  Renderer() = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Runs a registered kind of work with the request's bytes in a fresh
  // worker and gives its reply.
  Result<std::string> Run(const Context& ctx, std::string_view kind, std::string_view request);
  // Writes the JPEG of page 1 (fitted into 480 by 1440) to `out`.
  Result<Size> Render(const Context& ctx, std::istream& source, std::int64_t size, std::ostream& out);
  // The text of the first pages within the budgets; `out` holds what was
  // gathered even when an error is returned.
  Status Extract(const Context& ctx, std::istream& source, std::int64_t size, int maxPages, int maxChars, Text& out);
  // Starts now: the start error and the cache error joined.
  Status Compile();
  Status Close();

 private:
  void start();
  std::once_flag once_;
  std::optional<Error> err_;
  std::optional<Error> cacheErr_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
  bool closed_ = false;
  bool started_ = false;
};

// Reads a PDF date ("D:20230115093000+01'00'") as a UTC time.
std::optional<Time> ParseDate(std::string_view text);

// The body of the hidden command "pdf-worker": reads one request from `in`,
// runs it on a fresh engine and writes the reply to `out`. Returns the exit
// status.
int WorkerMain(const Context& ctx, std::span<const std::string> args, std::istream& in, std::ostream& out);

}  // namespace velmo::pdfthumb
