// HTTP/1.1 connections, what stream and socket connections share: the
// request in flight from its header to its handler's end, its body as it is
// gathered, and the writes of its answer. Private to the package.
#pragma once

#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/core.hpp"
#include "http/files.hpp"
#include "http/transport.hpp"

namespace velmo::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using std::chrono::steady_clock;

constexpr std::size_t kWritePiece = 64 * 1024;     // the most a blocking write hands the stream at once
constexpr std::size_t kDiscardLimit = 256 * 1024;   // a refused body we still read away to keep the connection
// A body the spool has no room for is refused with this, before it is read.
constexpr std::string_view kNoRoom = "503 Service Unavailable";
constexpr std::string_view kRetryLater = "Retry-After: 10\r\n";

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
    ticket_.Release();
    std::exchange(rcancel_, Cancel())();
    req_ = Request();
    store_.reset();
    carried_.clear();
  }
  // Writes to the client. An answer made on the loop goes to `out_`, which
  // the loop writes. A worker writes what the socket takes now and leaves
  // the rest in `out_` for the loop to write as the client reads, after the
  // handler has returned. Past what the server's budget for held answers
  // allows, others' answers that wait longest are ended to make room (the
  // worker waits for that, never for their clients, and goes on past the
  // budget when none can be ended now); only when this answer holds the
  // whole budget itself, with nothing else left to end, does the worker
  // write the rest to its own client. A stream's thread writes it all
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
    }
    auto& mem = srv_.answers;
    // While it waits, a writer that needs room more may end this answer by
    // closing the socket, which fails the wait for the client too.
    std::optional<detail::AnswerMemory::Waiter> waiting;
    while (!data.empty()) {
      std::size_t take = mem.Fits(out_.held(), data.size()) ? data.size() : std::min(data.size(), kWritePiece);
      auto fits = [&] { return mem.Fits(out_.held(), take); };
      auto alone = [&] { return out_.held() + take > mem.budget; };
      if (!fits()) {
        if (!waiting) waiting.emplace(mem, [s = try_] { s->Close(); });
        switch (mem.AwaitRoom(fits, alone, steady_clock::now() + srv_.opt.write_stall_timeout, *waiting)) {
          case detail::AnswerMemory::kFits: break;
          case detail::AnswerMemory::kShed: return Broke(ErrConnClosed());
          case detail::AnswerMemory::kAlone: TRY(Push(true, &*waiting)); return Send(data, &*waiting);
        }
      }
      out_.Append(data.substr(0, take));
      data.remove_prefix(take);
    }
    return {};
  }
  // Queues `data` for what follows it at once to send (a file after its
  // header).
  void Queue(std::string&& data) {
    if (!write_err_) out_.Append(std::move(data));
  }
  // Whether `out_` takes files, which the loop reads as it writes them.
  bool Defers() const { return buffered_ || try_; }
  // Whether files with descriptors go to the socket without a copy.
  bool ZeroCopy() const { return zero_copy_; }
  Status OutFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
    if (write_err_) return Fail(*write_err_);
    out_.AppendFile(std::move(file), offset, length);
    return try_ && !buffered_ ? Push(false) : Status();
  }
  // A worker sends what `out_` holds now, when the handler asks for it: what
  // it has must reach the client before the handler goes on.
  Status FlushOut() { return try_ && !buffered_ ? Push(true) : Status(); }
  // A worker sends what `out_` holds: as far as the socket takes it now, or
  // (`wait`) all of it.
  Status Push(bool wait, detail::AnswerMemory::Waiter* waiting = nullptr) {
    char scratch[16 * 1024];
    while (!out_.empty()) {
      detail::Want want;
      if (auto f = zero_copy_ && !wait ? out_.NextFile() : std::nullopt) {
        auto n = try_->TrySendFile(f->fd, f->offset, std::size_t(f->length), want);
        if (!n) return Broke(n.error());
        out_.Consume(*n);
        if (want != detail::Want::Nothing) return {};
        continue;
      }
      auto next = out_.Next(scratch);
      if (!next) return Broke(next.error());
      if (wait) {
        std::string_view piece = next->substr(0, kWritePiece);
        TRY(Send(piece, waiting));
        out_.Consume(piece.size());
        continue;
      }
      auto n = zero_copy_ && out_.BeforeFile() ? try_->TryWriteBeforeFile(*next, want) : try_->TryWrite(*next, want);
      if (!n) return Broke(n.error());
      out_.Consume(*n);
      if (want != detail::Want::Nothing) return {};
    }
    return {};
  }
  // Blocking writes of `data`, each of which must make progress within the
  // stall time-out, so a slow client that keeps taking data is never cut off.
  Status Send(std::string_view data, detail::AnswerMemory::Waiter* waiting = nullptr) {
    while (!write_err_ && !data.empty()) {
      std::string_view piece = data.substr(0, kWritePiece);
      auto st = stream_->Write(piece, steady_clock::now() + srv_.opt.write_stall_timeout);
      if (!st) return Broke(st.error());
      data.remove_prefix(piece.size());
      if (waiting) waiting->Touch();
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
  bool trusted_ = false;        // a request of the connection's was authenticated
  std::unique_ptr<detail::BodyStore> store_;
  std::optional<Error> body_err_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;

  detail::Ticket ticket_;  // of a socket's request, from its handler or body to the handler's end
  bool buffered_ = false;  // the handler runs on the loop: its answer goes to `out_`
  detail::SocketStream* try_ = nullptr;  // a socket's calls that never wait, for a worker's writes
  bool zero_copy_ = false;  // a plain socket: files go to it by sendfile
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

}  // namespace velmo::http::detail
