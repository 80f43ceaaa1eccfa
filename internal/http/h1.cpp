// HTTP/1.1: a request from its header to its handler's end, the response
// writer at the bottom of every chain, and connections over streams of the
// program's own, served on a thread each.
#include "http/h1.hpp"

#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/crash.hpp"

namespace velmo::http::detail {

namespace {

constexpr std::size_t kChunkThreshold = 2048;       // below this a finished answer gets a Content-Length
constexpr std::size_t kFlushThreshold = 8192;       // buffered body bytes written out at once
constexpr std::size_t kMaxMethod = 32;              // longer than any method there is

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Fed Conn::BeginBody() {
  store_ = std::make_unique<detail::BodyStore>(srv_.bodies);
  body_limit_ = srv_.opt.max_body_bytes;
  parser_->eager(true);
  parser_->body_limit(std::uint64_t(body_limit_));
  return Feed({}, *store_);
}

Fed Conn::ApplyLimit() {
  auto limit = std::uint64_t(body_limit_);
  if (req_.content_length > body_limit_ || parser_->announced > limit) return Failed(ErrBodyTooLarge());
  parser_->body_limit(limit - parser_->announced);  // what later chunks may still announce
  return Fed::More;
}

Fed Conn::Feed(std::string_view data, detail::BodySink& sink) {
  if (buf_.size() > 0 && !data.empty()) {
    auto space = buf_.prepare(data.size());
    std::memcpy(space.data(), data.data(), data.size());
    buf_.commit(data.size());
    data = {};
  }
  parser_->sink = &sink;
  parser_->sink_err.reset();
  struct Unset {
    RequestParser& p;
    ~Unset() { p.sink = nullptr; }
  } unset{*parser_};
  boost::system::error_code ec;
  if (data.empty()) {
    std::size_t used = buf_.size() ? parser_->put(buf_.data(), ec) : 0;
    buf_.consume(used);
  } else {
    std::size_t used = parser_->put(boost::asio::buffer(data.data(), data.size()), ec);
    data.remove_prefix(used);
    if (!data.empty()) {  // the rest of a chunk's framing, or the next request
      auto space = buf_.prepare(data.size());
      std::memcpy(space.data(), data.data(), data.size());
      buf_.commit(data.size());
    }
  }
  if (ec == bhttp::error::need_more) ec = {};
  if (ec == bhttp::error::body_limit) return Failed(ErrBodyTooLarge());
  if (parser_->sink_err) return Failed(*parser_->sink_err);
  if (ec) return Failed(Errorf("{}: {}", ErrMalformedBody(), ec.message()));
  return parser_->is_done() ? Fed::Done : Fed::More;
}

// --- The response writer at the bottom of every chain ------------------------------

class ConnWriter : public ResponseWriter, public detail::AdmissionControl {
 public:
  ConnWriter(Conn& c, const Request& r, bool keep_alive)
      : c_(c), head_(r.method == "HEAD"), http10_(r.proto == "HTTP/1.0"), keep_alive_(keep_alive) {}

  Header& header() override { return header_; }
  // Whether a final status was given.
  bool Answered() const { return wrote_header_; }

  void WriteHeader(int status) override {
    if (wrote_header_) {
      c_.srv_.ErrorLog("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
    if (status >= 100 && status <= 199 && status != 101) {
      // Informational answers go out at once; the final one follows.
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
      for (const auto& f : header_.Fields()) out += f.name + ": " + f.value + "\r\n";
      out += "\r\n";
      if (status == 100) c_.continue_sent_ = true;
      (void)c_.Out(out);
      return;
    }
    wrote_header_ = true;
    status_ = status;
    sent_ = header_;
    declared_ = c_.srv_.DeclaredLength(sent_);
  }

  Status Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) return Fail(ErrBodyNotAllowed());
    if (c_.write_err_) return Fail(*c_.write_err_);
    if (declared_ >= 0 && written_ + std::int64_t(data.size()) > declared_) return Fail(ErrContentLength());
    written_ += std::int64_t(data.size());
    if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
    if (head_) return {};
    if (!out_) {
      // A large first write goes out with the header as it is, not
      // through the buffer.
      if (buf_.size() + data.size() > kChunkThreshold) return SendHeader(false, data);
      buf_.append(data);
      return {};
    }
    if (buf_.size() + data.size() < kFlushThreshold) {
      buf_.append(data);
      return {};
    }
    TRY(FlushBuf());
    return WriteChunk(data);
  }

  Status Flush() override {
    if (!wrote_header_) WriteHeader(200);
    TRY(out_ ? FlushBuf() : SendHeader(false));
    return c_.FlushOut();
  }

