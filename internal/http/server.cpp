// The engine: event loops (Asio, one thread each, one per processor) accept
// connections, wait on their sockets, parse request headers with Beast's
// parser and gather request bodies; a complete request goes to a bounded pool
// of worker threads, where the handler (blocking code) runs and writes what
// the socket takes at once, or runs on the loop itself when it never blocks.
// Then the connection goes back to its loop, which writes the rest of the
// answer as the client reads and waits for its next request. An idle or
// slow connection thus holds memory for its socket and what it sent or has
// still to receive, never a thread. A request with a body may first be admitted
// on its header alone (ServerOptions::admission), so what refuses it from its
// header does so before a byte of the body is read. Streams of the program's
// own (Server::ServeStream) offer only blocking reads and are served on a
// thread each.
#include "http/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>  // before the reactor, which it sets up
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/ssl.h>

#include "base/crash.hpp"
#include "base/heap.hpp"
#include "base/syserr.hpp"
#include "http/core.hpp"
#include "http/files.hpp"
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
constexpr std::size_t kWritePiece = 64 * 1024;     // the most a blocking write hands the stream at once
constexpr std::size_t kDiscardLimit = 256 * 1024;   // a refused body we still read away to keep the connection
constexpr std::size_t kMaxMethod = 32;              // longer than any method there is
constexpr auto kLingerAfterError = std::chrono::milliseconds(500);
constexpr std::size_t kFreeHeader = 16 * 1024;     // a header this small is never refused for the budget
constexpr std::size_t kTrimAfter = 256 * 1024;     // releasing a buffer this large hands memory back soon
constexpr std::size_t kAcceptBatch = 64;           // accepts in a row before other work gets a turn
constexpr std::size_t kPendingOut = 64 * 1024;     // answers to pipelined requests gathered before a write
constexpr std::size_t kBurst = 128;                // connections at once that leave memory behind when they end
// A body the spool has no room for is refused with this, before it is read.
constexpr std::string_view kNoRoom = "503 Service Unavailable";
constexpr std::string_view kRetryLater = "Retry-After: 10\r\n";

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

std::size_t UsableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Beast's parser, delivering the request line and fields into our own
// Request and body bytes into the sink the connection gathers them with.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  detail::BodySink* sink = nullptr;
  std::optional<Error> sink_err;  // the sink's failure behind a failed put
  std::uint64_t announced = 0;    // the sizes of the chunks begun so far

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
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code&) override { announced += size; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Put(body, ec);
  }
  void on_finish_impl(error_code&) override {}
  std::size_t Put(beast::string_view body, error_code& ec) {
    if (!sink) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    if (auto st = sink->Append(std::string_view(body.data(), body.size())); !st) {
      sink_err = st.error();
      ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      return 0;
    }
    return body.size();
  }
};

// Beast reads through this: the connection's stream under its current deadline.
class Conn;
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

// The two runs of a request's handler.
enum class Pass { Admission, Handler };

// What a run of the handler did: whether it answered (a run of admission
// that answered nothing admits the request), and whether the connection can
// carry another request afterwards.
struct Outcome {
  bool answered = true;
  bool keep = false;
};

// How gathering a body went so far.
enum class Fed { More, Done, Failed };

class ConnWriter;

// One HTTP/1.1 connection: the request in flight, its body, and what its
// handler writes.
class Conn {
 public:
  Conn(detail::ServerCore& srv, Stream* s, std::string remote, bool tls)
      : srv_(srv), stream_(s), remote_(std::move(remote)), tls_(tls) {}
  virtual ~Conn() = default;

 protected:
  friend class ConnWriter;
  friend struct ReadAdapter;

