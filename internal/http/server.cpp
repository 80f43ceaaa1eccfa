// The engine: one event-loop thread (Asio) per server accepts connections,
// waits on their sockets and parses request headers with Beast's parser;
// each complete header goes to a bounded pool of worker threads, where the
// handler (blocking code) runs, reads the body straight from the socket and
// writes the answer, both under deadlines. Then the connection goes back to
// the loop to wait for its next request. An idle or slowly arriving
// connection thus holds memory for its socket and what it sent, never a
// thread. Streams of the program's own (Server::ServeStream) offer only
// blocking reads and are served on a thread each.
#include "http/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/ssl.h>

#include "base/crash.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"
#include "http/core.hpp"
#include "http/transport.hpp"

namespace velmo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using std::chrono::steady_clock;

const Error& ErrServerClosed() {
  static const Error& e = *new Error(Error::New("http: Server closed"));
  return e;
}

namespace {

constexpr std::size_t kChunkThreshold = 2048;       // below this a finished answer gets a Content-Length
constexpr std::size_t kFlushThreshold = 8192;       // buffered body bytes written out at once
constexpr std::size_t kDiscardLimit = 256 * 1024;   // unread body we still read away to keep the connection
constexpr auto kLingerAfterError = std::chrono::milliseconds(500);
constexpr std::size_t kFreeHeader = 16 * 1024;     // a header this small is never refused for the budget
constexpr std::size_t kTrimAfter = 256 * 1024;     // releasing a buffer this large hands memory back soon
constexpr std::size_t kAcceptBatch = 64;           // accepts in a row before other work gets a turn

bool BodyAllowed(int status) { return !(status >= 100 && status <= 199) && status != 204 && status != 304; }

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


// --- Server state -----------------------------------------------------------------

namespace {
class Conn;
class SockConn;
}  // namespace

namespace {


// Beast's parser, delivering the request line and fields into our own
// Request and body bytes straight into the reader's buffer.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  // Where body bytes go during a read.
  char* out = nullptr;
  std::size_t room = 0;
  std::size_t stored = 0;