  // A file larger than a write's piece goes to the connection whole, which
  // reads it as the client takes it, and so does any file a plain socket
  // is sent without a copy.
  Status WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) override {
    bool whole = length > kWritePiece || (c_.ZeroCopy() && file->Descriptor() >= 0);
    if (!whole || !c_.Defers()) return ResponseWriter::WriteFile(std::move(file), offset, length);
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) return Fail(ErrBodyNotAllowed());
    if (c_.write_err_) return Fail(*c_.write_err_);
    if (declared_ >= 0 && std::uint64_t(written_) + length > std::uint64_t(declared_)) return Fail(ErrContentLength());
    if (!out_ && !sent_.Has("Content-Type")) detail::Sniff(sniff_, *file, offset, length);
    written_ += std::int64_t(length);
    if (head_) return {};
    TRY(out_ ? FlushBuf() : SendHeader(false, {}, /*before_file=*/true));
    if (chunked_) TRY(c_.Out(fmt::format("{:x}\r\n", length)));
    TRY(c_.OutFile(std::move(file), offset, length));
    if (chunked_) TRY(c_.Out("\r\n"));
    return {};
  }

  // The body is gathered before the handler runs: deadline and limit matter
  // while the request is being admitted.
  Status SetReadDeadline(std::optional<SteadyTime> t) override {
    c_.read_deadline_ = t;
    return {};
  }
  Status SetBodyLimit(std::int64_t max) override {
    c_.body_limit_ = std::max<std::int64_t>(0, max);
    return {};
  }
  void MarkAuthenticated() override { c_.authenticated_ = c_.trusted_ = true; }

  // Ends the response after the handler returned; false when the connection
  // must close afterwards.
  bool Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (!out_) {
      (void)SendHeader(true);
    } else {
      (void)FlushBuf();
      if (chunked_) (void)c_.Out("0\r\n\r\n");
    }
    bool short_body = declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowed(status_);
    return !close_ && !short_body && !c_.broken_;
  }

 private:
  // Sends the header, and the body bytes buffered so far and `more`: in the
  // same write, or `more` right after it when it is larger than a write's
  // piece. `before_file`: a file follows at once, which a small header
  // waits for, so that the two may go in one packet.
  Status SendHeader(bool final, std::string_view more = {}, bool before_file = false) {
    out_ = true;
    Header& h = sent_;
    bool allowed = BodyAllowed(status_);
    if (!allowed) {
      h.Del("Transfer-Encoding");
      if (status_ != 304) h.Del("Content-Length");
    } else if (declared_ < 0) {
      h.Del("Transfer-Encoding");
      // An encoded body (a gzip stream) is sent as it comes, its length
      // never declared by the server.
      if (final && !h.Has("Content-Encoding")) {
        if (!head_ || written_ > 0) h.Set("Content-Length", std::to_string(written_));
      } else if (!head_) {
        if (http10_) close_ = true;  // the end of the connection ends the body
        else {
          chunked_ = true;
          h.Set("Transfer-Encoding", "chunked");
        }
      }
    }
    if (allowed && written_ > 0 && !h.Has("Content-Type") && !h.Has("Content-Encoding"))
      h.Set("Content-Type", DetectContentType(sniff_));
    if (!h.Has("Date")) h.Set("Date", detail::DateNow());

    if (!keep_alive_ || HasToken(h.Get("Connection"), "close") || c_.srv_.ShuttingDown()) close_ = true;
    if (close_) {
      if (!HasToken(h.Get("Connection"), "close")) h.Set("Connection", "close");
    } else if (http10_) {
      h.Set("Connection", "keep-alive");
    }

    // A body of more than a write's piece goes out from where it is, after
    // the header, rather than copied behind it.
    const bool apart = more.size() > kWritePiece;
    std::size_t size = 64 + buf_.size() + (apart ? 0 : more.size());
    for (const auto& f : h.Fields()) size += f.name.size() + f.value.size() + 4;
    std::string out;
    out.reserve(size);
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& f : h.Fields()) {
      if (detail::HasAnyOf(f.name, "\r\n:") || detail::HasAnyOf(f.value, "\r\n"))
        continue;  // never let a field split the header
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    out += "\r\n";
    if (!buf_.empty() || !more.empty()) {
      if (chunked_) out += fmt::format("{:x}\r\n", buf_.size() + more.size());
      out += buf_;
      buf_.clear();
      if (apart) {
        TRY(c_.Out(out));
        out.clear();
        TRY(c_.Out(more));
      } else {
        out += more;
      }
      if (chunked_) out += "\r\n";
    }
    if (final && chunked_) {
      out += "0\r\n\r\n";
      chunked_ = false;  // ended here, with the header
    }
    if (before_file && !chunked_ && out.size() <= detail::AnswerMemory::kFree) {
      c_.Queue(std::move(out));
      return {};
    }
    return c_.Out(out);
  }

  Status FlushBuf() {
    if (buf_.empty()) return {};
    auto st = WriteChunk(buf_);
    buf_.clear();
    return st;
  }

  Status WriteChunk(std::string_view data) {
    if (data.empty()) return {};
    if (!chunked_) return c_.Out(data);
    std::string framed = fmt::format("{:x}\r\n", data.size());
    framed.append(data);
    framed += "\r\n";
    return c_.Out(framed);
  }

  Conn& c_;
  bool head_;
  bool http10_;
  bool keep_alive_;
  Header header_;
  Header sent_;
  bool wrote_header_ = false;
  int status_ = 200;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
  std::string sniff_;
  bool out_ = false;
  bool chunked_ = false;
  bool close_ = false;
};

