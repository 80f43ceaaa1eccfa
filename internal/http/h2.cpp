// An HTTP/2 connection on its loop: reading and writing the socket or pipe,
// deadlines and closing, and each request from its header block to its
// handler's end.
#include <sys/socket.h>

#include <charconv>

#include "base/crash.hpp"
#include "http/h2.hpp"

namespace velmo::http::detail {

namespace {

// Fields that mean something only to HTTP/1.1 connections.
bool ConnectionSpecific(std::string_view name) {
  switch (name.size()) {
    case 7: return EqualFold(name, "upgrade");
    case 10: return EqualFold(name, "connection") || EqualFold(name, "keep-alive");
    case 16: return EqualFold(name, "proxy-connection");
    case 17: return EqualFold(name, "transfer-encoding");
    default: return false;
  }
}

// Writes `name` in lower case to `out`; false when it holds a byte that no
// field name can (a colon, blank or line break). One pass over the name,
// one comparison for most bytes: every answer's fields go through it.
bool LowerName(std::string_view name, char* out) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ':' && (u == ':' || u == ' ' || u == '\t' || u == '\r' || u == '\n')) return false;
    *out++ = unsigned(u - 'A') < 26u ? char(u + ('a' - 'A')) : c;
  }
  return true;
}

// Whether a value can be sent: no line break and no NUL.
bool FieldValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u <= '\r' && (u == '\r' || u == '\n' || u == 0)) return false;
  }
  return true;
}
}  // namespace

// --- The loop ---------------------------------------------------------------------------