 private:
  using error_code = boost::system::error_code;
  void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return Put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(error_code&) override {}
  std::size_t Put(beast::string_view body, error_code& ec) {
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(room, body.size());
    std::memcpy(out, body.data(), n);
    out += n;
    room -= n;
    stored += n;
    return n;
  }
};

// Beast reads through this: the connection's stream under its current deadline.
struct ReadAdapter {
  Conn* c;
  template <class Buffers>
  std::size_t read_some(const Buffers& bufs, boost::system::error_code& ec);
  template <class Buffers>
  std::size_t read_some(const Buffers& bufs) {
    boost::system::error_code ec;
    std::size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

class ConnWriter;

class ConnBody : public Body {
 public:
  explicit ConnBody(Conn* c) : c_(c) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  void Detach() { c_ = nullptr; }

 private:
  Conn* c_;
};

class Conn {
 public:
  Conn(detail::ServerCore& srv, Stream* s, std::string remote, bool tls)
      : srv_(srv), stream_(s), remote_(std::move(remote)), tls_(tls) {}
  virtual ~Conn() = default;

  // Checks the header the parser holds and makes the request from it; a
  // refusal is the status line to answer with.
  Result<Request> PrepareRequest();
  // Runs the handler and ends the response; false when the connection
  // cannot carry another request.
  bool ServeRequest(Request& req);

  Result<std::size_t> ReadBody(std::span<char> buf);
  // Reads the rest of the body away (at most `limit` bytes); false when it
  // could not, so the connection cannot carry another request.
  bool Discard(std::size_t limit);
  // Writes to the client; each piece must go out within the stall time-out,
  // so a slow client that keeps taking data is never cut off.
  Status Out(std::string_view data) {
    constexpr std::size_t kPiece = 64 * 1024;
    while (!write_err_ && !data.empty()) {
      std::string_view piece = data.substr(0, kPiece);
      auto st = stream_->Write(piece, steady_clock::now() + srv_.opt.write_stall_timeout);
      if (!st) {
        write_err_ = st.error();
        broken_ = true;
      }
      data.remove_prefix(piece.size());
    }
    if (write_err_) return Fail(*write_err_);
    return {};
  }
  void SendContinue() {
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      (void)Out("HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  void NewParser() {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(srv_.opt.max_header_bytes + 4096));
    parser_->body_limit(boost::none);
  }

  detail::ServerCore& srv_;
  std::uint64_t id_ = 0;
  Stream* stream_;
  int fd_ = -1;  // the socket the hang-up watcher looks at; -1 for a stream
  std::string remote_;
  bool tls_;
  Context ctx_;
  Cancel cancel_;
  beast::flat_buffer buf_;
  std::optional<SteadyTime> read_deadline_;
  std::optional<Error> read_err_;  // the stream's error behind a failed Beast read
  std::optional<Error> write_err_;
  std::optional<RequestParser> parser_;
  bool body_done_ = true;
  std::optional<Error> body_err_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool broken_ = false;  // the connection cannot carry another request
  bool wrote_response_header_ = false;

 private:
  Result<Request> MakeRequest();
};

template <class Buffers>
std::size_t ReadAdapter::read_some(const Buffers& bufs, boost::system::error_code& ec) {
  ec = {};
  for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
    boost::asio::mutable_buffer b = *it;
    if (b.size() == 0) continue;
    auto r = c->stream_->Read(std::span<char>(static_cast<char*>(b.data()), b.size()), c->read_deadline_);
    if (!r) {
      c->read_err_ = r.error();
      ec = boost::asio::error::connection_aborted;
      return 0;
    }
    if (*r == 0) ec = boost::asio::error::eof;
    return *r;
  }
  return 0;
}

Result<std::size_t> ConnBody::Read(std::span<char> buf) {
  if (!c_) return Fail(Error::New("http: invalid Read on closed Body"));
  return c_->ReadBody(buf);
}

Result<std::size_t> Conn::ReadBody(std::span<char> buf) {
  if (body_err_) return Fail(*body_err_);
  if (body_done_ || buf.empty()) return std::size_t{0};
  if (!wrote_response_header_) SendContinue();
  for (;;) {
    parser_->out = buf.data();
    parser_->room = buf.size();
    parser_->stored = 0;
    boost::system::error_code ec;
    ReadAdapter in{this};
    bhttp::read_some(in, buf_, *parser_, ec);
    std::size_t stored = parser_->stored;
    parser_->room = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      broken_ = true;
      if (read_err_) body_err_ = *read_err_;
      else if (ec == bhttp::error::partial_message || ec == boost::asio::error::eof ||
               ec == bhttp::error::end_of_stream)
        body_err_ = ErrUnexpectedEOF();
      else body_err_ = Errorf("{}: {}", ErrMalformedBody(), ec.message());
      read_err_.reset();
      if (stored > 0) return stored;
      return Fail(*body_err_);
    }
    if (parser_->is_done()) body_done_ = true;
    if (stored > 0 || body_done_) return stored;
  }
}

bool Conn::Discard(std::size_t limit) {
  if (body_done_) return true;
  if (body_err_ || (expect_continue_ && !continue_sent_)) return false;
  auto saved = read_deadline_;
  read_deadline_ = steady_clock::now() + srv_.opt.read_header_timeout;
  char scratch[16 * 1024];
  std::size_t total = 0;
  bool ok = false;
  while (total <= limit) {
    auto n = ReadBody(scratch);
    if (!n) break;
    if (*n == 0) {
      ok = true;
      break;
    }
    total += *n;
  }
  read_deadline_ = saved;
  return ok;
}

// --- The response writer at the bottom of every chain ------------------------------

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& c, const Request& r, bool keep_alive)
      : c_(c), head_(r.method == "HEAD"), http10_(r.proto == "HTTP/1.0"), keep_alive_(keep_alive) {}

