// The OCR worker, the child's side: the hidden command "ocr-worker" of the
// engines' helper program reads one request, recognises the image with an
// in-process engine and writes one JSON reply line.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <charconv>
#include <iostream>
#include <thread>

#include "base/time.hpp"
#include "ocr/ocr.hpp"
#include "wasmmem/wasmmem.hpp"

namespace velmo::ocr {

namespace {

constexpr std::string_view kMagic = "VOCR1";
constexpr std::uint64_t kMaxPixels = 13'200'000;
constexpr std::uint64_t kMemoryCap = 512ull << 20;

// Big-endian: the bytes 0, 0, 1, 44 give 300.
std::uint32_t getU32(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

boost::json::value wordJSON(const Word& w) {
  boost::json::object o;
  o["Text"] = w.Text;
  o["Confidence"] = w.Confidence;
  o["Block"] = w.Block;
  o["Paragraph"] = w.Paragraph;
  o["Line"] = w.Line;
  o["Box"] = boost::json::object{{"Min", boost::json::object{{"X", w.Box.Min.X}, {"Y", w.Box.Min.Y}}},
                                 {"Max", boost::json::object{{"X", w.Box.Max.X}, {"Y", w.Box.Max.Y}}}};
  return o;
}

// Writes the whole reply as one line. Words is null when there are none, and the keys error and
// unreadable are present just when they apply. The flush comes before the check because a buffered
// write may fail only then.
Status writeReply(std::ostream& out, const Result* r, std::string_view error, bool unreadable) {
  boost::json::object o;
  if (r && !r->Words.empty()) {
    boost::json::array words;
    for (const auto& w : r->Words) words.push_back(wordJSON(w));
    o["Words"] = std::move(words);
  } else {
    o["Words"] = nullptr;
  }
  o["MemoryBytes"] = r ? r->MemoryBytes : 0;
  if (!error.empty()) o["error"] = error;
  if (unreadable) o["unreadable"] = true;
  out << boost::json::serialize(o) << '\n';
  out.flush();
  if (!out) return Fail("ocr: writing the reply failed");
  return {};
}

// Reads a duration as the server writes it ("1m0s", "59s", "1h2m3s", "250ms").
std::optional<std::chrono::milliseconds> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double total = 0;
  while (!s.empty()) {
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    s.remove_prefix(std::size_t(r.ptr - s.data()));
    double unit;
    // The test for ms has to come before m, or 250ms would be taken as 250 minutes with a stray s
    // left over.
    if (s.starts_with("ms")) unit = 1, s.remove_prefix(2);
    else if (s.starts_with("h")) unit = 3'600'000, s.remove_prefix(1);
    else if (s.starts_with("m")) unit = 60'000, s.remove_prefix(1);
    else if (s.starts_with("s")) unit = 1000, s.remove_prefix(1);
    else return std::nullopt;
    // 1h2m3s adds up as 3600000 + 120000 + 3000 = 3723000 milliseconds.
    total += v * unit;
  }
  return std::chrono::milliseconds(std::int64_t(total));
}

}  // namespace

// The status tells only whether a reply was written: a bad request is answered with an error line
// and still counts as success. The 17-byte head is the magic of 5 bytes, then width, height and
// resolution of 4 bytes each.
Status ServeWorker(const Context& ctx, std::istream& in, std::ostream& out, const std::string& cacheDir) {
  unsigned char head[17];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (in.gcount() < 17 || std::string_view(reinterpret_cast<char*>(head), 5) != kMagic)
    return writeReply(out, nullptr, "not an OCR request", false);
  std::uint32_t w = getU32(head + 5), h = getU32(head + 9), res = getU32(head + 13);
  // The product is taken in 64 bits, where two 32-bit sides can't overflow. Its check comes before
  // the picture is allocated, and with neither side zero it also keeps both within an int.
  std::uint64_t n = std::uint64_t(w) * h;
  if (w == 0 || h == 0 || n > kMaxPixels) return writeReply(out, nullptr, "the image is the wrong size", true);
  Gray img(static_cast<int>(w), static_cast<int>(h));
  in.read(reinterpret_cast<char*>(img.pix.data()), std::streamsize(n));
  if (std::uint64_t(in.gcount()) < n) return writeReply(out, nullptr, "the image was cut short", false);
  Engine engine;
  engine.CacheDir = cacheDir;
  // An explicit hour replaces the engine's 60-second default, so a shorter limit in WorkerMain's
  // timer thread decides.
  engine.Timeout = std::chrono::hours(1);
  auto r = engine.Read(ctx, img, int(res));
  (void)engine.Close(ctx);
  if (!r) return writeReply(out, nullptr, r.error().Text(), r.error().Is(ErrUnreadable()));
  rusage ru{};
  // Linux gives the peak in KiB, so 204800 becomes 209715200 bytes; more than 32 bits can hold is
  // cut to the maximum.
  if (::getrusage(RUSAGE_SELF, &ru) == 0) r->MemoryBytes = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(ru.ru_maxrss) * 1024, UINT32_MAX));
  return writeReply(out, &*r, {}, false);
}

// Returns 2 for bad arguments and 1 when setting the memory limit or writing the reply fails; a
// reply that carries an error still ends in 0.
int WorkerMain(const Context& ctx, std::span<const std::string> args, std::istream& in, std::ostream& out) {
  wasmmem::DieWithParent();
  std::string cache;
  std::chrono::milliseconds timeout = std::chrono::minutes(1);
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i], name = a, value;
    bool inline_ = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) name = a.substr(0, eq), value = a.substr(eq + 1), inline_ = true;
    if (name.starts_with("--")) name.remove_prefix(2);
    else if (name.starts_with("-")) name.remove_prefix(1);
    if (name != "cache" && name != "timeout") {
      std::cerr << "ocr-worker: flag provided but not defined: " << a << "\n";
      return 2;
    }
    if (!inline_) {
      if (i + 1 >= args.size()) {
        std::cerr << "ocr-worker: flag needs an argument: " << a << "\n";
        return 2;
      }
      value = args[++i];
    }
    if (name == "cache") {
      cache = std::string(value);
    } else if (auto d = parseDuration(value)) {
      timeout = *d;
    } else {
      std::cerr << "ocr-worker: invalid value \"" << value << "\" for flag -timeout\n";
      return 2;
    }
  }
  // Ends the process even while the main thread is stuck in a read, as _exit waits for nothing. It
  // starts before any input is read, so a request that never arrives is covered too; the default
  // minute gives 70 seconds.
  std::thread([limit = timeout + std::chrono::seconds(10)] {
    std::this_thread::sleep_for(limit);
    ::_exit(2);
  }).detach();
  if (auto st = wasmmem::LimitMemory(kMemoryCap); !st) {
    std::cerr << "ocr-worker: " << st.error().Text() << "\n";
    return 1;
  }
  if (auto st = ServeWorker(ctx, in, out, cache); !st) {
    std::cerr << "ocr-worker: " << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace velmo::ocr