void H2Conn::Start() {
  // A socket's connection holds a share of the descriptors clients may
  // hold (its answers' files, its handlers'), not all of them.
  if (!pipe_) max_streams_ = std::clamp<std::size_t>(srv_.cap.load(std::memory_order_relaxed) / 8, 8, kMaxStreams);
  if (key_) {
    loop_.watched[key_] = shared_from_this();
    tls_->WatchReadiness();
  }
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
  // A header list may fill up to the limit in frames of the smallest size.
  nghttp2_option_set_max_continuations(opt, srv_.opt.max_header_bytes / 16384 + 2);
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    session_ = nullptr;
    return End();
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, std::uint32_t(max_streams_)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::uint32_t(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, std::uint32_t(srv_.opt.max_header_bytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  Idle();
  UpdateWaiting();
  if (ended_) return;
  OnReadable();
}

void H2Conn::Await(Want what, void (H2Conn::*next)()) {
  bool read = what == Want::Read;
  (read ? reading_ : writing_) = true;
  (read ? on_read_ : on_write_) = next;
  if (pipe_) {
    pipe_->OnReady(what, [self = shared_from_this(), what] { self->Fire(what); });
    return;
  }
  // The set reports only what changes: a socket already ready goes on at once.
  if (read ? readable_ : writable_) asio::post(loop_.io, [self = shared_from_this(), what] { self->Fire(what); });
}

void H2Conn::Fire(Want what) {
  bool read = what == Want::Read;
  bool& waiting = read ? reading_ : writing_;
  if (!waiting) return;
  waiting = false;
  auto next = std::exchange(read ? on_read_ : on_write_, nullptr);
  if (!ended_ && next) (this->*next)();
}

void H2Conn::OnReady(std::uint32_t events) {
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_done_ = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    readable_ = true;
    tls_->Readable(peer_done_);
  }
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  if (writing_ && writable_) Fire(Want::Write);
  if (reading_ && readable_) Fire(Want::Read);
}

void H2Conn::ArmRead() {
  if (reading_ || ended_ || lingering_) return;
  Await(Want::Read, &H2Conn::OnReadable);
}

void H2Conn::ArmWrite() {
  if (writing_ || ended_ || lingering_) return;
  Await(Want::Write, &H2Conn::SendAndSettle);
}

void H2Conn::SendAndSettle() {
  Send();
  AfterIO();
}

void H2Conn::OnReadable() {
  if (lingering_) return Linger();
  in_read_ = true;
  struct Out {
    bool& in;
    ~Out() { in = false; }
  } out{in_read_};
  // A few buffers in a row, then other connections get their turn.
  for (int i = 0; i < 16 && !ended_; ++i) {
    Want want;
    auto n = TryRead(loop_.scratch, want);
    if (!n) return End();
    if (want == Want::Write) {
      ArmWrite();  // TLS wants to write before it can read on
      break;
    }
    if (want == Want::Read) {
      ArmRead();
      break;
    }
    if (*n == 0) return End();  // the client ended the connection
    auto used = Receive(reinterpret_cast<const std::uint8_t*>(loop_.scratch.data()), *n);
    if (used < 0) {
      // A broken frame or a limit: the session has queued its GOAWAY where
      // it could; send what there is and close.
      if (calm_ || used == NGHTTP2_ERR_CALLBACK_FAILURE)
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      begun_.clear();
      gathered_.clear();
      Send();
      return Linger();
    }
    Proceed();
    if (i == 15) asio::post(loop_.io, [self = shared_from_this()] {
        if (!self->ended_) self->OnReadable();
      });
  }
  if (ended_) return;
  Send();
  AfterIO();
}

ssize_t H2Conn::Receive(const std::uint8_t* in, std::size_t n) {
  std::size_t at = 0;
  for (;;) {
    auto used = nghttp2_session_mem_recv(session_, in + at, n - at);
    if (used < 0) return used;
    at += std::size_t(used);
    auto s = std::exchange(paused_, nullptr);
    if (!s) return ssize_t(n);
    // The rest of the block is inflated and dropped: no header deadline for it.
    block_since_.reset();
    Answer(*s, 431);
    SendUntilClosed(*s);
  }
}

void H2Conn::SendUntilClosed(const H2Stream& s) {
  while (streams_.contains(s.id)) {
    const std::uint8_t* data = nullptr;
    auto k = nghttp2_session_mem_send(session_, &data);
    if (k <= 0) return;
    pending_.append(reinterpret_cast<const char*>(data), std::size_t(k));
  }
}

void H2Conn::Send() {
  if (ended_ || lingering_) return;
  for (;;) {
    if (pending_at_ == pending_.size()) {
      // The client took all there was: the pace starts again with what comes now.
      pending_.clear();
      pending_at_ = 0;
      pace_.Start(steady_clock::now(), srv_.pace.window);
      while (pending_.size() < kSendBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return End();
        if (n == 0) break;
        pending_.append(reinterpret_cast<const char*>(data), std::size_t(n));
      }
      if (pending_.empty()) return;
    }
    Want want;
    auto n = TryWrite(std::string_view(pending_).substr(pending_at_), want);
    if (!n) return End();
    pace_.Sent(*n, steady_clock::now(), srv_.pace);
    pending_at_ += *n;
    if (want != Want::Nothing) {
      if (want == Want::Write) {
        sent_.Mark(fd_);  // from here the client's progress shows in the kernel's queue
        ArmWrite();
      }
      else ArmRead();
      return;
    }
  }
}

void H2Conn::Kick() {
  if (kick_posted_ || ended_ || in_read_) return;
  kick_posted_ = true;
  asio::post(loop_.io, [self = shared_from_this()] {
    self->kick_posted_ = false;
    self->SendAndSettle();
  });
}

void H2Conn::AfterIO() {
  Proceed();  // streams the session closed while sending
  if (ended_ || lingering_) return;
  bool drained = Drained();
  if (drained && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return Linger();
  if (goaway_ && streams_.empty() && workers_ == 0 && drained) return End();
  if (!drained && pipe_) ArmWrite();  // here again once the writer is done
  ArmRead();
  UpdateDeadline();
}

// The session is over (its GOAWAY sent): reads away what the client still
// sends for a moment before closing, so that the client sees the GOAWAY
// rather than a reset.
void H2Conn::Linger() {
  if (ended_) return;
  if (!lingering_) {
    if (pending_at_ < pending_.size()) return End();  // the client does not read: nothing to wait for
    lingering_ = true;
    if (!pipe_) ::shutdown(fd_, SHUT_WR);
    deadline_.reset();
    streams_at_.reset();
    timer_at_.reset();
    timer_.cancel();
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->End();
    });
  }
  for (;;) {
    Want want;
    auto n = TryRead(loop_.scratch, want);
    if (!n || (want == Want::Nothing && *n == 0) || want == Want::Write) return End();
    if (want == Want::Read) break;
    if ((lingered_ += *n) > kLingerBytes) return End();
  }
  if (!reading_) Await(Want::Read, &H2Conn::Linger);
}