  Header& header() override { return header_; }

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
      buf_.append(data);
      if (buf_.size() > kChunkThreshold) {
        TRY(SendHeader(false));
        return FlushBuf();
      }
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
    if (!out_) TRY(SendHeader(false));
    return FlushBuf();
  }

  Status SetReadDeadline(std::optional<SteadyTime> t) override {
    c_.read_deadline_ = t;
    return {};
  }

  // Ends the response after the handler returned; false when the connection
  // must close afterwards.
  bool Finish() {
    if (!wrote_header_) WriteHeader(200);
    if (!out_) {
      (void)SendHeader(true);
    } else {
      (void)FlushBuf();
      if (chunked_) (void)c_.Out("0\r\n\r\n");
      if (!close_ && !c_.Discard(kDiscardLimit)) close_ = true;
    }
    bool short_body = declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowed(status_);
    return !close_ && !short_body && !c_.broken_;
  }

 private:
  Status SendHeader(bool final) {
    out_ = true;
    c_.wrote_response_header_ = true;
    Header& h = sent_;
    bool allowed = BodyAllowed(status_);
    if (!allowed) {
      h.Del("Transfer-Encoding");
      if (status_ != 304) h.Del("Content-Length");
    } else if (declared_ < 0) {
      h.Del("Transfer-Encoding");
      if (final) {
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
    if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(SystemNow()));

    if (!keep_alive_ || HasToken(h.Get("Connection"), "close") || c_.srv_.ShuttingDown()) close_ = true;
    // An unread body must be read away before another request can follow.
    if (final && !close_ && !c_.Discard(kDiscardLimit)) close_ = true;
    if (close_) {
      if (!HasToken(h.Get("Connection"), "close")) h.Set("Connection", "close");
    } else if (http10_) {
      h.Set("Connection", "keep-alive");
    }

    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, StatusText(status_));
    for (const auto& f : h.Fields()) {
      if (f.name.find_first_of("\r\n:") != std::string::npos || f.value.find_first_of("\r\n") != std::string::npos)
        continue;  // never let a field split the header
      out += f.name;
      out += ": ";
      out += f.value;
      out += "\r\n";
    }
    out += "\r\n";
    if (final) {
      out += buf_;
      buf_.clear();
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

Result<Request> Conn::MakeRequest() {
  Request r;
  r.method = std::move(parser_->method);
  r.target = std::move(parser_->target);
  r.proto = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  r.header = std::move(parser_->header);
  r.remote_addr = remote_;
  r.tls = tls_;

  std::string_view target = r.target;
  std::string authority;
  if (target == "*") {
    r.raw_path = r.path = "*";
  } else {
    if (!target.starts_with('/')) {
      auto scheme = target.find("://");
      if (scheme == std::string_view::npos) return Fail(Error::New("invalid request target"));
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
    if (!decoded) return Fail(Error::New("invalid URL escape"));
    r.path = *decoded;
  }

  auto hosts = r.header.Values("Host");
  if (hosts.size() > 1) return Fail(Error::New("too many Host headers"));
  if (hosts.empty() && parser_->version == 11 && authority.empty()) return Fail(Error::New("missing required Host header"));
  r.host = !authority.empty() ? authority : (hosts.empty() ? std::string() : hosts[0]);
  if (r.host.find_first_of(" \t\r\n/\\") != std::string::npos) return Fail(Error::New("malformed Host header"));

  if (parser_->chunked()) r.content_length = -1;
  else if (auto len = parser_->content_length()) r.content_length = std::int64_t(*len);
  else r.content_length = 0;
  body_done_ = parser_->is_done();
  expect_continue_ = parser_->version == 11 && !body_done_ && EqualFold(r.header.Get("Expect"), "100-continue");
  continue_sent_ = false;
  return r;
}

// --- One request ----------------------------------------------------------------

Result<Request> Conn::PrepareRequest() {
  body_err_.reset();
  read_err_.reset();
  write_err_.reset();
  wrote_response_header_ = false;
  read_deadline_.reset();
  // A body framed by any coding but chunked alone cannot be read safely, and
  // an HTTP/1.0 message cannot be framed by codings at all.
  auto codings = parser_->header.Values("Transfer-Encoding");
  if (!codings.empty() && parser_->version < 11) return Fail(Error::New("400 Bad Request"));
  if (!codings.empty() && (codings.size() > 1 || !EqualFold(codings[0], "chunked")))
    return Fail(Error::New("501 Not Implemented"));
  auto made = MakeRequest();
  if (!made) return Fail(Error::New("400 Bad Request: " + made.error().Text()));
  return made;
}

bool Conn::ServeRequest(Request& req) {
  auto body = std::make_shared<ConnBody>(this);
  if (!body_done_) req.body = body;
  auto [rctx, rcancel] = WithCancel(ctx_);
  req.ctx = rctx;

  ConnWriter w(*this, req, parser_->keep_alive());
  if (fd_ >= 0) srv_.watcher.Add(id_, fd_, rcancel);
  bool aborted = false;
  try {
    srv_.opt.handler(w, req);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (...) {
    aborted = true;
    srv_.ErrorLog(fmt::format("http: panic serving {}: {}", remote_, DescribeException(std::current_exception())));
  }
  if (fd_ >= 0) srv_.watcher.Remove(id_);
  bool keep = !aborted && w.Finish();
  body->Detach();
  rcancel();
  return keep;
}

// --- Streams: a thread each -------------------------------------------------------

class StreamConn : public Conn {
 public:
  StreamConn(detail::ServerCore& srv, std::shared_ptr<Stream> s, std::string remote, bool tls)
      : Conn(srv, s.get(), std::move(remote), tls), owned_(std::move(s)) {}

  void Run() {
    for (bool first = true;; first = false) {
      if (buf_.size() == 0) {
        if (!first && !srv_.SetIdle(id_, true)) return;
        read_deadline_ = steady_clock::now() + (first ? srv_.opt.read_header_timeout : srv_.opt.idle_timeout);
        auto space = buf_.prepare(4096);
        auto n = stream_->Read(std::span<char>(static_cast<char*>(space.data()), space.size()), read_deadline_);
        if (!n || *n == 0) return;
        buf_.commit(*n);
      }
      if (!srv_.SetIdle(id_, false)) return;
      if (!ServeOne()) return;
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
    auto req = PrepareRequest();
    if (!req) {
      Reject(req.error().Text());
      return false;
    }
    return ServeRequest(*req);
  }

  void Reject(std::string_view status) {
    (void)Out(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, status));
  }

  std::shared_ptr<Stream> owned_;
};

// --- Sockets: driven by the loop ----------------------------------------------------

}  // namespace

struct detail::Acceptor {
  Listener ln;
  asio::posix::stream_descriptor d;  // a duplicate of the listening socket
  ssl_ctx_st* tls;
  std::promise<Status> done;
  bool finished = false;
  asio::steady_timer retry;
  std::chrono::milliseconds backoff{0};
  Acceptor(asio::io_context& io, Listener l, int fd, ssl_ctx_st* t) : ln(std::move(l)), d(io, fd), tls(t), retry(io) {}
};

namespace {

// A socket connection. Between requests everything happens on the loop
// thread: the TLS handshake, waiting, reading and parsing the header, the
// deadlines and error answers. A parsed request goes to a worker, which has
// the connection to itself until it hands it back.
class SockConn : public Conn, public detail::LoopConn, public std::enable_shared_from_this<SockConn> {
 public:
  SockConn(detail::ServerCore& srv, int fd, std::string remote, ssl_ctx_st* tls)
      : Conn(srv, nullptr, std::move(remote), tls != nullptr), d_(srv.io, fd), timer_(srv.io) {
    if (tls) {
      tls_stream_ = std::make_unique<detail::TLSStream>(fd, tls, /*owns=*/false);
      sock_ = tls_stream_.get();
    } else {
      plain_ = std::make_unique<detail::SocketStream>(fd, /*owns=*/false);
      sock_ = plain_.get();
    }
    stream_ = sock_;
    fd_ = fd;
  }

  // Loop thread: takes the connection up; false once shutting down.
  bool Start() {
    auto [ctx, cancel] = WithCancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    if (!srv_.Add(id_, sock_, cancel_)) {
      Close();
      return false;
    }
    ++srv_.sockets;
    JoinWaiting();
    SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    if (tls_stream_) Handshake();
    else Wait(true);
    return true;
  }

  // Loop thread: ends the connection.
  void End() {
    if (phase_ == Phase::Ended) return;
    bool counted = phase_ != Phase::New;
    phase_ = Phase::Ended;
    LeaveWaiting();
    if (counted) srv_.Done(id_);  // no other thread reaches the socket after this
    cancel_();
    Close();
    buf_.consume(buf_.size());
    Release();
    parser_.reset();
    if (counted) srv_.SocketEnded();
  }

  bool Evictable() const override {
    return phase_ == Phase::Handshake || phase_ == Phase::Waiting || phase_ == Phase::Header;
  }
  void Evict() override {
    auto keep = shared_from_this();
    End();
  }

 private:
  enum class Phase { New, Handshake, Waiting, Header, Working, Lingering, Ended };

  void Close() {
    timer_.cancel();
    sock_->Close();
    boost::system::error_code ec;
    d_.close(ec);
  }

  // Waits until the socket is ready for `want`, then runs `next`.
  void WaitIO(detail::Want want, void (SockConn::*next)()) {
    d_.async_wait(want == detail::Want::Write ? asio::posix::descriptor_base::wait_write
                                              : asio::posix::descriptor_base::wait_read,
                  [self = shared_from_this(), next](const boost::system::error_code& ec) {
                    if (self->phase_ == Phase::Ended) return;
                    if (ec) return self->End();
                    ((*self).*next)();
                  });
  }

  // The connection ends at `t` unless a later call moves it. The timer is
  // re-armed only when the deadline comes earlier than it is set for, so
  // requests in a row cost no timer operations.
  void SetDeadline(std::optional<SteadyTime> t) {
    deadline_ = t;
    if (!t || (timer_armed_ && timer_at_ <= *t)) return;
    timer_armed_ = true;
    timer_at_ = *t;
    timer_.expires_at(*t);
    timer_.async_wait([self = shared_from_this(), at = *t](const boost::system::error_code& ec) {
      if (ec || self->timer_at_ != at) return;  // re-armed meanwhile
      self->timer_armed_ = false;
      if (self->phase_ == Phase::Ended || !self->deadline_) return;
      if (steady_clock::now() >= *self->deadline_) return self->End();
      self->SetDeadline(self->deadline_);
    });
  }

  void Handshake() {
    phase_ = Phase::Handshake;
    detail::Want want;
    auto done = tls_stream_->TryHandshake(want);
    if (!done) {
      if (!done.error().Is(ErrConnClosed()))
        srv_.ErrorLog(fmt::format("http: TLS handshake error from {}: {}", remote_, done.error()));
      return End();
    }
    if (!*done) return WaitIO(want, &SockConn::Handshake);
    if (tls_stream_->Protocol() == "h2") return HandOver();
    SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    Wait(true);
  }

  // The handshake chose HTTP/2: its session takes the connection over, and
  // this object ends without closing the socket.
  void HandOver() {
    LeaveWaiting();
    phase_ = Phase::Ended;
    timer_.cancel();
    int fd = d_.release();
    detail::ServeH2(srv_, {id_, fd, std::move(tls_stream_), remote_, ctx_, cancel_});
  }

  // Between requests: the header deadline for the first one, the idle
  // deadline until the next one begins.
  void Wait(bool first) {
    first_ = first;
    phase_ = Phase::Waiting;
    parser_.reset();
    JoinWaiting();
    srv_.ResumeAccepting();  // this one may make room now
    if (buf_.size() > 0) {  // the next request is here already
      if (!Begin()) return;
      if (ParseHeader()) ReadHeader();
      return;
    }
    Release();
    if (!srv_.SetIdle(id_, true)) return End();
    if (!first) SetDeadline(steady_clock::now() + srv_.opt.idle_timeout);
    ReadHeader();
  }

  // The first bytes of a request are here.
  bool Begin() {
    phase_ = Phase::Header;
    if (!srv_.SetIdle(id_, false)) {
      End();
      return false;
    }
    if (!first_) SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    return true;
  }

  void ReadHeader() {
    for (;;) {
      detail::Want want;
      auto n = sock_->TryRead(srv_.scratch, want);
      if (!n) return End();
      if (want != detail::Want::Nothing) return WaitIO(want, &SockConn::ReadHeader);
      if (*n == 0) return End();  // the client ended the connection
      if (phase_ == Phase::Waiting && !Begin()) return;
      // What the buffer will hold once these bytes are in (it grows by doubling).
      std::size_t size = buf_.size() + *n;
      std::size_t cap = buf_.capacity() >= size ? buf_.capacity() : std::max(2 * buf_.size(), size);
      if (size > kFreeHeader &&
          srv_.header_bytes.load(std::memory_order_relaxed) + (cap - std::min(cap, charged_)) > srv_.opt.header_budget)
        return Reject("431 Request Header Fields Too Large");
      auto space = buf_.prepare(*n);
      std::memcpy(space.data(), srv_.scratch.data(), *n);
      buf_.commit(*n);
      Charge();
      if (!ParseHeader()) return;
    }
  }

  // Feeds the buffered bytes to the parser; true when it needs more.
  bool ParseHeader() {
    if (!parser_) NewParser();
    while (!parser_->is_header_done()) {
      boost::system::error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) return true;
      if (ec == bhttp::error::header_limit) {
        Reject("431 Request Header Fields Too Large");
        return false;
      }
      if (ec) {
        Reject("400 Bad Request");
        return false;
      }
      if (used == 0 && !parser_->is_header_done()) return true;
    }
    Dispatch();
    return false;
  }

  void Dispatch() {
    LeaveWaiting();
    phase_ = Phase::Working;
    deadline_.reset();
    auto req = PrepareRequest();
    if (!req) return Reject(req.error().Text());
    srv_.pool.Post([self = shared_from_this(), r = std::move(*req)]() mutable {
      bool keep = self->ServeRequest(r);
      while (keep && self->NextHere(r)) keep = self->ServeRequest(r);
      r = Request();
      auto* core = &self->srv_;
      asio::post(core->io, [self = std::move(self), keep] {
        if (self->phase_ == Phase::Ended) return;
        if (!self->refusal_.empty()) self->Reject(std::exchange(self->refusal_, {}));
        else if (keep) self->Wait(false);
        else self->End();
      });
    });
  }

  // Worker, after a response: a client that sends its next request at once
  // (within kHold) has it served on this thread, without the round trip
  // through the loop. Only a whole header already on the socket is taken
  // here; anything else — a partial or refused header, TLS data the socket
  // does not show, shutting down — goes back to the loop, which reads on.
  bool NextHere(Request& req) {
    static constexpr int kHoldMicros = 2000;
    static constexpr std::size_t kPiece = 16 * 1024;
    if (srv_.ShuttingDown()) return false;
    if (buf_.size() == 0) {
      pollfd p{fd_, POLLIN, 0};
      timespec hold{0, kHoldMicros * 1000};
      if (::ppoll(&p, 1, &hold, nullptr) != 1 || !(p.revents & POLLIN)) return false;
      detail::Want want;
      auto space = buf_.prepare(kPiece);
      auto n = sock_->TryRead(std::span<char>(static_cast<char*>(space.data()), space.size()), want);
      if (!n || want != detail::Want::Nothing || *n == 0) return false;  // the loop sees it again
      buf_.commit(*n);
      Charge();
    }
    std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (data.find("\r\n\r\n") == std::string_view::npos) return false;
    NewParser();
    boost::system::error_code ec;
    std::size_t used = parser_->put(buf_.data(), ec);
    if (ec || !parser_->is_header_done()) {
      parser_.reset();  // the loop parses the same bytes again and answers the fault
      return false;
    }
    buf_.consume(used);
    auto made = PrepareRequest();
    if (!made) {
      refusal_ = made.error().Text();  // answered by the loop
      return false;
    }
    req = std::move(*made);
    return true;
  }

  // Answers a request the server refuses, ends its side and reads away what
  // the client still sends for a moment, so that the client sees the answer
  // rather than a reset.
  void Reject(std::string_view status) {
    LeaveWaiting();
    phase_ = Phase::Lingering;
    Release();
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, status);
    detail::Want want;
    auto n = sock_->TryWrite(out, want);
    if (!n || *n < out.size()) return End();
    if (!tls_stream_) ::shutdown(fd_, SHUT_WR);
    deadline_ = steady_clock::now() + kLingerAfterError;
    SetDeadline(deadline_);
    Linger();
  }

  void Linger() {
    for (;;) {
      detail::Want want;
      auto n = sock_->TryRead(srv_.scratch, want);
      if (!n || (want == detail::Want::Nothing && *n == 0)) return End();
      if (want != detail::Want::Nothing) return WaitIO(want, &SockConn::Linger);
    }
  }

  // The header budget holds what the buffer holds.
  void Charge() {
    std::size_t cap = buf_.capacity();
    if (cap > charged_) srv_.header_bytes.fetch_add(cap - charged_, std::memory_order_relaxed);
    else srv_.header_bytes.fetch_sub(charged_ - cap, std::memory_order_relaxed);
    charged_ = cap;
  }
  // Frees the buffer when it holds nothing.
  void Release() {
    std::size_t cap = buf_.capacity();
    if (buf_.size() == 0 && cap > 0) {
      buf_.shrink_to_fit();
      if (cap >= kTrimAfter) srv_.ScheduleTrim();
    }
    Charge();
  }

  void JoinWaiting() {
    if (waiting_) return;
    waiting_ = true;
    it_ = srv_.waiting.insert(srv_.waiting.end(), this);
  }
  void LeaveWaiting() {
    if (!waiting_) return;
    waiting_ = false;
    srv_.waiting.erase(it_);
  }

  asio::posix::stream_descriptor d_;  // owns the socket
  asio::steady_timer timer_;
  std::unique_ptr<detail::SocketStream> plain_;
  std::unique_ptr<detail::TLSStream> tls_stream_;
  detail::SocketStream* sock_;
  Phase phase_ = Phase::New;
  bool first_ = true;
  std::string refusal_;  // the status a worker left for the loop to answer with
  std::optional<SteadyTime> deadline_;
  bool timer_armed_ = false;
  SteadyTime timer_at_{};
  bool waiting_ = false;
  std::list<detail::LoopConn*>::iterator it_;
  std::size_t charged_ = 0;
};

}  // namespace

// --- Accepting ------------------------------------------------------------------------

Status detail::ServerCore::Serve(Listener ln, ssl_ctx_st* tls) {
  if (!ln.state_) return Fail(Error::New("http: no listener"));
  // Serving owns the listener: it stops listening when serving ends.
  struct CloseOnReturn {
    Listener& ln;
    ~CloseOnReturn() { ln.Close(); }
  } close_on_return{ln};
  {
    std::lock_guard lock(mu);
    if (shutting) return Fail(ErrServerClosed());
    listeners.push_back(ln);
  }
  struct CtxRef {
    ssl_ctx_st* p;
    ~CtxRef() {
      if (p) SSL_CTX_free(p);
    }
  } ref{tls};
  if (tls) SSL_CTX_up_ref(tls);
  int fd = ::fcntl(ln.state_->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("dup", errno));
  auto a = std::make_shared<Acceptor>(io, ln, fd, tls);
  auto done = a->done.get_future();
  asio::post(io, [this, a] { Accept(a); });
  Status st = done.get();
  return st;
}

void detail::ServerCore::Arm(const std::shared_ptr<Acceptor>& a) {
  a->d.async_wait(asio::posix::descriptor_base::wait_read, [this, a](const boost::system::error_code& ec) {
    if (a->finished) return;
    if (ec) return Finish(*a, Fail(SysError("accept", ec.value())));
    Accept(a);
  });
}

void detail::ServerCore::Finish(Acceptor& a, Status st) {
  if (a.finished) return;
  a.finished = true;
  boost::system::error_code ec;
  a.d.close(ec);
  a.retry.cancel();
  a.done.set_value(std::move(st));
}

void detail::ServerCore::Accept(const std::shared_ptr<Acceptor>& a) {
  if (a->finished) return;
  auto& st = *a->ln.state_;
  for (std::size_t i = 0; i < kAcceptBatch; ++i) {
    if (st.closed) {
      if (ShuttingDown()) return Finish(*a, Fail(ErrServerClosed()));
      return Finish(*a, Fail(Errorf("accept tcp {}: use of closed network connection", st.addr)));
    }
    if (sockets >= max_conns) {
      // Room is made only for a client that is there: without one, waiting
      // connections stay.
      pollfd ready{st.fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return Arm(a);
      if (!EvictOne()) {
        paused.push_back(a);  // SocketEnded resumes it
        return;
      }
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(st.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return Arm(a);
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (st.closed) continue;  // shut down under the call: reported above
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: make room, and wait before trying
        // again rather than spin on the error.
        EvictOne();
        a->backoff = a->backoff.count() ? std::min(a->backoff * 2, std::chrono::milliseconds(1000))
                                        : std::chrono::milliseconds(5);
        ErrorLog(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}", st.addr, std::strerror(e),
                             FormatDuration(a->backoff)));
        a->retry.expires_after(a->backoff);
        a->retry.async_wait([this, a](const boost::system::error_code& ec) {
          if (!ec) Accept(a);
        });
        return;
      }
      return Finish(*a, Fail(SysError(fmt::format("accept tcp {}", st.addr), e)));
    }
    a->backoff = std::chrono::milliseconds(0);
    int on = 1, idle = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    auto c = std::make_shared<SockConn>(*this, fd, detail::FormatAddr(&peer), a->tls);
    if (!c->Start()) return Finish(*a, Fail(ErrServerClosed()));
  }
  asio::post(io, [this, a] { Accept(a); });  // others get a turn
}