// --- One request ----------------------------------------------------------------

Status Conn::PrepareRequest() {
  body_err_.reset();
  read_err_.reset();
  write_err_.reset();
  read_deadline_.reset();
  authenticated_ = false;
  // A method no longer than any there is, a body framed by chunked alone if
  // by any coding, and no coding at all in an HTTP/1.0 message.
  if (parser_->method.size() > kMaxMethod) return Fail(Error::New("400 Bad Request"));
  auto codings = parser_->header.Values("Transfer-Encoding");
  if (!codings.empty() && parser_->version < 11) return Fail(Error::New("400 Bad Request"));
  if (!codings.empty() && (codings.size() > 1 || !EqualFold(codings[0], "chunked")))
    return Fail(Error::New("501 Not Implemented"));

  Request& r = req_;
  r = Request();
  r.method = std::move(parser_->method);
  r.target = std::move(parser_->target);
  r.proto = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.header = std::move(parser_->header);
  r.remote_addr = remote_;
  r.tls = tls_;
  auto bad = [](std::string_view why) { return Fail(Error::New("400 Bad Request: " + std::string(why))); };

  std::string_view target = r.target;
  std::string authority;
  if (target == "*") {
    r.raw_path = r.path = "*";
  } else {
    if (!target.starts_with('/')) {
      auto scheme = target.find("://");
      if (scheme == std::string_view::npos) return bad("invalid request target");
      std::string_view rest = target.substr(scheme + 3);
      auto slash = rest.find_first_of("/?");
      authority = std::string(rest.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      if (target.starts_with('?')) target = std::string_view();
    }
    auto q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    if (r.raw_path.empty()) r.raw_path = "/";
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    auto decoded = Unescape(r.raw_path, false);
    if (!decoded) return bad("invalid URL escape");
    r.path = *decoded;
  }

  auto hosts = r.header.Values("Host");
  if (hosts.size() > 1) return bad("too many Host headers");
  if (hosts.empty() && parser_->version == 11 && authority.empty()) return bad("missing required Host header");
  r.host = !authority.empty() ? authority : (hosts.empty() ? std::string() : hosts[0]);
  if (r.host.find_first_of(" \t\r\n/\\") != std::string::npos) return bad("malformed Host header");

  if (parser_->chunked()) r.content_length = -1;
  else if (auto len = parser_->content_length()) r.content_length = std::int64_t(*len);
  else r.content_length = 0;
  expect_continue_ = parser_->version == 11 && HasBody() && EqualFold(r.header.Get("Expect"), "100-continue");
  continue_sent_ = false;
  auto [rctx, rcancel] = WithCancel(ctx_);
  r.ctx = rctx;
  rcancel_ = rcancel;
  return {};
}

Outcome Conn::Run(Pass pass) {
  // Answers to the requests before this one that wait in `out_` go first,
  // with the first write of this one.
  Request& r = req_;
  r.admitting = pass == Pass::Admission;
  if (r.admitting) r.body = std::make_shared<detail::PendingBody>();
  else r.body = store_ ? store_->Open(std::exchange(body_err_, std::nullopt)) : nullptr;
  bool keep_alive = parser_->keep_alive() && (r.admitting ? Discardable() : !broken_);
  ConnWriter w(*this, r, keep_alive);
  if (!r.admitting) w.header() = std::move(carried_);
  bool watched = fd_ >= 0 && !buffered_;
  if (watched) srv_.watcher.Add(id_, fd_, rcancel_);
  bool aborted = false;
  try {
    srv_.opt.handler(w, r);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (...) {
    aborted = true;
    srv_.ErrorLog(fmt::format("http: panic serving {}: {}", remote_, DescribeException(std::current_exception())));
  }
  if (watched) srv_.watcher.Remove(id_);
  r.body.reset();
  if (r.admitting && !aborted && !w.Answered()) {
    carried_ = std::move(w.header());
    return {.answered = false, .keep = true};
  }
  bool keep = !aborted && w.Finish();
  return {.answered = true, .keep = keep};
}

// --- Streams: a thread each -------------------------------------------------------

namespace {

class StreamConn : public Conn {
 public:
  using Conn::cancel_;
  using Conn::ctx_;
  using Conn::entry_;
  using Conn::id_;
  StreamConn(detail::ServerCore& srv, std::shared_ptr<Stream> s, std::string remote, bool tls)
      : Conn(srv, s.get(), std::move(remote), tls), owned_(std::move(s)) {}

  void Run() {
    for (bool first = true;; first = false) {
      if (buf_.size() == 0) {
        if (!first && !srv_.SetIdle(*entry_, true)) return;
        read_deadline_ = steady_clock::now() + (first ? srv_.opt.read_header_timeout : srv_.opt.idle_timeout);
        auto space = buf_.prepare(4096);
        auto n = stream_->Read(std::span<char>(static_cast<char*>(space.data()), space.size()), read_deadline_);
        if (!n || *n == 0) return;
        buf_.commit(*n);
      }
      if (!srv_.SetIdle(*entry_, false)) return;
      bool keep = ServeOne();
      EndRequest();
      if (!keep) return;
    }
  }

 private:
  bool ServeOne() {
    NewParser();
    read_err_.reset();
    read_deadline_ = steady_clock::now() + srv_.opt.read_header_timeout;
    boost::system::error_code ec;
    ReadAdapter in{this};
    bhttp::read_header(in, buf_, *parser_, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        Reject("431 Request Header Fields Too Large");
      else if (!read_err_ && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
               ec != boost::asio::error::eof)
        Reject("400 Bad Request");
      return false;
    }
    if (auto st = PrepareRequest(); !st) {
      Reject(st.error().Text());
      return false;
    }
    if (HasBody()) {
      Fed fed = BeginBody();
      if (fed == Fed::More && srv_.opt.admission) {
        Outcome o = Conn::Run(Pass::Admission);
        if (o.answered) return o.keep && Drain();
      }
      if (fed == Fed::More) fed = ApplyLimit();
      if (fed == Fed::More && !Reserve()) {
        Reject(kNoRoom, kRetryLater);
        return false;
      }
      if (fed == Fed::More) Gather();
    }
    return Conn::Run(Pass::Handler).keep;
  }

  // Reads the body with blocking reads until it ends or fails.
  void Gather() {
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      (void)Out("HTTP/1.1 100 Continue\r\n\r\n");
    }
    SteadyTime until = BodyDeadline();
    char piece[16 * 1024];
    for (;;) {
      auto n = stream_->Read(piece, until);
      if (!n) {
        Failed(n.error());
        return;
      }
      if (*n == 0) {
        Failed(ErrUnexpectedEOF());
        return;
      }
      if (Feed(std::string_view(piece, *n), *store_) != Fed::More) return;
    }
  }

  // Reads a refused body away; false when it could not.
  bool Drain() {
    detail::Discarder away;
    if (Feed({}, away) == Fed::Done) return true;
    SteadyTime until = steady_clock::now() + srv_.opt.read_header_timeout;
    char piece[16 * 1024];
    for (;;) {
      auto n = stream_->Read(piece, until);
      if (!n || *n == 0) return false;
      Fed fed = Feed(std::string_view(piece, *n), away);
      if (fed != Fed::More) return fed == Fed::Done;
    }
  }

  void Reject(std::string_view status, std::string_view fields = "") {
    (void)Out(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}", status,
        fields, status));
  }

  std::shared_ptr<Stream> owned_;
};

}  // namespace

void ServeH1Stream(ServerCore& srv, std::uint64_t id, Entry* entry, std::shared_ptr<Stream> s, std::string remote,
                   bool tls, Context ctx, Cancel cancel) {
  StreamConn c(srv, std::move(s), std::move(remote), tls);
  c.id_ = id;
  c.entry_ = entry;
  c.ctx_ = std::move(ctx);
  c.cancel_ = std::move(cancel);
  c.Run();
}

}  // namespace velmo::http::detail
