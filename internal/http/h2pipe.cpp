// HTTP/2 over a stream of the program's own: the loop's pipe to the
// stream's blocking calls.
#include <cstring>

#include "http/h2.hpp"

namespace velmo::http::detail {

namespace {

// stream connection's thread reads and a writer thread of its own writes,
// each through a buffer, while the loop takes and hands over bytes without
// waiting, as it does with a socket, and is told when it can go on.
class PipeIo final : public H2Pipe {
 public:
  PipeIo(std::shared_ptr<Stream> s, asio::io_context& io, std::chrono::nanoseconds stall)
      : s_(std::move(s)), io_(io), stall_(stall) {
    writer_ = std::thread([this] {
      NameThread("http-h2-write");
      Write();
    });
  }
  ~PipeIo() override {
    Close();
    if (writer_.joinable()) writer_.join();
  }

  // Loop thread: what has arrived; `want` Read when nothing has.
  Result<std::size_t> TryRead(std::span<char> buf, Want& want) override {
    std::lock_guard lock(mu_);
    want = Want::Nothing;
    if (in_at_ < in_.size()) {
      std::size_t n = std::min(buf.size(), in_.size() - in_at_);
      std::memcpy(buf.data(), in_.data() + in_at_, n);
      in_at_ += n;
      if (in_at_ == in_.size()) {
        in_.clear();
        in_at_ = 0;
      }
      cv_.notify_all();  // the reader may go on
      return n;
    }
    if (in_err_) return Fail(*in_err_);
    if (!eof_) want = Want::Read;
    return std::size_t{0};
  }
  // Loop thread: takes `data` whole while the writer has nothing queued;
  // `want` Write otherwise.
  Result<std::size_t> TryWrite(std::string_view data, Want& want) override {
    std::lock_guard lock(mu_);
    want = Want::Nothing;
    if (out_err_) return Fail(*out_err_);
    if (!out_.empty()) {
      want = Want::Write;
      return std::size_t{0};
    }
    out_.assign(data);
    cv_.notify_all();
    return data.size();
  }
  // Loop thread: whether everything handed over has been written.
  bool Idle() override {
    std::lock_guard lock(mu_);
    return out_.empty() && !busy_;
  }
  // Loop thread: posts `ready` to the loop once a TryRead can make progress
  // (Read), or once the writer takes what is queued or ends a write (Write).
  void OnReady(Want what, std::move_only_function<void()> ready) override {
    std::lock_guard lock(mu_);
    bool now = what == Want::Read ? in_at_ < in_.size() || eof_ || in_err_ : (out_.empty() && !busy_) || out_err_;
    if (now) asio::post(io_, std::move(ready));
    else (what == Want::Read ? on_read_ : on_write_) = std::move(ready);
  }
  // Ends the stream; wakes both threads. Any thread.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    s_->Close();
  }
  // Loop thread: the connection is over; the reader returns. What waited on
  // the stream is dropped on the loop, as it may hold the last reference to
  // the connection.
  void Finished() override {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
    asio::post(io_, [r = std::exchange(on_read_, nullptr), w = std::exchange(on_write_, nullptr)] {});
  }

  // The stream connection's thread: reads until the stream ends, then waits
  // for the connection to be over.
  void Read() {
    std::array<char, 16 * 1024> buf;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return in_.size() - in_at_ < kInMax || closed_; });
        if (closed_) break;
      }
      auto n = s_->Read(buf, std::nullopt);  // the loop's deadlines close the stream
      std::lock_guard lock(mu_);
      if (!n) in_err_ = n.error();
      else if (*n == 0) eof_ = true;
      else {
        in_.erase(0, std::exchange(in_at_, 0));
        in_.append(buf.data(), *n);
      }
      Fire(on_read_);
      if (!n || *n == 0) break;
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return finished_; });
    }
    Close();
    if (writer_.joinable()) writer_.join();
  }

 private:
  static constexpr std::size_t kInMax = 64 * 1024;  // read ahead of the loop

  void Fire(std::move_only_function<void()>& f) {
    if (f) asio::post(io_, std::exchange(f, nullptr));
  }

  void Write() {
    std::string w;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !out_.empty() || closed_; });
      if (closed_) return;
      w.swap(out_);  // the loop may queue the next batch meanwhile
      busy_ = true;
      Fire(on_write_);
      lock.unlock();
      auto st = s_->Write(w, steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(stall_));
      w.clear();
      lock.lock();
      busy_ = false;
      if (!st) out_err_ = st.error();
      Fire(on_write_);
      if (!st) return;
    }
  }

  std::shared_ptr<Stream> s_;
  asio::io_context& io_;
  std::chrono::nanoseconds stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  std::size_t in_at_ = 0;
  bool eof_ = false;
  std::optional<Error> in_err_;
  std::string out_;  // queued for the writer
  bool busy_ = false;  // the writer is writing
  std::optional<Error> out_err_;
  std::move_only_function<void()> on_read_, on_write_;
  bool closed_ = false, finished_ = false;
  std::thread writer_;
};

}  // namespace

void ServeH2Stream(ServerCore& srv, std::uint64_t id, Entry* entry, std::shared_ptr<Stream> s, std::string remote,
                   bool tls, Context ctx, Cancel cancel) {
  Loop& loop = srv.NextLoop();
  auto pipe = std::make_shared<PipeIo>(std::move(s), loop.io, srv.opt.write_stall_timeout);
  asio::post(loop.io, [&loop, id, entry, pipe, remote = std::move(remote), tls, ctx = std::move(ctx),
                       cancel = std::move(cancel)]() mutable {
    ServeH2Pipe(loop, id, entry, pipe, std::move(remote), tls, std::move(ctx), std::move(cancel));
  });
  pipe->Read();
}

}  // namespace velmo::http::detail