bool detail::ServerCore::EvictOne() {
  for (LoopConn* c : waiting) {
    if (!c->Evictable()) continue;
    c->Evict();
    return true;
  }
  return false;
}

void detail::ServerCore::SocketEnded() {
  --sockets;
  ResumeAccepting();
}

void detail::ServerCore::ResumeAccepting() {
  if (paused.empty()) return;
  for (auto& a : paused) asio::post(io, [this, a] { Accept(a); });
  paused.clear();
}

void detail::ServerCore::ScheduleTrim() {
  if (trim_pending) return;
  trim_pending = true;
  trim.expires_after(std::chrono::seconds(1));
  trim.async_wait([this](const boost::system::error_code& ec) {
    trim_pending = false;
    if (!ec) ::malloc_trim(0);  // a burst of large headers leaves its pages with the allocator
  });
}

Status detail::ServerCore::StartStream(std::shared_ptr<Stream> s, std::string remote, bool tls, bool h2,
                                       const Context& base) {
  std::lock_guard lock(mu);
  if (shutting) {
    s->Close();
    return Fail(ErrServerClosed());
  }
  std::uint64_t id = next_id++;
  auto [ctx, cancel] = WithCancel(base);
  conns[id] = Entry{s.get(), cancel, true};
  threads.emplace(id, std::jthread([this, id, s, remote = std::move(remote), tls, h2, ctx, cancel] {
                    if (h2) {
                      detail::ServeH2Stream(*this, id, s, remote, tls, ctx, cancel);
                    } else {
                      StreamConn c(*this, s, remote, tls);
                      c.id_ = id;
                      c.ctx_ = ctx;
                      c.cancel_ = cancel;
                      c.Run();
                    }
                    cancel();
                    s->Close();
                    Reap();  // the threads of connections that ended before this one
                    std::lock_guard lock(mu);
                    conns.erase(id);
                    finished.push_back(id);
                    cv.notify_all();
                  }));
  return {};
}

