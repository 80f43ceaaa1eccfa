// Text recognition: image preparation (grey, upright, inverted when dark,
// scaled to a good glyph height), the engine over Tesseract with its three
// merged passes, and the worker process that runs one read per child.
//
//   ocr::Worker w{.Command = ...};          // the server's image reader
//   auto text = w.Text(ctx, picture);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "images/images.hpp"

namespace velmo::ocr {

using images::Gray;

const Error& ErrUnreadable();   // "ocr: the image can't be read"
const Error& ErrReadTimeout();  // "ocr: the read took too long"

struct Point {
  int X = 0, Y = 0;
};
struct Rect {
  Point Min, Max;  // Max exclusive
  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
};

struct Word {
  std::string Text;
  double Confidence = 0;
  int Block = 0, Paragraph = 0, Line = 0;
  Rect Box;
};

struct Result {
  std::vector<Word> Words;
  std::uint32_t MemoryBytes = 0;
  // The words as plain text, lines and paragraphs kept.
  std::string Text(double minConfidence) const;
};

// ---------------------------------------------------------------- preparation

// The image made ready for recognition, and its scale factor.
std::pair<Gray, double> Prepare(const images::RGBA& img);
Gray Compact(const Gray& img);
Gray Flatten(const Gray& img, int radius);

// Pieces of the preparation, open to the tests.
Gray Greyed(const images::RGBA& img);
double Skew(const Gray& img);
Gray Rotate(const Gray& img, double degrees);
std::uint8_t Otsu(const Gray& img);
int GlyphHeight(const Gray& img);
double ScaleFor(int glyph);

// ---------------------------------------------------------------- recognition

std::vector<Word> ParseTSV(std::string_view tsv);
Result Merge(const Result& base, const Result& extra, int h);
int TypicalHeight(const std::vector<Word>& words);
Result TrimSymbols(Result r);

class Engine {
 public:
  std::string Model;  // the model's bytes; empty: the English model
  std::chrono::milliseconds Timeout{0};  // 0 or less: 60 seconds
  std::string CacheDir;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  velmo::Result<std::string> Text(const Context& ctx, const images::RGBA& img);
  velmo::Result<Result> Read(const Context& ctx, const Gray& img, int resolution);
  Status Compile();
  Status Close(const Context& ctx);

 private:
  void start();
  velmo::Result<Result> read(const Context& ctx, const Gray& img, int resolution);
  std::once_flag once_;
  std::optional<Error> err_, cacheErr_;
  std::mutex mu_;
};

// ---------------------------------------------------------------- worker

class Worker {
 public:
  // The child's command line for one request (the child is killed when
  // that context ends).
  std::function<std::vector<std::string>(const Context&)> Command;
  std::chrono::milliseconds Timeout{0};  // 0 or less: 60 seconds

  velmo::Result<std::string> Text(const Context& ctx, const images::RGBA& img);
  velmo::Result<Result> Send(const Context& ctx, const Gray& img, int resolution);

 private:
  velmo::Result<Result> send(const Context& ctx, const Gray& img, int resolution);
  std::mutex mu_;
};

// The child's side: one request from `in`, one reply line on `out`.
Status ServeWorker(const Context& ctx, std::istream& in, std::ostream& out, const std::string& cacheDir);

// The hidden command "ocr-worker" with its options "--cache" and
// "--timeout"; returns the exit status.
int WorkerMain(const Context& ctx, std::span<const std::string> args, std::istream& in, std::ostream& out);

// The arguments that start the worker: "ocr-worker", "--cache", the folder,
// and "--timeout" with what is left of the context's deadline.
std::vector<std::string> WorkerArgs(const Context& ctx, const std::string& cacheDir);

}  // namespace velmo::ocr