void H2Conn::UpdateDeadline() {
  std::optional<SteadyTime> at, streams;
  auto& o = srv_.opt;
  if (!Drained()) at = pace_.Deadline();  // a stream's writer counts as the socket
  else if (!settings_seen_ || block_since_)
    at = block_since_.value_or(idle_since_) + o.read_header_timeout;
  else if (streams_.empty() && workers_ == 0)
    at = idle_since_ + o.idle_timeout;
  auto first = [&streams](SteadyTime t) {
    if (!streams || t < *streams) streams = t;
  };
  bool held = false;  // in memory, by answers that wait for the client
  for (auto& [id, s] : streams_) {
    if (s->step == H2Stream::Step::Gathering) {
      if (s->body_deadline) first(*s->body_deadline);
      first(s->body_pace.Deadline());
    }
    if (AnswerStalls(*s)) first(s->pace.Deadline());
    if (!held && !pipe_) held = HeldStalled(*s);
  }
  if (held) JoinAnswers();
  else LeaveAnswers();
  // A writer went past its share and the budget.
  if (held && srv_.answers.ShedFor(held_->load(std::memory_order_relaxed))) srv_.ShedAnswers();
  UpdateWaiting();
  SetDeadline(at, streams);
}

// The timer is moved only when a deadline comes earlier than it is armed
// for; a later or no deadline is looked at when it fires, so streams that
// come and go cost no timer operations.
void H2Conn::SetDeadline(std::optional<SteadyTime> at, std::optional<SteadyTime> streams) {
  deadline_ = at;
  streams_at_ = streams;
  std::optional<SteadyTime> first = at;
  if (streams && (!first || *streams < *first)) first = streams;
  if (!first || (timer_at_ && *timer_at_ <= *first)) return;
  timer_at_ = first;
  timer_.expires_at(*first);
  timer_.async_wait([self = shared_from_this(), first](const boost::system::error_code& ec) {
    if (ec || self->timer_at_ != first) return;  // cancelled, or armed again since
    self->timer_at_.reset();
    if (self->ended_ || self->lingering_) return;
    auto now = steady_clock::now();
    if (self->deadline_ && now >= *self->deadline_) {
      // Output behind its pace as the loop counts it may still be taken
      // from the kernel's queue by a reader on a slow link.
      if (self->Drained() || !self->KeptPace(self->sent_.Taken(self->fd_))) return self->End();
      self->UpdateDeadline();
      return;
    }
    if (self->streams_at_ && now >= *self->streams_at_) {
      self->ExpireStreams(now);
      self->Proceed();
      return self->SendAndSettle();
    }
    self->SetDeadline(self->deadline_, self->streams_at_);
  });
}

void H2Conn::GoAway(std::uint32_t code) {
  if (goaway_ || ended_) return;
  goaway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                        nullptr, 0);
}

// Only sockets count against the connection cap.
void H2Conn::Idle() {
  idle_since_ = steady_clock::now();
  if (!srv_.SetIdle(*entry_, true)) GoAway(NGHTTP2_NO_ERROR);
}

void H2Conn::Busy() {
  if (!srv_.SetIdle(*entry_, false)) GoAway(NGHTTP2_NO_ERROR);  // shutting down
}