// --- Server -------------------------------------------------------------------------

Server::Server(ServerOptions options) {
  // A client that vanishes must end its own write, not the process.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  if (!options.handler) options.handler = [](ResponseWriter& w, Request& r) { NotFound(w, r); };
  impl_ = std::make_unique<detail::ServerCore>(std::move(options));
}

Server::~Server() {
  Close();
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
    threads.swap(impl_->threads);
    impl_->finished.clear();
  }
  threads.clear();  // joins
}

Status Server::Serve(Listener ln) { return impl_->Serve(std::move(ln), nullptr); }

Status Server::ServeTLS(Listener ln, ssl_ctx_st* tls) {
  if (!tls) return Fail(Error::New("http: ServeTLS without a TLS configuration"));
  return impl_->Serve(std::move(ln), tls);
}

Status Server::ServeStream(std::unique_ptr<Stream> stream, StreamInfo info) {
  impl_->Reap();
  return impl_->StartStream(std::shared_ptr<Stream>(std::move(stream)), std::move(info.remote_addr), info.tls,
                            info.protocol == "h2", info.ctx);
}

Status Server::Shutdown(const Context& ctx) {
  std::unique_lock lock(impl_->mu);
  impl_->shutting = true;
  for (auto& ln : impl_->listeners) ln.Close();
  for (auto& [id, e] : impl_->conns)
    if (e.idle) e.stream->Close();
  bool drained = impl_->cv.wait(lock, ctx.StopToken(), [&] { return impl_->conns.empty(); });
  if (drained) return {};
  impl_->CloseAllLocked();
  return Fail(ctx.Err().value_or(ErrCanceled()));
}

void Server::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->shutting = true;
  impl_->CloseAllLocked();
}

ServerStats Server::Stats() const {
  ServerStats s;
  {
    std::lock_guard lock(impl_->mu);
    s.connections = impl_->conns.size();
  }
  s.header_bytes = impl_->header_bytes.load();
  s.workers = impl_->pool.Threads();
  return s;
}

std::size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : std::size_t(rl.rlim_cur);
}

}  // namespace velmo::http
