// HTTP/1.1 requests as the server reads them off a connection: the request
// line, header fields, Content-Length and chunked framing, several requests
// on one kept-alive connection, query values, cookies, dates, and the
// conditional and range headers of file answers. The bytes arrive over an
// in-memory stream through the server's public interface, in pieces of a
// size the input picks. Beyond not crashing: every connection ends; every
// answer is an HTTP/1.1 status line; a body read whole has its declared
// length.
//
// Input: the bytes a client sends.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "fuzz.hpp"
#include "http/files.hpp"
#include "http/server.hpp"

namespace velmo::fuzz {
namespace {

// What a connection leaves behind: the bytes written to the client, and
// whether the server has destroyed the stream (the connection ended).
struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::string written;
};

class MemStream : public http::Stream {
 public:
  MemStream(std::string in, std::size_t step, std::shared_ptr<Wire> wire)
      : in_(std::move(in)), step_(step), wire_(std::move(wire)) {}
  ~MemStream() override {
    std::lock_guard lock(wire_->mu);
    wire_->ended = true;
    wire_->cv.notify_all();
  }
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime>) override {
    if (closed_) return velmo::Fail(http::ErrConnClosed());
    std::size_t n = std::min({buf.size(), in_.size() - pos_, step_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Write(std::string_view data, std::optional<SteadyTime>) override {
    if (closed_) return velmo::Fail(http::ErrConnClosed());
    std::lock_guard lock(wire_->mu);
    wire_->written += data;
    return {};
  }
  void Close() override { closed_ = true; }

 private:
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t step_;
  std::shared_ptr<Wire> wire_;
  std::atomic<bool> closed_{false};
};

constexpr std::string_view kContent = "0123456789abcdefghijklmnopqrstuvwxyz\n";

void Handle(http::ResponseWriter& w, http::Request& r) {
  (void)r.Query();
  (void)r.Cookies();
  (void)http::ParseHTTPDate(r.header.Get("Date"));
  if (r.path.starts_with("/files/")) {
    auto modtime = velmo::Time(std::chrono::milliseconds(1'700'000'000'000));
    w.header().Set("ETag", "\"v1\"");
    auto f = http::BytesFile(kContent, modtime);
    http::ServeContent(w, r, r.path, modtime, std::move(f));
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
    if (r.content_length >= 0)
      Check(got == std::size_t(r.content_length), "a body read whole has its declared length");
  }
  w.header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.Write(std::to_string(got));
}

http::Server& TheServer() {
  static http::Server* s = new http::Server(http::ServerOptions{
      .handler = Handle,
      .read_header_timeout = std::chrono::seconds(10),
      .idle_timeout = std::chrono::seconds(10),
      .write_stall_timeout = std::chrono::seconds(10),
      .max_header_bytes = 1 << 16,
      .error_log = [](std::string_view) {},
  });
  return *s;
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  // The pieces the bytes arrive in: all at once, or a few bytes at a time.
  constexpr std::size_t kSteps[] = {SIZE_MAX, 1, 7, 64};
  auto wire = std::make_shared<Wire>();
  auto st = TheServer().ServeStream(std::make_unique<MemStream>(std::string(Input(data, size)), kSteps[size % 4], wire),
                                    http::StreamInfo{"fuzz", false, Context()});
  Check(bool(st), "a stream is served");
  std::unique_lock lock(wire->mu);
  Check(wire->cv.wait_for(lock, std::chrono::seconds(8), [&] { return wire->ended; }), "every connection ends");
  Check(wire->written.empty() || wire->written.starts_with("HTTP/1.1 "), "an answer starts with its status line",
        wire->written);
  return 0;
}
