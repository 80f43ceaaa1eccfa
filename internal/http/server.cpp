// Connections are served on a thread each: the thread reads a request with
// Beast's parser over the connection's Stream, runs the handler (blocking
// code) and writes the answer, then waits for the next request. Reads and
// writes wait under deadlines, so nothing a client does holds up another
// connection; shutdown wakes waiting calls through the streams' Close.
#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/ssl.h>

#include "base/crash.hpp"
#include "base/log.hpp"
#include "base/syserr.hpp"
#include "http/transport.hpp"

namespace velmo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using std::chrono::steady_clock;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

namespace {

constexpr std::size_t kChunkThreshold = 2048;       // below this a finished answer gets a Content-Length
constexpr std::size_t kFlushThreshold = 8192;       // buffered body bytes written out at once
constexpr std::size_t kDiscardLimit = 256 * 1024;   // unread body we still read away to keep the connection
constexpr auto kLingerAfterError = std::chrono::milliseconds(500);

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

// Cancels the context of a running request when its client hangs up: polls
// the sockets of running requests for the peer's end of the connection.
// Requests come and go without waking the watcher: it takes up the current
// set every kRescan, so a hang-up is seen within that time, and sleeps
// without a limit (woken by the next request) while none is running.
class HangupWatcher {
 public:
  static constexpr int kRescan = 100;  // ms

  HangupWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HangupWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }

  void Add(std::uint64_t id, int fd, Cancel cancel) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      regs_[id] = {fd, std::move(cancel)};
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      wake = std::exchange(idle_, false);
    }
    if (wake) Wake();
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    regs_.erase(id);
  }

 private:
  struct Reg {
    int fd;
    Cancel cancel;
  };

  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (auto& [id, r] : regs_) {
          fds.push_back({r.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
        idle_ = regs_.empty();
      }
      // A socket in the set may belong to a request that has ended, or be
      // closed and reused: events are matched by request id, and every
      // return starts over from the current set.
      if (::poll(fds.data(), fds.size(), fds.size() > 1 ? kRescan : -1) < 0) continue;
      if (fds[0].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake_, &v, sizeof v);
      }
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = regs_.find(ids[i]);
        if (it == regs_.end() || it->second.fd != fds[i].fd) continue;  // already gone
        it->second.cancel();
        regs_.erase(it);
      }
    }
  }

  std::mutex mu_;
  std::map<std::uint64_t, Reg> regs_;
  bool stop_ = false;
  bool idle_ = true;  // the watcher sleeps without a time limit
  int wake_;
  std::thread thread_;
};

}  // namespace

// --- Server state -----------------------------------------------------------------

struct detail::ServerCore {
  ServerOptions opt;
  std::mutex mu;
  std::condition_variable_any cv;
  bool shutting = false;
  std::uint64_t next_id = 1;
  struct Entry {
    std::shared_ptr<Stream> stream;
    Cancel cancel;
    bool idle = true;
  };
  std::map<std::uint64_t, Entry> conns;
  std::map<std::uint64_t, std::jthread> threads;
  std::vector<std::uint64_t> finished;
  std::vector<Listener> listeners;
  HangupWatcher watcher;

  explicit ServerCore(ServerOptions o) : opt(std::move(o)) {}

  void ErrorLog(std::string_view line) const {
    if (opt.error_log) opt.error_log(line);
    else log::Default().Warn(line);
  }

  Status Start(std::shared_ptr<Stream> s, std::string remote, bool tls, const Context& base, bool handshake);
  Status Accept(Listener ln, ssl_ctx_st* tls);

  // The connection begins a request; false once shutting down.
  bool Activate(std::uint64_t id) {
    std::lock_guard lock(mu);
    if (shutting) return false;
    conns[id].idle = false;
    return true;
  }
  // The connection waits for its next request; false once shutting down.
  bool Idle(std::uint64_t id) {
    std::lock_guard lock(mu);
    if (shutting) return false;
    conns[id].idle = true;
    return true;
  }
  bool ShuttingDown() {
    std::lock_guard lock(mu);
    return shutting;
  }
  void Done(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    finished.push_back(id);
    cv.notify_all();
  }
  // Joins the threads of connections that have ended.
  void Reap() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu);
      for (auto id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
  }  // `done` joins here, outside the lock
  void CloseAllLocked() {
    for (auto& ln : listeners) ln.Close();
    for (auto& [id, e] : conns) {
      e.cancel();
      e.stream->Close();
    }
  }
};

