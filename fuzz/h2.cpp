// HTTP/2 as the server reads it off a connection that chose "h2": the
// input is everything a client sends after the connection preface and its
// SETTINGS — frames of every type in any order, HPACK blocks, padding,
// priorities, flow-control windows, resets and CONTINUATION runs — in
// pieces of a size the input picks, each taken in and answered before the
// next comes, then the end of the client's side. The connection is served on
// this thread, through the server's own HTTP/2 connection over an in-memory
// pipe, on a loop of its own that this thread runs until nothing is left to
// do, with the handler run on the loop: no socket, no TLS, no other thread,
// so an input costs its frames and takes the same course every time. The
// handler admits requests on their header as the program's does (refusing
// some, limiting the bodies of others), reads the request body and answers
// in pieces. Beyond not crashing: the server speaks whole frames, its
// SETTINGS first; every connection ends with its client's bytes and is let
// go; and it gives back all it took of the server's budgets for headers and
// bodies.
//
// Input: the bytes a client sends after its preface.
#include "fuzz.hpp"
#include "http/core.hpp"
#include "http/h2pipe.hpp"

namespace velmo::fuzz {
namespace {

namespace asio = boost::asio;
using http::detail::Want;

void Handle(http::ResponseWriter& w, http::Request& r) {
  // A date of its own: the server makes its Date anew each second, which
  // would make an input's course hang on the clock.
  w.header().Set("Date", "Tue, 14 Nov 2023 22:13:20 GMT");
  if (r.admitting) {  // on the header, before a body that has not all come
    if (r.path == "/refuse") http::TextError(w, "refused", 403);
    else if (r.path == "/small") (void)w.SetBodyLimit(16);
    return;
  }
  std::size_t got = 0;
  if (r.body) {
    auto body = http::ReadAll(*r.body, 1 << 20);
    if (!body) {
      http::TextError(w, body.error().Text(), 400);
      return;
    }
    got = body->size();
  }
  w.header().Set("Content-Type", "text/plain");
  if (r.path == "/stream") {  // more than the windows let through at once
    for (int i = 0; i < 8; ++i) {
      if (!w.Write(std::string(10000, 'x')) || !w.Flush()) return;
    }
  }
  (void)w.Write(std::to_string(got));
}

// The server's state, and a loop of its own that no thread of the server
// runs: the fuzz thread runs it. The server's own loop thread only waits.
struct Fixture {
  http::detail::ServerCore core{http::ServerOptions{
      .handler = Handle,
      // One time-out for all, so that a deadline armed later is never earlier.
      .read_header_timeout = std::chrono::seconds(10),
      .idle_timeout = std::chrono::seconds(10),
      .write_stall_timeout = std::chrono::seconds(10),
      .max_header_bytes = 1 << 16,
      .loops = 1,
      .nonblocking = [](const http::Request&) { return true; },
      .admission = true,
      .error_log = [](std::string_view) {},
  }};
  http::detail::Loop loop{core, 1};
};

Fixture& TheFixture() {
  // Never destroyed: in the fork server's children the server's loop thread
  // is not there to be joined.
  static Fixture* f = new Fixture;
  return *f;
}

// The client's side of the connection: it sends the preface and the input a
// piece at a time, the next once the connection has taken the last and waits
// for more, and takes whatever the server writes at once.
class Client final : public http::detail::H2Pipe {
 public:
  Client(asio::io_context& io, std::string in, std::size_t step) : io_(io), in_(std::move(in)), step_(step) {}

  // Sends the next piece, or the end after the last, when the connection
  // waits for more; false when it does not.
  bool SendMore() {
    if (!on_read_) return false;
    if (sent_ < in_.size()) sent_ += std::min(step_, in_.size() - sent_);
    else ended_ = true;
    asio::post(io_, std::exchange(on_read_, nullptr));
    return true;
  }
  bool finished() const { return finished_; }
  const std::string& written() const { return out_; }