  void NewParser() {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(srv_.opt.max_header_bytes + 4096));
    parser_->body_limit(boost::none);
  }
  // Checks the header the parser holds and makes the request from it; a
  // refusal is the status line to answer with.
  Status PrepareRequest();
  bool HasBody() const { return !parser_->is_done(); }
  // The body begins: what is buffered of it goes in at once.
  Fed BeginBody();
  // After admission: applies the limit it set; Failed when the body is
  // already known to pass it.
  Fed ApplyLimit();
  // Before the rest of the body is read: room for it in the spool; false
  // when there is none, and the request is refused.
  bool Reserve() {
    std::uint64_t total = std::uint64_t(body_limit_);
    if (req_.content_length >= 0) total = std::min(total, std::uint64_t(req_.content_length));
    return store_->Reserve(total, !authenticated_);
  }
  // Puts `data` (more of the connection's bytes) and whatever is buffered
  // through the parser into `sink`; what follows the body stays buffered.
  Fed Feed(std::string_view data, detail::BodySink& sink);
  // Gathering ended early with `err`: the body fails with it after its bytes,
  // and the connection cannot carry another request.
  Fed Failed(const Error& err) {
    if (!body_err_) body_err_ = err;
    broken_ = true;
    return Fed::Failed;
  }
  // The deadline the body must arrive by: the admission's, or the header's.
  SteadyTime BodyDeadline() const {
    return read_deadline_.value_or(steady_clock::now() +
                                   std::chrono::duration_cast<steady_clock::duration>(srv_.opt.read_header_timeout));
  }
  // A refused body that is small, of known length and not waiting for a 100
  // Continue is read away to keep the connection.
  bool Discardable() const {
    return !expect_continue_ && req_.content_length >= 0 && std::size_t(req_.content_length) <= kDiscardLimit;
  }
  // Runs the handler for `pass` on the request in flight.
  Outcome Run(Pass pass);
  // The request is over: its context ends and what it held goes.
  void EndRequest() {
    std::exchange(rcancel_, Cancel())();
    req_ = Request();
    store_.reset();
    carried_.clear();
  }
  // Writes to the client. An answer made on the loop goes to `out_`, which
  // the loop writes. A worker writes what the socket takes now and leaves
  // the rest in `out_` for the loop to write as the client reads, after the
  // handler has returned; it waits for the client only once the server's
  // budget for held answers is spent. A stream's thread writes it all
  // itself.
  Status Out(std::string_view data) {
    if (write_err_) return Fail(*write_err_);
    if (buffered_) {
      out_.Append(data);
      return {};
    }
    if (!try_) return Send(data);
    TRY(Push(false));  // what waits goes first, as far as the socket takes it now
    if (out_.empty()) {
      detail::Want want;
      auto n = try_->TryWrite(data, want);
      if (!n) return Broke(n.error());
      data.remove_prefix(*n);
      if (data.empty()) return {};
    }
    if (srv_.answers.Room(out_.held(), data.size())) {
      out_.Append(data);
      return {};
    }
    TRY(Push(true));
    return Send(data);
  }
  // Whether `out_` takes files, which the loop reads as it writes them.
  bool Defers() const { return buffered_ || try_; }
  Status OutFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
    if (write_err_) return Fail(*write_err_);
    out_.AppendFile(std::move(file), offset, length);
    return {};
  }
  // A worker sends what `out_` holds now, when the handler asks for it: what
  // it has must reach the client before the handler goes on.
  Status FlushOut() { return try_ && !buffered_ ? Push(true) : Status(); }
  // A worker sends what `out_` holds: as far as the socket takes it now, or
  // (`wait`) all of it.
  Status Push(bool wait) {
    char scratch[16 * 1024];
    while (!out_.empty()) {
      auto next = out_.Next(scratch);
      if (!next) return Broke(next.error());
      if (wait) {
        std::string_view piece = next->substr(0, kWritePiece);
        TRY(Send(piece));
        out_.Consume(piece.size());
        continue;
      }
      detail::Want want;
      auto n = try_->TryWrite(*next, want);
      if (!n) return Broke(n.error());
      out_.Consume(*n);
      if (want != detail::Want::Nothing) return {};
    }
    return {};
  }
  // Blocking writes of `data`, each of which must make progress within the
  // stall time-out, so a slow client that keeps taking data is never cut off.
  Status Send(std::string_view data) {
    while (!write_err_ && !data.empty()) {
      std::string_view piece = data.substr(0, kWritePiece);
      auto st = stream_->Write(piece, steady_clock::now() + srv_.opt.write_stall_timeout);
      if (!st) return Broke(st.error());
      data.remove_prefix(piece.size());
    }
    if (write_err_) return Fail(*write_err_);
    return {};
  }
  // Writing to the client failed: the connection carries nothing more.
  Status Broke(const Error& err) {
    if (!write_err_) write_err_ = err;
    broken_ = true;
    out_.Clear();
    return Fail(*write_err_);
  }

  detail::ServerCore& srv_;
  std::uint64_t id_ = 0;
  detail::Entry* entry_ = nullptr;
  Stream* stream_;
  int fd_ = -1;  // the socket the hang-up watcher looks at; -1 for a stream
  std::string remote_;
  bool tls_;
  Context ctx_;
  Cancel cancel_;
  beast::flat_buffer buf_;
  std::optional<SteadyTime> read_deadline_;  // of the blocking reads of a stream's header
  std::optional<Error> read_err_;            // the stream's error behind a failed Beast read
  std::optional<RequestParser> parser_;

  // The request in flight, kept from its admission to its handler.
  Request req_;
  Cancel rcancel_;
  Header carried_;  // what admission put in the answer's header
  std::int64_t body_limit_ = 0;
  bool authenticated_ = false;  // by the request's admission
  std::unique_ptr<detail::BodyStore> store_;
  std::optional<Error> body_err_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;

  bool buffered_ = false;  // the handler runs on the loop: its answer goes to `out_`
  detail::SocketStream* try_ = nullptr;  // a socket's calls that never wait, for a worker's writes
  detail::OutQueue out_{&srv_.answers};  // answers for the loop to write
  std::optional<Error> write_err_;
  bool broken_ = false;  // the connection cannot carry another request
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
  // reads it as the client takes it.
  Status WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) override {
    if (length <= kWritePiece || !c_.Defers()) return ResponseWriter::WriteFile(std::move(file), offset, length);
    if (!wrote_header_) WriteHeader(200);
    if (!BodyAllowed(status_)) return Fail(ErrBodyNotAllowed());
    if (c_.write_err_) return Fail(*c_.write_err_);
    if (declared_ >= 0 && std::uint64_t(written_) + length > std::uint64_t(declared_)) return Fail(ErrContentLength());
    if (!out_ && !sent_.Has("Content-Type")) detail::Sniff(sniff_, *file, offset, length);
    written_ += std::int64_t(length);
    if (head_) return {};
    TRY(out_ ? FlushBuf() : SendHeader(false));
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
  void MarkAuthenticated() override { c_.authenticated_ = true; }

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
  // piece.
  Status SendHeader(bool final, std::string_view more = {}) {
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

// A socket connection. Everything but the handler happens on its loop's
// thread: the TLS handshake, waiting, reading and parsing the header,
// gathering the body, the deadlines and error answers, and the writes of
// answers made on the loop. A request whose handler blocks goes to a worker,
// which has the connection to itself until it hands it back.
class SockConn : public Conn, public detail::LoopConn, public std::enable_shared_from_this<SockConn> {
 public:
  SockConn(detail::Loop& loop, int fd, std::string remote, ssl_ctx_st* tls)
      : Conn(loop.srv, nullptr, std::move(remote), tls != nullptr), LoopConn(loop), timer_(loop.io) {
    if (tls) {
      tls_stream_ = std::make_unique<detail::TLSStream>(fd, tls, /*owns=*/false);
      sock_ = tls_stream_.get();
    } else {
      plain_ = std::make_unique<detail::SocketStream>(fd, /*owns=*/false);
      sock_ = plain_.get();
    }
    stream_ = sock_;
    try_ = sock_;
    fd_ = fd;
  }
  ~SockConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loop thread: takes the connection up, counted already in the server's
  // sockets.
  void Start() {
    auto [ctx, cancel] = WithCancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    entry_ = srv_.Add(id_, sock_, cancel_);
    if (!entry_) {
      Close();
      srv_.SocketEnded();
      return;
    }
    // In the loop's set until the connection ends; what it already shows is
    // reported at once.
    key_ = loop_.next_key++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = key_;
    if (::epoll_ctl(loop_.set, EPOLL_CTL_ADD, fd_, &ev) != 0) {
      srv_.ErrorLog(fmt::format("http: epoll_ctl: {}", std::strerror(errno)));
      phase_ = Phase::Waiting;  // counted: End lets it go
      return End();
    }
    loop_.watched.emplace(key_, shared_from_this());
    if (tls_stream_) {
      tls_stream_->WatchReadiness();
      // A certificate callback that answers later wakes the handshake here.
      tls_stream_->SetWaker([&io = loop_.io, conn = weak_from_this()] {
        asio::post(io, [conn] {
          if (auto self = conn.lock()) self->Woken();
        });
      });
    }
    phase_ = Phase::Waiting;
    JoinWaiting();
    SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    if (tls_stream_) Handshake();
    else Wait(true);
  }

  // Loop thread: ends the connection.
  void End() {
    if (phase_ == Phase::Ended) return;
    auto keep = shared_from_this();  // the loop's set held it
    bool counted = phase_ != Phase::New;
    phase_ = Phase::Ended;
    LeaveWaiting();
    if (counted) srv_.Done(id_);  // no other thread reaches the socket after this
    cancel_();
    Close();
    EndRequest();
    out_.Clear();
    buf_.consume(buf_.size());
    Release();
    parser_.reset();
    if (counted) srv_.SocketEnded();
  }

  void Evict() override {
    auto keep = shared_from_this();
    End();
  }

  void OnReady(std::uint32_t events) override {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_done_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    if (tls_stream_ && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) tls_stream_->Readable(peer_done_);
    if (!parked_) return;
    // A handshake waiting for its certificate callback goes on before it is
    // woken only to end, the server having closed its socket.
    bool ready = parked_want_ == detail::Want::Wake    ? sock_->closed()
                 : parked_want_ == detail::Want::Write ? writable_
                                                       : readable_;
    if (ready) ((*this).*std::exchange(parked_, nullptr))();
  }

  // The handshake's certificate callback has its answer.
  void Woken() {
    if (!parked_ || parked_want_ != detail::Want::Wake) return;  // ended meanwhile
    ((*this).*std::exchange(parked_, nullptr))();
  }

 private:
  enum class Phase { New, Handshake, Waiting, Header, Admitting, Gathering, Working, Writing, Draining, Lingering, Ended };
  // Where a connection goes once `out_` is written.
  enum class Then { Next, Read, Gather, Drain, Close };

  // Closes the socket, which takes it out of the loop's set, and lets the
  // connection go once its caller is done with it.
  void Close() {
    timer_.cancel();
    parked_ = nullptr;
    sock_->Close();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (key_) loop_.watched.erase(std::exchange(key_, 0));
  }

  // Waits until the socket is ready for `want`, then runs `next`, unless
  // the connection goes on meanwhile (a deadline ended its body, or its
  // request went to its handler).
  void WaitIO(detail::Want want, void (SockConn::*next)()) {
    parked_ = next;
    parked_want_ = want;
  }

  // Reads what the socket holds into the loop's scratch buffer, `want` set
  // when it holds nothing now. Once a call found nothing, or a plain socket
  // gave less than asked for (what it held then: all of it), no call is made
  // until the set reports more, unless the client has ended its side (its
  // end is read only once the bytes before it are). A TLS socket's BIO keeps
  // the same account of the reads OpenSSL makes.
  Result<std::size_t> ReadSome(detail::Want& want) {
    want = detail::Want::Nothing;
    // TLS may have read ahead of what it gave (after its handshake).
    if (!readable_ && !(tls_stream_ && tls_stream_->Buffered())) {
      want = detail::Want::Read;
      return std::size_t{0};
    }
    auto n = sock_->TryRead(loop_.scratch, want);
    if (!n) return n;
    Saw(want);
    if (want == detail::Want::Nothing && *n > 0 && *n < loop_.scratch.size() && plain_ && !peer_done_)
      readable_ = false;
    return n;
  }
  // Writes what fits of `data`, the same way.
  Result<std::size_t> WriteSome(std::string_view data, detail::Want& want) {
    want = detail::Want::Nothing;
    if (!writable_) {
      want = detail::Want::Write;
      return std::size_t{0};
    }
    auto n = sock_->TryWrite(data, want);
    if (n) Saw(want);
    return n;
  }
  // A call could not go on without waiting for `want`.
  void Saw(detail::Want want) {
    if (want == detail::Want::Read) readable_ = false;
    if (want == detail::Want::Write) writable_ = false;
  }

  // The phase ends at `t` unless a later call moves it: a body that is
  // gathered fails there, anything else ends the connection. The timer is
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
      if (steady_clock::now() < *self->deadline_) return self->SetDeadline(self->deadline_);
      if (self->phase_ == Phase::Gathering) return self->Gathered(self->Failed(ErrTimeout()));
      self->End();
    });
  }

  void Handshake() {
    phase_ = Phase::Handshake;
    detail::Want want;
    auto done = tls_stream_->TryHandshake(want);
    if (done) Saw(want);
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

  // The handshake chose HTTP/2: its session takes the connection over, with
  // the socket's place in the loop's set, and this object ends without
  // closing the socket.
  void HandOver() {
    LeaveWaiting();
    phase_ = Phase::Ended;
    timer_.cancel();
    parked_ = nullptr;
    auto keep = shared_from_this();  // the session takes the set's reference
    detail::ServeH2({loop_, id_, entry_, std::exchange(fd_, -1), std::move(tls_stream_), std::exchange(key_, 0),
                     readable_, writable_, peer_done_, remote_, ctx_, cancel_});
  }

  // Between requests: the header deadline for the first one, the idle
  // deadline until the next one begins. Answers to pipelined requests are
  // written once no whole request is left, or once they hold a file or much
  // memory.
  void Wait(bool first) {
    first_ = first;
    phase_ = Phase::Waiting;
    parser_.reset();
    if (!out_.empty() && (buf_.size() == 0 || out_.HasFile() || out_.held() >= kPendingOut))
      return WriteOut(Then::Next);
    JoinWaiting();
    if (buf_.size() > 0) {  // the next request is here already
      if (!Begin()) return;
      if (ParseHeader()) ReadHeader();
      return;
    }
    Release();
    if (!srv_.SetIdle(*entry_, true)) return End();
    if (!first) SetDeadline(steady_clock::now() + srv_.opt.idle_timeout);
    ReadHeader();
  }

  // The first bytes of a request are here.
  bool Begin() {
    phase_ = Phase::Header;
    if (!srv_.SetIdle(*entry_, false)) {
      End();
      return false;
    }
    if (!first_) SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    return true;
  }

  void ReadHeader() {
    for (;;) {
      detail::Want want;
      auto n = ReadSome(want);
      if (!n) return End();
      if (want != detail::Want::Nothing) {
        // Answers to the requests before go out before waiting for more.
        if (!out_.empty()) return WriteOut(phase_ == Phase::Header ? Then::Read : Then::Next);
        return WaitIO(want, &SockConn::ReadHeader);
      }
      if (*n == 0) return End();  // the client ended the connection
      if (phase_ == Phase::Waiting && !Begin()) return;
      // What the buffer will hold once these bytes are in (it grows by
      // doubling), taken from the budget before it grows, as every loop
      // takes from it at once.
      std::size_t size = buf_.size() + *n;
      std::size_t cap = buf_.capacity() >= size ? buf_.capacity() : std::max(2 * buf_.size(), size);
      if (std::size_t grow = cap - std::min(cap, charged_); size > kFreeHeader && grow > 0) {
        if (srv_.header_bytes.fetch_add(grow, std::memory_order_relaxed) + grow > srv_.opt.header_budget) {
          srv_.header_bytes.fetch_sub(grow, std::memory_order_relaxed);
          return Reject("431 Request Header Fields Too Large");
        }
        charged_ += grow;
      }
      auto space = buf_.prepare(*n);
      std::memcpy(space.data(), loop_.scratch.data(), *n);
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
    OnRequest();
    return false;
  }

  // A whole header: the request goes to its handler, with its body once
  // that is here, and after its admission when the server has one.
  void OnRequest() {
    LeaveWaiting();
    deadline_.reset();
    if (auto st = PrepareRequest(); !st) return Reject(st.error().Text());
    if (!HasBody()) return Dispatch(Pass::Handler);
    Fed fed = BeginBody();
    if (fed == Fed::More && srv_.opt.admission) return Dispatch(Pass::Admission);
    if (fed == Fed::More) fed = ApplyLimit();
    if (fed != Fed::More) return Dispatch(Pass::Handler);
    if (!Reserve()) return Reject(kNoRoom, kRetryLater);
    BeginGathering();
  }

  // Runs the handler on the loop when it never blocks, else on a worker; the
  // loop goes on with the outcome.
  void Dispatch(Pass pass) {
    phase_ = pass == Pass::Admission ? Phase::Admitting : Phase::Working;
    parked_ = nullptr;  // a wait still armed is not this phase's
    buffered_ = srv_.Inline(req_);
    auto& io = loop_.io;
    if (buffered_) {
      Outcome o = Conn::Run(pass);
      asio::post(io, [self = shared_from_this(), pass, o] { self->After(pass, o); });
      return;
    }
    srv_.pool.Post([self = shared_from_this(), pass, &io]() mutable {
      Outcome o = self->Conn::Run(pass);
      asio::post(io, [self = std::move(self), pass, o] { self->After(pass, o); });
    });
  }

  void After(Pass pass, Outcome o) {
    if (phase_ == Phase::Ended) return;
    buffered_ = false;
    if (!o.answered) {
      if (ApplyLimit() != Fed::More) return Dispatch(Pass::Handler);
      if (!Reserve()) return Reject(kNoRoom, kRetryLater);
      return BeginGathering();
    }
    EndRequest();
    Then then = !o.keep ? Then::Close : pass == Pass::Admission ? Then::Drain : Then::Next;
    if (then == Then::Next) return Wait(false);
    WriteOut(then);
  }

  void BeginGathering() {
    phase_ = Phase::Gathering;
    JoinWaiting();  // a client that stalls its body may be closed to make room
    SetDeadline(BodyDeadline());
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      out_.Append(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    if (!out_.empty()) return WriteOut(Then::Gather);  // what admission wrote goes first
    Gather();
  }

  void Gather() {
    phase_ = Phase::Gathering;
    for (;;) {
      detail::Want want;
      auto n = ReadSome(want);
      if (!n) return Gathered(Failed(n.error()));
      if (want != detail::Want::Nothing) return WaitIO(want, &SockConn::Gather);
      if (*n == 0) return Gathered(Failed(ErrUnexpectedEOF()));
      Fed fed = Feed(std::string_view(loop_.scratch.data(), *n), *store_);
      if (fed != Fed::More) return Gathered(fed);
    }
  }

  void Gathered(Fed) {
    LeaveWaiting();
    deadline_.reset();
    Dispatch(Pass::Handler);
  }

  // Reads a refused body away, then waits for the next request.
  void Drain() {
    phase_ = Phase::Draining;
    SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    for (;;) {
      Fed fed = Feed({}, discarded_);
      if (fed == Fed::Done) return Wait(false);
      if (fed == Fed::Failed) return Linger();
      detail::Want want;
      auto n = ReadSome(want);
      if (!n || (want == detail::Want::Nothing && *n == 0)) return End();
      if (want != detail::Want::Nothing) return WaitIO(want, &SockConn::Drain);
      auto space = buf_.prepare(*n);
      std::memcpy(space.data(), loop_.scratch.data(), *n);
      buf_.commit(*n);
    }
  }

  // Writes `out_`, then goes on as `then` says, under the deadline it had.
  void WriteOut(Then then) {
    then_ = then;
    then_phase_ = phase_;
    then_deadline_ = deadline_;
    phase_ = Phase::Writing;
    WriteMore();
  }

  void WriteMore() {
    while (!out_.empty()) {
      auto next = out_.Next(loop_.scratch);
      if (!next) {
        srv_.ErrorLog(fmt::format("http: writing the answer to {}: {}", remote_, next.error()));
        return End();
      }
      detail::Want want;
      auto n = WriteSome(*next, want);
      if (!n) return End();
      out_.Consume(*n);
      if (*n > 0 || !deadline_) SetDeadline(steady_clock::now() + srv_.opt.write_stall_timeout);
      if (want != detail::Want::Nothing) return WaitIO(want, &SockConn::WriteMore);
    }
    phase_ = then_phase_;
    SetDeadline(then_deadline_);
    switch (then_) {
      case Then::Next: return Wait(false);
      case Then::Read: return ReadHeader();
      case Then::Gather: return Gather();
      case Then::Drain: return Drain();
      case Then::Close: return Linger();
    }
  }

  // Answers a request the server refuses, then closes.
  void Reject(std::string_view status, std::string_view fields = "") {
    LeaveWaiting();
    EndRequest();
    out_.Append(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}", status,
        fields, status));
    WriteOut(Then::Close);
  }

  // Ends its side and reads away what the client still sends for a moment,
  // so that the client sees the answer rather than a reset.
  void Linger() {
    if (phase_ != Phase::Lingering) {
      phase_ = Phase::Lingering;
      LeaveWaiting();
      buf_.consume(buf_.size());
      Release();
      if (!tls_stream_) ::shutdown(fd_, SHUT_WR);
      SetDeadline(steady_clock::now() + kLingerAfterError);
    }
    for (;;) {
      detail::Want want;
      auto n = ReadSome(want);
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

  asio::steady_timer timer_;
  std::unique_ptr<detail::SocketStream> plain_;
  std::unique_ptr<detail::TLSStream> tls_stream_;
  detail::SocketStream* sock_;
  Phase phase_ = Phase::New;
  Then then_ = Then::Next;
  Phase then_phase_ = Phase::Waiting;  // and the phase and deadline it had before
  std::optional<SteadyTime> then_deadline_;
  bool first_ = true;
  std::optional<SteadyTime> deadline_;
  bool timer_armed_ = false;
  SteadyTime timer_at_{};
  std::uint64_t key_ = 0;  // in the loop's set while not 0
  // What the socket may do without waiting, as far as the loop knows; a
  // new one waits to be told.
  bool readable_ = false;
  bool writable_ = true;
  bool peer_done_ = false;  // the client has ended its side (or the socket failed)
  void (SockConn::*parked_)() = nullptr;  // what runs once the socket is ready for `parked_want_`
  detail::Want parked_want_ = detail::Want::Nothing;
  std::size_t charged_ = 0;
  detail::Discarder discarded_;
};

void Harvest(detail::Loop& l);

}  // namespace

// The loop's set waits in the loop's reactor as one descriptor, registered
// once, edge-triggered, with an operation of its own queued on it again after
// each harvest. (A descriptor's async_wait would re-register the set with the
// reactor, one epoll_ctl, at every wait.) Every registration in the set is
// edge-triggered, so a harvest that found fewer events than it asked for has
// emptied the set, and whatever the set holds after that wakes the reactor.
struct detail::SetWaiter final : asio::detail::reactor_op {
  using Reactor = asio::detail::reactor;

  explicit SetWaiter(Loop& l)
      : reactor_op(boost::system::error_code(), &SetWaiter::Perform, &SetWaiter::Complete),
        loop(l),
        reactor(asio::use_service<Reactor>(l.io)) {
    reactor.init_task();
    if (int e = reactor.register_descriptor(l.set, data); e != 0)
      throw std::system_error(e, std::generic_category(), "registering the loop's set");
  }

  // Loop thread: the harvest runs once the set holds events, or at once when
  // the reactor saw events since the last one.
  void Wait() {
    reactor.start_op(Reactor::read_op, loop.set, data, this, /*is_continuation=*/true, /*allow_speculative=*/true);
  }

  // Loop thread: a waiting operation ends unrun.
  void Close() {
    reactor.deregister_descriptor(loop.set, data, /*closing=*/true);
    ::close(std::exchange(loop.set, -1));
    reactor.cleanup_descriptor_data(data);
  }

  // Called when the set is ready: the harvest empties it, so what comes next
  // is an edge the reactor reports.
  static status Perform(reactor_op*) { return done_and_exhausted; }

  static void Complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* w = static_cast<SetWaiter*>(base);
    if (!owner || w->ec_) return;  // the context is going, or the set closed
    Harvest(w->loop);
  }

  Loop& loop;
  Reactor& reactor;
  Reactor::per_descriptor_data data = nullptr;
};