namespace {

class Conn;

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
  Conn(detail::ServerCore& srv, std::uint64_t id, std::shared_ptr<Stream> s, std::string remote, bool tls, Context ctx)
      : srv_(srv), id_(id), stream_(std::move(s)), remote_(std::move(remote)), tls_(tls), ctx_(std::move(ctx)),
        buf_(srv.opt.max_header_bytes + 4096 + 64 * 1024) {}

  void Run(bool handshake);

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

  detail::ServerCore& srv_;
  std::uint64_t id_;
  std::shared_ptr<Stream> stream_;
  std::string remote_;
  bool tls_;
  Context ctx_;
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
  bool ServeOne();
  void Reject(std::string_view status);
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
      else body_err_ = Errorf("http: malformed request body: {}", ec.message());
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
    std::string cl = sent_.Get("Content-Length");
    if (!cl.empty()) {
      std::int64_t v = -1;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec != std::errc() || p != cl.data() + cl.size() || v < 0) {
        c_.srv_.ErrorLog(fmt::format("http: invalid Content-Length of \"{}\"", cl));
        sent_.Del("Content-Length");
      } else {
        declared_ = v;
      }
    }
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

// --- The connection's loop ------------------------------------------------------

void Conn::Run(bool handshake) {
  if (handshake) {
    auto* tls = static_cast<detail::TLSStream*>(stream_.get());
    auto st = tls->Handshake(steady_clock::now() + srv_.opt.read_header_timeout);
    if (!st) {
      if (!st.error().Is(ErrConnClosed()))
        srv_.ErrorLog(fmt::format("http: TLS handshake error from {}: {}", remote_, st.error()));
      return;
    }
  }
  bool first = true;
  for (;;) {
    if (buf_.size() == 0) {
      if (!first && !srv_.Idle(id_)) return;
      read_deadline_ = steady_clock::now() + (first ? srv_.opt.read_header_timeout : srv_.opt.idle_timeout);
      auto space = buf_.prepare(4096);
      auto n = stream_->Read(std::span<char>(static_cast<char*>(space.data()), space.size()), read_deadline_);
      if (!n || *n == 0) return;
      buf_.commit(*n);
    }
    if (!srv_.Activate(id_)) return;
    first = false;
    if (!ServeOne()) return;
  }
}

void Conn::Reject(std::string_view status) {
  (void)Out(fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status, status));
  // Let the client read the answer before the connection goes: end our
  // side, then read away what it still sends for a moment.
  if (auto* sock = dynamic_cast<detail::SocketStream*>(stream_.get())) {
    if (!dynamic_cast<detail::TLSStream*>(sock)) ::shutdown(sock->fd(), SHUT_WR);
    char scratch[16 * 1024];
    auto until = steady_clock::now() + kLingerAfterError;
    while (true) {
      auto n = stream_->Read(scratch, until);
      if (!n || *n == 0) break;
    }
  }
}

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