  Result<std::size_t> TryRead(std::span<char> buf, Want& want) override {
    want = Want::Nothing;
    if (closed_) return velmo::Fail(http::ErrConnClosed());
    if (at_ < sent_) {
      std::size_t n = std::min(buf.size(), sent_ - at_);
      std::copy_n(in_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    if (!ended_) want = Want::Read;
    return std::size_t{0};
  }
  Result<std::size_t> TryWrite(std::string_view data, Want& want) override {
    want = Want::Nothing;
    if (closed_) return velmo::Fail(http::ErrConnClosed());
    out_ += data;
    return data.size();
  }
  bool Idle() override { return true; }
  void OnReady(Want what, std::move_only_function<void()> ready) override {
    if (what == Want::Write || at_ < sent_ || ended_) asio::post(io_, std::move(ready));
    else on_read_ = std::move(ready);
  }
  void Close() override { closed_ = true; }
  void Finished() override {
    finished_ = true;
    asio::post(io_, [r = std::exchange(on_read_, nullptr)] {});
  }

 private:
  asio::io_context& io_;
  std::string in_;
  std::size_t step_;
  std::size_t sent_ = 0, at_ = 0;
  bool ended_ = false, closed_ = false, finished_ = false;
  std::string out_;
  std::move_only_function<void()> on_read_;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame: the client keeps the protocol's defaults.
constexpr std::string_view kSettings{"\0\0\0\4\0\0\0\0\0", 9};

// Whether `out` is whole frames, a SETTINGS one on stream 0 first.
bool WholeFrames(std::string_view out) {
  if (out.size() < 9 || out[3] != 4 || out.substr(5, 4) != std::string_view("\0\0\0\0", 4)) return false;
  while (out.size() >= 9) {
    auto len = std::size_t(std::uint8_t(out[0])) << 16 | std::size_t(std::uint8_t(out[1])) << 8 | std::uint8_t(out[2]);
    if (out.size() < 9 + len) return false;
    out.remove_prefix(9 + len);
  }
  return out.empty();
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  auto& f = TheFixture();
  // The pieces the bytes arrive in: all at once, or a few bytes at a time.
  constexpr std::size_t kSteps[] = {SIZE_MAX, 1, 7, 64};
  std::string in = std::string(kPreface) + std::string(kSettings) + std::string(Input(data, size));
  auto client = std::make_shared<Client>(f.loop.io, std::move(in), kSteps[size % 4]);
  {
    auto [ctx, cancel] = WithCancel(Context());
    http::detail::Entry entry(nullptr, cancel);
    http::detail::ServeH2Pipe(f.loop, 1, &entry, client, "fuzz", true, ctx, cancel);
    do f.loop.io.poll();
    while (client->SendMore());
  }
  Check(client->finished(), "every connection ends with its client's bytes");
  Check(client.use_count() == 1, "a connection that ended is let go");
  Check(WholeFrames(client->written()), "the server speaks whole frames, its SETTINGS first");
  Check(f.core.header_bytes.load() == 0, "a connection gives back the header bytes it held");
  Check(f.core.bodies.used.load() == 0 && f.core.bodies.spool.load() == 0 && f.core.bodies.anonymous.load() == 0,
        "a connection gives back the room its bodies took");
  return 0;
}

// Before the first input, and before AFL++'s fork server starts: the fixture,
// and what a process makes once on a connection's common paths (the loop's
// timer service, the texts of errors), are made by a few exchanges, so that
// an input takes the same course whether or not it is the first of its
// process to come that way. The server's own loop thread, which only waits,
// is not carried into the fork server's children; nothing there needs it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace std::string_view_literals;
  // A request with its body in two frames; two that declare bodies the
  // spool has room for only one of, the first given up by its client after a
  // few bytes; and one whose body passes the limit its admission set (the
  // last two in pieces of one byte, as their lengths pick).
  constexpr std::string_view kExchanges[] = {
      "\0\0\x1a\x01\x04\0\0\0\x01\x83\x84\x87\x41\x09localhost\x5f\x0atext/plain"
      "\0\0\x05\0\0\0\0\0\x01hello\0\0\x06\0\x01\0\0\0\x01 world"sv,
      "\0\0\x18\x01\x04\0\0\0\x01\x83\x84\x87\x41\x09localhost\x5c\x08" "40000000"
      "\0\0\x18\x01\x04\0\0\0\x03\x83\x84\x87\x41\x09localhost\x5c\x08" "40000000"
      "\0\0\x05\0\0\0\0\0\x01hello\0\0\x04\x03\0\0\0\0\x01\0\0\0\0"sv,
      "\0\0\x15\x01\x04\0\0\0\x01\x83\x87\x41\x09localhost\x44\x06/small"
      "\0\0\x0a\0\0\0\0\0\x01" "0123456789\0\0\x0b\0\x01\0\0\0\x01" "0123456789a"sv,
  };
  for (auto x : kExchanges) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(x.data()), x.size());
  return 0;
}
