// The response writer at the bottom of an HTTP/2 stream's chain.
#include "http/h2.hpp"

namespace velmo::http::detail {

template <class F>
void H2Writer::OnLoop(F&& f) {
  if (on_loop_) f();
  else asio::post(c_->io(), std::forward<F>(f));
}

void H2Writer::WriteHeader(int status) {
  if (wrote_header_) {
    c_->srv().ErrorLog("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  if (status >= 100 && status <= 199) {
    if (status != 101)  // HTTP/2 has no protocol switch
      OnLoop([c = c_, s = s_, status, f = header_.Fields()] { c->Informational(s, status, f); });
    return;
  }
  wrote_header_ = true;
  status_ = status;
  sent_ = header_;
  declared_ = c_->srv().DeclaredLength(sent_);
}

Status H2Writer::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed(status_)) return Fail(ErrBodyNotAllowed());
  {
    std::lock_guard lock(s_->sh.mu);
    if (s_->sh.out_err) return Fail(*s_->sh.out_err);
  }
  if (declared_ >= 0 && written_ + std::int64_t(data.size()) > declared_) return Fail(ErrContentLength());
  written_ += std::int64_t(data.size());
  if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
  if (head_) return {};
  if (!out_) {
    buf_.append(data);
    if (buf_.size() > kChunk) {
      TRY(SendHeader(false));
      std::string b = std::exchange(buf_, {});
      return Push(b, false);
    }
    return {};
  }
  if (buf_.size() + data.size() < kFlushAt) {
    buf_.append(data);
    return {};
  }
  if (!buf_.empty()) {
    std::string b = std::exchange(buf_, {});
    TRY(Push(b, false));
  }
  return Push(data, false);
}

Status H2Writer::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (!out_) TRY(SendHeader(false));
  if (buf_.empty()) return {};
  std::string b = std::exchange(buf_, {});
  return Push(b, false);
}

Status H2Writer::SendHeader(bool final) {
  out_ = true;
  Header& h = sent_;
  bool allowed = BodyAllowed(status_);
  if (!allowed) {
    if (status_ != 304) h.Del("Content-Length");
  } else if (declared_ < 0 && final && (!head_ || written_ > 0) && !h.Has("Content-Encoding")) {
    h.Set("Content-Length", std::to_string(written_));  // an encoded body's length is never declared
  }
  if (allowed && written_ > 0 && !h.Has("Content-Type") && !h.Has("Content-Encoding"))
    h.Set("Content-Type", DetectContentType(sniff_));
  if (!h.Has("Date")) h.Set("Date", DateNow());
  // A body follows unless there can be none or the whole answer is empty.
  bool body = allowed && !head_ && !(final && buf_.empty());
  {
    std::lock_guard lock(s_->sh.mu);
    if (s_->sh.out_err) return Fail(*s_->sh.out_err);
    if (body && final) {
      s_->sh.out.Append(std::exchange(buf_, {}));
      s_->sh.out_end = true;
    }
  }
  if (final) final_ = Final{status_, std::move(h), body};
  else OnLoop([c = c_, s = s_, status = status_, h = std::move(h), body] { c->Submit(s, status, h, body); });
  return {};
}

Status H2Writer::Push(std::string_view data, bool end) {
  auto& sh = s_->sh;
  AnswerMemory& mem = c_->srv().answers;
  const auto& held = c_->answer_bytes();
  std::unique_lock lock(sh.mu);
  // While it waits, a writer that needs room more may end this answer: the
  // loop ends the stream, which fails the wait.
  std::optional<AnswerMemory::Waiter> waiting;
  for (;;) {
    // Past what the server's budget allows, the bytes go a piece at a time.
    // Others' answers that have waited longest are ended to make room (the
    // writer waits for that, never for their clients, and goes on past the
    // budget when none can be ended now). Only when its connection's
    // answers hold the whole budget themselves, with nothing else left to
    // end, does the writer wait for its own client, each wait seeing
    // progress within the stall time-out, so a slow client that keeps
    // taking data is never cut off. A handler on the loop never waits: its
    // answers are small.
    std::size_t take = data.size();
    auto fits = [&] { return mem.Fits(held.load(std::memory_order_relaxed), take); };
    auto alone = [&] { return held.load(std::memory_order_relaxed) + take > mem.budget; };
    if (!on_loop_ && !fits()) take = std::min(take, AnswerMemory::kFree);
    bool others = true;  // others' answers may still make room
    while (!on_loop_ && !sh.out_err && !fits()) {
      auto until = steady_clock::now() + c_->srv().opt.write_stall_timeout;
      if (!waiting)
        waiting.emplace(mem, [c = c_, s = s_] { asio::post(c->io(), [c, s] { c->EndAnswer(s, ErrConnClosed()); }); });
      if (others) {
        lock.unlock();
        auto room = mem.AwaitRoom(fits, alone, until, *waiting);
        lock.lock();
        if (room == AnswerMemory::kShed && !sh.out_err) sh.out_err = ErrConnClosed();
        if (room == AnswerMemory::kFits) break;
        others = false;
        continue;
      }
      auto seen = sh.progress;
      sh.cv.wait_until(lock, until, [&] { return sh.out_err || sh.progress != seen; });
      if (sh.progress != seen) waiting->Touch();
      if (!sh.out_err && sh.progress == seen) {
        sh.out_err = ErrTimeout();
        asio::post(c_->io(), [c = c_, s = s_] { c->EndAnswer(s, ErrTimeout()); });
      }
    }
    if (sh.out_err) return Fail(*sh.out_err);
    sh.out.Append(data.substr(0, take));
    data.remove_prefix(take);
    if (data.empty()) break;
    Queued(lock);  // the loop sends what is there while this waits
    lock.lock();
  }
  if (end) sh.out_end = true;
  Queued(lock);
  return {};
}

void H2Writer::Queued(std::unique_lock<std::mutex>& lock) {
  bool post = !std::exchange(s_->sh.resume_posted, true);
  lock.unlock();
  if (post) OnLoop([c = c_, s = s_] { c->Resume(s); });
}

// A file larger than a frame's batch goes to the stream whole, which reads
// it as the client's windows take it.
Status H2Writer::WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
  if (length <= kSendBatch) return ResponseWriter::WriteFile(std::move(file), offset, length);
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed(status_)) return Fail(ErrBodyNotAllowed());
  if (declared_ >= 0 && std::uint64_t(written_) + length > std::uint64_t(declared_)) return Fail(ErrContentLength());
  if (!out_ && !sent_.Has("Content-Type")) Sniff(sniff_, *file, offset, length);
  written_ += std::int64_t(length);
  if (head_) return {};
  if (!out_) TRY(SendHeader(false));
  if (!buf_.empty()) {
    std::string b = std::exchange(buf_, {});
    TRY(Push(b, false));
  }
  auto& sh = s_->sh;
  std::unique_lock lock(sh.mu);
  if (sh.out_err) return Fail(*sh.out_err);
  sh.out.AppendFile(std::move(file), offset, length);
  Queued(lock);
  return {};
}

void H2Writer::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (!out_) {
    (void)SendHeader(true);
    return;
  }
  std::string b = std::exchange(buf_, {});
  (void)Push(b, true);
}

}  // namespace velmo::http::detail