namespace {

// Runs what the loop's set reports, then waits for the set again.
void Harvest(detail::Loop& l) {
  if (l.set < 0) return;  // closed
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  for (;;) {
    int n = ::epoll_wait(l.set, events, kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      auto it = l.watched.find(events[i].data.u64);
      if (it == l.watched.end()) continue;  // ended by an event before it
      auto c = it->second;
      c->OnReady(events[i].events);
    }
    if (n < kBatch) break;
  }
  l.waiter->Wait();
}

}  // namespace

detail::Loop::Loop(ServerCore& s, std::size_t i) : srv(s), index(i) {
  set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  try {
    waiter = std::make_unique<SetWaiter>(*this);
  } catch (...) {
    ::close(set);
    throw;
  }
}

detail::Loop::~Loop() {
  if (set >= 0) waiter->Close();
}

// --- The server's state -------------------------------------------------------------

detail::ServerCore::ServerCore(ServerOptions o)
    : opt(std::move(o)), pool(opt.max_workers) {
  bodies.budget = opt.body_budget;
  bodies.spool_dir = opt.spool_dir;
  bodies.anonymous_budget = opt.anonymous_spool;
  bodies.spool_budget = opt.spool_budget;
  bodies.spool_floor = opt.spool_floor;
  answers.budget = opt.answer_budget;
  std::size_t n = opt.loops ? opt.loops : UsableProcessors();
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(*this, i));
  trim.emplace(accept_loop().io);
  // Workers that end after a burst leave what they allocated with the C
  // library's arenas.
  pool.OnEnd([this] { ScheduleTrim(); });
  for (auto& l : loops)
    l->thread = std::thread([l = l.get()] {
      NameThread("http-loop");
      l->waiter->Wait();
      l->io.run();
    });
}

