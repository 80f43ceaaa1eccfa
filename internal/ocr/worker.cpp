// The OCR worker, the server's side: one prepared image goes to a fresh
// child process ("ocr-worker" of the engines' helper program) and one JSON
// reply line comes back.
//
// Request, integers as u32 big-endian: "VOCR1", width, height, resolution,
// then width × height grey pixels row after row.
#include <boost/json.hpp>

#include "base/time.hpp"
#include "ocr/ocr.hpp"
#include "wasmmem/wasmmem.hpp"

namespace velmo::ocr {

namespace {

constexpr std::string_view kMagic = "VOCR1";
constexpr auto kDefaultTimeout = std::chrono::seconds(60);

// Shifts out the highest byte first, which gives big-endian order on any host: a width of 640 is
// 0x280 and goes out as 00 00 02 80.
void putU32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; i--) s += char(v >> (i * 8) & 0xff);
}

// Reads a reply; false when it is not one.
bool readReply(std::string_view text, Result& r, std::string& error, bool& unreadable, std::string& why) {
  // Parsing reports through ec, while the typed reads below throw. Both end as false with the
  // reason in why, so no exception leaves this function. After a failure r may hold some words
  // already, and send then drops it.
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return why = ec.message(), false;
  const auto* o = v.if_object();
  if (!o) return why = "the reply is not an object", false;
  try {
    // Top-level keys are optional and a missing one leaves its output as the caller set it. Inside
    // a word every key is required: at() throws when one is absent, and the whole reply is
    // refused.
    if (auto* ws = o->if_contains("Words"); ws && ws->is_array()) {
      for (const auto& wv : ws->as_array()) {
        const auto& wo = wv.as_object();
        Word w;
        w.Text = std::string(wo.at("Text").as_string());
        w.Confidence = wo.at("Confidence").to_number<double>();
        w.Block = wo.at("Block").to_number<int>();
        w.Paragraph = wo.at("Paragraph").to_number<int>();
        w.Line = wo.at("Line").to_number<int>();
        const auto& box = wo.at("Box").as_object();
        w.Box.Min = {box.at("Min").at("X").to_number<int>(), box.at("Min").at("Y").to_number<int>()};
        w.Box.Max = {box.at("Max").at("X").to_number<int>(), box.at("Max").at("Y").to_number<int>()};
        r.Words.push_back(std::move(w));
      }
    }
    if (auto* m = o->if_contains("MemoryBytes")) r.MemoryBytes = m->to_number<std::uint32_t>();
    if (auto* e = o->if_contains("error")) error = std::string(e->as_string());
    if (auto* u = o->if_contains("unreadable")) unreadable = u->as_bool();
  } catch (const std::exception& e) {
    return why = e.what(), false;
  }
  return true;
}

// The casts to unsigned char matter because std::isspace is undefined for negative values, which
// bytes above 0x7f can be.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

}  // namespace

// The resolution sent is 96 times the factor Prepare returned, cut to a whole number: a factor of
// 2 gives 192.
velmo::Result<std::string> Worker::Text(const Context& ctx, const images::RGBA& img) {
  std::lock_guard lock(mu_);
  auto [grey, f] = Prepare(img);
  auto r = TRY(send(ctx, Compact(grey), int(96 * f)));
  return r.Text(40);
}

velmo::Result<Result> Worker::Send(const Context& ctx, const Gray& img, int resolution) {
  std::lock_guard lock(mu_);
  return send(ctx, Compact(img), resolution);
}

// Expects mu_ to be held, as Text and Send do for the whole life of the child, so one Worker runs
// one child at a time. A Timeout of zero or less means the default.
velmo::Result<Result> Worker::send(const Context& caller, const Gray& img, int resolution) {
  auto timeout = Timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(Timeout)
                                     : std::chrono::nanoseconds(kDefaultTimeout);
  auto [ctx, cancel] = WithTimeout(caller, timeout);
  std::string req(kMagic);
  putU32(req, std::uint32_t(img.Width()));
  putU32(req, std::uint32_t(img.Height()));
  putU32(req, std::uint32_t(std::max(resolution, 0)));
  req.append(img.pix.begin(), img.pix.end());
  // Command supplies the full command line, program included. WorkerArgs starts at the subcommand,
  // so the program's path is put in front. Both get the shortened ctx, not the caller's.
  std::vector<std::string> argv = Command ? Command(ctx) : WorkerArgs(ctx, {});
  if (!Command) argv.insert(argv.begin(), wasmmem::EnginesExe().string());
  auto res = wasmmem::RunChild(ctx, argv, req);
  // Read before cancel(), so that it tells how the run ended and not that it was cleaned up. An
  // ended context wins over any reply, and the caller's own error wins over the timeout message.
  bool ended = ctx.Done();
  cancel();
  if (ended) {
    if (auto e = caller.Err()) return Fail(*e);
    return Fail(Errorf("{}: over {}", ErrReadTimeout(), FormatDuration(timeout)));
  }
  if (!res) return Fail(Errorf("ocr: starting the reader: {}", res.error()));
  Result r;
  std::string error, why;
  bool unreadable = false;
  // The reply is tried before the exit status, so a readable reply counts even from a child that
  // failed. Without one, the status explains a failed child and the parse error a successful one.
  if (!readReply(res->out, r, error, unreadable, why)) {
    std::string cause = res->Success() ? why : res->Status();
    return Fail(Errorf("{}: the reader stopped: {} {}", ErrUnreadable(), cause, trimmed(res->err)));
  }
  if (unreadable) return Fail(Errorf("{}: {}", ErrUnreadable(), error));
  if (!error.empty()) return Fail(Error::New(error));
  return r;
}

std::vector<std::string> WorkerArgs(const Context& ctx, const std::string& cacheDir) {
  std::vector<std::string> args{"ocr-worker", "--cache", cacheDir};
  // The time left is rounded to whole seconds, 59.6s becoming 60s, and a deadline already past
  // gives zero rather than a negative value. Without a deadline the option is left out.
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::round<std::chrono::seconds>(*d - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::seconds(0);
    args.push_back("--timeout");
    args.push_back(FormatDuration(left));
  }
  return args;
}

}  // namespace velmo::ocr