// While no handler of it runs, a socket's connection waits for its client
// and may be closed to make room: before its first request, idle with no
// stream open, or with streams whose bodies or answers have moved nothing
// for a while (their DATA frames touch it).
void H2Conn::UpdateWaiting() {
  if (pipe_ || ended_) return;
  if (workers_ > 0) return Working();
  if (streams_.empty()) return Waits(served_ ? Wait::kIdle : Wait::kHeader);
  bool arriving = std::all_of(streams_.begin(), streams_.end(),
                              [](auto& e) { return e.second->step == H2Stream::Step::Arriving; });
  Waits(arriving ? Wait::kHeader : Wait::kTransfer);
}

bool H2Conn::Moving() {
  if (Drained()) return false;
  std::size_t took = sent_.Taken(fd_);
  KeptPace(took);
  return took > 0;
}

bool H2Conn::KeptPace(std::size_t took) {
  if (took == 0) return false;
  Moved(took);
  auto now = steady_clock::now();
  pace_.Sent(took, now, srv_.pace);
  return !pace_.Behind(now);
}

// The client hears why with a GOAWAY, sent as far as the socket takes it now.
void H2Conn::Evict() {
  auto keep = shared_from_this();
  if (!ended_ && !lingering_) {
    GoAway(NGHTTP2_NO_ERROR);
    Send();
  }
  End();
}

// Resets the stream whose answer, held in memory, has waited longest; the
// connection waits anew behind the others that hold answers.
void H2Conn::Shed() {
  LeaveAnswers();
  std::shared_ptr<H2Stream> oldest;
  for (auto& [id, s] : streams_)
    if (HeldStalled(*s) && (!oldest || s->pace.Since() < oldest->pace.Since())) oldest = s;
  if (oldest) EndAnswer(oldest, ErrConnClosed());
}

void H2Conn::EndAnswer(const std::shared_ptr<H2Stream>& s, const Error& why) {
  if (ended_ || !streams_.contains(s->id)) return;
  {
    std::lock_guard lock(s->sh.mu);
    if (!s->sh.out_err) s->sh.out_err = why;
    s->sh.out.Clear();  // now: the reset may wait behind what the client doesn't read
    s->sh.cv.notify_all();
  }
  Refuse(s->id, NGHTTP2_CANCEL);
  Kick();
}

bool H2Conn::HeldStalled(H2Stream& s) {
  if (!AnswerStalls(s)) return false;
  std::lock_guard lock(s.sh.mu);
  return s.sh.out.held() > 0;
}

void H2Conn::End() {
  if (ended_) return;
  ended_ = true;
  LeaveWaiting();
  cancel_();  // every request context ends
  for (auto& [id, s] : streams_) {
    Uncharge(*s);
    s->body_hold.Release();
    std::lock_guard lock(s->sh.mu);
    if (!s->sh.out_err) s->sh.out_err = ErrConnClosed();
    s->sh.out.Clear();
    s->sh.cv.notify_all();
  }
  streams_.clear();
  begun_.clear();
  gathered_.clear();
  workers_ -= ready_.size();  // never to run
  ready_.clear();
  if (pipe_) pipe_->Close();
  else tls_->Close();  // wakes nothing of ours, but ends the socket for the client now
  on_read_ = on_write_ = nullptr;
  if (key_) loop_.watched.erase(std::exchange(key_, 0));  // may hold the last reference but the caller's
  timer_.cancel();
  if (session_) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  if (workers_ == 0) Finalize();
}

// The descriptor closes only once no worker of this connection runs, as the
// server's table, which other threads use to close it, lists it until then.
void H2Conn::Finalize() {
  if (finalized_) return;
  finalized_ = true;
  if (pipe_) return pipe_->Finished();  // the stream's thread ends the rest
  conn_hold_.Release();
  srv_.Done(id_);
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  srv_.SocketEnded();
}

// --- Requests ------------------------------------------------------------------------------