bool Conn::ServeOne() {
  parser_.emplace();
  parser_->header_limit(std::uint32_t(srv_.opt.max_header_bytes + 4096));
  parser_->body_limit(boost::none);
  body_err_.reset();
  read_err_.reset();
  wrote_response_header_ = false;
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
  read_deadline_.reset();

  // A body framed by any coding but chunked alone cannot be read safely.
  auto codings = parser_->header.Values("Transfer-Encoding");
  if (!codings.empty() && (codings.size() > 1 || !EqualFold(codings[0], "chunked"))) {
    Reject("501 Not Implemented");
    return false;
  }
  auto made = MakeRequest();
  if (!made) {
    Reject("400 Bad Request: " + made.error().Text());
    return false;
  }
  Request& req = *made;
  auto body = std::make_shared<ConnBody>(this);
  if (!body_done_) req.body = body;
  auto [rctx, rcancel] = WithCancel(ctx_);
  req.ctx = rctx;

  ConnWriter w(*this, req, parser_->keep_alive());
  int fd = -1;
  if (auto* sock = dynamic_cast<detail::SocketStream*>(stream_.get())) fd = sock->fd();
  if (fd >= 0) srv_.watcher.Add(id_, fd, rcancel);
  bool aborted = false;
  try {
    srv_.opt.handler(w, req);
  } catch (const AbortHandler&) {
    aborted = true;
  } catch (...) {
    aborted = true;
    srv_.ErrorLog(fmt::format("http: panic serving {}: {}", remote_, DescribeException(std::current_exception())));
  }
  if (fd >= 0) srv_.watcher.Remove(id_);
  bool keep = !aborted && w.Finish();
  body->Detach();
  rcancel();
  return keep;
}

}  // namespace

// --- Server -------------------------------------------------------------------------

Status detail::ServerCore::Start(std::shared_ptr<Stream> s, std::string remote, bool tls, const Context& base,
                           bool handshake) {
  std::lock_guard lock(mu);
  if (shutting) {
    s->Close();
    return Fail(ErrServerClosed());
  }
  std::uint64_t id = next_id++;
  auto [ctx, cancel] = WithCancel(base);
  conns[id] = Entry{s, cancel, true};
  threads.emplace(id, std::jthread([this, id, s, remote = std::move(remote), tls, ctx, cancel, handshake] {
                    {
                      Conn c(*this, id, s, remote, tls, ctx);
                      c.Run(handshake);
                    }
                    cancel();
                    s->Close();
                    Reap();  // the threads of connections that ended before this one
                    Done(id);
                  }));
  return {};
}

Status detail::ServerCore::Accept(Listener ln, ssl_ctx_st* tls) {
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
  auto& st = *ln.state_;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    Reap();
    pollfd fds[2] = {{st.fd, POLLIN, 0}, {st.wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(SysError("poll", errno));
    if (fds[1].revents || st.closed) {
      if (ShuttingDown()) return Fail(ErrServerClosed());
      return Fail(Errorf("accept tcp {}: use of closed network connection", st.addr));
    }
    if (!fds[0].revents) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(st.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        backoff = backoff.count() ? std::min(backoff * 2, std::chrono::milliseconds(1000)) : std::chrono::milliseconds(5);
        ErrorLog(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}", st.addr, std::strerror(e),
                             FormatDuration(backoff)));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Fail(SysError(fmt::format("accept tcp {}", st.addr), e));
    }
    backoff = std::chrono::milliseconds(0);
    int on = 1, idle = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    std::shared_ptr<Stream> s;
    if (tls) s = std::make_shared<detail::TLSStream>(fd, tls);
    else s = std::make_shared<detail::SocketStream>(fd);
    auto started = Start(std::move(s), detail::FormatAddr(&peer), tls != nullptr, Context(), tls != nullptr);
    if (!started) return started;
  }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<detail::ServerCore>(std::move(options))) {
  // A client that vanishes must end its own write, not the process.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  if (!impl_->opt.handler) impl_->opt.handler = [](ResponseWriter& w, Request& r) { NotFound(w, r); };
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

Status Server::Serve(Listener ln) { return impl_->Accept(std::move(ln), nullptr); }

Status Server::ServeTLS(Listener ln, ssl_ctx_st* tls) {
  if (!tls) return Fail(Error::New("http: ServeTLS without a TLS configuration"));
  return impl_->Accept(std::move(ln), tls);
}

Status Server::ServeStream(std::unique_ptr<Stream> stream, StreamInfo info) {
  impl_->Reap();
  return impl_->Start(std::shared_ptr<Stream>(std::move(stream)), std::move(info.remote_addr), info.tls, info.ctx,
                      false);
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

}  // namespace velmo::http