detail::ServerCore::~ServerCore() {
  pool.OnEnd(nullptr);
  for (auto& l : loops)
    asio::post(l->io, [this, l = l.get()] {
      if (l == &accept_loop()) trim->cancel();
      l->waiter->Close();
      l->watched.clear();
      l->guard.reset();
    });
  for (auto& l : loops) l->thread.join();
  trim.reset();
}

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
  auto a = std::make_shared<Acceptor>(accept_loop().io, ln, fd, tls);
  auto done = a->done.get_future();
  asio::post(accept_loop().io, [this, a] { Accept(a); });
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

namespace {

// The descriptors the process holds, or none when /proc cannot tell.
std::optional<std::size_t> OpenFiles() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own
}

}  // namespace

void detail::ServerCore::UpdateCap() {
  auto t = steady_clock::now();
  if (t - cap_at < std::chrono::seconds(1)) return;
  cap_at = t;
  std::size_t open = OpenFiles().value_or(0), own = sockets.load();
  max_conns = ConnectionCap(opt.max_connections, open > own ? open - own : 0);
}

void detail::ServerCore::Accept(const std::shared_ptr<Acceptor>& a) {
  if (a->finished) return;
  auto& st = *a->ln.state_;
  UpdateCap();
  for (std::size_t i = 0; i < kAcceptBatch; ++i) {
    if (st.closed) {
      if (ShuttingDown()) return Finish(*a, Fail(ErrServerClosed()));
      return Finish(*a, Fail(Errorf("accept tcp {}: use of closed network connection", st.addr)));
    }
    if (sockets.load() >= max_conns) {
      // Room is made only for a client that is there: without one, waiting
      // connections stay. Accepting goes on once a connection has ended, or
      // once one waits that can be closed.
      pollfd ready{st.fd, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return Arm(a);
      paused.push_back(a);
      accept_paused.store(true);
      if (!MakeRoom() && sockets.load() < max_conns) ResumeAccepting();  // it ended meanwhile
      return;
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
        MakeRoom();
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
    if (std::size_t open = sockets.fetch_add(1) + 1; open > sockets_peak.load(std::memory_order_relaxed))
      sockets_peak.store(open, std::memory_order_relaxed);
    Loop& loop = NextLoop();
    asio::post(loop.io, [&loop, fd, remote = detail::FormatAddr(&peer), tls = a->tls] {
      std::make_shared<SockConn>(loop, fd, remote, tls)->Start();
    });
  }
  asio::post(accept_loop().io, [this, a] { Accept(a); });  // others get a turn
}

bool detail::ServerCore::MakeRoom() {
  Loop* longest = nullptr;
  std::int64_t since = Loop::kNobody;
  for (auto& l : loops) {
    std::int64_t t = l->oldest.load(std::memory_order_relaxed);
    if (t < since) {
      since = t;
      longest = l.get();
    }
  }
  if (!longest) return false;
  asio::post(longest->io, [this, longest] {
    if (!longest->waiting.empty()) longest->waiting.front()->Evict();
    else ResumeAccepting();  // it went meanwhile: the acceptor looks again
  });
  return true;
}

void detail::ServerCore::SocketEnded() {
  std::size_t open = sockets.fetch_sub(1) - 1;
  // Half of a burst of connections has gone: what they held goes back to
  // the system once the rest have too.
  if (std::size_t peak = sockets_peak.load(std::memory_order_relaxed); peak >= kBurst && open <= peak / 2) {
    sockets_peak.store(open, std::memory_order_relaxed);
    ScheduleTrim();
  }
  if (accept_paused.load()) ResumeAccepting();
}

void detail::ServerCore::ResumeAccepting() {
  if (!accept_paused.exchange(false)) return;
  asio::post(accept_loop().io, [this] {
    for (auto& a : std::exchange(paused, {})) Accept(a);
  });
}

void detail::ServerCore::ScheduleTrim() {
  if (trim_pending.exchange(true)) return;
  asio::post(accept_loop().io, [this] {
    trim->expires_after(std::chrono::seconds(1));
    trim->async_wait([this](const boost::system::error_code& ec) {
      trim_pending.store(false);
      if (ec) return;
      pool.Reap();  // workers that have ended, or are just ending: the joins hardly wait
      TrimHeap();  // a burst's buffers and the arenas of ended workers hold pages the allocator kept
    });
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
  Entry* entry = &conns.try_emplace(id, s.get(), cancel).first->second;
  threads.emplace(id, std::jthread([this, id, entry, s, remote = std::move(remote), tls, h2, ctx, cancel] {
                    if (h2) {
                      detail::ServeH2Stream(*this, id, entry, s, remote, tls, ctx, cancel);
                    } else {
                      StreamConn c(*this, s, remote, tls);
                      c.id_ = id;
                      c.entry_ = entry;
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
  impl_->CloseIdleLocked();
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
  s.body_bytes = impl_->bodies.used.load();
  s.answer_bytes = impl_->answers.used.load();
  s.workers = impl_->pool.Threads();
  s.header_fields_decoded = impl_->header_decoded.load();
  s.spool_bytes = impl_->bodies.spool.load();
  s.bodies_refused = impl_->bodies.refused.load();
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