void H2Conn::Answer(H2Stream& s, int status) {
  std::string st = std::to_string(status);
  nghttp2_nv nv[] = {{(std::uint8_t*)":status", (std::uint8_t*)st.data(), 7, st.size(), NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_response(session_, s.id, nv, 1, nullptr);
  s.reset_after_end = true;
  s.step = H2Stream::Step::Over;
}

void H2Conn::Proceed() {
  while (!ended_ && (!begun_.empty() || !gathered_.empty())) {
    for (auto& s : std::exchange(begun_, {}))
      if (s->step == H2Stream::Step::Arriving) Begin(s);
    for (auto& s : std::exchange(gathered_, {}))
      if (s->step == H2Stream::Step::Gathering) Run(s, Pass::Handler);
  }
}

void H2Conn::Begin(const std::shared_ptr<H2Stream>& s) {
  Uncharge(*s);
  if (s->refused) {
    s->step = H2Stream::Step::Over;
    return Refuse(s->id, NGHTTP2_REFUSED_STREAM);
  }
  if (s->too_large) return Answer(*s, 431);
  if (s->method == "CONNECT" || s->path.empty() || s->method.size() > 32) return Answer(*s, 400);

  Request& r = s->req;
  r.method = std::move(s->method);
  r.target = std::move(s->path);
  r.proto = "HTTP/2.0";
  r.header = std::move(s->header);
  r.remote_addr = remote_;
  r.tls = tls_flag_;
  s->client = peer_.key;
  if (peer_.proxy && srv_.opt.client)
    if (auto k = ParseClientKey(srv_.opt.client(r))) s->client = *k;
  if (r.target == "*") {
    r.raw_path = r.path = "*";
  } else {
    std::string_view target = r.target;
    auto q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    auto decoded = Unescape(r.raw_path, false);
    if (!decoded || !r.raw_path.starts_with('/')) return Answer(*s, 400);
    r.path = std::move(*decoded);
  }
  const std::string* host = nullptr;
  std::size_t hosts = 0;
  for (const auto& f : r.header.Fields())
    if (f.name.size() == 4 && EqualFold(f.name, "host") && !hosts++) host = &f.value;
  r.host = !s->authority.empty() ? std::move(s->authority) : host ? *host : std::string();
  if (hosts > 1 || r.host.find_first_of(" \t\r\n/\\") != std::string::npos) return Answer(*s, 400);
  std::int64_t len = -1;
  if (std::string_view cl = r.header.View("content-length"); !cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), len);
    if (ec != std::errc() || p != cl.data() + cl.size() || len < 0) len = -1;
  }
  r.content_length = s->has_body ? len : 0;
  auto [rctx, rcancel] = WithCancel(ctx_);
  r.ctx = rctx;
  s->cancel = rcancel;
  if (!s->has_body) return Run(s, Pass::Handler);
  s->want_continue = EqualFold(r.header.Get("expect"), "100-continue");
  // A body that came whole with the header goes straight to the handler;
  // for the rest of one, the request is first admitted.
  if (s->in_end || s->body_err) return Run(s, Pass::Handler);
  if (srv_.opt.admission) return Run(s, Pass::Admission);
  Admitted(s);
}

void H2Conn::Admitted(const std::shared_ptr<H2Stream>& s) {
  if (s->req.content_length > s->body_limit || std::int64_t(s->store->size()) > s->body_limit)
    s->body_err = ErrBodyTooLarge();
  if (!s->in_end && !s->body_err) {
    // A stranger's body counts against its client's share.
    if (Counted(*s) && !s->authenticated &&
        !(s->body_hold = ClientHold::Take(srv_.clients, s->client, Clients::kBodies,
                                          srv_.client_bodies.load(std::memory_order_relaxed))))
      return RefuseBody(s);
    std::uint64_t total = std::uint64_t(s->body_limit);
    if (s->req.content_length >= 0) total = std::min(total, std::uint64_t(s->req.content_length));
    if (!s->store->Reserve(total, !s->authenticated)) return RefuseBody(s);
    return Gather(s);
  }
  GiveBack(*s);
  Run(s, Pass::Handler);
}

