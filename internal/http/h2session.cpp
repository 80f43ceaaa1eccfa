// The HTTP/2 session's callbacks: what the client sends, frame by frame,
// and what the session takes of the answers.
#include <cstring>

#include "http/h2.hpp"

namespace velmo::http::detail {

bool H2Conn::IdleFrame() {
  auto now = steady_clock::now();
  idle_frames_ = std::min(kIdleFrameBurst,
                          idle_frames_ + std::chrono::duration<double>(now - idle_frames_at_).count() * kIdleFrameRate);
  idle_frames_at_ = now;
  idle_frames_ -= 1;
  if (idle_frames_ >= 0) return true;
  calm_ = true;
  return false;
}

int H2Conn::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto& c = Of(user);
  switch (hd->type) {
    case NGHTTP2_HEADERS:
      c.block_bytes_ = hd->length;
      c.block_since_ = steady_clock::now();
      c.Moved(hd->length);
      break;
    case NGHTTP2_CONTINUATION:
      c.block_bytes_ += hd->length;
      c.Moved(hd->length);
      break;
    case NGHTTP2_DATA:
      if (hd->length > 0 || (hd->flags & NGHTTP2_FLAG_END_STREAM)) return 0;
      return c.IdleFrame() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
    case NGHTTP2_RST_STREAM:
    case NGHTTP2_GOAWAY:
      return 0;  // resets have a rate limit of their own
    default:
      return c.IdleFrame() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // The encoded block may be somewhat larger than the list it carries.
  if (c.block_bytes_ > c.srv_.opt.max_header_bytes + 16384) {
    c.calm_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* f, void* user) {
  auto& c = Of(user);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>(c.srv_.answers, c.held_);
  s->id = f->hd.stream_id;
  s->body_limit = c.srv_.opt.max_body_bytes;
  // Handlers of reset streams may still run: they count until they end.
  if (c.workers_ >= c.max_streams_ || c.goaway_) s->refused = true;
  if (c.srv_.ShuttingDown()) {  // open streams finish; new ones go elsewhere
    c.GoAway(NGHTTP2_NO_ERROR);
    s->refused = true;
  }
  if (c.streams_.empty() && c.workers_ == 0) c.Busy();
  if (c.goaway_) s->refused = true;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  c.streams_[s->id] = std::move(s);
  return 0;
}

void H2Conn::Charge(H2Stream& s, std::size_t n) {
  s.charged += n;
  srv_.header_bytes.fetch_add(n, std::memory_order_relaxed);
}

void H2Conn::Uncharge(H2Stream& s) {
  if (s.charged) srv_.header_bytes.fetch_sub(s.charged, std::memory_order_relaxed);
  s.charged = 0;
}

int H2Conn::OnHeader(nghttp2_session* session, const nghttp2_frame* f, const std::uint8_t* name,
                     std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                     void* user) {
  auto& c = Of(user);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* s = c.StreamOf(f->hd.stream_id);
  if (!s) return 0;
  auto& o = c.srv_.opt;
  std::size_t field = namelen + valuelen + 32;
  c.srv_.header_decoded.fetch_add(field, std::memory_order_relaxed);
  if (s->refused) {
    // Refused at its first field: the library inflates the rest of the
    // block without handing it over.
    c.block_since_.reset();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (f->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailers are dropped; a trailer list past the limit resets its stream.
    if (!c.PastLimit(s->trailer_bytes += field)) return 0;
    if (!c.OverLimit()) {
      c.calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    c.block_since_.reset();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  s->header_bytes += field;
  if (s->too_large) return 0;
  // Taken from the budget first, as every loop takes from it at once.
  c.Charge(*s, namelen + valuelen);
  bool past = c.PastLimit(s->header_bytes);
  if (past || (s->header_bytes > kFreeHeader && c.srv_.header_bytes.load(std::memory_order_relaxed) > o.header_budget)) {
    s->too_large = true;
    s->header = Header();
    c.Uncharge(*s);
    if (past && !c.OverLimit()) {
      c.calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    c.paused_ = c.streams_.at(s->id);
    return NGHTTP2_ERR_PAUSE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n.starts_with(':')) {
    if (n == ":method") s->method = v;
    else if (n == ":scheme") s->scheme = v;
    else if (n == ":authority") s->authority = v;
    else if (n == ":path") s->path = v;
    return 0;
  }
  if (n == "cookie" && s->header.Has("cookie")) {
    // Cookies may come one to a field: they join into one as HTTP/1.1 has them.
    s->header.Set("cookie", s->header.Get("cookie") + "; " + std::string(v));
    return 0;
  }
  s->header.Add(n, v);
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto& c = Of(user);
  switch (f->hd.type) {
    case NGHTTP2_SETTINGS: c.settings_seen_ = true; return 0;
    case NGHTTP2_HEADERS: c.block_since_.reset(); break;
    case NGHTTP2_DATA: break;
    default: return 0;
  }
  auto it = c.streams_.find(f->hd.stream_id);
  if (it == c.streams_.end()) return 0;
  auto& s = it->second;
  bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->has_body = !end;
    if (s->has_body && !s->refused && !s->too_large) s->store = std::make_unique<BodyStore>(c.srv_.bodies);
    c.begun_.push_back(s);
  }
  if (end) {
    s->in_end = true;
    if (s->step == H2Stream::Step::Gathering) c.gathered_.push_back(s);
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                        std::size_t len, void* user) {
  auto& c = Of(user);
  H2Stream* s = c.StreamOf(id);
  using Step = H2Stream::Step;
  bool wanted = s && s->store && !s->body_err && s->step != Step::Running && s->step != Step::Over;
  if (wanted && std::int64_t(s->store->size() + len) > s->body_limit) {
    s->body_err = ErrBodyTooLarge();
    wanted = false;
  } else if (wanted) {
    if (auto st = s->store->Append(std::string_view(reinterpret_cast<const char*>(data), len)); !st) {
      s->body_err = st.error();
      wanted = false;
    }
  }
  if (wanted && len > 0) {
    c.Moved(len);  // a body that arrives keeps its connection
    if (s->step == Step::Gathering) s->body_pace.Sent(len, steady_clock::now(), c.srv_.pace);
  }
  if (s && s->body_err && s->step == Step::Gathering) c.gathered_.push_back(c.streams_.at(id));
  // Before its admission a body waits in the windows; after it, or when
  // nobody reads it, the bytes are given back at once.
  if (wanted && s->step != Step::Gathering) s->held += len;
  else nghttp2_session_consume(session, id, len);
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& c = Of(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  auto s = std::move(it->second);
  c.streams_.erase(it);
  c.Uncharge(*s);
  {
    std::lock_guard lock(s->sh.mu);
    if (!s->sh.out_err) s->sh.out_err = ErrConnClosed();
    s->sh.out.Clear();
    s->sh.cv.notify_all();
  }
  // The client hung up on the request: its context ends, as when an
  // HTTP/1.1 client closes its connection, and a body it was sending fails.
  if (!s->end_sent) s->cancel();
  if (s->step == H2Stream::Step::Gathering) {
    if (!s->in_end && !s->body_err) s->body_err = code == NGHTTP2_NO_ERROR ? ErrUnexpectedEOF() : ErrConnClosed();
    c.gathered_.push_back(s);
  }
  if (s->step == H2Stream::Step::Arriving) s->step = H2Stream::Step::Over;  // never begun
  if (c.streams_.empty() && c.workers_ == 0) c.Idle();
  return 0;
}

int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* f, void* user) {
  auto& c = Of(user);
  if (f->hd.type == NGHTTP2_DATA) {
    c.idle_frames_ = std::min(kIdleFrameBurst, c.idle_frames_ + 2);
    if (f->hd.length > 0) c.Moved(f->hd.length);  // the client takes its answers: the connection is at work
  }
  if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM) || (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS))
    return 0;
  H2Stream* s = c.StreamOf(f->hd.stream_id);
  if (!s) return 0;
  s->end_sent = true;
  // The answer is complete while the client still sends a body nobody reads.
  if (s->reset_after_end && !s->in_end)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t H2Conn::ReadData(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                         nghttp2_data_source* src, void* user) {
  auto& c = Of(user);
  auto* s = static_cast<H2Stream*>(src->ptr);
  std::lock_guard lock(s->sh.mu);
  auto& sh = s->sh;
  if (sh.out_err) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // ended: what is left of it is gone
  auto next = sh.out.Next(std::span<char>(reinterpret_cast<char*>(buf), len));
  if (!next) {
    // The header is out: a file that fails ends the stream.
    sh.out_err = next.error();
    sh.out.Clear();
    sh.cv.notify_all();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::size_t n = std::min(len, next->size());
  if (n > 0 && next->data() != reinterpret_cast<char*>(buf)) std::memcpy(buf, next->data(), n);
  sh.out.Consume(n);
  if (n > 0) {
    s->pace.Sent(n, steady_clock::now(), c.srv_.pace);
    ++sh.progress;
    sh.cv.notify_all();
  }
  if (sh.out.empty() && sh.out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  else if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return ssize_t(n);
}

}  // namespace velmo::http::detail