void H2Conn::RefuseBody(const std::shared_ptr<H2Stream>& s) {
  s->store.reset();
  if (std::size_t held = std::exchange(s->held, 0)) nghttp2_session_consume(session_, s->id, held);
  static const std::string kStatus = "503", kRetry = "10";
  nghttp2_nv nv[] = {
      {(std::uint8_t*)":status", (std::uint8_t*)kStatus.data(), 7, kStatus.size(), NGHTTP2_NV_FLAG_NONE},
      {(std::uint8_t*)"retry-after", (std::uint8_t*)kRetry.data(), 11, kRetry.size(), NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_response(session_, s->id, nv, std::size(nv), nullptr);
  s->reset_after_end = true;
  s->step = H2Stream::Step::Over;
  s->cancel();
  Kick();
}

// Runs the stream's handler on the loop when it never blocks, else on a
// worker, unless the connection has kPooled on the pool already; the loop
// goes on with the outcome.
void H2Conn::Run(const std::shared_ptr<H2Stream>& s, Pass pass) {
  if (pooled_ >= kPooled && !srv_.Inline(s->req)) {
    s->step = pass == Pass::Admission ? H2Stream::Step::Admitting : H2Stream::Step::Running;
    ready_.emplace_back(s, pass);
    if (++workers_ == 1) UpdateWaiting();
    return;
  }
  Start(s, pass);
}

void H2Conn::StartReady() {
  while (!ended_ && pooled_ < kPooled && !ready_.empty()) {
    auto [s, pass] = std::move(ready_.front());
    ready_.pop_front();
    --workers_;
    if (!streams_.contains(s->id)) {
      HandlerDone(s, true);  // reset while it waited: never run
      continue;
    }
    Start(s, pass);
    UpdateWaiting();
  }
}

void H2Conn::Start(const std::shared_ptr<H2Stream>& s, Pass pass) {
  bool on_loop = srv_.Inline(s->req);
  // A stranger's handlers on the workers count against its client's share.
  if (!TakeTicket(*s) ||
      (!on_loop && Counted(*s) && !s->handler_hold &&
       !(s->handler_hold = ClientHold::Take(srv_.clients, s->client, Clients::kHandlers,
                                            srv_.client_handlers.load(std::memory_order_relaxed))))) {
    // Clients hold every descriptor the server lets them and none waits to
    // be closed, or the stream's client holds its share: it may ask again.
    s->step = H2Stream::Step::Over;
    s->store.reset();
    s->ticket.Release();
    s->body_hold.Release();
    if (std::size_t held = std::exchange(s->held, 0)) nghttp2_session_consume(session_, s->id, held);
    Refuse(s->id, NGHTTP2_REFUSED_STREAM);
    s->cancel();
    return Kick();
  }
  s->step = pass == Pass::Admission ? H2Stream::Step::Admitting : H2Stream::Step::Running;
  served_ = true;
  if (++workers_ == 1) UpdateWaiting();
  auto work = [self = shared_from_this(), s, pass, on_loop] {
    RunResult res;
    Request& r = s->req;
    r.admitting = pass == Pass::Admission;
    if (r.admitting) r.body = std::make_shared<PendingBody>();
    else r.body = s->store ? s->store->Open(std::exchange(s->body_err, std::nullopt)) : nullptr;
    {
      H2Writer w(self, s, r, on_loop);
      if (!r.admitting) w.header() = std::move(s->carried);
      try {
        self->srv().opt.handler(w, r);
      } catch (const AbortHandler&) {
        res.aborted = true;
      } catch (...) {
        res.aborted = true;
        self->srv().ErrorLog(
            fmt::format("http: panic serving {}: {}", r.remote_addr, DescribeException(std::current_exception())));
      }
      r.body.reset();
      if (r.admitting && !res.aborted && !w.Answered()) {
        res.answered = false;
        s->carried = std::move(w.header());
      } else {
        if (!res.aborted) w.Finish();
        res.answer = w.TakeFinal();
      }
    }
    if (res.answered) r = Request();
    return res;
  };
  if (on_loop) return After(s, pass, work());
  // The worker lets go of the connection when it hands the outcome over, so
  // that the connection never ends on the worker, after its loop.
  ++pooled_;
  auto lane = !Stranger(*s)              ? WorkerPool::Lane::kOwner
              : pass == Pass::Admission ? WorkerPool::Lane::kAdmission
                                        : WorkerPool::Lane::kStranger;
  srv_.pool.Post(
      [self = shared_from_this(), s, pass, work = std::move(work)]() mutable {
        RunResult res;
        {
          auto run = std::move(work);  // its references go with it, here
          res = run();
        }
        auto& io = self->io();
        asio::post(io, [self = std::move(self), s = std::move(s), pass, res = std::move(res)]() mutable {
          --self->pooled_;
          s->handler_hold.Release();  // before the next, which may be its client's
          self->StartReady();
          self->After(s, pass, std::move(res));
        });
      },
      lane);
}

void H2Conn::After(const std::shared_ptr<H2Stream>& s, Pass, RunResult res) {
  s->handler_hold.Release();
  if (s->authenticated && !ended_ && !owner()) {
    // The owner's from now on, and none of its client's connections.
    Trust();
    owner_client_ = s->client;
    conn_hold_.Release();
  }
  if (!res.answered) {
    --workers_;
    if (ended_) {
      if (workers_ == 0) Finalize();
      return;
    }
    if (!streams_.contains(s->id)) return HandlerDone(s, true);  // reset while it was admitted
    // A body that stays in memory holds no ticket as it comes.
    if (!BoundForFile(s->req)) s->ticket.Release();
    Admitted(s);
    UpdateWaiting();
    Proceed();
    return Kick();
  }
  if (res.answer && !ended_) Submit(s, res.answer->status, res.answer->header, res.answer->body);
  --workers_;
  HandlerDone(s, res.aborted);
}

void H2Conn::Gather(const std::shared_ptr<H2Stream>& s) {
  // A body bound for a spool file holds a ticket from here on; one that was
  // to stay in memory takes it if it moves there.
  if (BoundForFile(s->req) && !TakeTicket(*s)) return RefuseBody(s);
  s->store->descriptor = [this, st = s.get()] { return TakeTicket(*st); };
  s->step = H2Stream::Step::Gathering;
  auto now = steady_clock::now();
  if (!s->body_deadline)
    s->body_deadline = now + std::chrono::duration_cast<steady_clock::duration>(srv_.opt.read_header_timeout);
  // The body keeps the pace answers do, after a grace of the header time-out.
  s->body_pace.Start(now, std::min(srv_.opt.read_header_timeout, srv_.pace.window));
  GiveBack(*s);
  if (s->want_continue && s->store->size() == 0) Informational(s, 100, {});
  UpdateDeadline();
}

void H2Conn::GiveBack(H2Stream& s) {
  if (!s.held) return;
  nghttp2_session_consume(session_, s.id, std::exchange(s.held, 0));
  Kick();
}

void H2Conn::ExpireStreams(SteadyTime now) {
  for (auto& [id, s] : streams_) {
    if (s->step == H2Stream::Step::Gathering && !s->body_err &&
        ((s->body_deadline && now >= *s->body_deadline) || s->body_pace.Behind(now))) {
      s->body_err = ErrTimeout();
      gathered_.push_back(s);
    }
    if (!AnswerStalls(*s) || !s->pace.Behind(now)) continue;
    // Behind its pace: reset when the client's windows hold it back, else
    // it waits for the streams sent before it, and starts anew.
    if (nghttp2_session_get_stream_remote_window_size(session_, id) > 0 &&
        nghttp2_session_get_remote_window_size(session_) > 0)
      s->pace.Start(now, srv_.pace.window);
    else
      EndAnswer(s, ErrTimeout());
  }
}

// The header block of an answer in `nv_`: lower-case names (kept in
// `names_`), nothing that only an HTTP/1.1 connection understands, nothing
// that could not be sent. Both buffers are reused from answer to answer.
void H2Conn::HeaderBlock(int status, const std::vector<Field>& fields) {
  auto [end, ec] = std::to_chars(status_, status_ + sizeof status_, status);
  std::size_t total = 0;
  for (const auto& f : fields) total += f.name.size();
  names_.resize(total);  // never moves while the names go in
  nv_.clear();
  nv_.push_back({(std::uint8_t*)":status", (std::uint8_t*)status_, 7, std::size_t(end - status_), NGHTTP2_NV_FLAG_NONE});
  std::size_t at = 0;
  for (const auto& f : fields) {
    if (f.name.empty() || ConnectionSpecific(f.name) || !FieldValue(f.value) || !LowerName(f.name, names_.data() + at))
      continue;
    nv_.push_back({(std::uint8_t*)names_.data() + at, (std::uint8_t*)f.value.data(), f.name.size(), f.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
    at += f.name.size();
  }
}

void H2Conn::Submit(const std::shared_ptr<H2Stream>& s, int status, const Header& header, bool body) {
  if (ended_ || !streams_.contains(s->id)) return;
  HeaderBlock(status, header.Fields());
  s->answering = body;
  s->pace.Start(steady_clock::now(), srv_.pace.window);
  nghttp2_data_provider dp{};
  dp.source.ptr = s.get();
  dp.read_callback = ReadData;
  nghttp2_submit_response(session_, s->id, nv_.data(), nv_.size(), body ? &dp : nullptr);
  Kick();
}

void H2Conn::Informational(const std::shared_ptr<H2Stream>& s, int status, std::vector<Field> fields) {
  if (ended_ || !streams_.contains(s->id) || s->end_sent) return;
  HeaderBlock(status, fields);
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s->id, nullptr, nv_.data(), nv_.size(), nullptr);
  Kick();
}

void H2Conn::Resume(const std::shared_ptr<H2Stream>& s) {
  {
    std::lock_guard lock(s->sh.mu);
    s->sh.resume_posted = false;
  }
  if (ended_ || !streams_.contains(s->id)) return;
  nghttp2_session_resume_data(session_, s->id);
  Kick();
}

void H2Conn::HandlerDone(const std::shared_ptr<H2Stream>& s, bool aborted) {
  s->step = H2Stream::Step::Over;
  s->store.reset();
  s->body_hold.Release();
  if (ended_) {
    if (workers_ == 0) Finalize();
    return;
  }
  bool open = streams_.contains(s->id);
  // What the client sent that nobody read still counts against the
  // connection's window, and the stream's while it is open.
  if (std::size_t unread = std::exchange(s->held, 0)) {
    if (open) nghttp2_session_consume(session_, s->id, unread);
    else nghttp2_session_consume_connection(session_, unread);
  }
  if (open) {
    if (aborted) Refuse(s->id, NGHTTP2_INTERNAL_ERROR);
    else if (!s->in_end) {
      s->reset_after_end = true;
      if (s->end_sent) Refuse(s->id, NGHTTP2_NO_ERROR);
    }
  }
  s->cancel();
  s->ticket.Release();
  if (srv_.ShuttingDown()) GoAway(NGHTTP2_NO_ERROR);
  if (streams_.empty() && workers_ == 0) Idle();
  UpdateWaiting();
  Kick();
}

bool H2Conn::TakeTicket(H2Stream& s) {
  if (pipe_ || s.ticket) return true;  // only sockets count
  s.ticket = Ticket::Take(srv_);
  return bool(s.ticket);
}

void ServeH2(H2Start start) { std::make_shared<H2Conn>(std::move(start))->Start(); }

void ServeH2Pipe(Loop& loop, std::uint64_t id, Entry* entry, std::shared_ptr<H2Pipe> pipe, std::string remote,
                 bool tls, Context ctx, Cancel cancel) {
  std::make_shared<H2Conn>(loop, id, entry, std::move(pipe), std::move(remote), tls, std::move(ctx), std::move(cancel))
      ->Start();
}

}  // namespace velmo::http::detail
